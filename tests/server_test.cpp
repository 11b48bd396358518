#include "server/server.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/ambiente.h"
#include "support/servidores.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;

// One local API for the whole suite, on a free port, as the program runs it.
class Servidor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    porta = server::free_port();
    app = server::create_app(porta).release();
    app->Get("/teste/erro-zavudiv", [](const httplib::Request&, httplib::Response&) {
      throw ZavudivError("Mensagem pronta para a tela.");
    });
    app->Get("/teste/erro-qualquer", [](const httplib::Request&, httplib::Response&) {
      throw std::runtime_error("detalhe interno");
    });
    std::thread([] { app->listen("127.0.0.1", porta); }).detach();
    for (int i = 0; i < 200 && !app->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(app->is_running());
  }
  static void TearDownTestSuite() { app->stop(); }

  httplib::Client cliente() { return httplib::Client("127.0.0.1", porta); }
  httplib::Headers com_token() { return {{"X-Zavudiv-Token", server::TOKEN()}}; }

  static void espera_envelope(const httplib::Result& r, int status, const std::string& mensagem) {
    ASSERT_TRUE(r) << "sem resposta";
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(Json::parse(r->body), Json({{"error", mensagem}}));
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  }

  // A file or page answered 200 with this content type and caching, never
  // sniffed.
  static void espera_servido(const httplib::Response& r, const std::string& tipo, const std::string& cache) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.get_header_value("Content-Type"), tipo);
    EXPECT_EQ(r.get_header_value("Cache-Control"), cache);
    EXPECT_EQ(r.get_header_value("X-Content-Type-Options"), "nosniff");
  }

  static inline int porta = 0;
  static inline httplib::Server* app = nullptr;
};

TEST_F(Servidor, TokenIs43UrlSafeCharactersFromTheSecureSource) {
  const std::string& t = server::TOKEN();
  EXPECT_TRUE(std::regex_match(t, std::regex("[A-Za-z0-9_-]{43}"))) << t;
  EXPECT_EQ(&t, &server::TOKEN());  // the same for the whole process
}

TEST_F(Servidor, ApiWithoutTheRightTokenIsRefused) {
  auto c = cliente();
  espera_envelope(c.Get("/api/qualquer"), 403, server::MSG_SESSAO_ANTIGA);
  espera_envelope(c.Get("/api/qualquer", {{"X-Zavudiv-Token", "outro"}}), 403, server::MSG_SESSAO_ANTIGA);
  std::string minusculo = server::TOKEN();
  for (char& ch : minusculo) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (minusculo != server::TOKEN()) {
    espera_envelope(c.Get("/api/qualquer", {{"X-Zavudiv-Token", minusculo}}), 403, server::MSG_SESSAO_ANTIGA);
  }
  espera_envelope(c.Post("/api/qualquer", "{}", "application/json"), 403, server::MSG_SESSAO_ANTIGA);
}

TEST_F(Servidor, ApiWithTheTokenReachesRoutingAndUnknownPathsAre404) {
  auto c = cliente();
  espera_envelope(c.Get("/api/nao-existe", com_token()), 404, "Recurso nao encontrado.");
  // The header name is matched without regard to case.
  espera_envelope(c.Get("/api/nao-existe", {{"x-zavudiv-token", server::TOKEN()}}), 404, "Recurso nao encontrado.");
  espera_envelope(c.Get("/fora-da-api"), 404, "Recurso nao encontrado.");
}

TEST_F(Servidor, KnownPathWithAnotherMethodIs405) {
  auto c = cliente();
  espera_envelope(c.Post("/", "", "text/plain"), 405, "Recurso nao encontrado.");
  espera_envelope(c.Post("/assets/app.css", "", "text/plain"), 405, "Recurso nao encontrado.");
}

TEST_F(Servidor, IndexPageCarriesTheTokenInEveryPlaceholder) {
  auto r = cliente().Get("/");
  ASSERT_TRUE(r);
  espera_servido(*r, "text/html; charset=utf-8", "no-store");
  EXPECT_EQ(r->body.find(server::MARCADOR_TOKEN), std::string::npos);
  std::size_t vezes = 0;
  for (auto p = r->body.find(server::TOKEN()); p != std::string::npos; p = r->body.find(server::TOKEN(), p + 1)) ++vezes;
  EXPECT_EQ(vezes, 2u);  // the page carries it twice: a meta tag and a script
  auto de_novo = cliente().Get("/");
  ASSERT_TRUE(de_novo);
  EXPECT_EQ(de_novo->body, r->body);
}

TEST_F(Servidor, AssetsAreServedWithTheirOwnCaching) {
  auto r = cliente().Get("/assets/app.css");
  ASSERT_TRUE(r);
  espera_servido(*r, "text/css; charset=utf-8", "no-cache");
  EXPECT_EQ(r->body, teste::ler_texto(config::frontend_dir() / "assets" / "app.css"));
}

TEST_F(Servidor, AssetPathsOutsideTheAssetsFolderAre404) {
  // A sibling folder whose name begins with "assets", holding a real file.
  const fs::path irma = config::frontend_dir() / ("assets2-teste-" + std::to_string(::getpid()));
  teste::gravar_texto(irma / "segredo.txt", "nao sirva");
  fs::create_directories(config::frontend_dir() / "assets" / "sub-teste");
  const std::string nome_irma = irma.filename().string();
  const std::vector<std::string> caminhos = {
      "/assets/../index.html",
      "/assets/%2e%2e/index.html",
      "/assets/%2E%2E%2Findex.html",
      "/assets/..%2findex.html",
      "/assets/../" + nome_irma + "/segredo.txt",
      "/assets/%2e%2e/" + nome_irma + "/segredo.txt",
      "/assets//etc/passwd",
      "/assets/%2fetc%2fpasswd",
      "/assets/nao-existe.js",
      "/assets/sub-teste",
      "/assets/",
  };
  for (const auto& caminho : caminhos) {
    auto r = cliente().Get(caminho);
    ASSERT_TRUE(r) << caminho;
    EXPECT_EQ(r->status, 404) << caminho;
    EXPECT_EQ(r->body.find("nao sirva"), std::string::npos) << caminho;
    EXPECT_EQ(r->body.find("<html"), std::string::npos) << caminho;
  }
  fs::remove_all(irma);
  fs::remove_all(config::frontend_dir() / "assets" / "sub-teste");
}

TEST_F(Servidor, ForeignHostNamesAreRefusedEvenForThePage) {
  auto c = cliente();
  // A host name of an attacker that resolves to 127.0.0.1 (DNS rebinding).
  espera_envelope(c.Get("/", {{"Host", "ataque.example:" + std::to_string(porta)}}), 403, server::MSG_SESSAO_ANTIGA);
  espera_envelope(c.Get("/", {{"Host", "127.0.0.1:1"}}), 403, server::MSG_SESSAO_ANTIGA);
  auto local = c.Get("/", {{"Host", "localhost:" + std::to_string(porta)}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);
}

TEST_F(Servidor, FailuresEscapingARouteBecomeEnvelopes) {
  auto c = cliente();
  espera_envelope(c.Get("/teste/erro-zavudiv"), 400, "Mensagem pronta para a tela.");
  espera_envelope(c.Get("/teste/erro-qualquer"), 500, "Algo deu errado por aqui. Tente de novo.");
}

TEST_F(Servidor, JsonBodiesOfTheWrongKindReadAsEmptyObjects) {
  auto pedido = [](const std::string& tipo, const std::string& corpo) {
    httplib::Request r;
    if (!tipo.empty()) r.set_header("Content-Type", tipo);
    r.body = corpo;
    return server::corpo_json(r);
  };
  EXPECT_EQ(pedido("application/json", "{\"a\": 1}"), Json({{"a", 1}}));
  EXPECT_EQ(pedido("Application/JSON; charset=utf-8", "{\"a\": 1}"), Json({{"a", 1}}));
  EXPECT_EQ(pedido("text/plain", "{\"a\": 1}"), Json::object());
  EXPECT_EQ(pedido("", "{\"a\": 1}"), Json::object());
  EXPECT_EQ(pedido("application/json", ""), Json::object());
  EXPECT_EQ(pedido("application/json", "{quebrado"), Json::object());
  EXPECT_EQ(pedido("application/json", "[1, 2]"), Json::object());
  EXPECT_EQ(server::texto(Json{{"email", 5}}, "email", "padrao"), "padrao");
  EXPECT_EQ(server::texto(Json{{"email", "a@b"}}, "email"), "a@b");
}

// A port that another program listens on is busy for the local API, also
// when that program would share it: the API must fail to bind rather than
// split the connections with it.
TEST(PortaDaApi, PortHeldByAnotherProgramIsNotShared) {
  for (const bool reuseport : {false, true}) {
    const int porta = server::free_port();
    teste::PortaOcupada outro(porta, reuseport);
    ASSERT_TRUE(outro.ok());
    auto app = server::create_app(porta);
    EXPECT_FALSE(app->bind_to_port("127.0.0.1", porta)) << "reuseport " << reuseport;
    EXPECT_TRUE(outro.atende_sozinha()) << "reuseport " << reuseport;
  }
}

TEST(FreePort, GivesABindablePort) {
  int p = server::free_port();
  EXPECT_GT(p, 0);
  httplib::Server s;
  EXPECT_TRUE(s.bind_to_port("127.0.0.1", p));
}

}  // namespace
}  // namespace zavudiv
