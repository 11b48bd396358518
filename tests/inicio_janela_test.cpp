// What a native start does when its window cannot open: the failure report,
// the one relaunch, and the browser fallback; and the off-Windows answers of
// the WebView2 and zone-mark steps.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "auth_client.h"
#include "inicio.h"
#include "plataforma/janela_nativa.h"
#include "plataforma/plataforma.h"
#include "registro_log.h"
#include "support/ambiente.h"
#include "support/lancador_ambiente.h"
#include "support/processo.h"
#include "support/servidores.h"
#include "baixador.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;
using teste::esperar_ate;

std::vector<std::string> linhas(const std::string& texto) {
  std::vector<std::string> v;
  std::istringstream in(texto);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

std::size_t contar(const std::string& texto, const std::string& trecho) {
  std::size_t n = 0;
  for (auto p = texto.find(trecho); p != std::string::npos; p = texto.find(trecho, p + 1)) ++n;
  return n;
}


// The TCP ports that `pid` and its descendants listen on, read from /proc:
// the socket inodes among their descriptors, matched against the listening
// sockets of their network namespace.
std::multiset<int> portas_em_escuta(pid_t pid) {
  std::vector<pid_t> fila{pid};
  std::set<std::string> inodes;
  std::multiset<int> portas;
  for (std::size_t i = 0; i < fila.size(); ++i) {
    const std::string base = "/proc/" + std::to_string(fila[i]);
    std::error_code erro;
    for (fs::directory_iterator it(base + "/fd", erro), fim; !erro && it != fim; it.increment(erro)) {
      std::error_code e2;
      const std::string alvo = fs::read_symlink(it->path(), e2).string();
      if (!e2 && alvo.rfind("socket:[", 0) == 0) inodes.insert(alvo.substr(8, alvo.size() - 9));
    }
    std::istringstream filhos(teste::ler_texto(base + "/task/" + std::to_string(fila[i]) + "/children"));
    for (pid_t f; filhos >> f;) fila.push_back(f);
  }
  std::istringstream tcp(teste::ler_texto("/proc/" + std::to_string(pid) + "/net/tcp"));
  std::string linha;
  std::getline(tcp, linha);
  while (std::getline(tcp, linha)) {
    std::istringstream campos(linha);
    std::string sl, local, remoto, estado, filas, tempo, tentativas, uid, tempo2, inode;
    campos >> sl >> local >> remoto >> estado >> filas >> tempo >> tentativas >> uid >> tempo2 >> inode;
    if (estado == "0A" && inodes.count(inode) > 0) portas.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return portas;
}

class Relatorio : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    registro_log::preparar();
  }
  void TearDown() override {
    inicio::_ajustar_para_testes({});
    AmbienteTemporario::TearDown();
  }
  std::string log() { return teste::ler_texto(dados() / "zavudiv.log"); }
};

TEST_F(Relatorio, BodyHasItsKeysInOrderAndCutsLongTextsByCharacters) {
  // 400 two-byte characters: cutting by bytes would split one in half.
  std::string longa;
  for (int i = 0; i < 400; ++i) longa += "é";
  std::string diagnostico = "COMECO";
  for (int i = 0; i < 3000; ++i) diagnostico += "ã";
  struct Caso {
    std::string nome;
    std::string token;  // stored session token ("" = signed out)
    int tentativa;
    inicio::Falha falha;
    std::string mensagem;     // expected "mensagem"
    std::string cauda;        // expected end of "detalhes"
  };
  std::string cauda_longa;
  for (int i = 0; i < 2200; ++i) cauda_longa += "ã";
  std::string msg300;
  for (int i = 0; i < 300; ++i) msg300 += "é";
  const Caso casos[] = {
      {"curta, sem sessao", "", 1, {"JanelaIndisponivel", "sem tela", "linha\nJanelaIndisponivel: sem tela"},
       "Janela do programa nao abriu: JanelaIndisponivel: sem tela", "linha\nJanelaIndisponivel: sem tela"},
      {"longa, com sessao, segunda tentativa", "tok-123", 2, {"runtime_error", longa, diagnostico},
       "Janela do programa nao abriu: runtime_error: " + msg300, cauda_longa},
  };
  const std::string sistema = plataforma::sistema_e_versao();
  const std::string pasta = plataforma::executavel().parent_path().string();
  for (const auto& c : casos) {
    if (c.token.empty()) {
      auth_client::esquecer_sessao();
    } else {
      auth_client::_gravar(Json{{"token", c.token}, {"email", "a@b.c"}});
    }
    Json corpo = inicio::_corpo_do_relatorio(c.falha, c.tentativa);
    std::vector<std::string> chaves;
    for (auto it = corpo.begin(); it != corpo.end(); ++it) chaves.push_back(it.key());
    EXPECT_EQ(chaves, (std::vector<std::string>{"mensagem", "detalhes", "aparelho", "token"})) << c.nome;
    EXPECT_EQ(corpo["mensagem"], c.mensagem) << c.nome;
    EXPECT_EQ(corpo["aparelho"], sistema) << c.nome;
    EXPECT_EQ(corpo["token"], c.token) << c.nome;
    EXPECT_EQ(corpo["detalhes"].get<std::string>(), "tentativa " + std::to_string(c.tentativa) + " | Zavudiv 0.2.10 | " +
                                                        sistema + " | WebView2 - | pasta " + pasta + " | " + c.cauda)
        << c.nome;
  }
}

TEST_F(Relatorio, IsPostedAsJsonToTheAccountServerInUse) {
  teste::ServidorFalso servidor;
  servidor.responder_post("/auth/erro-pc", 200, "{\"ok\":true}");
  servidor.iniciar();
  apontar_conta(servidor.url());
  const inicio::Falha falha{"JanelaIndisponivel", "o GTK nao conseguiu abrir a tela", "etapa\nx"};
  inicio::_relatar_falha_janela(falha, 1);
  auto pedidos = servidor.pedidos();
  ASSERT_EQ(pedidos.size(), 1u);
  EXPECT_EQ(pedidos[0].metodo, "POST");
  EXPECT_EQ(pedidos[0].corpo, inicio::_corpo_do_relatorio(falha, 1).dump());
  auto tipo = pedidos[0].cabecalhos.find("Content-Type");
  ASSERT_NE(tipo, pedidos[0].cabecalhos.end());
  EXPECT_EQ(tipo->second, "application/json");
  EXPECT_EQ(pedidos[0].cabecalhos.find("User-Agent")->second, "Zavudiv/0.2.10");
  EXPECT_EQ(log().find("nao consegui mandar o relatorio"), std::string::npos);
}

TEST_F(Relatorio, AFailedReportIsAWarningAndNeverStopsTheCaller) {
  teste::ServidorFalso recusa;
  recusa.responder_post("/auth/erro-pc", 500, "{\"erro\":\"x\"}");
  recusa.iniciar();
  teste::PeerTcp mudo(teste::PeerTcp::Modo::mudo);
  struct Caso {
    std::string destino;
    std::string aviso;
  } casos[] = {
      {recusa.url(), "nao consegui mandar o relatorio da janela: o servidor respondeu 500"},
      {"http://127.0.0.1:" + std::to_string(teste::porta_fechada()), "nao consegui mandar o relatorio da janela: "},
      // A server that never answers is given up after the time limit.
      {mudo.url(), "nao consegui mandar o relatorio da janela: "},
  };
  for (const auto& c : casos) {
    apontar_conta(c.destino);
    const auto antes = contar(log(), "nao consegui mandar o relatorio da janela: ");
    EXPECT_NO_THROW(inicio::_relatar_falha_janela({"E", "m", "d"}, 2));
    EXPECT_NE(log().find(c.aviso), std::string::npos) << c.destino << "\n" << log();
    EXPECT_EQ(contar(log(), "nao consegui mandar o relatorio da janela: "), antes + 1) << c.destino;
  }
}

// The report carries the session token: it goes to the server that issued
// it, the one the account client uses, and never to the built-in address
// when the account is elsewhere (nor after a redirect).
TEST_F(Relatorio, GoesToTheAccountServerInUseAndFollowsNoRedirect) {
  teste::ServidorFalso outro;
  outro.responder_post("/auth/erro-pc", 200, "{}");
  outro.iniciar();
  teste::ServidorFalso conta;
  conta.responder_post("/auth/erro-pc", 200, "{}");
  conta.iniciar();
  apontar_conta(conta.url());
  inicio::_relatar_falha_janela({"E", "m", "d"}, 1);
  ASSERT_EQ(conta.pedidos().size(), 1u);
  EXPECT_EQ(conta.pedidos()[0].caminho, "/auth/erro-pc");
  EXPECT_TRUE(outro.pedidos().empty());

  teste::ServidorFalso desvia;
  desvia.post("/auth/erro-pc", [&](const httplib::Request&, httplib::Response& r) {
    r.status = 307;
    r.set_header("Location", outro.url() + "/auth/erro-pc");
  });
  desvia.iniciar();
  apontar_conta(desvia.url());
  inicio::_relatar_falha_janela({"E", "m", "d"}, 1);
  EXPECT_EQ(desvia.pedidos().size(), 1u);
  EXPECT_TRUE(outro.pedidos().empty()) << "the token followed a redirect";
}

TEST_F(Relatorio, OffWindowsTheWebView2AndZoneMarkStepsHaveFixedAnswers) {
  EXPECT_TRUE(inicio::_webview2_instalado());
  EXPECT_EQ(inicio::_versao_webview2(), "-");
  inicio::_garantir_webview2(true);
  inicio::_garantir_webview2(false);
  inicio::_liberar_marca_de_internet();
  EXPECT_EQ(log().find("WebView2"), std::string::npos) << log();
  EXPECT_EQ(log().find("marca de internet"), std::string::npos);
}

TEST(CaixaDeAviso, FiveParagraphsWithTheAddressAndTheReason) {
  EXPECT_EQ(inicio::_texto_da_caixa("http://127.0.0.1:5000/", "JanelaIndisponivel: sem tela"),
            "A janela do programa não abriu neste computador, então a Zavudiv abriu no seu navegador.\n\n"
            "http://127.0.0.1:5000/\n\n"
            "Deixe esta janela aberta enquanto estiver usando. Fechar aqui encerra a Zavudiv.\n\n"
            "Para usar na janela do programa: instale o \"Microsoft Edge WebView2\" (site da Microsoft) e abra a "
            "Zavudiv de novo. Se continuar, mande um print desta mensagem para o suporte.\n\n"
            "Motivo: JanelaIndisponivel: sem tela");
  // Elsewhere the fix is the toolkit's package; the rest stays.
  const std::string fora = inicio::_texto_da_caixa("http://127.0.0.1:5000/", "x", false);
  EXPECT_NE(fora.find("instale o WebKitGTK (pacote \"libwebkit2gtk-4.1-0\")"), std::string::npos) << fora;
  EXPECT_EQ(fora.find("WebView2"), std::string::npos) << fora;
  EXPECT_NE(fora.find("\n\nhttp://127.0.0.1:5000/\n\n"), std::string::npos) << fora;
}

// The relaunch replaces the process in place: run in a child of the test,
// which must become the program it starts, with the same process id, the
// hidden option, its standard streams, and none of the files it had open
// but the instance guard (the data folder, open).
TEST_F(Relatorio, TheRelaunchReplacesTheProcessInPlaceKeepingItsStreamsAndOnlyTheGuard) {
  const fs::path pasta = raiz_teste / "programa";
  const fs::path saida = raiz_teste / "relancado.txt";
  const fs::path segredo = raiz_teste / "aberto-pelo-pai";
  teste::gravar_texto(segredo, "x");
  teste::gravar_texto(pasta / "zavudiv",
                      "#!/bin/sh\n"
                      "{ echo \"pid:$$\"; echo \"args:$*\";\n"
                      "  for f in /proc/$$/fd/*; do echo \"fd:$(readlink \"$f\")\"; done; } > \"" +
                          saida.string() + ".tmp\"\n"
                          "mv \"" + saida.string() + ".tmp\" \"" + saida.string() + "\"\n"
                          "echo na-saida-do-pai\n");
  fs::permissions(pasta / "zavudiv", fs::perms::owner_all);
  const fs::path saida_padrao = raiz_teste / "saida-padrao.txt";

  const pid_t filho = fork();
  ASSERT_GE(filho, 0);
  if (filho == 0) {
    const int out = ::open(saida_padrao.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::close(out);
    ::open(segredo.c_str(), O_RDONLY);  // no O_CLOEXEC on purpose: it must not go over
    plataforma::instancia_unica(dados());
    inicio::_ajustar_para_testes({{}, pasta / "zavudiv", nullptr});
    inicio::_abrir_de_novo();
    _exit(99);  // only when the relaunch did not happen
  }
  int status = 0;
  ASSERT_EQ(waitpid(filho, &status, 0), filho);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string visto = teste::ler_texto(saida);
  EXPECT_NE(visto.find("pid:" + std::to_string(filho) + "\n"), std::string::npos) << visto;
  EXPECT_NE(visto.find("args:--segunda-tentativa\n"), std::string::npos) << visto;
  EXPECT_EQ(visto.find(segredo.string()), std::string::npos) << visto;
  // The guard is the lock on the data folder itself: that folder, open.
  EXPECT_NE(visto.find("fd:" + dados().string() + "\n"), std::string::npos) << visto;
  EXPECT_EQ(teste::ler_texto(saida_padrao), "na-saida-do-pai\n");

  inicio::_ajustar_para_testes({{}, raiz_teste / "nao-existe" / "zavudiv", nullptr});
  EXPECT_FALSE(inicio::_abrir_de_novo());
  EXPECT_NE(log().find("nao consegui reabrir: "), std::string::npos);
  // Only the child's relaunch, which happened, was logged as one.
  EXPECT_EQ(contar(log(), "reaberto para a segunda tentativa da janela"), 1u) << log();
}

// The whole start, run as a process: the window fails, the failure is
// reported, the program relaunches itself once and the second attempt ends in
// the browser.
class FalhaDaJanela : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    bin = raiz_teste / "bin";
    abertos = raiz_teste / "abertos.txt";
    // The desktop's opener, replaced: it records who asked (its parent) and
    // what.
    teste::gravar_texto(bin / "xdg-open", "#!/bin/sh\necho \"$PPID $1\" >> \"" + abertos.string() + "\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  }
  std::map<std::string, std::string> ambiente() {
    return {{"LOCALAPPDATA", local.string()},
            {"HOME", (raiz_teste / "home").string()},
            {"XDG_CONFIG_HOME", (raiz_teste / "config").string()},
            {"PATH", bin.string() + ":" + std::getenv("PATH")}};
  }
  std::string log() { return teste::ler_texto(dados() / "zavudiv.log"); }
  // The opener's shell creates the file before its echo writes the line, so
  // the file existing is not enough: wait for the whole line.
  bool aberto_registrado() { return teste::ler_texto(abertos).find('\n') != std::string::npos; }
  fs::path bin, abertos;
};

TEST_F(FalhaDaJanela, AModuleThatDoesNotLoadIsReportedTwiceWithOneRelaunchThenTheBrowser) {
  teste::ServidorFalso contas;
  contas.responder_post("/auth/erro-pc", 200, "{}");
  contas.iniciar();
  const fs::path modulo = raiz_teste / "zavudiv-janela.so";
  teste::gravar_texto(modulo, "nao sou uma biblioteca\n");
  const fs::path registro = raiz_teste / "sonda.txt";
  auto env = ambiente();
  env["ZAVUDIV_AUTH_URL"] = contas.url();
  env["ZAVUDIV_SONDA_MODULO"] = modulo.string();
  env["ZAVUDIV_SONDA_REGISTRO"] = registro.string();

  teste::Processo programa(teste::pasta_dos_binarios() / "zavudiv-sonda", {}, env, raiz_teste);
  // The second attempt is the same process: its address comes on the
  // streams the user started the program with.
  ASSERT_TRUE(programa.esperar_saida("Zavudiv aberta no seu navegador: ", 40)) << programa.erros() << log();
  EXPECT_EQ(programa.erros(), "Janela nativa indisponivel (JanelaIndisponivel). Abrindo no navegador.\n"
                              "Janela nativa indisponivel (JanelaIndisponivel). Abrindo no navegador.\n");
  ASSERT_TRUE(esperar_ate([&] { return contas.pedidos().size() >= 2 && aberto_registrado(); }, 40)) << log();

  auto pedidos = contas.pedidos();
  ASSERT_EQ(pedidos.size(), 2u);
  for (int tentativa = 1; tentativa <= 2; ++tentativa) {
    Json corpo = Json::parse(pedidos[tentativa - 1].corpo);
    EXPECT_EQ(corpo["mensagem"].get<std::string>().rfind(
                  "Janela do programa nao abriu: JanelaIndisponivel: o modulo de janela nao carregou: ", 0),
              0u)
        << corpo.dump();
    EXPECT_EQ(corpo["detalhes"].get<std::string>().rfind("tentativa " + std::to_string(tentativa) + " | Zavudiv 0.2.10 | ", 0),
              0u)
        << corpo.dump();
    EXPECT_EQ(corpo["token"], "");
  }

  // Started twice in one process, the second time with the hidden option
  // and nothing else.
  const auto inicios = linhas(teste::ler_texto(registro));
  ASSERT_EQ(inicios.size(), 2u) << teste::ler_texto(registro);
  EXPECT_EQ(inicios[0], "inicio " + std::to_string(programa.pid()));
  EXPECT_EQ(inicios[1], "inicio " + std::to_string(programa.pid()) + " --segunda-tentativa");

  // The second attempt opened its own address in the browser and printed it.
  std::smatch m;
  const std::string texto_log = log();
  const auto aberturas = linhas(teste::ler_texto(abertos));
  ASSERT_EQ(aberturas.size(), 1u);
  ASSERT_TRUE(std::regex_search(aberturas[0], m, std::regex(R"(^\d+ (http://127\.0\.0\.1:(\d+)/)$)"))) << aberturas[0];
  EXPECT_NE(programa.saida().find("Zavudiv aberta no seu navegador: " + m[1].str() + "\n"), std::string::npos);
  EXPECT_EQ(contar(texto_log, "servidor local na porta " + m[2].str()), 1u) << texto_log;
  EXPECT_EQ(contar(texto_log, "janela nativa indisponivel (JanelaIndisponivel: o modulo de janela nao carregou: "), 2u)
      << texto_log;
  EXPECT_EQ(contar(texto_log, "reaberto para a segunda tentativa da janela"), 1u);
  programa.sinal(SIGINT);
  EXPECT_EQ(programa.esperar(10), 0) << "Ctrl+C ends it";
}

TEST_F(FalhaDaJanela, WithoutADisplayTheProgramRelaunchesOnceAndFallsBackToTheBrowser) {
  const fs::path programa = teste::pasta_dos_binarios() / "zavudiv";
  // A build without the toolkit has no module: the same way through, for
  // another reason.
  const std::string motivo = fs::exists(teste::pasta_dos_binarios() / "zavudiv-janela.so")
                                 ? "JanelaIndisponivel: o GTK nao conseguiu abrir a tela"
                                 : "JanelaIndisponivel: modulo de janela ausente";
  auto env = ambiente();
  env["DISPLAY"] = "";
  env["WAYLAND_DISPLAY"] = "";
  env["GDK_BACKEND"] = "x11";
  teste::Processo primeiro(programa, {}, env, raiz_teste);
  ASSERT_TRUE(primeiro.esperar_saida("Zavudiv aberta no seu navegador: ", 40)) << primeiro.erros() << log();
  ASSERT_TRUE(esperar_ate([&] { return aberto_registrado(); }, 40)) << log();
  const std::string texto_log = log();
  EXPECT_EQ(contar(texto_log, "janela nativa indisponivel (" + motivo), 2u) << texto_log;
  EXPECT_EQ(contar(texto_log, "reaberto para a segunda tentativa da janela"), 1u);
  // Neither attempt reached the window, so neither could set NATIVA for
  // app windows.
  EXPECT_EQ(texto_log.find("janela nativa aberta"), std::string::npos);
  primeiro.sinal(SIGINT);
  EXPECT_EQ(primeiro.esperar(10), 0);
}

// One program at a time through the relaunch: the run whose window failed
// lets go of its local server before the second attempt serves, so at no
// moment do two local servers of the program listen, and the one left is
// the second attempt's, the address it opened.
TEST_F(FalhaDaJanela, DuringTheRelaunchNeverMoreThanOneLocalServerListens) {
  auto env = ambiente();
  env["DISPLAY"] = "";
  env["WAYLAND_DISPLAY"] = "";
  env["GDK_BACKEND"] = "x11";
  teste::Processo p(teste::pasta_dos_binarios() / "zavudiv", {}, env, raiz_teste);
  std::size_t mais = 0;
  int amostras = 0;
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (p.saida().find("Zavudiv aberta no seu navegador: ") == std::string::npos &&
         std::chrono::steady_clock::now() < prazo) {
    auto portas = portas_em_escuta(p.pid());
    portas.erase(baixador::PORTA);
    mais = std::max(mais, portas.size());
    ++amostras;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_NE(p.saida().find("Zavudiv aberta no seu navegador: "), std::string::npos) << p.erros() << log();
  EXPECT_GT(amostras, 10);
  EXPECT_LE(mais, 1u) << "two local servers at once";
  auto portas = portas_em_escuta(p.pid());
  portas.erase(baixador::PORTA);
  ASSERT_EQ(portas.size(), 1u);
  EXPECT_NE(p.saida().find("http://127.0.0.1:" + std::to_string(*portas.begin()) + "/"), std::string::npos)
      << p.saida();
  EXPECT_EQ(contar(log(), "reaberto para a segunda tentativa da janela"), 1u);
  // Both runs had a server: the first one's port was seen and let go.
  EXPECT_EQ(contar(log(), "servidor local na porta "), 2u);
  p.sinal(SIGINT);
  EXPECT_EQ(p.esperar(10), 0);
}

}  // namespace
}  // namespace zavudiv
