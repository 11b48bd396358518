#include "support/abridor_falso.h"

#include <stdlib.h>

#include <cstdlib>

#include "support/ambiente.h"

namespace zavudiv::teste {

std::string path_comecando_por(const fs::path& pasta) {
  const char* path = std::getenv("PATH");
  return pasta.string() + SEPARADOR_DO_PATH + (path != nullptr ? path : "/usr/bin:/bin");
}

// The desktop opens through "xdg-open", found on PATH.
AbridorFalso::AbridorFalso(const fs::path& pasta, const fs::path& registro) {
  fs::create_directories(pasta);
  const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + registro.string() + "'\n";
  gravar_texto(pasta / "xdg-open", script);
  fs::permissions(pasta / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::string antigo = path != nullptr ? path : "/usr/bin:/bin";
  setenv("PATH", path_comecando_por(pasta).c_str(), 1);
  desfazer_ = [antigo] { setenv("PATH", antigo.c_str(), 1); };
}

AbridorFalso::~AbridorFalso() { desfazer_(); }

fs::path registrador_de_teste() { return fs::path(); }

}  // namespace zavudiv::teste
