#include "json.h"

#include <string>

namespace zavudiv {

namespace {

// The offset of the bracket that opens level PROFUNDIDADE_MAXIMA + 1, or npos
// when the text never nests that deep. Brackets inside strings do not count;
// a backslash in a string hides the character after it. Text that is not
// JSON at all is left to the parser.
std::size_t excesso_de_profundidade(std::string_view texto) {
  std::size_t profundidade = 0;
  bool em_texto = false;
  for (std::size_t i = 0; i < texto.size(); ++i) {
    const char c = texto[i];
    if (em_texto) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        em_texto = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        em_texto = true;
        break;
      case '[':
      case '{':
        if (++profundidade > PROFUNDIDADE_MAXIMA) return i;
        break;
      case ']':
      case '}':
        // Unbalanced closers are the parser's to reject.
        if (profundidade > 0) --profundidade;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Json ler_json(std::string_view texto, bool permitir_excecoes) {
  const std::size_t excesso = excesso_de_profundidade(texto);
  if (excesso == std::string_view::npos) return Json::parse(texto, nullptr, permitir_excecoes);
  if (!permitir_excecoes) return Json(Json::value_t::discarded);
  nlohmann::detail::position_t posicao;
  posicao.chars_read_total = excesso + 1;
  const std::size_t fim_de_linha = texto.rfind('\n', excesso);
  posicao.chars_read_current_line = fim_de_linha == std::string_view::npos ? excesso + 1 : excesso - fim_de_linha;
  for (std::size_t i = 0; i < excesso; ++i) {
    if (texto[i] == '\n') ++posicao.lines_read;
  }
  throw Json::parse_error::create(
      101, posicao, "syntax error: nesting deeper than " + std::to_string(PROFUNDIDADE_MAXIMA) + " levels",
      nullptr);
}

}  // namespace zavudiv
