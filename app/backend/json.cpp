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

// The length of the valid UTF-8 character at `i`, 0 when the bytes there
// are not one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t caractere_valido(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

constexpr char32_t BASE_DOS_BYTES = 0x10FF00;

void por_byte(std::string& saida, unsigned char byte) {
  const char32_t cp = BASE_DOS_BYTES + byte;
  saida.push_back(static_cast<char>(0xF0 | (cp >> 18)));
  saida.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
  saida.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  saida.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

std::string escapar(const std::string& s) {
  std::string saida;
  saida.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = caractere_valido(s, i, cp);
    if (n == 0 || cp >= BASE_DOS_BYTES + 0x80) {
      // A stray byte, or a character that would read back as one: byte by byte.
      const std::size_t quantos = n == 0 ? 1 : n;
      for (std::size_t k = 0; k < quantos; ++k) por_byte(saida, static_cast<unsigned char>(s[i + k]));
      i += quantos;
    } else {
      saida.append(s, i, n);
      i += n;
    }
  }
  return saida;
}

std::string desescapar(const std::string& s) {
  // Every escape starts with these two bytes (U+10FF80..U+10FFFF).
  if (s.find("\xF4\x8F") == std::string::npos) return s;
  std::string saida;
  saida.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = caractere_valido(s, i, cp);
    if (n == 4 && cp >= BASE_DOS_BYTES + 0x80) {
      saida.push_back(static_cast<char>(cp - BASE_DOS_BYTES));
      i += n;
    } else {
      const std::size_t quantos = n == 0 ? 1 : n;
      saida.append(s, i, quantos);
      i += quantos;
    }
  }
  return saida;
}

template <typename F>
Json transformar_textos(const Json& valor, F&& f) {
  switch (valor.type()) {
    case Json::value_t::string:
      return Json(f(valor.get_ref<const std::string&>()));
    case Json::value_t::array: {
      Json saida = Json::array();
      for (const Json& item : valor) saida.push_back(transformar_textos(item, f));
      return saida;
    }
    case Json::value_t::object: {
      // Keys stay unique (the mapping is one to one), so each member is
      // appended without the linear search that a lookup would make.
      Json saida = Json::object();
      auto& membros = saida.get_ref<Json::object_t&>();
      membros.reserve(valor.size());
      for (auto it = valor.begin(); it != valor.end(); ++it) membros.emplace_back(f(it.key()), transformar_textos(it.value(), f));
      return saida;
    }
    default:
      return valor;
  }
}

}  // namespace

std::string texto_guardado(const Json& valor, int recuo) {
  return transformar_textos(valor, escapar).dump(recuo, ' ', false, Json::error_handler_t::strict);
}

Json restaurar_guardado(Json valor) { return transformar_textos(valor, desescapar); }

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
