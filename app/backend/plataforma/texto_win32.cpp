// Windows implementation of the Unicode text steps. Normalization and the
// one-to-one case mappings come from the system (NormalizeString,
// LCMapStringEx). What the system lacks comes from tables generated from the
// Unicode data that the Linux build reads through ICU: the mappings that turn
// one character into several (U+0130, U+00DF, ligatures), the final-sigma
// rule, and the character classes, since GetStringTypeW classes UTF-16 units
// (so no character beyond U+FFFF) by the system's own idea of "alpha" rather
// than by general category. A saved file's name and an e-mail's key come out
// the same on both systems.
#include "plataforma/texto.h"

#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "plataforma/texto_tabelas_win32.h"

namespace zavudiv::plataforma {

namespace {

using tabelas::Excecao;
using tabelas::Intervalo;

template <std::size_t N>
bool em(const Intervalo (&tabela)[N], std::int32_t c) {
  if (c < 0) return false;
  const auto u = static_cast<char32_t>(c);
  const Intervalo* fim = tabela + N;
  const Intervalo* it = std::upper_bound(tabela, fim, u, [](char32_t x, const Intervalo& i) { return x < i.de; });
  return it != tabela && u <= (it - 1)->ate;
}

template <std::size_t N>
const char* excecao(const Excecao (&tabela)[N], std::int32_t c) {
  const auto u = static_cast<char32_t>(c);
  const Excecao* fim = tabela + N;
  const Excecao* it =
      std::lower_bound(tabela, fim, u, [](const Excecao& e, char32_t x) { return e.caractere < x; });
  return it != fim && it->caractere == u ? it->utf8 : nullptr;
}

void acrescentar_utf8(std::string& saida, std::int32_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  if (u < 0x80) {
    saida.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    saida.push_back(static_cast<char>(0xC0 | (u >> 6)));
    saida.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    saida.push_back(static_cast<char>(0xE0 | (u >> 12)));
    saida.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    saida.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    saida.push_back(static_cast<char>(0xF0 | (u >> 18)));
    saida.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
    saida.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    saida.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

void acrescentar_utf16(std::wstring& saida, std::int32_t c) {
  if (c < 0x10000) {
    saida.push_back(static_cast<wchar_t>(c));
  } else {
    const auto u = static_cast<std::uint32_t>(c) - 0x10000;
    saida.push_back(static_cast<wchar_t>(0xD800 | (u >> 10)));
    saida.push_back(static_cast<wchar_t>(0xDC00 | (u & 0x3FF)));
  }
}

// Code points of `texto`, ill-formed sequences read as U+FFFD.
std::u32string pontos(std::string_view texto) {
  std::u32string r;
  r.reserve(texto.size());
  for (std::size_t i = 0; i < texto.size();) {
    const std::int32_t c = proximo_caractere(texto, i);
    r.push_back(static_cast<char32_t>(c < 0 ? 0xFFFD : c));
  }
  return r;
}

std::wstring utf16(const std::u32string& pontos) {
  std::wstring r;
  r.reserve(pontos.size());
  for (char32_t c : pontos) acrescentar_utf16(r, static_cast<std::int32_t>(c));
  return r;
}

// UTF-16 that the system produced back to UTF-8; a lone surrogate (which
// well-formed input never gives) becomes U+FFFD.
std::string utf8_de(const wchar_t* s, std::size_t n) {
  std::string r;
  r.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::int32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    acrescentar_utf8(r, c);
  }
  return r;
}

// The Final_Sigma condition for the character at `i`: a cased letter
// before it and none after it, looking past case-ignorable characters both
// ways (a character that is both counts as ignorable).
bool seguido_de_letra_com_caixa(const std::u32string& p, std::size_t i, int direcao) {
  auto j = static_cast<std::ptrdiff_t>(i);
  while (true) {
    j += direcao;
    if (j < 0 || j >= static_cast<std::ptrdiff_t>(p.size())) return false;
    const auto c = static_cast<std::int32_t>(p[static_cast<std::size_t>(j)]);
    if (em(tabelas::IGNORADO_NA_CAIXA, c)) continue;
    return em(tabelas::COM_CAIXA, c);
  }
}

std::string mapear_caixa(std::string_view texto, bool para_minusculas) {
  const std::u32string p = pontos(texto);
  if (p.empty()) return {};
  const std::wstring entrada = utf16(p);
  const DWORD bandeiras = (para_minusculas ? LCMAP_LOWERCASE : LCMAP_UPPERCASE) | LCMAP_LINGUISTIC_CASING;
  std::wstring mapeada(entrada.size(), L'\0');
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, bandeiras, entrada.data(), static_cast<int>(entrada.size()),
                              mapeada.data(), static_cast<int>(mapeada.size()), nullptr, nullptr, 0);
  // The one-to-one mappings keep every character's length in UTF-16, so
  // each character of the input still has its own place in the output.
  if (n != static_cast<int>(entrada.size())) throw std::runtime_error("LCMapStringEx falhou");
  std::string saida;
  saida.reserve(texto.size() + 8);
  std::size_t posicao = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const auto c = static_cast<std::int32_t>(p[i]);
    const std::size_t largura = c >= 0x10000 ? 2 : 1;
    const char* especial =
        para_minusculas ? excecao(tabelas::MINUSCULAS_ESPECIAIS, c) : excecao(tabelas::MAIUSCULAS_ESPECIAIS, c);
    if (especial != nullptr) {
      saida += especial;
    } else if (para_minusculas && c == 0x3A3 && seguido_de_letra_com_caixa(p, i, -1) &&
               !seguido_de_letra_com_caixa(p, i, 1)) {
      acrescentar_utf8(saida, 0x3C2);
    } else {
      saida += utf8_de(mapeada.data() + posicao, largura);
    }
    posicao += largura;
  }
  return saida;
}

}  // namespace

std::int32_t proximo_caractere(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const std::size_t n = s.size();
  const unsigned lider = byte(i++);
  if (lider < 0x80) return static_cast<std::int32_t>(lider);
  // The second byte's range depends on the lead, which rules out overlong
  // forms, surrogates and code points past U+10FFFF at the first chance.
  unsigned seguintes = 0;
  unsigned minimo = 0x80;
  unsigned maximo = 0xBF;
  std::int32_t c = 0;
  if (lider >= 0xC2 && lider <= 0xDF) {
    seguintes = 1;
    c = static_cast<std::int32_t>(lider & 0x1F);
  } else if (lider >= 0xE0 && lider <= 0xEF) {
    seguintes = 2;
    c = static_cast<std::int32_t>(lider & 0x0F);
    if (lider == 0xE0) minimo = 0xA0;
    if (lider == 0xED) maximo = 0x9F;
  } else if (lider >= 0xF0 && lider <= 0xF4) {
    seguintes = 3;
    c = static_cast<std::int32_t>(lider & 0x07);
    if (lider == 0xF0) minimo = 0x90;
    if (lider == 0xF4) maximo = 0x8F;
  } else {
    return CARACTERE_INVALIDO;
  }
  for (unsigned k = 0; k < seguintes; ++k) {
    if (i >= n) return CARACTERE_INVALIDO;
    const unsigned b = byte(i);
    if (b < minimo || b > maximo) return CARACTERE_INVALIDO;
    minimo = 0x80;
    maximo = 0xBF;
    c = (c << 6) | static_cast<std::int32_t>(b & 0x3F);
    ++i;
  }
  return c;
}

std::string utf8_valido(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t inicio = i;
    if (proximo_caractere(s, i) < 0) {
      r += "\xEF\xBF\xBD";
    } else {
      r.append(s.substr(inicio, i - inicio));
    }
  }
  return r;
}

std::string nfc(std::string_view texto) {
  const std::wstring entrada = utf16(pontos(texto));
  if (entrada.empty()) return {};
  // The system's estimate is an upper bound that may still be short for
  // some texts: grow as it asks, a few times at most.
  int tamanho = NormalizeString(NormalizationC, entrada.data(), static_cast<int>(entrada.size()), nullptr, 0);
  for (int tentativa = 0; tentativa < 8 && tamanho > 0; ++tentativa) {
    std::wstring saida(static_cast<std::size_t>(tamanho), L'\0');
    const int n =
        NormalizeString(NormalizationC, entrada.data(), static_cast<int>(entrada.size()), saida.data(), tamanho);
    if (n > 0) return utf8_de(saida.data(), static_cast<std::size_t>(n));
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    tamanho = -n;
  }
  throw std::runtime_error("falha na normalizacao NFC");
}

std::string minusculas(std::string_view texto) { return mapear_caixa(texto, true); }

std::string maiusculas(std::string_view texto) { return mapear_caixa(texto, false); }

bool letra_ou_numero(std::int32_t c) { return em(tabelas::LETRA_OU_NUMERO, c); }

bool letra_ou_digito(std::int32_t c) { return em(tabelas::LETRA_OU_DIGITO, c); }

bool espaco_unicode(std::int32_t c) { return em(tabelas::ESPACO, c); }

}  // namespace zavudiv::plataforma
