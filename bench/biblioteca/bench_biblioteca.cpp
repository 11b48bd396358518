// Times the library look-ups the interface and the install/launch routes make:
// `biblioteca()` and `buscar()` for catalogs of N entries, served from the
// 20 s memory (after one answer of a loopback account server) and from the
// disk cache (signed out, so the server is not asked). Every entry names two
// adoption candidates that do not exist and a registry record, so each call
// pays the file tests a real library pays.
//
// usage: bench_biblioteca N CALLS
// Prints one line per measure: "<measure> <N> <median us> <min us> <max us>".
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "auth_client.h"
#include "catalogo.h"
#include "config.h"

namespace fs = std::filesystem;
using zavudiv::Json;
namespace catalogo = zavudiv::catalogo;

namespace {

Json catalogo_de(int n, const fs::path& pasta) {
  Json apps = Json::array();
  for (int i = 0; i < n; ++i) {
    const std::string id = "app-" + std::to_string(i);
    apps.push_back(Json{{"id", id},
                        {"nome", "Aplicativo " + std::to_string(i)},
                        {"versao", "1.0." + std::to_string(i % 7)},
                        {"executavel", "bin/" + id},
                        {"tamanho_download", 104857600},
                        {"tamanho_bytes", 314572800},
                        {"descricao", std::string(200, 'x')},
                        {"instalacoes_existentes", Json::array({(pasta / "fora" / id).string(), "%ZV_BENCH%/" + id})},
                        {"origem", Json{{"tipo", "url"}, {"url", "http://127.0.0.1/pacotes/" + id + ".zip"}}}});
  }
  return apps;
}

template <class F>
void medir(const char* nome, int n, int chamadas, F&& f) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(chamadas));
  for (int i = 0; i < chamadas; ++i) {
    const auto inicio = std::chrono::steady_clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - inicio).count());
  }
  std::sort(us.begin(), us.end());
  const double mediana = us.size() % 2 ? us[us.size() / 2] : (us[us.size() / 2 - 1] + us[us.size() / 2]) / 2;
  std::printf("%s %d %.1f %.1f %.1f\n", nome, n, mediana, us.front(), us.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100;
  const int chamadas = argc > 2 ? std::atoi(argv[2]) : 50;

  char modelo[] = "/tmp/zavudiv-bench-XXXXXX";
  if (mkdtemp(modelo) == nullptr) return 1;
  const fs::path pasta(modelo);
  setenv("LOCALAPPDATA", (pasta / "local").c_str(), 1);
  setenv("HOME", pasta.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (pasta / ".config").c_str(), 1);
  setenv("ZV_BENCH", (pasta / "bench").c_str(), 1);
  catalogo::_usar_catalogo_local(pasta / "sem-catalogo.json");

  const Json apps = catalogo_de(n, pasta);
  // Half of the apps installed by the program, so their records are tested.
  Json registro = Json::object();
  for (int i = 0; i < n; i += 2) {
    const fs::path exe = zavudiv::config::apps_dir() / ("app-" + std::to_string(i)) / "bin" / "x";
    fs::create_directories(exe.parent_path());
    FILE* f = std::fopen(exe.c_str(), "w");
    if (f) std::fclose(f);
    registro["app-" + std::to_string(i)] = Json{{"versao", "1.0.0"}, {"caminho", exe.string()}, {"instalado_em", 1}};
  }
  zavudiv::config::gravar_registro(registro);

  httplib::Server servidor;
  const std::string corpo = Json{{"apps", apps}}.dump();
  servidor.Post("/auth/biblioteca", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(corpo, "application/json");
  });
  const int porta = servidor.bind_to_any_port("127.0.0.1");
  std::thread([&] { servidor.listen_after_bind(); }).detach();
  setenv("ZAVUDIV_AUTH_URL", ("http://127.0.0.1:" + std::to_string(porta)).c_str(), 1);
  zavudiv::auth_client::_reler_url_base();
  zavudiv::auth_client::_gravar(Json{{"email", "bench@zavudiv.local"}, {"token", "token-de-bench"}, {"admin", false}});

  const std::string ultimo = "app-" + std::to_string(n - 1);
  medir("servidor", n, std::max(1, chamadas / 5), [] {
    catalogo::esquecer_memoria();
    catalogo::biblioteca();
  });
  medir("memoria_biblioteca", n, chamadas, [] { catalogo::biblioteca(); });
  medir("memoria_buscar", n, chamadas, [&] { catalogo::buscar(ultimo); });

  zavudiv::auth_client::esquecer_sessao();
  catalogo::esquecer_memoria();
  medir("cache_biblioteca", n, chamadas, [] { catalogo::biblioteca(); });
  medir("cache_buscar", n, chamadas, [&] { catalogo::buscar(ultimo); });

  servidor.stop();
  std::error_code erro;
  fs::remove_all(pasta, erro);
  std::fflush(stdout);
  std::_Exit(0);
}
