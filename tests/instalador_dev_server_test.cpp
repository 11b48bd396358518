// Installs from the development account server: the real program code
// against the real package route, over loopback.
#include <sys/stat.h>

#include <zip.h>

#include <httplib.h>

#include <map>
#include <vector>

#include "auth_client.h"
#include "catalogo.h"
#include "config.h"
#include "instalador.h"
#include "instalador_servidor_falso.h"
#include "instalador_zip_de_teste.h"
#include "support/ambiente.h"
#include "support/instalacao.h"
#include "support/servidores.h"
#include "zip_indice.h"

namespace zavudiv::instalador {
namespace {

using teste::esperar_fim_da_instalacao;
using teste::ler_texto;

constexpr const char* EMAIL = "demo@zavudiv.local";

class InstalarDoDevServer : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    _limpar_cancelamento();
    dados_servidor = raiz_teste / "servidor";
    servidor = std::make_unique<teste::ServidorDeDesenvolvimento>(
        dados_servidor, std::vector<std::string>{},
        std::map<std::string, std::string>{{"ZAVUDIV_DEMO_EMAIL", EMAIL}, {"ZAVUDIV_DEMO_SENHA", "senha-de-teste"}});
    url_base = servidor->url();
    apontar_conta(url_base);
    usar_catalogo(raiz_teste / "sem-catalogo-local.json");
    auth_client::entrar(EMAIL, "senha-de-teste");

    const fs::path z = raiz_teste / "editor.zip";
    std::vector<teste::EntradaDeZip> entradas = {{"bin/editor", "#!/bin/sh\necho dev\n", S_IFREG | 0755}};
    for (int i = 0; i < 30; ++i) {
      entradas.push_back({"dados/" + std::to_string(i) + ".bin", teste::bytes_de_teste(100000, static_cast<unsigned>(i)), 0});
    }
    teste::criar_zip(z, entradas);
    pacote = ler_texto(z);
    teste::gravar_texto(dados_servidor / "pacotes" / "editor.zip", pacote);
  }
  void TearDown() override {
    esperar_fim_da_instalacao();
    servidor.reset();
    AmbienteTemporario::TearDown();
  }

  Json entrada(const std::string& id, const std::string& arquivo, const std::string& consulta = "") {
    return Json{{"id", id},
                {"nome", "Editor"},
                {"versao", "1.0"},
                {"executavel", "bin/editor"},
                {"origem", {{"tipo", "url"}, {"url", url_base + "/pacotes/" + arquivo + ".zip" + consulta}}}};
  }
  void biblioteca_da_conta(const Json& apps) {
    teste::gravar_texto(dados_servidor / "biblioteca.json", Json{{EMAIL, apps}}.dump());
    catalogo::esquecer_memoria();
  }
  ProgressoPtr instalar(const std::string& id) {
    iniciar(id);
    return esperar_fim_da_instalacao();
  }

  fs::path dados_servidor;
  std::string url_base;
  std::unique_ptr<teste::ServidorDeDesenvolvimento> servidor;
  std::string pacote;
};

TEST_F(InstalarDoDevServer, InstalaERetomaDepoisDeUmaConexaoQueCai) {
  biblioteca_da_conta(Json::array({entrada("editor", "editor", "?cair=1048676")}));
  auto primeira = instalar("editor");
  EXPECT_EQ(primeira->erro(), MSG_SEM_CONEXAO);
  const fs::path parcial = config::temp_dir() / "editor.zip";
  ASSERT_TRUE(fs::exists(parcial));
  EXPECT_EQ(fs::file_size(parcial), 1048676u);

  biblioteca_da_conta(Json::array({entrada("editor", "editor")}));
  auto segunda = instalar("editor");
  ASSERT_TRUE(segunda->concluido.load()) << segunda->erro().value_or("");
  EXPECT_EQ(ler_texto(config::dir_do_app("editor") / "bin/editor"), "#!/bin/sh\necho dev\n");
  EXPECT_FALSE(fs::exists(parcial));
  EXPECT_EQ(catalogo::buscar("editor")["estado"], "instalado");
}

TEST_F(InstalarDoDevServer, PacoteCompletoNoDiscoRecebe416) {
  Json app = entrada("editor", "editor");
  app["tamanho_download"] = pacote.size();
  biblioteca_da_conta(Json::array({app}));
  // Left by an earlier attempt at this same package.
  _vincular_origem(config::temp_dir() / "editor.zip", app["origem"]["url"].get<std::string>(), app["versao"]);
  teste::gravar_texto(config::temp_dir() / "editor.zip", pacote);
  auto fim = instalar("editor");
  ASSERT_TRUE(fim->concluido.load()) << fim->erro().value_or("");
}

TEST_F(InstalarDoDevServer, TresPartes) {
  const std::size_t a = 1000000, b = 1200000;
  Json app = entrada("editor", "editor");
  app["partes"] = Json::array({{{"tamanho", a}}, {{"tamanho", b}}, {{"tamanho", pacote.size() - a - b}}});
  biblioteca_da_conta(Json::array({app}));
  // Part 2 already partly on disk from an earlier attempt.
  _vincular_origem(config::temp_dir() / "editor.zip", app["origem"]["url"].get<std::string>(), app["versao"]);
  teste::gravar_texto(config::temp_dir() / "editor.zip.p02", pacote.substr(a, 5000));
  auto fim = instalar("editor");
  ASSERT_TRUE(fim->concluido.load()) << fim->erro().value_or("");
  EXPECT_FALSE(fs::exists(config::temp_dir() / "editor.zip.p01"));
  EXPECT_FALSE(fs::exists(config::temp_dir() / "editor.zip.p02"));
}

TEST_F(InstalarDoDevServer, RecusasDoServidor) {
  biblioteca_da_conta(Json::array({
      entrada("outro", "editor"),       // the account's library has no "editor"
      entrada("fantasma", "fantasma"),  // nothing published
  }));
  EXPECT_EQ(instalar("outro")->erro(), "Sua conta não tem acesso a este aplicativo.");
  EXPECT_EQ(instalar("fantasma")->erro(), "O pacote deste aplicativo não está publicado no servidor.");
  // A session the server no longer knows; the library then comes from the
  // disk cache of the last answer.
  biblioteca_da_conta(Json::array({entrada("editor", "editor")}));
  catalogo::biblioteca();  // the cache now holds "editor"
  auth_client::_gravar(Json{{"email", EMAIL}, {"token", "sessao-que-o-servidor-nao-conhece"}});
  catalogo::esquecer_memoria();
  EXPECT_EQ(instalar("editor")->erro(),
            "Sua sessão expirou. Clique em Sair e entre de novo para instalar este aplicativo.");
}

TEST_F(InstalarDoDevServer, ServidorQueTravaEsgotaOTempo) {
  _definir_timeout_para_testes(1);
  biblioteca_da_conta(Json::array({entrada("editor", "editor", "?travar=300000")}));
  auto fim = instalar("editor");
  _definir_timeout_para_testes(0);
  EXPECT_EQ(fim->erro(), MSG_SEM_CONEXAO);
  EXPECT_EQ(fs::file_size(config::temp_dir() / "editor.zip"), 300000u);
}

// The demo apps as the demo account has them: the first version installed,
// then the second published on the server and installed over it, which
// fetches only the entries that changed.
class AtualizarDoDevServer : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    _limpar_cancelamento();
    dados_servidor = raiz_teste / "servidor";
    servidor = std::make_unique<teste::ServidorDeDesenvolvimento>(dados_servidor);
    apontar_conta(servidor->url());
    usar_catalogo(raiz_teste / "sem-catalogo-local.json");
    auth_client::entrar(teste::EMAIL_DEMO, teste::SENHA_DEMO);
  }
  void TearDown() override {
    esperar_fim_da_instalacao();
    servidor.reset();
    AmbienteTemporario::TearDown();
  }

  long long enviados() {
    httplib::Client cliente(servidor->url());
    auto r = cliente.Get("/dev/enviados");
    if (!r || r->status != 200) return -1;
    return Json::parse(r->body)["bytes"].get<long long>();
  }

  fs::path dados_servidor;
  std::unique_ptr<teste::ServidorDeDesenvolvimento> servidor;
};

// name -> content of every file entry of a zip archive.
std::map<std::string, std::string> conteudo_do_zip(const fs::path& arquivo) {
  std::map<std::string, std::string> r;
  int erro = 0;
  zip_t* z = zip_open(arquivo.string().c_str(), ZIP_RDONLY, &erro);
  if (z == nullptr) return r;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    const std::string nome = st.name;
    if (nome.empty() || nome.back() == '/') continue;
    std::string c(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (f == nullptr) continue;
    if (zip_fread(f, c.data(), st.size) == static_cast<zip_int64_t>(st.size)) r[nome] = c;
    zip_fclose(f);
  }
  zip_discard(z);
  return r;
}

TEST_F(AtualizarDoDevServer, TheSecondVersionOfADemoAppComesByRangesOfOnlyWhatChanged) {
  // A native program whose package is larger than the end the update reads
  // first, and a small package in parts.
  for (const std::string id : {"painel", "notas"}) {
    SCOPED_TRACE(id);
    iniciar(id);
    auto primeira = esperar_fim_da_instalacao();
    ASSERT_TRUE(primeira->concluido.load()) << primeira->erro().value_or("");
    EXPECT_FALSE(fs::exists(config::dir_do_app(id) / "novidades.txt"));
  }

  httplib::Client cliente(servidor->url());
  auto publicada = cliente.Post("/dev/versao-nova");
  ASSERT_TRUE(publicada);
  ASSERT_EQ(publicada->status, 200);
  catalogo::esquecer_memoria();

  for (const std::string id : {"painel", "notas"}) {
    SCOPED_TRACE(id);
    const Json app = catalogo::buscar(id);
    EXPECT_EQ(app["estado"], "atualizacao");
    EXPECT_EQ(app["versao_instalada"], "1.0.0");
    const fs::path pacote_novo = dados_servidor / "pacotes" / "1.1.0" / (id + ".zip");
    const auto tamanho = static_cast<long long>(fs::file_size(pacote_novo));

    // What the page shows before the update: part of the package.
    const Json previa = previa_da_atualizacao(id);
    ASSERT_TRUE(previa["baixar"].is_number_integer()) << previa.dump();
    EXPECT_GT(previa["baixar"].get<long long>(), 0);
    EXPECT_LT(previa["baixar"].get<long long>(), tamanho);
    // The native program stays as it was: only the new text file is fetched.
    if (id == "painel") {
      EXPECT_LT(previa["baixar"].get<long long>(), 1000);
    }
    EXPECT_EQ(previa["total"], tamanho);

    const long long antes = enviados();
    ASSERT_GE(antes, 0);
    iniciar(id);
    auto fim = esperar_fim_da_instalacao();
    ASSERT_TRUE(fim->concluido.load()) << fim->erro().value_or("");
    const long long baixados = enviados() - antes;
    // The end of the package (its last 64 KiB at most) and the changed
    // entries: less than the package when it is larger than that end, and
    // never more than it when it is all in that end.
    EXPECT_GT(baixados, 0);
    if (tamanho > zip_indice::FIM_MAXIMO) {
      EXPECT_LT(baixados, tamanho);
    } else {
      EXPECT_LE(baixados, tamanho);
    }

    // The folder holds exactly the second version's files.
    std::map<std::string, std::string> instalados;
    const fs::path pasta = config::dir_do_app(id);
    for (const auto& e : fs::recursive_directory_iterator(pasta)) {
      if (e.is_regular_file()) instalados[e.path().lexically_relative(pasta).generic_string()] = ler_texto(e.path());
    }
    const auto esperados = conteudo_do_zip(pacote_novo);
    ASSERT_FALSE(esperados.empty());
    EXPECT_TRUE(instalados == esperados);
    EXPECT_EQ(instalados.count("novidades.txt"), 1u);
    const Json registro = config::ler_registro()[id];
    EXPECT_EQ(registro["versao"], "1.1.0");
    EXPECT_EQ(registro["pacote"]["url"], servidor->url() + "/pacotes/" + id + ".zip?versao=1.1.0");
    EXPECT_EQ(catalogo::buscar(id)["estado"], "instalado");
  }
}

}  // namespace
}  // namespace zavudiv::instalador
