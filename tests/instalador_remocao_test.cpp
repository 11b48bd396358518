// Removing apps and moving the apps folder, on real folders: what goes, what
// stays, and that the folders, the preference and the registry always agree.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, as the HTTP library wants
#include <windows.h>
#endif

#include "instalador_remocao_de_teste.h"

namespace zavudiv::instalador {
namespace {

using namespace teste_remocao;
using Remocao = RemocaoBase;
using Mudanca = MudancaBase;
using MudancaInterrompida = MudancaInterrompidaBase;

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
              {"instalacoes_existentes", Json::array({texto(fora)})},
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


#ifdef _WIN32
// Windows marks a file or folder read-only with an attribute, not with rights:
// it stops a plain delete, yet the owner may clear it. A removal clears it,
// so that an app that ships read-only files still goes whole.
void marcar_somente_leitura(const fs::path& caminho) {
  const DWORD atributos = GetFileAttributesW(caminho.c_str());
  ASSERT_NE(atributos, INVALID_FILE_ATTRIBUTES) << texto(caminho);
  ASSERT_TRUE(SetFileAttributesW(caminho.c_str(), atributos | FILE_ATTRIBUTE_READONLY)) << texto(caminho);
}

bool somente_leitura(const fs::path& caminho) {
  const DWORD atributos = GetFileAttributesW(caminho.c_str());
  return atributos != INVALID_FILE_ATTRIBUTES && (atributos & FILE_ATTRIBUTE_READONLY) != 0;
}

TEST_F(Remocao, ReadOnlyFilesGoWithTheAppOnWindows) {
  const fs::path exe = app("editor");
  app("outro");
  const fs::path pasta = exe.parent_path().parent_path();
  marcar_somente_leitura(pasta / "dados" / "a.txt");
  marcar_somente_leitura(exe);
  ASSERT_TRUE(somente_leitura(pasta / "dados" / "a.txt"));
  desinstalar("editor");
  EXPECT_FALSE(existe(pasta));
  EXPECT_FALSE(registro_gravado().contains("editor"));
  EXPECT_TRUE(existe(config::apps_dir() / "outro" / "bin" / "outro"));
}
#endif

TEST_F(Remocao, AnAppWithoutAFolderLosesOnlyItsRecord) {
  const fs::path exe = app("editor");
  app("outro");
  fs::remove_all(exe.parent_path().parent_path());
  // The record names a path outside the data folder that is still there, so
  // the registry's pruning cannot be what removes it.
  registro["editor"]["caminho"] = texto(raiz_teste / "home");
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

TEST_F(Mudanca, ARelativeOrEmptyPathIsRefused) {
  for (const std::string caminho : {"", "   ", "\"\"", " \" \" ", "pasta/relativa", "./x", "~outro/x", "C:"}) {
    EXPECT_EQ(mensagem_de(caminho), MSG_CAMINHO_COMPLETO) << "[" << caminho << "]";
  }
  EXPECT_FALSE(tem_preferencias());
}

TEST_F(Mudanca, TheCurrentRootWrittenAnotherWayMovesNothingAndWritesNothing) {
  app("editor");
  const std::string atual = texto(config::raiz_instalacao());
  const std::string outra_grafia = texto(local / "." / "Zavudiv");
  struct Caso {
    std::string digitado, pasta;
  } casos[] = {
      {atual, atual},
      {atual + "/", atual + "/"},
      {atual + "/./", atual + "/./"},
      {atual + "/apps/..", atual + "/apps/.."},
      {outra_grafia, outra_grafia},
      {"  \"" + atual + "\"  ", atual},
      {"\t\"" + atual + "/\"\xc2\xa0\n", atual + "/"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(escolher_raiz(c.digitado),
              (Json{{"pasta", c.pasta}, {"movidos", 0}, {"pasta_apps", texto(config::apps_dir())}}))
        << c.digitado;
  }
  EXPECT_FALSE(tem_preferencias());
  EXPECT_TRUE(existe(config::apps_dir() / "editor" / "bin" / "editor"));
}

// Links are made apart: where the system cannot show one, the test says so.
TEST_F(Mudanca, TheCurrentRootThroughALinkMovesNothingAndWritesNothing) {
  if (const std::string motivo = teste::sem_links_simbolicos(); !motivo.empty()) GTEST_SKIP() << motivo;
  app("editor");
  const std::string atual = texto(config::raiz_instalacao());
  fs::create_directory_symlink(atual, raiz_teste / "atalho");
  const std::string atalho = texto(raiz_teste / "atalho");
  EXPECT_EQ(escolher_raiz(atalho),
            (Json{{"pasta", atalho}, {"movidos", 0}, {"pasta_apps", texto(config::apps_dir())}}));
  EXPECT_FALSE(tem_preferencias());
  EXPECT_TRUE(existe(config::apps_dir() / "editor" / "bin" / "editor"));
}

TEST_F(Mudanca, TheHomeFolderSignIsExpanded) {
  const fs::path casa = raiz_teste / "home";
  const Json r = escolher_raiz("~/Jogos/Zavudiv");
  // The home folder takes the sign's place; the rest stays as typed.
  EXPECT_EQ(r["pasta"], texto(casa) + "/Jogos/Zavudiv");
  EXPECT_EQ(plataforma::caminho_do_texto(r["pasta"].get<std::string>()), casa / "Jogos" / "Zavudiv");
  EXPECT_EQ(config::ler_preferencias()["pasta_apps"], texto(casa) + "/Jogos/Zavudiv");
}

#ifdef _WIN32
// On Windows the sign is as often followed by the system's own separator.
TEST_F(Mudanca, TheHomeFolderSignBeforeABackslashIsExpandedOnWindows) {
  const fs::path casa = raiz_teste / "home";
  const Json r = escolher_raiz("~\\Jogos\\Zavudiv");
  EXPECT_EQ(r["pasta"], texto(casa / "Jogos" / "Zavudiv"));
  EXPECT_EQ(config::ler_preferencias()["pasta_apps"], texto(casa / "Jogos" / "Zavudiv"));
  EXPECT_TRUE(fs::is_directory(casa / "Jogos" / "Zavudiv"));
}
#endif

TEST_F(Mudanca, AFolderInsideTheCurrentRootIsRefusedAndNothingIsCreated) {
  app("editor");
  const fs::path dentro = config::raiz_instalacao() / "sub" / "pasta";
  EXPECT_EQ(mensagem_de(texto(dentro)), MSG_DENTRO_DA_ATUAL);
  EXPECT_FALSE(existe(config::raiz_instalacao() / "sub"));
  EXPECT_FALSE(tem_preferencias());
  EXPECT_TRUE(existe(config::apps_dir() / "editor" / "bin" / "editor"));
}

TEST_F(Mudanca, AFolderThatCannotBeWrittenIsRefusedWithTheSystemsReason) {
  gravar_texto(raiz_teste / "arquivo", "x");
  const std::string sob_arquivo = texto(raiz_teste / "arquivo" / "apps");
  EXPECT_EQ(mensagem_de(sob_arquivo),
            "Nao consigo escrever em " + sob_arquivo + " (Not a directory). Escolha outra pasta.");

  const fs::path protegida = raiz_teste / "protegida";
  plataforma::definir_injetor_de_falhas([&](std::string_view op, const fs::path& p) {
    return op == "abrir" && p.filename() == ARQUIVO_DE_TESTE ? EACCES : 0;
  });
  const fs::path funda = protegida / "a" / "b";
  EXPECT_EQ(mensagem_de(texto(funda)),
            "Nao consigo escrever em " + texto(funda) + " (Permission denied). Escolha outra pasta.");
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
  const Json previa = previa_da_mudanca(texto(novo) + "/");
  EXPECT_EQ(previa["pasta"], texto(novo) + "/");
  EXPECT_EQ(previa["pasta_apps"], texto(novo) + "/apps");
  EXPECT_EQ(previa["mesma"], false);
  EXPECT_EQ(previa["quantos"], 2);
  EXPECT_EQ(previa["tamanho"], 35);
  ASSERT_TRUE(previa["livre"].is_number_integer()) << previa;
  EXPECT_GT(previa["livre"].get<std::int64_t>(), 0);
  EXPECT_FALSE(existe(raiz_teste / "disco"));
  EXPECT_FALSE(tem_preferencias());
  EXPECT_TRUE(existe(config::apps_dir() / "alfa" / "bin" / "alfa"));

  // The current root: nothing would move.
  const Json mesma = previa_da_mudanca(texto(config::raiz_instalacao()));
  EXPECT_EQ(mesma["mesma"], true);
  EXPECT_EQ(mesma["quantos"], 0);
  EXPECT_EQ(mesma["pasta_apps"], texto(config::apps_dir()));

  // What the move refuses, the preview refuses the same way.
  for (const std::string& caminho : {std::string("relativa/pasta"), texto(config::raiz_instalacao() / "sub")}) {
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
  registro["fantasma"] = Json{{"versao", "1"}, {"caminho", texto(velho / "apps" / "fantasma" / "f")}};
  registro["fora"] = Json{{"versao", "1"}, {"caminho", texto(raiz_teste / "home")}};
  registro["sem-caminho"] = Json{{"versao", "1"}};
  config::gravar_registro(registro);
  gravar_texto(velho / "apps" / "solto.txt", "fica");
  gravar_texto(velho / "temp" / "alfa.zip", "parcial");
  gravar_texto(velho / "temp" / "zeta-novo" / "bin" / "zeta", "meio extraido");

  std::vector<std::string> ordem;
  plataforma::definir_injetor_de_falhas([&](std::string_view op, const fs::path& p) {
    if (op == "mover") ordem.push_back(texto(p.filename()));
    return 0;
  });
  const fs::path novo = raiz_teste / "disco" / "Zavudiv";
  EXPECT_EQ(escolher_raiz(texto(novo)),
            (Json{{"pasta", texto(novo)}, {"movidos", 2}, {"pasta_apps", texto(novo / "apps")}}));
  EXPECT_EQ(ordem, (std::vector<std::string>{"alfa", "zeta"}));

  EXPECT_EQ(ler_texto(novo / "apps" / "alfa" / "dados" / "a.txt"), "a");
  EXPECT_EQ(ler_texto(novo / "apps" / "zeta" / "dados" / "a.txt"), "z");
  EXPECT_EQ(conteudo_de(velho / "apps"), (std::set<std::string>{"solto.txt"}));
  EXPECT_FALSE(existe(velho / "temp"));
  EXPECT_EQ(config::ler_preferencias()["pasta_apps"], texto(novo));
  EXPECT_EQ(config::raiz_instalacao(), novo);

  const Json r = registro_gravado();
  EXPECT_EQ(r["alfa"]["caminho"], texto(novo / "apps" / "alfa" / "bin" / "alfa"));
  EXPECT_EQ(r["zeta"]["caminho"], texto(novo / "apps" / "zeta" / "bin" / "zeta"));
  EXPECT_EQ(r["fantasma"]["caminho"], texto(novo / "apps" / "fantasma" / "f"));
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
  EXPECT_EQ(escolher_raiz(texto(primeiro))["movidos"], 1);
  EXPECT_EQ(escolher_raiz(texto(segundo))["movidos"], 1);
  EXPECT_TRUE(existe(segundo / "apps" / "editor" / "bin" / "editor"));
  EXPECT_FALSE(existe(primeiro / "apps" / "editor"));
  EXPECT_EQ(registro_gravado()["editor"]["caminho"], texto(segundo / "apps" / "editor" / "bin" / "editor"));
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
  for (const fs::path& alvo : {com_notas, com_arquivo}) {
    EXPECT_EQ(mensagem_de(texto(alvo)), fmt(MSG_PASTA_OCUPADA, texto(alvo / "apps" / "editor").c_str()));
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
  EXPECT_EQ(escolher_raiz(texto(alvo))["movidos"], 2);
  EXPECT_EQ(conteudo_de(alvo / "apps" / "editor"),
            (std::set<std::string>{"bin", "bin/editor", "dados", "dados/a.txt"}));
  EXPECT_EQ(ler_texto(alvo / "apps" / "editor" / "dados" / "a.txt"), "novo");
  EXPECT_EQ(ler_texto(alvo / "apps" / "outro" / "x.txt"), "de outro");

  // An empty folder of that name loses nothing and is taken.
  const fs::path vazio = raiz_teste / "vazio";
  fs::create_directories(vazio / "apps" / "editor");
  EXPECT_EQ(escolher_raiz(texto(vazio))["movidos"], 2);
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
    config::_gravar_json(config::preferencias_path(), Json{{"pasta_apps", texto(raiz)}});
    // Apps named like the folders a move makes.
    std::vector<fs::path> executaveis;
    for (const std::string id : {"apps", "editor", "temp"}) executaveis.push_back(app(id, id));
    const Json registro_antes = registro_gravado();
    EXPECT_EQ(mensagem_de(texto(raiz_teste / c.alvo)), MSG_SOBREPOSTA) << c.raiz;
    for (const auto& exe : executaveis) EXPECT_TRUE(existe(exe)) << c.raiz << " " << exe;
    EXPECT_EQ(config::ler_preferencias()["pasta_apps"], texto(raiz));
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
  EXPECT_EQ(mensagem_de("~"), fmt(MSG_PASTA_OCUPADA, texto(casa / "apps" / "notas").c_str()));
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
  EXPECT_EQ(escolher_raiz(texto(disco))["movidos"], 2);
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
  registro["so-registro"] = Json{{"versao", "1"}, {"caminho", texto(velho / "apps" / "so-registro" / "x")}};
  config::gravar_registro(registro);
  listar(Json{{"id", "so-catalogo"}});
  gravar_texto(velho / "apps" / "so-catalogo" / "y", "c");
  gravar_texto(velho / "apps" / "alheia" / "z", "do usuario");
  const fs::path novo = raiz_teste / "disco";
  EXPECT_EQ(escolher_raiz(texto(novo))["movidos"], 3);
  EXPECT_EQ(conteudo_de(novo / "apps"),
            (std::set<std::string>{"listado", "listado/bin", "listado/bin/listado", "listado/dados",
                                   "listado/dados/a.txt", "so-catalogo", "so-catalogo/y", "so-registro",
                                   "so-registro/x"}));
  EXPECT_EQ(conteudo_de(velho / "apps"), (std::set<std::string>{"alheia", "alheia/z"}));
  EXPECT_EQ(registro_gravado()["so-registro"]["caminho"], texto(novo / "apps" / "so-registro" / "x"));
}

// Names are UTF-8 text on every system: a user's folder named outside ASCII
// stays where it is, and a target named so takes the apps.
TEST_F(Mudanca, FoldersNamedOutsideAsciiAreHandledAsTheirOwnNames) {
  const fs::path velho = config::raiz_instalacao();
  app("alfa", "a");
  const fs::path alheia = velho / "apps" / plataforma::caminho_do_texto("Músicas 日");
  gravar_texto(alheia / "faixa.txt", "do usuario");
  const fs::path novo = raiz_teste / plataforma::caminho_do_texto("Çeu 日本");
  EXPECT_EQ(escolher_raiz(texto(novo)),
            (Json{{"pasta", texto(novo)}, {"movidos", 1}, {"pasta_apps", texto(novo / "apps")}}));
  EXPECT_EQ(ler_texto(novo / "apps" / "alfa" / "dados" / "a.txt"), "a");
  EXPECT_EQ(ler_texto(alheia / "faixa.txt"), "do usuario");
  EXPECT_EQ(conteudo_de(velho / "apps"), (std::set<std::string>{"Músicas 日", "Músicas 日/faixa.txt"}));
  EXPECT_EQ(registro_gravado()["alfa"]["caminho"], texto(novo / "apps" / "alfa" / "bin" / "alfa"));
  EXPECT_EQ(estado_de(catalogo::biblioteca(), "alfa"), catalogo::INSTALADO);
}

TEST_F(Mudanca, ARootWithoutAnAppsFolderMovesNothingButIsChosen) {
  const fs::path alvo = raiz_teste / "alvo";
  fs::remove_all(config::raiz_instalacao() / "apps");
  EXPECT_EQ(escolher_raiz(texto(alvo)),
            (Json{{"pasta", texto(alvo)}, {"movidos", 0}, {"pasta_apps", texto(alvo / "apps")}}));
  EXPECT_EQ(config::ler_preferencias()["pasta_apps"], texto(alvo));
}

TEST_F(Mudanca, AFolderThatHoldsTheCurrentRootIsAccepted) {
  const fs::path externa = raiz_teste / "externa";
  escolher_raiz(texto(externa / "interna"));
  app("editor");
  EXPECT_EQ(escolher_raiz(texto(externa))["movidos"], 1);
  EXPECT_TRUE(existe(externa / "apps" / "editor" / "bin" / "editor"));
  EXPECT_EQ(estado_de(catalogo::biblioteca(), "editor"), catalogo::INSTALADO);
}

// ---- moving between disks ----------------------------------------------


#ifdef _WIN32
// What Windows keeps of a file besides its bytes: the read-only mark and the
// times. A copy between disks carries both, and the read-only source still
// goes.
TEST_F(Mudanca, BetweenDisksTheFolderIsCopiedWithItsReadOnlyMarksAndTimesThenTheSourceGoes) {
  const fs::path exe = app("editor");
  const fs::path pasta = exe.parent_path().parent_path();
  fs::create_directories(pasta / "vazia");
  marcar_somente_leitura(pasta / "dados" / "a.txt");
  const auto hora = fs::last_write_time(exe);

  como_outro_disco();
  const fs::path novo = raiz_teste / "disco";
  EXPECT_EQ(escolher_raiz(texto(novo))["movidos"], 1);

  const fs::path copia = novo / "apps" / "editor";
  EXPECT_EQ(conteudo_de(copia), (std::set<std::string>{"bin", "bin/editor", "dados", "dados/a.txt", "vazia"}));
  EXPECT_TRUE(somente_leitura(copia / "dados" / "a.txt"));
  EXPECT_FALSE(somente_leitura(copia / "bin" / "editor"));
  EXPECT_EQ(ler_texto(copia / "dados" / "a.txt"), "dados");
  EXPECT_EQ(fs::last_write_time(copia / "bin" / "editor"), hora);
  EXPECT_FALSE(existe(pasta));
  EXPECT_EQ(estado_de(catalogo::biblioteca(), "editor"), catalogo::INSTALADO);
}

// The same mark on folders: carried between disks, and no obstacle to a
// removal.
TEST_F(Mudanca, ReadOnlyFoldersAreCarriedBetweenDisksAndRemovedOnWindows) {
  const fs::path exe = app("editor");
  const fs::path pasta = exe.parent_path().parent_path();
  fs::create_directories(pasta / "vazia");
  marcar_somente_leitura(pasta / "vazia");
  marcar_somente_leitura(pasta / "dados");
  if (!somente_leitura(pasta / "vazia")) {
    GTEST_SKIP() << "Wine keeps no read-only mark on folders: SetFileAttributesW succeeds and GetFileAttributesW "
                    "no longer reports it";
  }
  como_outro_disco();
  const fs::path novo = raiz_teste / "disco";
  EXPECT_EQ(escolher_raiz(texto(novo))["movidos"], 1);
  const fs::path copia = novo / "apps" / "editor";
  EXPECT_TRUE(somente_leitura(copia / "vazia"));
  EXPECT_TRUE(somente_leitura(copia / "dados"));
  EXPECT_EQ(ler_texto(copia / "dados" / "a.txt"), "dados");
  EXPECT_FALSE(existe(pasta));
  plataforma::definir_injetor_de_falhas(nullptr);
  desinstalar("editor");
  EXPECT_FALSE(existe(copia));
  EXPECT_FALSE(registro_gravado().contains("editor"));
}
#endif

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
    escolher_raiz(texto(novo));
    FAIL() << "a falha no meio da mudanca foi dada como sucesso";
  } catch (const ZavudivError& e) {
    // The full disk is the target's, and the message names it.
    EXPECT_EQ(std::string(e.what()), registro_log::fmt(MSG_DESTINO_CHEIO, texto(novo).c_str()));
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
  EXPECT_THROW(escolher_raiz(texto(raiz_teste / "disco")), std::system_error);
  EXPECT_TRUE(existe(velho / "apps" / "alfa" / "bin" / "alfa"));
  EXPECT_TRUE(existe(velho / "apps" / "beta" / "bin" / "beta"));
  EXPECT_FALSE(existe(raiz_teste / "disco" / "apps" / "alfa"));
  EXPECT_FALSE(existe(config::dados_dir() / "preferencias.tmp"));
  EXPECT_FALSE(tem_preferencias());
}

TEST_F(Mudanca, ARegistryThatCannotBeWrittenRestoresThePreferenceAndTheFolders) {
  const fs::path antes = raiz_teste / "antes";
  escolher_raiz(texto(antes));
  config::_gravar_json(config::preferencias_path(),
                       Json{{"pasta_apps", texto(antes)}, {"tema", "escuro"}});
  app("alfa");
  const Json registro_antes = registro_gravado();
  plataforma::definir_injetor_de_falhas([&](std::string_view op, const fs::path& p) {
    return op == "renomear" && p == config::registro_path() ? EROFS : 0;
  });
  EXPECT_THROW(escolher_raiz(texto(raiz_teste / "depois")), std::system_error);
  EXPECT_EQ(config::ler_preferencias(), (Json{{"pasta_apps", texto(antes)}, {"tema", "escuro"}}));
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
  EXPECT_THROW(escolher_raiz(texto(novo)), std::system_error);
  // Nothing is deleted to recover: alfa is whole at the new place.
  EXPECT_TRUE(existe(novo / "apps" / "alfa" / "bin" / "alfa"));
  EXPECT_TRUE(existe(velho / "apps" / "beta" / "bin" / "beta"));
  const std::string log = ler_texto(registro_log::caminho());
  EXPECT_NE(log.find("nao consegui devolver " + texto(novo / "apps" / "alfa") + " para " +
                     texto(velho / "apps" / "alfa")),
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
  std::thread mudanca([&] { escolher_raiz(texto(raiz_teste / "disco")); });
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

TEST_F(Mudanca, ALinkOfTheAppsNameAtTheTargetIsNeverReplaced) {
  if (const std::string motivo = teste::sem_links_simbolicos(); !motivo.empty()) GTEST_SKIP() << motivo;
  const fs::path velho = config::raiz_instalacao();
  app("alfa", "a");
  app("editor", "novo");
  const fs::path com_link = raiz_teste / "com-link";
  fs::create_directories(com_link / "apps");
  fs::create_directory_symlink(raiz_teste / "home", com_link / "apps" / "editor");
  EXPECT_EQ(mensagem_de(texto(com_link)), fmt(MSG_PASTA_OCUPADA, texto(com_link / "apps" / "editor").c_str()));
  EXPECT_FALSE(existe(com_link / "apps" / "alfa"));
  EXPECT_TRUE(fs::is_symlink(com_link / "apps" / "editor"));
  EXPECT_TRUE(existe(velho / "apps" / "alfa" / "bin" / "alfa"));
  EXPECT_TRUE(existe(velho / "apps" / "editor" / "bin" / "editor"));
  EXPECT_FALSE(tem_preferencias());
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

  // The temporary file has that name: when the name is taken by a folder,
  // nothing is written anywhere (a link in its place: the next test).
  fs::create_directory(temporario);
  EXPECT_THROW(_gravar_preferencia("pasta_apps", "/e"), std::system_error);
  fs::remove(temporario);

  // A failed rename leaves the old file whole and no temporary file behind.
  plataforma::definir_injetor_de_falhas([](std::string_view op, const fs::path&) {
    return op == "renomear" ? EIO : 0;
  });
  EXPECT_THROW(_gravar_preferencia("pasta_apps", "/e"), std::system_error);
  EXPECT_EQ(config::ler_preferencias()["pasta_apps"], "/d/Zavudiv");
  EXPECT_FALSE(existe(temporario));
}

TEST_F(Mudanca, ALinkInPlaceOfThePreferencesTemporaryFileRedirectsNoWrite) {
  if (const std::string motivo = teste::sem_links_simbolicos(); !motivo.empty()) GTEST_SKIP() << motivo;
  _gravar_preferencia("pasta_apps", "/d/Zavudiv");
  const fs::path temporario = config::dados_dir() / "preferencias.tmp";
  gravar_texto(raiz_teste / "alheio.txt", "alheio");
  fs::create_symlink(raiz_teste / "alheio.txt", temporario);
  EXPECT_THROW(_gravar_preferencia("pasta_apps", "/e"), std::system_error);
  EXPECT_EQ(ler_texto(raiz_teste / "alheio.txt"), "alheio");
  EXPECT_EQ(config::ler_preferencias()["pasta_apps"], "/d/Zavudiv");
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
    entrada["origem"] = Json{{"tipo", "pasta"}, {"caminho", texto(origem)}};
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
#ifdef _WIN32
  EXPECT_EQ(MSG_CAMINHO_COMPLETO, "Informe o caminho completo, como D:\\Zavudiv.");
  EXPECT_EQ(MSG_EXTERNO,
            "Este aplicativo foi instalado por fora da Zavudiv. Remova pelo painel de aplicativos do Windows.");
#else
  EXPECT_EQ(MSG_CAMINHO_COMPLETO, "Informe o caminho completo, como /mnt/dados/Zavudiv.");
  EXPECT_EQ(MSG_EXTERNO,
            "Este aplicativo foi instalado por fora da Zavudiv. Remova pelo gerenciador de pacotes do sistema.");
#endif
}

// ---- a move cut short ---------------------------------------------------------

TEST_F(MudancaInterrompida, AnUnreadableJournalIsSetAsideAndChangesNothing) {
  registro_log::preparar();
  gravar_texto(diario_da_mudanca_path(), "{ cortado no mei");
  EXPECT_TRUE(retomar_mudanca_interrompida());
  EXPECT_FALSE(existe(diario_da_mudanca_path()));
  conferir_um_lado(false, "diario ilegivel");
}

}  // namespace
}  // namespace zavudiv::instalador
