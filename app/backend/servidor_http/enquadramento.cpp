#include "servidor_http/enquadramento.h"

#include <cstring>

namespace zavudiv::servidor_http {

namespace {

// A character of a token, the grammar of a header's name.
bool de_token(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool branco(char c) { return c == ' ' || c == '\t'; }

// The part of a header line before its colon (all of it while no colon has
// come) is a sound name so far.
bool nome_ate_aqui(std::string_view linha) {
  const std::size_t dois_pontos = linha.find(':');
  const std::string_view nome = linha.substr(0, dois_pontos);
  for (const char c : nome) {
    if (!de_token(c)) return false;
  }
  return dois_pontos != 0;
}

}  // namespace

Cabeca examinar_cabeca(std::string_view bytes, ExameDaCabeca& exame) {
  for (;;) {
    const std::size_t inicio = exame.examinados;
    const std::size_t lf = bytes.find('\n', inicio);
    if (lf == std::string_view::npos) {
      // A line still arriving: what already shows is judged now, so that a
      // broken head is refused without waiting for the rest of it.
      std::string_view parte = bytes.substr(inicio);
      if (!parte.empty() && parte.back() == '\r') parte.remove_suffix(1);
      if (parte.find('\r') != std::string_view::npos) return Cabeca::mal_formada;
      if (exame.linhas > 0 && !parte.empty() && (branco(parte.front()) || !nome_ate_aqui(parte))) {
        return Cabeca::mal_formada;
      }
      return Cabeca::incompleta;
    }
    std::string_view linha = bytes.substr(inicio, lf - inicio);
    if (linha.empty() || linha.back() != '\r') return Cabeca::mal_formada;  // a bare LF
    linha.remove_suffix(1);
    if (linha.find('\r') != std::string_view::npos) return Cabeca::mal_formada;  // a bare CR
    if (linha.empty()) {
      if (exame.linhas == 0) return Cabeca::mal_formada;
      exame.fim = lf + 1;
      return Cabeca::completa;
    }
    if (exame.linhas > 0) {
      if (branco(linha.front())) return Cabeca::mal_formada;
      if (linha.find(':') == std::string_view::npos || !nome_ate_aqui(linha)) return Cabeca::mal_formada;
    }
    ++exame.linhas;
    exame.examinados = lf + 1;
  }
}

}  // namespace zavudiv::servidor_http
