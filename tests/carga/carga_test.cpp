// The program's two loopback servers under load: the local API (with the
// page's token and a signed-in account from the development server) and the
// video service on its fixed port, each hammered by wrk at 64 connections,
// then a flood of connections that are opened and dropped without a request.
// Nothing may answer with an error, and once the load is gone the program
// must be back to the open files and threads it started with, its resident
// memory close to where it stood after a warm-up.
//
// Each wrk run lasts ZAVUDIV_CARGA_SEGUNDOS seconds (10 unless set; the
// benchmark script bench/carga/run sets 30). The figures are printed, and
// the script copies them to bench/RESULTS.md.
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "baixador.h"
#include "json.h"
#include "plataforma/rede.h"
#include "support/ambiente.h"
#include "support/processo.h"
#include "support/servidores.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;
using teste::Processo;

// An origin the video service answers (the development panel's).
constexpr const char* ORIGEM = "http://127.0.0.1:8797";
constexpr int CONEXOES = 64;
constexpr int LARGADAS = 1000;

template <class F>
bool ate(F&& condicao, double segundos) {
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
  while (std::chrono::steady_clock::now() < prazo) {
    if (condicao()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condicao();
}

int segundos_por_rodada() {
  const char* v = std::getenv("ZAVUDIV_CARGA_SEGUNDOS");
  if (v == nullptr || *v == '\0') return 10;
  const int n = std::atoi(v);
  return n > 0 ? n : 10;
}

// The program's path on PATH, as a shell would find it; empty when absent.
fs::path no_path(const std::string& nome) {
  const char* path = std::getenv("PATH");
  std::stringstream pastas(path ? path : "");
  std::string pasta;
  while (std::getline(pastas, pasta, ':')) {
    if (pasta.empty()) continue;
    const fs::path candidato = fs::path(pasta) / nome;
    if (::access(candidato.c_str(), X_OK) == 0) return candidato;
  }
  return {};
}

// Entries of /proc/PID/<pasta>: "fd" counts open files, "task" threads.
long entradas(pid_t pid, const char* pasta) {
  std::error_code e;
  long n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/" + pasta, e), fim; !e && it != fim;
       it.increment(e)) {
    ++n;
  }
  return e ? -1 : n;
}

long vm_rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string linha;
  while (std::getline(status, linha)) {
    if (linha.rfind("VmRSS:", 0) == 0) return std::atol(linha.c_str() + 6);
  }
  return -1;
}

// What one wrk run reports.
struct Medida {
  long pedidos = -1;
  double por_segundo = -1;
  double p99_ms = -1;
  long erros_de_socket = -1;  // connect + read + write + timeout
  long fora_de_2xx = 0;       // absent from the report when there are none
  std::string relatorio;
};

// wrk writes times as "812.00us", "1.52ms", "2.01s" or "1.00m".
double em_ms(const std::string& valor, const std::string& unidade) {
  const double v = std::stod(valor);
  if (unidade == "us") return v / 1000.0;
  if (unidade == "ms") return v;
  if (unidade == "s") return v * 1000.0;
  if (unidade == "m") return v * 60000.0;
  return -1;
}

Medida ler_relatorio(const std::string& texto) {
  Medida m;
  m.relatorio = texto;
  std::smatch g;
  if (std::regex_search(texto, g, std::regex(R"((\d+) requests in )"))) m.pedidos = std::stol(g[1]);
  if (std::regex_search(texto, g, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) m.por_segundo = std::stod(g[1]);
  if (std::regex_search(texto, g, std::regex(R"((?:^|\n)\s*99%\s+([0-9.]+)(us|ms|s|m)\b)"))) m.p99_ms = em_ms(g[1], g[2]);
  m.erros_de_socket = 0;
  if (std::regex_search(texto, g,
                        std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))"))) {
    for (int i = 1; i <= 4; ++i) m.erros_de_socket += std::stol(g[i]);
  }
  if (std::regex_search(texto, g, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) m.fora_de_2xx = std::stol(g[1]);
  return m;
}

TEST(RelatorioDoWrk, ReadsCountsLatencyAndErrors) {
  const std::string com_erros =
      "Running 5s test @ http://127.0.0.1:5550/status\n"
      "  2 threads and 64 connections\n"
      "  Latency Distribution\n"
      "     50%  812.00us\n"
      "     99%    1.52s \n"
      "  2922 requests in 5.09s, 679.14KB read\n"
      "  Socket errors: connect 1, read 2, write 3, timeout 4\n"
      "  Non-2xx or 3xx responses: 7\n"
      "Requests/sec:    573.76\n";
  const Medida m = ler_relatorio(com_erros);
  EXPECT_EQ(m.pedidos, 2922);
  EXPECT_DOUBLE_EQ(m.por_segundo, 573.76);
  EXPECT_DOUBLE_EQ(m.p99_ms, 1520.0);
  EXPECT_EQ(m.erros_de_socket, 10);
  EXPECT_EQ(m.fora_de_2xx, 7);

  const Medida limpo = ler_relatorio(
      "     99%  336.45us\n  10 requests in 1.00s, 1KB read\nRequests/sec:     10.00\n");
  EXPECT_DOUBLE_EQ(limpo.p99_ms, 0.33645);
  EXPECT_EQ(limpo.erros_de_socket, 0);
  EXPECT_EQ(limpo.fora_de_2xx, 0);
}

// Opens `n` connections to 127.0.0.1:`porta` at the same time, waits until
// the program has taken as many as it takes at once (all of them, or the
// server's `maximo`: the rest wait unaccepted in the system's queue, which is
// the point of the bound), then drops them without a byte sent. A connection
// the program already closed (an idle one past its time limit, which a slow
// build reaches while the last handshakes are still being retried) was taken
// too: it counts with the ones the program still holds. The number that
// connected.
int abrir_e_largar(int porta, int n, pid_t programa, long arquivos_antes, int maximo) {
  std::vector<int> sockets;
  sockets.reserve(static_cast<std::size_t>(n));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(porta));
  for (int i = 0; i < n; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
      ADD_FAILURE() << "socket: " << std::strerror(errno);
      break;
    }
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
      ::close(s);
      continue;
    }
    sockets.push_back(s);
  }
  // A full listen queue drops a handshake, and the client tries again a
  // second or more later: wait for every one.
  std::vector<pollfd> pendentes;
  for (int s : sockets) pendentes.push_back({s, POLLOUT, 0});
  std::vector<int> abertas;
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pendentes.empty() && std::chrono::steady_clock::now() < prazo) {
    if (::poll(pendentes.data(), pendentes.size(), 200) < 0 && errno != EINTR) break;
    std::vector<pollfd> restam;
    for (const pollfd& p : pendentes) {
      if (p.revents == 0) {
        restam.push_back({p.fd, POLLOUT, 0});
        continue;
      }
      int erro = 0;
      socklen_t t = sizeof erro;
      ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &erro, &t);
      if (erro == 0) abertas.push_back(p.fd);
    }
    pendentes = std::move(restam);
  }
  const int ligadas = static_cast<int>(abertas.size());
  // A socket the program answered or closed reads a byte, end-of-stream or a
  // reset: only a connection the program accepted can do any of those.
  std::vector<bool> fechada(abertas.size(), false);
  auto fechadas_pelo_programa = [&] {
    int n_fechadas = 0;
    for (std::size_t i = 0; i < abertas.size(); ++i) {
      if (!fechada[i]) {
        char c;
        const ssize_t r = ::recv(abertas[i], &c, 1, MSG_PEEK | MSG_DONTWAIT);
        fechada[i] = r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      }
      if (fechada[i]) ++n_fechadas;
    }
    return n_fechadas;
  };
  const long esperadas = std::min(ligadas, maximo);
  long vistas = 0;
  const bool tomadas = ate(
      [&] {
        vistas = fechadas_pelo_programa() + (entradas(programa, "fd") - arquivos_antes);
        return vistas >= esperadas;
      },
      30);
  EXPECT_TRUE(tomadas) << "the program took " << vistas << " of " << esperadas
                       << " connections (held or closed by it)";
  for (int s : sockets) ::close(s);
  return ligadas;
}

class Carga : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    wrk = no_path("wrk");
    // 1000 connections held at once, on top of what the test has open.
    rlimit limite{};
    if (::getrlimit(RLIMIT_NOFILE, &limite) == 0 && limite.rlim_cur < limite.rlim_max) {
      rlimit maior = limite;
      maior.rlim_cur = limite.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &maior);
      limite_original = limite;
    }
  }
  void TearDown() override {
    programa.reset();
    servidor.reset();
    if (limite_original) ::setrlimit(RLIMIT_NOFILE, &*limite_original);
    AmbienteTemporario::TearDown();
  }

  // One wrk run of `segundos` at CONEXOES connections, printed as it goes.
  Medida medir(const std::string& nome, const std::string& url, const std::vector<std::string>& cabecalhos,
               int segundos) {
    std::vector<std::string> args = {"-t2", "-c" + std::to_string(CONEXOES), "-d" + std::to_string(segundos) + "s",
                                     "--latency", "--timeout", "10s"};
    for (const auto& c : cabecalhos) {
      args.push_back("-H");
      args.push_back(c);
    }
    args.push_back(url);
    Processo p(wrk, args, {}, raiz_teste);
    const auto fim = p.esperar(segundos + 60.0);
    EXPECT_EQ(fim, std::optional<int>(0)) << nome << ": " << p.erros();
    Medida m = ler_relatorio(p.saida());
    std::cout << "carga: " << nome << ": " << m.por_segundo << " requests/s, p99 " << m.p99_ms << " ms, " << m.pedidos
              << " requests, " << m.erros_de_socket << " socket errors, " << m.fora_de_2xx << " non-2xx"
              << std::endl;
    return m;
  }

  fs::path wrk;
  std::optional<rlimit> limite_original;
  std::unique_ptr<teste::ServidorDeDesenvolvimento> servidor;
  std::unique_ptr<Processo> programa;
};

TEST_F(Carga, ServersAnswerEveryRequestUnderLoadAndGiveBackFilesThreadsAndMemory) {
  ASSERT_FALSE(wrk.empty()) << "wrk is not on PATH (scripts/setup installs it)";
  const int segundos = segundos_por_rodada();

  servidor = std::make_unique<teste::ServidorDeDesenvolvimento>(raiz_teste / "dev-server");
  const std::string conta = servidor->url();
  // Another test program's instance may still be leaving the service's port.
  ASSERT_TRUE(ate([] { return plataforma::erro_ao_ocupar_porta(baixador::PORTA) == 0; }, 60))
      << "port " << baixador::PORTA << " stays taken";
  programa = std::make_unique<Processo>(teste::pasta_dos_binarios() / "zavudiv",
                                        std::vector<std::string>{"--browser", "--port", "0"},
                                        std::map<std::string, std::string>{{"ZAVUDIV_AUTH_URL", conta},
                                                                           {"ZAVUDIV_LOJA_URL", conta + "/loja.json"},
                                                                           {"ZAVUDIV_NOVIDADES_URL",
                                                                            conta + "/novidades.json"}},
                                        raiz_teste);
  ASSERT_TRUE(programa->esperar_saida("Ctrl+C para encerrar.", 60)) << programa->saida() << programa->erros();
  const pid_t pid = programa->pid();
  // The starting point: the program as it stands once it has started.
  const long arquivos_no_inicio = entradas(pid, "fd");
  const long threads_no_inicio = entradas(pid, "task");
  ASSERT_GT(arquivos_no_inicio, 0);
  ASSERT_GT(threads_no_inicio, 0);

  std::smatch m;
  const std::string saida = programa->saida();
  ASSERT_TRUE(std::regex_search(saida, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/)")));
  const int porta = std::stoi(m[1]);
  const std::string api = "http://127.0.0.1:" + std::to_string(porta);
  const std::string video = "http://127.0.0.1:" + std::to_string(baixador::PORTA);

  // The page's token, and the demo account signed in, so that the library
  // comes from the account server as it does for a user.
  std::string token;
  {
    httplib::Client c("127.0.0.1", porta);
    c.set_read_timeout(30, 0);
    auto pagina = c.Get("/");
    ASSERT_TRUE(pagina);
    std::smatch t;
    ASSERT_TRUE(std::regex_search(pagina->body, t, std::regex(R"re(name="zavudiv-token" content="([^"]+)")re")));
    token = t[1];
    c.set_default_headers({{"X-Zavudiv-Token", token}});
    auto entrar = c.Post("/api/entrar", Json{{"email", teste::EMAIL_DEMO}, {"senha", teste::SENHA_DEMO}}.dump(),
                         "application/json");
    ASSERT_TRUE(entrar);
    ASSERT_EQ(entrar->status, 200) << entrar->body;
    ASSERT_EQ(Json::parse(entrar->body, nullptr, false).value("situacao", ""), "ativo") << entrar->body;
    // Each loaded path answers as it should before it is loaded.
    for (const char* caminho : {"/api/sessao", "/api/biblioteca", "/api/abertos"}) {
      auto r = c.Get(caminho);
      ASSERT_TRUE(r) << caminho;
      ASSERT_EQ(r->status, 200) << caminho << ": " << r->body;
      ASSERT_TRUE(Json::parse(r->body, nullptr, false).is_object()) << caminho << ": " << r->body;
    }
    auto biblioteca = Json::parse(c.Get("/api/biblioteca")->body, nullptr, false);
    ASSERT_FALSE(biblioteca["apps"].empty()) << "the account's library is empty: " << biblioteca.dump();
  }
  // The panel's page is this user's: the service takes the loopback origin
  // only while this user listens on its port.
  teste::PortaOcupada pagina_do_painel(8797);
  {
    // The service on the port is this program's, not another one's that
    // happens to run on the machine.
    ASSERT_TRUE(ate([&] { return teste::ler_texto(dados() / "zavudiv.log").find("baixador do Reelora na porta 5550") !=
                                 std::string::npos; },
                    10))
        << teste::ler_texto(dados() / "zavudiv.log");
    httplib::Client c("127.0.0.1", baixador::PORTA);
    auto r = c.Get("/status", {{"Origin", ORIGEM}});
    ASSERT_TRUE(r) << "the video service does not answer on " << baixador::PORTA;
    ASSERT_EQ(r->status, 200) << r->body;
  }

  const std::string cabecalho_token = "X-Zavudiv-Token: " + token;
  const std::string cabecalho_origem = std::string("Origin: ") + ORIGEM;
  struct Alvo {
    std::string nome;
    std::string url;
    std::string cabecalho;
  };
  const std::vector<Alvo> alvos = {
      {"API /api/sessao", api + "/api/sessao", cabecalho_token},
      {"API /api/biblioteca", api + "/api/biblioteca", cabecalho_token},
      {"API /api/abertos", api + "/api/abertos", cabecalho_token},
      {"video /status", video + "/status", cabecalho_origem},
  };

  // Warm-up: the threads, buffers and allocator arenas that a loaded program
  // keeps are made here, and memory is measured from this point.
  for (const auto& alvo : alvos) medir("warm-up " + alvo.nome, alvo.url, {alvo.cabecalho}, 2);
  const long memoria_aquecida = vm_rss_kb(pid);
  ASSERT_GT(memoria_aquecida, 0);

  for (const auto& alvo : alvos) {
    const Medida r = medir(alvo.nome, alvo.url, {alvo.cabecalho}, segundos);
    EXPECT_GT(r.pedidos, 0) << r.relatorio;
    EXPECT_GT(r.por_segundo, 0) << r.relatorio;
    EXPECT_GT(r.p99_ms, 0) << r.relatorio;
    EXPECT_EQ(r.erros_de_socket, 0) << alvo.nome << "\n" << r.relatorio;
    EXPECT_EQ(r.fora_de_2xx, 0) << alvo.nome << "\n" << r.relatorio;
  }

  // Connections opened and dropped without a request, on both servers; each
  // then still answers at once.
  // The local API holds every idle connection (a watcher thread waits on
  // them); the video service takes at most its bound at a time.
  for (const auto& [nome, p, maximo] : {std::tuple<std::string, int, int>{"API", porta, LARGADAS},
                                        {"video", baixador::PORTA, static_cast<int>(baixador::MAX_CONEXOES)}}) {
    // Counted from what the program holds right before: the connections of
    // the round before are gone, and a file it had open at the start may
    // be closed by now (one fewer would read as a connection not taken).
    ate([&] { return entradas(pid, "fd") <= arquivos_no_inicio; }, 30);
    const long arquivos_antes = entradas(pid, "fd");
    const auto inicio = std::chrono::steady_clock::now();
    const int ligadas = abrir_e_largar(p, LARGADAS, pid, arquivos_antes, maximo);
    std::cout << "carga: " << nome << ": " << ligadas << " of " << LARGADAS << " connections opened and dropped in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count() << " s"
              << std::endl;
    EXPECT_EQ(ligadas, LARGADAS) << nome;
  }
  {
    httplib::Client c("127.0.0.1", porta);
    c.set_read_timeout(30, 0);
    auto r = c.Get("/api/sessao", {{"X-Zavudiv-Token", token}});
    ASSERT_TRUE(r) << "the local API no longer answers";
    EXPECT_EQ(r->status, 200);
    httplib::Client v("127.0.0.1", baixador::PORTA);
    v.set_read_timeout(30, 0);
    auto s = v.Get("/status", {{"Origin", ORIGEM}});
    ASSERT_TRUE(s) << "the video service no longer answers";
    EXPECT_EQ(s->status, 200);
  }

  // Idle serving threads end after a while and idle kept-alive connections
  // close: both counts must come back, well within this deadline.
  const auto inicio_da_espera = std::chrono::steady_clock::now();
  const bool de_volta = ate(
      [&] { return entradas(pid, "fd") <= arquivos_no_inicio && entradas(pid, "task") <= threads_no_inicio; }, 120);
  const long arquivos_no_fim = entradas(pid, "fd");
  const long threads_no_fim = entradas(pid, "task");
  const long memoria_no_fim = vm_rss_kb(pid);
  std::cout << "carga: open files " << arquivos_no_inicio << " -> " << arquivos_no_fim << ", threads "
            << threads_no_inicio << " -> " << threads_no_fim << ", VmRSS " << memoria_aquecida << " kB -> "
            << memoria_no_fim << " kB; back in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio_da_espera).count() << " s"
            << std::endl;
  EXPECT_TRUE(de_volta);
  EXPECT_LE(arquivos_no_fim, arquivos_no_inicio);
  EXPECT_LE(threads_no_fim, threads_no_inicio);
#ifndef ZAVUDIV_TESTE_SANITIZADO
  // What was freed may stay with the allocator, but the load must not leave
  // the program holding more: at most 10% above the warmed-up figure.
  EXPECT_LE(memoria_no_fim * 10, memoria_aquecida * 11)
      << "VmRSS grew from " << memoria_aquecida << " kB to " << memoria_no_fim << " kB";
#endif

  // And it still ends cleanly.
  programa->sinal(SIGINT);
  EXPECT_EQ(programa->esperar(30), std::optional<int>(0)) << programa->erros();
}

}  // namespace
}  // namespace zavudiv
