// The "Content-Range" header of a package server's answer, read the way the
// downloads read it. On its own so that its reader can be tried with any
// text a server might send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zavudiv::instalador {

// "bytes A-B/T", "bytes A-B/*" or "bytes */T"; -1 stands for a value the
// header leaves out. Any value read is at least 0, B is never below A, and
// B is below T when both are given.
struct FaixaDeConteudo {
  std::int64_t inicio = -1;
  std::int64_t fim = -1;
  std::int64_t total = -1;
};

// nullopt for anything else: another unit, a number past 2^63 - 1, a range
// that ends before it starts or past the total, trailing text. Case and
// blanks do not count.
std::optional<FaixaDeConteudo> _ler_content_range(const std::string& valor);

}  // namespace zavudiv::instalador
