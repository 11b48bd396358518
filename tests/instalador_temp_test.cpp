// Files the program did not create: the temporary folder's names are never
// written through, an install root that another account can change is
// refused, and an app's place that holds the user's own files is left alone.
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <vector>

#include "catalogo.h"
#include "config.h"
#include "config_protecao.h"
#include "instalador.h"
#include "instalador_servidor_falso.h"
#include "instalador_zip_de_teste.h"
#include "json.h"
#include "plataforma/arquivos.h"
#include "registro_log.h"
#include "support/ambiente.h"
#include "support/instalacao.h"

namespace zavudiv::instalador {
namespace {

using teste::ler_texto;
using teste::gravar_texto;

constexpr std::size_t MiB = 1048576;

int erro_ao_abrir(const fs::path& caminho, bool acrescentar) {
  try {
    std::fclose(plataforma::abrir_para_gravar(caminho, acrescentar));
  } catch (const fs::filesystem_error& e) {
    return e.code().value();
  }
  return 0;
}

class SemLink : public teste::AmbienteTemporario {};

TEST_F(SemLink, OpensOnlyThisUsersOwnPlainFile) {
  const fs::path do_usuario = raiz_teste / "do-usuario.txt";
  gravar_texto(do_usuario, "do usuario");

  struct Caso {
    fs::path caminho;
    int erro;
  };
  std::vector<Caso> casos;
  const fs::path duro = raiz_teste / "duro.zip";
  fs::create_hard_link(do_usuario, duro);
  casos.push_back({duro, EPERM});
  const fs::path pasta = raiz_teste / "pasta.zip";
  fs::create_directory(pasta);
#ifdef _WIN32
  // Windows refuses to open a folder as a file with "access denied".
  casos.push_back({pasta, EACCES});
#else
  casos.push_back({pasta, EISDIR});
  // A pipe nobody reads is refused by the system itself at the open (ENXIO),
  // without blocking. Windows has no pipes among files.
  const fs::path fifo = raiz_teste / "fifo.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  casos.push_back({fifo, ENXIO});
#endif
  const std::string sem_links = teste::sem_links_simbolicos();
  if (sem_links.empty()) {
    const fs::path link = raiz_teste / "link.zip";
    fs::create_symlink(do_usuario, link);
    casos.push_back({link, ELOOP});
  }
  for (const Caso& c : casos) {
    for (bool acrescentar : {false, true}) {
      EXPECT_EQ(erro_ao_abrir(c.caminho, acrescentar), c.erro) << c.caminho << " " << acrescentar;
    }
  }
  // Neither refusal touched the file the names led to.
  EXPECT_EQ(ler_texto(do_usuario), "do usuario");
  if (!sem_links.empty()) GTEST_SKIP() << "the case of a symbolic link: " << sem_links;
}

TEST_F(SemLink, CreatesPrivateFilesAndAppendsOrEmptiesItsOwn) {
  const fs::path novo = raiz_teste / "novo.zip";
  std::FILE* f = plataforma::abrir_para_gravar(novo, false);
  std::fputs("abc", f);
  std::fclose(f);
#ifndef _WIN32
  // On Windows the file takes the rights of its folder.
  struct stat info {};
  ASSERT_EQ(::stat(novo.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
  f = plataforma::abrir_para_gravar(novo, true);
  std::fputs("def", f);
  std::fclose(f);
  EXPECT_EQ(ler_texto(novo), "abcdef");
  f = plataforma::abrir_para_gravar(novo, false);
  std::fputs("x", f);
  std::fclose(f);
  EXPECT_EQ(ler_texto(novo), "x");
  EXPECT_TRUE(plataforma::arquivo_proprio(novo));
}

// Downloads into a temporary folder where names were planted.
class Plantado : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    _limpar_cancelamento();
    _definir_timeout_para_testes(0);
    pacote = teste::bytes_de_teste(MiB + 777);
    servidor.publicar("vit", pacote);
    alvo = raiz_teste / "temp" / "vit.zip";
    fs::create_directories(alvo.parent_path());
    vitima = raiz_teste / "documento.txt";
  }
  void TearDown() override {
    _limpar_cancelamento();
    AmbienteTemporario::TearDown();
  }
  fs::path origem() const { return alvo.parent_path() / "vit.zip.origem"; }

  teste::ServidorDePacotes servidor;
  std::string pacote;
  fs::path alvo;
  fs::path vitima;
  Progresso prog{"vit"};
};

TEST_F(Plantado, ALinkWithAMatchingRecordNeverCarriesTheDownloadIntoTheUsersFile) {
  if (const std::string motivo = teste::sem_links_simbolicos(); !motivo.empty()) GTEST_SKIP() << motivo;
  // A host that ignores "Range" overwrote the file; one that honours it
  // appended to it.
  for (bool ignora_range : {true, false}) {
    SCOPED_TRACE(ignora_range);
    const std::string original(5000, 'u');
    gravar_texto(vitima, original);
    fs::remove(alvo);
    _vincular_origem(alvo, servidor.url("vit"), Json());
    fs::create_symlink(vitima, alvo);
    servidor.ignorar_range = ignora_range;

    _baixar(servidor.url("vit"), alvo, prog, static_cast<std::int64_t>(pacote.size()), 0, 0);

    EXPECT_EQ(ler_texto(vitima), original);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(alvo)));
    EXPECT_TRUE(ler_texto(alvo) == pacote);
    // The planted name was dropped and the package fetched from its start.
    EXPECT_EQ(servidor.pedidos().back().range, "");
  }
}

TEST_F(Plantado, AHardLinkedPackageIsDroppedNotWrittenThrough) {
  const std::string original = pacote.substr(0, 1000);
  gravar_texto(vitima, original);
  _vincular_origem(alvo, servidor.url("vit"), Json());
  fs::create_hard_link(vitima, alvo);
  _baixar(servidor.url("vit"), alvo, prog, static_cast<std::int64_t>(pacote.size()), 0, 0);
  EXPECT_EQ(ler_texto(vitima), original);
  EXPECT_TRUE(ler_texto(alvo) == pacote);
  EXPECT_EQ(servidor.pedidos().back().range, "");
}

TEST_F(Plantado, ARecordThatIsAFolderOrDoesNotParseStartsTheDownloadAfresh) {
  struct Caso {
    const char* nome;
    std::function<void()> plantar;
  };
  std::vector<Caso> casos = {
      {"pasta", [&] { fs::create_directories(origem() / "dentro"); gravar_texto(origem() / "dentro" / "x", "x"); }},
      {"vazia", [&] { fs::create_directories(origem()); }},
      {"lixo", [&] { gravar_texto(origem(), "{\"url\": "); }},
  };
  const std::string sem_links = teste::sem_links_simbolicos();
  if (sem_links.empty()) {
    casos.push_back({"link", [&] {
                       const fs::path verdadeira = raiz_teste / "registro-alheio";
                       gravar_texto(verdadeira, Json{{"url", servidor.url("vit")}, {"versao", nullptr}}.dump());
                       fs::create_symlink(verdadeira, origem());
                     }});
  }
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    _apagar_pacote(alvo);
    fs::remove_all(origem());
    gravar_texto(alvo, pacote.substr(0, 4096));  // bytes of unknown origin
    c.plantar();
    const std::size_t antes = servidor.pedidos().size();

    _baixar(servidor.url("vit"), alvo, prog, static_cast<std::int64_t>(pacote.size()), 0, 0);

    EXPECT_TRUE(ler_texto(alvo) == pacote);
    ASSERT_EQ(servidor.pedidos().size(), antes + 1);
    EXPECT_EQ(servidor.pedidos().back().range, "");
    EXPECT_TRUE(plataforma::arquivo_proprio(origem()));
    EXPECT_EQ(ler_json(ler_texto(origem()), false)["url"], servidor.url("vit").substr(0, servidor.url("vit").find('?')));
  }
  if (!sem_links.empty()) GTEST_SKIP() << "the case of a symbolic link: " << sem_links;
}

TEST_F(Plantado, ALinkedPartIsDroppedAndThePartsAreJoinedIntoAFileOfOurOwn) {
  if (const std::string motivo = teste::sem_links_simbolicos(); !motivo.empty()) GTEST_SKIP() << motivo;
  const std::string p1 = pacote.substr(0, 600000);
  const std::string p2 = pacote.substr(600000);
  servidor.publicar_parte("vit", 1, p1);
  servidor.publicar_parte("vit", 2, p2);
  const Json partes = Json::array({Json{{"tamanho", p1.size()}}, Json{{"tamanho", p2.size()}}});
  const std::string url = servidor.url("vit");
  _vincular_origem(alvo, url, Json());
  gravar_texto(vitima, "do usuario");
  fs::create_symlink(vitima, _arquivo_da_parte(alvo, 1));
  fs::create_symlink(vitima, alvo.parent_path() / "vit.zip.juntando");

  _baixar_em_partes(url, alvo, prog, partes, Json());

  EXPECT_EQ(ler_texto(vitima), "do usuario");
  EXPECT_TRUE(plataforma::arquivo_proprio(alvo));
  EXPECT_TRUE(ler_texto(alvo) == pacote);
}

// Folders that another account can change.
class RaizExposta : public teste::AmbienteTemporario {
 protected:
  void usar_raiz(const fs::path& raiz) {
    config::_gravar_json(config::preferencias_path(), Json{{"pasta_apps", raiz.string()}});
  }
  std::string recusa() { return teste::mensagem_de([] { config::conferir_raiz_protegida(); }); }
};

TEST_F(RaizExposta, ARootOrItsAppsOrTempFolderWritableByAnyoneIsRefusedByName) {
  for (const char* qual : {"", "apps", "temp"}) {
    SCOPED_TRACE(qual);
    const fs::path raiz = raiz_teste / (std::string("raiz-") + (*qual ? qual : "propria"));
    fs::create_directories(raiz / "apps");
    fs::create_directories(raiz / "temp");
    usar_raiz(raiz);
    EXPECT_EQ(recusa(), "(nenhum erro)");
    const fs::path aberta = *qual ? raiz / qual : raiz;
    teste::abrir_a_todos(aberta);
    const std::string mensagem = recusa();
    EXPECT_NE(mensagem.find(aberta.string()), std::string::npos) << mensagem;
    EXPECT_NE(mensagem.find("qualquer conta pode gravar nela"), std::string::npos) << mensagem;
#ifndef _WIN32
    // Sticky or not, another account could still plant a name there.
    fs::permissions(aberta, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    EXPECT_NE(recusa(), "(nenhum erro)");
#endif
  }
}

// The install job on the roots above, and over the user's own files.
class LugarDoApp : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    _limpar_cancelamento();
    sem_servidor_de_contas();
    catalogo_path = raiz_teste / "catalogo.json";
    usar_catalogo(catalogo_path);
    zip = raiz_teste / "pacotes" / "fotos.zip";
    fs::create_directories(zip.parent_path());
    teste::criar_zip(zip, {{"bin/fotos", "#!/bin/sh\necho v1\n", S_IFREG | 0755}});
    teste::gravar_texto(catalogo_path,
                        Json{{"apps", Json::array({Json{{"id", "fotos"},
                                                        {"nome", "Fotos"},
                                                        {"versao", "1.0"},
                                                        {"executavel", "bin/fotos"},
                                                        {"origem", {{"tipo", "zip"}, {"caminho", zip.string()}}}}})}}
                            .dump());
    catalogo::esquecer_memoria();
  }
  void TearDown() override {
    teste::esperar_fim_da_instalacao();
    AmbienteTemporario::TearDown();
  }
  ProgressoPtr instalar() {
    iniciar("fotos");
    return teste::esperar_fim_da_instalacao();
  }

  fs::path catalogo_path;
  fs::path zip;
};

TEST_F(LugarDoApp, AFolderOfTheUsersWithTheAppsNameIsNeverReplaced) {
  const fs::path pasta = config::apps_dir() / "fotos";
  fs::create_directories(pasta);
  gravar_texto(pasta / "ferias.jpg", "foto");
  const auto fim = instalar();
  ASSERT_TRUE(fim->erro().has_value());
  EXPECT_EQ(*fim->erro(), registro_log::fmt(MSG_PASTA_OCUPADA, plataforma::texto_do_caminho(pasta).c_str()));
  EXPECT_EQ(ler_texto(pasta / "ferias.jpg"), "foto");
  EXPECT_FALSE(fs::exists(pasta / "bin"));
  EXPECT_FALSE(config::ler_registro().contains("fotos"));

  // The same name as a plain file, or a link to a folder, is the user's too.
  fs::remove_all(pasta);
  gravar_texto(pasta, "arquivo");
  EXPECT_TRUE(instalar()->erro().has_value());
  EXPECT_EQ(ler_texto(pasta), "arquivo");
}

TEST_F(LugarDoApp, AnEmptyFolderOrAnEarlierInstallIsReplaced) {
  fs::create_directories(config::apps_dir() / "fotos");
  auto fim = instalar();
  ASSERT_FALSE(fim->erro().has_value()) << *fim->erro();
  EXPECT_TRUE(fim->concluido.load());
  // Now an earlier install is there (its record names bin/fotos): an update
  // replaces it, extra files and all.
  gravar_texto(config::apps_dir() / "fotos" / "sobra.txt", "x");
  fim = instalar();
  ASSERT_FALSE(fim->erro().has_value()) << *fim->erro();
  EXPECT_FALSE(fs::exists(config::apps_dir() / "fotos" / "sobra.txt"));
}

TEST_F(LugarDoApp, AnExposedRootIsRefusedBeforeAnythingIsWritten) {
  teste::abrir_a_todos(config::temp_dir());
  const auto fim = instalar();
  ASSERT_TRUE(fim->erro().has_value());
  EXPECT_NE(fim->erro()->find(config::temp_dir().string()), std::string::npos) << *fim->erro();
  EXPECT_TRUE(fs::is_empty(config::temp_dir()));
  EXPECT_FALSE(fs::exists(config::apps_dir() / "fotos"));
}

}  // namespace
}  // namespace zavudiv::instalador
