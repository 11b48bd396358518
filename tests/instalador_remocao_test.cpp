// Removing apps and moving the apps folder, on real folders: what goes, what
// stays, and that the folders, the preference and the registry always agree.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
using registro_log::fmt;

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
  const std::string outra_grafia = (local / "." / "Zavudiv").string();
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
    EXPECT_EQ(escolher_raiz(c.digitado),
              (Json{{"pasta", c.pasta}, {"movidos", 0}, {"pasta_apps", config::apps_dir().string()}}))
        << c.digitado;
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

TEST_F(Mudanca, AFolderInsideTheCurrentRootIsRefusedAndNothingIsCreated) {
  app("editor");
  const fs::path dentro = config::raiz_instalacao() / "sub" / "pasta";
  EXPECT_EQ(mensagem_de(dentro.string()), MSG_DENTRO_DA_ATUAL);
  EXPECT_FALSE(existe(config::raiz_instalacao() / "sub"));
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
    return op == "abrir" && p.filename() == ARQUIVO_DE_TESTE ? EACCES : 0;
  });
  const fs::path funda = protegida / "a" / "b";
  EXPECT_EQ(mensagem_de(funda.string()),
            "Nao consigo escrever em " + funda.string() + " (Permission denied). Escolha outra pasta.");
  // The folders the probe made for it go again with the refusal.
  EXPECT_FALSE(existe(protegida));
  EXPECT_FALSE(tem_preferencias());
}

// What the page shows before it asks: the final apps folder, what would move
// and how much it holds, the room where it goes; nothing moves or is made.
TEST_F(Mudanca, APreviewSaysWhatWouldMoveAndWhereAndChangesNothing) {
  app("alfa", "12345");      // 10 + 5 bytes
  app("zeta", "1234567890");  // 10 + 10 bytes
  gravar_texto(config::apps_dir() / "solto" / "x.txt", "de outra pessoa");  // not ours: stays, not counted
  const fs::path novo = raiz_teste / "disco" / "Zavudiv";
  const Json previa = previa_da_mudanca(novo.string() + "/");
  EXPECT_EQ(previa["pasta"], novo.string() + "/");
  EXPECT_EQ(previa["pasta_apps"], (novo / "apps").string());
  EXPECT_EQ(previa["mesma"], false);
  EXPECT_EQ(previa["quantos"], 2);
  EXPECT_EQ(previa["tamanho"], 35);
  ASSERT_TRUE(previa["livre"].is_number_integer()) << previa;
  EXPECT_GT(previa["livre"].get<std::int64_t>(), 0);
  EXPECT_FALSE(existe(raiz_teste / "disco"));
  EXPECT_FALSE(tem_preferencias());
  EXPECT_TRUE(existe(config::apps_dir() / "alfa" / "bin" / "alfa"));

  // The current root: nothing would move.
  const Json mesma = previa_da_mudanca(config::raiz_instalacao().string());
  EXPECT_EQ(mesma["mesma"], true);
  EXPECT_EQ(mesma["quantos"], 0);
  EXPECT_EQ(mesma["pasta_apps"], config::apps_dir().string());

  // What the move refuses, the preview refuses the same way.
  for (const std::string& caminho : {std::string("relativa/pasta"), (config::raiz_instalacao() / "sub").string()}) {
    EXPECT_EQ(teste::mensagem_de([&] { previa_da_mudanca(caminho); }), mensagem_de(caminho)) << caminho;
  }
  EXPECT_FALSE(existe(config::raiz_instalacao() / "sub"));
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
  gravar_texto(velho / "temp" / "alfa.zip", "parcial");
  gravar_texto(velho / "temp" / "zeta-novo" / "bin" / "zeta", "meio extraido");

  std::vector<std::string> ordem;
  plataforma::definir_injetor_de_falhas([&](std::string_view op, const fs::path& p) {
    if (op == "mover") ordem.push_back(p.filename().string());
    return 0;
  });
  const fs::path novo = raiz_teste / "disco" / "Zavudiv";
  EXPECT_EQ(escolher_raiz(novo.string()),
            (Json{{"pasta", novo.string()}, {"movidos", 2}, {"pasta_apps", (novo / "apps").string()}}));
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

TEST_F(Mudanca, AFolderOfTheAppsNameAtTheTargetIsReplacedOnlyWhenItIsAnEarlierInstall) {
  const fs::path velho = config::raiz_instalacao();
  app("alfa", "a");
  app("editor", "novo");

  // Not an earlier install of the app: the move refuses before anything
  // moves (alfa comes first) and names the folder.
  const fs::path com_notas = raiz_teste / "com-notas";
  gravar_texto(com_notas / "apps" / "editor" / "notas.txt", "minhas");
  const fs::path com_arquivo = raiz_teste / "com-arquivo";
  gravar_texto(com_arquivo / "apps" / "editor", "um arquivo");
  const fs::path com_link = raiz_teste / "com-link";
  fs::create_directories(com_link / "apps");
  fs::create_directory_symlink(raiz_teste / "home", com_link / "apps" / "editor");
  for (const fs::path& alvo : {com_notas, com_arquivo, com_link}) {
    EXPECT_EQ(mensagem_de(alvo.string()), fmt(MSG_PASTA_OCUPADA, (alvo / "apps" / "editor").c_str()));
    EXPECT_FALSE(existe(alvo / "apps" / "alfa")) << alvo;
  }
  EXPECT_EQ(ler_texto(com_notas / "apps" / "editor" / "notas.txt"), "minhas");
  EXPECT_TRUE(existe(velho / "apps" / "alfa" / "bin" / "alfa"));
  EXPECT_TRUE(existe(velho / "apps" / "editor" / "bin" / "editor"));
  EXPECT_FALSE(tem_preferencias());

  // An earlier install (it holds the app's executable) gives way; other
  // folders at the target stay.
  const fs::path alvo = raiz_teste / "alvo";
  gravar_texto(alvo / "apps" / "editor" / "bin" / "editor", "versao velha");
  gravar_texto(alvo / "apps" / "editor" / "velho.txt", "velho");
  gravar_texto(alvo / "apps" / "outro" / "x.txt", "de outro");
  EXPECT_EQ(escolher_raiz(alvo.string())["movidos"], 2);
  EXPECT_EQ(conteudo_de(alvo / "apps" / "editor"),
            (std::set<std::string>{"bin", "bin/editor", "dados", "dados/a.txt"}));
  EXPECT_EQ(ler_texto(alvo / "apps" / "editor" / "dados" / "a.txt"), "novo");
  EXPECT_EQ(ler_texto(alvo / "apps" / "outro" / "x.txt"), "de outro");

  // An empty folder of that name loses nothing and is taken.
  const fs::path vazio = raiz_teste / "vazio";
  fs::create_directories(vazio / "apps" / "editor");
  EXPECT_EQ(escolher_raiz(vazio.string())["movidos"], 2);
  EXPECT_EQ(ler_texto(vazio / "apps" / "editor" / "dados" / "a.txt"), "novo");
}

TEST_F(Mudanca, TargetsWhoseAppsOrTempFolderMeetTheCurrentAppsFolderAreRefused) {
  // The current root and the chosen folder: the new apps or temporary folder
  // would be the current root itself, or hold it.
  const struct {
    std::string raiz, alvo;
  } casos[] = {
      {"c1/d/apps", "c1/d"},
      {"c2/d/temp", "c2/d"},
      {"c3/d/apps/editor", "c3/d"},
      {"c4/d/temp/x", "c4/d"},
  };
  for (const auto& c : casos) {
    const fs::path raiz = raiz_teste / c.raiz;
    config::_gravar_json(config::preferencias_path(), Json{{"pasta_apps", raiz.string()}});
    // Apps named like the folders a move makes.
    std::vector<fs::path> executaveis;
    for (const std::string id : {"apps", "editor", "temp"}) executaveis.push_back(app(id, id));
    const Json registro_antes = registro_gravado();
    EXPECT_EQ(mensagem_de((raiz_teste / c.alvo).string()), MSG_SOBREPOSTA) << c.raiz;
    for (const auto& exe : executaveis) EXPECT_TRUE(existe(exe)) << c.raiz << " " << exe;
    EXPECT_EQ(config::ler_preferencias()["pasta_apps"], raiz.string());
    EXPECT_EQ(registro_gravado(), registro_antes);
  }
}

TEST_F(Mudanca, TheUsersOwnFoldersAtHomeStayWhereTheyAreAndAreNeverReplaced) {
  const fs::path casa = raiz_teste / "home";
  gravar_texto(casa / "apps" / "notas" / "minhas-notas.txt", "minhas notas");
  gravar_texto(casa / "apps" / "fotos" / "ferias.jpg", "foto");
  gravar_texto(casa / "temp" / "tese-final.docx", "tese");
  const fs::path velho = config::raiz_instalacao();
  app("alfa", "a");
  app("notas", "app de notas");

  // "~/apps/notas" is the user's: the move is refused and nothing moves.
  EXPECT_EQ(mensagem_de("~"), fmt(MSG_PASTA_OCUPADA, (casa / "apps" / "notas").c_str()));
  EXPECT_EQ(conteudo_de(casa / "apps" / "notas"), (std::set<std::string>{"minhas-notas.txt"}));
  EXPECT_TRUE(existe(velho / "apps" / "alfa" / "bin" / "alfa"));
  EXPECT_FALSE(existe(casa / "apps" / "alfa"));
  EXPECT_FALSE(tem_preferencias());

  // Once the user has put that folder aside, the apps move in beside the
  // user's folders.
  fs::rename(casa / "apps" / "notas", casa / "apps" / "notas-minhas");
  EXPECT_EQ(escolher_raiz("~")["movidos"], 2);
  EXPECT_EQ(ler_texto(casa / "apps" / "notas" / "dados" / "a.txt"), "app de notas");

  // Moving on: the user's folders stay, and of "~/temp" only the installer's
  // own entries go.
  gravar_texto(casa / "temp" / "notas-novo" / "bin" / "notas", "extraindo");
  gravar_texto(casa / "temp" / "notas-antigo" / "dados" / "a.txt", "versao anterior");
  for (const std::string nome : {"notas.zip", "notas.zip.p01", "notas.zip.p02", "notas.zip.juntando", "notas.zip.origem",
                                 "notas.zip.p01.origem", "alfa.zip"}) {
    gravar_texto(casa / "temp" / nome, "pacote");
  }
  for (const std::string nome : {"notas.zip.bak", "notas-novo.txt", "fotos.zip", "notas.zip.pdf", "notas.origem"}) {
    gravar_texto(casa / "temp" / nome, "do usuario");
  }
  const fs::path disco = raiz_teste / "disco";
  EXPECT_EQ(escolher_raiz(disco.string())["movidos"], 2);
  EXPECT_EQ(conteudo_de(casa / "apps"),
            (std::set<std::string>{"fotos", "fotos/ferias.jpg", "notas-minhas", "notas-minhas/minhas-notas.txt"}));
  EXPECT_FALSE(existe(disco / "apps" / "fotos"));
  EXPECT_EQ(conteudo_de(casa / "temp"), (std::set<std::string>{"tese-final.docx", "notas.zip.bak", "notas-novo.txt",
                                                               "fotos.zip", "notas.zip.pdf", "notas.origem"}));
  const Json biblioteca = catalogo::biblioteca();
  EXPECT_EQ(estado_de(biblioteca, "alfa"), catalogo::INSTALADO);
  EXPECT_EQ(estado_de(biblioteca, "notas"), catalogo::INSTALADO);
}

TEST_F(Mudanca, AFolderWithARecordOrACatalogEntryMovesAndAnyOtherStays) {
  const fs::path velho = config::raiz_instalacao();
  app("listado");
  // Only a record (the catalog no longer lists it) and only an entry (a
  // folder without a record, such as an app whose record was lost).
  gravar_texto(velho / "apps" / "so-registro" / "x", "r");
  registro["so-registro"] = Json{{"versao", "1"}, {"caminho", (velho / "apps" / "so-registro" / "x").string()}};
  config::gravar_registro(registro);
  listar(Json{{"id", "so-catalogo"}});
  gravar_texto(velho / "apps" / "so-catalogo" / "y", "c");
  gravar_texto(velho / "apps" / "alheia" / "z", "do usuario");
  const fs::path novo = raiz_teste / "disco";
  EXPECT_EQ(escolher_raiz(novo.string())["movidos"], 3);
  EXPECT_EQ(conteudo_de(novo / "apps"),
            (std::set<std::string>{"listado", "listado/bin", "listado/bin/listado", "listado/dados",
                                   "listado/dados/a.txt", "so-catalogo", "so-catalogo/y", "so-registro",
                                   "so-registro/x"}));
  EXPECT_EQ(conteudo_de(velho / "apps"), (std::set<std::string>{"alheia", "alheia/z"}));
  EXPECT_EQ(registro_gravado()["so-registro"]["caminho"], (novo / "apps" / "so-registro" / "x").string());
}

TEST_F(Mudanca, ARootWithoutAnAppsFolderMovesNothingButIsChosen) {
  const fs::path alvo = raiz_teste / "alvo";
  fs::remove_all(config::raiz_instalacao() / "apps");
  EXPECT_EQ(escolher_raiz(alvo.string()),
            (Json{{"pasta", alvo.string()}, {"movidos", 0}, {"pasta_apps", (alvo / "apps").string()}}));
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
  } catch (const ZavudivError& e) {
    // The full disk is the target's, and the message names it.
    EXPECT_EQ(std::string(e.what()), registro_log::fmt(MSG_DESTINO_CHEIO, novo.string().c_str()));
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

// ---- removing while installing --------------------------------------------

TEST_F(Remocao, RemovingAnAppWhileItInstallsIsRefusedAndTheInstallKeepsItsResult) {
  const fs::path exe = app("editor", "v1");
  app("outro");
  const fs::path origem = raiz_teste / "origem-editor";
  gravar_texto(origem / "bin" / "editor", "#!/bin/sh\n");
  gravar_texto(origem / "dados" / "a.txt", "v2");
  for (auto& entrada : catalogo) {
    if (entrada["id"] != "editor") continue;
    entrada["origem"] = Json{{"tipo", "pasta"}, {"caminho", origem.string()}};
    entrada["versao"] = "2";
    entrada["tamanho_bytes"] = 1;
  }
  publicar();
  // The install is held at its space check until let go.
  std::atomic<bool> soltar{false};
  _definir_medidor_de_espaco([&](const fs::path&) -> std::uintmax_t {
    while (!soltar.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::uintmax_t{1} << 40;
  });
  iniciar("editor");
  EXPECT_EQ(teste::mensagem_de([] { desinstalar("editor"); }), MSG_INSTALACAO_EM_ANDAMENTO);
  EXPECT_EQ(teste::mensagem_de([] { conferir_remocao("editor"); }), MSG_INSTALACAO_EM_ANDAMENTO);
  EXPECT_TRUE(existe(exe));
  EXPECT_TRUE(registro_gravado().contains("editor"));
  // Another app may go meanwhile.
  EXPECT_NO_THROW(desinstalar("outro"));
  soltar = true;
  ASSERT_TRUE(teste::esperar_ate([] { return _terminou(em_andamento()); }, 30));
  _definir_medidor_de_espaco(nullptr);
  EXPECT_TRUE(em_andamento()->concluido.load()) << em_andamento()->para_json().dump();
  EXPECT_EQ(ler_texto(config::apps_dir() / "editor" / "dados" / "a.txt"), "v2");
  EXPECT_EQ(registro_gravado()["editor"]["versao"], "2");
  EXPECT_FALSE(registro_gravado().contains("outro"));
  // Once the install is over, the removal goes ahead.
  EXPECT_NO_THROW(desinstalar("editor"));
  EXPECT_FALSE(existe(config::apps_dir() / "editor"));
}

TEST_F(Remocao, AnInstallOfTheAppBeingRemovedIsRefusedWhileOthersMayStart) {
  app("editor");
  app("outro");
  std::mutex m;
  std::condition_variable cv;
  bool dentro = false, soltar = false;
  plataforma::definir_injetor_de_falhas([&](std::string_view op, const fs::path&) {
    if (op == "apagar") {
      std::unique_lock<std::mutex> trava(m);
      dentro = true;
      cv.notify_all();
      cv.wait(trava, [&] { return soltar; });
    }
    return 0;
  });
  std::thread remocao([&] { desinstalar("editor"); });
  {
    std::unique_lock<std::mutex> trava(m);
    ASSERT_TRUE(cv.wait_for(trava, std::chrono::seconds(10), [&] { return dentro; }));
  }
  EXPECT_EQ(teste::mensagem_de([] { iniciar("editor"); }), MSG_REMOVENDO);
  {
    std::lock_guard<std::mutex> trava(m);
    soltar = true;
  }
  cv.notify_all();
  remocao.join();
  plataforma::definir_injetor_de_falhas(nullptr);
  EXPECT_FALSE(registro_gravado().contains("editor"));
  // The bracket is over: an install of it may start again (it then fails on
  // its origin, which does not matter here).
  EXPECT_NO_THROW(iniciar("editor"));
  ASSERT_TRUE(teste::esperar_ate([] { return _terminou(em_andamento()); }, 30));
}

// ---- messages of this system ------------------------------------------------

TEST(MensagensDoSistema, PathAndRemovalMessagesNameThisSystemsWays) {
  EXPECT_EQ(MSG_CAMINHO_COMPLETO, "Informe o caminho completo, como /mnt/dados/Zavudiv.");
  EXPECT_EQ(MSG_EXTERNO,
            "Este aplicativo foi instalado por fora da Zavudiv. Remova pelo gerenciador de pacotes do sistema.");
}

// ---- a move cut short by a kill ---------------------------------------------

// Where each kill lands, the move is run in a child process that the kill
// ends; the test then starts over as the next run would.
class MudancaInterrompida : public Mudanca {
 public:
  static constexpr int MORRER = -1;
  using Acao = std::function<int(std::string_view op, const fs::path& p)>;

 protected:

  void SetUp() override {
    Mudanca::SetUp();
    velho = config::raiz_instalacao();
    novo = raiz_teste / "disco" / "Zavudiv";
    for (const auto& [id, conteudo] : conteudos) app(id, conteudo);
    // The installer's leftovers in the old temporary folder.
    gravar_texto(velho / "temp" / "alfa.zip", "parcial");
    gravar_texto(velho / "temp" / "beta-novo" / "x", "meio");
    antes = registro_gravado();
  }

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

  // Folders, preference and registry agree: every app whole at one place.
  void conferir_um_lado(bool no_novo, const std::string& caso) {
    const fs::path aqui = (no_novo ? novo : velho) / "apps";
    const fs::path la = (no_novo ? velho : novo) / "apps";
    for (const auto& [id, conteudo] : conteudos) {
      EXPECT_EQ(conteudo_de(aqui / id), (std::set<std::string>{"bin", "bin/" + id, "dados", "dados/a.txt"}))
          << caso << " " << id;
      EXPECT_EQ(ler_texto(aqui / id / "dados" / "a.txt"), conteudo) << caso << " " << id;
      EXPECT_FALSE(existe(la / id)) << caso << " " << id;
    }
    EXPECT_FALSE(existe(diario_da_mudanca_path())) << caso;
    if (no_novo) {
      EXPECT_EQ(config::ler_preferencias()["pasta_apps"], novo.string()) << caso;
      for (const auto& [id, conteudo] : conteudos) {
        EXPECT_EQ(registro_gravado()[id]["caminho"], (aqui / id / "bin" / id).string()) << caso;
      }
      EXPECT_FALSE(existe(velho / "temp")) << caso;
    } else {
      EXPECT_FALSE(config::ler_preferencias().contains("pasta_apps")) << caso;
      EXPECT_EQ(registro_gravado(), antes) << caso;
    }
    catalogo::esquecer_memoria();
    const Json biblioteca = catalogo::biblioteca();
    for (const auto& [id, conteudo] : conteudos) EXPECT_EQ(estado_de(biblioteca, id), catalogo::INSTALADO) << caso;
  }

  const std::vector<std::pair<std::string, std::string>> conteudos = {
      {"alfa", "a"}, {"beta", std::string(5000, 'b')}, {"gama", "g"}};
  fs::path velho, novo;
  Json antes;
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

TEST_F(MudancaInterrompida, AnUnreadableJournalIsSetAsideAndChangesNothing) {
  registro_log::preparar();
  gravar_texto(diario_da_mudanca_path(), "{ cortado no mei");
  EXPECT_TRUE(retomar_mudanca_interrompida());
  EXPECT_FALSE(existe(diario_da_mudanca_path()));
  conferir_um_lado(false, "diario ilegivel");
}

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
