// The native window on a real display: an Xvfb server of the test's own,
// looked at through X11 (window titles, sizes, screenshots) and driven the
// way a user drives it (the window manager's close request).
//
// Run as "janela_nativa_test --janela-filha PASTA URL" this program is
// instead a bare window process (see main below), which the storage test
// starts twice to see what survives a restart.
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "janelas.h"
#include "modulo_janela.h"
#include "registro_log.h"
#include "support/ambiente.h"
#include "support/lancador_ambiente.h"
#include "support/processo.h"
#include "support/servidores.h"

// Last: Xlib defines short macros (None, Bool, Status) that other headers use
// as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zavudiv {
namespace {

namespace fs = std::filesystem;
using teste::esperar_ate;

fs::path modulo() { return teste::pasta_dos_binarios() / "zavudiv-janela.so"; }

// --- The virtual display, one for the whole program.

pid_t pid_do_xvfb = -1;
std::string tela;

int ignorar_erros_do_x(Display*, XErrorEvent*) { return 0; }

class Xvfb : public ::testing::Environment {
 public:
  void SetUp() override {
    int canal[2];
    ASSERT_EQ(pipe(canal), 0);
    pid_do_xvfb = fork();
    if (pid_do_xvfb == 0) {
      ::close(canal[0]);
      const std::string fd = std::to_string(canal[1]);
      // -noreset: by default the server resets whenever its last client
      // leaves, and refuses connections meanwhile; the tests connect and
      // leave all the time.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1400x1000x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(canal[1]);
    // Xvfb writes its display number, then a line break, once it accepts
    // clients; the pipe must stay open until both have come.
    pollfd p{canal[0], POLLIN, 0};
    std::string numero;
    while (numero.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
      char c = 0;
      if (read(canal[0], &c, 1) != 1) break;
      numero += c;
    }
    ::close(canal[0]);
    while (!numero.empty() && (numero.back() == '\n' || numero.back() == ' ')) numero.pop_back();
    ASSERT_FALSE(numero.empty()) << "Xvfb did not start (is it installed? scripts/setup installs it)";
    tela = ":" + numero;
    setenv("DISPLAY", tela.c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    XSetErrorHandler(ignorar_erros_do_x);
    // The number can come a moment before the first client is accepted.
    ASSERT_TRUE(esperar_ate(
        [] {
          Display* d = XOpenDisplay(tela.c_str());
          if (d != nullptr) XCloseDisplay(d);
          return d != nullptr;
        },
        20))
        << "Xvfb on " << tela << " accepts no client";
  }
  void TearDown() override {
    if (pid_do_xvfb > 0) {
      kill(pid_do_xvfb, SIGTERM);
      waitpid(pid_do_xvfb, nullptr, 0);
    }
  }
};

// The viewable top-level windows with this exact title.
std::vector<Window> janelas_com_titulo(const std::string& titulo) {
  std::vector<Window> achadas;
  Display* d = XOpenDisplay(tela.c_str());
  if (d == nullptr) return achadas;
  Window raiz = 0, pai = 0, *filhas = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &raiz, &pai, &filhas, &n) != 0) {
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(d, filhas[i], &a) == 0 || a.map_state != IsViewable) continue;
      char* nome = nullptr;
      if (XFetchName(d, filhas[i], &nome) != 0 && nome != nullptr) {
        if (titulo == nome) achadas.push_back(filhas[i]);
        XFree(nome);
      }
    }
    if (filhas != nullptr) XFree(filhas);
  }
  XCloseDisplay(d);
  return achadas;
}

Window esperar_janela(const std::string& titulo, double segundos = 60) {
  Window achada = 0;
  esperar_ate(
      [&] {
        auto v = janelas_com_titulo(titulo);
        if (!v.empty()) achada = v.front();
        return achada != 0;
      },
      segundos);
  return achada;
}

// What the window manager sends when the user clicks the close button.
void fechar_como_usuario(Window janela) {
  Display* d = XOpenDisplay(tela.c_str());
  if (d == nullptr) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = janela;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, janela, False, NoEventMask, &e);
  XSync(d, False);
  XCloseDisplay(d);
}

struct Geometria {
  int largura = 0, altura = 0, largura_minima = 0, altura_minima = 0;
};

Geometria geometria_de(Window janela) {
  Geometria g;
  Display* d = XOpenDisplay(tela.c_str());
  if (d == nullptr) return g;
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, janela, &a) != 0) {
    g.largura = a.width;
    g.altura = a.height;
  }
  XSizeHints dicas{};
  long fornecidas = 0;
  if (XGetWMNormalHints(d, janela, &dicas, &fornecidas) != 0 && (dicas.flags & PMinSize) != 0) {
    g.largura_minima = dicas.min_width;
    g.altura_minima = dicas.min_height;
  }
  XCloseDisplay(d);
  return g;
}

// Pixel counts of the whole screen by colour ("#RRGGBB"), from a screenshot
// taken the way a user would take one.
std::map<std::string, long> cores_da_tela(const fs::path& arquivo) {
  std::map<std::string, long> cores;
  const std::string tirar = "import -display " + tela + " -window root '" + arquivo.string() + "' 2>/dev/null";
  if (std::system(tirar.c_str()) != 0) return cores;
  const std::string contar = "convert '" + arquivo.string() + "' -format %c histogram:info:- 2>/dev/null";
  FILE* saida = popen(contar.c_str(), "r");
  if (saida == nullptr) return cores;
  char linha[512];
  const std::regex formato(R"(^\s*(\d+):.*(#[0-9A-F]{6}))");
  while (std::fgets(linha, sizeof linha, saida) != nullptr) {
    std::cmatch m;
    if (std::regex_search(linha, m, formato)) cores[m[2].str()] += std::stol(m[1].str());
  }
  pclose(saida);
  return cores;
}

long pixels(const std::map<std::string, long>& cores, std::initializer_list<const char*> quais) {
  long n = 0;
  for (const char* c : quais) {
    auto it = cores.find(c);
    if (it != cores.end()) n += it->second;
  }
  return n;
}

class JanelaNativa : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    ASSERT_TRUE(fs::exists(modulo())) << modulo();
    bin = raiz_teste / "bin";
    teste::gravar_texto(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + (raiz_teste / "abertos.txt").string() + "\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  }
  void TearDown() override {
    // A relaunched second attempt runs detached from the test; it is found
    // by the data folder in its environment.
    const std::string marca = "LOCALAPPDATA=" + local.string();
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string nome = e.path().filename().string();
      if (nome.find_first_not_of("0123456789") != std::string::npos || std::stoi(nome) == getpid()) continue;
      const std::string ambiente = teste::ler_texto(e.path() / "environ");
      std::size_t p = 0;
      for (std::size_t fim; (fim = ambiente.find('\0', p)) != std::string::npos; p = fim + 1) {
        if (ambiente.compare(p, fim - p, marca) == 0) {
          ::kill(std::stoi(nome), SIGKILL);
          break;
        }
      }
    }
    AmbienteTemporario::TearDown();
  }
  // The window kit set up as the program sets it up: the shared storage in
  // the data folder's "janelas", each app window's own below it.
  std::shared_ptr<modulo_janela::Kit> kit_como_o_programa() {
    auto kit = modulo_janela::Kit::carregar(modulo());
    kit->iniciar(dados() / "janelas");
    janelas::usar_kit(kit, (dados() / "janelas" / "apps").string());
    janelas::NATIVA = true;
    return kit;
  }
  std::map<std::string, std::string> ambiente() {
    return {{"LOCALAPPDATA", local.string()},
            {"HOME", (raiz_teste / "home").string()},
            {"XDG_CONFIG_HOME", (raiz_teste / "config").string()},
            {"PATH", bin.string() + ":" + std::getenv("PATH")}};
  }
  fs::path bin;
};

TEST_F(JanelaNativa, TheProgramShowsItsPageInItsWindowAndEndsWithZeroWhenTheUserClosesIt) {
  teste::Processo programa(teste::pasta_dos_binarios() / "zavudiv", {}, ambiente(), raiz_teste);
  const Window janela = esperar_janela("Zavudiv");
  ASSERT_NE(janela, 0u) << programa.erros() << teste::ler_texto(dados() / "zavudiv.log");
  const Geometria g = geometria_de(janela);
  EXPECT_EQ(g.largura, 1180);
  EXPECT_EQ(g.altura, 800);
  EXPECT_EQ(g.largura_minima, 1024);
  EXPECT_EQ(g.altura_minima, 700);

  // The page is drawn: its background fills most of the window and the
  // brand colour of its sign-in button shows (light or dark scheme).
  std::map<std::string, long> cores;
  const bool desenhada = esperar_ate(
      [&] {
        cores = cores_da_tela(raiz_teste / "tela.png");
        return pixels(cores, {"#F3F4F7", "#14171D"}) > 1180 * 800 / 2 && pixels(cores, {"#3B5BDB", "#7C94FF"}) > 2000;
      },
      60);
  EXPECT_TRUE(desenhada) << "fundo " << pixels(cores, {"#F3F4F7", "#14171D"}) << ", marca "
                         << pixels(cores, {"#3B5BDB", "#7C94FF"});

  fechar_como_usuario(janela);
  EXPECT_EQ(programa.esperar(30), 0) << programa.erros();
  const std::string log = teste::ler_texto(dados() / "zavudiv.log");
  EXPECT_NE(log.find("janela nativa aberta"), std::string::npos) << log;
  EXPECT_NE(log.find("janela nativa fechada pelo usuario"), std::string::npos) << log;
  // The first attempt opened the window: no failure, no relaunch.
  EXPECT_EQ(log.find("indisponivel"), std::string::npos) << log;
  EXPECT_EQ(log.find("reaberto"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(raiz_teste / "abertos.txt")) << "nothing went to the browser";
  // Pages keep their storage in the data folder.
  EXPECT_TRUE(fs::is_directory(dados() / "janelas"));
}

// App windows, opened from other threads while the loop runs on this one,
// as the local API's request threads open them.
// One program per user on a real display: a second native start brings the
// running program's window forward and ends; a second browser-mode start
// opens the running program's page; neither makes a window or a server.
TEST_F(JanelaNativa, ASecondStartBringsTheRunningWindowForwardAndMakesNoOther) {
  teste::Processo programa(teste::pasta_dos_binarios() / "zavudiv", {}, ambiente(), raiz_teste);
  const Window janela = esperar_janela("Zavudiv");
  ASSERT_NE(janela, 0u) << programa.erros() << teste::ler_texto(dados() / "zavudiv.log");

  fs::create_directories(raiz_teste / "segunda");
  teste::Processo nativa(teste::pasta_dos_binarios() / "zavudiv", {}, ambiente(), raiz_teste / "segunda");
  EXPECT_EQ(nativa.esperar(30), 0) << nativa.erros();
  EXPECT_EQ(nativa.erros(), "A Zavudiv ja esta aberta.\n");
  teste::Processo navegador(teste::pasta_dos_binarios() / "zavudiv", {"--browser"}, ambiente(),
                            raiz_teste / "segunda");
  EXPECT_EQ(navegador.esperar(30), 0) << navegador.erros();
  EXPECT_EQ(navegador.erros(), "A Zavudiv ja esta aberta.\n");
  EXPECT_TRUE(esperar_ate([&] { return !teste::ler_texto(raiz_teste / "abertos.txt").empty(); }, 20));
  const std::string aberto = teste::ler_texto(raiz_teste / "abertos.txt");
  EXPECT_EQ(navegador.saida(), "Zavudiv em " + aberto) << "the browser got the running program's address";

  EXPECT_EQ(janelas_com_titulo("Zavudiv").size(), 1u);
  const std::string log = teste::ler_texto(dados() / "zavudiv.log");
  std::size_t servidores = 0;
  for (auto p = log.find("servidor local na porta "); p != std::string::npos;
       p = log.find("servidor local na porta ", p + 1)) {
    ++servidores;
  }
  EXPECT_EQ(servidores, 1u) << log;
  EXPECT_NE(log.find("outra partida pediu a janela"), std::string::npos) << log;

  fechar_como_usuario(janela);
  EXPECT_EQ(programa.esperar(30), 0) << programa.erros();
}

TEST_F(JanelaNativa, AppWindowsOnePerKeyBroughtBackWhileOpenAndNewAfterTheUserClosesThem) {
  registro_log::preparar();
  teste::ServidorFalso paginas;
  paginas.get("/", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("<!doctype html><title>app</title><body style='background:#2ECC40'>app</body>", "text/html");
  });
  paginas.iniciar();

  auto kit = modulo_janela::Kit::carregar(modulo());
  kit->iniciar(dados() / "janelas");
  janelas::usar_kit(kit);
  janelas::NATIVA = true;
  auto principal = kit->criar_principal("Principal de teste", "about:blank", "", 500, 300, 400, 200, nullptr);

  struct {
    std::string primeira, de_novo, outra, depois_de_fechar, ponte;
    std::size_t enquanto_aberta = 0;
    Window antes = 0, depois = 0;
    bool sumiu = false;
    long verde = 0, azul = 0;
  } visto;
  std::thread cena([&] {
    visto.primeira = janelas::abrir("notas", paginas.url() + "/", "Notas App");
    visto.antes = esperar_janela("Notas App");
    visto.de_novo = janelas::abrir("notas", paginas.url() + "/", "Notas App");
    // A window of another key, once visible, shows that any second window
    // asked for before it would be visible by now too.
    visto.outra = janelas::abrir("outra", paginas.url() + "/", "Outra App");
    esperar_janela("Outra App");
    visto.enquanto_aberta = janelas_com_titulo("Notas App").size();
    esperar_ate(
        [&] {
          visto.verde = pixels(cores_da_tela(raiz_teste / "apps.png"), {"#2ECC40"});
          return visto.verde > 100000;
        },
        60);
    // The bridge page is inline HTML. Without a window manager every window
    // sits at the top left corner, so this one covers the others.
    visto.ponte = janelas::abrir("ponte", "https://painel.invalid/x", "Ponte App",
                                 "<!doctype html><body style='margin:0;background:#22C4FF'></body>");
    esperar_janela("Ponte App");
    esperar_ate(
        [&] {
          visto.azul = pixels(cores_da_tela(raiz_teste / "apps.png"), {"#22C4FF"});
          return visto.azul > 100000;
        },
        60);

    fechar_como_usuario(visto.antes);
    visto.sumiu = esperar_ate([&] { return janelas_com_titulo("Notas App").empty(); }, 30);
    visto.depois_de_fechar = janelas::abrir("notas", paginas.url() + "/", "Notas App");
    visto.depois = esperar_janela("Notas App");
    kit->fechar(*principal);
  });
  kit->rodar(*principal);
  cena.join();

  EXPECT_EQ(visto.primeira, "janela");
  EXPECT_NE(visto.antes, 0u);
  EXPECT_EQ(visto.de_novo, "janela");
  EXPECT_EQ(visto.outra, "janela");
  EXPECT_EQ(visto.enquanto_aberta, 1u) << "opening an open key made a second window";
  EXPECT_EQ(visto.ponte, "janela");
  EXPECT_GT(visto.verde, 100000) << "the app page was not drawn";
  EXPECT_GT(visto.azul, 100000) << "the inline page was not drawn";
  EXPECT_TRUE(visto.sumiu);
  EXPECT_EQ(visto.depois_de_fechar, "janela");
  EXPECT_NE(visto.depois, 0u);
  EXPECT_NE(visto.depois, visto.antes) << "a closed window must not be brought back";
  EXPECT_TRUE(teste::ler_texto(raiz_teste / "abertos.txt").empty()) << "nothing went to the browser";
  janelas::NATIVA = false;
  janelas::usar_kit(nullptr);
}

TEST_F(JanelaNativa, TheToolkitsLogDropsOnlyTheBridgeNoise) {
  auto kit = modulo_janela::Kit::carregar(modulo());
  kit->iniciar(dados() / "janelas");
  kit->filtrar_log("Error while processing window.native");
  testing::internal::CaptureStderr();
  g_log("Zavudiv-teste", G_LOG_LEVEL_MESSAGE, "js: Error while processing window.native: nada");
  g_log("Zavudiv-teste", G_LOG_LEVEL_MESSAGE, "uma mensagem que importa");
  const std::string erros = testing::internal::GetCapturedStderr();
  EXPECT_EQ(erros.find("window.native"), std::string::npos) << erros;
  EXPECT_NE(erros.find("uma mensagem que importa"), std::string::npos) << erros;
}

// A site that stores a cookie and a local storage value at "/grava" (then
// closes its window) and reports both back at "/le" (then closes its
// window): what a page of that origin can read.
class SitioQueGuarda {
 public:
  SitioQueGuarda() {
    site.get("/grava", [](const httplib::Request&, httplib::Response& r) {
      r.set_header("Set-Cookie", "biscoito=b1; Max-Age=3600; Path=/");
      r.set_content("<!doctype html><script>localStorage.setItem('k','v1');"
                    "fetch('/gravou').then(function(){window.close()})</script>",
                    "text/html");
    });
    site.get("/gravou", [this](const httplib::Request&, httplib::Response& r) {
      gravou = true;
      r.set_content("ok", "text/plain");
    });
    site.get("/le", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<!doctype html><script>fetch('/viu?ls='+encodeURIComponent(String(localStorage.getItem('k'))))"
                    ".then(function(){window.close()})</script>",
                    "text/html");
    });
    site.get("/viu", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard<std::mutex> g(trava);
      leituras_.emplace_back(q.get_param_value("ls"), q.get_header_value("Cookie"));
      r.set_content("ok", "text/plain");
    });
    site.iniciar();
  }
  std::string url() const { return site.url(); }
  // (local storage, cookie header), one per visit of "/le".
  std::vector<std::pair<std::string, std::string>> leituras() {
    std::lock_guard<std::mutex> g(trava);
    return leituras_;
  }
  std::atomic<bool> gravou{false};

 private:
  teste::ServidorFalso site;
  std::mutex trava;
  std::vector<std::pair<std::string, std::string>> leituras_;
};

// Cookies and local storage of a page survive a restart of the program: two
// window processes on one storage folder, and a third on another as the
// control.
TEST_F(JanelaNativa, CookiesAndLocalStorageSurviveARestart) {
  SitioQueGuarda site;
  const fs::path eu = fs::read_symlink("/proc/self/exe");
  auto rodar = [&](const fs::path& pasta, const std::string& caminho) {
    teste::Processo filha(eu, {"--janela-filha", pasta.string(), site.url() + caminho}, ambiente(), raiz_teste);
    auto codigo = filha.esperar(60);
    EXPECT_EQ(codigo, 0) << caminho << " " << filha.erros();
  };
  rodar(raiz_teste / "guardado", "/grava");
  rodar(raiz_teste / "guardado", "/le");
  rodar(raiz_teste / "outro", "/le");
  const auto leituras = site.leituras();
  ASSERT_EQ(leituras.size(), 2u);
  EXPECT_EQ(leituras[0].first, "v1");
  EXPECT_NE(leituras[0].second.find("biscoito=b1"), std::string::npos) << leituras[0].second;
  EXPECT_EQ(leituras[1].first, "null");
  EXPECT_EQ(leituras[1].second.find("biscoito"), std::string::npos);
}

// The box that tells why the window did not open: shown on the screen with
// its title, and it returns once the user closes it.
TEST_F(JanelaNativa, TheMessageBoxShowsAndReturnsWhenTheUserClosesIt) {
  auto kit = modulo_janela::Kit::carregar(modulo());
  Window caixa = 0;
  std::thread usuario([&] {
    caixa = esperar_janela("Zavudiv caixa de teste");
    if (caixa != 0) fechar_como_usuario(caixa);
  });
  EXPECT_NO_THROW(kit->caixa("Zavudiv caixa de teste", "A janela do programa nao abriu.\n\nhttp://127.0.0.1:1/"));
  usuario.join();
  EXPECT_NE(caixa, 0u) << "the box never showed";
}

// App windows of different apps share nothing: all their pages are on
// 127.0.0.1, and a cookie one app sets would otherwise reach every other
// app's port. The same app finds its own again.
TEST_F(JanelaNativa, EachAppWindowKeepsItsCookiesAndStorageApart) {
  registro_log::preparar();
  SitioQueGuarda site;
  auto lidas = [&] { return site.leituras().size(); };

  auto kit = kit_como_o_programa();
  auto principal = kit->criar_principal("Principal de teste", "about:blank", "", 500, 300, 400, 200, nullptr);
  std::thread cena([&] {
    janelas::abrir("um", site.url() + "/grava", "Um");
    esperar_ate([&] { return site.gravou.load(); }, 60);
    esperar_ate([&] { return janelas_com_titulo("Um").empty(); }, 30);
    janelas::abrir("dois", site.url() + "/le", "Dois");
    esperar_ate([&] { return lidas() == 1; }, 60);
    janelas::abrir("um", site.url() + "/le", "Um");
    esperar_ate([&] { return lidas() == 2; }, 60);
    kit->fechar(*principal);
  });
  kit->rodar(*principal);
  cena.join();
  janelas::NATIVA = false;
  janelas::usar_kit(nullptr);

  ASSERT_TRUE(site.gravou.load());
  const auto leituras = site.leituras();
  ASSERT_EQ(leituras.size(), 2u);
  EXPECT_EQ(leituras[0].first, "null") << "another app's local storage was readable";
  EXPECT_EQ(leituras[0].second.find("biscoito"), std::string::npos) << "another app's cookie was sent";
  EXPECT_EQ(leituras[1].first, "v1");
  EXPECT_NE(leituras[1].second.find("biscoito=b1"), std::string::npos) << leituras[1].second;
  EXPECT_TRUE(fs::is_directory(dados() / "janelas" / "apps" / "um"));
  EXPECT_TRUE(fs::is_directory(dados() / "janelas" / "apps" / "dois"));
}

// An app's pages keep what they stored while all windows shared one
// storage: the first window of the app with its own storage finds its local
// storage again, and no cookie comes along.
TEST_F(JanelaNativa, AnAppsFirstOwnStorageKeepsWhatItsPagesStoredBefore) {
  registro_log::preparar();
  SitioQueGuarda site;
  // Before: a window on the shared storage, as every app window had.
  const fs::path eu = fs::read_symlink("/proc/self/exe");
  teste::Processo antes(eu, {"--janela-filha", (dados() / "janelas").string(), site.url() + "/grava"}, ambiente(),
                        raiz_teste);
  ASSERT_EQ(antes.esperar(60), 0) << antes.erros();

  auto kit = kit_como_o_programa();
  auto principal = kit->criar_principal("Principal de teste", "about:blank", "", 500, 300, 400, 200, nullptr);
  std::thread cena([&] {
    janelas::abrir("migrada", site.url() + "/le", "Migrada");
    esperar_ate([&] { return site.leituras().size() == 1; }, 60);
    kit->fechar(*principal);
  });
  kit->rodar(*principal);
  cena.join();
  janelas::NATIVA = false;
  janelas::usar_kit(nullptr);

  const auto leituras = site.leituras();
  ASSERT_EQ(leituras.size(), 1u);
  EXPECT_EQ(leituras[0].first, "v1") << "the app's local storage was lost";
  EXPECT_EQ(leituras[0].second.find("biscoito"), std::string::npos) << "a shared cookie was carried over";
}

// What the web view cannot show is downloaded into the user's download
// folder, under the bare file name the server suggests: a name that climbs
// out of the folder stays in it.
TEST_F(JanelaNativa, DownloadsAreSavedInTheDownloadFolderUnderABareName) {
  teste::ServidorFalso site;
  site.get("/arquivo", [](const httplib::Request&, httplib::Response& r) {
    r.set_header("Content-Disposition", "attachment; filename=\"../../fora.txt\"");
    r.set_content("conteudo-do-download", "application/octet-stream");
  });
  site.iniciar();
  const fs::path casa = raiz_teste / "casa";
  fs::create_directories(casa);
  auto env = ambiente();
  env["HOME"] = casa.string();
  const fs::path eu = fs::read_symlink("/proc/self/exe");
  teste::Processo filha(eu, {"--janela-filha", (raiz_teste / "janelas").string(), site.url() + "/arquivo"}, env,
                        raiz_teste);
  const fs::path esperado = casa / "Downloads" / "fora.txt";
  EXPECT_TRUE(esperar_ate([&] { return teste::ler_texto(esperado) == "conteudo-do-download"; }, 60))
      << filha.erros() << teste::conteudo_de(casa).size();
  EXPECT_FALSE(fs::exists(raiz_teste / "fora.txt"));
  EXPECT_FALSE(fs::exists(casa / "fora.txt"));
}

// A bare window process: one window on URL with its storage in PASTA, ended
// when the page closes its window (or after 45 s at most).
int janela_filha(const std::string& pasta, const std::string& url) {
  alarm(45);
  try {
    auto kit = modulo_janela::Kit::carregar(modulo());
    kit->iniciar(pasta);
    auto janela = kit->criar_principal("Filha", url, "", 400, 300, 200, 100, nullptr);
    kit->rodar(*janela);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

}  // namespace
}  // namespace zavudiv

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--janela-filha") {
    const int codigo = zavudiv::janela_filha(argv[2], argv[3]);
    std::fflush(nullptr);
    std::_Exit(codigo);
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new zavudiv::Xvfb);
  return RUN_ALL_TESTS();
}
