// The account client against real HTTP: an in-process fake of the account
// server on a loopback port, and TCP peers that refuse, reset or never answer.
#include "auth_client.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "plataforma/plataforma.h"
#include "plataforma/segredo.h"
#include "support/ambiente.h"
#include "support/servidores.h"

namespace zavudiv::auth_client {
namespace {

namespace fs = std::filesystem;
using teste::ServidorFalso;

// Failures of the account client reach the screen as ErroDeAuth.
template <class F>
std::string mensagem_de(F&& f) {
  // Fixes the error type to ErroDeAuth, so tests can compare the message text directly. When the
  // call finishes without an error the result is "(nenhum erro)", which the success checks below
  // compare against.
  return teste::mensagem_de<ErroDeAuth>(std::forward<F>(f));
}

// derived key of ("senha123", "fulano@exemplo.com"), computed with Python's hashlib
constexpr const char* CHAVE_SENHA123 = "d9fa88ee25172e28b64253156bbb6ffead7da981a96b86e8ce78bdc757d69fb5";

// Shared ground for the tests: the session file in the temporary data folder, read back raw or
// parsed, and a server that accepts sign-ins. The helpers read the disk afresh on each call, so a
// test sees what the client has just written. arquivo() parses strictly, so use arquivo_bruto()
// where the content may not be JSON.
class AuthClient : public teste::AmbienteTemporario {
 protected:
  fs::path sessao() const { return dados() / "sessao.json"; }
  std::string arquivo_bruto() const { return teste::ler_texto(sessao()); }
  Json arquivo() const { return Json::parse(arquivo_bruto()); }

  // Starts the fake server `s` with a sign-in that answers with this token and
  // admin value (beside any routes it already has) and points the client at it.
  void servidor_que_aceita(ServidorFalso& s, const std::string& token = "tok-abc-123", Json admin = false) {
    // The handler outlives this function, so it captures token and admin by value; captured by
    // reference they would dangle by the time a request arrives.
    s.post("/auth/entrar", [token, admin](const httplib::Request&, httplib::Response& r) {
      Json corpo = Json::object();
      corpo["token"] = token;
      corpo["admin"] = admin;
      r.set_content(corpo.dump(), "application/json");
    });
    // The route is in place before the server starts, and the address is handed to the client
    // after that. A test that needs more routes adds them before calling this helper, as the
    // short-password test does with /auth/redefinir.
    s.iniciar();
    apontar_conta(s.url());
  }
};

// Follows one sign-in end to end: what goes over the wire, what lands on disk, and what token()
// and estado() read back from that file.
TEST_F(AuthClient, EntrarEnviaChaveDerivadaEGuardaSessaoProtegida) {
  ServidorFalso s;
  servidor_que_aceita(s, "tok-abc-123", true);

  // The typed e-mail has blanks around it and capitals; the request, the file and estado() must
  // all show the same trimmed, lower-case form.
  EXPECT_EQ(entrar("  Fulano@Exemplo.COM ", "senha123"), (Json{{"situacao", "ativo"}}));

  auto pedidos = s.pedidos();
  ASSERT_EQ(pedidos.size(), 1u);
  EXPECT_EQ(pedidos[0].caminho, "/auth/entrar");
  // Compared as exact text, so the order of the fields and the absence of spaces count too, as
  // does the derived key sent in place of the password.
  EXPECT_EQ(pedidos[0].corpo,
            std::string("{\"email\":\"fulano@exemplo.com\",\"chave\":\"") + CHAVE_SENHA123 + "\"}");
  EXPECT_EQ(pedidos[0].corpo.find("senha123"), std::string::npos);
  auto cab = [&](const char* nome) {
    // A missing header becomes "(ausente)", so the check fails with a readable value instead of
    // dereferencing end().
    auto it = pedidos[0].cabecalhos.find(nome);
    return it == pedidos[0].cabecalhos.end() ? std::string("(ausente)") : it->second;
  };
  EXPECT_EQ(cab("Content-Type"), "application/json");
  EXPECT_EQ(cab("User-Agent"), "Zavudiv/0.2.10");

  // On disk: exactly the signed-in form, and the token nowhere in plain text.
  const Json f = arquivo();
  std::vector<std::string> chaves;
  // Keys are gathered in iteration order and compared as a vector, so order matters as well as
  // presence. The expected order is not alphabetical, so this also relies on Json keeping fields
  // in the order they were read.
  for (auto it = f.begin(); it != f.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"email", "token_protegido", "admin"}));
  EXPECT_EQ(f["email"], "fulano@exemplo.com");
  EXPECT_EQ(f["admin"], true);
  EXPECT_EQ(arquivo_bruto().find("tok-abc-123"), std::string::npos);

  EXPECT_EQ(token(), std::optional<std::string>("tok-abc-123"));
  const Json e = estado();
  EXPECT_EQ(e["email"], "fulano@exemplo.com");
  EXPECT_EQ(e["ultimo_email"], "fulano@exemplo.com");
  EXPECT_EQ(e["admin"], true);
  EXPECT_EQ(e["url_servidor"], s.url());
}

#ifndef _WIN32
// The key file and its modes: Windows keeps the key with the user's credentials.
TEST_F(AuthClient, ChaveDaSessaoFicaNaPastaDeConfiguracaoSoParaOUsuario) {
  ServidorFalso s;
  servidor_que_aceita(s);
  entrar("fulano@exemplo.com", "senha123");

  const fs::path chave = plataforma::arquivo_da_chave_de_sessao();
  EXPECT_EQ(chave, raiz_teste / "home" / ".config" / "zavudiv" / "chave-da-sessao");
  struct stat info {};
  ASSERT_EQ(::stat(chave.c_str(), &info), 0);
  // The mask drops the file-type bits from st_mode; what remains must be read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  // nothing key-like in the data folder
  for (const auto& entrada : fs::recursive_directory_iterator(dados())) {
    EXPECT_NE(entrada.path().filename(), "chave-da-sessao");
  }
}
#endif

TEST_F(AuthClient, EntrarSobreUltimoEmailSubstituiOArquivoInteiro) {
  // The leftover field "extra" shows whether sign-in merges into the old file or replaces it; it
  // must replace it.
  teste::gravar_texto(sessao(), R"({"ultimo_email": "antigo@exemplo.com", "extra": 1})");
  ServidorFalso s;
  servidor_que_aceita(s);
  entrar("fulano@exemplo.com", "senha123");
  const Json f = arquivo();
  EXPECT_FALSE(f.contains("ultimo_email"));
  EXPECT_FALSE(f.contains("extra"));
  // The file no longer has an "ultimo_email" field at this point, so estado() has to take this
  // value from "email".
  EXPECT_EQ(estado()["ultimo_email"], "fulano@exemplo.com");
}

TEST_F(AuthClient, AdminLidoComoVerdadeDoValor) {
  // Truth follows the kind of value, not its meaning: null, zero and empty strings, lists or
  // objects are false, anything else is true. So "nao" is true because it is not empty, and [0] is
  // true because it has one element.
  const std::pair<Json, bool> casos[] = {
      {nullptr, false}, {false, false},        {0, false},       {0.0, false},        {"", false},
      {Json::array(), false}, {Json::object(), false}, {true, true}, {1, true}, {0.5, true},
      {"nao", true},   {Json::array({0}), true}, {Json{{"a", 1}}, true},
  };
  for (const auto& [valor, esperado] : casos) {
    ServidorFalso s;
    servidor_que_aceita(s, "t", valor);
    entrar("fulano@exemplo.com", "senha123");
    EXPECT_EQ(estado()["admin"], esperado) << valor.dump();
    // The file must hold the resulting boolean, not the raw value: 0.5 from the server is stored
    // as true.
    EXPECT_EQ(arquivo()["admin"], esperado) << valor.dump();
  }
  // and absent
  ServidorFalso s;
  s.responder_post("/auth/entrar", 200, R"({"token": "t"})");
  s.iniciar();
  apontar_conta(s.url());
  entrar("fulano@exemplo.com", "senha123");
  // The last table case left admin as true on disk, so false here shows that a missing field
  // resets the value rather than keeping the old one.
  EXPECT_EQ(estado()["admin"], false);
}

TEST_F(AuthClient, RespostasRuinsDaEntradaDaoMensagemENaoTocamNaSessao) {
  const std::string antes = R"({"ultimo_email": "antigo@exemplo.com"})";
  struct Caso {
    int status;
    const char* corpo;
    const char* mensagem;
  };
  // The message is picked by the "erro" code, not by the status: 401 appears with two codes and
  // gives two different texts. An unknown code, a code that is not a string, or a body that is not
  // a JSON object falls back to MSG_PADRAO.
  const Caso casos[] = {
      {401, R"({"erro": "credenciais_invalidas"})", "E-mail ou senha incorretos."},
      {400, R"({"erro": "codigo_invalido"})", "Codigo invalido."},
      {400, R"({"erro": "codigo_expirado"})", "Esse codigo expirou. Peca um novo."},
      {401, R"({"erro": "sessao_invalida"})", "Sua sessao expirou. Entre de novo."},
      {403, R"({"erro": "sem_direito"})", "Sua conta nao tem acesso a este aplicativo."},
      {503, R"({"erro": "nao_configurado"})", "O servidor ainda nao esta configurado."},
      {400, R"({"erro": "outra_coisa"})", MSG_PADRAO},
      {400, R"({"erro": 7})", MSG_PADRAO},
      {500, "", MSG_PADRAO},
      {502, "<html>Bad gateway</html>", MSG_PADRAO},
      {400, "[1, 2]", MSG_PADRAO},
      // a success status with a body nobody can use
      {200, "isto nao e json", MSG_PADRAO},
      {200, "", MSG_PADRAO},
      {200, "[]", MSG_PADRAO},
      {200, R"({"admin": true})", MSG_PADRAO},
      {200, R"({"token": 42})", MSG_PADRAO},
      {200, R"({"token": ""})", MSG_PADRAO},
      // only 200 signs in
      {201, R"({"token": "t"})", MSG_PADRAO},
  };
  for (const auto& caso : casos) {
    // Written again for each case, so a case that damaged the file could not affect the next one.
    teste::gravar_texto(sessao(), antes);
    ServidorFalso s;
    s.responder_post("/auth/entrar", caso.status, caso.corpo);
    s.iniciar();
    apontar_conta(s.url());
    EXPECT_EQ(mensagem_de([] { entrar("fulano@exemplo.com", "senha123"); }), caso.mensagem)
        << caso.status << " " << caso.corpo;
    EXPECT_EQ(arquivo_bruto(), antes) << caso.status << " " << caso.corpo;
  }
}

TEST_F(AuthClient, SenhaCurtaNaoSaiDaMaquina) {
  ServidorFalso s;
  // Both routes would answer with success, so a request that slipped out would be recorded by the
  // server and the check for an empty list below would catch it.
  s.responder_post("/auth/redefinir", 200, "{}");
  servidor_que_aceita(s);
  const std::string curta = "A senha precisa ter pelo menos 6 caracteres.";
  EXPECT_EQ(mensagem_de([] { entrar("fulano@exemplo.com", "12345"); }), curta);
  EXPECT_EQ(mensagem_de([] { entrar("fulano@exemplo.com", ""); }), curta);
  // five letters of two bytes each: ten bytes, still five characters
  EXPECT_EQ(mensagem_de([] { entrar("fulano@exemplo.com", "\u00E1\u00E9\u00ED\u00F3\u00FA"); }), curta);
  EXPECT_EQ(mensagem_de([] { redefinir("fulano@exemplo.com", "ABC", "12345"); }), curta);
  EXPECT_TRUE(s.pedidos().empty());
  EXPECT_FALSE(fs::exists(sessao()));

  // six characters pass, whatever their bytes
  EXPECT_EQ(mensagem_de([] { entrar("fulano@exemplo.com", "\u00E1\u00E9\u00ED\u00F3\u00FA\u00E7"); }),
            "(nenhum erro)");
  // Six blanks are accepted because the password is counted as typed, without trimming.
  EXPECT_EQ(mensagem_de([] { entrar("fulano@exemplo.com", "      "); }), "(nenhum erro)");
  // Two requests, from the two accepted passwords; the four refused calls above added none.
  EXPECT_EQ(s.pedidos().size(), 2u);
}

TEST_F(AuthClient, BarrasNoFimDaUrlBaseNaoMudamOsPedidos) {
  ServidorFalso s;
  s.responder_post("/auth/esqueci", 200, R"({"minutos": 10})");
  s.iniciar();
  // If the slashes were kept, the path seen by the server would begin with several of them instead
  // of being "/auth/esqueci".
  apontar_conta(s.url() + "///");
  EXPECT_EQ(URL_BASE(), s.url());
  EXPECT_EQ(esqueci("a@b.c"), 10);
  ASSERT_EQ(s.pedidos().size(), 1u);
  EXPECT_EQ(s.pedidos()[0].caminho, "/auth/esqueci");

  unsetenv("ZAVUDIV_AUTH_URL");
  // Removing the variable is followed by an explicit re-read, and only then is the default address
  // expected.
  _reler_url_base();
  EXPECT_EQ(URL_BASE(), URL_BASE_PADRAO);
}

TEST_F(AuthClient, EsqueciLeMinutos) {
  // Fractions are cut toward zero (12.9 gives 12, -3.7 gives -3), numeric strings are read with
  // blanks around them ignored, and 1e300 is held at the largest 32-bit int. A missing, null or
  // unreadable value, or an empty body, gives 30.
  const std::pair<const char*, int> casos[] = {
      {"{}", 30},
      {"", 30},
      {R"({"minutos": 15})", 15},
      {R"({"minutos": 12.9})", 12},
      {R"({"minutos": -3.7})", -3},
      {R"({"minutos": "20"})", 20},
      {R"({"minutos": " 45 "})", 45},
      {R"({"minutos": "abc"})", 30},
      {R"({"minutos": null})", 30},
      {R"({"minutos": 1e300})", 2147483647},
  };
  for (const auto& [corpo, minutos] : casos) {
    ServidorFalso s;
    s.responder_post("/auth/esqueci", 200, corpo);
    s.iniciar();
    apontar_conta(s.url());
    EXPECT_EQ(esqueci(" Fulano@Exemplo.com"), minutos) << corpo;
    ASSERT_EQ(s.pedidos().size(), 1u);
    EXPECT_EQ(s.pedidos()[0].corpo, R"({"email":"fulano@exemplo.com"})");
  }
}

TEST_F(AuthClient, EsqueciRecusado) {
  ServidorFalso s;
  s.responder_post("/auth/esqueci", 429, R"({"erro": "muitos_pedidos"})");
  s.iniciar();
  apontar_conta(s.url());
  // This error code has no text of its own, so the caller gets the general message.
  EXPECT_EQ(mensagem_de([] { esqueci("a@b.c"); }), MSG_PADRAO);
}

TEST_F(AuthClient, RedefinirEnviaCodigoAparadoEmMaiusculasENaoTocaNaSessao) {
  const std::string antes = R"({"ultimo_email": "fulano@exemplo.com"})";
  teste::gravar_texto(sessao(), antes);
  ServidorFalso s;
  s.responder_post("/auth/redefinir", 200, "");
  s.iniciar();
  apontar_conta(s.url());
  // The code loses the blank, tab and line break around it and goes out in capitals: " \tab12cd\n"
  // becomes "AB12CD". The password gets no such treatment; it travels as the derived key.
  redefinir("Fulano@Exemplo.com ", " \tab12cd\n", "senha123");
  ASSERT_EQ(s.pedidos().size(), 1u);
  EXPECT_EQ(s.pedidos()[0].corpo, std::string(R"({"email":"fulano@exemplo.com","codigo":"AB12CD","chave_nova":")") +
                                      CHAVE_SENHA123 + "\"}");
  // A reset does not sign the user in, so the session file must stay the same byte for byte.
  EXPECT_EQ(arquivo_bruto(), antes);
}

TEST_F(AuthClient, RedefinirRecusado) {
  ServidorFalso s;
  s.responder_post("/auth/redefinir", 400, R"({"erro": "codigo_expirado"})");
  s.iniciar();
  apontar_conta(s.url());
  EXPECT_EQ(mensagem_de([] { redefinir("a@b.c", "X", "senha123"); }), "Esse codigo expirou. Peca um novo.");
}

TEST_F(AuthClient, SemServidorCadaOperacaoDizOQueAconteceu) {
  // nothing listening, and a peer that resets every connection
  teste::PeerTcp reseta(teste::PeerTcp::Modo::reseta);
  const std::string urls[] = {"http://127.0.0.1:" + std::to_string(teste::porta_fechada()), reseta.url()};
  for (const auto& url : urls) {
    // The stored token matters for biblioteca_remota(): without a session it returns nullopt
    // before sending anything, and the check below would pass without touching the network.
    const std::string antes = R"({"email": "a@b.c", "token": "velho", "admin": false})";
    teste::gravar_texto(sessao(), antes);
    apontar_conta(url);
    EXPECT_EQ(mensagem_de([] { entrar("a@b.c", "senha123"); }), MSG_SEM_CONEXAO_ENTRAR) << url;
    EXPECT_EQ(mensagem_de([] { esqueci("a@b.c"); }), MSG_SEM_CONEXAO) << url;
    EXPECT_EQ(mensagem_de([] { redefinir("a@b.c", "X", "senha123"); }), MSG_SEM_CONEXAO) << url;
    EXPECT_EQ(biblioteca_remota(), std::nullopt) << url;
    // The low-level call reports SemInternet, while the operations above turn the same failure
    // into their own message, or into nullopt for the library.
    EXPECT_THROW(_chamar("/auth/entrar", Json::object()), SemInternet) << url;
    EXPECT_EQ(arquivo_bruto(), antes) << url;
  }
  // Five operations ran against the resetting peer and each has to reach it. The check is a
  // minimum, so extra connection attempts do not fail the test.
  EXPECT_GE(reseta.conexoes(), 5);
}

TEST_F(AuthClient, ServidorQueNuncaRespondeEsbarraNoTempoLimite) {
  teste::PeerTcp mudo(teste::PeerTcp::Modo::mudo);
  apontar_conta(mudo.url());
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_EQ(mensagem_de([] { entrar("a@b.c", "senha123"); }), MSG_SEM_CONEXAO_ENTRAR);
  const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  // Exactly one connection: a sign-in that times out is not sent a second time.
  EXPECT_EQ(mudo.conexoes(), 1);
  // It waited for the answer rather than failing at once, and gave up.
  EXPECT_GE(segundos, TIMEOUT_SEGUNDOS - 1);
  // The upper bound is loose to allow for a slow machine; it separates giving up from hanging.
  EXPECT_LT(segundos, TIMEOUT_SEGUNDOS + 30);
  EXPECT_FALSE(fs::exists(sessao()));
}

TEST_F(AuthClient, SairGuardaUltimoEmail) {
  ServidorFalso s;
  servidor_que_aceita(s, "tok", true);
  entrar("Fulano@Exemplo.com", "senha123");
  esquecer_sessao();
  // The whole object is compared, so neither the sealed token nor the admin flag may remain beside
  // the e-mail.
  EXPECT_EQ(arquivo(), (Json{{"ultimo_email", "fulano@exemplo.com"}}));
  const Json e = estado();
  EXPECT_TRUE(e["email"].is_null());
  EXPECT_EQ(e["ultimo_email"], "fulano@exemplo.com");
  EXPECT_EQ(e["admin"], false);
  EXPECT_EQ(token(), std::nullopt);

  // again, with only "ultimo_email" there: the same e-mail stays
  esquecer_sessao();
  EXPECT_EQ(arquivo(), (Json{{"ultimo_email", "fulano@exemplo.com"}}));
}

TEST_F(AuthClient, SairSemArquivoNaoCriaArquivo) {
  esquecer_sessao();
  EXPECT_FALSE(fs::exists(sessao()));
  const Json e = estado();
  EXPECT_TRUE(e["email"].is_null());
  EXPECT_TRUE(e["ultimo_email"].is_null());
  EXPECT_EQ(e["admin"], false);
  // a file with nothing usable is removed
  teste::gravar_texto(sessao(), R"({"email": "", "outra": 1})");
  // The empty e-mail is not worth remembering and the other field is unknown, so nothing is left
  // to write and the file goes away.
  esquecer_sessao();
  EXPECT_FALSE(fs::exists(sessao()));
}

TEST_F(AuthClient, ArquivoIlegivelValeRegistroVazio) {
  // Covers an empty file, cut-off JSON, valid JSON that is not an object, bytes that are not
  // UTF-8, and an object whose fields have the wrong types.
  for (const char* conteudo : {"", "{", "[1,2]", "\"texto\"", "\xff\xfe{}", R"({"email": 5, "token": [1]})"}) {
    teste::gravar_texto(sessao(), conteudo);
    EXPECT_EQ(token(), std::nullopt) << conteudo;
    const Json e = estado();
    EXPECT_TRUE(e["email"].is_null()) << conteudo;
    EXPECT_TRUE(e["ultimo_email"].is_null()) << conteudo;
    // Reading must not repair or delete the file; it stays as found.
    EXPECT_EQ(teste::ler_texto(sessao()), conteudo);
  }
}

TEST_F(AuthClient, TokenEmTextoSimplesDeVersaoAntigaEAceitoESomeNaProximaGravacao) {
  const std::string antigo = R"({"email": "fulano@exemplo.com", "token": "tok-antigo-xyz", "admin": true})";
  teste::gravar_texto(sessao(), antigo);
  EXPECT_EQ(token(), std::optional<std::string>("tok-antigo-xyz"));
  EXPECT_EQ(estado()["email"], "fulano@exemplo.com");
  EXPECT_EQ(estado()["admin"], true);
  // The old plain token is usable in requests too, not just visible through token().
  EXPECT_EQ(url_do_pacote("https://x/p.zip"), "https://x/p.zip?t=tok-antigo-xyz");

  // sign-out rewrites it without the token
  esquecer_sessao();
  EXPECT_EQ(arquivo_bruto().find("tok-antigo-xyz"), std::string::npos);
  EXPECT_EQ(arquivo(), (Json{{"ultimo_email", "fulano@exemplo.com"}}));

  // a sign-in over an old file leaves only the sealed form
  teste::gravar_texto(sessao(), antigo);
  ServidorFalso s;
  servidor_que_aceita(s, "tok-novo");
  entrar("fulano@exemplo.com", "senha123");
  EXPECT_EQ(arquivo_bruto().find("tok-antigo-xyz"), std::string::npos);
  EXPECT_EQ(arquivo_bruto().find("tok-novo"), std::string::npos);
  EXPECT_FALSE(arquivo().contains("token"));
  EXPECT_EQ(token(), std::optional<std::string>("tok-novo"));
}

#ifndef _WIN32
// Another user's key: where the key file lives follows XDG_CONFIG_HOME.
TEST_F(AuthClient, TokenProtegidoDeOutroUsuarioLeComoSemSessao) {
  ServidorFalso s;
  servidor_que_aceita(s, "tok-de-outro", true);
  entrar("fulano@exemplo.com", "senha123");
  const std::string copiado = arquivo_bruto();

  // Another user: another configuration folder, so another key.
  setenv("XDG_CONFIG_HOME", (raiz_teste / "outro-usuario").c_str(), 1);
  EXPECT_EQ(token(), std::nullopt);
  const Json e = estado();
  EXPECT_TRUE(e["email"].is_null());
  // The e-mail is stored unsealed, so it can still be offered as the last one used even though the
  // token cannot be opened.
  EXPECT_EQ(e["ultimo_email"], "fulano@exemplo.com");
  EXPECT_EQ(e["admin"], false);
  EXPECT_EQ(biblioteca_remota(), std::nullopt);
  EXPECT_EQ(mensagem_de([] { url_do_pacote("https://x/p.zip"); }), MSG_SEM_SESSAO);
  EXPECT_EQ(arquivo_bruto(), copiado);  // reading leaves it as it was
  // and it does not make a key just by reading
  EXPECT_FALSE(fs::exists(raiz_teste / "outro-usuario"));

  // Sign-out needs no key: it keeps the readable e-mail and drops the token it could not open.
  esquecer_sessao();
  EXPECT_EQ(arquivo(), (Json{{"ultimo_email", "fulano@exemplo.com"}}));
}
#endif

TEST_F(AuthClient, TokenProtegidoDanificadoLeComoSemSessao) {
  ServidorFalso s;
  servidor_que_aceita(s, "tok");
  entrar("fulano@exemplo.com", "senha123");
  Json bom = arquivo();
  std::string b64 = bom["token_protegido"];
  std::string trocado = b64;
  // Picks a letter that differs from the one there, so the text remains valid base64 but stands
  // for other bytes. A token altered this way must be rejected, not returned changed.
  trocado[5] = trocado[5] == 'A' ? 'B' : 'A';
  // Cutting four characters removes a whole base64 group, so that case still has a valid length
  // and tests the sealed content rather than the decoder. The last two values are not strings at
  // all.
  const Json danificados[] = {"nao e base64!", "", "QUJD", trocado, b64.substr(0, b64.size() - 4), 12, nullptr};
  for (const Json& valor : danificados) {
    Json f = bom;
    f["token_protegido"] = valor;
    teste::gravar_texto(sessao(), f.dump());
    EXPECT_EQ(token(), std::nullopt) << valor.dump();
    EXPECT_TRUE(estado()["email"].is_null()) << valor.dump();
    EXPECT_EQ(estado()["ultimo_email"], "fulano@exemplo.com") << valor.dump();
  }
  // a damaged sealed token is not rescued by a plain one beside it
  Json f = bom;
  f["token_protegido"] = "QUJD";
  f["token"] = "em-claro";
  teste::gravar_texto(sessao(), f.dump());
  EXPECT_EQ(token(), std::nullopt);
}

#ifndef _WIN32
// No key file can be made: the key file's folder follows XDG_CONFIG_HOME.
TEST_F(AuthClient, SemComoProtegerOTokenAEntradaFalhaSemGravarNada) {
  // The configuration folder is a file: no key can be made there.
  teste::gravar_texto(raiz_teste / "config-e-arquivo", "x");
  setenv("XDG_CONFIG_HOME", (raiz_teste / "config-e-arquivo").c_str(), 1);
  const std::string antes = R"({"ultimo_email": "antigo@exemplo.com"})";
  teste::gravar_texto(sessao(), antes);
  ServidorFalso s;
  servidor_que_aceita(s, "tok-sem-cofre");
  // The server accepted the sign-in; the failure comes afterwards, when the token cannot be
  // sealed. It must end in an error rather than in a plain token on disk.
  EXPECT_EQ(mensagem_de([] { entrar("fulano@exemplo.com", "senha123"); }), MSG_PADRAO);
  EXPECT_EQ(arquivo_bruto(), antes);
}
#endif

TEST_F(AuthClient, FalhaAoGravarASessaoPreservaOArquivoAnterior) {
  const std::string antes = R"({"ultimo_email": "antigo@exemplo.com"})";
  teste::gravar_texto(sessao(), antes);
  ServidorFalso s;
  servidor_que_aceita(s, "tok");
  // The injector returns an error number to make an operation fail, or 0 to let it go on; here
  // writing fails as if the disk were full.
  plataforma::definir_injetor_de_falhas([](std::string_view operacao, const fs::path&) {
    return operacao == "escrever" ? ENOSPC : 0;
  });
  // A failed write leaves entrar() as filesystem_error, not ErroDeAuth, so callers have to expect
  // both types.
  EXPECT_THROW(entrar("fulano@exemplo.com", "senha123"), std::filesystem::filesystem_error);
  // The injector stays in force until it is cleared. The check before it is an EXPECT, which does
  // not end the test, so this line runs even when that check fails.
  plataforma::definir_injetor_de_falhas(nullptr);
  EXPECT_EQ(arquivo_bruto(), antes);
  EXPECT_EQ(token(), std::nullopt);
}

TEST_F(AuthClient, BibliotecaRemota) {
  // without a session nothing is sent
  ServidorFalso vazio;
  vazio.responder_post("/auth/biblioteca", 200, R"({"apps": []})");
  vazio.iniciar();
  apontar_conta(vazio.url());
  EXPECT_EQ(biblioteca_remota(), std::nullopt);
  EXPECT_TRUE(vazio.pedidos().empty());

  teste::gravar_texto(sessao(), R"({"email": "a@b.c", "token": "tok-bib", "admin": false})");
  struct Caso {
    int status;
    const char* corpo;
    std::optional<Json> esperado;
  };
  const Json dois = Json::parse(R"([{"id": "app-um"}, {"id": "app-dois"}])");
  // An empty list and nullopt mean different things. A 200 with no "apps", or with null there, is
  // a library with nothing in it; a wrong type, unreadable text or an error status means the
  // library is not known.
  const Caso casos[] = {
      {200, R"({"apps": [{"id": "app-um"}, {"id": "app-dois"}]})", dois},
      {200, R"({"apps": []})", Json::array()},
      {200, R"({"apps": null})", Json::array()},
      {200, "{}", Json::array()},
      {200, "", Json::array()},
      {200, R"({"apps": {"id": "x"}})", std::nullopt},
      {200, "nao e json", std::nullopt},
      {401, R"({"erro": "sessao_invalida"})", std::nullopt},
      {500, "", std::nullopt},
  };
  for (const auto& caso : casos) {
    ServidorFalso s;
    s.responder_post("/auth/biblioteca", caso.status, caso.corpo);
    s.iniciar();
    apontar_conta(s.url());
    EXPECT_EQ(biblioteca_remota(), caso.esperado) << caso.status << " " << caso.corpo;
    ASSERT_EQ(s.pedidos().size(), 1u);
    EXPECT_EQ(s.pedidos()[0].corpo, R"({"token":"tok-bib"})");
  }
}

TEST_F(AuthClient, UrlDoPacote) {
  EXPECT_EQ(mensagem_de([] { url_do_pacote("https://x/p.zip"); }), MSG_SEM_SESSAO);
  teste::gravar_texto(sessao(), R"({"email": "a@b.c", "token": "Tk_-9", "admin": false})");
  EXPECT_EQ(url_do_pacote("https://x/p.zip"), "https://x/p.zip?t=Tk_-9");
  EXPECT_EQ(url_do_pacote("https://x/p.zip?v=2"), "https://x/p.zip?v=2&t=Tk_-9");
  // The choice between "?" and "&" depends on whether the address already has a "?", even as its
  // last character, which is why "?&t=" comes out here.
  EXPECT_EQ(url_do_pacote("/pacotes/a?"), "/pacotes/a?&t=Tk_-9");
  teste::gravar_texto(sessao(), R"({"email": "a@b.c", "token": "", "admin": false})");
  EXPECT_EQ(mensagem_de([] { url_do_pacote("https://x/p.zip"); }), MSG_SEM_SESSAO);
}

TEST_F(AuthClient, ChamarDevolveStatusECorpoDeErro) {
  ServidorFalso s;
  s.responder_post("/auth/x", 418, R"({"erro": "bule", "n": 1})");
  s.responder_post("/auth/vazio", 204, "");
  s.iniciar();
  apontar_conta(s.url());
  // A status such as 418 is returned with its body, not thrown; the operations built on this call
  // decide what counts as a failure.
  auto [status, corpo] = _chamar("/auth/x", Json{{"a", "\u00E7"}});
  EXPECT_EQ(status, 418);
  EXPECT_EQ(corpo, Json::parse(R"({"erro": "bule", "n": 1})"));
  // non-ASCII goes out as \u escapes
  EXPECT_EQ(s.pedidos()[0].corpo, R"({"a":"\u00e7"})");
  auto [status2, corpo2] = _chamar("/auth/vazio", Json::object());
  EXPECT_EQ(status2, 204);
  EXPECT_EQ(corpo2, Json::object());
}

TEST_F(AuthClient, UmTokenGrandeDemaisEFalhaDoServidorEONaoGuardado) {
  const std::string antes = R"({"ultimo_email": "antigo@exemplo.com"})";
  // One byte past the limit tests the boundary, and 31 MiB tests a very large answer; both must
  // end in the same message.
  for (const std::size_t tamanho : {TAMANHO_MAXIMO_DO_TOKEN + 1, std::size_t{31} * 1024 * 1024}) {
    teste::gravar_texto(sessao(), antes);
    ServidorFalso s;
    servidor_que_aceita(s, std::string(tamanho, 't'));
    EXPECT_EQ(mensagem_de([] { entrar("fulano@exemplo.com", "senha123"); }), MSG_PADRAO) << tamanho;
    EXPECT_EQ(arquivo_bruto(), antes) << tamanho;
  }
  ServidorFalso s;
  // The limit itself is still accepted, so the comparison is inclusive.
  servidor_que_aceita(s, std::string(TAMANHO_MAXIMO_DO_TOKEN, 't'));
  entrar("fulano@exemplo.com", "senha123");
  EXPECT_EQ(token(), std::string(TAMANHO_MAXIMO_DO_TOKEN, 't'));

  // A huge token already on disk (from an older version) is not a session.
  teste::gravar_texto(sessao(), Json{{"email", "a@b.c"}, {"token", std::string(100000, 'x')}}.dump());
  EXPECT_EQ(token(), std::nullopt);
}

TEST_F(AuthClient, UmaRespostaLentaMasVivaPassaDoTempoLimite) {
  // Sixteen pieces a second apart: longer than TIMEOUT_SEGUNDOS in all, but
  // never a pause anywhere near it.
  ServidorFalso s;
  s.http().Post("/auth/esqueci", [](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("application/json", [](size_t i, httplib::DataSink& sink) {
      const std::string corpo = R"({"minutos": 12}               )";
      if (i >= corpo.size()) {
        sink.done();
        return true;
      }
      // One byte goes out per call, and the first sixteen wait a second each. The object is 15
      // bytes long, so the blanks after it, which JSON allows, provide the sixteenth.
      std::this_thread::sleep_for(std::chrono::milliseconds(i < 16 ? 1000 : 0));
      sink.write(corpo.data() + i, 1);
      return true;
    });
  });
  s.iniciar();
  apontar_conta(s.url());
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_EQ(esqueci("fulano@exemplo.com"), 12);
  const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  // The answer took longer than TIMEOUT_SEGUNDOS and was still read, so the limit applies to
  // silence between pieces and not to the whole exchange.
  EXPECT_GT(segundos, TIMEOUT_SEGUNDOS);
}

TEST_F(AuthClient, SairComODiscoCheioEncerraASessao) {
  ServidorFalso s;
  servidor_que_aceita(s, "tok");
  entrar("fulano@exemplo.com", "senha123");
  plataforma::definir_injetor_de_falhas([](std::string_view operacao, const fs::path&) {
    return operacao == "escrever" ? ENOSPC : 0;
  });
  // Unlike sign-in, sign-out must not throw on a full disk: it falls back to deleting the file,
  // which needs no write.
  esquecer_sessao();
  plataforma::definir_injetor_de_falhas(nullptr);
  EXPECT_EQ(token(), std::nullopt);
  EXPECT_TRUE(estado()["email"].is_null());
  // The new file could not be written: the old one, token and all, is gone.
  EXPECT_FALSE(fs::exists(sessao()));
}

#ifndef _WIN32
// A file nobody can delete: chattr +i, a Linux file attribute.
TEST_F(AuthClient, SairQuandoOArquivoNaoPodeSerApagadoAvisaEEncerraNestaExecucao) {
  ServidorFalso s;
  servidor_que_aceita(s, "tok");
  entrar("fulano@exemplo.com", "senha123");
  const std::string comando = "chattr +i '" + sessao().string() + "' 2>/dev/null";
  // A non-zero result means the attribute could not be set, so the test is skipped instead of
  // failing on systems without it.
  if (std::system(comando.c_str()) != 0) GTEST_SKIP() << "chattr +i indisponivel aqui (precisa de root e ext4)";
  const std::string antes = arquivo_bruto();
  const std::string mensagem = mensagem_de([] { esquecer_sessao(); });
  // The attribute is lifted before any check, so the file can be removed again however the checks
  // turn out.
  std::system(("chattr -i '" + sessao().string() + "'").c_str());
  EXPECT_EQ(mensagem, MSG_SESSAO_NAO_APAGADA);
  EXPECT_EQ(arquivo_bruto(), antes);
  // Signed out all the same, for the rest of this run.
  EXPECT_EQ(token(), std::nullopt);
  EXPECT_TRUE(estado()["email"].is_null());
  EXPECT_EQ(estado()["ultimo_email"], "fulano@exemplo.com");
  // Once the disk lets go, the next sign-out writes the signed-out form, and
  // a sign-in is a session again.
  esquecer_sessao();
  EXPECT_EQ(arquivo(), (Json{{"ultimo_email", "fulano@exemplo.com"}}));
  // A new sign-in has to lift that remembered sign-out, or token() would stay empty until the
  // program restarted.
  entrar("fulano@exemplo.com", "senha123");
  EXPECT_EQ(token(), "tok");
}
#endif

}  // namespace
}  // namespace zavudiv::auth_client
