// App windows: one window per key, brought back while it is open, and the
// default browser whenever no window of the program's own can be had.
#include "janelas.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "registro_log.h"
#include "support/lancador_ambiente.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;

class JanelaFalsa : public janelas::Janela {
 public:
  bool aberta() override { return aberta_; }
  void restaurar() override {
    ++restauradas;
    if (falhar_restaurar) throw std::runtime_error("nao esta minimizada");
  }
  void mostrar() override {
    ++mostradas;
    if (falhar_mostrar) throw std::runtime_error("a janela sumiu");
  }
  // What the user's click on the close button does.
  void fechar_pelo_usuario() {
    aberta_ = false;
    ao_fechar();
  }
  void fechar() override {
    ++fechadas;
    fechar_pelo_usuario();
  }

  std::atomic<bool> aberta_{true};
  std::atomic<int> restauradas{0};
  std::atomic<int> mostradas{0};
  std::atomic<int> fechadas{0};
  bool falhar_restaurar = false;
  bool falhar_mostrar = false;
  std::string titulo, url, html, pasta;
  int largura = 0, altura = 0, largura_minima = 0, altura_minima = 0;
  std::function<void()> ao_fechar;
};

class KitFalso : public janelas::Kit {
 public:
  std::shared_ptr<janelas::Janela> criar(const std::string& titulo, const std::string& url, const std::string& html,
                                         int largura, int altura, int largura_minima, int altura_minima,
                                         const std::string& pasta, std::function<void()> ao_fechar) override {
    if (falhar) throw std::runtime_error("WebView indisponivel");
    // Slow enough that two opens at once would both get here without the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto j = std::make_shared<JanelaFalsa>();
    j->titulo = titulo;
    j->url = url;
    j->html = html;
    j->largura = largura;
    j->altura = altura;
    j->largura_minima = largura_minima;
    j->altura_minima = altura_minima;
    j->pasta = pasta;
    j->ao_fechar = std::move(ao_fechar);
    std::lock_guard<std::mutex> g(trava);
    criadas.push_back(j);
    return j;
  }
  std::size_t quantas() {
    std::lock_guard<std::mutex> g(trava);
    return criadas.size();
  }
  std::mutex trava;
  std::vector<std::shared_ptr<JanelaFalsa>> criadas;
  bool falhar = false;
};

class Janelas : public teste::AmbienteDeApps {
 protected:
  void SetUp() override {
    AmbienteDeApps::SetUp();
    registro_log::preparar();
    kit = std::make_shared<KitFalso>();
    janelas::usar_kit(kit);
  }
  std::string log() { return teste::ler_texto(dados() / "zavudiv.log"); }
  std::shared_ptr<KitFalso> kit;
};

TEST_F(Janelas, WithoutNativeWindowsTheBrowserGetsTheAddressOrNothing) {
  janelas::NATIVA = false;
  EXPECT_EQ(janelas::abrir("app", "", "App"), "navegador");
  EXPECT_EQ(janelas::abrir("app", "http://127.0.0.1:4000/", "App"), "navegador");
  EXPECT_EQ(aberturas(1), (std::vector<std::string>{"http://127.0.0.1:4000/"}));
  EXPECT_EQ(kit->quantas(), 0u);
}

TEST_F(Janelas, OneWindowPerKeyBroughtBackWhileOpenAndNewAfterTheUserClosesIt) {
  janelas::NATIVA = true;
  EXPECT_EQ(janelas::abrir("notas", "http://127.0.0.1:4001/", "Notas"), "janela");
  ASSERT_EQ(kit->quantas(), 1u);
  auto primeira = kit->criadas[0];
  EXPECT_EQ(primeira->titulo, "Notas");
  EXPECT_EQ(primeira->url, "http://127.0.0.1:4001/");
  EXPECT_EQ(primeira->html, "");
  EXPECT_EQ(primeira->largura, 1280);
  EXPECT_EQ(primeira->altura, 820);
  EXPECT_EQ(primeira->largura_minima, 900);
  EXPECT_EQ(primeira->altura_minima, 600);

  // Again: the same window comes back, even when it will not restore.
  primeira->falhar_restaurar = true;
  EXPECT_EQ(janelas::abrir("notas", "http://127.0.0.1:4001/", "Notas"), "janela");
  EXPECT_EQ(kit->quantas(), 1u);
  EXPECT_EQ(primeira->restauradas, 1);
  EXPECT_EQ(primeira->mostradas, 1);

  // Another key gets its own window; inline HTML wins over the address.
  EXPECT_EQ(janelas::abrir("outro", "https://painel/x", "Outro", "<p>ponte</p>"), "janela");
  ASSERT_EQ(kit->quantas(), 2u);
  EXPECT_EQ(kit->criadas[1]->html, "<p>ponte</p>");

  // Closed by the user: the next open makes a new window.
  primeira->fechar_pelo_usuario();
  EXPECT_EQ(janelas::abrir("notas", "http://127.0.0.1:4001/", "Notas"), "janela");
  EXPECT_EQ(kit->quantas(), 3u);
  // A window the toolkit no longer lists is not brought back either.
  kit->criadas[2]->aberta_ = false;
  EXPECT_EQ(janelas::abrir("notas", "http://127.0.0.1:4001/", "Notas"), "janela");
  EXPECT_EQ(kit->quantas(), 4u);
  // The closed event of an old window does not unregister the new one.
  kit->criadas[2]->ao_fechar();
  EXPECT_EQ(janelas::abrir("notas", "http://127.0.0.1:4001/", "Notas"), "janela");
  EXPECT_EQ(kit->quantas(), 4u);

  EXPECT_NE(log().find("app notas aberto em janela da Zavudiv"), std::string::npos);
  EXPECT_TRUE(aberturas().empty());
}

TEST_F(Janelas, EachKeyKeepsItsStorageInAFolderOfItsOwnUnderTheBase) {
  janelas::NATIVA = true;
  // Without a base every window shares the toolkit's storage.
  janelas::abrir("guarda-comum", "http://127.0.0.1:4001/", "Notas");
  ASSERT_EQ(kit->quantas(), 1u);
  EXPECT_EQ(kit->criadas[0]->pasta, "");

  janelas::usar_kit(kit, "/dados/janelas/apps");
  janelas::abrir("anotador", "http://127.0.0.1:4002/", "Anotador");
  janelas::abrir("cronometro.2", "http://127.0.0.1:4003/", "Cronometro");
  ASSERT_EQ(kit->quantas(), 3u);
  EXPECT_EQ(kit->criadas[1]->pasta, "/dados/janelas/apps/anotador");
  EXPECT_EQ(kit->criadas[2]->pasta, "/dados/janelas/apps/cronometro.2");

  // A key that is not a plain name never reaches a folder outside the base,
  // nor the folder of another key.
  struct Caso {
    const char* chave;
    const char* pasta;
  };
  const Caso casos[] = {
      {"..", "/dados/janelas/apps/x2e2e"},
      {".", "/dados/janelas/apps/x2e"},
      {"../notas", "/dados/janelas/apps/x2e2e2f6e6f746173"},
      {"a/b", "/dados/janelas/apps/x612f62"},
      {"", "/dados/janelas/apps/x"},
  };
  for (const auto& caso : casos) {
    EXPECT_EQ(janelas::_pasta_da_chave("/dados/janelas/apps", caso.chave), caso.pasta) << caso.chave;
  }
}

// The first window of a key with storage of its own brings along what the
// shared storage held for its pages, without the cookies (which do not tell
// apps apart) and the cache; later opens copy nothing again.
TEST_F(Janelas, AKeysFirstOwnStorageStartsFromTheSharedOneWithoutCookies) {
  const fs::path comum = raiz_teste / "janelas";
  teste::gravar_texto(comum / "localstorage" / "http_127.0.0.1_47101.localstorage", "valores");
  teste::gravar_texto(comum / "databases" / "indexeddb" / "v1" / "x.sqlite3", "base");
  teste::gravar_texto(comum / "cookies.sqlite", "biscoitos");
  teste::gravar_texto(comum / "cookies.sqlite-wal", "biscoitos");
  teste::gravar_texto(comum / "cache" / "pedaco", "cache");
  teste::gravar_texto(comum / "apps" / "outra" / "localstorage" / "dela", "de outra");
  janelas::usar_kit(kit, (comum / "apps").string());
  janelas::NATIVA = true;
  janelas::abrir("migrada", "http://127.0.0.1:47101/", "Migrada");
  ASSERT_EQ(kit->quantas(), 1u);
  const fs::path propria = comum / "apps" / "migrada";
  EXPECT_EQ(kit->criadas[0]->pasta, (comum / "apps").string() + "/migrada");
  EXPECT_EQ(teste::ler_texto(propria / "localstorage" / "http_127.0.0.1_47101.localstorage"), "valores");
  EXPECT_EQ(teste::ler_texto(propria / "databases" / "indexeddb" / "v1" / "x.sqlite3"), "base");
  EXPECT_FALSE(fs::exists(propria / "cookies.sqlite"));
  EXPECT_FALSE(fs::exists(propria / "cookies.sqlite-wal"));
  EXPECT_FALSE(fs::exists(propria / "cache"));
  EXPECT_FALSE(fs::exists(propria / "apps"));
  // An app whose folder exists already keeps it as it is.
  kit->criadas[0]->fechar_pelo_usuario();
  teste::gravar_texto(comum / "localstorage" / "http_127.0.0.1_47101.localstorage", "mudou depois");
  janelas::abrir("migrada", "http://127.0.0.1:47101/", "Migrada");
  EXPECT_EQ(teste::ler_texto(propria / "localstorage" / "http_127.0.0.1_47101.localstorage"), "valores");
  janelas::abrir("outra", "http://127.0.0.1:47102/", "Outra");
  EXPECT_EQ(teste::ler_texto(comum / "apps" / "outra" / "localstorage" / "dela"), "de outra");
  EXPECT_FALSE(fs::exists(comum / "apps" / "outra" / "localstorage" / "http_127.0.0.1_47101.localstorage"));
}

TEST_F(Janelas, ClosingAKeyClosesItsOpenWindowOnlyAndTheNextOpenMakesANewOne) {
  janelas::NATIVA = true;
  janelas::abrir("fecha-1", "http://127.0.0.1:4001/", "Notas");
  janelas::abrir("fecha-2", "http://127.0.0.1:4002/", "Outro");
  ASSERT_EQ(kit->quantas(), 2u);
  janelas::fechar("fecha-1");
  EXPECT_EQ(kit->criadas[0]->fechadas, 1);
  EXPECT_EQ(kit->criadas[1]->fechadas, 0);
  // Closed already, or never opened: nothing to do.
  janelas::fechar("fecha-1");
  janelas::fechar("fecha-nunca");
  EXPECT_EQ(kit->criadas[0]->fechadas, 1);
  janelas::abrir("fecha-1", "http://127.0.0.1:4001/", "Notas");
  EXPECT_EQ(kit->quantas(), 3u);
}

TEST_F(Janelas, ManyOpensOfOneKeyAtOnceMakeOneWindow) {
  janelas::NATIVA = true;
  std::vector<std::thread> fios;
  for (int i = 0; i < 6; ++i) fios.emplace_back([] { janelas::abrir("corrida", "http://127.0.0.1:4002/", "C"); });
  for (auto& f : fios) f.join();
  EXPECT_EQ(kit->quantas(), 1u);
}

TEST_F(Janelas, AWindowThatFailsFallsBackToTheBrowserWithAWarning) {
  janelas::NATIVA = true;
  kit->falhar = true;
  EXPECT_EQ(janelas::abrir("quebrada", "http://127.0.0.1:4003/", "Q"), "navegador");
  EXPECT_EQ(aberturas(1), (std::vector<std::string>{"http://127.0.0.1:4003/"}));
  EXPECT_NE(log().find("janela do app quebrada falhou (std::runtime_error: WebView indisponivel); abrindo no navegador"),
            std::string::npos)
      << log();

  // Showing an open window fails too.
  kit->falhar = false;
  ASSERT_EQ(janelas::abrir("mostrar", "http://127.0.0.1:4004/", "M"), "janela");
  kit->criadas.back()->falhar_mostrar = true;
  EXPECT_EQ(janelas::abrir("mostrar", "http://127.0.0.1:4004/", "M"), "navegador");
  EXPECT_EQ(aberturas(2).back(), "http://127.0.0.1:4004/");

  // No toolkit at all.
  janelas::usar_kit(nullptr);
  EXPECT_EQ(janelas::abrir("sem-kit", "", "S"), "navegador");
}

}  // namespace
}  // namespace zavudiv
