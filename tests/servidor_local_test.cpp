// Who may talk to the program's loopback servers, and how they hold up when
// threads run out. The checks against another user need root to act as that
// user; they run as root in CI.
#include "servidor_http/servidor_local.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "json.h"
#include "plataforma/rede.h"
#include "server/server.h"
#include "support/ambiente.h"
#include "support/processo.h"
#include "support/servidores.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;

// Status of a GET of `caminho` on 127.0.0.1:`porta` with the given Host, or
// -1 when the connection was closed (or reset) without an answer. Only
// system calls: it also runs in a forked child.
int status_de_get(int porta, const std::string& caminho, const std::string& host = "") {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -2;
  timeval limite{20, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(porta));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -2;
  }
  const std::string pedido = "GET " + caminho + " HTTP/1.1\r\nHost: " +
                             (host.empty() ? "127.0.0.1:" + std::to_string(porta) : host) +
                             "\r\nConnection: close\r\n\r\n";
  ::send(s, pedido.data(), pedido.size(), MSG_NOSIGNAL);
  std::string resposta;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(s, buffer, sizeof buffer, 0)) > 0) resposta.append(buffer, static_cast<std::size_t>(n));
  ::close(s);
  if (resposta.compare(0, 9, "HTTP/1.1 ") != 0 || resposta.size() < 12) return -1;
  return std::stoi(resposta.substr(9, 3));
}

struct OutroUsuario {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The account "nobody", when this test can act as it.
std::optional<OutroUsuario> nobody() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* p = ::getpwnam("nobody");
  if (p == nullptr) return std::nullopt;
  return OutroUsuario{p->pw_uid, p->pw_gid};
}

// Runs `f` in a child process that has become `quem`; its exit code.
int como(const OutroUsuario& quem, const std::function<int()>& f) {
  const pid_t filho = ::fork();
  if (filho == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(quem.gid) != 0 || ::setuid(quem.uid) != 0) ::_exit(100);
    ::_exit(f());
  }
  int estado = 0;
  ::waitpid(filho, &estado, 0);
  return WIFEXITED(estado) ? WEXITSTATUS(estado) : 200;
}

// A served ServidorLocal, as the web-app servers and the video service make
// it: a plain route, a free port.
class Servido {
 public:
  Servido() {
    servidor.Get("/ola", [](const httplib::Request&, httplib::Response& r) { r.set_content("ola", "text/plain"); });
    porta = servidor.bind_to_any_port("127.0.0.1");
    fio = std::thread([this] { servidor.listen_after_bind(); });
  }
  ~Servido() {
    for (int i = 0; i < 500 && !servidor.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    servidor.stop();
    fio.join();
  }
  servidor_http::ServidorLocal servidor;
  int porta = 0;
  std::thread fio;
};

TEST(ServidorLocal, AnswersThisUsersProcessesOnOneKeptAliveConnectionPastTheOldLimit) {
  Servido s;
  ASSERT_GT(s.porta, 0);
  httplib::Client c("127.0.0.1", s.porta);
  c.set_keep_alive(true);
  // The library's default closed a connection after 5 requests.
  int conexoes = 0;
  c.set_socket_options([&](int) { ++conexoes; });
  for (int i = 0; i < 20; ++i) {
    auto r = c.Get("/ola");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ola");
  }
  EXPECT_EQ(conexoes, 1);
}

// The body that turns the next request of a connection into a sign-out when
// a server reads the rest of a refused request as a request of its own: the
// next request's line becomes the value of a header, and its headers (its
// token among them) those of the smuggled request.
constexpr const char* CONTRABANDO = "POST /api/sair HTTP/1.1\r\nX-Ignorar: ";

std::string com_corpo(const std::string& inicio, const std::string& corpo) {
  return inicio + "Content-Length: " + std::to_string(corpo.size()) + "\r\n\r\n" + corpo;
}

// A ServidorLocal guarded as the local API is: "/api/" needs the token.
class Guardado {
 public:
  Guardado() {
    servidor.set_pre_routing_handler([](const httplib::Request& pedido, httplib::Response& resposta) {
      if (pedido.path.rfind("/api/", 0) == 0 && pedido.get_header_value("X-Token") != "certo") {
        resposta.status = 403;
        resposta.set_content("recusado", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    servidor.set_post_routing_handler(
        [](const httplib::Request&, httplib::Response& resposta) { resposta.set_header("X-Do-Gancho", "1"); });
    servidor.Get("/api/ola", [](const httplib::Request&, httplib::Response& r) { r.set_content("ola", "text/plain"); });
    servidor.Post("/api/sair", [this](const httplib::Request&, httplib::Response& r) {
      ++saidas;
      r.set_content("saiu", "text/plain");
    });
    servidor.Post("/api/eco", [](const httplib::Request& q, httplib::Response& r) {
      r.set_content(std::to_string(q.body.size()), "text/plain");
    });
    porta = servidor.bind_to_any_port("127.0.0.1");
    fio = std::thread([this] { servidor.listen_after_bind(); });
    for (int i = 0; i < 500 && !servidor.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Guardado() {
    servidor.stop();
    fio.join();
  }
  servidor_http::ServidorLocal servidor;
  std::atomic<int> saidas{0};
  int porta = 0;
  std::thread fio;
};

TEST(ServidorLocal, NoPartOfABodyIsEverReadAsARequest) {
  Guardado s;
  ASSERT_GT(s.porta, 0);
  const std::string seguinte = "GET /api/ola HTTP/1.1\r\nHost: x\r\nX-Token: certo\r\n\r\n";
  const std::string grande(servidor_http::MAX_CORPO_PADRAO + 1 - std::strlen(CONTRABANDO), 'x');
  struct Caso {
    const char* nome;
    std::string pedido;  // sent at once with `seguinte` right after it
    int status;          // of the first answer
    // True: the body was read and dropped, the connection goes on and the
    // next request is answered as itself. False: the first answer closes it.
    bool segue;
  };
  const std::vector<Caso> casos = {
      {"refused before its body was read", com_corpo("POST /api/eco HTTP/1.1\r\nHost: x\r\n", CONTRABANDO), 403, true},
      {"a route that does not read bodies",
       com_corpo("GET /api/ola HTTP/1.1\r\nHost: x\r\nX-Token: certo\r\n", CONTRABANDO), 200, true},
      {"no route for the path", com_corpo("DELETE /nada HTTP/1.1\r\nHost: x\r\n", CONTRABANDO), 404, true},
      {"a route that reads its body",
       com_corpo("POST /api/eco HTTP/1.1\r\nHost: x\r\nX-Token: certo\r\n", CONTRABANDO), 200, true},
      {"a body of unknown length",
       "POST /api/eco HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           [] {
             char tamanho[16];
             std::snprintf(tamanho, sizeof tamanho, "%zx", std::strlen(CONTRABANDO));
             return std::string(tamanho) + "\r\n" + CONTRABANDO + "\r\n0\r\n\r\n";
           }(),
       403, false},
      {"two lengths", "POST /api/eco HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 37\r\n\r\n" +
                          std::string(CONTRABANDO), 403, false},
      {"a length that is no number",
       "POST /api/eco HTTP/1.1\r\nHost: x\r\nContent-Length: +37\r\n\r\n" + std::string(CONTRABANDO), 403, false},
      {"a POST without a length", "POST /api/eco HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(CONTRABANDO), 403, false},
      {"a method the library does not know",
       com_corpo("FAZER /api/ola HTTP/1.1\r\nHost: x\r\nX-Token: certo\r\n", CONTRABANDO), 400, false},
      {"a body over the limit",
       "POST /api/eco HTTP/1.1\r\nHost: x\r\nX-Token: certo\r\nContent-Length: " +
           std::to_string(servidor_http::MAX_CORPO_PADRAO + 1) + "\r\n\r\n" + CONTRABANDO + grande,
       413, false},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    const auto troca = teste::trocar_cru(s.porta, caso.pedido + seguinte, 2);
    ASSERT_GE(troca.respostas.size(), 1u);
    EXPECT_EQ(troca.respostas[0].status, caso.status);
    EXPECT_TRUE(troca.respostas[0].tem_cabecalho("X-Do-Gancho: 1")) << troca.respostas[0].cabecalhos;
    if (caso.segue) {
      ASSERT_EQ(troca.respostas.size(), 2u);
      EXPECT_EQ(troca.respostas[1].status, 200);
      EXPECT_EQ(troca.respostas[1].corpo, "ola");
      EXPECT_FALSE(troca.fechada);
    } else {
      EXPECT_TRUE(troca.respostas[0].tem_cabecalho("Connection: close")) << troca.respostas[0].cabecalhos;
      EXPECT_EQ(troca.respostas.size(), 1u);
      EXPECT_TRUE(troca.fechada);
    }
    EXPECT_EQ(s.saidas, 0);
  }
  // A route that reads its body got all of it.
  const auto eco = teste::trocar_cru(s.porta, com_corpo("POST /api/eco HTTP/1.1\r\nHost: x\r\nX-Token: certo\r\n", CONTRABANDO), 1);
  ASSERT_EQ(eco.respostas.size(), 1u);
  EXPECT_EQ(eco.respostas[0].corpo, std::to_string(std::strlen(CONTRABANDO)));
  // The sign-out itself still works when asked for.
  const auto sair = teste::trocar_cru(s.porta, com_corpo("POST /api/sair HTTP/1.1\r\nHost: x\r\nX-Token: certo\r\n", ""), 1);
  ASSERT_EQ(sair.respostas.size(), 1u);
  EXPECT_EQ(sair.respostas[0].corpo, "saiu");
  EXPECT_EQ(s.saidas, 1);
}

TEST(ServidorLocal, ClosesAConnectionOfAnotherUserBeforeReadingIt) {
  const auto outro = nobody();
  if (!outro) GTEST_SKIP() << "acting as another user needs root and the account nobody";
  Servido s;
  EXPECT_EQ(como(*outro, [&] { return status_de_get(s.porta, "/ola") == -1 ? 0 : 1; }), 0);
  EXPECT_EQ(status_de_get(s.porta, "/ola"), 200);
}

TEST(ServidorLocal, PeerCheckFindsTheOwnerOfBothEnds) {
  const auto outro = nobody();
  if (!outro) GTEST_SKIP() << "acting as another user needs root and the account nobody";
  // The platform function itself, on a plain accepted socket: this user's
  // connection passes, another user's does not, a socket that is no TCP
  // connection does not.
  const int escuta = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t tamanho = sizeof a;
  ASSERT_EQ(::bind(escuta, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(escuta, 4), 0);
  ASSERT_EQ(::getsockname(escuta, reinterpret_cast<sockaddr*>(&a), &tamanho), 0);
  auto aceita_de = [&](const std::optional<OutroUsuario>& quem) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t filho = ::fork();
    if (filho == 0) {
      if (quem && (::setgroups(0, nullptr) != 0 || ::setgid(quem->gid) != 0 || ::setuid(quem->uid) != 0)) ::_exit(1);
      const int c = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
      char byte;
      ::close(fds[1]);
      ::read(fds[0], &byte, 1);  // holds the connection until the parent has looked
      ::_exit(0);
    }
    ::close(fds[0]);
    const int aceito = ::accept(escuta, nullptr, nullptr);
    const bool mesmo = plataforma::par_do_mesmo_usuario(aceito);
    ::close(fds[1]);
    int estado;
    ::waitpid(filho, &estado, 0);
    ::close(aceito);
    return mesmo;
  };
  EXPECT_TRUE(aceita_de(std::nullopt));
  EXPECT_FALSE(aceita_de(outro));
  EXPECT_FALSE(plataforma::par_do_mesmo_usuario(escuta));
  int par[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, par), 0);
  EXPECT_FALSE(plataforma::par_do_mesmo_usuario(par[0]));
  ::close(par[0]);
  ::close(par[1]);
  ::close(escuta);
}

// The real program in browser mode, on a fixed free port.
class Programa : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    programa = teste::pasta_dos_binarios() / "zavudiv";
    ASSERT_TRUE(fs::exists(programa)) << programa;
    porta = server::free_port();
  }
  std::map<std::string, std::string> ambiente() {
    return {{"LOCALAPPDATA", local.string()}, {"HOME", (raiz_teste / "home").string()}};
  }
  fs::path programa;
  int porta = 0;
};

TEST_F(Programa, AnotherUserGetsNeitherThePageNorTheApi) {
  const auto outro = nobody();
  if (!outro) GTEST_SKIP() << "acting as another user needs root and the account nobody";
  teste::Processo p(programa, {"--browser", "--port", std::to_string(porta)}, ambiente(), raiz_teste);
  ASSERT_TRUE(p.esperar_saida("Ctrl+C para encerrar.", 30)) << p.saida() << p.erros();
  for (const char* caminho : {"/", "/assets/app.js", "/api/sessao"}) {
    EXPECT_EQ(como(*outro, [&] { return status_de_get(porta, caminho) == -1 ? 0 : 1; }), 0) << caminho;
  }
  // The program's own user is served as before.
  EXPECT_EQ(status_de_get(porta, "/"), 200);
  EXPECT_EQ(status_de_get(porta, "/api/sessao"), 403);  // no token: refused by the API itself
}

// The real program's servers with the body that would smuggle a sign-out
// into the next request: the local API reads and drops the body of every
// refusal before answering, so the token-carrying request after it on the
// same connection is answered as itself; the video service answers one
// request per connection and closes it, so nothing after the first request is
// ever read as one.
TEST_F(Programa, ARefusedRequestsBodyNeverBecomesTheNextRequest) {
  teste::Processo p(programa, {"--browser", "--port", std::to_string(porta)}, ambiente(), raiz_teste);
  ASSERT_TRUE(p.esperar_saida("Ctrl+C para encerrar.", 30)) << p.saida() << p.erros();
  httplib::Client c("127.0.0.1", porta);
  auto pagina = c.Get("/");
  ASSERT_TRUE(pagina);
  std::smatch t;
  ASSERT_TRUE(std::regex_search(pagina->body, t, std::regex(R"re(name="zavudiv-token" content="([^"]+)")re")));
  const std::string token = t[1];
  const std::string host = "Host: 127.0.0.1:" + std::to_string(porta) + "\r\n";
  const std::string seguinte = "GET /api/abertos HTTP/1.1\r\n" + host + "X-Zavudiv-Token: " + token + "\r\n\r\n";
  struct Caso {
    const char* nome;
    std::string pedido;
    int status;
  };
  const std::vector<Caso> casos = {
      {"no token", com_corpo("POST /api/entrar HTTP/1.1\r\n" + host + "Content-Type: text/plain\r\n", CONTRABANDO), 403},
      {"a foreign Host",
       com_corpo("POST /api/fechar HTTP/1.1\r\nHost: exemplo.com\r\nX-Zavudiv-Token: " + token + "\r\n", CONTRABANDO),
       403},
      {"a method the route does not take",
       com_corpo("GET /api/sair HTTP/1.1\r\n" + host + "X-Zavudiv-Token: " + token + "\r\n", CONTRABANDO), 405},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    const auto troca = teste::trocar_cru(porta, caso.pedido + seguinte, 2);
    ASSERT_EQ(troca.respostas.size(), 2u);
    EXPECT_EQ(troca.respostas[0].status, caso.status);
    EXPECT_EQ(troca.respostas[1].status, 200);
    EXPECT_EQ(Json::parse(troca.respostas[1].corpo, nullptr, false), (Json{{"abertos", Json::array()}}));
  }

  // The video service: a request refused for its origin, the smuggling body,
  // and a request from the panel after it. One answer, then the close.
  const std::string painel = std::string("Origin: ") + config::PAINEL + "\r\n";
  const auto troca = teste::trocar_cru(
      5550,
      com_corpo("POST /baixar HTTP/1.1\r\nHost: 127.0.0.1:5550\r\nOrigin: https://exemplo.com\r\n",
                "POST /salvar?nome=contrabando.txt&abrir=0 HTTP/1.1\r\nX-Ignorar: ") +
          "GET /status HTTP/1.1\r\nHost: 127.0.0.1:5550\r\n" + painel + "Content-Length: 4\r\n\r\nnada",
      2);
  ASSERT_EQ(troca.respostas.size(), 1u);
  EXPECT_EQ(troca.respostas[0].status, 403);
  EXPECT_TRUE(troca.fechada);
  // The panel's own request, on a connection of its own, is served.
  const auto status = teste::trocar_cru(5550, "GET /status HTTP/1.1\r\nHost: 127.0.0.1:5550\r\n" + painel + "\r\n", 1);
  ASSERT_EQ(status.respostas.size(), 1u);
  EXPECT_EQ(status.respostas[0].status, 200);
}

// 300 connections of the user's own programs that send their request's head
// a line a second: the page's requests are answered all the same, and each
// slow connection is closed once its head has taken SEGUNDOS_CABECALHO.
TEST_F(Programa, SlowHeadsNeverHoldUpThePageAndAreClosed) {
  teste::Processo p(programa, {"--browser", "--port", std::to_string(porta)}, ambiente(), raiz_teste);
  ASSERT_TRUE(p.esperar_saida("Ctrl+C para encerrar.", 30)) << p.saida() << p.erros();
  httplib::Client c("127.0.0.1", porta);
  auto pagina = c.Get("/");
  ASSERT_TRUE(pagina);
  std::smatch t;
  ASSERT_TRUE(std::regex_search(pagina->body, t, std::regex(R"re(name="zavudiv-token" content="([^"]+)")re")));
  c.set_default_headers({{"X-Zavudiv-Token", t[1]}});
  c.set_connection_timeout(5, 0);
  c.set_read_timeout(5, 0);

  constexpr int LENTAS = 300;
  std::vector<int> lentas;
  const std::string inicio = "GET /api/sessao HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(porta) + "\r\n";
  for (int i = 0; i < LENTAS; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(porta));
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(s, inicio.data(), inicio.size(), MSG_NOSIGNAL), static_cast<ssize_t>(inicio.size()));
    lentas.push_back(s);
  }
  // True when the server has closed the connection (or reset it).
  auto fechada = [](int s) {
    char byte;
    const ssize_t n = ::recv(s, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  };
  const auto comeco = std::chrono::steady_clock::now();
  std::size_t fechadas = 0;
  int pedidos_da_pagina = 0;
  // One more header line a second on every slow connection still open, for
  // at most the head's time and a few seconds more; the page asks meanwhile.
  while (std::chrono::steady_clock::now() - comeco < std::chrono::seconds(servidor_http::SEGUNDOS_CABECALHO + 6)) {
    const bool dentro_do_prazo =
        std::chrono::steady_clock::now() - comeco < std::chrono::seconds(servidor_http::SEGUNDOS_CABECALHO - 2);
    if (dentro_do_prazo) {
      auto r = c.Get("/api/sessao");
      ASSERT_TRUE(r) << "a pagina ficou sem resposta com " << LENTAS << " conexoes lentas";
      EXPECT_EQ(r->status, 200);
      ++pedidos_da_pagina;
    }
    fechadas = 0;
    for (const int s : lentas) {
      if (fechada(s)) {
        ++fechadas;
        continue;
      }
      ::send(s, "X-Devagar: 1\r\n", 14, MSG_NOSIGNAL);
    }
    // Still inside their time, none was closed.
    if (dentro_do_prazo) {
      EXPECT_EQ(fechadas, 0u);
    }
    if (fechadas == lentas.size()) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_GE(pedidos_da_pagina, 3);
  EXPECT_EQ(fechadas, lentas.size());
  for (const int s : lentas) ::close(s);
}

// With the program's user out of threads, 400 idle connections made thread
// creation fail: the connections wait for the threads there are, the program
// lives on and answers once they are gone.
TEST_F(Programa, RunningOutOfThreadsNeverEndsTheProgram) {
  const auto outro = nobody();
  if (!outro) GTEST_SKIP() << "a thread limit that binds needs a user without root's exemption (root and nobody)";
  // The program runs as nobody, with its data folder its own.
  fs::permissions(raiz_teste, fs::perms::all);
  for (const auto& e : fs::recursive_directory_iterator(raiz_teste)) ::chown(e.path().c_str(), outro->uid, outro->gid);
  ::chown(raiz_teste.c_str(), outro->uid, outro->gid);
  auto como_nobody = [&](std::optional<std::size_t> maximo_de_tarefas) {
    std::vector<std::string> argumentos = {"--reuid=" + std::to_string(outro->uid),
                                           "--regid=" + std::to_string(outro->gid),
                                           "--clear-groups",
                                           programa.string(),
                                           "--browser",
                                           "--port",
                                           std::to_string(porta)};
    if (!maximo_de_tarefas) return std::make_unique<teste::Processo>("/usr/bin/setpriv", argumentos, ambiente(), raiz_teste);
    // The limit counts every thread of the account and is set before the
    // program starts (lowering one's own limit needs no privilege).
    const std::string n = std::to_string(*maximo_de_tarefas);
    argumentos.insert(argumentos.begin(), {"--nproc=" + n + ":" + n, "/usr/bin/setpriv"});
    return std::make_unique<teste::Processo>("/usr/bin/prlimit", argumentos, ambiente(), raiz_teste);
  };
  // A first run tells how many threads the program has once it answers.
  std::size_t threads = 0;
  {
    auto livre = como_nobody(std::nullopt);
    ASSERT_TRUE(livre->esperar_saida("Ctrl+C para encerrar.", 30)) << livre->saida() << livre->erros();
    for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/" + std::to_string(livre->pid()) + "/task")) {
      ++threads;
    }
  }
  // Then a run with room for a few more threads only.
  auto limitado = como_nobody(threads + 6);
  teste::Processo& p = *limitado;
  ASSERT_TRUE(p.esperar_saida("Ctrl+C para encerrar.", 30)) << p.saida() << p.erros();

  int abertas[2], fechar[2];
  ASSERT_EQ(::pipe(abertas), 0);
  ASSERT_EQ(::pipe(fechar), 0);
  const pid_t cliente = ::fork();
  if (cliente == 0) {
    ::close(abertas[0]);
    ::close(fechar[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(outro->gid) != 0 || ::setuid(outro->uid) != 0) ::_exit(100);
    std::vector<int> conexoes;
    for (int i = 0; i < 400; ++i) {
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(porta));
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(101);
      conexoes.push_back(s);
    }
    char byte = 'x';
    ::write(abertas[1], &byte, 1);
    ::read(fechar[0], &byte, 1);
    for (int s : conexoes) ::close(s);
    ::_exit(status_de_get(porta, "/") == 200 ? 0 : 102);
  }
  ::close(abertas[1]);
  ::close(fechar[0]);
  // Ends the client whatever happens below.
  struct Fim {
    int fd;
    pid_t filho;
    ~Fim() {
      ::close(fd);
      int estado;
      if (::waitpid(filho, &estado, WNOHANG) == 0) {
        ::kill(filho, SIGKILL);
        ::waitpid(filho, &estado, 0);
      }
    }
  } fim{fechar[1], cliente};
  char byte = 'x';
  const bool todas_abertas = ::read(abertas[0], &byte, 1) == 1;
  ::close(abertas[0]);
  ASSERT_TRUE(todas_abertas) << "the client could not open its connections: " << p.erros();
  // The limit bit: the program says so in its log once.
  const fs::path log = dados() / "zavudiv.log";
  const std::string aviso = "nao consegui criar mais uma thread";
  bool avisou = false;
  for (int i = 0; i < 300 && !avisou; ++i) {
    avisou = fs::exists(log) && teste::ler_texto(log).find(aviso) != std::string::npos;
    if (!avisou) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(avisou) << "the thread limit never bit";
  EXPECT_FALSE(p.esperar(0.1).has_value()) << "the program ended: " << p.erros();
  ASSERT_EQ(::write(fechar[1], &byte, 1), 1);
  int estado = 0;
  ::waitpid(cliente, &estado, 0);
  EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << "client exit " << estado;
  EXPECT_FALSE(p.esperar(0.1).has_value()) << p.erros();
}

}  // namespace
}  // namespace zavudiv
