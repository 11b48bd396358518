// Paths as UTF-8 text and back, the same on every system. The log, the
// messages and the interfaces that take a C string want UTF-8; on Windows a
// path's c_str() is UTF-16 there and its string() goes through the locale's
// code page, so neither may be handed on as it is.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zavudiv::plataforma {

// `caminho` as UTF-8 text.
inline std::string texto_do_caminho(const std::filesystem::path& caminho) {
  const std::u8string u = caminho.u8string();
  return std::string(u.begin(), u.end());
}

// The path that the UTF-8 text `texto` names.
inline std::filesystem::path caminho_do_texto(std::string_view texto) {
  return std::filesystem::path(std::u8string(texto.begin(), texto.end()));
}

}  // namespace zavudiv::plataforma
