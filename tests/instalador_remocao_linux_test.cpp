// Removing apps and moving the apps folder where Linux alone can show it:
// folder modes that the administrator ignores, permission bits and links
// carried between disks, moves killed with SIGKILL at chosen moments in a
// forked child, and a real second disk (a tmpfs mount). Windows has no fork,
// mount or Unix modes, so these stay on Linux.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "instalador_remocao_de_teste.h"

namespace zavudiv::instalador {
namespace {

using namespace teste_remocao;
using Remocao = RemocaoBase;
using Mudanca = MudancaBase;

TEST_F(Remocao, AReadOnlyFolderKeepsTheRecordWhenNotRunAsAdministrator) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions; the injected failure of Remocao.AFileThatCannotBeRemovedKeepsTheRecordAndTheRestGoes covers this";
  const fs::path exe = app("editor");
  const fs::path dados = exe.parent_path().parent_path() / "dados";
  fs::permissions(dados, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THROW(desinstalar("editor"), ZavudivError);
  EXPECT_TRUE(existe(dados / "a.txt"));
  EXPECT_TRUE(registro_gravado().contains("editor"));
}

TEST_F(Mudanca, BetweenDisksTheFolderIsCopiedWithItsBitsAndLinksThenTheSourceGoes) {
  const fs::path exe = app("editor");
  const fs::path pasta = exe.parent_path().parent_path();
  fs::create_symlink("bin/editor", pasta / "atalho");
  fs::create_symlink("/nao/existe/alvo", pasta / "quebrado");
  fs::create_directories(pasta / "vazia");
  fs::permissions(pasta / "dados", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::permissions(pasta / "dados" / "a.txt", fs::perms::owner_read);
  const auto hora = fs::last_write_time(exe);

  como_outro_disco();
  const fs::path novo = raiz_teste / "disco";
  EXPECT_EQ(escolher_raiz(novo.string())["movidos"], 1);

  const fs::path copia = novo / "apps" / "editor";
  EXPECT_EQ(conteudo_de(copia), (std::set<std::string>{"atalho", "bin", "bin/editor", "dados", "dados/a.txt",
                                                       "quebrado", "vazia"}));
  EXPECT_EQ(fs::status(copia / "bin" / "editor").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fs::status(copia / "dados").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(fs::status(copia / "dados" / "a.txt").permissions() & fs::perms::all, fs::perms::owner_read);
  EXPECT_EQ(fs::read_symlink(copia / "atalho"), "bin/editor");
  EXPECT_EQ(fs::read_symlink(copia / "quebrado"), "/nao/existe/alvo");
  EXPECT_EQ(fs::last_write_time(copia / "bin" / "editor"), hora);
  EXPECT_FALSE(existe(pasta));
  EXPECT_EQ(estado_de(catalogo::biblioteca(), "editor"), catalogo::INSTALADO);
}

// ---- a move cut short by a kill ---------------------------------------------

// Where each kill lands, the move is run in a child process that the kill
// ends; the test then starts over as the next run would.
class MudancaInterrompida : public MudancaInterrompidaBase {
 public:
  static constexpr int MORRER = -1;
  using Acao = std::function<int(std::string_view op, const fs::path& p)>;

 protected:
  // The status of the child that ran the move with `acao` as its disk hook.
  int mover_ate_morrer(Acao acao) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      plataforma::definir_injetor_de_falhas([acao](std::string_view op, const fs::path& p) {
        const int r = acao(op, p);
        if (r == MORRER) ::kill(::getpid(), SIGKILL);
        return r;
      });
      try {
        escolher_raiz(novo.string());
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
};

struct PontoDeMorte {
  const char* nome;
  bool outro_disco;
  // Given the old and new apps folders, what the hook does; MORRER kills.
  std::function<MudancaInterrompida::Acao(const fs::path& velho, const fs::path& novo)> acao;
  bool termina_no_novo;
};

void PrintTo(const PontoDeMorte& ponto, std::ostream* saida) { *saida << ponto.nome; }

class MudancaMorta : public MudancaInterrompida, public ::testing::WithParamInterface<PontoDeMorte> {};

TEST_P(MudancaMorta, TheNextStartLeavesEveryAppWholeAtOnePlace) {
  const PontoDeMorte& ponto = GetParam();
  registro_log::preparar();
  auto acao = ponto.acao(velho / "apps", novo / "apps");
  const bool outro_disco = ponto.outro_disco;
  const int status = mover_ate_morrer([acao, outro_disco](std::string_view op, const fs::path& p) {
    const int r = acao(op, p);
    if (r != 0) return r;
    return outro_disco && op == "mover" ? EXDEV : 0;
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the kill point was never reached";
  ASSERT_TRUE(existe(diario_da_mudanca_path()));

  EXPECT_TRUE(retomar_mudanca_interrompida());
  conferir_um_lado(ponto.termina_no_novo, ponto.nome);
  const std::string log = ler_texto(registro_log::caminho());
  EXPECT_NE(log.find(ponto.termina_no_novo ? "concluida na partida" : "desfeita na partida"), std::string::npos)
      << log;
  // Nothing is left to settle, and the next move works from the root in force.
  EXPECT_FALSE(retomar_mudanca_interrompida());
  const fs::path depois = raiz_teste / "depois";
  EXPECT_EQ(escolher_raiz(depois.string())["movidos"], 3);
}

// Kills the first time `quer` matches, or the n-th time.
MudancaInterrompida::Acao morrer_em(std::function<bool(std::string_view, const fs::path&)> quer, int n = 1) {
  auto vezes = std::make_shared<int>(0);
  return [quer, n, vezes](std::string_view op, const fs::path& p) {
    if (quer(op, p) && ++*vezes == n) return MudancaInterrompida::MORRER;
    return 0;
  };
}

bool dentro_de(const fs::path& p, const fs::path& pasta) {
  const auto r = p.lexically_relative(pasta);
  return !r.empty() && *r.begin() != ".." && r != ".";
}

INSTANTIATE_TEST_SUITE_P(
    Pontos, MudancaMorta,
    ::testing::Values(
        PontoDeMorte{"antes da primeira pasta", true,
                     [](const fs::path&, const fs::path&) {
                       return morrer_em([](auto op, auto& p) { return op == "mover" && p.filename() == "alfa"; });
                     },
                     false},
        PontoDeMorte{"mesmo disco, entre duas pastas", false,
                     [](const fs::path&, const fs::path&) {
                       return morrer_em([](auto op, auto& p) { return op == "mover" && p.filename() == "beta"; });
                     },
                     false},
        PontoDeMorte{"no meio da copia da segunda pasta", true,
                     [](const fs::path& velho, const fs::path&) {
                       return morrer_em(
                           [velho](auto op, auto& p) { return op == "copiar" && dentro_de(p, velho / "beta"); }, 2);
                     },
                     false},
        PontoDeMorte{"apagando a origem da primeira pasta", true,
                     [](const fs::path& velho, const fs::path&) {
                       return morrer_em(
                           [velho](auto op, auto& p) { return op == "apagar" && dentro_de(p, velho / "alfa"); }, 2);
                     },
                     false},
        PontoDeMorte{"antes de gravar a preferencia", true,
                     [](const fs::path&, const fs::path&) {
                       return morrer_em(
                           [](auto op, auto& p) { return op == "abrir" && p == config::preferencias_path(); });
                     },
                     false},
        PontoDeMorte{"antes de gravar o registro", true,
                     [](const fs::path&, const fs::path&) {
                       return morrer_em(
                           [](auto op, auto& p) { return op == "renomear" && p == config::registro_path(); });
                     },
                     true},
        PontoDeMorte{"limpando a pasta temporaria antiga", true,
                     [](const fs::path& velho, const fs::path&) {
                       return morrer_em([velho](auto op, auto& p) {
                         return op == "apagar" && dentro_de(p, velho.parent_path() / "temp");
                       });
                     },
                     true},
        PontoDeMorte{"devolvendo depois de uma falha", true,
                     [](const fs::path& velho, const fs::path& novo) {
                       // The disk fills during gama; the kill comes while beta
                       // is being carried back.
                       auto falhou = std::make_shared<bool>(false);
                       return MudancaInterrompida::Acao([=](std::string_view op, const fs::path& p) {
                         if (op == "copiar" && dentro_de(p, velho / "gama")) {
                           *falhou = true;
                           return ENOSPC;
                         }
                         if (*falhou && op == "copiar" && dentro_de(p, novo / "beta")) return MudancaInterrompida::MORRER;
                         return 0;
                       });
                     },
                     false}),
    [](const ::testing::TestParamInfo<PontoDeMorte>& info) { return "Caso" + std::to_string(info.index); });

TEST_F(MudancaInterrompida, AJournalThatCannotBeSettledStaysAndBlocksTheNextMove) {
  registro_log::preparar();
  // A kill while alfa was renamed: alfa is at the new place only.
  const int status = mover_ate_morrer(
      [](std::string_view op, const fs::path& p) { return op == "mover" && p.filename() == "beta" ? MORRER : 0; });
  ASSERT_TRUE(WIFSIGNALED(status));
  // alfa cannot go back yet (a file of it is in use, say).
  plataforma::definir_injetor_de_falhas([&](std::string_view op, const fs::path& p) {
    return op == "mover" && p == novo / "apps" / "alfa" ? EBUSY : 0;
  });
  EXPECT_TRUE(retomar_mudanca_interrompida());
  EXPECT_TRUE(existe(diario_da_mudanca_path()));
  EXPECT_EQ(teste::mensagem_de([&] { escolher_raiz((raiz_teste / "outro").string()); }), MSG_MUDANCA_PENDENTE);
  EXPECT_FALSE(existe(raiz_teste / "outro" / "apps"));
  // Once it can, the next try settles it.
  plataforma::definir_injetor_de_falhas(nullptr);
  EXPECT_TRUE(retomar_mudanca_interrompida());
  conferir_um_lado(false, "segunda tentativa");
}

// ---- a real second disk ---------------------------------------------------

// A small tmpfs mounted as a second disk; needs the administrator (CI runs
// as root). Unmounted at the end.
class SegundoDisco : public Mudanca {
 protected:
  void montar(const std::string& tamanho) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a second disk needs root";
    disco = raiz_teste / "disco";
    fs::create_directories(disco);
    if (::mount("tmpfs", disco.c_str(), "tmpfs", 0, ("size=" + tamanho).c_str()) != 0) {
      GTEST_SKIP() << "this machine does not let tests mount a tmpfs: " << std::strerror(errno);
    }
    montado = true;
  }
  void TearDown() override {
    if (montado) ::umount2(disco.c_str(), MNT_DETACH);
    Mudanca::TearDown();
  }
  fs::path disco;
  bool montado = false;
};

TEST_F(SegundoDisco, BothAppsMoveToTheOtherDiskAndStayInstalled) {
  montar("8m");
  if (IsSkipped()) return;
  const fs::path velho = config::raiz_instalacao();
  app("alfa", std::string(300000, 'a'));
  app("beta", std::string(300000, 'b'));
  const fs::path novo = disco / "Zavudiv";
  EXPECT_EQ(escolher_raiz(novo.string())["movidos"], 2);
  EXPECT_EQ(ler_texto(novo / "apps" / "beta" / "dados" / "a.txt"), std::string(300000, 'b'));
  EXPECT_EQ(fs::status(novo / "apps" / "alfa" / "bin" / "alfa").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_FALSE(existe(velho / "apps" / "alfa"));
  EXPECT_FALSE(existe(velho / "apps" / "beta"));
  const Json biblioteca = catalogo::biblioteca();
  EXPECT_EQ(estado_de(biblioteca, "alfa"), catalogo::INSTALADO);
  EXPECT_EQ(estado_de(biblioteca, "beta"), catalogo::INSTALADO);
}

TEST_F(SegundoDisco, ADiskTooSmallForTheSecondAppLeavesEverythingAsItWas) {
  montar("1m");
  if (IsSkipped()) return;
  const fs::path velho = config::raiz_instalacao();
  app("alfa", std::string(200000, 'a'));
  app("beta", std::string(3000000, 'b'));
  const Json registro_antes = registro_gravado();
  try {
    escolher_raiz((disco / "Zavudiv").string());
    ADD_FAILURE() << "a mudanca para um disco pequeno demais foi dada como sucesso";
  } catch (const ZavudivError& e) {
    EXPECT_EQ(std::string(e.what()), registro_log::fmt(MSG_DESTINO_CHEIO, (disco / "Zavudiv").string().c_str()));
  }
  EXPECT_EQ(ler_texto(velho / "apps" / "alfa" / "dados" / "a.txt"), std::string(200000, 'a'));
  EXPECT_EQ(ler_texto(velho / "apps" / "beta" / "dados" / "a.txt"), std::string(3000000, 'b'));
  EXPECT_FALSE(existe(disco / "Zavudiv" / "apps" / "alfa"));
  EXPECT_FALSE(existe(disco / "Zavudiv" / "apps" / "beta"));
  EXPECT_FALSE(tem_preferencias());
  EXPECT_EQ(registro_gravado(), registro_antes);
  const Json biblioteca = catalogo::biblioteca();
  EXPECT_EQ(estado_de(biblioteca, "alfa"), catalogo::INSTALADO);
  EXPECT_EQ(estado_de(biblioteca, "beta"), catalogo::INSTALADO);
}

}  // namespace
}  // namespace zavudiv::instalador
