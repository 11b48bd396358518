// Paths as UTF-8 text and back, the same on every system. The log, the
// messages and the interfaces that take a C string want UTF-8; on Windows a
// path's c_str() is UTF-16, and a path made from a std::string takes each
// byte for a character of its own (so "ação" in UTF-8 names "aÃ§Ã£o"): text
// becomes a path through `caminho_do_texto`, never through path's own
// constructor or operator/.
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

// `caminho` as UTF-8 text with "/" between its names on every system: the
// form in which zip archives name their entries.
inline std::string texto_generico_do_caminho(const std::filesystem::path& caminho) {
  const std::u8string u = caminho.generic_u8string();
  return std::string(u.begin(), u.end());
}

// `caminho` with `sufixo` added to its last name ("app.zip" and ".parte"
// give "app.zip.parte").
inline std::filesystem::path com_sufixo(std::filesystem::path caminho, std::string_view sufixo) {
  caminho += caminho_do_texto(sufixo);
  return caminho;
}

// Whether `alvo` is `raiz` or lies under it, by the paths' text (nothing is
// resolved). Compared in the generic form, where "/" separates on every
// system: Windows paths come back from the system with "\\".
inline bool dentro_de(const std::filesystem::path& raiz, const std::filesystem::path& alvo) {
  auto sem_barra_final = [](std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  const std::string r = sem_barra_final(texto_generico_do_caminho(raiz));
  const std::string a = sem_barra_final(texto_generico_do_caminho(alvo));
  if (a == r) return true;
  const std::string prefixo = r == "/" ? r : r + "/";
  return a.compare(0, prefixo.size(), prefixo) == 0;
}

}  // namespace zavudiv::plataforma
