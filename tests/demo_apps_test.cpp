// The demo apps really work: each one is started the way the launcher starts
// it (no terminal, its own folder) and used through what it offers.
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include <httplib.h>

#include "json.h"
#include "server/server.h"
#include "support/ambiente.h"
#include "support/processo.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;
using teste::ler_texto;
using teste::Processo;

fs::path demo_fonte(const std::string& nome) { return fs::path(ZAVUDIV_TEST_SOURCE_ROOT) / "tools" / "demo-apps" / nome; }
fs::path demo_compilado(const std::string& id) { return teste::pasta_dos_binarios() / "demo-apps" / id / id; }

// Polls until something answers GET "/" on the port, or the time runs out.
bool responde(int porta, double segundos) {
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
  while (std::chrono::steady_clock::now() < prazo) {
    httplib::Client cliente("127.0.0.1", porta);
    cliente.set_connection_timeout(0, 200000);
    if (auto r = cliente.Get("/")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class AppsDeDemonstracao : public teste::AmbienteTemporario {
 protected:
  std::map<std::string, std::string> ambiente(int porta) const {
    return {{"XDG_DATA_HOME", (raiz_teste / "xdg").string()}, {"ZAVUDIV_DEMO_PORTA", std::to_string(porta)}};
  }
};

TEST_F(AppsDeDemonstracao, PainelNativoServeSuaPaginaEEncerraPeloBotao) {
  const int porta = server::free_port();
  Processo painel(demo_compilado("painel"), {}, ambiente(porta), raiz_teste);
  ASSERT_TRUE(responde(porta, 10.0)) << painel.erros();

  httplib::Client cliente("127.0.0.1", porta);
  auto pagina = cliente.Get("/");
  ASSERT_TRUE(pagina);
  EXPECT_EQ(pagina->status, 200);
  EXPECT_NE(pagina->body.find("<dd>" + std::to_string(painel.pid()) + "</dd>"), std::string::npos);
  const std::regex visitas("Visitas a esta pagina</dt><dd>(\\d+)</dd>");
  std::smatch achado;
  ASSERT_TRUE(std::regex_search(pagina->body, achado, visitas));
  const int antes = std::stoi(achado[1]);
  auto de_novo = cliente.Get("/");
  ASSERT_TRUE(de_novo);
  ASSERT_TRUE(std::regex_search(de_novo->body, achado, visitas));
  EXPECT_EQ(std::stoi(achado[1]), antes + 1);

  // A second copy cannot take the port and says so.
  Processo segundo(demo_compilado("painel"), {}, ambiente(porta), raiz_teste);
  EXPECT_EQ(segundo.esperar(10.0), 1);
  EXPECT_NE(segundo.erros().find("ocupada"), std::string::npos);

  auto fim = cliente.Post("/encerrar", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(fim);
  EXPECT_EQ(fim->status, 200);
  EXPECT_EQ(painel.esperar(10.0), 0);
}

TEST_F(AppsDeDemonstracao, AnotadorAnotaAberturaEFechamentoERodaAteSerParado) {
  Processo anotador(demo_compilado("anotador"), {}, ambiente(0), raiz_teste);
  const fs::path arquivo = raiz_teste / "xdg" / "zavudiv-anotador" / "aberturas.txt";
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ler_texto(arquivo).find("aberto") == std::string::npos && std::chrono::steady_clock::now() < prazo) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(ler_texto(arquivo).find("aberto (processo " + std::to_string(anotador.pid())), std::string::npos);
  // Still running a moment later: it only ends when it is stopped.
  EXPECT_EQ(anotador.esperar(0.3), std::nullopt);
  anotador.sinal(SIGTERM);
  EXPECT_EQ(anotador.esperar(10.0), 0);
  EXPECT_NE(ler_texto(arquivo).find("fechado (processo " + std::to_string(anotador.pid())), std::string::npos);
}

TEST_F(AppsDeDemonstracao, NotasGuardaEscapaEApagaNotas) {
  const int porta = server::free_port();
  Processo notas("/usr/bin/python3", {(demo_fonte("notas") / "notas.py").string()}, ambiente(porta), raiz_teste);
  ASSERT_TRUE(responde(porta, 15.0)) << notas.erros();
  httplib::Client cliente("127.0.0.1", porta);

  auto guardar = cliente.Post("/notas", "texto=ol%C3%A1+%3Cscript%3Ex%3C%2Fscript%3E", "application/x-www-form-urlencoded");
  ASSERT_TRUE(guardar);
  EXPECT_EQ(guardar->status, 303);
  ASSERT_TRUE(cliente.Post("/notas", "texto=segunda", "application/x-www-form-urlencoded"));
  ASSERT_TRUE(cliente.Post("/notas", "texto=+++", "application/x-www-form-urlencoded"));  // blank: ignored

  const Json guardadas = Json::parse(ler_texto(raiz_teste / "xdg" / "zavudiv-notas" / "notas.json"));
  ASSERT_EQ(guardadas.size(), 2u);
  EXPECT_EQ(guardadas[0]["texto"], "segunda");
  EXPECT_EQ(guardadas[1]["texto"], "olá <script>x</script>");

  auto pagina = cliente.Get("/");
  ASSERT_TRUE(pagina);
  EXPECT_NE(pagina->body.find("olá &lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(pagina->body.find("<script>x"), std::string::npos);

  auto grande = cliente.Post("/notas", std::string(70 * 1024, 'a'), "application/x-www-form-urlencoded");
  ASSERT_TRUE(grande);
  EXPECT_EQ(grande->status, 413);

  ASSERT_TRUE(cliente.Post("/apagar", "i=0", "application/x-www-form-urlencoded"));
  ASSERT_TRUE(cliente.Post("/apagar", "i=9", "application/x-www-form-urlencoded"));  // no such note
  auto restantes = cliente.Get("/notas.json");
  ASSERT_TRUE(restantes);
  const Json lista = Json::parse(restantes->body);
  ASSERT_EQ(lista.size(), 1u);
  EXPECT_EQ(lista[0]["texto"], "olá <script>x</script>");

  notas.sinal(SIGTERM);
  EXPECT_TRUE(notas.esperar(10.0).has_value());
}

// The web app is served as static files: every file its page names must be
// in its folder.
TEST_F(AppsDeDemonstracao, CronometroTrazTudoQueSuaPaginaPede) {
  const fs::path pasta = demo_fonte("cronometro");
  const std::string pagina = ler_texto(pasta / "index.html");
  ASSERT_FALSE(pagina.empty());
  const std::regex referencia("(?:src|href)=\"([^\"]+)\"");
  int achadas = 0;
  for (auto it = std::sregex_iterator(pagina.begin(), pagina.end(), referencia); it != std::sregex_iterator(); ++it) {
    const std::string alvo = (*it)[1];
    SCOPED_TRACE(alvo);
    EXPECT_EQ(alvo.find("://"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(pasta / alvo));
    ++achadas;
  }
  EXPECT_GE(achadas, 2);
}

}  // namespace
}  // namespace zavudiv
