// Files opened by path as C streams, and the file that every process of the
// program appends to (the run log: a browser run beside a native one writes
// the same file, and either may rotate it). One implementation per system
// (arquivo_aberto_posix.cpp here).
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>

namespace zavudiv::plataforma {

// std::fopen for a path of any name: on Windows the path goes to the system
// as UTF-16, since the narrow functions take the ANSI code page.
// An "x" in `modo` (create, failing with EEXIST when the name exists) works
// on every system, also where the C runtime does not know it.
std::FILE* abrir_arquivo(const std::filesystem::path& caminho, const char* modo);

// The local time of `instante` (the thread-safe localtime).
std::tm hora_local(std::time_t instante);

// Opens `caminho` for appending, creating it when missing; nullptr when it
// cannot be opened. The file is not handed to started programs, and another
// process may rename or delete it while it is open (the rotation of the log).
std::FILE* abrir_para_anexar(const std::filesystem::path& caminho);

// Takes the lock on the open file that every process of the program takes
// before it appends, waiting for it; false when it cannot be had.
bool travar_para_anexar(std::FILE* arquivo);
void destravar_depois_de_anexar(std::FILE* arquivo);

// True when `caminho` still names the open file (it was not renamed away or
// replaced by another process).
bool e_o_mesmo_arquivo(std::FILE* arquivo, const std::filesystem::path& caminho);

// Size of the open file as the disk has it; nullopt when it cannot be read.
std::optional<std::uintmax_t> tamanho_do_aberto(std::FILE* arquivo);

}  // namespace zavudiv::plataforma
