// Entry point of the zavudiv executable.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "inicio.h"

int main(int argc, char** argv) {
  // A peer that hangs up mid-answer must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> argumentos(argv + 1, argv + argc);
  int codigo = zavudiv::inicio::main(argumentos);
  // Background threads (servers, install worker) may still run: end the
  // process without running static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(codigo);
}
