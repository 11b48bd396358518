// What the Windows files of this layer share: UTF-8 and UTF-16, the system's
// error numbers read as errno values (the callers and the fault hooks speak
// errno on every system), long paths, and a short patience with files that
// another program holds open.
#pragma once

#include <windows.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace zavudiv::plataforma::win32 {

namespace fs = std::filesystem;

inline std::wstring largo(std::string_view texto) {
  if (texto.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, texto.data(), static_cast<int>(texto.size()), nullptr, 0);
  std::wstring r(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, texto.data(), static_cast<int>(texto.size()), r.data(), n);
  return r;
}

inline std::string estreito(std::wstring_view texto) {
  if (texto.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, texto.data(), static_cast<int>(texto.size()), nullptr, 0, nullptr, nullptr);
  std::string r(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, texto.data(), static_cast<int>(texto.size()), r.data(), n, nullptr, nullptr);
  }
  return r;
}

// The errno value nearest to a system error. A file held open by another
// program reads as "permission denied", the kind the callers already treat
// as "the app is open".
inline int errno_de(DWORD erro) {
  switch (erro) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOSYS;
    case ERROR_BUSY:
    case ERROR_PIPE_BUSY:
      return EBUSY;
    default:
      return EIO;
  }
}

inline bool em_uso(DWORD erro) { return erro == ERROR_SHARING_VIOLATION || erro == ERROR_LOCK_VIOLATION; }

// The words that name a failure for the person who reads the message: a
// file in use says which kind of program usually holds it.
inline std::string em_palavras(const char* o_que, DWORD erro) {
  if (em_uso(erro)) {
    return std::string(o_que) + ": o arquivo esta em uso por outro programa (um aplicativo aberto ou o antivirus)";
  }
  return o_que;
}

[[noreturn]] inline void falhar(const char* o_que, const fs::path& caminho, DWORD erro) {
  throw fs::filesystem_error(em_palavras(o_que, erro), caminho,
                             std::error_code(errno_de(erro), std::generic_category()));
}

[[noreturn]] inline void falhar(const char* o_que, const fs::path& de, const fs::path& para, DWORD erro) {
  throw fs::filesystem_error(em_palavras(o_que, erro), de, para,
                             std::error_code(errno_de(erro), std::generic_category()));
}

// The path in the form that lifts the 260-character limit ("\\?\C:\..." or
// "\\?\UNC\server\share\..."). Such paths are taken as they are, so the path
// is made absolute and its separators made native first.
inline std::wstring longo(const fs::path& caminho) {
  std::wstring p = caminho.wstring();
  if (p.rfind(L"\\\\?\\", 0) == 0) return p;
  wchar_t buffer[1024];
  DWORD n = GetFullPathNameW(p.c_str(), 1024, buffer, nullptr);
  std::wstring completo;
  if (n > 0 && n < 1024) {
    completo.assign(buffer, n);
  } else if (n >= 1024) {
    completo.resize(n);
    n = GetFullPathNameW(p.c_str(), n, completo.data(), nullptr);
    completo.resize(n);
  }
  if (completo.empty()) return p;
  if (completo.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + completo.substr(2);
  return L"\\\\?\\" + completo;
}

// Runs `passo` (which returns a system error, 0 on success) again for about
// two seconds while the file is held open by another program: scanners and
// indexers hold a new file for a moment after it is written.
template <class F>
DWORD com_paciencia(F&& passo) {
  DWORD erro = passo();
  for (int tentativa = 0; tentativa < 20 && (em_uso(erro) || erro == ERROR_ACCESS_DENIED); ++tentativa) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    erro = passo();
  }
  return erro;
}

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE valor) : h(valor) {}
  ~Handle() { fechar(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valido() const { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  void fechar() {
    if (valido()) CloseHandle(h);
    h = nullptr;
  }
};

}  // namespace zavudiv::plataforma::win32

#include <vector>

namespace zavudiv::plataforma::win32 {

// The command line that CreateProcessW takes for an argument array, quoted so
// that the C runtime's parser (and CommandLineToArgvW) gives back exactly
// these arguments: blanks and quotes kept, backslashes doubled only where
// they come before a quote.
std::wstring linha_de_comando(const std::vector<std::string>& argumentos);

// True when the process with this id runs as the same user as this program
// (the user SIDs of the two tokens are equal). False whenever that cannot be
// told: the process is gone, or its token cannot be read.
bool processo_do_mesmo_usuario(DWORD pid);

}  // namespace zavudiv::plataforma::win32

namespace zavudiv::plataforma::win32 {

// Winsock is started once, on first use, and never cleaned up (sockets live
// until the process ends).
void iniciar_winsock();

}  // namespace zavudiv::plataforma::win32
