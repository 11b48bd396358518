// Modules the program opens at run time (the native window), so that the core
// never links a toolkit. One implementation per system: dlopen here,
// LoadLibrary on Windows.
#pragma once

#include <filesystem>
#include <string>

namespace zavudiv::plataforma {

// How the system names a module file: ".so" here, ".dll" on Windows.
const char* sufixo_de_modulo();

// Loads the module at `caminho` for the rest of the process's life (a toolkit
// cannot be unloaded from a running process). Returns nullptr, with the
// system's reason in `erro`, when it does not load.
void* abrir_modulo(const std::filesystem::path& caminho, std::string& erro);

// The address of the function the module exports as `nome`; nullptr when it
// exports none.
void* funcao_do_modulo(void* modulo, const char* nome);

}  // namespace zavudiv::plataforma
