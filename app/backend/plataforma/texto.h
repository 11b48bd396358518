// Unicode text, in UTF-8: normalization, full case mapping and the character
// classes that names and paths are checked against. One implementation per
// system (texto_posix.cpp here); both must give the same answers, since keys
// derived from normalized e-mails have to match on every system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zavudiv::plataforma {

// What proximo_caractere gives for an ill-formed sequence.
inline constexpr std::int32_t CARACTERE_INVALIDO = -1;

// The code point that starts at byte `i` of `s`, moving `i` past it. A
// sequence that is not well-formed UTF-8 (a stray continuation byte, a
// surrogate, an overlong form, a truncated sequence) gives CARACTERE_INVALIDO
// and `i` moves past its longest well-formed prefix, at least one byte.
std::int32_t proximo_caractere(std::string_view s, std::size_t& i);

// `s` with every ill-formed sequence (as proximo_caractere counts them)
// replaced by U+FFFD.
std::string utf8_valido(std::string_view s);

// Unicode normalization form C. Ill-formed bytes are read as U+FFFD. Throws
// std::runtime_error when the system cannot normalize.
std::string nfc(std::string_view texto);

// Unicode's default full case mappings (no language's own rules): U+0130
// lowers to "i" + U+0307, a capital sigma that ends a word to U+03C2, and
// U+00DF raises to "SS". Ill-formed bytes are read as U+FFFD.
std::string minusculas(std::string_view texto);
std::string maiusculas(std::string_view texto);

// General category L (letters) or N (numbers of every kind).
bool letra_ou_numero(std::int32_t c);
// General category L or Nd (decimal digits only).
bool letra_ou_digito(std::int32_t c);
// Unicode's White_Space property.
bool espaco_unicode(std::int32_t c);

}  // namespace zavudiv::plataforma
