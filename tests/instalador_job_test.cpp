// The install job end to end: the library look-up, the worker, downloads from
// a loopback server, the folder swap and the registry record.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "instalador_job.h"
#include "plataforma/caminho.h"
#include "plataforma/plataforma.h"
#include "registro_log.h"
#include "relogio.h"

namespace zavudiv::instalador {
namespace {

using namespace teste_job;

const std::vector<EntradaDeZip> EDITOR_V1 = {
    {"bin/", "", S_IFDIR | 0755},
    {"bin/editor", "#!/bin/sh\necho v1\n", S_IFREG | 0755},
    {"antigo.txt", "so na v1", S_IFREG | 0644},
};
const std::vector<EntradaDeZip> EDITOR_V2 = {
    {"bin/editor", "#!/bin/sh\necho v2\n", S_IFREG | 0755},
    {"novo.txt", "so na v2", S_IFREG | 0644},
};

TEST_F(Job, InstalaDeUmZipLocalEGravaORegistroExato) {
  apps.push_back(app_zip("editor", "1.0", zip_do_app("v1.zip", EDITOR_V1)));
  publicar_catalogo();
  const auto antes = static_cast<std::int64_t>(relogio::agora());
  auto novo = iniciar("editor");
  ASSERT_TRUE(novo);
  EXPECT_EQ(novo->app_id(), "editor");
  auto fim = esperar_fim_da_instalacao();
  ASSERT_EQ(fim, novo);
  const auto depois = static_cast<std::int64_t>(relogio::agora()) + 1;
  EXPECT_EQ(fim->erro(), std::nullopt);
  EXPECT_TRUE(fim->concluido.load());
  EXPECT_EQ(fim->etapa(), "pronto");
  EXPECT_EQ(fim->percentual(), 100);

  const fs::path pasta = config::dir_do_app("editor");
  EXPECT_EQ(ler_texto(pasta / "bin/editor"), "#!/bin/sh\necho v1\n");
#ifndef _WIN32
  // Execution bits: POSIX file modes.
  EXPECT_NE(fs::status(pasta / "bin/editor").permissions() & fs::perms::owner_exec, fs::perms::none);
#endif

  const Json registro = config::_ler_json(config::registro_path(), Json::object());
  ASSERT_TRUE(registro.contains("editor"));
  const Json& r = registro["editor"];
  ASSERT_EQ(r.size(), 4u) << r.dump();
  auto it = r.begin();
  EXPECT_EQ(it.key(), "versao");
  EXPECT_EQ(*it, "1.0");
  ++it;
  EXPECT_EQ(it.key(), "caminho");
  EXPECT_EQ(*it, (pasta / "bin/editor").string());
  ++it;
  EXPECT_EQ(it.key(), "instalado_em");
  ASSERT_TRUE(it->is_number_integer());
  EXPECT_GE(it->get<std::int64_t>(), antes);
  EXPECT_LE(it->get<std::int64_t>(), depois);
  // The name it had, for when the account no longer lists it.
  ++it;
  EXPECT_EQ(it.key(), "nome");
  EXPECT_EQ(*it, "Editor");

  // Nothing is left in the temporary folder, and the library agrees.
  EXPECT_TRUE(conteudo_de(config::temp_dir()).empty());
  EXPECT_EQ(catalogo::buscar("editor")["estado"], "instalado");
  EXPECT_FALSE(cancelar());
  EXPECT_EQ(em_andamento(), fim);
}

// A data folder whose name is not UTF-8 (a home folder named in Latin-1) is
// a folder like any other: installs, updates and the registry work, and the
// registry keeps the exact bytes of the path while staying valid JSON text.
// Windows names are UTF-16 text: there the same folder name, outside ASCII,
// must reach the program as that text and not through the code page.
TEST_F(Job, PastaDeDadosComNomeQueNaoEUtf8InstalaEAtualiza) {
#ifdef _WIN32
  const fs::path dados_latin1 = raiz_teste / fs::path(L"usu\u00e1rio \u0130\u03a3\u4e2d");
  ASSERT_EQ(_wputenv_s(L"LOCALAPPDATA", dados_latin1.c_str()), 0);
#else
  const fs::path dados_latin1 = raiz_teste / std::string("usu\xe1rio");
  setenv("LOCALAPPDATA", dados_latin1.c_str(), 1);
#endif
  apps.push_back(app_zip("editor", "1.0", zip_do_app("v1.zip", EDITOR_V1)));
  publicar_catalogo();
  auto fim = instalar("editor");
  ASSERT_TRUE(fim);
  EXPECT_EQ(fim->erro(), std::nullopt);
  const fs::path pasta = config::dir_do_app("editor");
  ASSERT_EQ(pasta.native().rfind(dados_latin1.native(), 0), 0u) << pasta;
  EXPECT_EQ(ler_texto(pasta / "bin/editor"), "#!/bin/sh\necho v1\n");
  EXPECT_EQ(config::_ler_json(config::registro_path(), Json::object())["editor"]["caminho"],
            plataforma::texto_do_caminho(pasta / "bin/editor"));
  // What is on disk is JSON any reader takes.
  EXPECT_TRUE(Json::accept(ler_texto(config::registro_path())));
  EXPECT_EQ(catalogo::buscar("editor")["estado"], "instalado");

  apps = Json::array({app_zip("editor", "2.0", zip_do_app("v2.zip", EDITOR_V2))});
  publicar_catalogo();
  fim = instalar("editor");
  ASSERT_TRUE(fim);
  EXPECT_EQ(fim->erro(), std::nullopt);
  EXPECT_EQ(ler_texto(pasta / "bin/editor"), "#!/bin/sh\necho v2\n");
  EXPECT_EQ(catalogo::buscar("editor")["versao_instalada"], "2.0");
  EXPECT_TRUE(conteudo_de(config::temp_dir()).empty());
}

TEST_F(Job, AtualizacaoSubstituiAPastaInteira) {
  apps.push_back(app_zip("editor", "1.0", zip_do_app("v1.zip", EDITOR_V1)));
  publicar_catalogo();
  ASSERT_TRUE(instalar("editor")->concluido.load());
  apps[0] = app_zip("editor", "2.0", zip_do_app("v2.zip", EDITOR_V2));
  publicar_catalogo();
  EXPECT_EQ(catalogo::buscar("editor")["estado"], "atualizacao");
  auto fim = instalar("editor");
  ASSERT_TRUE(fim->concluido.load()) << fim->erro().value_or("");
  const fs::path pasta = config::dir_do_app("editor");
  EXPECT_EQ(conteudo_de(pasta), (std::set<std::string>{"bin", "bin/editor", "novo.txt"}));
  EXPECT_EQ(ler_texto(pasta / "bin/editor"), "#!/bin/sh\necho v2\n");
  EXPECT_EQ(config::ler_registro()["editor"]["versao"], "2.0");
  EXPECT_EQ(catalogo::buscar("editor")["estado"], "instalado");
}

TEST_F(Job, FalhaNuncaTocaNaVersaoInstalada) {
  apps.push_back(app_zip("editor", "1.0", zip_do_app("v1.zip", EDITOR_V1)));
  publicar_catalogo();
  ASSERT_TRUE(instalar("editor")->concluido.load());
  const fs::path pasta = config::dir_do_app("editor");
  const auto instalado = conteudo_de(pasta);
  const std::string registro = ler_texto(config::registro_path());

  const std::pair<std::vector<EntradaDeZip>, std::string> casos[] = {
      {{{"outro/programa", "x", 0}}, "O pacote baixado nao contem o aplicativo esperado."},
      {{{"bin/editor", "x", 0}, {"../../fora.txt", "mal", 0}}, "O pacote contem caminhos invalidos."},
  };
  int n = 0;
  for (const auto& [entradas, mensagem] : casos) {
    apps[0] = app_zip("editor", "2.0", zip_do_app("ruim" + std::to_string(n++) + ".zip", entradas));
    publicar_catalogo();
    auto fim = instalar("editor");
    EXPECT_EQ(fim->erro(), mensagem);
    EXPECT_FALSE(fim->concluido.load());
    EXPECT_EQ(conteudo_de(pasta), instalado);
    EXPECT_EQ(ler_texto(pasta / "bin/editor"), "#!/bin/sh\necho v1\n");
    EXPECT_EQ(ler_texto(config::registro_path()), registro);
  }
  EXPECT_FALSE(fs::exists(config::temp_dir().parent_path() / "fora.txt"));
  EXPECT_FALSE(fs::exists(config::temp_dir() / "fora.txt"));

  // A local archive that is not a zip: told as a damaged package, and the
  // user's file is left alone.
  const fs::path falso = raiz_teste / "pacotes" / "falso.zip";
  teste::gravar_texto(falso, "isto nao e zip");
  apps[0] = app_zip("editor", "2.0", falso);
  publicar_catalogo();
  EXPECT_EQ(instalar("editor")->erro(), "O pacote baixado veio corrompido. Tente de novo.");
  EXPECT_TRUE(fs::exists(falso));
  EXPECT_EQ(conteudo_de(pasta), instalado);
}

TEST_F(Job, ExecutavelQueSaiDaPastaNaoEAceito) {
  Json app = app_zip("editor", "1.0", zip_do_app("v1.zip", EDITOR_V1));
  for (const char* executavel : {"../editor", "/bin/sh", "", "bin"}) {
    app["executavel"] = executavel;
    apps = Json::array({app});
    publicar_catalogo();
    EXPECT_EQ(instalar("editor")->erro(), "O pacote baixado nao contem o aplicativo esperado.") << executavel;
  }
  app.erase("executavel");
  apps = Json::array({app});
  publicar_catalogo();
  EXPECT_EQ(instalar("editor")->erro(), "O pacote baixado nao contem o aplicativo esperado.");
  EXPECT_FALSE(fs::exists(config::apps_dir() / "editor"));
}

TEST_F(Job, PastaLocalECopiada) {
  const fs::path origem = raiz_teste / "fonte";
  teste::gravar_texto(origem / "notas.py", "print('oi')\n");
  teste::gravar_texto(origem / "dados/a.txt", "a");
  apps.push_back(Json{{"id", "notas"},
                      {"versao", nullptr},
                      {"executavel", "notas.py"},
                      {"origem", {{"tipo", "pasta"}, {"caminho", origem.string()}}}});
  publicar_catalogo();
  auto fim = instalar("notas");
  ASSERT_TRUE(fim->concluido.load()) << fim->erro().value_or("");
  EXPECT_EQ(ler_texto(config::dir_do_app("notas") / "dados/a.txt"), "a");
  EXPECT_TRUE(config::ler_registro()["notas"]["versao"].is_null());
}

TEST_F(Job, AppIndisponivelERecusadoAntesDeComecar) {
  apps.push_back(Json{{"id", "agenda"}, {"origem", {{"tipo", "indisponivel"}, {"motivo", "Em testes."}}}});
  apps.push_back(Json{{"id", "mapa"}, {"origem", nullptr}});
  publicar_catalogo();
  const auto antes = em_andamento();
  try {
    iniciar("agenda");
    FAIL();
  } catch (const ZavudivError& e) {
    EXPECT_STREQ(e.what(), "Em testes.");
  }
  try {
    iniciar("mapa");
    FAIL();
  } catch (const ZavudivError& e) {
    EXPECT_STREQ(e.what(), "Este aplicativo ainda nao esta disponivel.");
  }
  try {
    iniciar("nao-existe");
    FAIL();
  } catch (const ZavudivError& e) {
    EXPECT_STREQ(e.what(), "Aplicativo nao encontrado no seu catalogo.");
  }
  EXPECT_EQ(em_andamento(), antes);  // no record was made
}

TEST_F(Job, OrigemDesconhecidaFalhaComOMotivo) {
  // Adopted from an outside installation: listed as installed, no package.
  const fs::path fora = raiz_teste / "fora" / "editor";
  teste::gravar_texto(fora, "x");
  apps.push_back(Json{{"id", "editor"}, {"executavel", "editor"}, {"instalacoes_existentes", {fora.string()}}});
  apps.push_back(Json{{"id", "foto"}, {"executavel", "f"}, {"origem", {{"tipo", "loja"}, {"motivo", "So na loja."}}}});
  publicar_catalogo();
  EXPECT_EQ(catalogo::buscar("editor")["estado"], "instalado");
  EXPECT_EQ(instalar("editor")->erro(), "Este aplicativo ainda nao esta disponivel.");
  EXPECT_EQ(instalar("foto")->erro(), "So na loja.");
}

TEST_F(Job, IdQueNaoEUmNomeSimplesNuncaChegaAoDisco) {
  // A folder that an id like ".." would name when joined to the apps folder.
  const fs::path vitima = config::raiz_instalacao() / "importante.txt";
  teste::gravar_texto(vitima, "nao apague");
  for (const char* id : {"..", ".", "a/b", "..\\x", "c:"}) {
    apps = Json::array({app_zip(id, "1.0", zip_do_app("v1.zip", EDITOR_V1))});
    publicar_catalogo();
    try {
      iniciar(id);
      ADD_FAILURE() << id;
    } catch (const ZavudivError& e) {
      EXPECT_STREQ(e.what(), "Aplicativo nao encontrado no seu catalogo.") << id;
    }
  }
  EXPECT_EQ(ler_texto(vitima), "nao apague");
  // The worker checks too, whatever entry reaches it.
  auto p = std::make_shared<Progresso>("..");
  _thread(app_zip("..", "1.0", zip_do_app("v1.zip", EDITOR_V1)), p);
  EXPECT_EQ(p->erro(), "Aplicativo nao encontrado no seu catalogo.");
  EXPECT_EQ(ler_texto(vitima), "nao apague");
}

TEST_F(Job, SemSessaoNaoBaixa) {
  apps.push_back(app_url("editor", "editor"));
  publicar_catalogo();
  EXPECT_EQ(instalar("editor")->erro(), "Entre na sua conta para baixar aplicativos.");
  EXPECT_TRUE(servidor.pedidos().empty());
}

class JobPorUrl : public Job {
 protected:
  void SetUp() override {
    Job::SetUp();
    entrar();
    const fs::path z = zip_do_app("srv.zip", {{"bin/editor", "#!/bin/sh\necho url\n", S_IFREG | 0755},
                                               {"dados.bin", teste::bytes_de_teste(3 * MiB, 5), 0}});
    pacote = ler_texto(z);
    servidor.publicar("editor", pacote);
  }
  std::string pacote;
};

TEST_F(JobPorUrl, BaixaComOTokenExtraiEApagaOPacote) {
  Json app = app_url("editor", "editor");
  app["tamanho_download"] = pacote.size();
  app["sha256"] = _sha256_do_arquivo(raiz_teste / "pacotes" / "srv.zip");
  apps.push_back(app);
  publicar_catalogo();
  auto fim = instalar("editor");
  ASSERT_TRUE(fim->concluido.load()) << fim->erro().value_or("");
  EXPECT_EQ(ler_texto(config::dir_do_app("editor") / "bin/editor"), "#!/bin/sh\necho url\n");
  auto pedidos = servidor.pedidos();
  ASSERT_EQ(pedidos.size(), 1u);
  EXPECT_EQ(pedidos[0].t, "token-de-teste");
  EXPECT_FALSE(fs::exists(config::temp_dir() / "editor.zip"));
  EXPECT_TRUE(conteudo_de(config::temp_dir()).empty());
}

TEST_F(JobPorUrl, ConexaoQueCaiEretomadaPelaProximaInstalacao) {
  apps.push_back(app_url("editor", "editor"));
  publicar_catalogo();
  servidor.cair_apos = static_cast<long long>(MiB + 100);
  auto primeira = instalar("editor");
  EXPECT_EQ(primeira->erro(), MSG_SEM_CONEXAO);
  const fs::path parcial = config::temp_dir() / "editor.zip";
  ASSERT_TRUE(fs::exists(parcial));
  const auto tenho = fs::file_size(parcial);
  EXPECT_GT(tenho, 0u);
  EXPECT_FALSE(fs::exists(config::dir_do_app("editor")));

  auto segunda = instalar("editor");
  ASSERT_TRUE(segunda->concluido.load()) << segunda->erro().value_or("");
  EXPECT_EQ(servidor.pedidos().back().range, "bytes=" + std::to_string(tenho) + "-");
  EXPECT_NE(segunda, primeira);
}

TEST_F(JobPorUrl, CancelarDuranteODownloadERetomar) {
  apps.push_back(app_url("editor", "editor"));
  publicar_catalogo();
  // The server slows down after 1 MiB so that the request can arrive while
  // the body still flows.
  servidor.definir_ao_enviar([](long long enviados) {
    if (enviados > static_cast<long long>(MiB)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  auto atual = iniciar("editor");
  for (int i = 0; i < 1000 && atual->feito.load() < static_cast<std::int64_t>(MiB); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(cancelar());
  auto fim = esperar_fim_da_instalacao();
  EXPECT_TRUE(fim->cancelado.load());
  EXPECT_EQ(fim->erro(), std::nullopt);
  EXPECT_FALSE(fim->concluido.load());
  EXPECT_FALSE(fs::exists(config::temp_dir() / "editor-novo"));
  const fs::path parcial = config::temp_dir() / "editor.zip";
  ASSERT_TRUE(fs::exists(parcial));
  const auto tenho = fs::file_size(parcial);
  EXPECT_GE(tenho, MiB);
  EXPECT_FALSE(_cancelamento_pedido());
  EXPECT_FALSE(cancelar());

  servidor.definir_ao_enviar(nullptr);
  auto segunda = instalar("editor");
  ASSERT_TRUE(segunda->concluido.load()) << segunda->erro().value_or("");
  EXPECT_EQ(servidor.pedidos().back().range, "bytes=" + std::to_string(tenho) + "-");
}

TEST_F(JobPorUrl, SegundaInstalacaoEnquantoAPrimeiraCorreERecusada) {
  _definir_timeout_para_testes(20);
  apps.push_back(app_url("editor", "editor"));
  apps.push_back(app_zip("outro", "1.0", zip_do_app("v1.zip", EDITOR_V1)));
  publicar_catalogo();
  servidor.travar_antes = true;
  auto primeira = iniciar("editor");
  try {
    iniciar("outro");
    FAIL();
  } catch (const ZavudivError& e) {
    EXPECT_STREQ(e.what(), "Ja existe uma instalacao em andamento.");
  }
  EXPECT_EQ(em_andamento(), primeira);
  EXPECT_TRUE(cancelar());
  auto fim = esperar_fim_da_instalacao();
  EXPECT_EQ(fim, primeira);
  EXPECT_TRUE(fim->cancelado.load());
  // Once it has ended, a new install gets a new record.
  auto outra = instalar("outro");
  EXPECT_NE(outra, primeira);
  EXPECT_TRUE(outra->concluido.load());
}

TEST_F(JobPorUrl, PartesComoTextoJson) {
  const std::string a = pacote.substr(0, MiB), b = pacote.substr(MiB);
  servidor.publicar_parte("editor", 1, a);
  servidor.publicar_parte("editor", 2, b);
  Json app = app_url("editor", "editor");
  app["partes"] = Json::array({{{"tamanho", a.size()}}, {{"tamanho", b.size()}}}).dump();
  apps.push_back(app);
  publicar_catalogo();
  auto fim = instalar("editor");
  ASSERT_TRUE(fim->concluido.load()) << fim->erro().value_or("");
  auto pedidos = servidor.pedidos();
  ASSERT_EQ(pedidos.size(), 2u);
  // The parts may come at the same time, in either order: each once.
  EXPECT_EQ((std::set<std::string>{pedidos[0].parte, pedidos[1].parte}), (std::set<std::string>{"1", "2"}));

  // Text that is not JSON, or an empty array: one single download.
  for (const char* partes : {"nao e json", "[]"}) {
    apps[0]["partes"] = partes;
    publicar_catalogo();
    fim = instalar("editor");
    ASSERT_TRUE(fim->concluido.load()) << fim->erro().value_or("");
    EXPECT_EQ(servidor.pedidos().back().parte, "") << partes;
  }
}

TEST_F(JobPorUrl, PacoteCorrompidoEApagado) {
  Json app = app_url("editor", "editor");
  app["sha256"] = std::string(64, 'a');
  apps.push_back(app);
  publicar_catalogo();
  EXPECT_EQ(instalar("editor")->erro(), "O pacote baixado veio corrompido. Tente de novo.");
  EXPECT_FALSE(fs::exists(config::temp_dir() / "editor.zip"));
  EXPECT_FALSE(fs::exists(config::dir_do_app("editor")));
}

TEST_F(JobPorUrl, PacoteQueNaoEZipEApagadoEAProximaBaixaDoZero) {
  servidor.publicar("quebrado", std::string(200000, 'q'));
  apps.push_back(app_url("editor", "quebrado"));
  publicar_catalogo();
  EXPECT_EQ(instalar("editor")->erro(), "O pacote baixado veio corrompido. Tente de novo.");
  EXPECT_FALSE(fs::exists(config::temp_dir() / "editor.zip"));
  apps[0] = app_url("editor", "editor");
  publicar_catalogo();
  ASSERT_TRUE(instalar("editor")->concluido.load());
  EXPECT_EQ(servidor.pedidos().back().range, "");
}

// Whatever makes the content of a downloaded package unacceptable, the
// package and every file kept beside it go, and the next install fetches it
// from the start instead of resuming the refused bytes.
TEST_F(JobPorUrl, PacoteRecusadoEApagadoComOQueEstaAoLado) {
  std::string cortado = pacote.substr(0, pacote.size() / 2);
  const fs::path z = raiz_teste / "pacotes" / "fora.zip";
  teste::criar_zip(z, {{"bin/editor", "x", 0}, {"../../fora.txt", "mal", 0}});
  const std::string fora = ler_texto(z);
  teste::criar_zip(z, {{"bin/editor", "x", 0}, {"bin/editor/dentro", "y", 0}});
  const std::string arquivo_e_pasta = ler_texto(z);
  // A damaged directory that libzip answers with "no such file" (kept among
  // the fuzz seeds, where it was found).
  const std::string diretorio_danificado =
      ler_texto(fs::path(ZAVUDIV_TEST_SOURCE_ROOT) / "fuzz/corpus/zip_extracao/diretorio-danificado-noent");
  ASSERT_FALSE(diretorio_danificado.empty());
  struct Caso {
    std::string conteudo;
    std::string sha256;
    std::string mensagem;
  } casos[] = {
      {fora, "", "O pacote contem caminhos invalidos."},
      {arquivo_e_pasta, "", "O pacote contem caminhos invalidos."},
      {cortado, "", "O pacote baixado veio corrompido. Tente de novo."},
      {std::string(5000, 'z'), "", "O pacote baixado veio corrompido. Tente de novo."},
      {diretorio_danificado, "", "O pacote baixado veio corrompido. Tente de novo."},
      {pacote, std::string(64, 'b'), "O pacote baixado veio corrompido. Tente de novo."},
  };
  const fs::path t = config::temp_dir();
  int n = 0;
  for (const auto& c : casos) {
    const std::string nome = "ruim" + std::to_string(n++);
    servidor.publicar(nome, c.conteudo);
    Json app = app_url("editor", nome);
    if (!c.sha256.empty()) app["sha256"] = c.sha256;
    apps = Json::array({app});
    publicar_catalogo();
    // What a download keeps beside a package, and files that are not its.
    for (const char* lado : {"editor.zip.p01", "editor.zip.origem", "editor.zip.juntando"}) {
      teste::gravar_texto(t / lado, "lado");
    }
    for (const char* alheio : {"editor.zipper", "outro.zip", "editor-notas.txt"}) teste::gravar_texto(t / alheio, "x");
    EXPECT_EQ(instalar("editor")->erro(), c.mensagem) << nome;
    EXPECT_EQ(conteudo_de(t), (std::set<std::string>{"editor.zipper", "outro.zip", "editor-notas.txt"})) << nome;
    EXPECT_FALSE(fs::exists(config::dir_do_app("editor")));
  }
  EXPECT_FALSE(fs::exists(t.parent_path() / "fora.txt"));

  // Fixed on the server: fetched whole, not resumed from the refused bytes.
  apps = Json::array({app_url("editor", "editor")});
  publicar_catalogo();
  const auto fim = instalar("editor");
  ASSERT_TRUE(fim->concluido.load()) << fim->erro().value_or("");
  EXPECT_EQ(servidor.pedidos().back().range, "");
}

TEST_F(Job, ArquivoEPastaDeUmMesmoNomeSaoCaminhosInvalidos) {
  const std::vector<EntradaDeZip> casos[] = {
      {{"bin/editor", "x", 0}, {"dados", "arquivo", 0}, {"dados/a.txt", "a", 0}},
      {{"bin/editor", "x", 0}, {"dados/", "", S_IFDIR | 0755}, {"dados", "arquivo", 0}},
      {{"bin/editor", "x", 0}, {"dados", "arquivo", 0}, {"dados/", "", S_IFDIR | 0755}},
      {{"bin/editor/", "", S_IFDIR | 0755}, {"bin/editor", "x", 0}},
  };
  int n = 0;
  for (const auto& entradas : casos) {
    apps = Json::array({app_zip("editor", "1.0", zip_do_app("caso" + std::to_string(n) + ".zip", entradas))});
    publicar_catalogo();
    EXPECT_EQ(instalar("editor")->erro(), "O pacote contem caminhos invalidos.") << n;
    EXPECT_FALSE(fs::exists(config::dir_do_app("editor"))) << n;
    ++n;
  }
}

TEST_F(JobPorUrl, RecusasDoServidorViramAMensagemDoRegistro) {
  apps.push_back(app_url("editor", "editor"));
  publicar_catalogo();
  servidor.status_forcado = 403;
  EXPECT_EQ(instalar("editor")->erro(), "Sua conta não tem acesso a este aplicativo.");
  servidor.status_forcado = 0;
  apps[0] = app_url("editor", "nao-publicado");
  publicar_catalogo();
  EXPECT_EQ(instalar("editor")->erro(), "O pacote deste aplicativo não está publicado no servidor.");
}

TEST_F(Job, FalhasDoDiscoViramMensagens) {
  apps.push_back(app_zip("editor", "1.0", zip_do_app("v1.zip", EDITOR_V1)));
  publicar_catalogo();
  struct Caso {
    int numero;
    std::string mensagem;
  } casos[] = {
      {EACCES,
       "O aplicativo está aberto. Feche a janela dele (e a aba do navegador, se houver) e instale de novo."},
      {EIO, "Falha ao gravar no disco: " + std::error_code(EIO, std::generic_category()).message() + "."},
  };
  for (const auto& c : casos) {
    // The registry write is the last step that touches the disk.
    plataforma::definir_injetor_de_falhas([&](std::string_view operacao, const fs::path& caminho) {
      return operacao == "renomear" && caminho.filename() == "instalados.json" ? c.numero : 0;
    });
    EXPECT_EQ(instalar("editor")->erro(), c.mensagem);
  }
  plataforma::definir_injetor_de_falhas(nullptr);
}

// A name the archive allows but the disk cannot store (a component longer
// than the file system takes) is told as such, and nothing is installed.
TEST_F(Job, UmNomeLongoDemaisParaODiscoViraMensagemSemSobras) {
  auto entradas = EDITOR_V1;
  entradas.push_back({"docs/" + std::string(300, 'n') + ".txt", "nome comprido", S_IFREG | 0644});
  apps.push_back(app_zip("editor", "1.0", zip_do_app("longo.zip", entradas)));
  publicar_catalogo();
  EXPECT_EQ(instalar("editor")->erro(), instalador::MSG_NOME_LONGO_DEMAIS);
  EXPECT_FALSE(fs::exists(config::dir_do_app("editor")));
  EXPECT_FALSE(config::ler_registro().contains("editor"));
}

TEST_F(Job, LinhasDoRegistroDeExecucao) {
  registro_log::preparar();
  Json app = app_zip("editor", "1.0", zip_do_app("v1.zip", EDITOR_V1));
  app["tamanho_download"] = 3 * MiB + MiB / 2 + 1;
  app["tamanho_bytes"] = 10 * MiB;
  apps.push_back(app);
  apps.push_back(Json{{"id", "foto"}, {"executavel", "f"}, {"origem", {{"tipo", "loja"}}}});
  publicar_catalogo();
  ASSERT_TRUE(instalar("editor")->concluido.load());
  ASSERT_TRUE(instalar("foto")->erro().has_value());
  registro_log::_reiniciar_para_testes();
  const std::string log = ler_texto(registro_log::caminho());
  EXPECT_NE(log.find("instalando editor (1.0) | download 4 MB, instalado 10 MB"), std::string::npos) << log;
  EXPECT_NE(log.find("editor instalado em 0s"), std::string::npos) << log;
  EXPECT_NE(log.find("foto falhou em 0s: Este aplicativo ainda nao esta disponivel."), std::string::npos) << log;
  EXPECT_NE(log.find("zavudiv.instalar"), std::string::npos) << log;
}

}  // namespace
}  // namespace zavudiv::instalador
