/*
 * Ignores SIGPIPE for the whole process and copies argv after its first entry.
 */
#include "plataforma/processo_atual.h"

#include <csignal>

namespace zavudiv::plataforma {

void preparar_processo() { std::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> argumentos_do_programa(int argc, char** argv) {
  // With argc 0, argv + 1 would lie past argv + argc.
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace zavudiv::plataforma
