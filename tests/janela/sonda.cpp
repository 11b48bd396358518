// The program as the window tests and benchmarks run it: the real start
// (zavudiv::inicio::main), with the few redirections that only tests may make,
// taken from the environment of this test program:
//   ZAVUDIV_SONDA_MODULO     the window module to load
//   ZAVUDIV_SONDA_REGISTRO   file that gets one line per start ("inicio PID ARGS...")
//                            and one when the main window's first page has loaded
//                            ("carregou PID MILLISECONDS-SINCE-EPOCH")
// The relaunch after a window failure runs this same program again in place,
// so the second attempt gets the same redirections.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "inicio.h"

namespace {

void registrar(const std::string& linha) {
  const char* arquivo = std::getenv("ZAVUDIV_SONDA_REGISTRO");
  if (arquivo == nullptr) return;
  std::ofstream(arquivo, std::ios::app) << linha << "\n" << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> argumentos(argv + 1, argv + argc);
  std::string linha = "inicio " + std::to_string(getpid());
  for (const auto& a : argumentos) linha += " " + a;
  registrar(linha);

  zavudiv::inicio::AjustesDeTeste ajustes;
  if (const char* v = std::getenv("ZAVUDIV_SONDA_MODULO")) ajustes.modulo_de_janela = v;
  ajustes.ao_carregar_janela = [] {
    const auto agora = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    registrar("carregou " + std::to_string(getpid()) + " " + std::to_string(agora));
  };
  zavudiv::inicio::_ajustar_para_testes(ajustes);

  int codigo = zavudiv::inicio::main(argumentos);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(codigo);
}
