// The development server's sign-in bridge ("/api/entrar-pc"), fed by the
// bridge page the launcher makes.
#include <regex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "auth_client.h"
#include "lancador.h"
#include "support/ambiente.h"
#include "support/servidores.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;

std::string desfazer_html(std::string texto) {
  const std::pair<const char*, const char*> trocas[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#x27;", "'"}, {"&amp;", "&"}};
  for (const auto& [de, para] : trocas) {
    for (auto pos = texto.find(de); pos != std::string::npos; pos = texto.find(de, pos + 1)) {
      texto.replace(pos, std::string(de).size(), para);
    }
  }
  return texto;
}

// The hidden fields of the bridge page's form, as a browser would send them.
httplib::Params campos_da_ponte(const std::string& pagina) {
  httplib::Params campos;
  const std::regex campo(R"re(<input type="hidden" name="([a-z]+)" value="([^"]*)">)re");
  for (auto it = std::sregex_iterator(pagina.begin(), pagina.end(), campo); it != std::sregex_iterator(); ++it) {
    campos.emplace((*it)[1], desfazer_html((*it)[2]));
  }
  return campos;
}

class PainelDeDesenvolvimento : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    srv = std::make_unique<teste::ServidorDeDesenvolvimento>(raiz_teste / "dev-server");
    ASSERT_FALSE(srv->url().empty()) << srv->saida();
    apontar_conta(srv->url());
    auth_client::entrar(teste::EMAIL_DEMO, teste::SENHA_DEMO);
    token = auth_client::token().value_or("");
    ASSERT_FALSE(token.empty());
    const auto porta = std::stoi(srv->url().substr(srv->url().rfind(':') + 1));
    cliente = std::make_unique<httplib::Client>("127.0.0.1", porta);
  }
  void TearDown() override {
    srv.reset();
    AmbienteTemporario::TearDown();
  }

  std::unique_ptr<teste::ServidorDeDesenvolvimento> srv;
  std::unique_ptr<httplib::Client> cliente;
  std::string token;
};

TEST_F(PainelDeDesenvolvimento, TheBridgePageSignsInAndGoesOnToThePath) {
  const fs::path pagina = raiz_teste / "app" / "index.html";
  teste::gravar_texto(pagina, "<a href=\"https://painel.zavudiv.app/apps/notas?x=1\">");
  auto ponte = lancador::_ponte_do_painel(pagina, "Notas & Cia");
  ASSERT_TRUE(ponte.has_value());
  const auto campos = campos_da_ponte(ponte->first);
  ASSERT_EQ(campos.size(), 2u);
  EXPECT_EQ(campos.find("token")->second, token);

  auto r = cliente->Post("/api/entrar-pc", campos);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/apps/notas");
  EXPECT_NE(srv->esperar_linha("painel: ").find("/apps/notas"), std::string::npos);
  // The token is never printed.
  EXPECT_EQ(srv->saida().find(token), std::string::npos);
}

TEST_F(PainelDeDesenvolvimento, RefusesBadTokensAndLeavesTheSiteOnlyForItsOwnPaths) {
  struct Caso {
    httplib::Params campos;
    int status;
    const char* destino;
  };
  const Caso casos[] = {
      {{{"token", "nao-e-um-token"}, {"ir", "/x"}}, 401, nullptr},
      {{{"ir", "/x"}}, 400, nullptr},
      {{{"token", ""}, {"ir", "/x"}}, 400, nullptr},
      {{{"token", token}, {"ir", "//outro.site/x"}}, 303, "/"},
      {{{"token", token}, {"ir", "/\\outro.site"}}, 303, "/"},
      {{{"token", token}, {"ir", "https://outro.site/"}}, 303, "/"},
      {{{"token", token}, {"ir", "/a\r\nSet-Cookie: x=1"}}, 303, "/"},
      {{{"token", token}}, 303, "/"},
      {{{"token", token}, {"ir", "/loja"}}, 303, "/loja"},
  };
  for (const auto& caso : casos) {
    auto r = cliente->Post("/api/entrar-pc", caso.campos);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, caso.status);
    if (caso.destino != nullptr) {
      EXPECT_EQ(r->get_header_value("Location"), caso.destino);
    }
  }
  // The token belongs in the body: in the address it is refused.
  auto r = cliente->Post("/api/entrar-pc?token=" + token, "ir=%2Fx", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // A JSON body is not the form.
  r = cliente->Post("/api/entrar-pc", Json{{"token", token}, {"ir", "/x"}}.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(srv->saida().find(token), std::string::npos);
}

}  // namespace
}  // namespace zavudiv
