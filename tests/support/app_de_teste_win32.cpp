#include "support/app_de_teste.h"

#include <stdexcept>

#include "support/ambiente.h"

namespace zavudiv::teste {

// Windows runs no scripts by their first line: the app is a real program,
// dorminhoco.exe, built beside the test programs.
std::string programa_que_dorme() {
  const fs::path programa = pasta_dos_binarios() / "tests" / "dorminhoco.exe";
  const std::string bytes = ler_texto(programa);
  if (bytes.empty()) throw std::runtime_error("falta " + programa.string());
  return bytes;
}

}  // namespace zavudiv::teste
