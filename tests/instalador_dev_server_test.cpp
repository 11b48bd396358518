// Installs from the development account server: the real program code
// against the real package route, over loopback.
#include <sys/stat.h>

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

}  // namespace
}  // namespace zavudiv::instalador
