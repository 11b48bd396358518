#include "plataforma/arquivo_aberto.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "plataforma/comum_win32.h"

namespace zavudiv::plataforma {

namespace {

HANDLE handle_de(std::FILE* arquivo) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(arquivo))); }

bool identidade(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
  return h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info) != 0;
}

// Windows file systems take at most 255 UTF-16 units in one name. The
// system does not say so when a longer one is asked for: it answers "not
// found" or "invalid name", which would send the user looking for a missing
// folder. Such a name could never be made, so that is what the failure says.
bool nome_longo_demais(const std::filesystem::path& caminho) {
  for (const auto& parte : caminho) {
    if (parte.native().size() > 255) return true;
  }
  return false;
}

}  // namespace

std::FILE* abrir_arquivo(const std::filesystem::path& caminho, const char* modo) {
  std::wstring largo;
  std::string sem_x;
  bool exclusivo = false;
  for (const char* c = modo; *c != '\0'; ++c) {
    if (*c == 'x') {
      exclusivo = true;
      continue;
    }
    largo.push_back(static_cast<wchar_t>(*c));
    sem_x.push_back(*c);
  }
  if (!exclusivo) {
    std::FILE* f = _wfopen(caminho.wstring().c_str(), largo.c_str());
    if (f == nullptr && nome_longo_demais(caminho)) errno = ENAMETOOLONG;
    return f;
  }
  // The system's C runtime knows no "x": the file is created by the system
  // itself, failing when the name exists, and then handed to a C stream.
  HANDLE h = CreateFileW(caminho.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = nome_longo_demais(caminho) ? ENAMETOOLONG : win32::errno_de(GetLastError());
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, sem_x.c_str());
  if (f == nullptr) _close(fd);
  return f;
}

std::tm hora_local(std::time_t instante) {
  std::tm local{};
  localtime_s(&local, &instante);
  return local;
}

std::FILE* abrir_para_anexar(const std::filesystem::path& caminho) {
  // Every process shares the file for reading, writing and deletion, so that
  // a rotation may rename it away while others hold it. FILE_APPEND_DATA
  // alone for writing makes each write land at the end, as O_APPEND does.
  // Handles are not inherited unless asked for, so started programs never
  // get it.
  HANDLE h = CreateFileW(caminho.wstring().c_str(), GENERIC_READ | FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "ab");
  if (f == nullptr) _close(fd);
  return f;
}

bool travar_para_anexar(std::FILE* arquivo) {
  OVERLAPPED inicio{};
  return LockFileEx(handle_de(arquivo), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &inicio) != 0;
}

void destravar_depois_de_anexar(std::FILE* arquivo) {
  OVERLAPPED inicio{};
  UnlockFileEx(handle_de(arquivo), 0, MAXDWORD, MAXDWORD, &inicio);
}

bool e_o_mesmo_arquivo(std::FILE* arquivo, const std::filesystem::path& caminho) {
  BY_HANDLE_FILE_INFORMATION aberto{}, nomeado{};
  if (!identidade(handle_de(arquivo), aberto)) return false;
  HANDLE h = CreateFileW(caminho.wstring().c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool lido = identidade(h, nomeado);
  CloseHandle(h);
  return lido && aberto.dwVolumeSerialNumber == nomeado.dwVolumeSerialNumber &&
         aberto.nFileIndexHigh == nomeado.nFileIndexHigh && aberto.nFileIndexLow == nomeado.nFileIndexLow;
}

std::optional<std::uintmax_t> tamanho_do_aberto(std::FILE* arquivo) {
  LARGE_INTEGER tamanho{};
  if (GetFileSizeEx(handle_de(arquivo), &tamanho) == 0 || tamanho.QuadPart < 0) return std::nullopt;
  return static_cast<std::uintmax_t>(tamanho.QuadPart);
}

}  // namespace zavudiv::plataforma
