// The fixture of the resource search tests, shared by the tests that run on
// every system and the one that needs another Unix account.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config.h"
#include "support/ambiente.h"

namespace zavudiv {

class Recursos : public teste::AmbienteTemporario {
 protected:
  using path = std::filesystem::path;
  // A folder that looks like a source tree: it holds "app/frontend".
  path fontes(const path& pasta) {
    std::filesystem::create_directories(pasta / "app" / "frontend");
    teste::gravar_texto(pasta / "app" / "frontend" / "index.html", "<title>Zavudiv</title>\n");
    return pasta;
  }
  path pasta(const path& p) {
    std::filesystem::create_directories(p);
    return p;
  }
  void marca(const path& build, const std::string& texto) {
    teste::gravar_texto(build / config::MARCA_DO_BUILD, texto);
  }
};

}  // namespace zavudiv
