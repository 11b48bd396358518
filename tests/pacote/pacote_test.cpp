// The installed program: this build installed into a throw-away prefix, as the
// Debian package lays it out (stripped, like the package's files), then run
// from there with a private data folder.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "config.h"
#include "support/ambiente.h"
#include "support/lancador_ambiente.h"
#include "support/processo.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;
using teste::Processo;

const fs::path FONTES = ZAVUDIV_TEST_SOURCE_ROOT;
const fs::path BUILD = ZAVUDIV_TEST_BINARY_DIR;
const int TAMANHOS_DOS_ICONES[] = {16, 24, 32, 48, 64, 128, 256};

std::string ler_bytes(const fs::path& arquivo) {
  std::ifstream in(arquivo, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Width and height from a PNG file's header, {0, 0} when it is no PNG.
std::pair<int, int> tamanho_do_png(const fs::path& arquivo) {
  const std::string b = ler_bytes(arquivo);
  if (b.size() < 24 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || b.compare(12, 4, "IHDR") != 0) return {0, 0};
  auto numero = [&](std::size_t i) {
    return (static_cast<unsigned char>(b[i]) << 24) | (static_cast<unsigned char>(b[i + 1]) << 16) |
           (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
  };
  return {static_cast<int>(numero(16)), static_cast<int>(numero(20))};
}

class Instalado : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    prefixo = raiz_teste / "raiz" / "usr";
    Processo instalar(ZAVUDIV_TESTE_CMAKE, {"--install", BUILD.string(), "--prefix", prefixo.string(), "--strip"}, {},
                      raiz_teste);
    ASSERT_EQ(instalar.esperar(100), 0) << instalar.saida() << instalar.erros();
    // The desktop's opener, replaced: it records who asked (its parent) and
    // what, instead of starting a browser.
    bin_falso = raiz_teste / "bin-falso";
    abertos = raiz_teste / "abertos.txt";
    teste::gravar_texto(bin_falso / "xdg-open", "#!/bin/sh\necho \"$PPID $1\" >> \"" + abertos.string() + "\"\n");
    fs::permissions(bin_falso / "xdg-open", fs::perms::owner_all);
  }
  void TearDown() override {
    for (long pid : para_encerrar) ::kill(static_cast<pid_t>(pid), SIGKILL);
    AmbienteTemporario::TearDown();
  }
  std::map<std::string, std::string> ambiente() const {
    return {{"LOCALAPPDATA", local.string()},
            {"HOME", (raiz_teste / "home").string()},
            {"XDG_CONFIG_HOME", (raiz_teste / "config").string()},
            {"PATH", bin_falso.string() + ":" + std::getenv("PATH")}};
  }
  std::string log() const { return teste::ler_texto(dados() / "zavudiv.log"); }

  fs::path prefixo, bin_falso, abertos;
  std::vector<long> para_encerrar;
};

TEST_F(Instalado, ThePrefixHoldsTheProgramItsModuleResourcesAndDesktopFilesAndNothingElse) {
  std::set<std::string> esperado = {
      "bin/zavudiv",
      "lib/zavudiv/modulos/zavudiv-janela.so",
      "share/man/man1/zavudiv.1.gz",
      "share/zavudiv/catalogo.json",
      "share/applications/zavudiv.desktop",
      "share/metainfo/zavudiv.metainfo.xml",
      "share/icons/hicolor/scalable/apps/zavudiv.svg",
      "share/doc/zavudiv/copyright",
      "share/doc/zavudiv/changelog.gz",
  };
  for (int n : TAMANHOS_DOS_ICONES) {
    esperado.insert("share/icons/hicolor/" + std::to_string(n) + "x" + std::to_string(n) + "/apps/zavudiv.png");
  }
  // Every file of the interface, byte for byte.
  for (const auto& e : fs::recursive_directory_iterator(FONTES / "app" / "frontend")) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), FONTES).generic_string();
    esperado.insert("share/zavudiv/" + rel);
    EXPECT_EQ(ler_bytes(prefixo / "share" / "zavudiv" / rel), ler_bytes(e.path())) << rel;
  }

  std::set<std::string> arquivos;
  for (const auto& e : fs::recursive_directory_iterator(prefixo)) {
    if (!e.is_directory()) arquivos.insert(fs::relative(e.path(), prefixo).generic_string());
  }
  // Nothing more: no development server, demo app, test, benchmark or build
  // marker comes along.
  EXPECT_EQ(arquivos, esperado);

  EXPECT_TRUE((fs::status(prefixo / "bin" / "zavudiv").permissions() & fs::perms::others_exec) != fs::perms::none);
  EXPECT_EQ(fs::status(prefixo / "lib" / "zavudiv" / "modulos" / "zavudiv-janela.so").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(Instalado, NoInstalledFileNamesTheSourceOrTheBuildFolder) {
  const std::vector<std::string> proibidos = {FONTES.string(), BUILD.string()};
  auto contem = [&](const fs::path& arquivo) {
    const std::string b = ler_bytes(arquivo);
    for (const auto& p : proibidos) {
      if (b.find(p) != std::string::npos) return p;
    }
    return std::string();
  };
  int vistos = 0;
  for (const auto& e : fs::recursive_directory_iterator(prefixo)) {
    if (e.is_symlink()) {
      EXPECT_EQ(contem(fs::read_symlink(e.path())), "") << e.path();
    } else if (e.is_regular_file()) {
      ++vistos;
      EXPECT_EQ(contem(e.path()), "") << e.path();
    }
  }
  EXPECT_GT(vistos, 0);
  // The search is not blind: a file that does hold either folder's path among
  // binary bytes is caught. (The unstripped build-tree program is no witness:
  // with a compiler cache its debug paths may be relative or another tree's.)
  for (const auto& p : proibidos) {
    const fs::path amostra = raiz_teste / ("amostra-" + std::to_string(&p - proibidos.data()));
    std::string bytes("\x7f" "ELF\0\0\x01", 7);
    bytes += p;
    bytes += std::string("\0\xff", 2);
    std::ofstream(amostra, std::ios::binary) << bytes;
    EXPECT_NE(contem(amostra), "") << p;
  }
}

// One way of reaching the installed program, and where it then lives.
struct Partida {
  const char* nome;
  // Returns the executable to start; may move the tree.
  std::function<fs::path(const fs::path& prefixo, const fs::path& raiz_teste, fs::path& prefixo_final)> preparar;
};

TEST_F(Instalado, BrowserModeServesThePageAndAssetsFromTheInstalledResourceRoot) {
  const std::vector<Partida> partidas = {
      {"directly",
       [](const fs::path& p, const fs::path&, fs::path& final) {
         final = p;
         return p / "bin" / "zavudiv";
       }},
      {"through a link in another folder, as /usr/local/bin would hold it",
       [](const fs::path& p, const fs::path& raiz, fs::path& final) {
         final = p;
         fs::create_directories(raiz / "atalhos");
         fs::create_symlink(p / "bin" / "zavudiv", raiz / "atalhos" / "zavudiv");
         return raiz / "atalhos" / "zavudiv";
       }},
      {"after the whole tree was moved",
       [](const fs::path& p, const fs::path& raiz, fs::path& final) {
         final = raiz / "movido" / "outro-prefixo";
         fs::create_directories(final.parent_path());
         fs::rename(p, final);
         return final / "bin" / "zavudiv";
       }},
  };
  int vez = 0;
  for (const auto& partida : partidas) {
    SCOPED_TRACE(partida.nome);
    fs::path raiz_recursos;
    const fs::path programa = partida.preparar(prefixo, raiz_teste, raiz_recursos);
    prefixo = raiz_recursos;
    const fs::path recursos = raiz_recursos / "share" / "zavudiv" / "app" / "frontend";
    // The installed page and style sheet get a line of their own, so an
    // answer from the source tree would show.
    const std::string marca = "/* instalado " + std::to_string(++vez) + " */\n";
    const std::string marca_da_pagina = "<!-- instalado " + std::to_string(vez) + " -->\n";
    teste::gravar_texto(recursos / "assets" / "app.css", ler_bytes(recursos / "assets" / "app.css") + marca);
    teste::gravar_texto(recursos / "index.html", ler_bytes(recursos / "index.html") + marca_da_pagina);
    fs::remove(dados() / "zavudiv.log");

    Processo p(programa, {"--browser", "--port", "0"}, ambiente(), raiz_teste);
    ASSERT_TRUE(p.esperar_saida("Ctrl+C para encerrar.", 30)) << p.saida() << p.erros();
    std::smatch m;
    const std::string saida = p.saida();
    ASSERT_TRUE(std::regex_search(saida, m, std::regex(R"(^Zavudiv em http://127\.0\.0\.1:(\d+)/\n)"))) << saida;
    httplib::Client c("127.0.0.1", std::stoi(m[1]));
    c.set_read_timeout(20, 0);
    auto pagina = c.Get("/");
    ASSERT_TRUE(pagina);
    EXPECT_EQ(pagina->status, 200);
    // The page carries this run's token in place of its placeholder.
    EXPECT_NE(pagina->body.find(marca_da_pagina), std::string::npos);
    EXPECT_EQ(pagina->body.find("__ZAVUDIV_TOKEN__"), std::string::npos);
    auto estilo = c.Get("/assets/app.css");
    ASSERT_TRUE(estilo);
    EXPECT_EQ(estilo->status, 200);
    EXPECT_EQ(estilo->body, ler_bytes(recursos / "assets" / "app.css"));
    EXPECT_NE(estilo->body.find(marca), std::string::npos);

    p.sinal(SIGINT);
    EXPECT_EQ(p.esperar(15), 0);
    const std::string texto_log = log();
    EXPECT_NE(texto_log.find("| congelado=True |"), std::string::npos) << texto_log;
    EXPECT_EQ(texto_log.find("congelado=False"), std::string::npos) << texto_log;
  }
}

TEST_F(Instalado, AWindowFailureRelaunchesTheInstalledProgramFromItsOwnFolder) {
  // No display: the installed window module loads (it is found in lib/) but
  // GTK cannot open the screen, so the program starts itself again once, in
  // place (same process, from its own folder), and the second attempt opens
  // the browser and stays up until interrupted.
  auto env = ambiente();
  env["DISPLAY"] = "";
  env["WAYLAND_DISPLAY"] = "";
  env["GDK_BACKEND"] = "x11";
  const fs::path programa = prefixo / "bin" / "zavudiv";
  Processo primeiro(programa, {}, env, raiz_teste);
  // The fake opener's shell creates the file before it writes the line:
  // only a whole line counts.
  std::string aberto;
  ASSERT_TRUE(teste::esperar_ate(
      [&] {
        aberto = fs::exists(abertos) ? teste::ler_texto(abertos) : "";
        return !aberto.empty() && aberto.back() == '\n';
      },
      40))
      << log() << primeiro.erros();

  // The opener's parent is the second attempt, which is the first process
  // itself after the exec.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(aberto, m, std::regex(R"(^(\d+) http://127\.0\.0\.1:\d+/\n)"))) << aberto;
  const long segundo = std::stol(m[1]);
  para_encerrar.push_back(segundo);
  EXPECT_EQ(segundo, static_cast<long>(primeiro.pid()));
  const fs::path proc = fs::path("/proc") / std::to_string(segundo);
  EXPECT_EQ(fs::read_symlink(proc / "exe"), fs::canonical(programa));
  EXPECT_EQ(fs::read_symlink(proc / "cwd"), fs::canonical(prefixo / "bin"));
  std::string linha = ler_bytes(proc / "cmdline");
  std::replace(linha.begin(), linha.end(), '\0', ' ');
  EXPECT_EQ(linha, fs::canonical(programa).string() + " --segunda-tentativa ");

  const std::string texto_log = log();
  auto contar = [&](const std::string& trecho) {
    std::size_t n = 0;
    for (auto i = texto_log.find(trecho); i != std::string::npos; i = texto_log.find(trecho, i + 1)) ++n;
    return n;
  };
  EXPECT_EQ(contar("janela nativa indisponivel (JanelaIndisponivel: o GTK nao conseguiu abrir a tela"), 2u)
      << texto_log;
  EXPECT_EQ(contar("modulo de janela ausente"), 0u) << texto_log;
  EXPECT_EQ(contar("reaberto para a segunda tentativa da janela"), 1u) << texto_log;
  EXPECT_EQ(contar("| congelado=True |"), 2u) << texto_log;

  primeiro.sinal(SIGINT);
  EXPECT_EQ(primeiro.esperar(15), 0) << primeiro.erros();
}

TEST_F(Instalado, TheDesktopEntryAndTheMetadataValidateAndPointAtInstalledFiles) {
  const fs::path entrada = prefixo / "share" / "applications" / "zavudiv.desktop";
  const fs::path metainfo = prefixo / "share" / "metainfo" / "zavudiv.metainfo.xml";
  {
    Processo v(ZAVUDIV_TESTE_DESKTOP_FILE_VALIDATE, {entrada.string()}, {}, raiz_teste);
    EXPECT_EQ(v.esperar(30), 0) << v.saida() << v.erros();
    EXPECT_EQ(v.saida() + v.erros(), "");
  }
  {
    Processo v(ZAVUDIV_TESTE_APPSTREAMCLI, {"validate", "--no-net", "--pedantic", metainfo.string()}, {}, raiz_teste);
    EXPECT_EQ(v.esperar(30), 0) << v.saida() << v.erros();
  }

  const std::string texto = teste::ler_texto(entrada);
  for (const char* linha : {"\nExec=zavudiv\n", "\nIcon=zavudiv\n", "\nCategories=Utility;\n", "\nName=Zavudiv\n"}) {
    EXPECT_NE(texto.find(linha), std::string::npos) << linha;
  }
  // The command and the icon that the entry names exist in the tree.
  EXPECT_TRUE(fs::is_regular_file(prefixo / "bin" / "zavudiv"));
  for (int n : TAMANHOS_DOS_ICONES) {
    const fs::path png = prefixo / "share" / "icons" / "hicolor" / (std::to_string(n) + "x" + std::to_string(n)) /
                         "apps" / "zavudiv.png";
    EXPECT_EQ(tamanho_do_png(png), std::make_pair(n, n)) << png;
  }

  const std::string meta = teste::ler_texto(metainfo);
  EXPECT_NE(meta.find("<launchable type=\"desktop-id\">zavudiv.desktop</launchable>"), std::string::npos);
  EXPECT_NE(meta.find("<release version=\"" + std::string(config::VERSAO) + "\""), std::string::npos);
}

}  // namespace
}  // namespace zavudiv
