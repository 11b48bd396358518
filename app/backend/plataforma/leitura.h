// Reading a whole file into memory.
#pragma once

#include <filesystem>
#include <string>

namespace zavudiv::plataforma {

// The bytes of the file at `caminho`, unchanged, into `saida`. False when the
// file cannot be opened or a read fails part-way; `saida` is then untouched,
// so a caller never works on half a file.
bool ler_arquivo(const std::filesystem::path& caminho, std::string& saida);

}  // namespace zavudiv::plataforma
