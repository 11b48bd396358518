// The store and news routes over real HTTP: the local API as the program
// serves it, a stand-in of the panel site, and a stand-in for the desktop's
// opener that records what the program asked it to open.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "config.h"
#include "loja.h"
#include "relogio.h"
#include "support/abridor_falso.h"
#include "support/api_local.h"
#include "support/loja_ambiente.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;

class RotasDaLoja : public teste::ComApiLocal<teste::ComSiteFalso> {
 protected:
  void SetUp() override {
    ComApiLocal::SetUp();
    bin_ = raiz_teste / "bin";
    fs::create_directories(bin_);
    abertos_ = raiz_teste / "abertos.txt";
    abridor_ = std::make_unique<teste::AbridorFalso>(bin_, abertos_);
    teste::gravar_texto(raiz_teste / "catalogo.json", R"([{"id": "notas"}])");
    usar_catalogo(raiz_teste / "catalogo.json");
    publicar_loja(Json::array({Json{{"id", "galeria"}, {"link", "https://loja.x/galeria?plano=anual"}},
                               Json{{"id", "mapas"}}, Json{{"id", "notas"}, {"link", "https://loja.x/notas"}}}));
  }
  void TearDown() override {
    abridor_.reset();
    ComApiLocal::TearDown();
  }

  // What the stand-in opener recorded, once it holds `quantas` lines (or
  // after 10 s): the opener runs detached, so its line comes a moment later.
  std::vector<std::string> abertos(std::size_t quantas) {
    std::vector<std::string> linhas;
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      linhas.clear();
      std::ifstream f(abertos_);
      for (std::string l; std::getline(f, l);) linhas.push_back(l);
      if (linhas.size() >= quantas) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < limite);
    return linhas;
  }

  fs::path bin_, abertos_;
  std::unique_ptr<teste::AbridorFalso> abridor_;
};

TEST_F(RotasDaLoja, TheStoreLeavesOutWhatTheAccountHoldsAndJaCompreiDownloadsAgain) {
  auto [status, corpo] = get("/api/loja");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(corpo["itens"].size(), 3u);
  entrar_como("fulano@exemplo.com");
  loja::esquecer();
  std::tie(status, corpo) = get("/api/loja");
  ASSERT_EQ(corpo["itens"].size(), 2u) << corpo.dump();
  EXPECT_EQ(corpo["itens"][0]["id"], "galeria");
  EXPECT_EQ(pedidos_da_loja(), 2);
  get("/api/loja");
  EXPECT_EQ(pedidos_da_loja(), 2);

  // Bought: the account now holds the gallery, and the site no longer sells it.
  teste::gravar_texto(raiz_teste / "catalogo.json", R"([{"id": "notas"}, {"id": "galeria"}])");
  EXPECT_EQ(post("/api/ja-comprei", "isto nem e lido"), (teste::Resposta{200, Json{{"ok", true}}}));
  std::tie(status, corpo) = get("/api/loja");
  EXPECT_EQ(pedidos_da_loja(), 3);
  ASSERT_EQ(corpo["itens"].size(), 1u) << corpo.dump();
  EXPECT_EQ(corpo["itens"][0]["id"], "mapas");
}

TEST_F(RotasDaLoja, BuyingOpensThePurchaseAddressWithTheEmailInTheBrowser) {
  const teste::Resposta sem_venda{400, Json{{"error", "As vendas desta tavrin abrem em breve."}}};
  EXPECT_EQ(post("/api/comprar", Json{{"app_id", "mapas"}}), sem_venda);
  EXPECT_EQ(post("/api/comprar", Json{{"app_id", "ninguem"}}), sem_venda);
  EXPECT_EQ(post("/api/comprar", "{}"), sem_venda);
  EXPECT_EQ(post("/api/comprar", "nao e json"), sem_venda);

  entrar_como("fulano@exemplo.com");
  EXPECT_EQ(post("/api/comprar", Json{{"app_id", "galeria"}}), (teste::Resposta{200, Json{{"ok", true}}}));
  EXPECT_EQ(abertos(1), (std::vector<std::string>{"https://loja.x/galeria?plano=anual&email=fulano%40exemplo.com"}));
}

// The store document comes from the panel site: a link that is not a web
// address never reaches the opener, and the e-mail goes only over https.
TEST_F(RotasDaLoja, BuyingOpensOnlyWebAddressesAndTheEmailOnlyOverHttps) {
  const teste::Resposta sem_venda{400, Json{{"error", "As vendas desta tavrin abrem em breve."}}};
  const std::vector<std::pair<std::string, std::string>> recusados = {
      {"arquivo", "file:///etc/passwd"},
      {"atalho", "/usr/share/applications/firefox.desktop"},
      {"opcao", "--manual"},
      {"script", "javascript:alert(1)"},
      {"rede", "smb://servidor/pasta"},
      {"pacote", "apt:firefox"},
      {"sem-esquema", "//loja.x/c"},
      {"sem-host", "https:///c"},
      {"espaco", "https://loja.x/a b"},
      {"quebra", "https://loja.x/a\n--manual"},
  };
  Json itens = Json::array();
  for (const auto& [id, link] : recusados) itens.push_back(Json{{"id", id}, {"link", link}});
  itens.push_back(Json{{"id", "claro"}, {"link", "http://loja.x/claro?plano=anual"}});
  itens.push_back(Json{{"id", "maiusculas"}, {"link", "HTTPS://loja.x/m"}});
  publicar_loja(itens);
  loja::esquecer();
  entrar_como("fulano@exemplo.com");
  for (const auto& [id, link] : recusados) {
    EXPECT_EQ(post("/api/comprar", Json{{"app_id", id}}), sem_venda) << link;
  }
  EXPECT_EQ(post("/api/comprar", Json{{"app_id", "claro"}}), (teste::Resposta{200, Json{{"ok", true}}}));
  EXPECT_EQ(post("/api/comprar", Json{{"app_id", "maiusculas"}}), (teste::Resposta{200, Json{{"ok", true}}}));
  // Only the two web addresses were opened, the e-mail only on the https
  // one. The openers run detached: their lines come in either order.
  auto abertas = abertos(2);
  std::sort(abertas.begin(), abertas.end());
  EXPECT_EQ(abertas, (std::vector<std::string>{"HTTPS://loja.x/m?email=fulano%40exemplo.com",
                                               "http://loja.x/claro?plano=anual"}));
}

TEST_F(RotasDaLoja, OnlyThePanelsHomePageCanBeOpened) {
  const std::string painel = config::PAINEL;
  const teste::Resposta proibido{400, Json{{"error", "Endereco nao permitido."}}};
  for (const std::string& url : {painel + "/x", painel + "?a=1", painel + "#f", painel + ".evil.com",
                                 std::string("http://painel.zavudiv.app"), std::string("https://outro.app"),
                                 std::string(""), std::string("/")}) {
    EXPECT_EQ(post("/api/abrir-link", Json{{"url", url}}), proibido) << url;
  }
  EXPECT_EQ(post("/api/abrir-link", "{}"), proibido);
  EXPECT_EQ(post("/api/abrir-link", Json{{"url", 5}}), proibido);
  EXPECT_EQ(post("/api/abrir-link", Json{{"url", painel}}), (teste::Resposta{200, Json{{"ok", true}}}));
  EXPECT_EQ(post("/api/abrir-link", Json{{"url", painel + "///"}}), (teste::Resposta{200, Json{{"ok", true}}}));
  // Each opened as it was sent, and nothing that was refused. The openers
  // run detached: their lines come in either order.
  auto abertas = abertos(2);
  std::sort(abertas.begin(), abertas.end());
  EXPECT_EQ(abertas, (std::vector<std::string>{painel, painel + "///"}));
}

TEST_F(RotasDaLoja, NewsComeWithRecentsAndReadMarks) {
  publicar_novidades(Json::array({Json{{"id", "n1"}, {"titulo", "Um"}}, Json{{"titulo", ""}}}));
  loja::marcar_aberto("notas");
  auto [status, corpo] = get("/api/novidades");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(corpo["novidades"], Json::array({Json{{"id", "n1"}, {"titulo", "Um"}}}));
  EXPECT_TRUE(corpo["recentes"]["notas"].is_number());
  EXPECT_EQ(corpo["lidas"], Json::array());

  EXPECT_EQ(post("/api/novidades-lidas", Json{{"ids", Json::array({"n1", 2})}}),
            (teste::Resposta{200, Json{{"ok", true}}}));
  for (const char* corpo_ruim : {R"({"ids": "n9"})", R"({"ids": null})", R"({"ids": 0})", "{}", "[1]"}) {
    EXPECT_EQ(post("/api/novidades-lidas", corpo_ruim), (teste::Resposta{200, Json{{"ok", true}}})) << corpo_ruim;
  }
  std::tie(status, corpo) = get("/api/novidades");
  EXPECT_EQ(corpo["lidas"], Json::array({"n1", "2"}));
}

}  // namespace
}  // namespace zavudiv
