// The system's own wording of a Windows error number, in UTF-8, for messages
// and the log.
#pragma once

#include <windows.h>

#include <string>

namespace zavudiv::plataforma::win32 {

inline std::string mensagem_do_sistema(DWORD codigo) {
  wchar_t* texto = nullptr;
  // The system allocates the buffer and stores its address in `texto`, hence the cast and the
  // LocalFree below. Inserts are ignored because no arguments are passed for placeholders such as
  // %1.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, codigo, 0,
      reinterpret_cast<wchar_t*>(&texto), 0, nullptr);
  std::string r;
  if (n > 0 && texto != nullptr) {
    // The first call only measures. `n` leaves out the terminator, so `r` gets no trailing NUL.
    int bytes = WideCharToMultiByte(CP_UTF8, 0, texto, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    r.resize(static_cast<std::size_t>(bytes > 0 ? bytes : 0));
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, texto, static_cast<int>(n), r.data(), bytes, nullptr, nullptr);
    while (!r.empty() && (r.back() == '\n' || r.back() == '\r' || r.back() == ' ' || r.back() == '.')) r.pop_back();
  }
  if (texto != nullptr) LocalFree(texto);
  // Reached when the system has no text for the code or its conversion fails.
  if (r.empty()) r = "erro " + std::to_string(codigo) + " do sistema";
  return r;
}

}  // namespace zavudiv::plataforma::win32
