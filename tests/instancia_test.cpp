// One program per user: the real executable started twice on one data
// folder, killed and started again, and the registry written by two
// processes at once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "config.h"
#include "plataforma/plataforma.h"
#include "support/ambiente.h"
#include "support/lancador_ambiente.h"
#include "support/processo.h"
#include "support/servidores.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;
using teste::Processo;

std::size_t contar(const std::string& texto, const std::string& trecho) {
  std::size_t n = 0;
  for (auto p = texto.find(trecho); p != std::string::npos; p = texto.find(trecho, p + 1)) ++n;
  return n;
}

class Instancia : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    programa = teste::pasta_dos_binarios() / "zavudiv";
    ASSERT_TRUE(fs::exists(programa)) << programa;
    // The desktop's opener, replaced: it records the addresses it is given.
    bin = raiz_teste / "bin";
    abertos = raiz_teste / "abertos.txt";
    teste::gravar_texto(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + abertos.string() + "\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    fs::create_directories(raiz_teste / "saida1");
    fs::create_directories(raiz_teste / "saida2");
    fs::create_directories(raiz_teste / "saida3");
  }
  std::map<std::string, std::string> ambiente() {
    const std::string fechado = "http://127.0.0.1:" + std::to_string(teste::porta_fechada());
    return {{"LOCALAPPDATA", local.string()},
            {"HOME", (raiz_teste / "home").string()},
            {"XDG_CONFIG_HOME", (raiz_teste / "config").string()},
            {"ZAVUDIV_AUTH_URL", fechado},
            {"ZAVUDIV_LOJA_URL", fechado + "/loja.json"},
            {"ZAVUDIV_NOVIDADES_URL", fechado + "/novidades.json"},
            {"PATH", bin.string() + ":" + std::getenv("PATH")}};
  }
  // The address a browser-mode run announced.
  static std::string endereco_de(const Processo& p) {
    std::smatch m;
    const std::string saida = p.saida();
    if (!std::regex_search(saida, m, std::regex(R"(Zavudiv em (http://127\.0\.0\.1:\d+/))"))) return "";
    return m[1];
  }
  std::string log() { return teste::ler_texto(dados() / "zavudiv.log"); }
  std::string abertos_ate(std::size_t linhas) {
    teste::esperar_ate([&] { return contar(teste::ler_texto(abertos), "\n") >= linhas; }, 20);
    return teste::ler_texto(abertos);
  }

  fs::path programa, bin, abertos;
};

TEST_F(Instancia, ASecondBrowserModeStartOpensTheRunningProgramsPageAndEnds) {
  Processo primeiro(programa, {"--browser"}, ambiente(), raiz_teste / "saida1");
  ASSERT_TRUE(primeiro.esperar_saida("Ctrl+C para encerrar.", 30)) << primeiro.erros();
  const std::string endereco = endereco_de(primeiro);
  ASSERT_FALSE(endereco.empty()) << primeiro.saida();

  Processo segundo(programa, {"--browser"}, ambiente(), raiz_teste / "saida2");
  EXPECT_EQ(segundo.esperar(20), 0);
  EXPECT_EQ(segundo.erros(), "A Zavudiv ja esta aberta.\n");
  EXPECT_EQ(segundo.saida(), "Zavudiv em " + endereco + "\n");
  EXPECT_EQ(abertos_ate(1), endereco + "\n");

  // A native start asks the same program; without a window there, its page
  // opens in the browser.
  Processo terceiro(programa, {}, ambiente(), raiz_teste / "saida3");
  EXPECT_EQ(terceiro.esperar(20), 0);
  EXPECT_EQ(terceiro.erros(), "A Zavudiv ja esta aberta.\n");
  EXPECT_EQ(terceiro.saida(), "");
  EXPECT_EQ(abertos_ate(2), endereco + "\n" + endereco + "\n");

  // One server, one set of start-up repairs: the refused starts touched
  // nothing.
  const std::string texto = log();
  EXPECT_EQ(contar(texto, "servidor local na porta "), 1u) << texto;
  EXPECT_EQ(contar(texto, "outra partida pediu a janela"), 1u) << texto;
  httplib::Client c("127.0.0.1", std::stoi(endereco.substr(std::string("http://127.0.0.1:").size())));
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  primeiro.sinal(SIGINT);
  EXPECT_EQ(primeiro.esperar(10), 0);
}

TEST_F(Instancia, AKilledProgramNeverBlocksTheNextStart) {
  for (int rodada = 0; rodada < 2; ++rodada) {
    SCOPED_TRACE(rodada);
    Processo p(programa, {"--browser"}, ambiente(), raiz_teste / "saida1");
    ASSERT_TRUE(p.esperar_saida("Ctrl+C para encerrar.", 30)) << p.erros();
    p.sinal(SIGKILL);
    ASSERT_TRUE(p.esperar(10).has_value());
  }
  // The killed program left its guard file and its channel behind: both are
  // taken over.
  EXPECT_TRUE(fs::exists(dados() / "zavudiv.instancia"));
  Processo depois(programa, {"--browser"}, ambiente(), raiz_teste / "saida2");
  ASSERT_TRUE(depois.esperar_saida("Ctrl+C para encerrar.", 30)) << depois.erros();
  const std::string endereco = endereco_de(depois);
  Processo outro(programa, {"--browser"}, ambiente(), raiz_teste / "saida3");
  EXPECT_EQ(outro.esperar(20), 0);
  EXPECT_EQ(outro.saida(), "Zavudiv em " + endereco + "\n") << "the new program answers on the channel";
  depois.sinal(SIGINT);
  EXPECT_EQ(depois.esperar(10), 0);
}

TEST_F(Instancia, AFailedNativeStartWithoutADisplayIsOneProcessThatPrintsTheAddressAndStopsOnInterrupt) {
  auto env = ambiente();
  env["DISPLAY"] = "";
  env["WAYLAND_DISPLAY"] = "";
  env["GDK_BACKEND"] = "x11";
  Processo p(programa, {}, env, raiz_teste / "saida1");
  // The second attempt replaced the first in place: same process, same
  // streams, and its address on them.
  ASSERT_TRUE(p.esperar_saida("Zavudiv aberta no seu navegador: http://127.0.0.1:", 40)) << p.erros() << log();
  EXPECT_EQ(contar(p.erros(), "Janela nativa indisponivel ("), 2u) << p.erros();
  std::smatch m;
  const std::string saida = p.saida();
  ASSERT_TRUE(std::regex_search(saida, m, std::regex(R"(navegador: (http://127\.0\.0\.1:\d+/))")));
  EXPECT_EQ(abertos_ate(1), m[1].str() + "\n");
  const std::string texto = log();
  EXPECT_EQ(contar(texto, "reaberto para a segunda tentativa da janela"), 1u) << texto;
  // Every line of the log is this one process's.
  EXPECT_EQ(contar(texto, "servidor local na porta "), 2u) << texto;

  // While it runs it is the program of this data folder.
  Processo outro(programa, {"--browser"}, ambiente(), raiz_teste / "saida2");
  EXPECT_EQ(outro.esperar(20), 0);
  EXPECT_EQ(outro.saida(), "Zavudiv em " + m[1].str() + "\n");

  p.sinal(SIGINT);
  EXPECT_EQ(p.esperar(10), 0) << "Ctrl+C reaches the second attempt";
}

// The registry's writers across processes: each of two processes adds its
// own records one change at a time; none is lost.
TEST_F(Instancia, RegistryChangesOfTwoProcessesAtOnceAreAllKept) {
  constexpr int POR_PROCESSO = 150;
  config::alterar_registro([](Json& r) { r["inicial"] = Json{{"caminho", ""}}; });
  pid_t filhos[2];
  for (int f = 0; f < 2; ++f) {
    filhos[f] = fork();
    ASSERT_GE(filhos[f], 0);
    if (filhos[f] == 0) {
      for (int i = 0; i < POR_PROCESSO; ++i) {
        const std::string id = "p" + std::to_string(f) + "-" + std::to_string(i);
        config::alterar_registro([&](Json& r) { r[id] = Json{{"caminho", ""}}; });
      }
      _exit(0);
    }
  }
  for (pid_t filho : filhos) {
    int status = 0;
    ASSERT_EQ(waitpid(filho, &status, 0), filho);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Json registro = config::_ler_json(config::registro_path(), Json::object());
  EXPECT_EQ(registro.size(), 2u * POR_PROCESSO + 1u);
  for (int f = 0; f < 2; ++f) {
    for (int i = 0; i < POR_PROCESSO; ++i) {
      EXPECT_TRUE(registro.contains("p" + std::to_string(f) + "-" + std::to_string(i))) << f << " " << i;
    }
  }
}

// The platform's guard and channel on their own.
TEST_F(Instancia, TheChannelAnswersOnlyWhileItsHolderListens) {
  const fs::path pasta = config::dados_dir();
  EXPECT_EQ(plataforma::pedir_a_instancia(pasta, "endereco", 1.0), std::nullopt);
  ASSERT_TRUE(plataforma::instancia_unica(pasta));
  // Held by this process: asked again, still ours.
  EXPECT_TRUE(plataforma::instancia_unica_silenciosa(pasta));
  ASSERT_TRUE(plataforma::ouvir_outras_partidas(pasta, [](const std::string& pedido) {
    return pedido == "endereco" ? std::string("http://127.0.0.1:1/\nmais") : std::string();
  }));
  // One line back, whatever the answer held.
  EXPECT_EQ(plataforma::pedir_a_instancia(pasta, "endereco", 5.0), "http://127.0.0.1:1/ mais");
  EXPECT_EQ(plataforma::pedir_a_instancia(pasta, "outra coisa", 5.0), "");
  EXPECT_EQ(fs::status(pasta / "zavudiv.canal").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The program started on the same folder finds it taken, and asks this
  // holder for the address it opens.
  Processo outro(programa, {"--browser"}, ambiente(), raiz_teste / "saida1");
  EXPECT_EQ(outro.esperar(20), 0);
  EXPECT_EQ(outro.erros(), "A Zavudiv ja esta aberta.\n");
  EXPECT_EQ(outro.saida(), "Zavudiv em http://127.0.0.1:1/ mais\n");
}

}  // namespace
}  // namespace zavudiv
