#include "config.h"

#include <errno.h>
#include <stdlib.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <sys/stat.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plataforma/caminho.h"
#include "plataforma/plataforma.h"
#include "support/ambiente.h"

namespace zavudiv {
namespace {

using teste::gravar_texto;
using teste::ler_texto;
namespace fs = std::filesystem;

class Config : public teste::AmbienteTemporario {};

TEST_F(Config, DataFolderFollowsLocalAppDataAndIsCreated) {
  EXPECT_EQ(config::dados_dir(), local / "Zavudiv");
  EXPECT_TRUE(fs::is_directory(local / "Zavudiv"));

  // A user name outside ASCII is common, and the variable holds it as text.
  const fs::path acentuada = raiz_teste / plataforma::caminho_do_texto("Jo\xc3\xa3o \xe6\x97\xa5") / "Local";
  fs::create_directories(acentuada);
  setenv("LOCALAPPDATA", plataforma::texto_do_caminho(acentuada).c_str(), 1);
  EXPECT_EQ(config::dados_dir(), acentuada / "Zavudiv");
  EXPECT_TRUE(fs::is_directory(acentuada / "Zavudiv"));
}

TEST_F(Config, EmptyLocalAppDataFallsBackToHome) {
  setenv("LOCALAPPDATA", "", 1);
  EXPECT_EQ(config::dados_dir(), raiz_teste / "home" / ".zavudiv");
  unsetenv("LOCALAPPDATA");
  EXPECT_EQ(config::dados_dir(), raiz_teste / "home" / ".zavudiv");
  EXPECT_TRUE(fs::is_directory(raiz_teste / "home" / ".zavudiv"));
}

TEST_F(Config, FoldersDeletedWhileRunningComeBack) {
  fs::path apps = config::apps_dir();
  fs::path temp = config::temp_dir();
  EXPECT_EQ(apps, dados() / "apps");
  EXPECT_EQ(temp, dados() / "temp");
  fs::remove_all(apps);
  fs::remove_all(temp);
  EXPECT_TRUE(fs::is_directory(config::apps_dir()));
  EXPECT_TRUE(fs::is_directory(config::temp_dir()));
}

TEST_F(Config, ChosenInstallRootIsUsedAsStored) {
  for (const char* nome : {"outro-disco", "Aplica\xc3\xa7\xc3\xb5" "es \xe6\x97\xa5"}) {
    SCOPED_TRACE(nome);
    const fs::path escolhida = raiz_teste / plataforma::caminho_do_texto(nome) / "Zavudiv";
    gravar_texto(dados() / "preferencias.json",
                 Json{{"pasta_apps", plataforma::texto_do_caminho(escolhida)}}.dump());
    EXPECT_EQ(config::raiz_instalacao(), escolhida);
    EXPECT_EQ(config::apps_dir(), escolhida / "apps");
    EXPECT_EQ(config::temp_dir(), escolhida / "temp");
    EXPECT_TRUE(fs::is_directory(escolhida / "apps"));
  }
}

TEST_F(Config, UnreachableInstallRootFallsBackSilentlyAndKeepsThePreference) {
  // A regular file where a folder should be: the chosen root cannot be created,
  // as when the disk that holds it is not connected.
  gravar_texto(raiz_teste / "bloqueio", "x");
  const std::string prefs = Json{{"pasta_apps", (raiz_teste / "bloqueio" / "Zavudiv").string()}}.dump();
  gravar_texto(dados() / "preferencias.json", prefs);
  EXPECT_EQ(config::raiz_instalacao(), dados());
  EXPECT_EQ(config::apps_dir(), dados() / "apps");
  EXPECT_EQ(ler_texto(dados() / "preferencias.json"), prefs);
}

TEST_F(Config, PreferencesOfTheWrongShapeReadAsEmpty) {
  const std::vector<std::string> conteudos = {
      "", "[1,2]", "{\"pasta_apps\": 12}", "{cortado", "\xff\xfe{}", "{\"pasta_apps\": \"\xc3\x28\"}"};
  for (const auto& conteudo : conteudos) {
    gravar_texto(dados() / "preferencias.json", conteudo);
    EXPECT_EQ(config::raiz_instalacao(), dados()) << conteudo;
  }
  gravar_texto(dados() / "preferencias.json", "{\"pasta_apps\": 12}");
  EXPECT_EQ(config::ler_preferencias(), Json::parse("{\"pasta_apps\": 12}"));
  gravar_texto(dados() / "preferencias.json", "[1]");
  EXPECT_EQ(config::ler_preferencias(), Json::object());
}

TEST_F(Config, ReadJsonGivesTheDefaultForAnythingButJson) {
  const Json padrao = Json{{"padrao", true}};
  EXPECT_EQ(config::_ler_json(raiz_teste / "nao-existe.json", padrao), padrao);
  struct Caso {
    const char* nome;
    std::string conteudo;
  };
  const Caso casos[] = {
      {"vazio", ""},
      {"cortado", "{\"a\": [1, 2"},
      {"nao json", "isto nao e json"},
      {"utf8 invalido", "{\"a\": \"\xc3\x28\"}"},
      {"bytes soltos", "\x80\x81"},
  };
  for (const auto& caso : casos) {
    gravar_texto(raiz_teste / "f.json", caso.conteudo);
    EXPECT_EQ(config::_ler_json(raiz_teste / "f.json", padrao), padrao) << caso.nome;
  }
  gravar_texto(raiz_teste / "f.json", "[1, \"dois\"]");
  EXPECT_EQ(config::_ler_json(raiz_teste / "f.json", padrao), Json::parse("[1, \"dois\"]"));
  // A folder where the file should be is an unreadable file.
  fs::create_directories(raiz_teste / "pasta.json");
  EXPECT_EQ(config::_ler_json(raiz_teste / "pasta.json", padrao), padrao);
}

TEST_F(Config, WriteJsonKeepsOrderAndUtf8AndIndentsByTwo) {
  Json dados_json = Json::object();
  dados_json["zeta"] = "ação";
  dados_json["alfa"] = Json{{"b", 1}, {"a", nullptr}};
  fs::path alvo = raiz_teste / "sub" / "pasta" / "estado.json";
  config::_gravar_json(alvo, dados_json);
  EXPECT_EQ(ler_texto(alvo),
            "{\n  \"zeta\": \"ação\",\n  \"alfa\": {\n    \"b\": 1,\n    \"a\": null\n  }\n}");
  EXPECT_EQ(config::_ler_json(alvo, nullptr), dados_json);
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(alvo.parent_path())) {
    EXPECT_EQ(e.path().filename(), "estado.json");
  }
}

// A disk that fails at each step of the write: the previous file stays whole
// and no temporary file is left behind.
TEST_F(Config, FailedWriteAtAnyStepLeavesThePreviousFileWhole) {
  fs::path alvo = config::registro_path();
  const Json antigo = Json{{"app", Json{{"versao", "1.0"}, {"caminho", ""}, {"instalado_em", 1}}}};
  config::gravar_registro(antigo);
  const std::string texto_antigo = ler_texto(alvo);

  for (const char* etapa : {"abrir", "escrever", "fsync", "renomear"}) {
    const std::string passo = etapa;
    plataforma::definir_injetor_de_falhas([passo](std::string_view operacao, const fs::path&) {
      return operacao == passo ? ENOSPC : 0;
    });
    Json novo = Json{{"outro", Json{{"versao", std::string(4096, 'x')}}}};
    EXPECT_THROW(config::gravar_registro(novo), std::system_error) << etapa;
    plataforma::definir_injetor_de_falhas(nullptr);
    EXPECT_EQ(ler_texto(alvo), texto_antigo) << etapa;
    int arquivos = 0;
    for (const auto& e : fs::directory_iterator(dados())) {
      // The lock file that orders the registry's writers stays, empty.
      if (e.is_regular_file() && e.path() != config::registro_trava_path()) {
        ++arquivos;
        EXPECT_NE(e.path().extension(), ".tmp") << etapa << ": " << e.path();
      }
    }
    EXPECT_EQ(arquivos, 1) << etapa;
  }
}

#ifndef _WIN32
// A folder that refuses new files by its mode: POSIX permissions.
TEST_F(Config, WriteIntoAReadOnlyFolderFailsAndKeepsTheOldFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  fs::path pasta = raiz_teste / "so-leitura";
  config::_gravar_json(pasta / "x.json", Json{{"v", 1}});
  fs::permissions(pasta, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THROW(config::_gravar_json(pasta / "x.json", Json{{"v", 2}}), std::system_error);
  fs::permissions(pasta, fs::perms::owner_all);
  EXPECT_EQ(config::_ler_json(pasta / "x.json", nullptr), Json({{"v", 1}}));
}
#endif

// Paths are bytes and need not be UTF-8; state files must be JSON text. Any
// string is stored as valid UTF-8 and reads back byte for byte, keys too.
TEST_F(Config, TextThatIsNotUtf8IsStoredAsJsonAndReadsBackExactly) {
  const std::string casos[] = {
      "\xc3\x28",                         // a broken two-byte character
      "/home/usu\xe1rio/.zavudiv",         // Latin-1
      "\xff\xfe\x80",                     // bytes that never start a character
      "\xed\xa0\x80",                     // an encoded surrogate
      "\xc0\xaf",                          // an overlong "/"
      "\xf4\x8f\xbf\xbf e \xf4\x8f\xbe\x80",  // characters in the range used to store bytes
      "a\xf4\x8f",                         // the start of one, cut short
      "ação ✓ 𝄞",                            // plain UTF-8, stored as it is
  };
  const fs::path alvo = raiz_teste / "x.json";
  for (const std::string& texto : casos) {
    const Json dados{{"v", texto}, {texto, Json::array({texto, 1})}};
    ASSERT_NO_THROW(config::_gravar_json(alvo, dados)) << texto;
    const std::string gravado = ler_texto(alvo);
    EXPECT_TRUE(Json::accept(gravado)) << texto;
    EXPECT_EQ(config::_ler_json(alvo, nullptr), dados) << texto;
  }
  config::_gravar_json(alvo, Json{{"v", "ação ✓"}});
  EXPECT_EQ(ler_texto(alvo), "{\n  \"v\": \"ação ✓\"\n}");
}

TEST_F(Config, RegistryDropsRecordsWhoseExecutableIsGoneButKeepsTheFile) {
  fs::path apps = config::apps_dir();
  gravar_texto(apps / "existe" / "app.exe", "bin");
  const fs::path acentuado = apps / "acentos" / plataforma::caminho_do_texto("Jo\xc3\xa3o \xe6\x97\xa5.exe");
  gravar_texto(acentuado, "bin");
  fs::create_directories(apps / "pasta-app");
  Json registro = Json::object();
  registro["existe"] = Json{{"versao", "1"}, {"caminho", (apps / "existe" / "app.exe").string()}, {"instalado_em", 5}};
  registro["acentos"] = Json{{"versao", "1"}, {"caminho", plataforma::texto_do_caminho(acentuado)}, {"instalado_em", 5}};
  registro["sumiu"] = Json{{"versao", "1"}, {"caminho", (apps / "sumiu" / "app.exe").string()}, {"instalado_em", 5}};
  registro["sem-caminho"] = Json{{"versao", nullptr}, {"instalado_em", 5}};
  registro["caminho-vazio"] = Json{{"versao", nullptr}, {"caminho", ""}, {"instalado_em", 5}};
  registro["pasta"] = Json{{"versao", "2"}, {"caminho", (apps / "pasta-app").string()}, {"instalado_em", 5}};
  config::gravar_registro(registro);
  const std::string no_disco = ler_texto(config::registro_path());

  Json lido = config::ler_registro();
  std::vector<std::string> chaves;
  for (auto it = lido.begin(); it != lido.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"existe", "acentos", "sem-caminho", "caminho-vazio", "pasta"}));
  EXPECT_EQ(ler_texto(config::registro_path()), no_disco);
}

TEST_F(Config, RegistryIsNotPrunedWhileTheChosenDiskIsAway) {
  gravar_texto(raiz_teste / "bloqueio", "x");
  fs::path longe = raiz_teste / "bloqueio" / "Zavudiv";
  gravar_texto(dados() / "preferencias.json", Json{{"pasta_apps", longe.string()}}.dump());
  Json registro = Json{{"longe", Json{{"versao", "1"}, {"caminho", (longe / "apps" / "longe" / "a").string()},
                                      {"instalado_em", 1}}}};
  config::gravar_registro(registro);
  EXPECT_EQ(config::ler_registro(), registro);
}

#ifndef _WIN32
// The umask and the group's bits: POSIX permissions.
TEST_F(Config, StateFilesAreTheUsersAloneWhateverTheUmask) {
  // A data folder the program makes is closed to others; one that exists is
  // left as the user set it.
  const mode_t antiga = umask(0);
  const fs::path criada = config::dados_dir();
  EXPECT_EQ(fs::status(criada).permissions() & fs::perms::all, fs::perms::owner_all);
  config::gravar_sessao(Json{{"email", "x@exemplo.com"}, {"token", "selado"}});
  config::gravar_registro(Json::object());
  plataforma::gravar_arquivo_atomico(config::preferencias_path(), "{}", config::dados_dir() / "preferencias.tmp");
  for (const char* nome : {"sessao.json", "instalados.json", "preferencias.json"}) {
    EXPECT_EQ(fs::status(criada / nome).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << nome;
  }
  umask(antiga);

  setenv("LOCALAPPDATA", (raiz_teste / "outro").c_str(), 1);
  fs::create_directories(raiz_teste / "outro" / "Zavudiv");
  fs::permissions(raiz_teste / "outro" / "Zavudiv", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  config::dados_dir();
  EXPECT_EQ(fs::status(raiz_teste / "outro" / "Zavudiv").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}
#endif

TEST_F(Config, RegistryChangesRacingEachOtherAreAllKept) {
  // Each writer adds and removes its own records through the registry's
  // read-modify-write; none may undo another's.
  constexpr int FIOS = 6, VEZES = 40;
  std::vector<std::thread> fios;
  for (int f = 0; f < FIOS; ++f) {
    fios.emplace_back([f] {
      for (int i = 0; i < VEZES; ++i) {
        config::alterar_registro([&](Json& r) {
          r["f" + std::to_string(f) + "-" + std::to_string(i)] = Json{{"versao", "1"}};
          if (i > 0 && i % 2 == 0) r.erase("f" + std::to_string(f) + "-" + std::to_string(i - 1));
        });
      }
    });
  }
  for (auto& t : fios) t.join();
  const Json r = config::_ler_json(config::registro_path(), Json::object());
  for (int f = 0; f < FIOS; ++f) {
    for (int i = 0; i < VEZES; ++i) {
      const bool fica = i % 2 == 0 || i == VEZES - 1;
      EXPECT_EQ(r.contains("f" + std::to_string(f) + "-" + std::to_string(i)), fica) << f << " " << i;
    }
  }
}

TEST_F(Config, AFailedRegistryChangeLeavesTheFileWhole) {
  config::alterar_registro([](Json& r) { r["a"] = Json{{"versao", "1"}}; });
  const std::string antes = ler_texto(config::registro_path());
  plataforma::definir_injetor_de_falhas([](std::string_view o, const fs::path&) { return o == "fsync" ? EIO : 0; });
  EXPECT_THROW(config::alterar_registro([](Json& r) { r["b"] = Json{{"versao", "1"}}; }), std::system_error);
  plataforma::definir_injetor_de_falhas(nullptr);
  EXPECT_EQ(ler_texto(config::registro_path()), antes);
  // A change that throws writes nothing.
  EXPECT_THROW(config::alterar_registro([](Json&) { throw std::runtime_error("desisti"); }), std::runtime_error);
  EXPECT_EQ(ler_texto(config::registro_path()), antes);
}

TEST_F(Config, RegistryOfTheWrongShapeReadsEmpty) {
  for (const char* conteudo : {"[{\"a\": 1}]", "{\"a\": {\"caminho\": \"/x\"", "42", ""}) {
    gravar_texto(config::registro_path(), conteudo);
    EXPECT_EQ(config::ler_registro(), Json::object()) << conteudo;
  }
}

TEST_F(Config, SessionFileIsReadWrittenAndDeletedWhole) {
  EXPECT_EQ(config::ler_sessao(), Json::object());
  config::limpar_sessao();  // nothing there: no failure
  config::gravar_sessao(Json{{"ultimo_email", "x"}});
  EXPECT_EQ(config::ler_sessao(), Json({{"ultimo_email", "x"}}));
  gravar_texto(config::sessao_path(), "[\"lista\"]");
  EXPECT_EQ(config::ler_sessao(), Json::object());
  config::limpar_sessao();
  EXPECT_FALSE(fs::exists(config::sessao_path()));
}

TEST_F(Config, AppIdsThatAreNotOnePlainNameNeverBecomePaths) {
  const std::vector<std::string> ruins = {"", ".", "..", "a/b", "../x", "a\\b", "C:", std::string("a\0b", 3), "/abs"};
  for (const std::string& id : ruins) {
    EXPECT_FALSE(config::id_seguro(id)) << id;
    try {
      config::dir_do_app(id);
      ADD_FAILURE() << "aceitou " << id;
    } catch (const ZavudivError& e) {
      EXPECT_STREQ(e.what(), "Aplicativo nao encontrado no seu catalogo.");
    }
  }
  for (const std::string id : {"app", "meu-app_2", "...a", "ação"}) {
    EXPECT_TRUE(config::id_seguro(id)) << id;
    EXPECT_EQ(config::dir_do_app(id), config::apps_dir() / id);
  }
}

TEST_F(Config, ResourceRootHoldsTheInterface) {
  EXPECT_TRUE(fs::is_regular_file(config::frontend_dir() / "index.html"));
  EXPECT_EQ(config::frontend_dir(), config::raiz() / "app" / "frontend");
}

}  // namespace
}  // namespace zavudiv
