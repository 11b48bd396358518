#include "plataforma/modulos.h"

#include <windows.h>

#include "plataforma/mensagem_win32.h"

namespace zavudiv::plataforma {

const char* sufixo_de_modulo() { return ".dll"; }

void* abrir_modulo(const std::filesystem::path& caminho, std::string& erro) {
  // The module's own folder is searched for the libraries it needs, as the
  // dynamic loader does with a module's RUNPATH on Linux.
  HMODULE modulo = LoadLibraryExW(caminho.wstring().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (modulo == nullptr) erro = win32::mensagem_do_sistema(GetLastError());
  return reinterpret_cast<void*>(modulo);
}

void* funcao_do_modulo(void* modulo, const char* nome) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(modulo), nome));
}

}  // namespace zavudiv::plataforma
