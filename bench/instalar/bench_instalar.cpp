// Installs one package from a URL through the install job itself (download
// to the temporary folder, extraction, swap, registry record) and prints how
// long that took. The data folder comes from LOCALAPPDATA, which the script
// points at a scratch folder.
//
// usage: bench_instalar URL TAMANHO_DOWNLOAD TAMANHO_INSTALADO
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "auth_client.h"
#include "instalador.h"

int main(int argc, char** argv) {
  using namespace zavudiv;
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_instalar URL TAMANHO_DOWNLOAD TAMANHO_INSTALADO\n");
    return 2;
  }
  // The package URL always carries a session token; the static server of the
  // benchmark ignores it, so a made-up one does.
  auth_client::_gravar(Json{{"email", "bench@zavudiv.local"}, {"token", "bench"}});
  const Json app = {
      {"id", "grande"},
      {"nome", "Grande"},
      {"versao", "1.0"},
      {"executavel", "bin/app"},
      {"tamanho_download", std::atoll(argv[2])},
      {"tamanho_bytes", std::atoll(argv[3])},
      {"origem", {{"tipo", "url"}, {"url", argv[1]}}},
  };
  auto prog = std::make_shared<instalador::Progresso>("grande");
  const auto inicio = std::chrono::steady_clock::now();
  instalador::_thread(app, prog);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - inicio).count();
  if (!prog->concluido.load()) {
    std::fprintf(stderr, "bench_instalar: %s\n", prog->erro().value_or("nao concluiu").c_str());
    return 1;
  }
  std::printf("ms %.1f\n", ms);
  return 0;
}
