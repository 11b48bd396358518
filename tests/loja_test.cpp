// The store list, the news list, purchase links, the recents and the read
// marks, against a stand-in of the panel site over real HTTP.
#include "loja.h"

#include <cerrno>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "plataforma/plataforma.h"
#include "relogio.h"
#include "support/ambiente.h"
#include "support/loja_ambiente.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;

// These tests check both what loja:: returns and what lies in the file behind it, so the two
// helpers go straight to the file at recentes_path(), past the code under test.
class Recentes : public teste::AmbienteTemporario {
 protected:
  // Returns the text unparsed, so a test can see how a character was escaped or that not one byte
  // of the file changed.
  std::string arquivo() { return teste::ler_texto(loja::recentes_path()); }
  void gravar(const std::string& texto) { teste::gravar_texto(loja::recentes_path(), texto); }
};

TEST_F(Recentes, OpeningRecordsTheCurrentTimeAndKeepsTheOthers) {
  EXPECT_EQ(loja::recentes(), Json::object());
  // The two clock readings bracket the mark, so no fixed time is needed. The comparisons include
  // equality because the clock may not move between two calls.
  const double antes = relogio::agora();
  loja::marcar_aberto("notas");
  const double depois = relogio::agora();
  Json r = loja::recentes();
  ASSERT_TRUE(r["notas"].is_number());
  EXPECT_GE(r["notas"].get<double>(), antes);
  EXPECT_LE(r["notas"].get<double>(), depois);

  // After the jump, a second mark of "notas" must be at least antes + 100.5, which tells it apart
  // from the first one. The size of 2 shows that "painel" joined the list and that marking "notas"
  // again added no entry.
  relogio::avancar(100.5);
  loja::marcar_aberto("painel");
  loja::marcar_aberto("notas");
  r = loja::recentes();
  EXPECT_EQ(r.size(), 2u);
  EXPECT_GE(r["notas"].get<double>(), antes + 100.5);
  // The time keeps its fraction.
  EXPECT_NE(r["painel"].get<double>(), static_cast<double>(static_cast<long long>(r["painel"].get<double>())));
}

// The check is on the existence of the file: an empty id must not even leave an empty object
// behind.
TEST_F(Recentes, EmptyIdWritesNothing) {
  loja::marcar_aberto("");
  EXPECT_FALSE(std::filesystem::exists(loja::recentes_path()));
}

TEST_F(Recentes, NonAsciiIdsAreWrittenAsEscapes) {
  loja::marcar_aberto("cron\u00F4metro");
  EXPECT_NE(arquivo().find("cron\\u00f4metro"), std::string::npos) << arquivo();
  EXPECT_TRUE(loja::recentes().contains("cron\u00F4metro"));
}

TEST_F(Recentes, DamagedFilesReadAsEmptyAndAreReplacedByTheNextMark) {
  struct Caso {
    const char* texto;
    Json esperado;
  };
  // Numbers written as text are converted, even with spaces around them: " 7 " gives 7.0. One
  // value that cannot be converted discards the whole file, so a 10 beside "ontem" gives an empty
  // object and not {"a": 10}.
  const Caso casos[] = {
      {"{\"a\": 10.5, \"b\": \"20\"}", Json{{"a", 10.5}, {"b", 20.0}}},
      {"{\"a\": \" 7 \"}", Json{{"a", 7.0}}},
      {"{\"a\": 10, \"b\": \"ontem\"}", Json::object()},
      {"{\"a\": null}", Json::object()},
      {"{\"a\": true}", Json::object()},
      {"[1, 2]", Json::object()},
      {"12", Json::object()},
      {"{quebrado", Json::object()},
      {"", Json::object()},
  };
  for (const auto& caso : casos) {
    gravar(caso.texto);
    EXPECT_EQ(loja::recentes(), caso.esperado) << caso.texto;
  }
  // The loop ended on an empty file, so the broken text is put back before marking. The mark must
  // then start from nothing and leave only its own entry.
  gravar("{quebrado");
  loja::marcar_aberto("notas");
  const Json r = loja::recentes();
  EXPECT_EQ(r.size(), 1u);
  EXPECT_TRUE(r.contains("notas"));
}

// Each mark has to read the file, add its entry and write it back. If two threads did this over
// each other one entry would be lost, so 16 distinct ids must give exactly 16 entries.
TEST_F(Recentes, MarksMadeAtTheSameTimeAreAllKept) {
  std::vector<std::thread> fios;
  // The counter is captured by value: by reference, a thread could read it after the loop had
  // moved on, and two threads could mark the same id.
  for (int i = 0; i < 16; ++i) fios.emplace_back([i] { loja::marcar_aberto("app-" + std::to_string(i)); });
  for (auto& f : fios) f.join();
  EXPECT_EQ(loja::recentes().size(), 16u);
}

TEST_F(Recentes, AFileThatCannotBeWrittenStaysAsItWas) {
  loja::marcar_aberto("notas");
  const std::string antes = arquivo();
  // Each round makes one step of the write fail, up to the final rename. The text must equal the
  // earlier one after each of them, so neither a partial file nor the new entry may show.
  for (const char* etapa : {"abrir", "escrever", "fsync", "renomear"}) {
    // Returning EIO fails the named step and 0 lets the others go on. The comparison is by
    // content, since one side is a string_view.
    plataforma::definir_injetor_de_falhas([etapa](std::string_view operacao, const std::filesystem::path&) {
      return operacao == etapa ? EIO : 0;
    });
    loja::marcar_aberto("painel");
    EXPECT_EQ(arquivo(), antes) << etapa;
  }
  // The injector stays in force until it is replaced, so it is removed before the last mark. That
  // mark must succeed, which shows that the failed attempts left nothing that blocks later writes.
  plataforma::definir_injetor_de_falhas(nullptr);
  loja::marcar_aberto("painel");
  EXPECT_TRUE(loja::recentes().contains("painel"));
}

// ---------------------------------------------------------------------------
// Store and news lists

class Lojas : public teste::ComSiteFalso {
 protected:
  // One item has a relative picture and a field of its own, the other an absolute picture and a
  // link. Both have a textual id, so neither is filtered out and the expected size is 2.
  Json itens_da_loja() {
    return Json::array({Json{{"id", "galeria"}, {"nome", "Galeria"}, {"tela", "telas/g.svg"}, {"extra", {1, 2}}},
                        Json{{"id", "tradutor"}, {"tela", "https://cdn.exemplo/t.png"}, {"link", "https://x/c"}}});
  }
  Json itens_de_novidades() {
    return Json::array({Json{{"titulo", "Caf\u00e9 novo"}, {"texto", "a"}, {"data", "2026-01-01"}},
                        Json{{"titulo", "Outra"}, {"app", "notas"}}});
  }
};

TEST_F(Lojas, OneRequestWithinTwoMinutesAndANewOneAt120Seconds) {
  publicar_loja(itens_da_loja());
  publicar_novidades(itens_de_novidades());
  EXPECT_EQ(loja::_todos().size(), 2u);
  EXPECT_EQ(loja::novidades().size(), 2u);
  // Real time also passes between the calls (the requests themselves take
  // some), so "within" is checked well inside the two minutes.
  relogio::avancar(100);
  loja::_todos();
  loja::novidades();
  EXPECT_EQ(pedidos_da_loja(), 1);
  EXPECT_EQ(pedidos_de_novidades(), 1);
  // The lists are now at least 100 + 20 = 120 seconds old, so the next two calls must download
  // again and each counter goes from 1 to 2.
  relogio::avancar(20);
  loja::_todos();
  loja::novidades();
  EXPECT_EQ(pedidos_da_loja(), 2);
  EXPECT_EQ(pedidos_de_novidades(), 2);
  // The two headers of the module travel with every request.
  for (const auto& p : site.pedidos()) {
    EXPECT_EQ(p.cabecalhos.find("Cache-Control")->second, "no-cache");
    EXPECT_EQ(p.cabecalhos.find("User-Agent")->second, "Zavudiv");
  }
}

TEST_F(Lojas, AFailedFetchServesTheDiskCopyAndIsNotRetriedFor120Seconds) {
  publicar_loja(itens_da_loja());
  publicar_novidades(itens_de_novidades());
  const Json loja_boa = loja::_todos();
  const Json nov_boa = loja::novidades();
  publicar_loja("quebrado", 500);
  publicar_novidades("quebrado", 503);
  // The good lists must expire first, or the calls below would be answered from memory and the
  // failing site would not be asked.
  relogio::avancar(120);
  EXPECT_EQ(loja::_todos(), loja_boa);
  EXPECT_EQ(loja::novidades(), nov_boa);
  EXPECT_EQ(pedidos_da_loja(), 2);
  EXPECT_EQ(pedidos_de_novidades(), 2);
  // The failed attempt counts as an attempt: 100 seconds after it the counters still stand at 2,
  // with the disk copy being served meanwhile.
  relogio::avancar(100);
  loja::_todos();
  loja::novidades();
  EXPECT_EQ(pedidos_da_loja(), 2);
  EXPECT_EQ(pedidos_de_novidades(), 2);

  // Without a copy on disk the list is empty, and is kept just the same.
  std::filesystem::remove(loja::loja_path());
  std::filesystem::remove(loja::novidades_path());
  // This completes 120 seconds since the failed attempt, so a third request goes out. It fails
  // too, and with the copies gone the answer is an empty array.
  relogio::avancar(20);
  EXPECT_EQ(loja::_todos(), Json::array());
  EXPECT_EQ(loja::novidades(), Json::array());
  relogio::avancar(60);
  loja::_todos();
  loja::novidades();
  EXPECT_EQ(pedidos_da_loja(), 3);
  EXPECT_EQ(pedidos_de_novidades(), 3);
}

TEST_F(Lojas, EsquecerForcesANewDownloadOfTheStore) {
  publicar_loja(itens_da_loja());
  loja::_todos();
  // With the clock not moved, this second call is served from memory. The second request counted
  // below can therefore only come from esquecer().
  loja::_todos();
  EXPECT_EQ(pedidos_da_loja(), 1);
  publicar_loja(Json::array({Json{{"id", "nova"}}}));
  loja::esquecer();
  EXPECT_EQ(loja::_todos(), Json::array({Json{{"id", "nova"}}}));
  EXPECT_EQ(pedidos_da_loja(), 2);
}

TEST_F(Lojas, ItemsAreFilteredPicturesResolvedAndTheCopiesWrittenInUtf8) {
  // Thirteen entries go in and eight come out. The empty id, the numeric id, the object without an
  // id, the plain string and the array are dropped; the rest keep their order, which the indexes
  // below rely on.
  publicar_loja(Json::array({
      Json{{"id", "a"}, {"tela", "telas/a.svg"}, {"preco", "R$ 1"}},
      Json{{"id", "b"}, {"tela", "/raiz/b.svg"}},
      Json{{"id", "c"}, {"tela", "../c.png?x=1"}},
      Json{{"id", "d"}, {"tela", "https://cdn.exemplo/d.png"}},
      Json{{"id", "e"}, {"tela", "//cdn.exemplo/e.png"}},
      Json{{"id", "f"}, {"tela", ""}},
      Json{{"id", "g"}, {"tela", 42}},
      Json{{"id", ""}},
      Json{{"id", 7}},
      Json{{"nome", "sem id"}},
      "texto",
      Json::array({1}),
      Json{{"id", "\u00e1gua"}},
  }));
  const std::string base = site.url();
  const Json lista = loja::_todos();
  ASSERT_EQ(lista.size(), 8u) << lista.dump();
  // The expected addresses show that relative pictures are resolved from the /sub/ folder of the
  // site. "telas/a.svg" stays inside it, "/raiz/b.svg" starts at the root, "../c.png?x=1" climbs
  // out of it with its query, and "//cdn.exemplo/e.png" takes only the http scheme.
  EXPECT_EQ(lista[0]["tela"], base + "/sub/telas/a.svg");
  EXPECT_EQ(lista[0]["preco"], "R$ 1");  // fields nobody reads pass through
  EXPECT_EQ(lista[1]["tela"], base + "/raiz/b.svg");
  EXPECT_EQ(lista[2]["tela"], base + "/c.png?x=1");
  EXPECT_EQ(lista[3]["tela"], "https://cdn.exemplo/d.png");
  EXPECT_EQ(lista[4]["tela"], "http://cdn.exemplo/e.png");
  EXPECT_EQ(lista[5]["tela"], "");
  EXPECT_FALSE(lista[6].contains("tela"));  // not text: not an address at all
  EXPECT_EQ(lista[7]["id"], "\u00e1gua");
  const std::string copia = teste::ler_texto(loja::loja_path());
  EXPECT_NE(copia.find("\u00e1gua"), std::string::npos) << copia;
  // The copy holds the list after filtering and resolving, not the document as the site sent it,
  // so it can be served later without knowing the address it came from.
  EXPECT_EQ(Json::parse(copia), lista);

  // A news entry needs a title that is non-empty text. Of these six, the empty title, the missing
  // one, the number 3 and the bare 5 are dropped, which leaves two.
  publicar_novidades(Json::array({Json{{"titulo", "Ol\u00e1"}}, Json{{"titulo", ""}}, Json{{"texto", "x"}},
                                  Json{{"titulo", 3}}, 5, Json{{"titulo", "b"}, {"app", "notas"}}}));
  const Json nov = loja::novidades();
  EXPECT_EQ(nov, Json::array({Json{{"titulo", "Ol\u00e1"}}, Json{{"titulo", "b"}, {"app", "notas"}}}));
  EXPECT_NE(teste::ler_texto(loja::novidades_path()).find("Ol\u00e1"), std::string::npos);
}

TEST_F(Lojas, DocumentsWithoutTheirKeyGiveEmptyListsThatAreKeptLikeAnyOther) {
  publicar_loja(itens_da_loja());
  publicar_novidades(itens_de_novidades());
  loja::_todos();
  loja::novidades();
  // A valid object that lacks the expected key counts as a good answer with no items. It replaces
  // the copy on disk with an empty array, unlike a key holding the wrong type, which falls back to
  // the last good copy.
  publicar_loja("{\"outra\": []}");
  publicar_novidades("{}");
  relogio::avancar(120);
  EXPECT_EQ(loja::_todos(), Json::array());
  EXPECT_EQ(loja::novidades(), Json::array());
  EXPECT_EQ(Json::parse(teste::ler_texto(loja::loja_path())), Json::array());
  EXPECT_EQ(Json::parse(teste::ler_texto(loja::novidades_path())), Json::array());
}

TEST_F(Lojas, BadDocumentsFallBackToTheLastGoodCopy) {
  publicar_loja(itens_da_loja());
  publicar_novidades(itens_de_novidades());
  const Json loja_boa = loja::_todos();
  const Json nov_boa = loja::novidades();
  // The brackets balance, so only the nesting of 100000 levels is wrong with this document.
  // Reading it must end in the fallback and not exhaust the stack.
  std::string fundo(100000, '[');
  fundo += std::string(100000, ']');
  // The case with bytes that are not UTF-8 has no "novidades" key, yet the old news must come
  // back. The whole document has to be refused before its keys are looked at, or the missing key
  // would give an empty news list.
  const std::string casos[] = {
      "isto nao e json",
      "[1, 2, 3]",
      "\"texto\"",
      "{\"zavudiv\": \"x\", \"novidades\": \"x\"}",
      "{\"zavudiv\": {\"id\": \"a\"}, \"novidades\": {\"titulo\": \"a\"}}",
      "{\"zavudiv\": " + fundo + ", \"novidades\": " + fundo + "}",
      "{\"zavudiv\": [\"\xff\xfe\"]}",
      "",
  };
  for (const auto& corpo : casos) {
    publicar_loja(corpo);
    publicar_novidades(corpo);
    // Without this step the result kept from the previous case would answer, and the new body
    // would not be requested at all.
    relogio::avancar(120);
    EXPECT_EQ(loja::_todos(), loja_boa) << corpo.substr(0, 60);
    EXPECT_EQ(loja::novidades(), nov_boa) << corpo.substr(0, 60);
  }
  // A damaged copy on disk reads as an empty list.
  teste::gravar_texto(loja::loja_path(), "{quebrado");
  // The site still serves the last case, an empty body, so the next calls read these files. The
  // copy goes through the same filter as a download: the 1 is dropped and the titled entry stays.
  teste::gravar_texto(loja::novidades_path(), "[1, {\"titulo\": \"ok\"}]");
  relogio::avancar(120);
  EXPECT_EQ(loja::_todos(), Json::array());
  EXPECT_EQ(loja::novidades(), Json::array({Json{{"titulo", "ok"}}}));
}

TEST_F(Lojas, ASiteThatStallsPastTheTimeOutGivesTheFallback) {
  teste::PeerTcp mudo(teste::PeerTcp::Modo::mudo);
  teste::gravar_texto(loja::novidades_path(), R"([{"titulo": "guardada"}])");
  apontar_site(mudo.url() + "/loja.json", mudo.url() + "/novidades.json");
  // The wait is measured on the steady clock because it is real time spent on the network, which
  // moving relogio forward would not show.
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_EQ(loja::novidades(), Json::array({Json{{"titulo", "guardada"}}}));
  const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  EXPECT_EQ(mudo.conexoes(), 1);
  // It did wait for the site, and it did give up.
  EXPECT_GE(segundos, loja::TIMEOUT - 1);
  // The bounds are loose on purpose of tolerance: ending up to 1 second early or just under 20
  // seconds late still passes. The single connection above shows that the stalled request is not
  // repeated.
  EXPECT_LT(segundos, loja::TIMEOUT + 20);
}

TEST(Resolver, ReferencesResolveAsTheStandardSays) {
  // The examples of RFC 3986 section 5.4.
  const std::string base = "http://a/b/c/d;p?q";
  // Each pair is a reference and its result against the base above, whose folder is /b/c/. "../g"
  // drops c and gives /b/g, while "../../../g" would climb past the root and stops there, giving
  // /g. Dots inside a query or a fragment are left alone, as in "g?y/../x".
  const std::pair<const char*, const char*> casos[] = {
      {"g:h", "g:h"},          {"g", "http://a/b/c/g"},       {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},        {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"}, {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"}, {"", "http://a/b/c/d;p?q"},  {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},   {"..", "http://a/b/"},         {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},  {"../..", "http://a/"},        {"../../", "http://a/"},
      {"../../g", "http://a/g"}, {"../../../g", "http://a/g"},  {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},    {"/../g", "http://a/g"},       {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"}, {"g..", "http://a/b/c/g.."},   {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"}, {"./g/.", "http://a/b/c/g/"}, {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"}, {"g;x=1/./y", "http://a/b/c/g;x=1/y"}, {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"}, {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"}, {"g#s/../x", "http://a/b/c/g#s/../x"}, {"http:g", "http:g"},
  };
  for (const auto& [ref, esperado] : casos) EXPECT_EQ(loja::_resolver(base, ref), esperado) << ref;
  // A base without a path has no folder to replace, so a slash must be put between the host and
  // the reference.
  EXPECT_EQ(loja::_resolver("http://h", "x.png"), "http://h/x.png");
}

// ---------------------------------------------------------------------------
// The store for the account, and purchase links

class ItensDaConta : public teste::ComSiteFalso {
 protected:
  void SetUp() override {
    // The base set-up runs first because the lines below use raiz_teste and publish to the site.
    ComSiteFalso::SetUp();
    catalogo_ = raiz_teste / "catalogo.json";
    // The account holds "notas" and "galeria", and the store published below offers both plus
    // "tradutor". Only "tradutor" is therefore left to offer once signed in.
    teste::gravar_texto(catalogo_, R"([{"id": "notas"}, {"id": "galeria"}])");
    usar_catalogo(catalogo_);
    publicar_loja(Json::array({Json{{"id", "galeria"}}, Json{{"id", "tradutor"}}, Json{{"id", "notas"}}}));
  }
  // Reduces a list to its ids in their order, so that comparisons check the order too. Each entry
  // must have a textual id.
  static std::vector<std::string> ids(const Json& lista) {
    std::vector<std::string> v;
    for (const auto& i : lista) v.push_back(i["id"]);
    return v;
  }
  fs::path catalogo_;
};

TEST_F(ItensDaConta, SignedOutTheWholeListSignedInWithoutTheAppsHeld) {
  EXPECT_EQ(ids(loja::itens()), (std::vector<std::string>{"galeria", "tradutor", "notas"}));
  entrar_como("fulano@exemplo.com");
  EXPECT_EQ(ids(loja::itens()), (std::vector<std::string>{"tradutor"}));
  // A library that cannot be read holds nothing.
  usar_catalogo(raiz_teste / "nao-existe.json");
  // The account is still signed in here. With no apps known to be held there is nothing to take
  // out, so the whole list comes back.
  EXPECT_EQ(ids(loja::itens()), (std::vector<std::string>{"galeria", "tradutor", "notas"}));
}

TEST_F(ItensDaConta, PurchaseLinks) {
  struct Caso {
    const char* link;
    bool conectado;
    const char* esperado;
  };
  // The query is rebuilt, not copied. A repeated key keeps its first place with its last value, so
  // a=1&b=2&a=3 becomes a=3&b=2, and keys with no value are dropped. Values are encoded again: a
  // space becomes +, "!" becomes %21 and a stray %zz becomes %25zz. The e-mail goes at the end of
  // the query, before any fragment, unless the link already has one. A missing host or a raw space
  // in the fragment gives no link.
  const Caso casos[] = {
      {"https://loja.x/c?plano=anual#topo", true, "https://loja.x/c?plano=anual&email=fulano%40exemplo.com#topo"},
      {"https://loja.x/c", true, "https://loja.x/c?email=fulano%40exemplo.com"},
      {"https://loja.x/c?email=outro%40x.com&a=1", true, "https://loja.x/c?email=outro%40x.com&a=1"},
      {"https://loja.x/c?a=1&b=2&a=3", false, "https://loja.x/c?a=3&b=2"},
      {"https://loja.x/c?q=caf%C3%A9+com+leite&x=a%2Bb&y=a b", false,
       "https://loja.x/c?q=caf%C3%A9+com+leite&x=a%2Bb&y=a+b"},
      {"https://loja.x/c?vazio=&sem&a=1&=x", false, "https://loja.x/c?a=1&=x"},
      {"https://loja.x/c?vazio=", false, "https://loja.x/c"},
      {"https://loja.x/c?ok=%7E_.-!*", false, "https://loja.x/c?ok=~_.-%21%2A"},
      {"https://loja.x/a/b?x=1#f?g=2", false, "https://loja.x/a/b?x=1#f?g=2"},
      {"https://loja.x/c?x=%zz", false, "https://loja.x/c?x=%25zz"},
      // The e-mail only over https; anything but a web address is no link.
      {"http://loja.x/c?a=1", true, "http://loja.x/c?a=1"},
      {"Https://loja.x/c", true, "Https://loja.x/c?email=fulano%40exemplo.com"},
      {"https://fulano@loja.x:8443/c", true, "https://fulano@loja.x:8443/c?email=fulano%40exemplo.com"},
      {"file:///etc/passwd", true, ""},
      {"--manual", true, ""},
      {"mailto:vendas@loja.x", true, ""},
      {"https://:443/c", true, ""},
      {"https://loja.x/c#a b", false, ""},
  };
  for (const auto& caso : casos) {
    // The session outlasts one round of the loop, so each case has to set its own state, signed in
    // or out.
    if (caso.conectado) {
      entrar_como("fulano@exemplo.com");
    } else {
      auth_client::esquecer_sessao();
    }
    publicar_loja(Json::array({Json{{"id", "sem-link"}}, Json{{"id", "app"}, {"link", ""}},
                               Json{{"id", "app"}, {"link", caso.link}}, Json{{"id", "app"}, {"link", "https://outro"}}}));
    // The clock does not move in this loop, so without forgetting, every case would be checked
    // against the store list of the first.
    loja::esquecer();
    EXPECT_EQ(loja::link_compra("app"), caso.esperado) << caso.link;
    EXPECT_EQ(loja::link_compra("sem-link"), "");
    EXPECT_EQ(loja::link_compra("ninguem"), "");
  }
}

// ---------------------------------------------------------------------------
// Read marks

class Lidas : public teste::AmbienteTemporario {};

TEST_F(Lidas, RepeatsKeepTheirFirstPlaceAndOnlyTheLast300Stay) {
  EXPECT_EQ(loja::lidas(), Json::array());
  // Numbers are stored as their text, 7 as "7" and 1.5 as "1.5", and the second "b" adds nothing.
  loja::marcar_lidas(Json::array({"b", "a", 7, 1.5, "b"}));
  EXPECT_EQ(loja::lidas(), Json::array({"b", "a", "7", "1.5"}));
  const std::string antes = teste::ler_texto(loja::lidas_path());
  // All three ids are already stored, the number 7 matching the text "7". Neither the order nor a
  // byte of the file may change.
  loja::marcar_lidas(Json::array({"a", 7, "b"}));
  EXPECT_EQ(teste::ler_texto(loja::lidas_path()), antes);
  // Null, true and the object are skipped without spoiling the rest of the request, so only "c"
  // and the accented letter are added, making six.
  loja::marcar_lidas(Json::array({"c", "\u00e7", nullptr, true, Json::object()}));
  EXPECT_EQ(loja::lidas(), Json::array({"b", "a", "7", "1.5", "c", "\u00e7"}));
  EXPECT_NE(teste::ler_texto(loja::lidas_path()).find("\u00e7"), std::string::npos);
  loja::marcar_lidas(Json::array());
  EXPECT_EQ(loja::lidas().size(), 6u);

  std::filesystem::remove(loja::lidas_path());
  Json muitas = Json::array();
  // 301 ids are one too many, and the oldest goes: "id-0" is dropped, leaving "id-1" to "id-300".
  for (int i = 0; i < 301; ++i) muitas.push_back("id-" + std::to_string(i));
  loja::marcar_lidas(muitas);
  const Json l = loja::lidas();
  ASSERT_EQ(l.size(), 300u);
  EXPECT_EQ(l.front(), "id-1");
  EXPECT_EQ(l.back(), "id-300");
}

TEST_F(Lidas, ADamagedFileReadsAsEmptyAndIsReplacedWhole) {
  for (const char* texto : {"{quebrado", "{\"a\": 1}", "12", ""}) {
    teste::gravar_texto(loja::lidas_path(), texto);
    EXPECT_EQ(loja::lidas(), Json::array()) << texto;
  }
  // The last round left an empty file, so this mark has nothing readable to build on and must
  // write a complete new list.
  loja::marcar_lidas(Json::array({"x"}));
  EXPECT_EQ(loja::lidas(), Json::array({"x"}));
}

TEST_F(Lidas, MarksMadeAtTheSameTimeAreAllKept) {
  std::vector<std::thread> fios;
  // Each thread adds its own id to the same file, so an update written over another would show as
  // fewer than 16 ids.
  for (int i = 0; i < 16; ++i) fios.emplace_back([i] { loja::marcar_lidas(Json::array({"n-" + std::to_string(i)})); });
  for (auto& f : fios) f.join();
  EXPECT_EQ(loja::lidas().size(), 16u);
}

TEST_F(Lidas, AHugeFileAndAHugeRequestKeepTheOrderAndTheLast300) {
  // A file made elsewhere, far past what the program writes.
  Json grande = Json::array();
  // The limit must hold on reading too, since nothing has been marked yet: of 200000 ids the last
  // 300 start at 200000 - 300 = 199700.
  for (int i = 0; i < 200000; ++i) grande.push_back("velha-" + std::to_string(i));
  teste::gravar_texto(loja::lidas_path(), grande.dump());
  Json l = loja::lidas();
  ASSERT_EQ(l.size(), 300u);
  EXPECT_EQ(l.front(), "velha-199700");
  EXPECT_EQ(l.back(), "velha-199999");

  // A request with more ids than the body limit lets through in practice,
  // repeats among them and among the stored ones.
  Json pedido = Json::array();
  // The remainder makes each of 55000 ids appear twice, and the repeats must not count. The last
  // 300 then start at 55000 - 300 = 54700.
  for (int i = 0; i < 110000; ++i) pedido.push_back("nova-" + std::to_string(i % 55000));
  // This id is already stored, so it keeps its old place ahead of the new ones and falls outside
  // the last 300. Had it moved to the end, it would be the last entry below.
  pedido.push_back("velha-199999");
  loja::marcar_lidas(pedido);
  l = loja::lidas();
  ASSERT_EQ(l.size(), 300u);
  EXPECT_EQ(l.front(), "nova-54700");
  EXPECT_EQ(l.back(), "nova-54999");
  std::set<std::string> distintas;
  for (const auto& id : l) distintas.insert(id.get<std::string>());
  EXPECT_EQ(distintas.size(), 300u);
}

// A site that sends its document one byte at a time, every half second,
// for as long as it is let.
class SiteGotejando : public teste::ComSiteFalso {
 protected:
  void SetUp() override {
    ComSiteFalso::SetUp();
    // Both lists are pointed at this one address, so the counter adds up store and news requests.
    lento.get("/gota.json", [this](const httplib::Request&, httplib::Response& r) {
      ++pedidos;
      if (normal) {
        r.set_content(Json{{"zavudiv", Json::array({Json{{"id", "nova"}}})}}.dump(), "application/json");
        return;
      }
      // Each call of the provider sends one space, which is legal before a JSON value, so the
      // document is never complete nor yet wrong. Returning false, on stopping or when the write
      // fails, ends the response.
      r.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
        // The half second is split into five short sleeps so that a stop is noticed within about
        // 100 ms.
        for (int i = 0; i < 5 && !parar; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (parar) return false;
        return sink.write(" ", 1);
      });
    });
    lento.iniciar();
    apontar_site(lento.url() + "/gota.json", lento.url() + "/gota.json");
    // A byte arrives every half second, so the connection is never silent for long. Only a limit
    // on the whole download, here 2 seconds, can end it.
    loja::_definir_limite_para_testes(2.0);
  }
  void TearDown() override {
    loja::_definir_limite_para_testes(0);
    // Set before the base tear-down so that a response still dripping comes to its end.
    parar = true;
    ComSiteFalso::TearDown();
  }
  teste::ServidorFalso lento;
  // The flags and the counter are atomic because the server's threads and the test's own thread
  // use them at the same time.
  std::atomic<int> pedidos{0};
  std::atomic<bool> parar{false};
  std::atomic<bool> normal{false};  // answers at once, with the store item "nova"
};

TEST_F(SiteGotejando, EachDocumentHasATotalLimitAndConcurrentCallersShareOneDownload) {
  teste::gravar_texto(loja::novidades_path(), R"([{"titulo": "guardada"}])");
  teste::gravar_texto(loja::loja_path(), R"([{"id": "guardado"}])");
  const auto inicio = std::chrono::steady_clock::now();
  // The vectors have their full size before the threads start, so each thread writes only its own
  // element and nothing is moved in memory.
  std::vector<Json> novidades(4), lojas(4);
  std::vector<std::thread> fios;
  for (int i = 0; i < 4; ++i) {
    fios.emplace_back([&, i] { novidades[i] = loja::novidades(); });
    fios.emplace_back([&, i] { lojas[i] = loja::_todos(); });
  }
  for (auto& f : fios) f.join();
  const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  // One download per document, cut at its limit, and everyone served from
  // the copy on disk.
  EXPECT_EQ(pedidos.load(), 2);
  // If the four callers of a list each ran a download in turn, that would take about 4 x 2 = 8
  // seconds, well past this bound of 5.
  EXPECT_LT(segundos, 2.0 + 3.0);
  EXPECT_GE(segundos, 2.0 - 0.5);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(novidades[i], Json::array({Json{{"titulo", "guardada"}}})) << i;
    EXPECT_EQ(lojas[i], Json::array({Json{{"id", "guardado"}}})) << i;
  }
  // And kept for the usual two minutes.
  loja::novidades();
  EXPECT_EQ(pedidos.load(), 2);
}

TEST_F(SiteGotejando, ForgettingDuringADownloadStartsAFreshOneForTheNextCaller) {
  std::thread primeiro([] { loja::_todos(); });
  // Waits up to 200 x 10 ms = 2 seconds for the first request to reach the server, so that the
  // forgetting below falls in the middle of that download and not before it.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200 && pedidos.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pedidos.load() == 1;
  }());
  loja::esquecer();
  normal = true;
  // This caller must not share the download already under way, which would end in the fallback. It
  // needs a request of its own, which the site now answers at once.
  EXPECT_EQ(loja::_todos(), Json::array({Json{{"id", "nova"}}}));
  // The old download falls back to the copy on disk when it gives up: with
  // none, its list would be empty.
  fs::remove(loja::loja_path());
  // The old download has to finish before the last check, or that check could pass before the old
  // result had a chance to be stored.
  primeiro.join();
  // The old download, ended after, did not replace the fresh list.
  EXPECT_EQ(loja::_todos(), Json::array({Json{{"id", "nova"}}}));
}

}  // namespace
}  // namespace zavudiv
