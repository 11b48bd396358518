// JSON as the program uses it: members keep the order in which they were
// written, because several stored formats and answers depend on that order.
#pragma once

#include <cstddef>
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

}  // namespace zavudiv
