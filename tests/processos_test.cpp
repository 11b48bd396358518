// The process facilities under the launcher: which processes run from a
// folder, ending one by id, stopping a whole process group, and the clean
// start of helper programs (the browser and folder openers).
#include "plataforma/processos.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json.h"
#include "plataforma/plataforma.h"
#include "support/ambiente.h"
#include "support/lancador_ambiente.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;
using teste::esperar_ate;
using teste::ler_texto;
using teste::processo_vivo;

// When this test program is started with ZAVUDIV_TESTE_AUXILIAR set, it plays
// a helper program (it is started as "xdg-open"): it writes what it
// inherited (open descriptors, SIGPIPE's handling, blocked signals, its
// session) to that file and ends. Runs before any test.
class AuxiliarQueSeDescreve : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* destino = std::getenv("ZAVUDIV_TESTE_AUXILIAR");
    if (destino == nullptr) return;
    Json descritores = Json::array();
    // fcntl opens nothing itself, unlike a listing of /proc/self/fd.
    for (int fd = 0; fd < 4096; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) descritores.push_back(fd);
    }
    struct sigaction pipe {};
    ::sigaction(SIGPIPE, nullptr, &pipe);
    sigset_t mascara;
    sigemptyset(&mascara);
    ::sigprocmask(SIG_BLOCK, nullptr, &mascara);
    Json bloqueados = Json::array();
    for (int s = 1; s < NSIG; ++s) {
      if (sigismember(&mascara, s) == 1) bloqueados.push_back(s);
    }
    const Json relato{{"descritores", descritores},
                      {"sigpipe_padrao", pipe.sa_handler == SIG_DFL},
                      {"bloqueados", bloqueados},
                      {"sessao_propria", ::getsid(0) == ::getpid()}};
    const std::string temporario = std::string(destino) + ".tmp";
    std::ofstream(temporario) << relato.dump();
    std::rename(temporario.c_str(), destino);
    std::_Exit(0);
  }
};
::testing::Environment* const auxiliar = ::testing::AddGlobalTestEnvironment(new AuxiliarQueSeDescreve);

// Processes started by a test, killed at its end whatever happened.
class Processos : public teste::AmbienteTemporario {
 protected:
  void TearDown() override {
    for (long pid : pids) ::kill(static_cast<pid_t>(pid), SIGKILL);
    for (auto& p : iniciados) p.matar();
    AmbienteTemporario::TearDown();
  }

  // Starts `argumentos` in `pasta` and keeps the handle.
  plataforma::Processo iniciar(const std::vector<std::string>& argumentos, const fs::path& pasta) {
    iniciados.push_back(plataforma::iniciar_desatrelado(argumentos, plataforma::Desatrelado{pasta, {}}));
    return iniciados.back();
  }

  // The id a process wrote into `arquivo` (whole, by rename), once it has.
  long pid_em(const fs::path& arquivo) {
    long pid = -1;
    esperar_ate(
        [&] {
          const std::string texto = ler_texto(arquivo);
          if (texto.empty()) return false;
          pid = std::stol(texto);
          return true;
        },
        10.0);
    if (pid > 0) pids.push_back(pid);
    return pid;
  }

  // A copy of the system's "sleep" in `pasta`: a program whose executable
  // lies there.
  fs::path sono_em(const fs::path& pasta) {
    fs::create_directories(pasta);
    const fs::path copia = pasta / "dorme";
    fs::copy_file("/bin/sleep", copia, fs::copy_options::overwrite_existing);
    fs::permissions(copia, fs::perms::owner_all);
    return copia;
  }

  // A shell line that writes the shell's id to `arquivo` and then runs
  // `resto`. It is handed to "sh -c" as an argument ("$0"), never pasted
  // into another shell line, so "$$" is the inner shell's.
  static std::string anotar_pid(const fs::path& arquivo, const std::string& resto) {
    return "echo $$ > '" + arquivo.string() + ".tmp' && mv '" + arquivo.string() + ".tmp' '" + arquivo.string() +
           "' && " + resto;
  }

  std::vector<plataforma::Processo> iniciados;
  std::vector<long> pids;
};

TEST_F(Processos, AVarreduraAchaPorExecutavelOuPastaDeTrabalhoSoDentroDaPastaInteira) {
  const fs::path apps = raiz_teste / "apps";
  const fs::path app = apps / "app";
  const fs::path irmao = apps / "app2";
  const fs::path sono_do_app = sono_em(app);
  const fs::path sono_do_irmao = sono_em(irmao);
  fs::create_directories(app / "sub");

  // Its executable lies in the folder; it works elsewhere.
  const long pelo_executavel = iniciar({sono_do_app.string(), "300"}, "/").pid();
  // An outside program working in a sub-folder of the app.
  const long pela_pasta = iniciar({"/bin/sleep", "300"}, app / "sub").pid();
  // Its own session, as a helper that escaped the app's group.
  const fs::path arquivo_fugitivo = raiz_teste / "fugitivo.pid";
  iniciar({"/bin/sh", "-c", "setsid /bin/sh -c \"$0\" & wait",
           anotar_pid(arquivo_fugitivo, "cd '" + app.string() + "' && exec sleep 300")},
          "/");
  const long fugitivo = pid_em(arquivo_fugitivo);
  ASSERT_GT(fugitivo, 0);
  ASSERT_EQ(::getsid(static_cast<pid_t>(fugitivo)), static_cast<pid_t>(fugitivo));
  // What must not be found: the sibling whose name starts the same, the
  // parent folder, and a user's shell (it holds a terminal) standing in the
  // app's folder.
  const long do_irmao = iniciar({sono_do_irmao.string(), "300"}, irmao).pid();
  const long no_pai = iniciar({"/bin/sleep", "300"}, apps).pid();
  const fs::path arquivo_terminal = raiz_teste / "terminal.pid";
  iniciar({"/usr/bin/python3", "-c",
           "import os, pty, sys, time\n"
           "pid, fd = pty.fork()\n"
           "if pid == 0:\n"
           "    os.chdir(sys.argv[1])\n"
           "    open(sys.argv[2] + '.tmp', 'w').write(str(os.getpid()))\n"
           "    os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
           "    time.sleep(300)\n"
           "else:\n"
           "    try:\n"
           "        while os.read(fd, 1024): pass\n"
           "    except OSError: pass\n"
           "    os.waitpid(pid, 0)\n",
           app.string(), arquivo_terminal.string()},
          "/");
  const long no_terminal = pid_em(arquivo_terminal);
  ASSERT_GT(no_terminal, 0);
  // The test program itself, standing in the folder for a moment.
  const fs::path antes = fs::current_path();
  fs::current_path(app);

  std::vector<std::vector<long>> varreduras;
  for (const fs::path& forma : {app, fs::path(app.string() + "/"), app / "sub" / ".."}) {
    auto achados = plataforma::processos_na_pasta(forma);
    std::sort(achados.begin(), achados.end());
    varreduras.push_back(achados);
  }
  const auto no_sub = plataforma::processos_na_pasta(app / "sub");
  fs::current_path(antes);

  std::vector<long> esperados{pelo_executavel, pela_pasta, fugitivo};
  std::sort(esperados.begin(), esperados.end());
  for (const auto& achados : varreduras) EXPECT_EQ(achados, esperados);
  EXPECT_EQ(no_sub, std::vector<long>{pela_pasta});
  for (long fora : {do_irmao, no_pai, no_terminal, static_cast<long>(::getpid())}) {
    EXPECT_EQ(std::count(varreduras[0].begin(), varreduras[0].end(), fora), 0) << fora;
  }
  EXPECT_EQ(plataforma::processos_na_pasta(raiz_teste / "nao-existe"), std::vector<long>{});
}

TEST_F(Processos, EncerrarPorIdMataMasPoupaOProprioPrograma) {
  const long pid = iniciar({"/bin/sh", "-c", "trap '' TERM; while :; do sleep 1; done"}, "/").pid();
  plataforma::encerrar_pid(pid);
  EXPECT_TRUE(esperar_ate([&] { return !processo_vivo(pid); }, 10.0));
  for (long proibido : {static_cast<long>(::getpid()), 0L, -1L}) plataforma::encerrar_pid(proibido);
  EXPECT_TRUE(processo_vivo(::getpid()));
}

TEST_F(Processos, OGrupoInteiroParaMesmoDepoisQueOProcessoSaiu) {
  // The process leaves a child behind in its group and exits at once.
  const fs::path arquivo = raiz_teste / "filho.pid";
  auto p = iniciar({"/bin/sh", "-c", "/bin/sh -c \"$0\" & exit 0", anotar_pid(arquivo, "exec sleep 300")}, "/");
  const long filho = pid_em(arquivo);
  ASSERT_GT(filho, 0);
  ASSERT_TRUE(p.esperar(10.0));
  ASSERT_TRUE(processo_vivo(filho));
  EXPECT_EQ(::getpgid(static_cast<pid_t>(filho)), static_cast<pid_t>(p.pid()));

  EXPECT_TRUE(p.encerrar_grupo(6.0));
  EXPECT_TRUE(esperar_ate([&] { return !processo_vivo(filho); }, 10.0));
  // The group is gone: a second stop reaches nobody.
  EXPECT_TRUE(esperar_ate([&] { return !fs::exists("/proc/" + std::to_string(filho)); }, 10.0));
  EXPECT_FALSE(p.encerrar_grupo(6.0));
}

TEST_F(Processos, UmFilhoQueIgnoraOPedidoEMortoDepoisDaEspera) {
  const fs::path arquivo = raiz_teste / "teimoso.pid";
  auto p = iniciar({"/bin/sh", "-c", "/bin/sh -c \"$0\" & wait",
                    "trap '' TERM; " + anotar_pid(arquivo, "while :; do sleep 1; done")},
                   "/");
  const long teimoso = pid_em(arquivo);
  ASSERT_GT(teimoso, 0);
  EXPECT_TRUE(p.encerrar_grupo(1.0));
  EXPECT_FALSE(p.em_execucao());
  EXPECT_TRUE(esperar_ate([&] { return !processo_vivo(teimoso); }, 10.0));
}

// ---------------------------------------------------------------- helper programs

class Auxiliares : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    // The stand-in opener is this very test program.
    bin = raiz_teste / "bin";
    fs::create_directories(bin);
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), bin / "xdg-open");
    const char* path = std::getenv("PATH");
    path_antigo = path != nullptr ? path : "/usr/bin:/bin";
    setenv("PATH", (bin.string() + ":" + path_antigo).c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZAVUDIV_TESTE_AUXILIAR");
    setenv("PATH", path_antigo.c_str(), 1);
    AmbienteTemporario::TearDown();
  }
  fs::path bin;
  std::string path_antigo;
};

TEST_F(Auxiliares, OAbridorNaoHerdaDescritoresNemSinaisDoPrograma) {
  struct Caso {
    const char* nome;
    bool (*abrir)(const fs::path& pasta);
  };
  const Caso casos[] = {
      {"navegador", [](const fs::path&) { return plataforma::abrir_no_navegador("http://127.0.0.1:9/"); }},
      {"pasta", [](const fs::path& pasta) { return plataforma::abrir_pasta_no_gerenciador(pasta); }},
  };
  // What the program's request threads carry: an open socket without
  // close-on-exec (the request's), SIGPIPE ignored, a blocked signal.
  const int soquete = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(soquete, 3);
  struct sigaction ignorar {};
  ignorar.sa_handler = SIG_IGN;
  struct sigaction antes {};
  ::sigaction(SIGPIPE, &ignorar, &antes);
  sigset_t bloquear;
  sigemptyset(&bloquear);
  sigaddset(&bloquear, SIGUSR1);
  sigset_t mascara_antes;
  pthread_sigmask(SIG_BLOCK, &bloquear, &mascara_antes);

  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nome);
    const fs::path relato = raiz_teste / (std::string(caso.nome) + ".json");
    setenv("ZAVUDIV_TESTE_AUXILIAR", relato.c_str(), 1);
    EXPECT_TRUE(caso.abrir(raiz_teste));
    ASSERT_TRUE(esperar_ate([&] { return fs::exists(relato); }, 20.0));
    const Json visto = Json::parse(ler_texto(relato));
    EXPECT_EQ(visto["descritores"], Json::array({0, 1, 2}));
    EXPECT_EQ(visto["sigpipe_padrao"], true);
    EXPECT_EQ(visto["bloqueados"], Json::array());
    EXPECT_EQ(visto["sessao_propria"], true);
  }

  pthread_sigmask(SIG_SETMASK, &mascara_antes, nullptr);
  ::sigaction(SIGPIPE, &antes, nullptr);
  ::close(soquete);
}

TEST_F(Auxiliares, SemAbridorNoCaminhoFalhaSemTravar) {
  setenv("PATH", (raiz_teste / "vazio").c_str(), 1);
  EXPECT_FALSE(plataforma::abrir_no_navegador("http://127.0.0.1:9/"));
  EXPECT_FALSE(plataforma::abrir_pasta_no_gerenciador(raiz_teste));
  EXPECT_FALSE(plataforma::iniciar_auxiliar({}));
}

}  // namespace
}  // namespace zavudiv
