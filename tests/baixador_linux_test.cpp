// The video service on Linux: the program runner that the download jobs rely
// on (checked through /proc and process groups), connections from another
// account (fork, setuid), and the real program stopped by a signal, once with
// a download under way.
// The tests that need the service's own port 5550 live here and in
// baixador_test.cpp, which never run at the same time.
#include "baixador.h"

#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "config.h"
#include "plataforma/conexoes.h"
#include "plataforma/rede.h"
#include "plataforma/saida.h"
#include "registro_log.h"
#include "support/ambiente.h"
#include "support/processo.h"
#include "support/servidores.h"
#include "baixador_de_teste.h"

namespace zavudiv {
namespace {

using namespace teste_baixador;

// ---------------------------------------------------------------------------
// The program runner that the jobs use

TEST(ExecutarComSaida, ChildGetsNoOtherDescriptorAndDefaultSignals) {
  // A descriptor of the program without close-on-exec, and an ignored signal.
  std::FILE* f = std::fopen("/dev/null", "r");
  ASSERT_NE(f, nullptr);
  const int fd = fileno(f);
  auto antigo = ::signal(SIGUSR1, SIG_IGN);
  std::vector<std::string> linhas;
  const auto fim = plataforma::executar_com_saida(
      {"/bin/sh", "-c",
       "if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then echo herdado; else echo limpo; fi; "
       "grep '^SigIgn' /proc/$$/status; ls -l /proc/$$/fd/0"},
      [&](plataforma::Fluxo, std::string_view l) { linhas.emplace_back(l); });
  ::signal(SIGUSR1, antigo);
  std::fclose(f);
  ASSERT_EQ(fim.codigo, 0);
  ASSERT_GE(linhas.size(), 3u);
  EXPECT_EQ(linhas[0], "limpo");
  // None of the signals 1 to 31 stays ignored (the C library keeps its own
  // real-time signals out of reach).
  ASSERT_EQ(linhas[1].rfind("SigIgn:\t", 0), 0u);
  EXPECT_EQ(std::stoull(linhas[1].substr(8), nullptr, 16) & 0x7fffffffull, 0u) << linhas[1];
  EXPECT_NE(linhas[2].find("/dev/null"), std::string::npos) << linhas[2];
}

TEST(ExecutarComSaida, KillsTheWholeGroupPastTheLimits) {
  struct Caso {
    double total;
    double silencio;
  };
  for (const auto& caso : {Caso{0.3, 0}, Caso{0, 0.3}}) {
    std::string pid_neto;
    plataforma::ComSaida opcoes;
    opcoes.limite_segundos = caso.total;
    opcoes.limite_silencio = caso.silencio;
    const auto fim = plataforma::executar_com_saida(
        {"/bin/sh", "-c", "sleep 30 & echo $!; wait"},
        [&](plataforma::Fluxo, std::string_view l) { pid_neto = std::string(l); }, opcoes);
    EXPECT_TRUE(fim.estourou);
    EXPECT_EQ(fim.codigo, 128 + SIGKILL);
    ASSERT_FALSE(pid_neto.empty());
    // The helper the program started went with it.
    const pid_t neto = static_cast<pid_t>(std::stol(pid_neto));
    EXPECT_TRUE(ate([&] { return ::kill(neto, 0) != 0 || ler_texto("/proc/" + pid_neto + "/stat").find(") Z") != std::string::npos; }, 10));
  }
}

// Another account's process on this machine gets no answer at all: the
// connection closes before its request is read. The program's own user is
// served as before.
TEST_F(Servico, AnotherUsersConnectionIsClosedUnanswered) {
  const passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
  if (nobody == nullptr) GTEST_SKIP() << "acting as another user needs root and the account nobody";
  const int p = porta();
  const std::string pedido = montar("GET", "/status", ORIGEM);
  const pid_t filho = ::fork();
  if (filho == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(100);
    ::_exit(trocar(p, pedido).empty() ? 0 : 1);
  }
  int estado = 0;
  ::waitpid(filho, &estado, 0);
  ASSERT_TRUE(WIFEXITED(estado));
  EXPECT_EQ(WEXITSTATUS(estado), 0) << "the other user was answered";
  EXPECT_EQ(pedir("GET", "/status").linha, "HTTP/1.0 200 OK");
}

// A body cut short is a client that closes its sending side. The Windows
// same-user check attributes only open connections (plataforma_win32_test
// says why), so there such a client is closed unanswered instead of refused
// in words: this test is Linux's.
TEST_F(Servico, SaveRefusesEmptyOrShortBodiesAndLeavesNothing) {
  struct Caso {
    std::string nome;
    std::string pedido;
    std::string corpo;
  };
  const std::string inicio = "POST /salvar?nome=x.mp4&abrir=0 HTTP/1.1\r\nOrigin: " + std::string(ORIGEM) + "\r\n";
  const Caso casos[] = {
      {"comprimento 0", inicio + "Content-Length: 0\r\n\r\n", "{\"erro\": \"arquivo vazio\"}"},
      {"sem comprimento", inicio + "\r\nabc", "{\"erro\": \"arquivo vazio\"}"},
      {"comprimento negativo", inicio + "Content-Length: -5\r\n\r\n", "{\"erro\": \"arquivo vazio\"}"},
      {"comprimento nao inteiro", inicio + "Content-Length: 1.5\r\n\r\nab", "{\"erro\": \"arquivo vazio\"}"},
      {"corpo acaba cedo", inicio + "Content-Length: 100\r\n\r\nsó metade", "{\"erro\": \"o envio parou no meio\"}"},
      {"corpo acaba depois de um bloco",
       inicio + "Content-Length: " + std::to_string(3 * baixador::BLOCO) + "\r\n\r\n" +
           std::string(baixador::BLOCO + 10, 'z'),
       "{\"erro\": \"o envio parou no meio\"}"},
  };
  for (const auto& caso : casos) {
    const Resposta r = ler_resposta(trocar(porta(), caso.pedido, true));
    EXPECT_EQ(r.status, 400) << caso.nome;
    EXPECT_EQ(r.corpo, caso.corpo) << caso.nome;
    std::error_code e;
    EXPECT_TRUE(!fs::exists(reelora()) || fs::is_empty(reelora())) << caso.nome;
  }
}

// ---------------------------------------------------------------------------
// Bounds: connections at once, helpers that outlive nothing

int threads_do_processo() {
  std::ifstream status("/proc/self/status");
  for (std::string l; std::getline(status, l);) {
    if (l.rfind("Threads:", 0) == 0) return std::stoi(l.substr(8));
  }
  return -1;
}

TEST(ExecutarComSaida, TheChildEndsWhenItsCallingThreadIsGone) {
  // The thread that waits for the child stands for the program: when it is
  // gone (as when the program is killed), the child is killed with it.
  const fs::path pasta = teste::pasta_unica("orfao");
  const fs::path pid_do_filho = pasta / "pid";
  const pid_t eu = ::fork();
  if (eu == 0) {
    // A process of its own, so that the test's own threads live on.
    std::thread([&] {
      plataforma::executar_com_saida(
          {"/bin/sh", "-c", "echo $$ > '" + pid_do_filho.string() + "'; exec sleep 60"},
          [](plataforma::Fluxo, std::string_view) {});
    }).detach();
    for (int i = 0; i < 500 && !fs::exists(pid_do_filho); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(::getpid(), SIGKILL);
  }
  ASSERT_GT(eu, 0);
  int estado = 0;
  ::waitpid(eu, &estado, 0);
  ASSERT_TRUE(ate([&] { return fs::exists(pid_do_filho) && fs::file_size(pid_do_filho) > 0; }, 5));
  const auto filho = static_cast<pid_t>(std::stol(ler_texto(pid_do_filho)));
  ASSERT_GT(filho, 1);
  // Gone, not merely orphaned (a zombie that init has not reaped yet counts
  // as gone).
  EXPECT_TRUE(ate(
      [&] {
        std::ifstream s("/proc/" + std::to_string(filho) + "/stat");
        std::string linha;
        if (!std::getline(s, linha)) return true;
        return linha.find(") Z ") != std::string::npos;
      },
      5));
  fs::remove_all(pasta);
}

TEST_F(Servico, IdleConnectionsHoldOnlyTheirSlotsAndTheRestWaitUnaccepted) {
  const int antes = threads_do_processo();
  const long livres_antes = plataforma::descritores_livres();
  std::vector<int> ociosas;
  for (int i = 0; i < 200; ++i) {
    const int s = conectar(porta());
    ASSERT_GE(s, 0);
    ociosas.push_back(s);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A thread and a descriptor per slot at most; the other connections wait
  // in the system's queue and hold nothing of the program's.
  EXPECT_LE(threads_do_processo(), antes + static_cast<int>(baixador::MAX_CONEXOES) + 2);
  EXPECT_GE(plataforma::descritores_livres(), livres_antes - 200 - static_cast<long>(baixador::MAX_CONEXOES) - 4);
  for (int s : ociosas) ::close(s);
  // Their slots come back: a request is answered again at once.
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_EQ(pedir("GET", "/status").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(5));
}

TEST_F(Servico, AHeaderThatTricklesInIsCutAtItsDeadline) {
  baixador::_definir_prazo_do_cabecalho_para_testes(1.0);
  const int s = conectar(porta());
  ASSERT_GE(s, 0);
  const auto inicio = std::chrono::steady_clock::now();
  // One byte every 200 ms: each wait alone is short, the whole is not.
  // The service answers nothing to such a header: the first sign of it is
  // the end of the connection (or a failed send).
  bool fechada = false;
  for (int i = 0; i < 40 && !fechada; ++i) {
    pollfd p{s, POLLIN, 0};
    fechada = ::send(s, "G", 1, MSG_NOSIGNAL) < 0 || ::poll(&p, 1, 200) > 0;
  }
  const auto duracao = std::chrono::steady_clock::now() - inicio;
  ::close(s);
  baixador::_definir_prazo_do_cabecalho_para_testes(0);
  EXPECT_TRUE(fechada);
  EXPECT_LT(duracao, std::chrono::seconds(4));
}

TEST(Descritores, CountsWhatTheProcessHolds) {
  const long antes = plataforma::descritores_livres();
  std::vector<int> abertos;
  for (int i = 0; i < 10; ++i) abertos.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(plataforma::descritores_livres(), antes - 10);
  for (int fd : abertos) ::close(fd);
  EXPECT_EQ(plataforma::descritores_livres(), antes);
}

TEST_F(Baixador, YtDlpEndsWithTheProgramWhenTheProgramIsKilled) {
  segurar_a_pagina();
  falso("[info]\npid pid-info\ndormir 120\n");
  const std::map<std::string, std::string> ambiente = {
      {"LOCALAPPDATA", local.string()}, {"HOME", (raiz_teste / "home").string()}, {"PATH", getenv("PATH")}};
  const bool serviu = com_o_servico_na_porta(raiz_teste, ambiente, [&](teste::Processo& zavudiv) {
    const Resposta r = ler_resposta(trocar(
        baixador::PORTA, montar("POST", "/baixar", ORIGEM, std::string("{\"url\": \"") + LINK + "\"}")));
    ASSERT_EQ(r.status, 200) << r.corpo;
    ASSERT_TRUE(ate([&] { return fs::exists(ctl / "pid-info") && fs::file_size(ctl / "pid-info") > 0; }, 10));
    const std::string pid = ler_texto(ctl / "pid-info").substr(0, ler_texto(ctl / "pid-info").find('\n'));
    ASSERT_TRUE(fs::exists("/proc/" + pid));
    zavudiv.sinal(SIGKILL);
    zavudiv.esperar(10);
    EXPECT_TRUE(ate(
        [&] {
          std::ifstream s("/proc/" + pid + "/stat");
          std::string linha;
          return !std::getline(s, linha) || linha.find(") Z ") != std::string::npos;
        },
        5))
        << "yt-dlp " << pid << " outlived the program";
  });
  EXPECT_TRUE(serviu) << log();
}

// Runs `f` in a child process that became "nobody" and returns the child's
// id; its exit code is f's.
pid_t como_nobody(const std::function<int()>& f) {
  const passwd* nobody = ::getpwnam("nobody");
  const pid_t filho = ::fork();
  if (filho == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(100);
    ::_exit(f());
  }
  return filho;
}

TEST_F(Servico, ALoopbackOriginCountsOnlyWhileThisUserListensOnItsPort) {
  for (const char* origem : {"http://127.0.0.1:8797", "http://localhost:8797"}) {
    EXPECT_EQ(pedir("GET", "/status", origem).cabecalho("Access-Control-Allow-Origin"), origem);
  }
  if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) {
    GTEST_SKIP() << "handing the port to another account needs root and the account nobody";
  }
  pagina().reset();
  // Nobody listens there now: no page of that origin can be this user's.
  for (const char* origem : {"http://127.0.0.1:8797", "http://localhost:8797"}) {
    EXPECT_EQ(pedir("GET", "/status", origem).status, 403) << origem;
  }
  // Another account serves a page there.
  int tubo[2];
  ASSERT_EQ(::pipe(tubo), 0);
  const pid_t filho = como_nobody([&] {
    ::close(tubo[1]);
    teste::PortaOcupada dele(PORTA_DA_PAGINA);
    if (!dele.ok()) return 1;
    char c;
    return ::read(tubo[0], &c, 1) >= 0 ? 0 : 2;
  });
  ::close(tubo[0]);
  ASSERT_TRUE(ate([] { return plataforma::dono_da_escuta_local(PORTA_DA_PAGINA) ==
                              plataforma::DonoDaEscuta::outra_conta; }, 10));
  for (const char* origem : {"http://127.0.0.1:8797", "http://localhost:8797"}) {
    const Resposta r = pedir("POST", "/salvar?nome=x.mp4&abrir=0", origem, std::string("dados"));
    EXPECT_EQ(r.status, 403) << origem;
    EXPECT_EQ(r.corpo, "{\"erro\": \"origem nao permitida\"}");
    EXPECT_EQ(r.cabecalho("Access-Control-Allow-Origin"), "");
  }
  EXPECT_FALSE(fs::exists(reelora() / "x.mp4"));
  // The panel's own origin is not a loopback one and stays allowed.
  EXPECT_EQ(pedir("GET", "/status", config::PAINEL).status, 200);
  ::close(tubo[1]);
  int estado = 0;
  ::waitpid(filho, &estado, 0);
  EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0);
  segurar_a_pagina();
  EXPECT_EQ(pedir("GET", "/status").status, 200);
}

TEST_F(Baixador, APort5550OfAnotherAccountIsShownInPlainWords) {
  if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) {
    GTEST_SKIP() << "holding the port as another account needs root and the account nobody";
  }
  ASSERT_TRUE(porta_livre_por_um_momento());
  int tubo[2];
  ASSERT_EQ(::pipe(tubo), 0);
  const pid_t filho = como_nobody([&] {
    ::close(tubo[1]);
    teste::PortaOcupada dele(baixador::PORTA);
    if (!dele.ok()) return 1;
    char c;
    return ::read(tubo[0], &c, 1) >= 0 ? 0 : 2;
  });
  ::close(tubo[0]);
  ASSERT_TRUE(ate([] { return plataforma::dono_da_escuta_local(baixador::PORTA) ==
                              plataforma::DonoDaEscuta::outra_conta; }, 10));
  registro_log::_reiniciar_para_testes();
  registro_log::preparar();
  baixador::iniciar();
  const Json estado_do_servico = baixador::estado();
  ::close(tubo[1]);
  int estado = 0;
  ::waitpid(filho, &estado, 0);
  EXPECT_EQ(estado_do_servico["ativo"], false);
  EXPECT_EQ(estado_do_servico["aviso"], baixador::MSG_PORTA_DE_OUTRA_CONTA);
  EXPECT_NE(log().find(baixador::MSG_PORTA_DE_OUTRA_CONTA), std::string::npos) << log();
}

TEST(DonoDaEscuta, TellsNobodyThisUserAndOnlyLoopbackOrEveryAddress) {
  const int porta = plataforma::porta_livre();
  EXPECT_EQ(plataforma::dono_da_escuta_local(porta), plataforma::DonoDaEscuta::ninguem);
  {
    teste::PortaOcupada minha(porta);
    ASSERT_TRUE(minha.ok());
    EXPECT_EQ(plataforma::dono_da_escuta_local(porta), plataforma::DonoDaEscuta::este_usuario);
  }
  // A socket of every address (IPv6, which takes IPv4 too) counts as well.
  const int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 todos{};
  todos.sin6_family = AF_INET6;
  todos.sin6_addr = in6addr_any;
  todos.sin6_port = htons(static_cast<uint16_t>(porta));
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&todos), sizeof todos) == 0 && ::listen(s, 1) == 0) {
    EXPECT_EQ(plataforma::dono_da_escuta_local(porta), plataforma::DonoDaEscuta::este_usuario);
  }
  if (s >= 0) ::close(s);
}

}  // namespace
}  // namespace zavudiv
