// One program per user: the real executable started twice on one data
// folder, killed and started again, and the registry written by two
// processes at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "config.h"
#include "inicio.h"
#include "instalador.h"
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


// A Unix socket bound at `caminho`, reached through the folder's descriptor
// so that a deep test folder fits the address; -1 on failure. The caller
// closes it.
int socket_em(const fs::path& caminho, bool ouvir) {
  const int pasta = ::open(caminho.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pasta < 0) return -1;
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  const std::string nome = "/proc/self/fd/" + std::to_string(pasta) + "/" + caminho.filename().string();
  std::strncpy(sun.sun_path, nome.c_str(), sizeof sun.sun_path - 1);
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int r = ouvir ? ::bind(s, reinterpret_cast<sockaddr*>(&sun), sizeof sun)
                      : ::connect(s, reinterpret_cast<sockaddr*>(&sun), sizeof sun);
  ::close(pasta);
  if (r != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Something that is not a plain file, put under `caminho`: what a stray tool
// or a careless user could leave there.
enum class Plantado { link, pasta, socket, fifo, arquivo };

std::string nome_de(Plantado p) {
  switch (p) {
    case Plantado::link: return "link";
    case Plantado::pasta: return "pasta";
    case Plantado::socket: return "socket";
    case Plantado::fifo: return "fifo";
    case Plantado::arquivo: return "arquivo";
  }
  return "?";
}

void plantar(Plantado p, const fs::path& caminho, const fs::path& vitima) {
  std::error_code e;
  fs::remove(caminho, e);
  switch (p) {
    case Plantado::link:
      fs::create_symlink(vitima, caminho);
      break;
    case Plantado::pasta:
      teste::gravar_texto(caminho / "guardado.txt", "conteudo");
      break;
    case Plantado::socket: {
      const int s = socket_em(caminho, true);
      ASSERT_GE(s, 0) << caminho;
      ::close(s);  // the name stays, with nobody behind it
      break;
    }
    case Plantado::fifo:
      ASSERT_EQ(::mkfifo(caminho.c_str(), 0600), 0);
      break;
    case Plantado::arquivo:
      teste::gravar_texto(caminho, "nao sou um socket\n");
      break;
  }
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
  // Starts a browser-mode program and returns its address ("" when it did
  // not come up).
  std::string subir(std::unique_ptr<Processo>& p, const std::string& saida,
                    const std::map<std::string, std::string>& env) {
    fs::create_directories(raiz_teste / saida);
    p = std::make_unique<Processo>(programa, std::vector<std::string>{"--browser"}, env, raiz_teste / saida);
    if (!p->esperar_saida("Ctrl+C para encerrar.", 30)) return "";
    return endereco_de(*p);
  }
  std::string subir(std::unique_ptr<Processo>& p, const std::string& saida) { return subir(p, saida, ambiente()); }
  // A later browser-mode start: refused, it must print the running
  // program's address.
  void conferir_recusa(const std::string& endereco, const std::string& saida) {
    fs::create_directories(raiz_teste / saida);
    Processo outro(programa, {"--browser"}, ambiente(), raiz_teste / saida);
    EXPECT_EQ(outro.esperar(30), 0);
    EXPECT_EQ(outro.erros(), "A Zavudiv ja esta aberta.\n");
    EXPECT_EQ(outro.saida(), "Zavudiv em " + endereco + "\n");
  }
  // A work folder that an install of another run left in the temporary
  // folder, with its record, as a live install keeps it.
  fs::path plantar_trabalho(const std::string& id) {
    const fs::path trabalho = config::temp_dir() / (id + instalador::SUFIXO_TRABALHO);
    teste::gravar_texto(trabalho / "app.bin", "extraindo");
    instalador::_anotar_trabalho(trabalho);
    return trabalho;
  }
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

// Whatever is put under the guard's name, while a program runs or after it,
// never lets a second program serve beside the first; with no program
// running, the start goes on and puts a file of its own in its place
// without following or destroying what was there.
TEST_F(Instancia, SomethingPutUnderTheGuardsNameNeverLetsTwoProgramsRun) {
  const fs::path nome = dados() / "zavudiv.instancia";
  const fs::path vitima = raiz_teste / "vitima.txt";
  teste::gravar_texto(vitima, "intocado");
  for (Plantado tipo : {Plantado::link, Plantado::pasta, Plantado::socket, Plantado::fifo}) {
    SCOPED_TRACE(nome_de(tipo));
    std::unique_ptr<Processo> primeiro;
    const std::string endereco = subir(primeiro, "a-" + nome_de(tipo));
    ASSERT_FALSE(endereco.empty()) << primeiro->erros();
    // The running program's file is swapped for something else.
    plantar(tipo, nome, vitima);
    conferir_recusa(endereco, "b-" + nome_de(tipo));
    primeiro->sinal(SIGINT);
    EXPECT_EQ(primeiro->esperar(10), 0);

    // Nobody runs now: the start takes the guard, and its own file.
    std::unique_ptr<Processo> depois;
    const std::string outro_endereco = subir(depois, "c-" + nome_de(tipo));
    ASSERT_FALSE(outro_endereco.empty()) << depois->erros();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(nome)));
    EXPECT_EQ(teste::ler_texto(nome), std::to_string(depois->pid()) + "\n");
    conferir_recusa(outro_endereco, "d-" + nome_de(tipo));
    depois->sinal(SIGINT);
    EXPECT_EQ(depois->esperar(10), 0);
  }
  EXPECT_EQ(teste::ler_texto(vitima), "intocado") << "a link is never followed";
  // The planted folder was moved aside whole, not emptied.
  int guardados = 0;
  for (const auto& e : fs::directory_iterator(dados())) {
    if (e.path().filename().string().rfind("zavudiv.instancia.afastado-", 0) == 0 &&
        teste::ler_texto(e.path() / "guardado.txt") == "conteudo") {
      ++guardados;
    }
  }
  EXPECT_EQ(guardados, 1);
  const std::string texto = log();
  EXPECT_EQ(contar(texto, "servidor local na porta "), 8u) << "each refused start served nothing\n" << texto;
}

// A data folder that cannot be had leaves the start unable to tell whether
// another program runs: it says so, naming the folder, and serves nothing.
TEST_F(Instancia, AGuardThatCannotBeTakenEndsTheStartWithAMessageNamingThePath) {
  fs::create_directories(local);
  teste::gravar_texto(dados(), "um arquivo onde a pasta de dados deveria estar");
  for (const std::vector<std::string>& argumentos :
       {std::vector<std::string>{"--browser"}, std::vector<std::string>{}}) {
    Processo p(programa, argumentos, ambiente(), raiz_teste / "saida1");
    EXPECT_EQ(p.esperar(20), 1);
    EXPECT_EQ(p.saida(), "");
    EXPECT_EQ(p.erros().rfind("Nao consegui usar a trava da Zavudiv em ", 0), 0u) << p.erros();
    EXPECT_NE(p.erros().find(dados().string()), std::string::npos) << p.erros();
    EXPECT_NE(p.erros().find("A Zavudiv nao foi aberta."), std::string::npos) << p.erros();
  }
  EXPECT_EQ(teste::ler_texto(dados()), "um arquivo onde a pasta de dados deveria estar");
}

// The hidden option typed by hand while a program runs: after its wait it is
// a later start like any other. It serves nothing, and its start-up
// clean-up never runs on the running program's work.
TEST_F(Instancia, ASecondAttemptStartedByHandWhileAProgramRunsNeverServes) {
  std::unique_ptr<Processo> primeiro;
  const std::string endereco = subir(primeiro, "a");
  ASSERT_FALSE(endereco.empty()) << primeiro->erros();
  const fs::path trabalho = plantar_trabalho("app-grande");

  Processo navegador(programa, {"--segunda-tentativa", "--browser"}, ambiente(), raiz_teste / "saida2");
  Processo nativo(programa, {"--segunda-tentativa"}, ambiente(), raiz_teste / "saida3");
  EXPECT_EQ(navegador.esperar(40), 0);
  EXPECT_EQ(navegador.erros(), "A Zavudiv ja esta aberta.\n");
  EXPECT_EQ(navegador.saida(), "Zavudiv em " + endereco + "\n");
  EXPECT_EQ(nativo.esperar(40), 0);
  EXPECT_EQ(nativo.erros(), "A Zavudiv ja esta aberta.\n");
  EXPECT_EQ(nativo.saida(), "");
  EXPECT_NE(abertos_ate(2).find(endereco + "\n"), std::string::npos) << "the running program showed its page";

  EXPECT_TRUE(fs::exists(trabalho / "app.bin"));
  const std::string texto = log();
  EXPECT_EQ(contar(texto, "servidor local na porta "), 1u) << texto;
  EXPECT_EQ(texto.find("sobra apagada"), std::string::npos) << texto;
  primeiro->sinal(SIGINT);
  EXPECT_EQ(primeiro->esperar(10), 0);
}

// Two data folders (two accounts of the system, or LOCALAPPDATA set apart)
// may share one install root: a program's start-up clean-up leaves the
// temporary folder alone while the other program may be working in it, and
// clears it once it is the only one there.
TEST_F(Instancia, TheStartUpCleanUpNeverRemovesTheWorkOfAnotherRunningProgram) {
  const fs::path raiz = raiz_teste / "apps-em-comum";
  const fs::path local2 = raiz_teste / "outro-local";
  for (const fs::path& l : {local, local2}) {
    teste::gravar_texto(l / "Zavudiv" / "preferencias.json", Json{{"pasta_apps", raiz.string()}}.dump());
  }
  auto ambiente2 = ambiente();
  ambiente2["LOCALAPPDATA"] = local2.string();

  std::unique_ptr<Processo> primeiro;
  ASSERT_FALSE(subir(primeiro, "a").empty()) << primeiro->erros();
  const fs::path trabalho = plantar_trabalho("app-grande");
  ASSERT_EQ(trabalho.parent_path(), raiz / "temp");

  std::unique_ptr<Processo> segundo;
  ASSERT_FALSE(subir(segundo, "b", ambiente2).empty()) << segundo->erros();
  EXPECT_TRUE(fs::exists(trabalho / "app.bin")) << "removed under a running program";
  EXPECT_NE(teste::ler_texto(local2 / "Zavudiv" / "zavudiv.log").find("pasta temporaria em uso por outro programa"),
            std::string::npos);
  segundo->sinal(SIGINT);
  EXPECT_EQ(segundo->esperar(10), 0);
  primeiro->sinal(SIGINT);
  EXPECT_EQ(primeiro->esperar(10), 0);

  // Alone on the root, the next start clears what the ended run left.
  std::unique_ptr<Processo> terceiro;
  ASSERT_FALSE(subir(terceiro, "c", ambiente2).empty()) << terceiro->erros();
  EXPECT_FALSE(fs::exists(trabalho));
  terceiro->sinal(SIGINT);
  EXPECT_EQ(terceiro->esperar(10), 0);
}

// Senders that trickle their request a byte at a time hold a channel slot
// only for the request's time limit; a later start still reaches the
// program.
TEST_F(Instancia, TricklingConnectionsOnTheChannelDoNotKeepLaterStartsOut) {
  std::unique_ptr<Processo> primeiro;
  const std::string endereco = subir(primeiro, "a");
  ASSERT_FALSE(endereco.empty()) << primeiro->erros();
  std::atomic<bool> parar{false};
  std::vector<std::thread> lentos;
  for (int i = 0; i < 8; ++i) {
    lentos.emplace_back([&] {
      const int s = socket_em(dados() / "zavudiv.canal", false);
      if (s < 0) return;
      const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!parar && std::chrono::steady_clock::now() < fim) {
        if (::send(s, "m", 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      ::close(s);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  conferir_recusa(endereco, "b");
  parar = true;
  for (auto& t : lentos) t.join();
  primeiro->sinal(SIGINT);
  EXPECT_EQ(primeiro->esperar(10), 0);
}

// Whatever was left or put under the channel's name, the program that holds
// the guard puts its own socket there, and later starts reach it.
TEST_F(Instancia, SomethingPutUnderTheChannelsNameIsReplacedByTheRunningProgramsSocket) {
  const fs::path canal = dados() / "zavudiv.canal";
  const fs::path vitima = raiz_teste / "vitima.txt";
  teste::gravar_texto(vitima, "intocado");
  fs::create_directories(dados());
  for (Plantado tipo : {Plantado::arquivo, Plantado::pasta, Plantado::fifo, Plantado::link}) {
    SCOPED_TRACE(nome_de(tipo));
    plantar(tipo, canal, vitima);
    std::unique_ptr<Processo> p;
    const std::string endereco = subir(p, "a-" + nome_de(tipo));
    ASSERT_FALSE(endereco.empty()) << p->erros();
    struct stat st {};
    ASSERT_EQ(::lstat(canal.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    conferir_recusa(endereco, "b-" + nome_de(tipo));
    p->sinal(SIGINT);
    EXPECT_EQ(p->esperar(10), 0);
  }
  EXPECT_EQ(teste::ler_texto(vitima), "intocado");
}

// A flood of requests to show the page opens the browser a few times, not
// once per request.
TEST_F(Instancia, ManyShowRequestsOpenThePageABoundedNumberOfTimes) {
  std::unique_ptr<Processo> primeiro;
  const std::string endereco = subir(primeiro, "a");
  ASSERT_FALSE(endereco.empty()) << primeiro->erros();
  const fs::path pasta = dados();
  std::atomic<int> respondidos{0};
  const auto inicio = std::chrono::steady_clock::now();
  std::vector<std::thread> pedintes;
  for (int t = 0; t < 4; ++t) {
    pedintes.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (plataforma::pedir_a_instancia(pasta, "mostrar", 5.0) == endereco) ++respondidos;
      }
    });
  }
  for (auto& t : pedintes) t.join();
  const double gasto = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  EXPECT_EQ(respondidos, 400);
  // Let every opener that was started write its line.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::size_t aberturas = contar(teste::ler_texto(abertos), endereco + "\n");
  EXPECT_GE(aberturas, 1u);
  EXPECT_LE(aberturas, 2u + static_cast<std::size_t>(gasto / inicio::INTERVALO_ENTRE_ABERTURAS))
      << "in " << gasto << " s";
  primeiro->sinal(SIGINT);
  EXPECT_EQ(primeiro->esperar(10), 0);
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
