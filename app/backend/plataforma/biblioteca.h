// Modules of the program that are loaded at run time (the native window),
// so that the core never links a toolkit and still runs where it is missing.
#pragma once

#include <filesystem>
#include <string>

namespace zavudiv::plataforma {

// The native window module's file name: each system names its loadable
// modules its own way.
#if defined(_WIN32)
inline constexpr const char* ARQUIVO_DO_MODULO_DE_JANELA = "zavudiv-janela.dll";
#else
inline constexpr const char* ARQUIVO_DO_MODULO_DE_JANELA = "zavudiv-janela.so";
#endif

// Loads the module at `arquivo` with its symbols resolved at once and kept
// to itself. Never unloaded: a toolkit cannot leave a running process. On
// failure returns null and puts the system's reason in `erro`.
void* carregar_modulo(const std::filesystem::path& arquivo, std::string& erro);

// The address of the exported `nome` in a loaded module, or null.
void* simbolo_do_modulo(void* modulo, const char* nome);

}  // namespace zavudiv::plataforma
