// Entry point of the zavudiv executable.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "inicio.h"
#include "plataforma/processo_atual.h"

int main(int argc, char** argv) {
  zavudiv::plataforma::preparar_processo();
  std::vector<std::string> argumentos = zavudiv::plataforma::argumentos_do_programa(argc, argv);
  int codigo = zavudiv::inicio::main(argumentos);
  // Background threads (servers, install worker) may still run: end the
  // process without running static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(codigo);
}
