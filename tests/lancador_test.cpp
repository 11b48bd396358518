// Opening and stopping installed apps: web apps on their port, detached
// processes, apps with their own panel, and the sign-in bridge of the web
// panel.
#include "lancador.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "auth_client.h"
#include "catalogo.h"
#include "config.h"
#include "janelas.h"
#include "plataforma/processos.h"
#include "plataforma/rede.h"
#include "server/server.h"
#include "support/app_de_teste.h"
#include "support/cabecas_mal_formadas.h"
#include "support/lancador_ambiente.h"
#include "support/processo.h"
#include "support/servidores.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;
using teste::esperar_ate;
using teste::ler_texto;
using teste::mensagem_de;
using teste::pedido_cru;
using teste::PortaOcupada;
using teste::processo_vivo;
using teste::status_de;

// Measured on the steady clock, so a change of the system time during a test cannot bend the lower
// and upper limits checked with it.
double segundos_desde(std::chrono::steady_clock::time_point inicio) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
}

// The demo programs, as the build names them.
const std::string ANOTADOR = teste::programa("anotador");
// The file name of the demo program. It shares its spelling with config::PAINEL, the web address
// of the panel, so the tests below always qualify the latter.
const std::string PAINEL = teste::programa("painel");

#ifndef _WIN32
// A copy of the system's "sleep" in the app's folder: a program whose
// executable lies there.
void dorme_em(const fs::path& pasta) {
  // A copy, not a link, so that the path of the running executable is the one in this folder. The
  // folder must already exist, and a copy left there before is replaced.
  fs::copy_file("/bin/sleep", pasta / "dorme", fs::copy_options::overwrite_existing);
  fs::permissions(pasta / "dorme", fs::perms::owner_all);
}
#endif

// Fixture for the tests that open and stop apps. Its helpers only put an app in place; each test
// then starts it through lancador::abrir, or by hand when it plays an earlier run.
class Lancador : public teste::AmbienteDeApps {
 protected:
  // An app that stays open, for the tests that stop it.
  fs::path dorminhoco(const std::string& app_id, Json entrada = Json::object()) {
    // The same name serves as the entry's executable and as the file written, so the two cannot
    // drift apart.
    const std::string exe = teste::programa(app_id);
    return instalar(app_id, std::move(entrada), exe, {{exe, teste::programa_que_dorme()}});
  }
  // An app whose running program lies in the app's own folder (found there
  // by a later run), and stays open.
  fs::path dorminhoco_na_pasta(const std::string& app_id, Json entrada = Json::object()) {
#ifdef _WIN32
    // Here the sleeping program itself is installed in the folder, so no script and copied "sleep"
    // are needed.
    return dorminhoco(app_id, std::move(entrada));
#else
    // "exec" replaces the shell, so the process keeps the pid it was started with while its
    // executable becomes the copy in this folder. "./dorme" is relative: the script works only
    // when started with the app's folder as working directory. It ends by itself after 300
    // seconds.
    const fs::path exe = instalar(app_id, std::move(entrada), app_id, {{app_id, "#!/bin/sh\nexec ./dorme 300\n"}});
    // Done after the install, because the copy needs the app's folder to exist.
    dorme_em(exe.parent_path());
    return exe;
#endif
  }

  // A web app with a page, an asset, a sub-folder with its own page, and a
  // secret file beside the apps folder that must never be served.
  fs::path web(const std::string& app_id, int porta, const std::string& pagina = "<h1>Cronometro</h1>") {
    usar(app_id);
    // The marker text is what the path tests look for in an answer; finding it means a request got
    // out of the app's folder.
    teste::gravar_texto(config::apps_dir() / "segredo.txt", "SEGREDO-FORA");
    // The files cover the cases of the content table: an extension in capitals, a folder with an
    // index, one without, and a file of unknown type. The length 3 is given for dados.bin because
    // its text starts with a zero byte, where a plain C string would end.
    const fs::path exe = instalar(app_id, Json{{"nome", "Cronometro"}, {"tipo", "web"}, {"porta", porta}}, "index.html",
                                  {{"index.html", pagina},
                                   {"assets/app.js", "console.log(1)"},
                                   {"assets/estilo.CSS", "body{}"},
                                   {"dados.bin", std::string("\0\1\2", 3)},
                                   {"sub/index.html", "pagina de dentro"},
                                   {"sem-indice/leia.txt", "x"}});
    // The error is taken and ignored: where the system refuses to create links the test goes on,
    // and the requests through this name merely find nothing.
    std::error_code erro;
    fs::create_directory_symlink(config::apps_dir(), exe.parent_path() / "atalho-para-fora", erro);
    return exe;
  }
};

// ---------------------------------------------------------------- ports

TEST(Porta, WholeNumbersAndNumericTextsInRangeOnly) {
  struct Caso {
    Json valor;
    std::optional<int> esperado;
  };
  // Numbers and numeric texts follow the same range, 1 to 65535. Blanks around a text are dropped
  // (" 8080 " gives 8080) and a float counts only when whole: 80.0 gives 80, 80.5 nothing. "80x"
  // is refused rather than read up to the x, and true is not taken for 1.
  const Caso casos[] = {
      {47101, 47101},   {"47101", 47101}, {" 8080 ", 8080},      {1, 1},
      {65535, 65535},   {80.0, 80},       {0, std::nullopt},   {"", std::nullopt},
      {nullptr, std::nullopt}, {"0", std::nullopt},   {"abc", std::nullopt}, {"80x", std::nullopt},
      {70000, std::nullopt},   {-1, std::nullopt},    {"-5", std::nullopt},  {80.5, std::nullopt},
      {true, std::nullopt},    {Json::array({80}), std::nullopt},
  };
  for (const auto& caso : casos) {
    EXPECT_EQ(lancador::_porta(Json{{"porta", caso.valor}}), caso.esperado) << caso.valor.dump();
  }
  // An entry without the key gives the same result as one whose port is null.
  EXPECT_EQ(lancador::_porta(Json{{"id", "x"}}), std::nullopt);
}

// ---------------------------------------------------------------- web apps

TEST_F(Lancador, WebAppIsServedOnItsPortAndASecondOpenBindsNothing) {
  // The port is chosen before the install because the app's entry has to declare it.
  const int porta = server::free_port();
  web("cronometro-a", porta);

  // The whole object is compared, so an extra field, such as a pid for an app that has no process,
  // would fail here.
  EXPECT_EQ(lancador::abrir("cronometro-a"), (Json{{"ja_aberto", false}, {"web", true}, {"porta", porta}}));
  // Without app windows the local page goes to the browser.
  EXPECT_EQ(aberturas(1), (std::vector<std::string>{"http://127.0.0.1:" + std::to_string(porta) + "/index.html"}));

  httplib::Client cliente("127.0.0.1", porta);
  struct Caso {
    const char* caminho;
    int status;
    const char* corpo;
    const char* tipo;
  };
  // A null body or type is not checked, which leaves the wording of the 404 page free.
  // "/assets/app.js/" asks for a file as if it were a folder and must not fall back to the file.
  const Caso casos[] = {
      {"/", 200, "<h1>Cronometro</h1>", "text/html; charset=utf-8"},
      {"/index.html", 200, "<h1>Cronometro</h1>", "text/html; charset=utf-8"},
      {"/assets/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"/assets/estilo.CSS", 200, "body{}", "text/css; charset=utf-8"},
      {"/sub/", 200, "pagina de dentro", "text/html; charset=utf-8"},
      {"/sub/index.html", 200, "pagina de dentro", "text/html; charset=utf-8"},
      {"/nao-existe.js", 404, nullptr, nullptr},
      {"/sem-indice/", 404, nullptr, nullptr},
      {"/assets/app.js/", 404, nullptr, nullptr},
  };
  for (const auto& caso : casos) {
    auto r = cliente.Get(caso.caminho);
    // Stops the test when no answer came at all, since the lines below read through the result.
    ASSERT_TRUE(r) << caso.caminho;
    EXPECT_EQ(r->status, caso.status) << caso.caminho;
    if (caso.corpo != nullptr) {
      EXPECT_EQ(r->body, caso.corpo) << caso.caminho;
    }
    if (caso.tipo != nullptr) {
      EXPECT_EQ(r->get_header_value("Content-Type"), caso.tipo) << caso.caminho;
    }
  }
  auto binario = cliente.Get("/dados.bin");
  ASSERT_TRUE(binario);
  // Built with its length again, so the comparison covers the zero byte and what follows it.
  EXPECT_EQ(binario->body, std::string("\0\1\2", 3));
  EXPECT_EQ(binario->get_header_value("Content-Type"), "application/octet-stream");

  // A folder asked without its "/" is sent to the address with it.
  auto pasta = cliente.Get("/sub");
  // The client does not follow redirects unless told to, so the 301 itself is seen here. Without
  // the redirect, relative links in the folder's page would resolve against the parent folder.
  ASSERT_TRUE(pasta);
  EXPECT_EQ(pasta->status, 301);
  EXPECT_EQ(pasta->get_header_value("Location"), "/sub/");

  auto cabeca = cliente.Head("/assets/app.js");
  ASSERT_TRUE(cabeca);
  EXPECT_EQ(cabeca->status, 200);
  // A HEAD answer announces the size the GET would have, 14 bytes for "console.log(1)", yet
  // carries no body.
  EXPECT_EQ(cabeca->get_header_value("Content-Length"), "14");
  EXPECT_TRUE(cabeca->body.empty());

  // Served again: the same port, nothing new bound, the page opened again.
  EXPECT_EQ(lancador::abrir("cronometro-a"), (Json{{"ja_aberto", true}, {"web", true}, {"porta", porta}}));
  EXPECT_EQ(aberturas(2).size(), 2u);
  EXPECT_EQ(lancador::abertos(), Json::array({"cronometro-a"}));

  // Released: the port closes and the app is no longer listed.
  lancador::fechar("cronometro-a");
  // Checked right after fechar returns, with no retry: closing must have released the port by
  // then, not some time later.
  EXPECT_FALSE(plataforma::conecta_local(porta, 0.4));
  EXPECT_EQ(lancador::abertos(), Json::array());
  // Releasing it again does nothing; opening it serves it anew.
  lancador::fechar("cronometro-a");
  // A false "ja_aberto" shows that the release also forgot the app; had it stayed registered, this
  // call would report it as open with nobody serving the port.
  EXPECT_EQ(lancador::abrir("cronometro-a")["ja_aberto"], false);
  EXPECT_EQ(status_de(pedido_cru(porta, "GET / HTTP/1.1")), 200);
}

// The requests are sent as raw text, so no client library tidies up the dots or the escapes before
// the server sees them.
TEST_F(Lancador, NoRequestPathReachesOutsideTheAppFolder) {
  const int porta = server::free_port();
  web("cronometro-b", porta);
  ASSERT_EQ(lancador::abrir("cronometro-b")["porta"], porta);

  // The ways out, alone and mixed: plain dots, escaped dots, escaped slashes, a link, a doubled
  // slash, a backslash and an escaped zero byte. For example "/assets/%2e%2e/%2e%2e/segredo.txt"
  // decodes to "/assets/../../segredo.txt": up from assets to the app's folder, then up to the
  // apps folder, where the secret lies.
  const char* alvos[] = {
      "/../segredo.txt",
      "/../../segredo.txt",
      "/assets/../../segredo.txt",
      "/%2e%2e/segredo.txt",
      "/%2E%2E/segredo.txt",
      "/assets/%2e%2e/%2e%2e/segredo.txt",
      "/..%2fsegredo.txt",
      "/%2e%2e%2fsegredo.txt",
      "/assets/..%2F..%2Fsegredo.txt",
      "/.%2e/segredo.txt",
      "/atalho-para-fora/segredo.txt",
      "/atalho-para-fora/",
      "//../segredo.txt",
      "/..\\segredo.txt",
      "/index.html%00.txt",
  };
  for (const char* alvo : alvos) {
    const std::string resposta = pedido_cru(porta, std::string("GET ") + alvo + " HTTP/1.1");
    // Any refusal will do, whichever status the server picks; the body is searched too, so the
    // secret may not leak through an error answer either.
    EXPECT_NE(status_de(resposta), 200) << alvo;
    EXPECT_EQ(resposta.find("SEGREDO-FORA"), std::string::npos) << alvo;
  }
  // A path that goes out and back in stays inside and is served.
  EXPECT_EQ(status_de(pedido_cru(porta, "GET /assets/./app.js HTTP/1.1")), 200);
  // "%61" is an escaped "a". Escapes must still be decoded, so refusing every path with a "%"
  // would not be a valid way to pass the list above.
  EXPECT_EQ(status_de(pedido_cru(porta, "GET /%61ssets/app.js HTTP/1.1")), 200);
}

// A request that the web app's server answers without reading its body (a
// GET with one, a method it does not serve) is followed on the same
// connection by a plain request: the rest of the first body is never read as
// a request of its own, and the second is answered as itself.
TEST_F(Lancador, AnUnreadBodyNeverBecomesTheNextRequestOfAWebApp) {
  const int porta = server::free_port();
  web("cronometro-c", porta);
  ASSERT_EQ(lancador::abrir("cronometro-c")["porta"], porta);
  // The last header is left open on purpose. If the body were read as a request, the first line of
  // the real one would be swallowed as the value of X-Ignorar, and the second answer would be for
  // the secret instead of the sub-folder's page.
  const std::string contrabando = "GET /../segredo.txt HTTP/1.1\r\nX-Ignorar: ";
  const std::string seguinte = "GET /sub/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const std::string metodo : {"GET", "OPTIONS", "DELETE"}) {
    SCOPED_TRACE(metodo);
    // Content-Length counts the body text alone, so the plain request starts at the very next
    // byte. Both travel in one piece on one connection.
    const auto troca = teste::trocar_cru(
        porta,
        metodo + " /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(contrabando.size()) +
            "\r\n\r\n" + contrabando + seguinte,
        2);
    // The first answer's status is not checked, since it may differ between the methods; what
    // matters is that exactly one answer comes before that of the plain request.
    ASSERT_EQ(troca.respostas.size(), 2u);
    EXPECT_EQ(troca.respostas[1].status, 200);
    EXPECT_EQ(troca.respostas[1].corpo, "pagina de dentro");
  }
}

TEST_F(Lancador, AWebAppRefusesHeadsThatBreakTheFraming) {
  const int porta = server::free_port();
  web("cronometro-c", porta);
  ASSERT_EQ(lancador::abrir("cronometro-c")["porta"], porta);
  const std::string seguinte = "GET /sub/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const auto& caso : teste::cabecas_mal_formadas("/sub/index.html", "127.0.0.1")) {
    SCOPED_TRACE(caso.nome);
    // Two answers are asked for although one is expected: a server that guessed where the broken
    // head ends would go on to answer the request behind it, and that second answer has to be
    // seen.
    const auto troca = teste::trocar_cru(porta, caso.cabeca + seguinte, 2);
    ASSERT_EQ(troca.respostas.size(), 1u);
    EXPECT_EQ(troca.respostas[0].status, 400);
    EXPECT_TRUE(troca.respostas[0].tem_cabecalho("Connection: close")) << troca.respostas[0].cabecalhos;
    // After a head whose end is in doubt, nothing later on the connection can be told apart
    // reliably, so it must be closed and not only announced as closing.
    EXPECT_TRUE(troca.fechada);
  }
  // A well-formed head is still served.
  const auto troca = teste::trocar_cru(porta, seguinte, 1);
  ASSERT_EQ(troca.respostas.size(), 1u);
  EXPECT_EQ(troca.respostas[0].status, 200);
  EXPECT_EQ(troca.respostas[0].corpo, "pagina de dentro");
}

TEST_F(Lancador, PortHeldByAnotherProgramGivesItsNumberAndRegistersNothing) {
  // Also a program that would share its port: the web app must not take it.
  for (const bool reuseport : {false, true}) {
    const int porta = server::free_port();
    // Held until the end of this round, so the port is taken during the whole attempt to open.
    // Each round uses its own port and app id, so the second does not depend on what the first
    // left.
    PortaOcupada outro(porta, reuseport);
    ASSERT_TRUE(outro.ok());
    const std::string id = reuseport ? "web-ocupado-rp" : "web-ocupado";
    web(id, porta);
    EXPECT_EQ(mensagem_de([&] { lancador::abrir(id); }),
              "A porta " + std::to_string(porta) + " esta ocupada por outro programa. Feche-o e tente de novo.")
        << "reuseport " << reuseport;
    // A failed open must leave no entry behind; otherwise the next attempt would report the app as
    // open.
    EXPECT_EQ(lancador::abertos(), Json::array());
    // The other program still gets every connection to its port.
    EXPECT_TRUE(outro.atende_sozinha()) << "reuseport " << reuseport;
  }
  // Nothing was opened for either failure.
  EXPECT_TRUE(aberturas().empty());
}

TEST_F(Lancador, WebAppWithoutAPortFailsBeforeAnyServer) {
  // Zero, an empty text and null all count as no port, and give the same message as the entry
  // below that lacks the key.
  for (const Json& porta : {Json(0), Json(""), Json(nullptr)}) {
    const std::string id = "web-sem-porta-" + std::to_string(catalogo.size());
    usar(id);
    instalar(id, Json{{"tipo", "web"}, {"porta", porta}}, "index.html", {{"index.html", "x"}});
    EXPECT_EQ(mensagem_de([&] { lancador::abrir(id); }), "Este aplicativo nao declara a porta que usa.") << porta;
  }
  instalar("web-sem-chave", Json{{"tipo", "web"}}, "index.html", {{"index.html", "x"}});
  EXPECT_EQ(mensagem_de([&] { lancador::abrir("web-sem-chave"); }), "Este aplicativo nao declara a porta que usa.");
  EXPECT_EQ(lancador::abertos(), Json::array());
}

TEST_F(Lancador, AppsThatAreNotThereAreRefusedWithTheirMessages) {
  // In the catalogue, but with only a place to get it from: opening must refuse it instead of
  // installing it. An id the catalogue lacks gets a different message, and an empty id is treated
  // as unknown.
  listar(Json{{"id", "so-no-catalogo"}, {"origem", {{"tipo", "url"}, {"url", "http://x/y.zip"}}}});
  EXPECT_EQ(mensagem_de([] { lancador::abrir("so-no-catalogo"); }), "Este aplicativo nao esta instalado.");
  EXPECT_EQ(mensagem_de([] { lancador::abrir("nem-existe"); }), "Aplicativo nao encontrado no seu catalogo.");
  EXPECT_EQ(mensagem_de([] { lancador::abrir(""); }), "Aplicativo nao encontrado no seu catalogo.");
}

// ---------------------------------------------------------------- the panel bridge

TEST(PaginaDaPonte, EscapesNameTokenAndPathAndPostsTheTokenOnlyInTheBody) {
  // Each of the three values carries all five characters that HTML needs escaped. The expected
  // texts also catch a wrong order: if "&" were replaced last, the "&" of "&lt;" would be escaped
  // again into "&amp;lt;".
  const std::string pagina = lancador::_pagina_da_ponte("A&B <i>\"x\" 'y'", "t&<>\"'k", "/p&q<r>\"s'");
  EXPECT_NE(pagina.find("<title>A&amp;B &lt;i&gt;&quot;x&quot; &#x27;y&#x27;</title>"), std::string::npos);
  EXPECT_NE(pagina.find("<p>Abrindo o A&amp;B &lt;i&gt;&quot;x&quot; &#x27;y&#x27; com a sua conta\u2026</p>"),
            std::string::npos);
  EXPECT_NE(pagina.find("name=\"token\" value=\"t&amp;&lt;&gt;&quot;&#x27;k\""), std::string::npos);
  EXPECT_NE(pagina.find("name=\"ir\" value=\"/p&amp;q&lt;r&gt;&quot;s&#x27;\""), std::string::npos);
  // The finds above prove that an escaped copy exists; these two prove that no raw copy stands
  // elsewhere in the page.
  EXPECT_EQ(pagina.find("<i>"), std::string::npos);
  EXPECT_EQ(pagina.find("t&<"), std::string::npos);

  // A reverse search limited to position 0 is a test for how the text begins.
  EXPECT_EQ(pagina.rfind("<!doctype html>", 0), 0u);
  EXPECT_NE(pagina.find("<html lang=\"pt-BR\">"), std::string::npos);
  EXPECT_NE(pagina.find("<meta charset=\"utf-8\">"), std::string::npos);
  // The method matters: with a GET form the browser would put the token in the address.
  EXPECT_NE(pagina.find("<form id=\"f\" method=\"post\" action=\"https://painel.zavudiv.app/api/entrar-pc\">"),
            std::string::npos);
  EXPECT_NE(pagina.find("document.getElementById(\"f\").submit()"), std::string::npos);
  for (const char* estilo : {"#050b24", "#eef3ff", "\"Segoe UI\",sans-serif", "font-size:22px", "width:34px",
                             "height:34px", "margin:18px auto 0", "border:3px solid #26305a",
                             "border-top-color:#22c4ff", "1s linear infinite"}) {
    EXPECT_NE(pagina.find(estilo), std::string::npos) << estilo;
  }
  // The token appears once: in the hidden field.
  const std::string token_escapado = "t&amp;&lt;&gt;&quot;&#x27;k";
  // First and last occurrence being equal means exactly one. Both would also be equal if there
  // were none, but the check of the hidden field above has already found it.
  EXPECT_EQ(pagina.find(token_escapado), pagina.rfind(token_escapado));
}

// Fixture for the bridge, which needs two things: a page that names the panel's address and a
// stored session.
class Ponte : public teste::AmbienteDeApps {
 protected:
  // Every call writes to the same file, so a path returned earlier shows the newest content.
  fs::path pagina(const std::string& conteudo) {
    const fs::path p = raiz_teste / "pagina" / "index.html";
    teste::gravar_texto(p, conteudo);
    return p;
  }
  void entrar(const std::string& token) {
    // Stores the session directly, so no sign-in with a server takes place.
    auth_client::_gravar(Json{{"email", "fulano@exemplo.com"}, {"token", token}, {"admin", false}});
  }
};

TEST_F(Ponte, PanelPathFoundAfterTheOriginAndOnlyWithASession) {
  const std::string P = config::PAINEL;
  struct Caso {
    std::string conteudo;
    std::optional<std::string> caminho;
  };
  // The path ends at a "?", "#", quote or blank, so "/apps/notas?x=1'" gives "/apps/notas", while
  // accented letters stay in it. The origin must be followed by "/", or a longer host name that
  // merely begins with it would be taken for the panel. The text with the 0xFF byte is split in
  // two because "b" is a hex digit and would otherwise join the escape.
  const Caso casos[] = {
      {"<script>location.href='" + P + "/apps/notas?x=1'</script>", "/apps/notas"},
      {"<a href=\"" + P + "/a_b-c.d/e\">", "/a_b-c.d/e"},
      {P + "/", "/"},
      {P + "/conta#topo", "/conta"},
      {P + "/relat\xC3\xB3rio/2024 ok", "/relat\xC3\xB3rio/2024"},
      // Bytes that are not UTF-8 are dropped before the search.
      {P + "/a\xFF" "b", "/ab"},
      // The origin without a "/" right after it does not count...
      {P, std::nullopt},
      {P + "\"", std::nullopt},
      {P + ".outro.site/x", std::nullopt},
      {"<p>nada aqui</p>", std::nullopt},
      // ... but a later one with it does.
      {P + ".evil/x " + P + "/certo", "/certo"},
  };
  entrar("tok-123");
  for (const auto& caso : casos) {
    auto ponte = lancador::_ponte_do_painel(pagina(caso.conteudo), "Notas");
    // Asserted, not merely expected: the lines below read caso.caminho, which holds a value only
    // if the two agree.
    ASSERT_EQ(ponte.has_value(), caso.caminho.has_value()) << caso.conteudo;
    if (!ponte) continue;
    // The pair holds the bridge page first and the panel address second; both must carry the same
    // path.
    EXPECT_EQ(ponte->second, P + *caso.caminho) << caso.conteudo;
    EXPECT_NE(ponte->first.find("name=\"ir\" value=\"" + *caso.caminho + "\""), std::string::npos) << caso.conteudo;
    EXPECT_NE(ponte->first.find("name=\"token\" value=\"tok-123\""), std::string::npos);
  }

  // No bridge without a session, nor for a page that cannot be read.
  const fs::path com_painel = pagina(P + "/apps/notas");
  // The page does name the panel, so a missing bridge can only come from the missing session.
  // Below, the session is back and only the page is absent.
  auth_client::esquecer_sessao();
  EXPECT_EQ(lancador::_ponte_do_painel(com_painel, "Notas"), std::nullopt);
  entrar("tok-123");
  EXPECT_EQ(lancador::_ponte_do_painel(raiz_teste / "nao-existe.html", "Notas"), std::nullopt);
}

// An app window kit that only records what it is asked.
class JanelaGravada : public janelas::Janela {
 public:
  bool aberta() override { return !fechada; }
  void restaurar() override {}
  void mostrar() override {}
  void fechar() override { fechada = true; }
  std::string titulo, url, html, pasta;
  // Atomic, because a window may be closed from a thread other than the one that reads the flag.
  std::atomic<bool> fechada{false};
};

// Stands in for the real windows. It keeps a shared hold on every window it made, so a test can
// still inspect one after the launcher has closed and dropped it.
class KitGravado : public janelas::Kit {
 public:
  // The size and place numbers and the callback are ignored; the callback is never called.
  std::shared_ptr<janelas::Janela> criar(const std::string& titulo, const std::string& url, const std::string& html,
                                         int, int, int, int, const std::string& pasta,
                                         std::function<void()>) override {
    auto j = std::make_shared<JanelaGravada>();
    j->pasta = pasta;
    j->titulo = titulo;
    j->url = url;
    j->html = html;
    // The window is filled in completely before it enters the list. The lock guards the adding
    // only; the tests read the list after abrir has returned.
    std::lock_guard<std::mutex> g(trava);
    janelas.push_back(j);
    return j;
  }
  std::mutex trava;
  std::vector<std::shared_ptr<JanelaGravada>> janelas;
};

TEST_F(Ponte, WebAppThatPointsToThePanelOpensTheBridgeAndTheBrowserNeverSeesTheToken) {
  const int porta = server::free_port();
  usar("painel-web");
  instalar("painel-web", Json{{"nome", "Relatorios"}, {"tipo", "web"}, {"porta", porta}}, "index.html",
           {{"index.html", "<meta http-equiv=refresh content=\"0;url=" + std::string(config::PAINEL) + "/relatorios\">"}});
  // Signed in before the first open, since the bridge is built only when a session exists.
  entrar("tok-secreto-42");

  // In a window: the bridge page, with the panel address as the window's url.
  auto kit = std::make_shared<KitGravado>();
  janelas::usar_kit(kit);
  janelas::NATIVA = true;
  EXPECT_EQ(lancador::abrir("painel-web"), (Json{{"ja_aberto", false}, {"web", true}, {"porta", porta}}));
  ASSERT_EQ(kit->janelas.size(), 1u);
  EXPECT_EQ(kit->janelas[0]->titulo, "Relatorios \u00B7 Zavudiv");
  // The window is given the address without the token; the token is only in the page text, which
  // the next line checks.
  EXPECT_EQ(kit->janelas[0]->url, std::string(config::PAINEL) + "/relatorios");
  EXPECT_NE(kit->janelas[0]->html.find("value=\"tok-secreto-42\""), std::string::npos);

  // In the browser: the panel address itself, without the token.
  janelas::NATIVA = false;
  // Closed first, so that the next open starts from nothing and not from the state the window
  // left.
  lancador::fechar("painel-web");
  lancador::abrir("painel-web");
  // This is the first address recorded, so opening in a window sent nothing to the browser.
  EXPECT_EQ(aberturas(1), (std::vector<std::string>{std::string(config::PAINEL) + "/relatorios"}));

  // Signed out: the local page.
  auth_client::esquecer_sessao();
  // The app is still being served from the open before. The choice between panel and local page is
  // therefore made at every open, not once when the server starts.
  lancador::abrir("painel-web");
  EXPECT_EQ(aberturas(2).back(), "http://127.0.0.1:" + std::to_string(porta) + "/index.html");

  // The token reached no log line and no address.
  const std::string log = ler_texto(dados() / "zavudiv.log");
  // Read at the end, so the window, the browser and the signed-out opens are all covered.
  EXPECT_EQ(log.find("tok-secreto-42"), std::string::npos);
  EXPECT_EQ(ler_texto(raiz_teste / "abertos.txt").find("tok-secreto-42"), std::string::npos);
}

// ---------------------------------------------------------------- commands

class Comando : public teste::AmbienteDeApps {};

TEST_F(Comando, ScriptsGoThroughAnInterpreterAndAnythingElseStartsDirectly) {
  const fs::path python = raiz_teste / "py" / "bin" / "python3";
  // An empty file is enough: the command is only put together here, never run, and the interpreter
  // merely has to exist.
  teste::gravar_texto(python, "");
  setenv("ZAVUDIV_TESTE_PY", (raiz_teste / "py").string().c_str(), 1);
  const Json com_interpretador{{"interpretador", "%ZAVUDIV_TESTE_PY%/bin/python3"}};
  struct Caso {
    const char* arquivo;
    std::vector<std::string> esperado;
  };
  auto app = [&](const char* nome) { return (raiz_teste / "app" / nome).string(); };
  // Only the last extension counts, in any mix of capitals: "NOTAS.PY" goes through the
  // interpreter, while "notas.pyw" and "notas.py.txt" start directly even though the entry names
  // one. The script's own name is passed on with its capitals unchanged.
  const Caso casos[] = {
      {"notas.py", {python.string(), app("notas.py")}},
      {"NOTAS.PY", {python.string(), app("NOTAS.PY")}},
      {"notas.Py", {python.string(), app("notas.Py")}},
      {"painel", {app("painel")}},
      {"painel.exe", {app("painel.exe")}},
      {"notas.pyw", {app("notas.pyw")}},
      {"notas.py.txt", {app("notas.py.txt")}},
  };
  for (const auto& caso : casos) {
    EXPECT_EQ(lancador::_comando(com_interpretador, raiz_teste / "app" / caso.arquivo), caso.esperado)
        << caso.arquivo;
  }

  // The named interpreter must exist; the message names the expanded path.
  setenv("ZAVUDIV_TESTE_PY", (raiz_teste / "outro").string().c_str(), 1);
  // The same entry as before now fails, so the variable is expanded at every call and not
  // remembered from the first.
  EXPECT_EQ(mensagem_de([&] { lancador::_comando(com_interpretador, raiz_teste / "app" / "notas.py"); }),
            "O Python deste aplicativo nao foi encontrado em " + (raiz_teste / "outro" / "bin" / "python3").string() +
                ".");
  // A folder of that name is no interpreter either.
  fs::create_directories(raiz_teste / "outro" / "bin" / "python3");
  // Only the refusal matters here, not its wording.
  EXPECT_NE(mensagem_de([&] { lancador::_comando(com_interpretador, raiz_teste / "app" / "notas.py"); }),
            "(nenhum erro)");
  // The environment belongs to the whole test program, so the variable is removed before later
  // tests run.
  unsetenv("ZAVUDIV_TESTE_PY");

  // "~" is the home folder.
  teste::gravar_texto(raiz_teste / "home" / "py" / "python", "");
  EXPECT_EQ(lancador::_comando(Json{{"interpretador", "~/py/python"}}, raiz_teste / "app" / "a.py")[0],
            (raiz_teste / "home" / "py" / "python").string());
}


// ---------------------------------------------------------------- processes



TEST_F(Lancador, TwoOpensAtOnceStartOneProcess) {
  usar("anotador-duplo");
  const fs::path exe = instalar("anotador-duplo", Json::object(), ANOTADOR, {{ANOTADOR, ""}});
  // The install wrote an empty file of the right name; the compiled demo replaces it, so a real
  // process is started.
  fs::copy_file(teste::demo_compilado("anotador"), exe, fs::copy_options::overwrite_existing);
  // Sized before the threads start: each one writes only its own element, so no lock is needed and
  // the vector never moves.
  std::vector<Json> resultados(4);
  std::vector<std::thread> fios;
  for (std::size_t i = 0; i < resultados.size(); ++i) {
    // The index is captured by value, because the loop changes it while the threads are already
    // running.
    fios.emplace_back([&, i] { resultados[i] = lancador::abrir("anotador-duplo"); });
  }
  for (auto& f : fios) f.join();
  int novos = 0;
  for (const auto& r : resultados) {
    EXPECT_EQ(r["pid"], resultados[0]["pid"]) << r;
    if (r["ja_aberto"] == false) ++novos;
  }
  // Exactly one call may report a fresh start. The equal pids above show that the other three were
  // given that same process, not one of their own.
  EXPECT_EQ(novos, 1);
}



TEST_F(Lancador, NativeAppPanelIsAwaitedThenOpenedInAWindow) {
  const int porta = server::free_port();
  // Set before the app is opened, because a process takes its environment when it starts. The same
  // port goes into the entry, so the launcher waits where the demo listens.
  setenv("ZAVUDIV_DEMO_PORTA", std::to_string(porta).c_str(), 1);
  usar("painel-t");
  const fs::path exe = instalar("painel-t", Json{{"nome", "Painel"}, {"porta", std::to_string(porta)}}, PAINEL,
                                {{PAINEL, ""}});
  fs::copy_file(teste::demo_compilado("painel"), exe, fs::copy_options::overwrite_existing);
  auto kit = std::make_shared<KitGravado>();
  janelas::usar_kit(kit);
  janelas::NATIVA = true;

  const Json r = lancador::abrir("painel-t");
  ASSERT_TRUE(r.contains("pid")) << r;
  // The entry declares the port as text, and the answer gives it as a number.
  EXPECT_EQ(r["porta"], porta);
  ASSERT_EQ(kit->janelas.size(), 1u);
  EXPECT_EQ(kit->janelas[0]->url, "http://127.0.0.1:" + std::to_string(porta) + "/");
  EXPECT_EQ(kit->janelas[0]->titulo, "Painel");
  httplib::Client cliente("127.0.0.1", porta);
  // No wait is needed: abrir returned only after the panel had answered on its port.
  auto pagina = cliente.Get("/");
  ASSERT_TRUE(pagina);
  // The page shows the pid of the process that serves it. A match proves that the window leads to
  // the process just started and not to another program on that port.
  EXPECT_NE(pagina->body.find("<dd>" + std::to_string(r["pid"].get<long>()) + "</dd>"), std::string::npos);
}

TEST_F(Lancador, PanelThatNeverAnswersFailsAfterTheWaitAndTheAppStaysListed) {
  const int porta = teste::porta_fechada();
  usar("mudo");
  // The program runs but never listens, so the open gets past starting the process and fails at
  // the wait for the port.
  dorminhoco("mudo", Json{{"porta", porta}});
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_EQ(mensagem_de([] { lancador::abrir("mudo"); }),
            "O painel do aplicativo nao respondeu na porta " + std::to_string(porta) +
                ". Se outro programa estiver usando essa porta, feche-o e tente de novo.");
  // The launcher's whole wait is lived through, so this test takes about 25 seconds; the limit
  // sits slightly below that to allow for rounding.
  EXPECT_GE(segundos_desde(inicio), 24.9);
  // The process is still running, so it has to stay listed, or the user could no longer stop it.
  EXPECT_EQ(lancador::abertos(), Json::array({"mudo"}));
  EXPECT_TRUE(aberturas().empty());
}

TEST(EsperarPorta, AnswersOnceSomethingListensAndGivesUpAfterTheLimit) {
  const int porta = teste::porta_fechada();
  auto inicio = std::chrono::steady_clock::now();
  EXPECT_FALSE(lancador::_esperar_porta(porta, 1.0));
  // Giving up early would report a slow app as dead, so the full limit must pass.
  EXPECT_GE(segundos_desde(inicio), 1.0);

  // A listener that turns up during the wait is found.
  std::thread tardio([porta] {
    // The listener appears well after the first try and stays for three seconds, so a wait that
    // tries only once fails, while one that tries repeatedly has ample time to find it.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    PortaOcupada ouvinte(porta);
    std::this_thread::sleep_for(std::chrono::seconds(3));
  });
  EXPECT_TRUE(lancador::_esperar_porta(porta, 10.0));
  tardio.join();
}

// ---------------------------------------------------------------- stopping


TEST_F(Lancador, AppNotStartedByThisRunStopsNothingAndDoesNotPause) {
  instalar("parado", Json::object(), "parado", {{"parado", "#!/bin/sh\n"}});
  // Installed but not running, unknown, and empty: all three answer false instead of throwing. The
  // time limit lies below the 1.2 seconds that a stop with the scan pause takes at least.
  for (const char* id : {"parado", "nao-existe", ""}) {
    const auto inicio = std::chrono::steady_clock::now();
    EXPECT_FALSE(lancador::encerrar(id)) << id;
    EXPECT_LT(segundos_desde(inicio), 1.0) << id;
  }
}

TEST_F(Lancador, StopReleasesTheWebServerAndClosesTheAppWindow) {
  const int porta = server::free_port();
  web("web-encerrar", porta);
  auto kit = std::make_shared<KitGravado>();
  // The second argument is the folder below which each app's window gets a storage folder named
  // after its id.
  janelas::usar_kit(kit, (raiz_teste / "janelas-apps").string());
  janelas::NATIVA = true;
  lancador::abrir("web-encerrar");
  ASSERT_EQ(kit->janelas.size(), 1u);
  // Its window keeps its storage apart from the other apps'.
  EXPECT_EQ(fs::path(kit->janelas[0]->pasta), raiz_teste / "janelas-apps" / "web-encerrar");
  EXPECT_FALSE(kit->janelas[0]->fechada);

  // False although the web server was released: the result tells whether a process was stopped,
  // and a web app has none.
  EXPECT_FALSE(lancador::encerrar("web-encerrar"));
  EXPECT_FALSE(plataforma::conecta_local(porta, 0.4));
  EXPECT_EQ(lancador::abertos(), Json::array());
  EXPECT_TRUE(kit->janelas[0]->fechada) << "the window of a stopped app stayed open";
}

TEST_F(Lancador, OutsideInstallIsStoppedWithoutTheScanPause) {
  // Outside the apps folder; the entry leads to it through "instalacoes_existentes".
  const fs::path fora = raiz_teste / "Programas" / "Externo" / teste::programa("externo");
  teste::gravar_texto(fora, teste::programa_que_dorme());
  fs::permissions(fora, fs::perms::owner_all);
  usar("externo");
  listar(Json{{"id", "externo"}, {"executavel", teste::programa("externo")}, {"instalacoes_existentes", Json::array({fora.string()})}});
  const Json r = lancador::abrir("externo");
  const long pid = r["pid"];
  // Asserted because the time limit below means something only if the launcher really sees this as
  // an outside install.
  ASSERT_TRUE(catalogo::buscar("externo")["externo"].get<bool>());

  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_TRUE(lancador::encerrar("externo"));
  // No scan of the folder follows for a program installed elsewhere, so the stop ends well before
  // the 1.2 seconds of an installed app.
  EXPECT_LT(segundos_desde(inicio), 1.0);
  EXPECT_FALSE(processo_vivo(pid));
}

TEST_F(Lancador, InstalledAppStoppedWithTheScanPause) {
  usar("dorminhoco");
  dorminhoco("dorminhoco");
  const long pid = lancador::abrir("dorminhoco")["pid"];
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_TRUE(lancador::encerrar("dorminhoco"));
  // The lower limit proves that the pause took place: after the known process is ended, the folder
  // is looked at for others that belong to the app.
  EXPECT_GE(segundos_desde(inicio), 1.2);
  EXPECT_FALSE(processo_vivo(pid));
  // Stopped once; a second stop finds nothing.
  EXPECT_FALSE(lancador::encerrar("dorminhoco"));
}

TEST_F(Lancador, WithoutTheLibraryOnlyTheProcessOfThisRunIsStopped) {
  usar("orfao");
  dorminhoco("orfao");
  const long pid = lancador::abrir("orfao")["pid"];
  fs::remove(catalogo_path);
  // Both steps are needed: with the file gone but the copy in memory kept, the catalogue would
  // still answer.
  catalogo::esquecer_memoria();
  // Makes sure the library really cannot be read, so that the stop below has only this run's own
  // table of processes to go by.
  ASSERT_EQ(mensagem_de([] { catalogo::buscar("orfao"); }), "Nao foi possivel carregar sua biblioteca.");
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_TRUE(lancador::encerrar("orfao"));
  // Without the library the app's folder is unknown, so there is nothing to scan and no pause.
  EXPECT_LT(segundos_desde(inicio), 1.0);
  EXPECT_FALSE(processo_vivo(pid));
}



TEST_F(Lancador, AnAppOfAnEarlierRunIsFoundByItsFolderAndTheSiblingFolderIsSpared) {
  usar("antigo");
  // The first id is the beginning of the second. Comparing folders as plain text would match
  // ".../antigo2" for ".../antigo" and stop the wrong app.
  usar("antigo2");
  const fs::path exe = dorminhoco_na_pasta("antigo");
  dorminhoco_na_pasta("antigo2");
  // Started outside this run's table, as an earlier run of the program did.
  auto anterior = plataforma::iniciar_desatrelado({exe.string()}, plataforma::Desatrelado{exe.parent_path(), {}});
  const long irmao = lancador::abrir("antigo2")["pid"];
  // Waits until the script has become the copied "sleep", since the shell's own executable lies
  // elsewhere. A count of exactly one also shows that the sibling is not included.
  ASSERT_TRUE(esperar_ate([&] { return lancador::_processos_na_pasta(exe.parent_path()).size() == 1; }, 10.0));

  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_TRUE(lancador::encerrar("antigo"));
  EXPECT_GE(segundos_desde(inicio), 1.2);
  // The process was started by this test, so it is waited for through its own handle, not looked
  // up by pid.
  EXPECT_TRUE(anterior.esperar(5.0));
  EXPECT_TRUE(processo_vivo(irmao));
  // The program itself is never ended by id.
  const long eu = static_cast<long>(getpid());
  // If this did end the process, the test program itself would die here.
  lancador::_encerrar_pid(eu);
  EXPECT_TRUE(processo_vivo(eu));
}

TEST_F(Lancador, AnAppLeftRunningByAnEarlierRunIsListedNotOpenedTwiceAndStopped) {
  usar("herdado");
  const fs::path exe = dorminhoco_na_pasta("herdado", Json{{"nome", "Herdado"}});
  // An earlier run of the program opened it, and it outlived that run.
  auto anterior = plataforma::iniciar_desatrelado({exe.string()}, plataforma::Desatrelado{exe.parent_path(), {}});
  ASSERT_TRUE(esperar_ate([&] { return lancador::_processos_na_pasta(exe.parent_path()).size() == 1; }, 10.0));
  // Nothing has looked for running apps yet, and this run's table knows nothing of the process.
  EXPECT_EQ(lancador::abertos(), Json::array());

  // A scan stays valid for a while (VALIDADE_DA_VARREDURA), so a fresh look is asked for first;
  // otherwise an earlier result could be used again.
  lancador::_olhar_de_novo();
  lancador::reconhecer_abertos();
  EXPECT_EQ(lancador::abertos(), Json::array({"herdado"}));
  // Opening it again reaches the running one; no second copy starts.
  const Json r = lancador::abrir("herdado");
  EXPECT_TRUE(r["ja_aberto"].get<bool>());
  // The pid is that of the process the test started by hand, so the launcher took over that one
  // and did not start its own.
  EXPECT_EQ(r["pid"].get<long>(), anterior.pid());
  EXPECT_EQ(lancador::_processos_na_pasta(exe.parent_path()).size(), 1u);

  // A process found by the scan is stopped through the same call as one started by this run.
  EXPECT_TRUE(lancador::encerrar("herdado"));
  EXPECT_TRUE(anterior.esperar(5.0));
  EXPECT_EQ(lancador::abertos(), Json::array());
  // Once it has ended, it is neither listed nor taken for running.
  lancador::_olhar_de_novo();
  lancador::reconhecer_abertos();
  EXPECT_EQ(lancador::abertos(), Json::array());
}

TEST_F(Lancador, AnAppThatEndsByItselfLeavesTheListAfterTheNextLook) {
  usar("breve");
  const fs::path exe = dorminhoco_na_pasta("breve");
  auto anterior = plataforma::iniciar_desatrelado({exe.string()}, plataforma::Desatrelado{exe.parent_path(), {}});
  ASSERT_TRUE(esperar_ate([&] { return lancador::_processos_na_pasta(exe.parent_path()).size() == 1; }, 10.0));
  lancador::_olhar_de_novo();
  lancador::reconhecer_abertos();
  ASSERT_EQ(lancador::abertos(), Json::array({"breve"}));
  // Ended behind the launcher's back and not through encerrar, so only a later look can notice it.
  anterior.matar();
  EXPECT_TRUE(anterior.esperar(5.0));
  // No fresh look is asked for here: asking for the list must be enough once the last scan has
  // expired. Three validity periods leave room for a slow machine.
  EXPECT_TRUE(esperar_ate([] { return lancador::abertos() == Json::array(); }, 3 * lancador::VALIDADE_DA_VARREDURA));
}




// ---------------------------------------------------------------- folders

TEST_F(Lancador, FolderOfAnInstalledAppGoesToTheFileManager) {
  // The executable lies in a sub-folder, and the folder opened is the one that holds it, "bin",
  // not the app's top folder.
  const fs::path exe = instalar("com-pasta", Json::object(), "bin/app", {{"bin/app", "#!/bin/sh\n"}});
  lancador::abrir_pasta("com-pasta");
  EXPECT_EQ(aberturas(1), (std::vector<std::string>{exe.parent_path().string()}));

  listar(Json{{"id", "nao-instalado"}});
  EXPECT_EQ(mensagem_de([] { lancador::abrir_pasta("nao-instalado"); }), "Este aplicativo nao esta instalado.");
  EXPECT_EQ(mensagem_de([] { lancador::abrir_pasta("nem-existe"); }), "Aplicativo nao encontrado no seu catalogo.");

#ifndef _WIN32
  // No opener at all: the desktop's opener is found on the search path here;
  // Windows opens folders through its shell, which is always there.
  setenv("PATH", (raiz_teste / "vazio").string().c_str(), 1);
  EXPECT_EQ(mensagem_de([] { lancador::abrir_pasta("com-pasta"); }), "Nao consegui abrir a pasta do aplicativo.");
#endif
  // Only the first request reached the opener.
  EXPECT_EQ(aberturas().size(), 1u);
}

}  // namespace
}  // namespace zavudiv
