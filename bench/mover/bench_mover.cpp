// Moves one folder with the launcher's own folder move and prints the time it
// took, for bench/mover/run.
#include <chrono>
#include <cstdio>
#include <exception>

#include "plataforma/arquivos.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "uso: bench_mover ORIGEM DESTINO\n");
    return 2;
  }
  const auto inicio = std::chrono::steady_clock::now();
  try {
    if (!zavudiv::plataforma::mover_pasta(argv[1], argv[2])) {
      std::fprintf(stderr, "a origem nao saiu por inteiro\n");
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  const auto fim = std::chrono::steady_clock::now();
  std::printf("ms %lld\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(fim - inicio).count()));
  return 0;
}
