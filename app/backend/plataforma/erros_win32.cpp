#include "plataforma/erros.h"

#include <windows.h>

namespace zavudiv::plataforma {

namespace {
// The quota error of NTFS; mingw's headers do not name it.
constexpr DWORD COTA_EXCEDIDA = 1295;
}  // namespace

bool disco_cheio(const std::error_code& codigo) {
  if (codigo == std::errc::no_space_on_device || codigo == std::errc::file_too_large) return true;
  // The system's own numbers, as the standard library passes them on.
  if (codigo.category() == std::system_category()) {
    const auto erro = static_cast<DWORD>(codigo.value());
    return erro == ERROR_DISK_FULL || erro == ERROR_HANDLE_DISK_FULL || erro == COTA_EXCEDIDA ||
           erro == ERROR_FILE_TOO_LARGE;
  }
  return false;
}

}  // namespace zavudiv::plataforma
