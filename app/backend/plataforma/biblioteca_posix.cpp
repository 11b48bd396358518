// Linux and macOS implementation of module loading.
#include "plataforma/biblioteca.h"

#include <dlfcn.h>

namespace zavudiv::plataforma {

void* carregar_modulo(const std::filesystem::path& arquivo, std::string& erro) {
  void* modulo = dlopen(arquivo.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (modulo == nullptr) {
    const char* motivo = dlerror();
    erro = motivo != nullptr ? motivo : "motivo desconhecido";
  }
  return modulo;
}

void* simbolo_do_modulo(void* modulo, const char* nome) { return dlsym(modulo, nome); }

}  // namespace zavudiv::plataforma
