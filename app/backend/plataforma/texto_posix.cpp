// Linux and macOS implementation of the Unicode text steps: ICU.
#include "plataforma/texto.h"

#include <stdexcept>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace zavudiv::plataforma {

namespace {

// Ill-formed bytes become U+FFFD on the way in.
icu::UnicodeString de_utf8(std::string_view texto) {
  // ICU counts lengths in int32_t, hence the cast.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(texto.data(), static_cast<int32_t>(texto.size())));
}

std::string para_utf8(const icu::UnicodeString& texto) {
  std::string saida;
  texto.toUTF8String(saida);
  return saida;
}

}  // namespace

// `i` must be below s.size(), because U8_NEXT reads the first byte without checking. For the bytes
// C3 A9 it gives 0xE9 and moves `i` by 2; a lone A9 gives CARACTERE_INVALIDO and moves it by 1.
std::int32_t proximo_caractere(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  auto j = static_cast<int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(p, j, n, c);
  i = static_cast<std::size_t>(j);
  return c < 0 ? CARACTERE_INVALIDO : c;
}

// The trip through UTF-16 does the replacing; well-formed text comes back unchanged.
std::string utf8_valido(std::string_view s) { return para_utf8(de_utf8(s)); }

std::string nfc(std::string_view texto) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance, so it must not be deleted.
  const icu::Normalizer2* normalizador = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU sem dados de normalizacao NFC");
  icu::UnicodeString saida = normalizador->normalize(de_utf8(texto), status);
  if (U_FAILURE(status)) throw std::runtime_error("falha na normalizacao NFC");
  return para_utf8(saida);
}

// The root locale gives Unicode's default full mappings.
std::string minusculas(std::string_view texto) { return para_utf8(de_utf8(texto).toLower(icu::Locale::getRoot())); }

std::string maiusculas(std::string_view texto) { return para_utf8(de_utf8(texto).toUpper(icu::Locale::getRoot())); }

// The mask has one bit per general category. U+00BD (one half, category No) passes here but not in
// letra_ou_digito. The sign test turns away CARACTERE_INVALIDO.
bool letra_ou_numero(std::int32_t c) {
  return c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool letra_ou_digito(std::int32_t c) { return c >= 0 && u_isalnum(c); }

// Unlike u_isWhitespace, this counts no-break spaces such as U+00A0.
bool espaco_unicode(std::int32_t c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace zavudiv::plataforma
