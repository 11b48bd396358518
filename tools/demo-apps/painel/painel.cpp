// Painel: a native app that brings its own local panel. It serves one small
// page on 127.0.0.1:47102, which the launcher opens in an app window once the
// port answers, and ends when the page's button asks it to.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include <httplib.h>

#ifdef _WIN32
#include <process.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

constexpr int PORTA = 47102;

// The fixed port, unless "ZAVUDIV_DEMO_PORTA" names another one (tests run
// the app on a free port so that they never collide with a running copy).
long id_do_processo() {
#ifdef _WIN32
  return static_cast<long>(_getpid());
#else
  return static_cast<long>(getpid());
#endif
}

std::tm hora_local(std::time_t instante) {
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &instante);
#else
  localtime_r(&instante, &local);
#endif
  return local;
}

int porta() {
  const char* texto = std::getenv("ZAVUDIV_DEMO_PORTA");
  if (texto == nullptr || *texto == '\0') return PORTA;
  char* fim = nullptr;
  const long valor = std::strtol(texto, &fim, 10);
  if (*fim != '\0' || valor < 1 || valor > 65535) return PORTA;
  return static_cast<int>(valor);
}

std::string pagina(long pid, const std::string& desde, long segundos, long visitas) {
  char texto[4096];
  std::snprintf(texto, sizeof texto, R"(<!doctype html>
<html lang="pt-BR"><head><meta charset="utf-8"><title>Painel</title>
<style>
body{margin:0;min-height:100vh;display:grid;place-items:center;background:#0b1230;color:#eef3ff;
font-family:"Segoe UI",system-ui,sans-serif}
main{text-align:center} dl{display:grid;grid-template-columns:auto auto;gap:6px 16px;text-align:left}
dt{opacity:.7} button{margin-top:20px;background:#22c4ff;color:#04122b;border:0;border-radius:8px;
padding:8px 16px;font:inherit;cursor:pointer}
</style></head><body><main>
<h1>Painel</h1>
<dl><dt>Processo</dt><dd>%ld</dd><dt>Aberto desde</dt><dd>%s</dd>
<dt>Tempo aberto</dt><dd>%ld s</dd><dt>Visitas a esta pagina</dt><dd>%ld</dd></dl>
<form method="post" action="/encerrar"><button>Encerrar o Painel</button></form>
</main></body></html>)",
                pid, desde.c_str(), segundos, visitas);
  return texto;
}

}  // namespace

int main() {
  const auto inicio = std::chrono::steady_clock::now();
  char desde[64] = "";
  const std::time_t agora = std::time(nullptr);
  const std::tm local = hora_local(agora);
  std::strftime(desde, sizeof desde, "%d/%m/%Y %H:%M:%S", &local);

  std::atomic<long> visitas{0};
  httplib::Server servidor;
  servidor.Get("/", [&](const httplib::Request&, httplib::Response& resposta) {
    const long segundos = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - inicio).count());
    resposta.set_content(pagina(id_do_processo(), desde, segundos, ++visitas), "text/html; charset=utf-8");
  });
  servidor.Post("/encerrar", [&](const httplib::Request&, httplib::Response& resposta) {
    resposta.set_content("<!doctype html><meta charset=\"utf-8\"><p>Painel encerrado.</p>", "text/html; charset=utf-8");
    // Answer first, then stop: stop() from inside a handler would wait for
    // this very request.
    std::thread([&servidor] { servidor.stop(); }).detach();
  });

  // The library's default also sets SO_REUSEPORT, which would let a second
  // copy share the port silently; one copy owns the panel. On Windows
  // SO_REUSEADDR itself would let a second copy take the port: there the
  // port is claimed for this copy alone.
  servidor.set_socket_options([](socket_t sock) {
    int sim = 1;
#ifdef _WIN32
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&sim), sizeof sim);
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &sim, sizeof sim);
#endif
  });
  const int escolhida = porta();
  if (!servidor.bind_to_port("127.0.0.1", escolhida)) {
    std::fprintf(stderr, "painel: a porta %d esta ocupada\n", escolhida);
    return 1;
  }
  servidor.listen_after_bind();
  // The thread that stopped the server may still be returning from stop();
  // leave without destroying the server under it.
  std::_Exit(0);
}
