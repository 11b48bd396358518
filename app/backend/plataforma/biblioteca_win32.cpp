// Windows implementation of module loading.
#include "plataforma/biblioteca.h"

#include <windows.h>

#include "plataforma/comum_win32.h"

namespace zavudiv::plataforma {

void* carregar_modulo(const std::filesystem::path& arquivo, std::string& erro) {
  // The module's own folder is searched for the libraries it needs, not the
  // current folder (the system accepts that only for a full path).
  const DWORD busca =
      arquivo.is_absolute() ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS : 0;
  HMODULE modulo = LoadLibraryExW(arquivo.wstring().c_str(), nullptr, busca);
  if (modulo == nullptr) {
    const DWORD codigo = GetLastError();
    wchar_t* texto = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, codigo, 0, reinterpret_cast<LPWSTR>(&texto), 0, nullptr);
    erro = n > 0 ? win32::estreito(std::wstring_view(texto, n)) : "erro " + std::to_string(codigo);
    if (texto != nullptr) LocalFree(texto);
    while (!erro.empty() && (erro.back() == '\n' || erro.back() == '\r' || erro.back() == ' ')) erro.pop_back();
  }
  return reinterpret_cast<void*>(modulo);
}

void* simbolo_do_modulo(void* modulo, const char* nome) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(modulo), nome));
}

}  // namespace zavudiv::plataforma
