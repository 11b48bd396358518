// JSON as the program uses it: members keep the order in which they were
// written, because several stored formats and answers depend on that order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zavudiv {
using Json = nlohmann::ordered_json;

// How deep arrays and objects may nest in a document read from outside. Every
// document the program reads is a few levels deep; a hostile one nested tens
// of thousands of levels would parse, then overflow the stack when the value
// is copied, compared or destroyed recursively.
inline constexpr std::size_t PROFUNDIDADE_MAXIMA = 512;

// Parses a document that came from outside the program (a server's answer, a
// request body, a file on disk). Deeper nesting than PROFUNDIDADE_MAXIMA is
// invalid JSON: it throws Json::parse_error like any other syntax error, or,
// with `permitir_excecoes` false, returns a discarded value, as Json::parse
// does, so every caller's own handling of bad JSON applies unchanged.
Json ler_json(std::string_view texto, bool permitir_excecoes = true);

// Text of a document the program stores for itself (state files, notes).
// Paths are bytes to the system and need not be UTF-8 (a home folder named
// in Latin-1), but JSON text must be: each byte of a string that is not part
// of valid UTF-8 is stored as the character U+10FF00 plus the byte, and so is
// each byte of a character that already lies in U+10FF80..U+10FFFF, so every
// string comes back exactly as it was. Valid UTF-8 is stored as it is.
std::string texto_guardado(const Json& valor, int recuo = -1);

// The value of a stored document as it was before `texto_guardado`: the
// characters U+10FF80..U+10FFFF in its strings and keys become the bytes they
// stand for.
Json restaurar_guardado(Json valor);

}  // namespace zavudiv
