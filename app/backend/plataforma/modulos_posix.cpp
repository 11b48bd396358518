/*
 * Opens modules with dlopen and looks up their functions with dlsym, never closing a handle.
 */
#include "plataforma/modulos.h"

#include <dlfcn.h>

namespace zavudiv::plataforma {

const char* sufixo_de_modulo() { return ".so"; }

void* abrir_modulo(const std::filesystem::path& caminho, std::string& erro) {
  // RTLD_NOW makes an unresolved function fail here, not at its first call.
  void* modulo = dlopen(caminho.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (modulo == nullptr) {
    const char* motivo = dlerror();
    erro = motivo ? motivo : "motivo desconhecido";
  }
  return modulo;
}

void* funcao_do_modulo(void* modulo, const char* nome) { return dlsym(modulo, nome); }

}  // namespace zavudiv::plataforma
