// The launcher on Linux facilities: what /proc shows of a started app (its
// folder, its open files, its executable), sessions and process groups,
// signals (an app that ignores the request to end, children that leave the
// session), shell scripts as apps, and file modes.
#include "lancador.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "catalogo.h"
#include "config.h"
#include "plataforma/processos.h"
#include "plataforma/rede.h"
#include "server/server.h"
#include "support/lancador_ambiente.h"
#include "support/processo.h"
#include "support/servidores.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;
using teste::esperar_ate;
using teste::ler_texto;
using teste::mensagem_de;
using teste::processo_vivo;

// When this test program is started with ZAVUDIV_TESTE_ABRIR set, it plays the
// launcher for one open: it opens that app, prints the result and ends at
// once, the way the program ends (no clean-up). Runs before any test.
class AjudanteQueAbreESai : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* app_id = std::getenv("ZAVUDIV_TESTE_ABRIR");
    if (app_id == nullptr) return;
    catalogo::_usar_catalogo_local(std::getenv("ZAVUDIV_TESTE_CATALOGO"));
    int codigo = 0;
    try {
      std::printf("%s\n", lancador::abrir(app_id).dump().c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      codigo = 1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(codigo);
  }
};
::testing::Environment* const ajudante = ::testing::AddGlobalTestEnvironment(new AjudanteQueAbreESai);

double segundos_desde(std::chrono::steady_clock::time_point inicio) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
}

class Lancador : public teste::AmbienteDeApps {};
class Comando : public teste::AmbienteDeApps {};

// The id a process wrote into `arquivo` (whole, by rename), once it has.
long pid_escrito(const fs::path& arquivo) {
  long pid = -1;
  esperar_ate(
      [&] {
        const std::string texto = ler_texto(arquivo);
        if (texto.empty()) return false;
        pid = std::stol(texto);
        return true;
      },
      10.0);
  return pid;
}

// A copy of the system's "sleep" in the app's folder: a program whose
// executable lies there.
void dorme_em(const fs::path& pasta) {
  fs::copy_file("/bin/sleep", pasta / "dorme", fs::copy_options::overwrite_existing);
  fs::permissions(pasta / "dorme", fs::perms::owner_all);
}

TEST_F(Lancador, PythonAppWithItsPanelStartsDetachedAndIsListedUntilStopped) {
  const int porta = server::free_port();
  setenv("ZAVUDIV_DEMO_PORTA", std::to_string(porta).c_str(), 1);
  usar("notas-t");
  const fs::path exe = instalar("notas-t", Json{{"nome", "Notas"}, {"interpretador", "/usr/bin/python3"}, {"porta", porta}},
                                "notas.py", {{"notas.py", ler_texto(teste::demo_fonte("notas") / "notas.py")}});

  const Json r = lancador::abrir("notas-t");
  ASSERT_TRUE(r.contains("pid")) << r;
  const long pid = r["pid"];
  EXPECT_EQ(r, (Json{{"ja_aberto", false}, {"pid", pid}, {"porta", porta}}));
  // The panel answers by now, and its page was opened.
  EXPECT_TRUE(plataforma::conecta_local(porta, 1.0));
  EXPECT_EQ(aberturas(1), (std::vector<std::string>{"http://127.0.0.1:" + std::to_string(porta) + "/"}));

  // Detached: its own session, its own folder, the null device on its streams.
  EXPECT_EQ(getsid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), exe.parent_path());
  for (int fd = 0; fd <= 2; ++fd) {
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
  }

  // A second open starts nothing and brings the window back at once.
  EXPECT_EQ(lancador::abrir("notas-t"), (Json{{"ja_aberto", true}, {"pid", pid}}));
  EXPECT_EQ(aberturas(2).size(), 2u);
  EXPECT_EQ(lancador::abertos(), Json::array({"notas-t"}));

  EXPECT_TRUE(lancador::encerrar("notas-t"));
  EXPECT_FALSE(processo_vivo(pid));
  EXPECT_EQ(lancador::abertos(), Json::array());
}

TEST_F(Lancador, ExecutableStartsInItsFolderWithNothingOfTheProgramOpen) {
  usar("anotador-t");
  const fs::path exe = instalar("anotador-t", Json{{"nome", "Anotador"}}, "anotador", {{"anotador", ""}});
  fs::copy_file(teste::demo_compilado("anotador"), exe, fs::copy_options::overwrite_existing);

  const Json r = lancador::abrir("anotador-t");
  ASSERT_TRUE(r.contains("pid")) << r;
  const long pid = r["pid"];
  EXPECT_EQ(r, (Json{{"ja_aberto", false}, {"pid", pid}}));
  const fs::path registro = raiz_teste / "xdg" / "zavudiv-anotador" / "aberturas.txt";
  ASSERT_TRUE(esperar_ate([&] { return ler_texto(registro).find("aberto") != std::string::npos; }, 10.0));
  EXPECT_NE(ler_texto(registro).find("(processo " + std::to_string(pid) + ", pasta " + exe.parent_path().string() + ")"),
            std::string::npos)
      << ler_texto(registro);
  // Only its three standard streams: no socket or file of the program.
  std::vector<std::string> abertos;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    abertos.push_back(e.path().filename().string());
  }
  std::sort(abertos.begin(), abertos.end());
  EXPECT_EQ(abertos, (std::vector<std::string>{"0", "1", "2"}));
  // No panel: nothing is opened.
  EXPECT_EQ(lancador::abertos(), Json::array({"anotador-t"}));

  // Ended from outside: it is reaped (no zombie), forgotten, and the next
  // open starts a new process.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
  ASSERT_TRUE(esperar_ate([&] { return lancador::abertos() == Json::array(); }, 10.0));
  EXPECT_TRUE(esperar_ate([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 5.0));
  const Json outra = lancador::abrir("anotador-t");
  EXPECT_EQ(outra["ja_aberto"], false);
  EXPECT_NE(outra["pid"], pid);
  EXPECT_TRUE(aberturas().empty());
}

TEST_F(Lancador, ProgramThatCannotStartSaysWhy) {
  usar("sem-permissao");
  const fs::path exe = instalar("sem-permissao", Json::object(), "app", {{"app", "#!/bin/sh\nsleep 100\n"}});
  fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mensagem_de([] { lancador::abrir("sem-permissao"); }),
            "Nao consegui abrir o aplicativo: Permission denied.");
  EXPECT_EQ(lancador::abertos(), Json::array());
}

TEST_F(Lancador, StartedAppsOutliveTheProgramThatStartedThem) {
  usar("sobrevivente");
  const fs::path exe = instalar("sobrevivente", Json::object(), "anotador", {{"anotador", ""}});
  fs::copy_file(teste::demo_compilado("anotador"), exe, fs::copy_options::overwrite_existing);

  // This test program, started again as the launcher, opens the app and ends.
  teste::Processo lancador_externo(fs::read_symlink("/proc/self/exe"), {},
                                   {{"ZAVUDIV_TESTE_ABRIR", "sobrevivente"},
                                    {"ZAVUDIV_TESTE_CATALOGO", catalogo_path.string()},
                                    {"LOCALAPPDATA", local.string()}},
                                   raiz_teste);
  ASSERT_EQ(lancador_externo.esperar(30.0), 0) << lancador_externo.erros();
  // The last line is the result; the test framework may have written before it.
  std::string saida = lancador_externo.saida();
  while (!saida.empty() && saida.back() == '\n') saida.pop_back();
  const Json r = Json::parse(saida.substr(saida.rfind('\n') + 1));
  const long pid = r["pid"];

  EXPECT_TRUE(processo_vivo(pid));
  EXPECT_EQ(getsid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));
  EXPECT_NE(getpgid(static_cast<pid_t>(pid)), getpgid(0));
  // It still runs a moment later, and ends only when told to.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(processo_vivo(pid));
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  EXPECT_TRUE(esperar_ate([&] { return !processo_vivo(pid); }, 10.0));
  // This run did not start it, so it does not list it.
  EXPECT_EQ(lancador::abertos(), Json::array());
}

TEST_F(Lancador, ProcessThatIgnoresTheRequestIsKilledAfterSixSeconds) {
  usar("teimoso");
  instalar("teimoso", Json::object(), "teimoso",
           {{"teimoso", "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 0.2; done\n"}});
  const long pid = lancador::abrir("teimoso")["pid"];
  // Let the shell set its trap before it is asked to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_TRUE(lancador::encerrar("teimoso"));
  EXPECT_GE(segundos_desde(inicio), 6.0);
  EXPECT_FALSE(processo_vivo(pid));
  EXPECT_EQ(lancador::abertos(), Json::array());
}

TEST_F(Lancador, StoppingAnAppEndsItsChildrenAlsoThoseThatIgnoreTheRequestOrLeaveTheSession) {
  usar("familia");
  usar("familia2");
  // A child in the app's group that ignores SIGTERM; one in a session of its
  // own that runs a program of the app's folder from elsewhere; one in a
  // session of its own that runs an outside program in the app's folder.
  const fs::path exe = instalar("familia", Json::object(), "familia", {{"familia", R"(#!/bin/sh
/bin/sh -c 'trap "" TERM; echo $$ > teimoso.tmp; mv teimoso.tmp teimoso.pid; while :; do sleep 1; done' &
setsid /bin/sh -c 'echo $$ > fugitivo.tmp; mv fugitivo.tmp fugitivo.pid; cd /; exec "$0" 300' "$PWD/dorme" &
setsid /bin/sh -c 'echo $$ > andarilho.tmp; mv andarilho.tmp andarilho.pid; exec sleep 300' &
wait
)"}});
  const fs::path pasta = exe.parent_path();
  dorme_em(pasta);
  // The sibling whose folder name starts with the app's.
  const fs::path exe_irmao = instalar("familia2", Json::object(), "familia2", {{"familia2", "#!/bin/sh\nexec ./dorme 300\n"}});
  dorme_em(exe_irmao.parent_path());

  const long irmao = lancador::abrir("familia2")["pid"];
  const long pid = lancador::abrir("familia")["pid"];
  const long teimoso = pid_escrito(pasta / "teimoso.pid");
  const long fugitivo = pid_escrito(pasta / "fugitivo.pid");
  const long andarilho = pid_escrito(pasta / "andarilho.pid");
  ASSERT_GT(teimoso, 0);
  ASSERT_GT(fugitivo, 0);
  ASSERT_GT(andarilho, 0);
  // The runaway has left the app's session, and works outside the folder
  // once it runs the folder's program.
  EXPECT_EQ(getsid(static_cast<pid_t>(fugitivo)), static_cast<pid_t>(fugitivo));
  ASSERT_TRUE(esperar_ate(
      [&] {
        std::error_code erro;
        return fs::read_symlink("/proc/" + std::to_string(fugitivo) + "/exe", erro) == pasta / "dorme";
      },
      10.0));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(fugitivo) + "/cwd"), "/");

  EXPECT_TRUE(lancador::encerrar("familia"));
  for (long p : {pid, teimoso, fugitivo, andarilho}) {
    EXPECT_TRUE(esperar_ate([&] { return !processo_vivo(p); }, 5.0)) << p;
  }
  EXPECT_TRUE(processo_vivo(irmao));
  EXPECT_EQ(lancador::abertos(), Json::array({"familia2"}));
  EXPECT_FALSE(lancador::encerrar("familia"));
}

TEST_F(Lancador, FreeingTheFolderStopsEveryProcessOrRefusesNamingTheApp) {
  usar("vigiado");
  const fs::path exe = instalar("vigiado", Json{{"nome", "Vigiado"}}, "vigiado", {{"vigiado", "#!/bin/sh\nexec ./dorme 300\n"}});
  const fs::path pasta = exe.parent_path();
  dorme_em(pasta);
  // An app started by an earlier run is stopped, and the folder is free.
  auto anterior = plataforma::iniciar_desatrelado({exe.string()}, plataforma::Desatrelado{pasta, {}});
  ASSERT_TRUE(esperar_ate([&] { return lancador::_processos_na_pasta(pasta).size() == 1; }, 10.0));
  EXPECT_NO_THROW(lancador::parar_para_trocar("vigiado"));
  EXPECT_TRUE(anterior.esperar(5.0));
  EXPECT_TRUE(lancador::_processos_na_pasta(pasta).empty());

  // A supervisor outside the folder starts the app again as soon as it ends:
  // the folder never frees, and the caller is told so instead of deleting
  // files under a running program.
  const fs::path fora = raiz_teste / "supervisor";
  fs::create_directories(fora);
  auto supervisor = plataforma::iniciar_desatrelado(
      {"/bin/sh", "-c", "while :; do \"$0\" 300 & wait; done", (pasta / "dorme").string()},
      plataforma::Desatrelado{fora, {}});
  ASSERT_TRUE(esperar_ate([&] { return !lancador::_processos_na_pasta(pasta).empty(); }, 10.0));
  EXPECT_EQ(mensagem_de([] { lancador::parar_para_trocar("vigiado"); }),
            "Nao consegui fechar o Vigiado: algo ainda roda da pasta dele. Feche-o e tente de novo.");
  supervisor.matar();
  EXPECT_TRUE(supervisor.esperar(5.0));
  EXPECT_NO_THROW(lancador::parar_para_trocar("vigiado"));
  EXPECT_TRUE(lancador::_processos_na_pasta(pasta).empty());
  // An app with no folder in the apps folder has nothing to free.
  EXPECT_NO_THROW(lancador::parar_para_trocar("nao-instalado"));
}

TEST(PlataformaProcessos, AHandleNeverSignalsAfterItsProcessEnded) {
  auto p = plataforma::iniciar_desatrelado({"/bin/sh", "-c", "exit 3"}, plataforma::Desatrelado{"/", {}});
  EXPECT_TRUE(p.esperar(10.0));
  EXPECT_FALSE(p.em_execucao());
  EXPECT_FALSE(p.terminar());
  EXPECT_FALSE(p.matar());
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(p.pid()))) << "reaped";
}

TEST(PlataformaProcessos, ExtraEnvironmentAndMissingProgram) {
  const fs::path saida = teste::pasta_unica("zavudiv-env") / "env.txt";
  auto p = plataforma::iniciar_desatrelado({"/bin/sh", "-c", "echo \"$ZAVUDIV_TOAST\" > \"$0\"", saida.string()},
                                           plataforma::Desatrelado{"/", {{"ZAVUDIV_TOAST", "ola mundo"}}});
  ASSERT_TRUE(p.esperar(10.0));
  EXPECT_EQ(ler_texto(saida), "ola mundo\n");
  fs::remove_all(saida.parent_path());

  try {
    plataforma::iniciar_desatrelado({"/nao/existe/programa"}, plataforma::Desatrelado{"/", {}});
    ADD_FAILURE() << "started a program that does not exist";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

TEST_F(Comando, InterpreterBesideTheScriptInItsOrderThenTheSearchPath) {
  const fs::path app = raiz_teste / "apps" / "notas";
  const fs::path script = app / "notas.py";
  teste::gravar_texto(script, "");
  // Only the stand-in opener's folder on the search path: no Python there.
  setenv("PATH", bin.c_str(), 1);
  EXPECT_EQ(lancador::_python_ao_lado(script), std::nullopt);
  EXPECT_EQ(mensagem_de([&] { lancador::_comando(Json::object(), script); }),
            "Nao encontrei o Python para abrir este aplicativo. Instale-o pela biblioteca para usar a versao que ja "
            "vem pronta.");

  // The search path: "pythonw", then "python", then "python3".
  auto executavel = [](const fs::path& p) {
    teste::gravar_texto(p, "#!/bin/sh\n");
    fs::permissions(p, fs::perms::owner_all);
  };
  executavel(bin / "python3");
  EXPECT_EQ(lancador::_python_ao_lado(script), bin / "python3");
  executavel(bin / "python");
  EXPECT_EQ(lancador::_python_ao_lado(script), bin / "python");
  executavel(bin / "pythonw");
  EXPECT_EQ(lancador::_python_ao_lado(script), bin / "pythonw");
  // A file that cannot be run is passed over.
  fs::permissions(bin / "pythonw", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(lancador::_python_ao_lado(script), bin / "python");

  // A "python" folder one level up beats the search path...
  teste::gravar_texto(raiz_teste / "apps" / "python" / "python.exe", "");
  EXPECT_EQ(lancador::_python_ao_lado(script), raiz_teste / "apps" / "python" / "python.exe");
  teste::gravar_texto(raiz_teste / "apps" / "python" / "pythonw.exe", "");
  EXPECT_EQ(lancador::_python_ao_lado(script), raiz_teste / "apps" / "python" / "pythonw.exe");
  // ... and one beside the script beats it, "pythonw.exe" before "python.exe".
  teste::gravar_texto(app / "python" / "python.exe", "");
  EXPECT_EQ(lancador::_python_ao_lado(script), app / "python" / "python.exe");
  teste::gravar_texto(app / "python" / "pythonw.exe", "");
  EXPECT_EQ(lancador::_python_ao_lado(script), app / "python" / "pythonw.exe");
  EXPECT_EQ(lancador::_comando(Json::object(), script),
            (std::vector<std::string>{(app / "python" / "pythonw.exe").string(), script.string()}));
}

}  // namespace
}  // namespace zavudiv
