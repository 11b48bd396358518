// News notices: one check at a time, with a stand-in for the notice program
// ("notify-send"; "powershell" on Windows) first on PATH that records the
// arguments of every notice it is asked to show.
#include "avisos_da_area_de_trabalho.h"

#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loja.h"
#include "registro_log.h"
#include "relogio.h"
#include "support/abridor_falso.h"
#include "support/ambiente.h"
#include "support/loja_ambiente.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;

// The info line of a check that found `n` new items, as the log writes it
// on this system: Windows keeps the name its support knows.
std::string linha_de_avisos(int n) {
#ifdef _WIN32
  return "avisos do Windows: " + std::to_string(n) + " novidade(s)\n";
#else
  return "avisos na area de trabalho: " + std::to_string(n) + " novidade(s)\n";
#endif
}

class Avisos : public teste::ComSiteFalso {
 protected:
  void SetUp() override {
    ComSiteFalso::SetUp();
    bin_ = raiz_teste / "bin";
    fs::create_directories(bin_);
    registro_ = raiz_teste / "notify-send.txt";
    // One line per argument, and a line "--fim--" after each notice.
#ifdef _WIN32
    programa_ = bin_ / "powershell.exe";
    // The notice's document comes through the environment: the stand-in
    // records it as one more line, "toast:" and the document.
    fs::copy_file(teste::registrador_de_teste(), programa_);
    setenv("ZAVUDIV_TESTE_REGISTRO", registro_.string().c_str(), 1);
    setenv("ZAVUDIV_TESTE_FIM", "--fim--", 1);
#else
    programa_ = bin_ / "notify-send";
    teste::gravar_texto(programa_, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + registro_.string() +
                                       "'; done\necho --fim-- >> '" + registro_.string() + "'\n");
    fs::permissions(programa_, fs::perms::owner_all);
#endif
    path_antigo_ = std::getenv("PATH");
    setenv("PATH", teste::path_comecando_por(bin_).c_str(), 1);
    catalogo_ = raiz_teste / "catalogo.json";
    teste::gravar_texto(catalogo_, R"([{"id": "notas"}])");
    usar_catalogo(catalogo_);
    publicar_loja(Json::array({Json{{"id", "galeria"}}}));
    registro_log::preparar();
  }
  void TearDown() override {
    setenv("PATH", path_antigo_.c_str(), 1);
#ifdef _WIN32
    unsetenv("ZAVUDIV_TESTE_REGISTRO");
    unsetenv("ZAVUDIV_TESTE_FIM");
#endif
    ComSiteFalso::TearDown();
  }

  // The arguments a notice with this title and this body (as the notice
  // program receives it: escaped markup) is shown with.
  static std::vector<std::string> argumentos(const std::string& titulo, const std::string& corpo) {
#ifdef _WIN32
    return {"-NoProfile", "-NonInteractive", "-Command", avisos_da_area_de_trabalho::SCRIPT_POWERSHELL,
            "toast:<toast><visual><binding template='ToastGeneric'><text>" + titulo + "</text><text>" + corpo +
                "</text></binding></visual></toast>"};
#else
    return {"--app-name=Zavudiv", "--", titulo, corpo};
#endif
  }

  // The title and the body of a notice shown, from its arguments.
  static std::string titulo_de(const std::vector<std::string>& mostrado) { return parte_de(mostrado, 0); }
  static std::string corpo_de(const std::vector<std::string>& mostrado) { return parte_de(mostrado, 1); }
  static std::string parte_de(const std::vector<std::string>& mostrado, int qual) {
#ifdef _WIN32
    // The document's two texts, as the document holds them.
    const std::string& documento = mostrado.at(4);
    std::size_t inicio = 0;
    for (int i = 0; i <= qual; ++i) {
      inicio = documento.find("<text>", inicio);
      if (inicio == std::string::npos) return "<sem texto>";
      inicio += 6;
    }
    return documento.substr(inicio, documento.find("</text>", inicio) - inicio);
#else
    return mostrado.at(2 + qual);
#endif
  }

  // The notices shown so far, each as its list of arguments.
  std::vector<std::vector<std::string>> mostrados() {
    std::vector<std::vector<std::string>> todos(1);
    std::ifstream arquivo(registro_);
    std::string linha;
    while (std::getline(arquivo, linha)) {
      if (linha == "--fim--") {
        todos.emplace_back();
      } else {
        todos.back().push_back(linha);
      }
    }
    todos.pop_back();
    return todos;
  }

  std::string log() {
    registro_log::_reiniciar_para_testes();
    const std::string texto = teste::ler_texto(registro_log::caminho());
    registro_log::preparar();
    return texto;
  }

  // New news every time: the memory of the list is forgotten.
  void noticias(const Json& itens) {
    publicar_novidades(itens);
    relogio::avancar(loja::SEGUNDOS_EM_MEMORIA);
  }

  Json avisados() { return Json::parse(teste::ler_texto(avisos_da_area_de_trabalho::avisados_path())); }

  fs::path bin_, programa_, registro_, catalogo_;
  std::string path_antigo_;
};

Json item(const std::string& titulo, const std::string& data = "2026-12-01", const char* app = nullptr) {
  Json i{{"titulo", titulo}, {"texto", "texto de " + titulo}, {"data", data}};
  if (app != nullptr) i["app"] = app;
  return i;
}

TEST_F(Avisos, SignedOutACheckWritesAndShowsNothing) {
  noticias(Json::array({item("a")}));
  EXPECT_EQ(avisos_da_area_de_trabalho::verificar(), 0);
  EXPECT_FALSE(fs::exists(avisos_da_area_de_trabalho::avisados_path()));
  EXPECT_TRUE(mostrados().empty());
  EXPECT_EQ(pedidos_de_novidades(), 0);
}

TEST_F(Avisos, TheFirstCheckMarksEverythingAndShowsNothing) {
  entrar_como("fulano@exemplo.com");
  noticias(Json::array({item("b"), item("a")}));
  EXPECT_EQ(avisos_da_area_de_trabalho::verificar(), 0);
  EXPECT_EQ(avisados(), Json::array({"2026-12-01|a", "2026-12-01|b"}));
  EXPECT_TRUE(mostrados().empty());
  EXPECT_EQ(log().find("avisos na area de trabalho"), std::string::npos);
}

TEST_F(Avisos, FiveNewItemsShowThreeMarkAllAndTheLogSaysFive) {
  entrar_como("fulano@exemplo.com");
  noticias(Json::array({item("velha")}));
  EXPECT_EQ(avisos_da_area_de_trabalho::verificar(), 0);
  Json itens = Json::array({item("velha")});
  for (int i = 1; i <= 5; ++i) itens.push_back(item("n" + std::to_string(i)));
  noticias(itens);
  EXPECT_EQ(avisos_da_area_de_trabalho::verificar(), 5);
  const auto m = mostrados();
  ASSERT_EQ(m.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const std::string n = "n" + std::to_string(i + 1);
    EXPECT_EQ(m[i], argumentos("Melvanta \u00B7 " + n, "texto de " + n));
  }
  EXPECT_EQ(avisados().size(), 6u);
  EXPECT_NE(log().find(linha_de_avisos(5)), std::string::npos) << log();
  // Nothing is new any more, and those beyond the first three never show.
  EXPECT_EQ(avisos_da_area_de_trabalho::verificar(), 0);
  EXPECT_EQ(mostrados().size(), 3u);
}

TEST_F(Avisos, ItemsOfAppsTheAccountNeitherHoldsNorSeesAreNeitherShownNorMarked) {
  entrar_como("fulano@exemplo.com");
  noticias(Json::array({item("geral")}));
  avisos_da_area_de_trabalho::verificar();
  noticias(Json::array({item("geral"), item("da biblioteca", "d", "notas"), item("da loja", "d", "galeria"),
                        item("de ninguem", "d", "fantasma"), item("vazia", "d", "")}));
  EXPECT_EQ(avisos_da_area_de_trabalho::verificar(), 3);
  std::vector<std::string> titulos;
  for (const auto& m : mostrados()) titulos.push_back(titulo_de(m));
  EXPECT_EQ(titulos, (std::vector<std::string>{"Melvanta \u00B7 da biblioteca", "Melvanta \u00B7 da loja",
                                               "Melvanta \u00B7 vazia"}));
  EXPECT_EQ(avisados().size(), 4u);
  EXPECT_EQ(avisados().dump().find("fantasma"), std::string::npos);
  EXPECT_EQ(avisados().dump().find("de ninguem"), std::string::npos);

  // Once the app reaches the store, its item is new then.
  publicar_loja(Json::array({Json{{"id", "galeria"}}, Json{{"id", "fantasma"}}}));
  loja::esquecer();
  EXPECT_EQ(avisos_da_area_de_trabalho::verificar(), 1);
}

TEST_F(Avisos, ADamagedFileIsAFirstCheckAndTheFileIsSortedWithEscapes) {
  entrar_como("fulano@exemplo.com");
  teste::gravar_texto(avisos_da_area_de_trabalho::avisados_path(), "{quebrado");
  noticias(Json::array({item("\u00C9poca"), item("Zebra"), item("Abelha"), item("Zebra")}));
  EXPECT_EQ(avisos_da_area_de_trabalho::verificar(), 0);
  EXPECT_TRUE(mostrados().empty());
  const std::string texto = teste::ler_texto(avisos_da_area_de_trabalho::avisados_path());
  EXPECT_NE(texto.find("\\u00c9poca"), std::string::npos) << texto;
  // Two items with the same "data" and "titulo" are one.
  EXPECT_EQ(avisados(), Json::array({"2026-12-01|Abelha", "2026-12-01|Zebra", "2026-12-01|\u00C9poca"}));
}

TEST_F(Avisos, TitlesReachTheNoticeProgramAsTheyAreBodiesAsEscapedMarkupAndAFailureDoesNotStopTheOthers) {
  entrar_como("fulano@exemplo.com");
  noticias(Json::array({item("x")}));
  avisos_da_area_de_trabalho::verificar();
  const fs::path marca = raiz_teste / "nao-devia-existir";
  Json perigosa{{"titulo", "$(touch " + marca.string() + ")"}, {"texto", "-u critical `id` ; \"'&<>"}, {"data", "1"}};
  Json sem_titulo_texto{{"titulo", "so titulo"}, {"data", "2"}};
  noticias(Json::array({item("x"), perigosa, sem_titulo_texto}));
  EXPECT_EQ(avisos_da_area_de_trabalho::verificar(), 2);
  const auto m = mostrados();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(titulo_de(m[0]), "Melvanta \u00B7 $(touch " + marca.string() + ")");
  // The title after "--", whatever it starts with; the body escaped, since
  // notice daemons read it as markup ("<novos>" would vanish, a bare "&"
  // breaks the whole body). On Windows both are texts of an XML document.
  EXPECT_EQ(m[0], argumentos("Melvanta \u00B7 $(touch " + marca.string() + ")",
                             "-u critical `id` ; &quot;&apos;&amp;&lt;&gt;"));
  EXPECT_EQ(corpo_de(m[0]), "-u critical `id` ; &quot;&apos;&amp;&lt;&gt;");
  EXPECT_EQ(corpo_de(m[1]), "");
  EXPECT_FALSE(fs::exists(marca));

  // A notice program that is missing: each notice is a warning, the check goes on.
  fs::remove(programa_);
  setenv("PATH", bin_.string().c_str(), 1);
  noticias(Json::array({item("x"), item("p"), item("q")}));
  EXPECT_EQ(avisos_da_area_de_trabalho::verificar(), 2);
  const std::string l = log();
  std::size_t n = 0;
  for (auto pos = l.find("balao de aviso falhou"); pos != std::string::npos; pos = l.find("balao de aviso falhou", pos + 1)) ++n;
  EXPECT_EQ(n, 2u);
  EXPECT_NE(l.find(linha_de_avisos(2)), std::string::npos) << l;
}

TEST(ToastDoWindows, TheDocumentEscapesTitleAndText) {
  EXPECT_EQ(avisos_da_area_de_trabalho::_escapar_xml("a&b<c>d\"e'f &amp;"), "a&amp;b&lt;c&gt;d&quot;e&apos;f &amp;amp;");
  EXPECT_EQ(avisos_da_area_de_trabalho::_documento_toast("T<1>", "x & 'y'"),
            "<toast><visual><binding template='ToastGeneric'><text>T&lt;1&gt;</text><text>x &amp; &apos;y&apos;"
            "</text></binding></visual></toast>");
}

}  // namespace
}  // namespace zavudiv
