// "Content-Range" comes from the package server as it likes. Whatever the
// text, the reader accepts only a range whose figures are sound (none
// negative, an end not before its start and before the total), reads
// back the same from the header written plainly, and is not moved by case
// or blanks; a header built from any three numbers is accepted exactly
// when they make such a range.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "caixa.h"
#include "faixa_de_conteudo.h"

namespace {

using zavudiv::instalador::_ler_content_range;
using zavudiv::instalador::FaixaDeConteudo;

bool iguais(const FaixaDeConteudo& a, const FaixaDeConteudo& b) {
  return a.inicio == b.inicio && a.fim == b.fim && a.total == b.total;
}

std::string escrito(const FaixaDeConteudo& f) {
  std::string s = "bytes ";
  s += f.inicio < 0 ? std::string("*") : std::to_string(f.inicio) + "-" + std::to_string(f.fim);
  s += "/";
  s += f.total < 0 ? std::string("*") : std::to_string(f.total);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  const std::string texto(reinterpret_cast<const char*>(dados), tamanho);
  const auto f = _ler_content_range(texto);
  if (f) {
    EXIGIR((f->inicio < 0) == (f->fim < 0), "inicio e fim: um lido e o outro nao: %s", texto.c_str());
    EXIGIR(f->inicio >= -1 && f->fim >= -1 && f->total >= -1, "valor negativo aceito: %s", texto.c_str());
    EXIGIR(f->fim >= f->inicio, "fim antes do inicio: %s", texto.c_str());
    EXIGIR(f->total < 0 || f->fim < f->total, "fim alem do total: %s", texto.c_str());
    const auto de_novo = _ler_content_range(escrito(*f));
    EXIGIR(de_novo && iguais(*de_novo, *f), "a faixa escrita por extenso le diferente: %s", escrito(*f).c_str());
  }
  std::string maiusculo;
  for (char c : texto) {
    maiusculo += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c == '/') maiusculo += " \t";
  }
  const auto g = _ler_content_range(maiusculo);
  EXIGIR(g.has_value() == f.has_value() && (!g || iguais(*g, *f)), "caixa ou brancos mudaram a leitura de %s",
         texto.c_str());

  if (tamanho >= 24) {
    std::uint64_t v[3];
    std::memcpy(v, dados, sizeof v);
    const std::string montado =
        "bytes " + std::to_string(v[0]) + "-" + std::to_string(v[1]) + "/" + std::to_string(v[2]);
    const auto h = _ler_content_range(montado);
    const std::uint64_t maximo = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const bool valido = v[0] <= v[1] && v[1] < v[2] && v[2] <= maximo;
    EXIGIR(h.has_value() == valido, "%s %s", montado.c_str(), valido ? "recusado" : "aceito");
    if (h) {
      EXIGIR(static_cast<std::uint64_t>(h->inicio) == v[0] && static_cast<std::uint64_t>(h->fim) == v[1] &&
                 static_cast<std::uint64_t>(h->total) == v[2],
             "valores lidos diferem de %s", montado.c_str());
    }
  }
  return 0;
}
