// The account routes of the local API, over real HTTP, against a fake
// account server.
#include <stdlib.h>

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "auth_client.h"
#include "server/server.h"
#include "support/ambiente.h"
#include "support/servidores.h"

namespace zavudiv::server {
namespace {

namespace fs = std::filesystem;

constexpr const char* CHAVE_SENHA123 = "d9fa88ee25172e28b64253156bbb6ffead7da981a96b86e8ce78bdc757d69fb5";
constexpr const char* SENHA_CURTA = "A senha precisa ter pelo menos 6 caracteres.";

class RotasConta : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    porta_ = free_port();
    app_ = create_app(porta_);
    thread_ = std::thread([this] { app_->listen("127.0.0.1", porta_); });
    cliente_ = std::make_unique<httplib::Client>("127.0.0.1", porta_);
    cliente_->set_default_headers({{CABECALHO_TOKEN, TOKEN()}});
    cliente_->set_read_timeout(40, 0);
    for (int i = 0; i < 100 && !app_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  void TearDown() override {
    app_->stop();
    thread_.join();
    unsetenv("ZAVUDIV_AUTH_URL");
    auth_client::_reler_url_base();
    AmbienteTemporario::TearDown();
  }

  void apontar(const std::string& url) {
    setenv("ZAVUDIV_AUTH_URL", url.c_str(), 1);
    auth_client::_reler_url_base();
  }

  struct Resposta {
    int status = 0;
    Json corpo;
  };
  Resposta post(const std::string& caminho, const std::string& corpo,
                const std::string& tipo = "application/json") {
    auto r = cliente_->Post(caminho.c_str(), corpo, tipo.c_str());
    if (!r) return {};
    return {r->status, Json::parse(r->body, nullptr, false)};
  }
  Resposta get(const std::string& caminho) {
    auto r = cliente_->Get(caminho.c_str());
    if (!r) return {};
    return {r->status, Json::parse(r->body, nullptr, false)};
  }

  fs::path sessao() const { return dados() / "sessao.json"; }

  int porta_ = 0;
  std::unique_ptr<httplib::Server> app_;
  std::thread thread_;
  std::unique_ptr<httplib::Client> cliente_;
};

TEST_F(RotasConta, SessaoSemConta) {
  auto r = get("/api/sessao");
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> chaves;
  for (auto it = r.corpo.begin(); it != r.corpo.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"situacao", "email", "ultimo_email", "admin", "versao", "nativo",
                                              "pasta_apps"}));
  EXPECT_EQ(r.corpo["situacao"], "sem_conta");
  EXPECT_TRUE(r.corpo["email"].is_null());
  EXPECT_TRUE(r.corpo["ultimo_email"].is_null());
  EXPECT_EQ(r.corpo["admin"], false);
  EXPECT_EQ(r.corpo["versao"], "0.2.10");
  EXPECT_EQ(r.corpo["nativo"], false);
  EXPECT_EQ(r.corpo["pasta_apps"], (dados() / "apps").string());
  EXPECT_TRUE(fs::is_directory(dados() / "apps"));
}

TEST_F(RotasConta, EntrarComCorpoRuimFalhaNoTamanhoDaSenhaSemChamarOServidor) {
  teste::ServidorFalso s;
  s.responder_post("/auth/entrar", 200, R"({"token": "t"})");
  s.iniciar();
  apontar(s.url());
  const std::pair<std::string, std::string> corpos[] = {
      {"", "application/json"},
      {"nao e json", "application/json"},
      {"[1, 2]", "application/json"},
      {R"({"email": 5, "senha": ["senha123"]})", "application/json"},
      {R"({"email": "a@b.c", "senha": 12345678})", "application/json"},
      {R"({"email": "a@b.c", "senha": "senha123"})", "text/plain"},
  };
  for (const auto& [corpo, tipo] : corpos) {
    auto r = post("/api/entrar", corpo, tipo);
    EXPECT_EQ(r.status, 400) << corpo;
    EXPECT_EQ(r.corpo, (Json{{"error", SENHA_CURTA}})) << corpo;
  }
  EXPECT_TRUE(s.pedidos().empty());
  EXPECT_FALSE(fs::exists(sessao()));
}

TEST_F(RotasConta, EntrarSairESessao) {
  teste::ServidorFalso s;
  s.responder_post("/auth/entrar", 200, R"({"token": "tok-rota", "admin": true})");
  s.iniciar();
  apontar(s.url());

  auto r = post("/api/entrar", R"({"email": " Fulano@Exemplo.COM", "senha": "senha123"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.corpo, (Json{{"situacao", "ativo"}}));
  ASSERT_EQ(s.pedidos().size(), 1u);
  EXPECT_EQ(s.pedidos()[0].corpo,
            std::string(R"({"email":"fulano@exemplo.com","chave":")") + CHAVE_SENHA123 + "\"}");

  auto sessao_ativa = get("/api/sessao").corpo;
  EXPECT_EQ(sessao_ativa["situacao"], "ativo");
  EXPECT_EQ(sessao_ativa["email"], "fulano@exemplo.com");
  EXPECT_EQ(sessao_ativa["ultimo_email"], "fulano@exemplo.com");
  EXPECT_EQ(sessao_ativa["admin"], true);

  r = post("/api/sair", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.corpo, (Json{{"ok", true}}));
  auto depois = get("/api/sessao").corpo;
  EXPECT_EQ(depois["situacao"], "sem_conta");
  EXPECT_TRUE(depois["email"].is_null());
  EXPECT_EQ(depois["ultimo_email"], "fulano@exemplo.com");
  EXPECT_EQ(depois["admin"], false);
  EXPECT_EQ(teste::ler_texto(sessao()).find("tok-rota"), std::string::npos);
}

TEST_F(RotasConta, SairSemSessao) {
  auto r = post("/api/sair", "isto nem e lido", "text/plain");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.corpo, (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(sessao()));
}

TEST_F(RotasConta, SairQueNaoConsegueApagarOArquivoEUmaFalhaInesperada) {
  // "sessao.json" is a folder with something in it: it can be neither read
  // nor removed.
  teste::gravar_texto(sessao() / "dentro", "x");
  auto r = post("/api/sair", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.corpo, (Json{{"error", MSG_INESPERADO}}));
  EXPECT_TRUE(fs::exists(sessao() / "dentro"));
}

TEST_F(RotasConta, EntrarSemServidorNaoMexeNaSessao) {
  const std::string antes = R"({"ultimo_email": "antigo@exemplo.com"})";
  teste::gravar_texto(sessao(), antes);
  apontar("http://127.0.0.1:" + std::to_string(teste::porta_fechada()));
  auto r = post("/api/entrar", R"({"email": "a@b.c", "senha": "senha123"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.corpo, (Json{{"error", "Sem conexao com o servidor. Tente de novo em instantes."}}));
  EXPECT_EQ(teste::ler_texto(sessao()), antes);

  r = post("/api/esqueci", R"({"email": "a@b.c"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.corpo, (Json{{"error", "Sem conexao com o servidor."}}));
}

TEST_F(RotasConta, EntrarRecusado) {
  teste::ServidorFalso s;
  s.responder_post("/auth/entrar", 401, R"({"erro": "credenciais_invalidas"})");
  s.iniciar();
  apontar(s.url());
  auto r = post("/api/entrar", R"({"email": "a@b.c", "senha": "senha123"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.corpo, (Json{{"error", "E-mail ou senha incorretos."}}));
  EXPECT_FALSE(fs::exists(sessao()));
}

TEST_F(RotasConta, Esqueci) {
  teste::ServidorFalso s;
  s.responder_post("/auth/esqueci", 200, "{}");
  s.iniciar();
  apontar(s.url());
  auto r = post("/api/esqueci", R"({"email": "A@B.c"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.corpo, (Json{{"ok", true}, {"minutos", 30}}));
  // an empty body still asks, with an empty e-mail; the server decides
  r = post("/api/esqueci", "");
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(s.pedidos().size(), 2u);
  EXPECT_EQ(s.pedidos()[0].corpo, R"({"email":"a@b.c"})");
  EXPECT_EQ(s.pedidos()[1].corpo, R"({"email":""})");
}

TEST_F(RotasConta, RedefinirLeANovaSenhaDeSenha) {
  teste::ServidorFalso s;
  s.responder_post("/auth/redefinir", 200, "{}");
  s.iniciar();
  apontar(s.url());
  auto r = post("/api/redefinir", R"({"email": "fulano@exemplo.com", "codigo": "abc", "senha_nova": "senha123"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.corpo, (Json{{"error", SENHA_CURTA}}));
  EXPECT_TRUE(s.pedidos().empty());

  r = post("/api/redefinir", R"({"email": "fulano@exemplo.com", "codigo": " abc ", "senha": "senha123"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.corpo, (Json{{"ok", true}}));
  ASSERT_EQ(s.pedidos().size(), 1u);
  EXPECT_EQ(s.pedidos()[0].corpo,
            std::string(R"({"email":"fulano@exemplo.com","codigo":"ABC","chave_nova":")") + CHAVE_SENHA123 + "\"}");
  EXPECT_FALSE(fs::exists(sessao()));
}

TEST_F(RotasConta, RedefinirRecusado) {
  teste::ServidorFalso s;
  s.responder_post("/auth/redefinir", 400, R"({"erro": "codigo_invalido"})");
  s.iniciar();
  apontar(s.url());
  auto r = post("/api/redefinir", R"({"email": "a@b.c", "codigo": "x", "senha": "senha123"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.corpo, (Json{{"error", "Codigo invalido."}}));
}

}  // namespace
}  // namespace zavudiv::server
