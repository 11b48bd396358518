// The development account server, run as the built program, with the account
// client of the program talking to it.
#include <regex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "auth_client.h"
#include "auth_kdf.h"
#include "support/ambiente.h"
#include "support/servidores.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;
using auth_client::ErroDeAuth;
using teste::EMAIL_DEMO;
using teste::SENHA_DEMO;

// Failures of the account client reach the screen as ErroDeAuth.
template <class F>
std::string mensagem_de(F&& f) {
  return teste::mensagem_de<ErroDeAuth>(std::forward<F>(f));
}

class DevServer : public teste::AmbienteTemporario {
 protected:
  // Asks for a reset code and reads it from the server's output.
  std::string pedir_codigo(teste::ServidorDeDesenvolvimento& srv, const std::string& email) {
    EXPECT_GT(auth_client::esqueci(email), 0);
    const std::string linha = srv.esperar_linha("codigo de redefinicao");
    std::smatch m;
    if (!std::regex_search(linha, m, std::regex(": ([A-Z0-9]{6}) "))) return "";
    return m[1];
  }

  fs::path servidor_dados() const { return raiz_teste / "dev-server"; }
};

TEST_F(DevServer, ContaDeDemonstracaoEntraEVeABiblioteca) {
  teste::ServidorDeDesenvolvimento srv(servidor_dados());
  ASSERT_FALSE(srv.url().empty()) << srv.saida();
  EXPECT_TRUE(std::regex_match(srv.url(), std::regex(R"(http://127\.0\.0\.1:\d+)")));
  EXPECT_NE(srv.saida().find(std::string(EMAIL_DEMO) + "  senha: " + SENHA_DEMO), std::string::npos);
  apontar_conta(srv.url());

  EXPECT_EQ(auth_client::biblioteca_remota(), std::nullopt);
  auth_client::entrar("  DEMO@zavudiv.local ", SENHA_DEMO);
  const auto token = auth_client::token();
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(auth_client::estado()["email"], EMAIL_DEMO);
  EXPECT_EQ(auth_client::estado()["admin"], false);
  EXPECT_NE(auth_client::biblioteca_remota(), std::nullopt);  // the session is accepted

  // The library comes from the server's file, by account.
  teste::gravar_texto(servidor_dados() / "biblioteca.json",
                      R"({"demo@zavudiv.local": [{"id": "app-demo"}], "outro@x.y": [{"id": "nao"}]})");
  EXPECT_EQ(auth_client::biblioteca_remota(), std::optional<Json>(Json::parse(R"([{"id": "app-demo"}])")));

  // The server keeps neither the token, nor the password, nor the derived key.
  const std::string chave = auth_kdf::derivar_chave(SENHA_DEMO, EMAIL_DEMO);
  for (const char* arquivo : {"contas.json", "sessoes.json"}) {
    const std::string texto = teste::ler_texto(servidor_dados() / arquivo);
    EXPECT_FALSE(texto.empty()) << arquivo;
    EXPECT_EQ(texto.find(*token), std::string::npos) << arquivo;
    EXPECT_EQ(texto.find(SENHA_DEMO), std::string::npos) << arquivo;
    EXPECT_EQ(texto.find(chave), std::string::npos) << arquivo;
  }
  // ... and never prints the token.
  EXPECT_EQ(srv.saida().find(*token), std::string::npos);
}

TEST_F(DevServer, SessaoSobreviveAoReinicioDoServidor) {
  std::string url;
  {
    teste::ServidorDeDesenvolvimento srv(servidor_dados());
    apontar_conta(srv.url());
    auth_client::entrar(EMAIL_DEMO, SENHA_DEMO);
  }
  teste::ServidorDeDesenvolvimento srv(servidor_dados());
  apontar_conta(srv.url());
  EXPECT_NE(auth_client::biblioteca_remota(), std::nullopt);  // the session is accepted
}

TEST_F(DevServer, SenhaErradaEContaInexistenteDaoAMesmaRecusa) {
  teste::ServidorDeDesenvolvimento srv(servidor_dados());
  apontar_conta(srv.url());
  EXPECT_EQ(mensagem_de([] { auth_client::entrar(EMAIL_DEMO, "outra-senha"); }), "E-mail ou senha incorretos.");
  EXPECT_EQ(mensagem_de([] { auth_client::entrar("ninguem@zavudiv.local", SENHA_DEMO); }),
            "E-mail ou senha incorretos.");
  EXPECT_EQ(auth_client::token(), std::nullopt);
  // The password is part of the key: its case matters.
  EXPECT_EQ(mensagem_de([] { auth_client::entrar(EMAIL_DEMO, "ZAVUDIV-DEMO"); }), "E-mail ou senha incorretos.");
}

TEST_F(DevServer, RedefinirSenhaComCodigoDaSaida) {
  teste::ServidorDeDesenvolvimento srv(servidor_dados());
  apontar_conta(srv.url());
  auth_client::entrar(EMAIL_DEMO, SENHA_DEMO);
  const auto sessao_antiga = auth_client::token();

  const std::string codigo = pedir_codigo(srv, EMAIL_DEMO);
  ASSERT_EQ(codigo.size(), 6u) << srv.saida();
  // the output masks the address
  EXPECT_EQ(srv.saida().find("codigo de redefinicao para demo@"), std::string::npos);

  EXPECT_EQ(mensagem_de([] { auth_client::redefinir(EMAIL_DEMO, "ZZZZZZ", "senha-nova-1"); }), "Codigo invalido.");
  // typed in lower case with blanks: the client trims and upper-cases it
  std::string digitado = " ";
  for (char c : codigo) digitado += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auth_client::redefinir(EMAIL_DEMO, digitado + "\n", "senha-nova-1");

  // the code is spent, the old password is gone, the new one works
  EXPECT_EQ(mensagem_de([&] { auth_client::redefinir(EMAIL_DEMO, codigo, "senha-nova-2"); }), "Codigo invalido.");
  EXPECT_EQ(mensagem_de([] { auth_client::entrar(EMAIL_DEMO, SENHA_DEMO); }), "E-mail ou senha incorretos.");
  // the sessions of before the reset are over
  EXPECT_EQ(auth_client::token(), sessao_antiga);
  EXPECT_EQ(auth_client::biblioteca_remota(), std::nullopt);
  auth_client::entrar(EMAIL_DEMO, "senha-nova-1");
  EXPECT_NE(auth_client::biblioteca_remota(), std::nullopt);  // the session is accepted
}

TEST_F(DevServer, CodigoAdivinhadoDemaisEDescartado) {
  teste::ServidorDeDesenvolvimento srv(servidor_dados());
  apontar_conta(srv.url());
  const std::string codigo = pedir_codigo(srv, EMAIL_DEMO);
  ASSERT_EQ(codigo.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(mensagem_de([] { auth_client::redefinir(EMAIL_DEMO, "errado", "senha-nova-1"); }), "Codigo invalido.");
  }
  EXPECT_EQ(mensagem_de([&] { auth_client::redefinir(EMAIL_DEMO, codigo, "senha-nova-1"); }), "Codigo invalido.");
}

TEST_F(DevServer, CodigoExpirado) {
  teste::ServidorDeDesenvolvimento srv(servidor_dados(), {"--validade-do-codigo", "1"});
  apontar_conta(srv.url());
  EXPECT_EQ(auth_client::esqueci(EMAIL_DEMO), 1);
  const std::string linha = srv.esperar_linha("codigo de redefinicao");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(linha, m, std::regex(": ([A-Z0-9]{6}) "))) << linha;
  const std::string codigo = m[1];
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(mensagem_de([&] { auth_client::redefinir(EMAIL_DEMO, codigo, "senha-nova-1"); }),
            "Esse codigo expirou. Peca um novo.");
  auth_client::entrar(EMAIL_DEMO, SENHA_DEMO);  // the password did not change
}

TEST_F(DevServer, EsqueciParaContaInexistenteRespondeIgual) {
  teste::ServidorDeDesenvolvimento srv(servidor_dados());
  apontar_conta(srv.url());
  EXPECT_EQ(auth_client::esqueci("ninguem@zavudiv.local"), 15);
  EXPECT_EQ(auth_client::esqueci(EMAIL_DEMO), 15);
}

TEST_F(DevServer, PedidosMalFormadosSaoRecusados) {
  teste::ServidorDeDesenvolvimento srv(servidor_dados());
  apontar_conta(srv.url());
  const std::pair<std::string, Json> casos[] = {
      {"/auth/entrar", Json::object()},
      {"/auth/entrar", Json{{"email", EMAIL_DEMO}, {"chave", 5}}},
      {"/auth/redefinir", Json{{"email", EMAIL_DEMO}, {"codigo", "X"}, {"chave_nova", "curta"}}},
      {"/auth/esqueci", Json{{"email", nullptr}}},
  };
  for (const auto& [caminho, corpo] : casos) {
    auto [status, resposta] = auth_client::_chamar(caminho, corpo);
    EXPECT_EQ(status, 400) << caminho << " " << corpo.dump();
    EXPECT_EQ(resposta, (Json{{"erro", "dados_invalidos"}})) << caminho << " " << corpo.dump();
  }
  auto [status, resposta] = auth_client::_chamar("/auth/biblioteca", Json{{"token", "inventado"}});
  EXPECT_EQ(status, 401);
  EXPECT_EQ(resposta, (Json{{"erro", "sessao_invalida"}}));
}

TEST_F(DevServer, RelatorioDeFalhaDaJanelaEAceitoSemMostrarOToken) {
  teste::ServidorDeDesenvolvimento srv(servidor_dados());
  apontar_conta(srv.url());
  Json corpo = Json::object();
  corpo["mensagem"] = "Janela do programa nao abriu: RuntimeError: sem webview";
  corpo["detalhes"] = "tentativa 1 | Zavudiv 0.2.10 | Windows 10.0.19045 | WebView2 ausente | pasta C:\\x | ...";
  corpo["aparelho"] = "Windows 10.0.19045";
  corpo["token"] = "tok-do-relatorio-secreto";
  auto [status, resposta] = auth_client::_chamar("/auth/erro-pc", corpo);
  EXPECT_EQ(status, 200);
  const std::string linha = srv.esperar_linha("relatorio de falha da janela");
  EXPECT_NE(linha.find("sem webview"), std::string::npos) << linha;
  EXPECT_EQ(srv.saida().find("tok-do-relatorio-secreto"), std::string::npos);
}

TEST_F(DevServer, UmPostSemCorpoComoOCurlDaSaidaERespondido) {
  teste::ServidorDeDesenvolvimento srv(servidor_dados());
  ASSERT_FALSE(srv.url().empty()) << srv.saida();
  // The command the server prints for publishing the second version.
  EXPECT_NE(srv.saida().find("curl -X POST " + srv.url() + "/dev/versao-nova"), std::string::npos) << srv.saida();
  const int porta = std::stoi(srv.url().substr(srv.url().rfind(':') + 1));
  // What "curl -X POST" sends: no body, so neither a length nor a coding.
  // The answer must come at once, well before the server's 5 s read
  // time-out (after which it used to answer 400).
  const auto troca = teste::trocar_cru(porta,
                                       "POST /dev/versao-nova HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(porta) +
                                           "\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n",
                                       1, 3);
  ASSERT_EQ(troca.respostas.size(), 1u) << srv.saida();
  EXPECT_EQ(troca.respostas[0].status, 200) << troca.respostas[0].cabecalhos;
  EXPECT_EQ(ler_json(troca.respostas[0].corpo, false), (Json{{"versao", "1.1.0"}})) << troca.respostas[0].corpo;
  EXPECT_FALSE(srv.esperar_linha("versao 1.1.0 dos apps de demonstracao publicada").empty()) << srv.saida();
  // A body-less POST to a route that reads a JSON body is the empty object
  // there, and refused as such rather than left waiting.
  const auto entrar = teste::trocar_cru(porta,
                                        "POST /auth/entrar HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(porta) +
                                            "\r\n\r\n",
                                        1, 3);
  ASSERT_EQ(entrar.respostas.size(), 1u);
  EXPECT_EQ(entrar.respostas[0].status, 400);
  EXPECT_EQ(ler_json(entrar.respostas[0].corpo, false), (Json{{"erro", "dados_invalidos"}}));
}

TEST_F(DevServer, ContaDeDemonstracaoConfiguravel) {
  teste::ServidorDeDesenvolvimento srv(
      servidor_dados(), {},
      {{"ZAVUDIV_DEMO_EMAIL", "Outra@Zavudiv.Local"}, {"ZAVUDIV_DEMO_SENHA", "outra-senha-demo"}});
  apontar_conta(srv.url());
  EXPECT_NE(srv.saida().find("outra@zavudiv.local  senha: outra-senha-demo"), std::string::npos) << srv.saida();
  auth_client::entrar("outra@zavudiv.local", "outra-senha-demo");
  EXPECT_TRUE(auth_client::token().has_value());
}

}  // namespace
}  // namespace zavudiv
