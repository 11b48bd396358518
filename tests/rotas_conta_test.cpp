// The account routes of the local API, over real HTTP, against a fake
// account server.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "auth_client.h"
#include "server/server.h"
#include "support/ambiente.h"
#include "support/api_local.h"
#include "support/servidores.h"

namespace zavudiv::server {
namespace {

namespace fs = std::filesystem;

constexpr const char* CHAVE_SENHA123 = "d9fa88ee25172e28b64253156bbb6ffead7da981a96b86e8ce78bdc757d69fb5";
constexpr const char* SENHA_CURTA = "A senha precisa ter pelo menos 6 caracteres.";

class RotasConta : public teste::ComApiLocal<teste::AmbienteTemporario> {
 protected:
  fs::path sessao() const { return dados() / "sessao.json"; }
};

TEST_F(RotasConta, SessaoSemConta) {
  auto r = get("/api/sessao");
  ASSERT_EQ(r.first, 200);
  std::vector<std::string> chaves;
  for (auto it = r.second.begin(); it != r.second.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"situacao", "email", "ultimo_email", "admin", "versao", "nativo",
                                              "pasta_apps", "servico_de_videos"}));
  EXPECT_EQ(r.second["situacao"], "sem_conta");
  EXPECT_TRUE(r.second["email"].is_null());
  EXPECT_TRUE(r.second["ultimo_email"].is_null());
  EXPECT_EQ(r.second["admin"], false);
  EXPECT_EQ(r.second["versao"], "0.2.10");
  EXPECT_EQ(r.second["nativo"], false);
  EXPECT_EQ(r.second["pasta_apps"], (dados() / "apps").string());
  EXPECT_TRUE(fs::is_directory(dados() / "apps"));
  // The video service was not started here: off, with nothing to warn of
  // about its port. Whether yt-dlp is there depends on this machine's PATH
  // (baixador_test checks that warning with PATH under its control).
  const Json& videos = r.second["servico_de_videos"];
  EXPECT_EQ(videos["ativo"], false);
  EXPECT_TRUE(videos["aviso"].is_null());
  EXPECT_TRUE(videos["aviso_ytdlp"].is_null() || videos["aviso_ytdlp"].is_string()) << videos;
  EXPECT_EQ(videos.size(), 3u) << videos;
}

TEST_F(RotasConta, EntrarComCorpoRuimFalhaNoTamanhoDaSenhaSemChamarOServidor) {
  teste::ServidorFalso s;
  s.responder_post("/auth/entrar", 200, R"({"token": "t"})");
  s.iniciar();
  apontar_conta(s.url());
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
    EXPECT_EQ(r.first, 400) << corpo;
    EXPECT_EQ(r.second, (Json{{"error", SENHA_CURTA}})) << corpo;
  }
  EXPECT_TRUE(s.pedidos().empty());
  EXPECT_FALSE(fs::exists(sessao()));
}

TEST_F(RotasConta, EntrarSairESessao) {
  teste::ServidorFalso s;
  s.responder_post("/auth/entrar", 200, R"({"token": "tok-rota", "admin": true})");
  s.iniciar();
  apontar_conta(s.url());

  auto r = post("/api/entrar", R"({"email": " Fulano@Exemplo.COM", "senha": "senha123"})");
  EXPECT_EQ(r.first, 200);
  EXPECT_EQ(r.second, (Json{{"situacao", "ativo"}}));
  ASSERT_EQ(s.pedidos().size(), 1u);
  EXPECT_EQ(s.pedidos()[0].corpo,
            std::string(R"({"email":"fulano@exemplo.com","chave":")") + CHAVE_SENHA123 + "\"}");

  auto sessao_ativa = get("/api/sessao").second;
  EXPECT_EQ(sessao_ativa["situacao"], "ativo");
  EXPECT_EQ(sessao_ativa["email"], "fulano@exemplo.com");
  EXPECT_EQ(sessao_ativa["ultimo_email"], "fulano@exemplo.com");
  EXPECT_EQ(sessao_ativa["admin"], true);

  r = post("/api/sair", "");
  EXPECT_EQ(r.first, 200);
  EXPECT_EQ(r.second, (Json{{"ok", true}}));
  auto depois = get("/api/sessao").second;
  EXPECT_EQ(depois["situacao"], "sem_conta");
  EXPECT_TRUE(depois["email"].is_null());
  EXPECT_EQ(depois["ultimo_email"], "fulano@exemplo.com");
  EXPECT_EQ(depois["admin"], false);
  EXPECT_EQ(teste::ler_texto(sessao()).find("tok-rota"), std::string::npos);
}

TEST_F(RotasConta, SairSemSessao) {
  auto r = post("/api/sair", "isto nem e lido", "text/plain");
  EXPECT_EQ(r.first, 200);
  EXPECT_EQ(r.second, (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(sessao()));
}

TEST_F(RotasConta, SairQueNaoConsegueApagarOArquivoDizPorQueESaiAssimMesmo) {
  // "sessao.json" is a folder with something in it: it can be neither read,
  // rewritten nor removed. The user is told why, in words, and this run is
  // signed out all the same.
  teste::gravar_texto(sessao() / "dentro", "x");
  auto r = post("/api/sair", "");
  EXPECT_EQ(r.first, 400);
  EXPECT_EQ(r.second, (Json{{"error", auth_client::MSG_SESSAO_NAO_APAGADA}}));
  EXPECT_TRUE(fs::exists(sessao() / "dentro"));
  EXPECT_EQ(get("/api/sessao").second["situacao"], "sem_conta");
}

// What "curl -XPOST" with no data sends: neither a body nor Content-Length.
// Such a request has an empty body; it must reach its route like {}.
TEST_F(RotasConta, PostSemCorpoNemTamanhoChegaARota) {
  teste::ServidorFalso s;
  s.responder_post("/auth/entrar", 200, R"({"token": "nao-devia-ser-chamado"})");
  s.iniciar();
  apontar_conta(s.url());
  auth_client::_gravar(Json{{"email", "fulano@exemplo.com"}, {"token", "tok-cru"}});
  auto sem_corpo = [&](const std::string& caminho, const std::string& token) {
    const std::string cru = teste::enviar_cru(porta,
                                              "POST " + caminho + " HTTP/1.1\r\nHost: " + host() +
                                                  "\r\nX-Zavudiv-Token: " + token + "\r\nConnection: close\r\n\r\n",
                                              15);
    return teste::Resposta{teste::status_de(cru), Json::parse(teste::corpo_de(cru), nullptr, false)};
  };

  // A page of an earlier run is still refused, and nothing changes.
  EXPECT_EQ(sem_corpo("/api/sair", "outro"), (teste::Resposta{403, Json{{"error", MSG_SESSAO_ANTIGA}}}));
  EXPECT_EQ(get("/api/sessao").second["situacao"], "ativo");

  // With the token the route runs: the session ends.
  EXPECT_EQ(sem_corpo("/api/sair", TOKEN()), (teste::Resposta{200, Json{{"ok", true}}}));
  EXPECT_EQ(get("/api/sessao").second["situacao"], "sem_conta");
  EXPECT_EQ(auth_client::token(), std::nullopt);

  // Every key takes its default: an empty password is refused before the
  // account server is asked.
  EXPECT_EQ(sem_corpo("/api/entrar", TOKEN()), (teste::Resposta{400, Json{{"error", SENHA_CURTA}}}));
  EXPECT_TRUE(s.pedidos().empty());
}

TEST_F(RotasConta, EntrarSemServidorNaoMexeNaSessao) {
  const std::string antes = R"({"ultimo_email": "antigo@exemplo.com"})";
  teste::gravar_texto(sessao(), antes);
  sem_servidor_de_contas();
  auto r = post("/api/entrar", R"({"email": "a@b.c", "senha": "senha123"})");
  EXPECT_EQ(r.first, 400);
  EXPECT_EQ(r.second, (Json{{"error", "Sem conexao com o servidor. Tente de novo em instantes."}}));
  EXPECT_EQ(teste::ler_texto(sessao()), antes);

  r = post("/api/esqueci", R"({"email": "a@b.c"})");
  EXPECT_EQ(r.first, 400);
  EXPECT_EQ(r.second, (Json{{"error", "Sem conexao com o servidor."}}));
}

TEST_F(RotasConta, EntrarRecusado) {
  teste::ServidorFalso s;
  s.responder_post("/auth/entrar", 401, R"({"erro": "credenciais_invalidas"})");
  s.iniciar();
  apontar_conta(s.url());
  auto r = post("/api/entrar", R"({"email": "a@b.c", "senha": "senha123"})");
  EXPECT_EQ(r.first, 400);
  EXPECT_EQ(r.second, (Json{{"error", "E-mail ou senha incorretos."}}));
  EXPECT_FALSE(fs::exists(sessao()));
}

TEST_F(RotasConta, Esqueci) {
  teste::ServidorFalso s;
  s.responder_post("/auth/esqueci", 200, "{}");
  s.iniciar();
  apontar_conta(s.url());
  auto r = post("/api/esqueci", R"({"email": "A@B.c"})");
  EXPECT_EQ(r.first, 200);
  EXPECT_EQ(r.second, (Json{{"ok", true}, {"minutos", 30}}));
  // an empty body still asks, with an empty e-mail; the server decides
  r = post("/api/esqueci", "");
  EXPECT_EQ(r.first, 200);
  ASSERT_EQ(s.pedidos().size(), 2u);
  EXPECT_EQ(s.pedidos()[0].corpo, R"({"email":"a@b.c"})");
  EXPECT_EQ(s.pedidos()[1].corpo, R"({"email":""})");
}

TEST_F(RotasConta, RedefinirLeANovaSenhaDeSenha) {
  teste::ServidorFalso s;
  s.responder_post("/auth/redefinir", 200, "{}");
  s.iniciar();
  apontar_conta(s.url());
  auto r = post("/api/redefinir", R"({"email": "fulano@exemplo.com", "codigo": "abc", "senha_nova": "senha123"})");
  EXPECT_EQ(r.first, 400);
  EXPECT_EQ(r.second, (Json{{"error", SENHA_CURTA}}));
  EXPECT_TRUE(s.pedidos().empty());

  r = post("/api/redefinir", R"({"email": "fulano@exemplo.com", "codigo": " abc ", "senha": "senha123"})");
  EXPECT_EQ(r.first, 200);
  EXPECT_EQ(r.second, (Json{{"ok", true}}));
  ASSERT_EQ(s.pedidos().size(), 1u);
  EXPECT_EQ(s.pedidos()[0].corpo,
            std::string(R"({"email":"fulano@exemplo.com","codigo":"ABC","chave_nova":")") + CHAVE_SENHA123 + "\"}");
  EXPECT_FALSE(fs::exists(sessao()));
}

TEST_F(RotasConta, RedefinirRecusado) {
  teste::ServidorFalso s;
  s.responder_post("/auth/redefinir", 400, R"({"erro": "codigo_invalido"})");
  s.iniciar();
  apontar_conta(s.url());
  auto r = post("/api/redefinir", R"({"email": "a@b.c", "codigo": "x", "senha": "senha123"})");
  EXPECT_EQ(r.first, 400);
  EXPECT_EQ(r.second, (Json{{"error", "Codigo invalido."}}));
}

}  // namespace
}  // namespace zavudiv::server
