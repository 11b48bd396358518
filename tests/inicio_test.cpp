#include "inicio.h"

#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "server/server.h"
#include "support/ambiente.h"
#include "support/servidores.h"
#include "support/processo.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;
using teste::Processo;

TEST(LinhaDeComando, OptionsAndTheirErrors) {
  struct Caso {
    std::vector<std::string> argv;
    bool aceita;
    int codigo;
    bool browser;
    int porta;
    bool segunda;
  };
  const Caso casos[] = {
      {{}, true, 0, false, 0, false},
      {{"--browser"}, true, 0, true, 0, false},
      {{"--port", "8123"}, true, 0, false, 8123, false},
      {{"--port=8123", "--browser"}, true, 0, true, 8123, false},
      {{"--port", "0"}, true, 0, false, 0, false},
      {{"--segunda-tentativa"}, true, 0, false, 0, true},
      {{"--browser", "--segunda-tentativa"}, true, 0, true, 0, true},
      {{"--help"}, false, 0, false, 0, false},
      {{"-h", "--nao-existe"}, false, 0, false, 0, false},
      {{"--nao-existe"}, false, 2, false, 0, false},
      {{"--port"}, false, 2, false, 0, false},
      {{"--port", "abc"}, false, 2, false, 0, false},
      {{"--port", "12.5"}, false, 2, false, 0, false},
      {{"--port", "70000"}, false, 2, false, 0, false},
      {{"--port", "-1"}, false, 2, false, 0, false},
      {{"extra"}, false, 2, false, 0, false},
  };
  for (const auto& caso : casos) {
    std::string nome;
    for (const auto& a : caso.argv) nome += a + " ";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int codigo = -1;
    auto opcoes = inicio::ler_linha_de_comando(caso.argv, codigo);
    const std::string saida = testing::internal::GetCapturedStdout();
    const std::string erros = testing::internal::GetCapturedStderr();
    EXPECT_EQ(opcoes.has_value(), caso.aceita) << nome;
    EXPECT_EQ(codigo, caso.codigo) << nome;
    if (opcoes) {
      EXPECT_EQ(opcoes->browser, caso.browser) << nome;
      EXPECT_EQ(opcoes->port, caso.porta) << nome;
      EXPECT_EQ(opcoes->segunda_tentativa, caso.segunda) << nome;
    } else if (caso.codigo == 2) {
      EXPECT_EQ(erros.rfind("usage: zavudiv", 0), 0u) << nome << erros;
      EXPECT_NE(erros.find("zavudiv: error: "), std::string::npos) << nome;
    } else {
      EXPECT_NE(saida.find("--browser    Nao abre a janela nativa; apenas sobe o servidor"), std::string::npos);
      EXPECT_NE(saida.find("--port PORT  Porta fixa (padrao: aleatoria)"), std::string::npos);
      EXPECT_EQ(saida.find("segunda"), std::string::npos) << "the hidden option is never listed";
    }
  }
}

TEST(Prontidao, TrueWhenSomethingAcceptsFalseWhenTimeRunsOut) {
  int porta = server::free_port();
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_FALSE(inicio::wait_until_up(porta, 0.5));
  const double gasto = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  EXPECT_GE(gasto, 0.5);

  httplib::Server s;
  ASSERT_TRUE(s.bind_to_port("127.0.0.1", porta));
  std::thread t([&] { s.listen_after_bind(); });
  EXPECT_TRUE(inicio::wait_until_up(porta, 5.0));
  // A listening socket answers before the accept loop runs; stop only once it does.
  for (int i = 0; i < 500 && !s.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  s.stop();
  t.join();
}

// The real executable, started as a user would start it.
class Executavel : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    programa = teste::pasta_dos_binarios() / "zavudiv";
    ASSERT_TRUE(fs::exists(programa)) << programa;
    // A stand-in for the desktop's browser opener that only records the address.
    bin = raiz_teste / "bin";
    teste::gravar_texto(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + (raiz_teste / "abertos.txt").string() + "\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  }
  std::map<std::string, std::string> ambiente() {
    return {{"LOCALAPPDATA", local.string()},
            {"HOME", (raiz_teste / "home").string()},
            {"PATH", bin.string() + ":" + std::getenv("PATH")}};
  }
  fs::path programa;
  fs::path bin;
};

TEST_F(Executavel, BrowserModePrintsTheAddressServesThePageAndEndsCleanlyOnInterrupt) {
  Processo p(programa, {"--browser"}, ambiente(), raiz_teste);
  ASSERT_TRUE(p.esperar_saida("Ctrl+C para encerrar.", 20)) << p.saida() << p.erros();
  std::smatch m;
  const std::string saida = p.saida();
  ASSERT_TRUE(std::regex_search(saida, m, std::regex(R"(^Zavudiv em http://127\.0\.0\.1:(\d+)/\n)")));
  const int porta = std::stoi(m[1]);
  httplib::Client c("127.0.0.1", porta);
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("Zavudiv"), std::string::npos);
  p.sinal(SIGINT);
  EXPECT_EQ(p.esperar(10), 0);
  // Browser mode opens nothing.
  EXPECT_FALSE(fs::exists(raiz_teste / "abertos.txt"));
  const std::string log = teste::ler_texto(dados() / "zavudiv.log");
  EXPECT_NE(log.find("servidor local na porta " + std::to_string(porta)), std::string::npos);
  EXPECT_EQ(log.find(server::TOKEN()), std::string::npos);
}

TEST_F(Executavel, FixedPortIsUsed) {
  const int porta = server::free_port();
  Processo p(programa, {"--browser", "--port", std::to_string(porta)}, ambiente(), raiz_teste);
  ASSERT_TRUE(p.esperar_saida("Zavudiv em http://127.0.0.1:" + std::to_string(porta) + "/\n", 20)) << p.erros();
  p.sinal(SIGTERM);
  EXPECT_EQ(p.esperar(10), 0);
}

TEST_F(Executavel, APortHeldByAnotherProgramEndsTheStartInsteadOfAnnouncingItsServer) {
  const int porta = server::free_port();
  teste::PortaOcupada outro(porta);
  ASSERT_TRUE(outro.ok());
  struct Caso {
    std::vector<std::string> argumentos;
    std::string mensagem;
  } casos[] = {
      {{"--browser", "--port", std::to_string(porta)}, "O servidor nao subiu.\n"},
      {{"--port", std::to_string(porta)}, "O servidor local nao respondeu a tempo.\n"},
  };
  for (const auto& c : casos) {
    Processo p(programa, c.argumentos, ambiente(), raiz_teste);
    EXPECT_EQ(p.esperar(10), 1) << c.argumentos.size();
    EXPECT_EQ(p.erros(), c.mensagem);
    EXPECT_EQ(p.saida(), "");
    EXPECT_FALSE(fs::exists(raiz_teste / "abertos.txt"));
  }
  EXPECT_TRUE(outro.atende_sozinha());
  EXPECT_NE(teste::ler_texto(dados() / "zavudiv.log").find("a porta " + std::to_string(porta) + " ja esta em uso"),
            std::string::npos);
}

TEST_F(Executavel, ASecondAttemptWithoutAWindowFallsStraightToTheBrowser) {
  auto env = ambiente();
  env["DISPLAY"] = "";  // no screen: the window cannot open
  env["GDK_BACKEND"] = "x11";
  Processo p(programa, {"--segunda-tentativa"}, env, raiz_teste);
  ASSERT_TRUE(p.esperar_saida("Zavudiv aberta no seu navegador: http://127.0.0.1:", 20)) << p.saida() << p.erros();
  EXPECT_NE(p.erros().find("Janela nativa indisponivel ("), std::string::npos);
  std::smatch m;
  const std::string saida = p.saida();
  ASSERT_TRUE(std::regex_search(saida, m, std::regex(R"(navegador: (http://127\.0\.0\.1:\d+/))")));
  // The desktop opener was asked for the same address. It runs as a child
  // of its own; on a loaded machine it may take seconds to write its note.
  for (int i = 0; i < 1000 && teste::ler_texto(raiz_teste / "abertos.txt").find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(teste::ler_texto(raiz_teste / "abertos.txt"), m[1].str() + "\n");
  p.sinal(SIGINT);
  EXPECT_EQ(p.esperar(10), 0);
  // The second attempt never relaunches.
  EXPECT_EQ(teste::ler_texto(dados() / "zavudiv.log").find("reaberto"), std::string::npos);
}

TEST_F(Executavel, UsageErrorsEndWithCode2AndCreateNothing) {
  Processo p(programa, {"--porta-errada"}, ambiente(), raiz_teste);
  EXPECT_EQ(p.esperar(10), 2);
  EXPECT_NE(p.erros().find("unrecognized arguments: --porta-errada"), std::string::npos);
  EXPECT_FALSE(fs::exists(dados()));
}

}  // namespace
}  // namespace zavudiv
