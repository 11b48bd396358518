// The web-app server of the launcher: how long serving an app takes to start
// and to release, and how fast it answers small pages and large files, next
// to the reference static server every machine here has (python3 -m
// http.server on the same folder).
//
// usage: bench_lancador PEDIDOS MB [PORTA_DE_REFERENCIA]
//   PEDIDOS  small-page requests per measure (one keep-alive connection)
//   MB       size of the large file, in MiB
// Prints one line per measure: "nome mediana minimo maximo unidade".
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <httplib.h>

#include "config.h"
#include "lancador.h"
#include "server/server.h"

namespace fs = std::filesystem;
using relogio_t = std::chrono::steady_clock;

namespace {

double ms_desde(relogio_t::time_point t) {
  return std::chrono::duration<double, std::milli>(relogio_t::now() - t).count();
}

void linha(const char* nome, std::vector<double> v, const char* unidade) {
  std::sort(v.begin(), v.end());
  std::printf("%s %.3f %.3f %.3f %s\n", nome, v[v.size() / 2], v.front(), v.back(), unidade);
}

// Latency of each small request over one connection, and the throughput of
// the large file, against 127.0.0.1:porta.
void medir_servidor(const std::string& prefixo, int porta, int pedidos, int mb) {
  httplib::Client cliente("127.0.0.1", porta);
  cliente.set_keep_alive(true);
  std::vector<double> lat;
  for (int i = 0; i < pedidos; ++i) {
    const auto t = relogio_t::now();
    auto r = cliente.Get("/index.html");
    if (!r || r->status != 200) {
      std::fprintf(stderr, "%s: pedido falhou\n", prefixo.c_str());
      std::exit(1);
    }
    lat.push_back(ms_desde(t));
  }
  linha((prefixo + "_pagina").c_str(), lat, "ms");
  std::vector<double> vazao;
  for (int i = 0; i < 5; ++i) {
    httplib::Client grande("127.0.0.1", porta);
    std::size_t recebidos = 0;
    const auto t = relogio_t::now();
    auto r = grande.Get("/grande.bin", [&](const char*, std::size_t n) {
      recebidos += n;
      return true;
    });
    const double s = ms_desde(t) / 1000.0;
    if (!r || recebidos != static_cast<std::size_t>(mb) * 1048576u) {
      std::fprintf(stderr, "%s: arquivo grande incompleto\n", prefixo.c_str());
      std::exit(1);
    }
    vazao.push_back(static_cast<double>(mb) / s);
  }
  linha((prefixo + "_arquivo_grande").c_str(), vazao, "MiB/s");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_lancador PEDIDOS MB [PORTA_DE_REFERENCIA]\n");
    return 2;
  }
  const int pedidos = std::atoi(argv[1]);
  const int mb = std::atoi(argv[2]);
  const int referencia = argc > 3 ? std::atoi(argv[3]) : 0;

  char modelo[] = "/tmp/zavudiv-bench-lancador-XXXXXX";
  const fs::path raiz = mkdtemp(modelo);
  setenv("LOCALAPPDATA", raiz.c_str(), 1);
  // Opening the page goes to the browser here: a stand-in that does nothing.
  const fs::path bin = raiz / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  setenv("PATH", (bin.string() + ":" + getenv("PATH")).c_str(), 1);

  const fs::path pasta = argc > 4 ? fs::path(argv[4]) : raiz / "app";
  fs::create_directories(pasta);
  std::ofstream(pasta / "index.html") << std::string(2048, 'x');
  {
    std::ofstream grande(pasta / "grande.bin", std::ios::binary);
    const std::string bloco(1048576, 'z');
    for (int i = 0; i < mb; ++i) grande << bloco;
  }

  const int porta = zavudiv::server::free_port();
  const zavudiv::Json app{{"id", "bench"}, {"tipo", "web"}, {"porta", porta}};
  std::vector<double> abrir, fechar;
  for (int i = 0; i < 20; ++i) {
    auto t = relogio_t::now();
    zavudiv::lancador::_abrir_web(app, pasta / "index.html");
    abrir.push_back(ms_desde(t));
    t = relogio_t::now();
    zavudiv::lancador::_fechar_web("bench");
    fechar.push_back(ms_desde(t));
  }
  linha("abrir_web", abrir, "ms");
  linha("fechar_web", fechar, "ms");

  zavudiv::lancador::_abrir_web(app, pasta / "index.html");
  medir_servidor("lancador", porta, pedidos, mb);
  zavudiv::lancador::_fechar_web("bench");
  if (referencia > 0) medir_servidor("python", referencia, pedidos, mb);

  fs::remove_all(raiz);
  std::fflush(stdout);
  std::_Exit(0);
}
