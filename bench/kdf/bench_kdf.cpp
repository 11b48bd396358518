// Times `derivar_chave`: N derivations, one line per derivation with its
// wall time and its CPU time (this thread) in milliseconds, then the key (so
// the script can check that both sides computed the same thing). CPU time is
// the steadier figure on a machine shared with other work.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "auth_kdf.h"

static double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string senha = argc > 2 ? argv[2] : "senha-de-bench";
  const std::string email = argc > 3 ? argv[3] : "bench@zavudiv.local";
  std::string chave;
  for (int i = 0; i < n; ++i) {
    const auto inicio = std::chrono::steady_clock::now();
    const double cpu_inicio = cpu_ms();
    chave = zavudiv::auth_kdf::derivar_chave(senha, email);
    const double cpu_fim = cpu_ms();
    const auto fim = std::chrono::steady_clock::now();
    std::printf("ms %.3f\n", std::chrono::duration<double, std::milli>(fim - inicio).count());
    std::printf("cpu %.3f\n", cpu_fim - cpu_inicio);
  }
  std::printf("chave %s\n", chave.c_str());
  return 0;
}
