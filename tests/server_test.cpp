#include "server/server.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "registro_log.h"
#include "servidor_http/enquadramento.h"
#include "support/ambiente.h"
#include "support/cabecas_mal_formadas.h"
#include "support/servidores.h"

namespace zavudiv {

// Failure kinds of the tests' own, in a named namespace and in a template, as
// the program's own types are.
namespace falhas_de_teste {
struct FalhaDeTeste : std::runtime_error {
  using std::runtime_error::runtime_error;
};
template <class T>
struct FalhaDe : std::logic_error {
  FalhaDe() : std::logic_error("modelo") {}
};
}  // namespace falhas_de_teste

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
    app->Post("/teste/tamanho", [](const httplib::Request& pedido, httplib::Response& resposta) {
      resposta.set_content(std::to_string(pedido.body.size()), "text/plain");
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
  const std::string fonte = teste::ler_texto(config::frontend_dir() / "index.html");
  std::size_t marcadores = 0;
  for (auto p = fonte.find(server::MARCADOR_TOKEN); p != std::string::npos; p = fonte.find(server::MARCADOR_TOKEN, p + 1)) {
    ++marcadores;
  }
  ASSERT_GE(marcadores, 1u);
  auto r = cliente().Get("/");
  ASSERT_TRUE(r);
  espera_servido(*r, "text/html; charset=utf-8", "no-store");
  EXPECT_EQ(r->body.find(server::MARCADOR_TOKEN), std::string::npos);
  std::size_t vezes = 0;
  for (auto p = r->body.find(server::TOKEN()); p != std::string::npos; p = r->body.find(server::TOKEN(), p + 1)) ++vezes;
  EXPECT_EQ(vezes, marcadores);
  auto de_novo = cliente().Get("/");
  ASSERT_TRUE(de_novo);
  EXPECT_EQ(de_novo->body, r->body);
}

// No other site may frame the page (a hidden frame would take the user's
// clicks), and the page runs only its own files: nothing inline.
TEST_F(Servidor, PageForbidsFramingAndInlineCode) {
  auto r = cliente().Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
  const std::string csp = r->get_header_value("Content-Security-Policy");
  for (const char* parte : {"frame-ancestors 'none'", "script-src 'self';", "style-src 'self';", "default-src 'self';"}) {
    EXPECT_NE(csp.find(parte), std::string::npos) << parte << " in " << csp;
  }
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
  // Under that policy an inline script or style would simply not run.
  EXPECT_FALSE(std::regex_search(r->body, std::regex(R"(<script(?![^>]*\ssrc=)[^>]*>)", std::regex::icase)));
  EXPECT_FALSE(std::regex_search(r->body, std::regex(R"(<style[\s>]|\sstyle=|\son[a-z]+=)", std::regex::icase)));
  // The files it loads are its own.
  for (const char* arquivo : {"/assets/app.js", "/assets/app.css"}) {
    EXPECT_NE(r->body.find(arquivo), std::string::npos) << arquivo;
  }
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
      // A NUL cuts the name short for the system, not for the path checks.
      "/assets/app.css%00/../../index.html",
      "/assets/app.css%00",
      "/assets/app.css%00.png",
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
  // Without the port: the browser leaves it out only for port 80.
  espera_envelope(c.Get("/", {{"Host", "127.0.0.1"}}), 403, server::MSG_SESSAO_ANTIGA);
  auto local = c.Get("/", {{"Host", "localhost:" + std::to_string(porta)}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);
}

// A raw request on a fresh connection, answered by the suite's server: its
// status line and the rest.
std::string cru(int porta, const std::string& pedido) { return teste::enviar_cru(porta, pedido, 20); }

TEST_F(Servidor, TwoHostHeadersAreRefusedWhicheverComesFirst) {
  const std::string nosso = "127.0.0.1:" + std::to_string(porta);
  const std::vector<std::pair<std::string, std::string>> casos = {
      {nosso, "ataque.example"}, {"ataque.example", nosso}, {nosso, nosso}};
  for (const auto& [primeiro, segundo] : casos) {
    const std::string r = cru(porta, "GET / HTTP/1.1\r\nHost: " + primeiro + "\r\nHost: " + segundo +
                                         "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 403"), 0) << primeiro << " / " << segundo << ": " << r.substr(0, 40);
    EXPECT_EQ(r.find(server::TOKEN()), std::string::npos);
  }
  const std::string um = cru(porta, "GET / HTTP/1.1\r\nHost: " + nosso + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(um.compare(0, 12, "HTTP/1.1 200"), 0) << um.substr(0, 40);
}

// Served on port 80, the program is reached at "http://127.0.0.1/", whose
// requests carry the host without a port. The app is built for port 80 and
// served here on a free port: only its Host check differs.
TEST(PortaDaApi, OnPort80TheHostWithoutThePortIsAccepted) {
  auto app = server::create_app(80);
  const int porta = app->bind_to_any_port("127.0.0.1");
  ASSERT_GT(porta, 0);
  std::thread fio([&] { app->listen_after_bind(); });
  httplib::Client c("127.0.0.1", porta);
  const std::vector<std::pair<std::string, int>> casos = {
      {"127.0.0.1", 200}, {"localhost", 200}, {"127.0.0.1:80", 200}, {"LOCALHOST", 200},
      {"127.0.0.1:" + std::to_string(porta), 403}, {"ataque.example", 403}, {"127.0.0.1:", 403}};
  for (const auto& [host, status] : casos) {
    auto r = c.Get("/", {{"Host", host}});
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status, status) << host;
  }
  for (int i = 0; i < 500 && !app->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  app->stop();
  fio.join();
}

TEST_F(Servidor, BodiesOverOneMebibyteAreRefused) {
  auto c = cliente();
  const std::size_t limite = server::MAX_CORPO;
  auto r = c.Post("/teste/tamanho", std::string(limite, 'a'), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::to_string(limite));
  auto grande = c.Post("/teste/tamanho", std::string(limite + 1, 'a'), "application/json");
  ASSERT_TRUE(grande);
  EXPECT_EQ(grande->status, 413);
  EXPECT_EQ(Json::parse(grande->body), Json({{"error", "O pedido e grande demais para a Zavudiv (o limite e 1 MB)."}}));
  // Refused from its announced length, before the body is read: the answer
  // comes while the body has not even been sent, and closes the connection.
  const auto troca = teste::trocar_cru(porta, "POST /teste/tamanho HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(porta) +
                                                  "\r\nContent-Length: 5000000000\r\n\r\n",
                                       2);
  ASSERT_EQ(troca.respostas.size(), 1u);
  EXPECT_EQ(troca.respostas[0].status, 413);
  EXPECT_TRUE(troca.respostas[0].tem_cabecalho("Connection: close"));
  EXPECT_TRUE(troca.fechada);
}

TEST_F(Servidor, HeadsThatBreakTheFramingAreRefusedAndTheConnectionClosed) {
  const std::string host = "127.0.0.1:" + std::to_string(porta);
  const std::string bom = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  // A well-formed head is served, and the connection stays open for the
  // next one.
  const auto servido = teste::trocar_cru(porta, bom + bom, 2);
  ASSERT_EQ(servido.respostas.size(), 2u);
  EXPECT_EQ(servido.respostas[0].status, 200);
  EXPECT_EQ(servido.respostas[1].status, 200);
  EXPECT_FALSE(servido.fechada);
  for (const auto& caso : teste::cabecas_mal_formadas("/", host)) {
    SCOPED_TRACE(caso.nome);
    // Alone, and behind a well-formed request on the same connection; in
    // both, the request sent after it is never answered.
    for (const bool depois_de_um_bom : {false, true}) {
      const auto troca = teste::trocar_cru(porta, (depois_de_um_bom ? bom : "") + caso.cabeca + bom, 3);
      const std::size_t i = depois_de_um_bom ? 1 : 0;
      ASSERT_EQ(troca.respostas.size(), i + 1) << depois_de_um_bom;
      if (depois_de_um_bom) {
        EXPECT_EQ(troca.respostas[0].status, 200);
      }
      EXPECT_EQ(troca.respostas[i].status, 400) << troca.respostas[i].cabecalhos;
      EXPECT_TRUE(troca.respostas[i].tem_cabecalho("Connection: close")) << troca.respostas[i].cabecalhos;
      EXPECT_TRUE(troca.fechada);
    }
  }
}

TEST(Enquadramento, EachHeadIsJudgedAsItArrivesAndNeverCompleteWhenBroken) {
  using servidor_http::Cabeca;
  // Fed a byte at a time: a broken head is never taken as complete, and is
  // refused by the time it has arrived whole.
  for (const auto& caso : teste::cabecas_mal_formadas("/x", "h")) {
    SCOPED_TRACE(caso.nome);
    servidor_http::ExameDaCabeca exame;
    Cabeca visto = Cabeca::incompleta;
    for (std::size_t n = 1; n <= caso.cabeca.size() && visto == Cabeca::incompleta; ++n) {
      visto = servidor_http::examinar_cabeca(std::string_view(caso.cabeca).substr(0, n), exame);
    }
    EXPECT_EQ(visto, Cabeca::mal_formada);
  }
  // A sound head is complete exactly at its empty line, whatever follows.
  const std::string cabeca = "POST /x?a=b HTTP/1.1\r\nHost: h\r\nX-Vazio:\r\nX-Com-Espaco: a  b\t\r\n"
                             "Content-Length: 4\r\n\r\n";
  const std::string tudo = cabeca + "corpo GET / HTTP/1.1\nHost : x\n\n";
  servidor_http::ExameDaCabeca exame;
  for (std::size_t n = 1; n < cabeca.size(); ++n) {
    ASSERT_EQ(servidor_http::examinar_cabeca(std::string_view(tudo).substr(0, n), exame), Cabeca::incompleta) << n;
  }
  EXPECT_EQ(servidor_http::examinar_cabeca(tudo, exame), Cabeca::completa);
  EXPECT_EQ(exame.fim, cabeca.size());
  // Looked at all at once, the same.
  servidor_http::ExameDaCabeca de_uma_vez;
  EXPECT_EQ(servidor_http::examinar_cabeca(tudo, de_uma_vez), Cabeca::completa);
  EXPECT_EQ(de_uma_vez.fim, cabeca.size());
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

TEST(TipoDaFalha, ReadsAsTheTypesPlainName) {
  const std::error_code acesso(EACCES, std::generic_category());
  struct Caso {
    std::string esperado;
    std::function<void()> lancar;
  };
  const Caso casos[] = {
      {"std::runtime_error", [] { throw std::runtime_error("x"); }},
      {"std::system_error", [&] { throw std::system_error(acesso, "x"); }},
      {"std::filesystem::filesystem_error", [&] { throw std::filesystem::filesystem_error("x", acesso); }},
      {"std::out_of_range", [] { (void)std::map<int, int>().at(1); }},
      {"zavudiv::ZavudivError", [] { throw ZavudivError("x"); }},
      {"zavudiv::falhas_de_teste::FalhaDeTeste", [] { throw falhas_de_teste::FalhaDeTeste("x"); }},
      {"zavudiv::falhas_de_teste::FalhaDe<std::basic_string<char, std::char_traits<char>, std::allocator<char> > >",
       [] { throw falhas_de_teste::FalhaDe<std::string>(); }},
  };
  for (const auto& caso : casos) {
    try {
      caso.lancar();
      ADD_FAILURE() << caso.esperado << ": nothing thrown";
    } catch (const std::exception& e) {
      EXPECT_EQ(registro_log::tipo_de(e), caso.esperado);
    }
  }
}

// The local API's catch-all writes the failure's kind by its plain name.
class ServidorComLog : public teste::AmbienteTemporario {};

TEST_F(ServidorComLog, AnUnexpectedFailureIsLoggedWithItsKindsPlainName) {
  registro_log::preparar();
  const int porta = server::free_port();
  auto app = server::create_app(porta);
  app->Get("/teste/falha-propria", [](const httplib::Request&, httplib::Response&) {
    throw falhas_de_teste::FalhaDeTeste("detalhe interno");
  });
  app->Get("/teste/falha-do-sistema", [](const httplib::Request&, httplib::Response&) {
    throw std::system_error(std::error_code(EACCES, std::generic_category()), "abrir o arquivo");
  });
  std::thread fio([&] { app->listen("127.0.0.1", porta); });
  for (int i = 0; i < 200 && !app->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  httplib::Client c("127.0.0.1", porta);
  for (const char* caminho : {"/teste/falha-propria", "/teste/falha-do-sistema"}) {
    const auto r = c.Get(caminho);
    ASSERT_TRUE(r) << caminho;
    EXPECT_EQ(r->status, 500) << caminho;
  }
  app->stop();
  fio.join();
  const std::string log = teste::ler_texto(registro_log::caminho());
  EXPECT_NE(log.find("erro inesperado\nzavudiv::falhas_de_teste::FalhaDeTeste: detalhe interno\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("erro inesperado\nstd::system_error: abrir o arquivo"), std::string::npos) << log;
  // Nothing of the compiler's coded names.
  EXPECT_EQ(log.find("St12system_error"), std::string::npos) << log;
  EXPECT_EQ(log.find("FalhaDeTesteE"), std::string::npos) << log;
}

TEST(FreePort, GivesABindablePort) {
  int p = server::free_port();
  EXPECT_GT(p, 0);
  httplib::Server s;
  EXPECT_TRUE(s.bind_to_port("127.0.0.1", p));
}

}  // namespace
}  // namespace zavudiv
