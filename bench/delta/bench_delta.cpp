// An update of a large app that fetches only what changed, against the full
// download of the same update, through the install job itself and a loopback
// server that answers ranges; then "Verificar arquivos" on the updated app.
// Prints one line per measurement: "<what> ms <time> bytes <bytes sent>".
//
// usage: bench_delta PASTA_DOS_PACOTES PASTA_DE_TRABALHO
//   the packages: v1.zip, v2-1.zip, v2-20.zip (1 and 20 files changed)
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../../tests/servidor_de_faixas.h"
#include "auth_client.h"
#include "config.h"
#include "instalador.h"

namespace {

namespace fs = std::filesystem;
using namespace zavudiv;

std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A data folder of its own for each side, so that nothing carries over.
void usar_pasta(const fs::path& pasta) {
  fs::create_directories(pasta);
  ::setenv("LOCALAPPDATA", pasta.c_str(), 1);
  auth_client::_gravar(Json{{"email", "bench@zavudiv.local"}, {"token", "bench"}});
}

Json app(const std::string& url, const std::string& versao, const char* estado, std::int64_t tamanho) {
  return Json{{"id", "grande"},
              {"nome", "Grande"},
              {"versao", versao},
              {"estado", estado},
              {"executavel", "bin/app"},
              {"tamanho_download", tamanho},
              {"origem", {{"tipo", "url"}, {"url", url}}}};
}

double instalar(const Json& a) {
  auto prog = std::make_shared<instalador::Progresso>("grande");
  const auto inicio = std::chrono::steady_clock::now();
  instalador::_thread(a, prog);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - inicio).count();
  if (!prog->concluido.load()) {
    std::fprintf(stderr, "bench_delta: %s\n", prog->erro().value_or("nao concluiu").c_str());
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_delta PASTA_DOS_PACOTES PASTA_DE_TRABALHO\n");
    return 2;
  }
  const fs::path pacotes = argv[1];
  const fs::path trabalho = argv[2];
  teste::ServidorDeFaixas servidor;
  std::map<std::string, std::int64_t> tamanhos;
  for (const char* nome : {"v1", "v2-1", "v2-20"}) {
    std::string bytes = ler(pacotes / (std::string(nome) + ".zip"));
    tamanhos[nome] = static_cast<std::int64_t>(bytes.size());
    servidor.publicar(nome, std::move(bytes));
  }
  for (const char* variante : {"v2-1", "v2-20"}) {
    const std::string v = variante;
    // The update: version 1 installed whole, then the update by ranges.
    usar_pasta(trabalho / (v + "-delta"));
    instalar(app(servidor.url("v1"), "1", "disponivel", tamanhos["v1"]));
    servidor.zerar();
    const double ms = instalar(app(servidor.url(v), v, "atualizacao", tamanhos[v]));
    std::printf("%s delta ms %.1f bytes %lld\n", variante, ms, servidor.enviados.load());
    // The same update downloaded whole, as before.
    usar_pasta(trabalho / (v + "-inteiro"));
    instalar(app(servidor.url("v1"), "1", "disponivel", tamanhos["v1"]));
    servidor.zerar();
    const double ms_inteiro = instalar(app(servidor.url(v), v, "disponivel", tamanhos[v]));
    std::printf("%s inteiro ms %.1f bytes %lld\n", variante, ms_inteiro, servidor.enviados.load());
    fs::remove_all(trabalho / (v + "-inteiro"));
    if (v == "v2-1") fs::remove_all(trabalho / (v + "-delta"));
  }
  // "Verificar arquivos" on the app the last update left.
  usar_pasta(trabalho / "v2-20-delta");
  servidor.zerar();
  const auto inicio = std::chrono::steady_clock::now();
  const Json r = instalador::verificar_arquivos("grande");
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - inicio).count();
  if (r.value("integro", false) != true) {
    std::fprintf(stderr, "bench_delta: a verificacao achou danos: %s\n", r.dump().c_str());
    return 1;
  }
  std::printf("verificar ms %.1f bytes %lld arquivos %lld\n", ms, servidor.enviados.load(),
              static_cast<long long>(r.value("arquivos", 0)));
  return 0;
}
