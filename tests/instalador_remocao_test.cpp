// Removing apps and moving the apps folder, on real folders: what goes, what
// stays, and that the folders, the preference and the registry always agree.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "catalogo.h"
#include "config.h"
#include "instalador.h"
#include "plataforma/arquivos.h"
#include "plataforma/plataforma.h"
#include "registro_log.h"
#include "support/lancador_ambiente.h"

namespace zavudiv::instalador {
namespace {

using teste::conteudo_de;
using teste::gravar_texto;
using teste::ler_texto;

bool existe(const fs::path& p) {
  std::error_code e;
  return fs::exists(fs::symlink_status(p, e));
}

std::string estado_de(const Json& biblioteca, const std::string& id) {
  for (const auto& app : biblioteca) {
    if (app["id"] == id) return app["estado"].get<std::string>();
  }
  return "(ausente)";
}

class Remocao : public teste::AmbienteDeApps {
 protected:
  // An app laid out in the apps folder with a nested file and an executable.
  fs::path app(const std::string& id, const std::string& conteudo = "dados") {
    return instalar(id, Json{{"nome", id}}, "bin/" + id, {{"bin/" + id, "#!/bin/sh\n"}, {"dados/a.txt", conteudo}});
  }
  Json registro_gravado() { return config::_ler_json(config::registro_path(), Json::object()); }
  bool tem_preferencias() { return existe(config::preferencias_path()); }
};

// ---- removing ------------------------------------------------------------

TEST_F(Remocao, RemovingDeletesTheFolderAndTheRecordAndTheAppIsInstallableAgain) {
  const fs::path exe = app("editor");
  app("outro");
  desinstalar("editor");
  EXPECT_FALSE(existe(exe.parent_path().parent_path()));
  EXPECT_FALSE(registro_gravado().contains("editor"));
  EXPECT_TRUE(registro_gravado().contains("outro"));
  const Json biblioteca = catalogo::biblioteca();
  EXPECT_EQ(estado_de(biblioteca, "editor"), catalogo::DISPONIVEL);
  EXPECT_EQ(estado_de(biblioteca, "outro"), catalogo::INSTALADO);
}

TEST_F(Remocao, AnAppInstalledFromOutsideIsRefusedAndNothingIsDeleted) {
  const fs::path fora = raiz_teste / "programas" / "editor" / "editor";
  gravar_texto(fora, "#!/bin/sh\n");
  listar(Json{{"id", "editor"},
              {"versao", "1"},
              {"instalacoes_existentes", Json::array({fora.string()})},
              {"origem", {{"tipo", "pasta"}, {"caminho", "/nao/existe"}}}});
  // A folder of the same name in the apps folder must survive as well.
  gravar_texto(config::apps_dir() / "editor" / "notas.txt", "minhas notas");
  EXPECT_EQ(teste::mensagem_de([] { desinstalar("editor"); }), MSG_EXTERNO);
  EXPECT_TRUE(existe(fora));
  EXPECT_EQ(ler_texto(config::apps_dir() / "editor" / "notas.txt"), "minhas notas");
}

TEST_F(Remocao, AFileThatCannotBeRemovedKeepsTheRecordAndTheRestGoes) {
  const fs::path exe = app("editor");
  const fs::path pasta = exe.parent_path().parent_path();
  const fs::path preso = pasta / "dados" / "a.txt";
  // As a file held open by a running program on Windows: its removal fails.
  plataforma::definir_injetor_de_falhas([&](std::string_view op, const fs::path& p) {
    return op == "apagar" && p == preso ? EBUSY : 0;
  });
  EXPECT_EQ(teste::mensagem_de([] { desinstalar("editor"); }), MSG_NAO_REMOVIDO);
  EXPECT_TRUE(existe(preso));
  EXPECT_FALSE(existe(exe)) << "what could be deleted goes";
  EXPECT_TRUE(registro_gravado().contains("editor"));
  // With its executable gone, the library no longer counts it as installed.
  EXPECT_EQ(estado_de(catalogo::biblioteca(), "editor"), catalogo::DISPONIVEL);
}

TEST_F(Remocao, AReadOnlyFolderKeepsTheRecordWhenNotRunAsAdministrator) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions; the injected failure above covers this";
  const fs::path exe = app("editor");
  const fs::path dados = exe.parent_path().parent_path() / "dados";
  fs::permissions(dados, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THROW(desinstalar("editor"), ZavudivError);
  EXPECT_TRUE(existe(dados / "a.txt"));
  EXPECT_TRUE(registro_gravado().contains("editor"));
}

TEST_F(Remocao, AnAppWithoutAFolderLosesOnlyItsRecord) {
  const fs::path exe = app("editor");
  app("outro");
  fs::remove_all(exe.parent_path().parent_path());
  // The record names a path outside the data folder that is still there, so
  // the registry's pruning cannot be what removes it.
  registro["editor"]["caminho"] = (raiz_teste / "home").string();
  config::gravar_registro(registro);
  desinstalar("editor");
  EXPECT_FALSE(registro_gravado().contains("editor"));
  EXPECT_TRUE(registro_gravado().contains("outro"));
  EXPECT_TRUE(existe(raiz_teste / "home"));
  EXPECT_TRUE(existe(config::apps_dir() / "outro" / "bin" / "outro"));
}

TEST_F(Remocao, AnIdOutsideTheLibraryIsRefused) {
  app("editor");
  for (const std::string id : {"", "nao-existe", "..", "../editor"}) {
    EXPECT_EQ(teste::mensagem_de([&] { desinstalar(id); }), config::MSG_APP_NAO_ENCONTRADO) << id;
  }
  EXPECT_TRUE(existe(config::apps_dir() / "editor" / "bin" / "editor"));
}

// ---- moving: what is accepted -------------------------------------------

class Mudanca : public Remocao {
 protected:
  std::string mensagem_de(const std::string& caminho) {
    return teste::mensagem_de([&] { escolher_raiz(caminho); });
  }
};

TEST_F(Mudanca, ARelativeOrEmptyPathIsRefused) {
  for (const std::string caminho : {"", "   ", "\"\"", " \" \" ", "pasta/relativa", "./x", "~outro/x", "C:"}) {
    EXPECT_EQ(mensagem_de(caminho), MSG_CAMINHO_COMPLETO) << "[" << caminho << "]";
  }
  EXPECT_FALSE(tem_preferencias());
}

TEST_F(Mudanca, TheCurrentRootWrittenAnotherWayMovesNothingAndWritesNothing) {
  app("editor");
  const std::string atual = config::raiz_instalacao().string();
  fs::create_directory_symlink(atual, raiz_teste / "atalho");
  const std::string atalho = (raiz_teste / "atalho").string();
  const std::string outra_grafia = (raiz_teste / "local" / "." / "Zavudiv").string();
  struct Caso {
    std::string digitado, pasta;
  } casos[] = {
      {atual, atual},
      {atual + "/", atual + "/"},
      {atual + "/./", atual + "/./"},
      {atual + "/apps/..", atual + "/apps/.."},
      {outra_grafia, outra_grafia},
      {atalho, atalho},
      {"  \"" + atual + "\"  ", atual},
      {"\t\"" + atual + "/\"\xc2\xa0\n", atual + "/"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(escolher_raiz(c.digitado), (Json{{"pasta", c.pasta}, {"movidos", 0}})) << c.digitado;
  }
  EXPECT_FALSE(tem_preferencias());
  EXPECT_TRUE(existe(config::apps_dir() / "editor" / "bin" / "editor"));
}

TEST_F(Mudanca, TheHomeFolderSignIsExpanded) {
  const fs::path casa = raiz_teste / "home";
  const Json r = escolher_raiz("~/Jogos/Zavudiv");
  EXPECT_EQ(r["pasta"], (casa / "Jogos" / "Zavudiv").string());
  EXPECT_EQ(config::ler_preferencias()["pasta_apps"], (casa / "Jogos" / "Zavudiv").string());
}

TEST_F(Mudanca, AFolderInsideTheCurrentRootIsRefusedAndTheProbeFolderStays) {
  app("editor");
  const fs::path dentro = config::raiz_instalacao() / "sub" / "pasta";
  EXPECT_EQ(mensagem_de(dentro.string()), MSG_DENTRO_DA_ATUAL);
  EXPECT_TRUE(fs::is_directory(dentro));
  EXPECT_FALSE(existe(dentro / ARQUIVO_DE_TESTE));
  EXPECT_FALSE(tem_preferencias());
  EXPECT_TRUE(existe(config::apps_dir() / "editor" / "bin" / "editor"));
}

TEST_F(Mudanca, AFolderThatCannotBeWrittenIsRefusedWithTheSystemsReason) {
  gravar_texto(raiz_teste / "arquivo", "x");
  const std::string sob_arquivo = (raiz_teste / "arquivo" / "apps").string();
  EXPECT_EQ(mensagem_de(sob_arquivo),
            "Nao consigo escrever em " + sob_arquivo + " (Not a directory). Escolha outra pasta.");

  const fs::path protegida = raiz_teste / "protegida";
  plataforma::definir_injetor_de_falhas([&](std::string_view op, const fs::path& p) {
    return op == "abrir" && p == protegida / ARQUIVO_DE_TESTE ? EACCES : 0;
  });
  EXPECT_EQ(mensagem_de(protegida.string()),
            "Nao consigo escrever em " + protegida.string() + " (Permission denied). Escolha outra pasta.");
  EXPECT_FALSE(tem_preferencias());
}

// ---- moving: the apps go along -------------------------------------------

TEST_F(Mudanca, TwoAppsMoveInNameOrderAndTheirRecordsFollow) {
  const fs::path velho = config::raiz_instalacao();
  app("zeta", "z");
  app("alfa", "a");
  // Records as stored: one whose folder is gone still moves along; one
  // outside the apps folder and one without a path stay as they were.
  registro["fantasma"] = Json{{"versao", "1"}, {"caminho", (velho / "apps" / "fantasma" / "f").string()}};
  registro["fora"] = Json{{"versao", "1"}, {"caminho", (raiz_teste / "home").string()}};
  registro["sem-caminho"] = Json{{"versao", "1"}};
  config::gravar_registro(registro);
  gravar_texto(velho / "apps" / "solto.txt", "fica");
  gravar_texto(velho / "temp" / "editor.zip", "parcial");

  std::vector<std::string> ordem;
  plataforma::definir_injetor_de_falhas([&](std::string_view op, const fs::path& p) {
    if (op == "mover") ordem.push_back(p.filename().string());
    return 0;
  });
  const fs::path novo = raiz_teste / "disco" / "Zavudiv";
  EXPECT_EQ(escolher_raiz(novo.string()), (Json{{"pasta", novo.string()}, {"movidos", 2}}));
  EXPECT_EQ(ordem, (std::vector<std::string>{"alfa", "zeta"}));

  EXPECT_EQ(ler_texto(novo / "apps" / "alfa" / "dados" / "a.txt"), "a");
  EXPECT_EQ(ler_texto(novo / "apps" / "zeta" / "dados" / "a.txt"), "z");
  EXPECT_EQ(conteudo_de(velho / "apps"), (std::set<std::string>{"solto.txt"}));
  EXPECT_FALSE(existe(velho / "temp"));
  EXPECT_EQ(config::ler_preferencias()["pasta_apps"], novo.string());
  EXPECT_EQ(config::raiz_instalacao(), novo);

  const Json r = registro_gravado();
  EXPECT_EQ(r["alfa"]["caminho"], (novo / "apps" / "alfa" / "bin" / "alfa").string());
  EXPECT_EQ(r["zeta"]["caminho"], (novo / "apps" / "zeta" / "bin" / "zeta").string());
  EXPECT_EQ(r["fantasma"]["caminho"], (novo / "apps" / "fantasma" / "f").string());
  EXPECT_EQ(r["fora"], registro["fora"]);
  EXPECT_EQ(r["sem-caminho"], registro["sem-caminho"]);
  EXPECT_EQ(r["alfa"]["instalado_em"], registro["alfa"]["instalado_em"]);

  const Json biblioteca = catalogo::biblioteca();
  EXPECT_EQ(estado_de(biblioteca, "alfa"), catalogo::INSTALADO);
  EXPECT_EQ(estado_de(biblioteca, "zeta"), catalogo::INSTALADO);
}

TEST_F(Mudanca, ALaterMoveCarriesTheAppsOnFromTheFolderChosenBefore) {
  app("editor");
  const fs::path primeiro = raiz_teste / "d1";
  const fs::path segundo = raiz_teste / "d2";
  EXPECT_EQ(escolher_raiz(primeiro.string())["movidos"], 1);
  EXPECT_EQ(escolher_raiz(segundo.string())["movidos"], 1);
  EXPECT_TRUE(existe(segundo / "apps" / "editor" / "bin" / "editor"));
  EXPECT_FALSE(existe(primeiro / "apps" / "editor"));
  EXPECT_EQ(registro_gravado()["editor"]["caminho"], (segundo / "apps" / "editor" / "bin" / "editor").string());
  EXPECT_EQ(estado_de(catalogo::biblioteca(), "editor"), catalogo::INSTALADO);
}

TEST_F(Mudanca, AFolderOfTheSameNameAtTheTargetIsReplaced) {
  app("editor", "novo");
  const fs::path alvo = raiz_teste / "alvo";
  gravar_texto(alvo / "apps" / "editor" / "velho.txt", "velho");
  gravar_texto(alvo / "apps" / "outro" / "x.txt", "de outro");
  EXPECT_EQ(escolher_raiz(alvo.string())["movidos"], 1);
  EXPECT_EQ(conteudo_de(alvo / "apps" / "editor"),
            (std::set<std::string>{"bin", "bin/editor", "dados", "dados/a.txt"}));
  EXPECT_EQ(ler_texto(alvo / "apps" / "outro" / "x.txt"), "de outro");
}

TEST_F(Mudanca, ARootWithoutAnAppsFolderMovesNothingButIsChosen) {
  const fs::path alvo = raiz_teste / "alvo";
  fs::remove_all(config::raiz_instalacao() / "apps");
  EXPECT_EQ(escolher_raiz(alvo.string()), (Json{{"pasta", alvo.string()}, {"movidos", 0}}));
  EXPECT_EQ(config::ler_preferencias()["pasta_apps"], alvo.string());
}

TEST_F(Mudanca, AFolderThatHoldsTheCurrentRootIsAccepted) {
  const fs::path externa = raiz_teste / "externa";
  escolher_raiz((externa / "interna").string());
  app("editor");
  EXPECT_EQ(escolher_raiz(externa.string())["movidos"], 1);
  EXPECT_TRUE(existe(externa / "apps" / "editor" / "bin" / "editor"));
  EXPECT_EQ(estado_de(catalogo::biblioteca(), "editor"), catalogo::INSTALADO);
}

TEST_F(Mudanca, TheCurrentRootIsNeverDeletedAsAFolderOfTheSameName) {
  // The current root is <alvo>/apps/editor, and an app named "editor" is
  // installed in it: at the target, "apps/editor" is the current root itself.
  const fs::path alvo = raiz_teste / "alvo";
  escolher_raiz((alvo / "apps" / "editor").string());
  const fs::path exe = app("editor");
  EXPECT_THROW(escolher_raiz(alvo.string()), std::system_error);
  EXPECT_TRUE(existe(exe));
  EXPECT_EQ(config::raiz_instalacao(), alvo / "apps" / "editor");
  EXPECT_EQ(registro_gravado()["editor"]["caminho"], exe.string());
}

// ---- moving between disks ----------------------------------------------

// Makes every rename fail as it does between two file systems.
void como_outro_disco(std::function<int(std::string_view, const fs::path&)> alem = nullptr) {
  plataforma::definir_injetor_de_falhas([alem](std::string_view op, const fs::path& p) {
    if (op == "mover") return EXDEV;
    return alem ? alem(op, p) : 0;
  });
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

TEST_F(Mudanca, AMoveThatFailsHalfWayPutsTheMovedAppsBack) {
  const fs::path velho = config::raiz_instalacao();
  app("alfa", "a");
  app("beta", "b");
  app("gama", "g");
  const Json registro_antes = registro_gravado();
  // The second disk fills up during the second app.
  como_outro_disco([&](std::string_view op, const fs::path& p) {
    return op == "copiar" && p.filename() == "a.txt" && p.parent_path().parent_path().filename() == "beta" ? ENOSPC
                                                                                                            : 0;
  });
  const fs::path novo = raiz_teste / "disco";
  try {
    escolher_raiz(novo.string());
    FAIL() << "a falha no meio da mudanca foi dada como sucesso";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_space_on_device);
  }
  for (const std::string id : {"alfa", "beta", "gama"}) {
    EXPECT_TRUE(existe(velho / "apps" / id / "bin" / id)) << id;
    EXPECT_FALSE(existe(novo / "apps" / id)) << id;
  }
  EXPECT_EQ(ler_texto(velho / "apps" / "alfa" / "dados" / "a.txt"), "a");
  EXPECT_FALSE(tem_preferencias());
  EXPECT_EQ(registro_gravado(), registro_antes);
  EXPECT_EQ(config::raiz_instalacao(), velho);
  for (const std::string id : {"alfa", "beta", "gama"}) {
    EXPECT_EQ(estado_de(catalogo::biblioteca(), id), catalogo::INSTALADO) << id;
  }
}

TEST_F(Mudanca, APreferenceThatCannotBeWrittenPutsTheMovedAppsBack) {
  const fs::path velho = config::raiz_instalacao();
  app("alfa");
  app("beta");
  plataforma::definir_injetor_de_falhas([&](std::string_view op, const fs::path& p) {
    return op == "abrir" && p == config::preferencias_path() ? EIO : 0;
  });
  EXPECT_THROW(escolher_raiz((raiz_teste / "disco").string()), std::system_error);
  EXPECT_TRUE(existe(velho / "apps" / "alfa" / "bin" / "alfa"));
  EXPECT_TRUE(existe(velho / "apps" / "beta" / "bin" / "beta"));
  EXPECT_FALSE(existe(raiz_teste / "disco" / "apps" / "alfa"));
  EXPECT_FALSE(existe(config::dados_dir() / "preferencias.tmp"));
  EXPECT_FALSE(tem_preferencias());
}

TEST_F(Mudanca, ARegistryThatCannotBeWrittenRestoresThePreferenceAndTheFolders) {
  const fs::path antes = raiz_teste / "antes";
  escolher_raiz(antes.string());
  config::_gravar_json(config::preferencias_path(),
                       Json{{"pasta_apps", antes.string()}, {"tema", "escuro"}});
  app("alfa");
  const Json registro_antes = registro_gravado();
  plataforma::definir_injetor_de_falhas([&](std::string_view op, const fs::path& p) {
    return op == "renomear" && p == config::registro_path() ? EROFS : 0;
  });
  EXPECT_THROW(escolher_raiz((raiz_teste / "depois").string()), std::system_error);
  EXPECT_EQ(config::ler_preferencias(), (Json{{"pasta_apps", antes.string()}, {"tema", "escuro"}}));
  EXPECT_TRUE(existe(antes / "apps" / "alfa" / "bin" / "alfa"));
  EXPECT_FALSE(existe(raiz_teste / "depois" / "apps" / "alfa"));
  EXPECT_EQ(registro_gravado(), registro_antes);
}

TEST_F(Mudanca, AFolderThatCannotGoBackStaysWhereItIsAndTheLogSaysWhere) {
  const fs::path velho = config::raiz_instalacao();
  app("alfa");
  app("beta");
  registro_log::preparar();
  const fs::path novo = raiz_teste / "disco";
  // beta cannot move; alfa moved and then cannot come back either.
  plataforma::definir_injetor_de_falhas([&](std::string_view op, const fs::path& p) {
    if (op != "mover") return 0;
    if (p.filename() == "beta") return EACCES;
    return p.parent_path() == novo / "apps" ? EACCES : 0;
  });
  EXPECT_THROW(escolher_raiz(novo.string()), std::system_error);
  // Nothing is deleted to recover: alfa is whole at the new place.
  EXPECT_TRUE(existe(novo / "apps" / "alfa" / "bin" / "alfa"));
  EXPECT_TRUE(existe(velho / "apps" / "beta" / "bin" / "beta"));
  const std::string log = ler_texto(registro_log::caminho());
  EXPECT_NE(log.find("nao consegui devolver " + (novo / "apps" / "alfa").string() + " para " +
                     (velho / "apps" / "alfa").string()),
            std::string::npos)
      << log;
}

TEST_F(Mudanca, AnInstallCannotStartWhileTheFolderMoves) {
  app("editor");
  std::mutex m;
  std::condition_variable cv;
  bool dentro = false, soltar = false;
  plataforma::definir_injetor_de_falhas([&](std::string_view op, const fs::path&) {
    if (op == "mover") {
      std::unique_lock<std::mutex> trava(m);
      dentro = true;
      cv.notify_all();
      cv.wait(trava, [&] { return soltar; });
    }
    return 0;
  });
  std::thread mudanca([&] { escolher_raiz((raiz_teste / "disco").string()); });
  {
    std::unique_lock<std::mutex> trava(m);
    ASSERT_TRUE(cv.wait_for(trava, std::chrono::seconds(10), [&] { return dentro; }));
  }
  EXPECT_EQ(teste::mensagem_de([] { iniciar("editor"); }), MSG_MUDANDO_PASTA);
  {
    std::lock_guard<std::mutex> trava(m);
    soltar = true;
  }
  cv.notify_all();
  mudanca.join();
  plataforma::definir_injetor_de_falhas(nullptr);
  // Once the move is over, installs may start again (this one fails on its
  // origin, which does not matter here).
  EXPECT_NO_THROW(iniciar("editor"));
  for (int i = 0; i < 1000 && !_terminou(em_andamento()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// ---- the preference file ------------------------------------------------

TEST_F(Mudanca, ThePreferenceIsWrittenThroughItsTemporaryFileAndKeepsTheOtherKeys) {
  config::_gravar_json(config::preferencias_path(), Json{{"tema", "escuro"}, {"nome", "Zé"}});
  const fs::path temporario = config::dados_dir() / "preferencias.tmp";
  // What an interrupted earlier write left behind is simply replaced.
  gravar_texto(temporario, "lixo de uma gravacao interrompida, mais longo que o texto novo");
  _gravar_preferencia("pasta_apps", "/d/Zavudiv");
  EXPECT_EQ(ler_texto(config::preferencias_path()),
            "{\n  \"tema\": \"escuro\",\n  \"nome\": \"Zé\",\n  \"pasta_apps\": \"/d/Zavudiv\"\n}");
  EXPECT_FALSE(existe(temporario));

  // The temporary file has that name: when the name is taken by a folder, or
  // by a link that would redirect the write, nothing is written anywhere.
  fs::create_directory(temporario);
  EXPECT_THROW(_gravar_preferencia("pasta_apps", "/e"), std::system_error);
  fs::remove(temporario);
  gravar_texto(raiz_teste / "alheio.txt", "alheio");
  fs::create_symlink(raiz_teste / "alheio.txt", temporario);
  EXPECT_THROW(_gravar_preferencia("pasta_apps", "/e"), std::system_error);
  EXPECT_EQ(ler_texto(raiz_teste / "alheio.txt"), "alheio");
  fs::remove(temporario);

  // A failed rename leaves the old file whole and no temporary file behind.
  plataforma::definir_injetor_de_falhas([](std::string_view op, const fs::path&) {
    return op == "renomear" ? EIO : 0;
  });
  EXPECT_THROW(_gravar_preferencia("pasta_apps", "/e"), std::system_error);
  EXPECT_EQ(config::ler_preferencias()["pasta_apps"], "/d/Zavudiv");
  EXPECT_FALSE(existe(temporario));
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
  EXPECT_EQ(escolher_raiz(novo.string()), (Json{{"pasta", novo.string()}, {"movidos", 2}}));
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
  EXPECT_THROW(escolher_raiz((disco / "Zavudiv").string()), std::system_error);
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
