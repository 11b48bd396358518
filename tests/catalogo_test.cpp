// The app library: catalog files, sources and their order, the state of each
// app on this machine, adoption of outside installations, and look-up by id.
#include "catalogo.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth_client.h"
#include "config.h"
#include "plataforma/caminho.h"
#include "plataforma/plataforma.h"
#include "relogio.h"
#include "support/ambiente.h"
#include "support/servidores.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;
using teste::gravar_texto;
using teste::ler_texto;

class Catalogo : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    // No development catalog unless a test writes one: the tree's own file
    // must not leak into these results.
    local_dev = raiz_teste / "dev" / "catalogo.json";
    usar_catalogo(local_dev);
  }

  // Replaces every "{T}" with the test's temporary folder (with "/", which
  // Windows takes too, so that the text is also a JSON string).
  std::string com_raiz(std::string texto) const {
    const std::string t = raiz_teste.generic_string();
    for (std::size_t p = texto.find("{T}"); p != std::string::npos; p = texto.find("{T}", p + t.size())) {
      texto.replace(p, 3, t);
    }
    return texto;
  }
  Json json(const std::string& texto) const { return Json::parse(com_raiz(texto)); }

  void gravar_cache(const std::string& texto) { gravar_texto(dados() / "catalogo-cache.json", texto); }

  fs::path local_dev;
};

// ---------------------------------------------------------------- files

TEST_F(Catalogo, ArquivoDeCatalogoSoRendeUmaLista) {
  struct Caso {
    const char* conteudo;  // nullptr: no file at all
    const char* esperado;  // nullptr: yields nothing
  };
  const std::vector<Caso> casos = {
      {nullptr, nullptr},
      {R"({"apps": []})", "[]"},
      {R"({"apps": [{"id": "a"}, 3]})", R"([{"id": "a"}, 3])"},
      {R"([{"id": "b"}])", R"([{"id": "b"}])"},
      {"[]", "[]"},
      {R"({"apps": null})", nullptr},
      {R"({"apps": {"id": "a"}})", nullptr},
      {R"({"outros": []})", nullptr},
      {"{}", nullptr},
      {"42", nullptr},
      {R"("texto")", nullptr},
      {"null", nullptr},
      {R"({"apps": [)", nullptr},
      {"", nullptr},
      {"[\"\xff\xfe\"]", nullptr},  // not UTF-8
  };
  const fs::path arquivo = raiz_teste / "cat.json";
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.conteudo ? caso.conteudo : "(sem arquivo)");
    fs::remove(arquivo);
    if (caso.conteudo) gravar_texto(arquivo, caso.conteudo);
    std::optional<Json> lido = catalogo::_do_arquivo(arquivo);
    if (caso.esperado == nullptr) {
      EXPECT_FALSE(lido.has_value());
    } else {
      ASSERT_TRUE(lido.has_value());
      EXPECT_EQ(*lido, Json::parse(caso.esperado));
    }
  }
}

TEST_F(Catalogo, UmaPastaNoLugarDoArquivoNaoRendeNada) {
  fs::create_directories(raiz_teste / "pasta.json");
  EXPECT_FALSE(catalogo::_do_arquivo(raiz_teste / "pasta.json").has_value());
}

// ---------------------------------------------------------------- sources without a server

TEST_F(Catalogo, CacheVazioEUmCatalogoVazioEOArquivoDeDesenvolvimentoNaoEConsultado) {
  gravar_cache(R"({"apps": []})");
  gravar_texto(local_dev, R"([{"id": "dev"}])");
  EXPECT_EQ(*catalogo::carregar_apps(), Json::array());
  EXPECT_EQ(catalogo::biblioteca(), Json::array());
}

TEST_F(Catalogo, CacheInutilizavelPassaParaOArquivoDeDesenvolvimento) {
  gravar_texto(local_dev, R"({"apps": [{"id": "dev", "nome": "Do desenvolvimento"}]})");
  for (const char* cache : {R"({"apps": null})", "{}", "7", R"("x")", "[{", "\xff"}) {
    SCOPED_TRACE(cache);
    gravar_cache(cache);
    EXPECT_EQ(*catalogo::carregar_apps(), json(R"([{"id": "dev", "nome": "Do desenvolvimento"}])"));
  }
}

TEST_F(Catalogo, ListaNuaNoCacheEUmCatalogo) {
  gravar_cache(R"([{"id": "a"}, {"id": "b"}])");
  EXPECT_EQ(catalogo::carregar_apps()->size(), 2u);
}

TEST_F(Catalogo, SemNenhumaFonteAvisaQueNaoCarregou) {
  try {
    catalogo::carregar_apps();
    FAIL() << "deveria falhar";
  } catch (const ZavudivError& e) {
    EXPECT_STREQ(e.what(), "Nao foi possivel carregar sua biblioteca.");
  }
  EXPECT_THROW(catalogo::biblioteca(), ZavudivError);
  try {
    catalogo::buscar("a");
    FAIL() << "deveria falhar";
  } catch (const ZavudivError& e) {
    EXPECT_STREQ(e.what(), "Nao foi possivel carregar sua biblioteca.");
  }
}

TEST_F(Catalogo, OCatalogoDeDesenvolvimentoDaArvoreListaOsAppsDeDemonstracao) {
  catalogo::_usar_catalogo_local({});
  EXPECT_EQ(catalogo::catalogo_local_path(), config::raiz() / "catalogo.json");
  std::optional<Json> lista = catalogo::_do_arquivo(catalogo::catalogo_local_path());
  ASSERT_TRUE(lista.has_value());
  ASSERT_FALSE(lista->empty());
  std::vector<std::string> ids;
  int locais = 0;
  for (const Json& app : *lista) {
    SCOPED_TRACE(app.dump());
    ASSERT_TRUE(app.is_object());
    ASSERT_TRUE(app["id"].is_string());
    EXPECT_TRUE(config::id_seguro(app["id"].get<std::string>()));
    EXPECT_EQ(std::count(ids.begin(), ids.end(), app["id"].get<std::string>()), 0);
    ids.push_back(app["id"].get<std::string>());
    // Every demo app has an icon the page can show without any server: an
    // SVG carried in the address itself.
    ASSERT_TRUE(app["icone"].is_string());
    const std::string icone = app["icone"];
    const std::string prefixo = "data:image/svg+xml,";
    ASSERT_EQ(icone.rfind(prefixo, 0), 0u);
    std::string svg;
    for (std::size_t i = prefixo.size(); i < icone.size(); ++i) {
      if (icone[i] == '%' && i + 2 < icone.size()) {
        svg += static_cast<char>(std::stoi(icone.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        // A bare "#" would end the address there and cut the picture.
        EXPECT_NE(icone[i], '#');
        svg += icone[i];
      }
    }
    EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u) << svg;
    EXPECT_TRUE(svg.ends_with("</svg>")) << svg;
    const std::string tipo = app["origem"]["tipo"].get<std::string>();
    if (tipo == "indisponivel") {
      EXPECT_TRUE(app["origem"]["motivo"].is_string());
      continue;
    }
    ASSERT_TRUE(tipo == "pasta" || tipo == "zip");
    ++locais;
    // A relative source resolves inside this tree. Sources kept in the tree
    // itself must exist; built ones appear with the development build.
    const std::string caminho = app["origem"]["caminho"].get<std::string>();
    const fs::path origem = catalogo::expandir(caminho);
    EXPECT_EQ(origem, config::raiz() / caminho);
    if (caminho.starts_with("tools/")) {
      EXPECT_TRUE(tipo == "pasta" ? fs::is_directory(origem) : fs::is_regular_file(origem)) << origem;
      EXPECT_TRUE(fs::is_regular_file(origem / app["executavel"].get<std::string>()));
    }
  }
  EXPECT_GE(locais, 4);
}

// ---------------------------------------------------------------- entries travel unchanged

TEST_F(Catalogo, ChavesDesconhecidasChegamNaOrdemEAsCincoChavesSaoSubstituidas) {
  gravar_cache(R"({"apps": [{"id": "a", "estado": "antigo", "z_extra": [1, {"b": 2}], "caminho": "/velho",
                               "nome": "A", "externo": "sim", "origem": {"tipo": "url"}}]})");
  const Json lista = catalogo::biblioteca();
  ASSERT_EQ(lista.size(), 1u);
  std::vector<std::string> chaves;
  for (auto it = lista[0].begin(); it != lista[0].end(); ++it) chaves.push_back(it.key());
  const std::vector<std::string> esperadas = {"id",   "estado", "z_extra", "caminho", "nome", "externo", "origem",
                                              "versao_instalada", "indisponivel_motivo"};
  EXPECT_EQ(chaves, esperadas);
  EXPECT_EQ(lista[0]["estado"], "disponivel");
  EXPECT_EQ(lista[0]["caminho"], nullptr);
  EXPECT_EQ(lista[0]["externo"], false);
  EXPECT_EQ(lista[0]["z_extra"], Json::parse(R"([1, {"b": 2}])"));
}

TEST_F(Catalogo, EstadoDoAppNaoMexeNaEntradaNemNaListaGuardada) {
  gravar_cache(R"({"apps": [{"id": "a", "estado": "x", "origem": {"tipo": "url"}}]})");
  const Json antes = *catalogo::carregar_apps();
  Json entrada = antes[0];
  const Json copia = entrada;
  Json novo = catalogo::estado_do_app(entrada, Json::object());
  EXPECT_EQ(entrada, copia);
  EXPECT_EQ(novo["estado"], "disponivel");
  catalogo::biblioteca();
  EXPECT_EQ(*catalogo::carregar_apps(), antes);
}

// ---------------------------------------------------------------- bad input

TEST_F(Catalogo, EntradasMalFormadasSaoListadasSemDerrubarNada) {
  gravar_cache(R"({"apps": [
      5, "texto", null, [1, 2], true,
      {"id": 7, "origem": {"tipo": "url"}},
      {"id": "partes-texto", "partes": "isto nao e json", "origem": {"tipo": "url"}},
      {"id": "partes-numero", "partes": 3, "tamanho_download": "12", "tamanho_bytes": -5, "porta": "abc",
       "origem": {"tipo": "url"}},
      {"id": "origem-texto", "origem": "url"},
      {"id": "tipo-numero", "origem": {"tipo": 4, "motivo": ["nao", "texto"]}},
      {"id": "candidatos-ruins", "instalacoes_existentes": [1, null, {"a": 1}, ""], "origem": {"tipo": "zip"}},
      {"id": "candidatos-objeto", "instalacoes_existentes": {"a": "/bin/sh"}, "origem": {"tipo": "zip"}},
      {"id": "versao-numero", "versao": 2, "origem": null}
  ]})");
  // A registry in which some records are not records at all.
  gravar_texto(dados() / "instalados.json", R"({"origem-texto": "lixo", "partes-texto": [1], "7": {"caminho": 5}})");

  const Json lista = catalogo::biblioteca();
  ASSERT_EQ(lista.size(), 13u);
  for (const Json& app : lista) {
    SCOPED_TRACE(app.dump());
    ASSERT_TRUE(app.is_object());
    for (const char* chave : {"estado", "versao_instalada", "caminho", "externo", "indisponivel_motivo"}) {
      EXPECT_TRUE(app.contains(chave)) << chave;
    }
    EXPECT_EQ(app["caminho"], nullptr);
    EXPECT_EQ(app["externo"], false);
  }
  // What is not an object has no id, no source and no state of its own.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lista[i]["estado"], "indisponivel");
  EXPECT_EQ(lista[5]["id"], 7);
  EXPECT_EQ(lista[5]["estado"], "disponivel");
  EXPECT_EQ(lista[6]["partes"], "isto nao e json");
  EXPECT_EQ(lista[7]["tamanho_download"], "12");
  EXPECT_EQ(lista[7]["tamanho_bytes"], -5);
  EXPECT_EQ(lista[8]["estado"], "indisponivel");
  EXPECT_EQ(lista[8]["versao_instalada"], nullptr);
  EXPECT_EQ(lista[9]["estado"], "disponivel");
  EXPECT_EQ(lista[9]["indisponivel_motivo"], nullptr);
  EXPECT_EQ(lista[10]["estado"], "disponivel");
  EXPECT_EQ(lista[11]["estado"], "disponivel");
  EXPECT_EQ(lista[12]["estado"], "indisponivel");

  // Such entries are found by their text id, and only by it.
  EXPECT_EQ(catalogo::buscar("partes-numero")["porta"], "abc");
  EXPECT_THROW(catalogo::buscar("7"), ZavudivError);
}

// ---------------------------------------------------------------- expandir

TEST_F(Catalogo, ExpandirTrocaTilEVariaveis) {
  // What is absolute on this system: Windows wants a drive, and "/opt" alone
  // is a folder of the current drive there.
#ifdef _WIN32
  const std::string d = "C:";
#else
  const std::string d;
#endif
  setenv("ZV_PASTA", (d + "/opt/zv").c_str(), 1);
  setenv("ZV_OUTRA", (d + "/v/%ZV_PASTA%").c_str(), 1);
  unsetenv("ZV_AUSENTE");
  const std::string home = (raiz_teste / "home").string();
  const std::string raiz = config::raiz().string();
  struct Caso {
    std::string entrada;
    std::string esperado;
  };
  const std::vector<Caso> casos = {
      {"", ""},
      {"~", home},
      {"~/apps/x.exe", home + "/apps/x.exe"},
      {"%ZV_PASTA%/bin/app", d + "/opt/zv/bin/app"},
      {"%ZV_PASTA%%ZV_PASTA%", d + "/opt/zv" + d + "/opt/zv"},
      {d + "/a/%ZV_AUSENTE%/b", d + "/a/%ZV_AUSENTE%/b"},
      {d + "/a/%ZV_AUSENTE%%ZV_PASTA%", d + "/a/%ZV_AUSENTE%" + d + "/opt/zv"},
      {d + "/a/50%/b", d + "/a/50%/b"},
      {d + "/a/%%/b", d + "/a/%%/b"},
      {"%ZV_OUTRA%/x", d + "/v/%ZV_PASTA%/x"},  // values are not expanded again
      {d + "/x/~/y", d + "/x/~/y"},
      {"~%ZV_PASTA%", raiz + "/~" + d + "/opt/zv"},   // "~name" is not a home folder
      {"tools/demo-apps", raiz + "/tools/demo-apps"},  // relative: from the resource root
      {d + "/abs/caminho", d + "/abs/caminho"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.entrada);
    EXPECT_EQ(catalogo::expandir(caso.entrada), fs::path(caso.esperado));
  }
#ifdef _WIN32
  // The Windows forms: a backslash after "~", and a drive-relative path
  // taken from the resource root's drive.
  EXPECT_EQ(catalogo::expandir("~\\apps\\x.exe"), fs::path(home) / "apps" / "x.exe");
  EXPECT_EQ(catalogo::expandir("/opt/zv"), config::raiz().root_name() / "/opt/zv");
#endif
  unsetenv("ZV_PASTA");
  unsetenv("ZV_OUTRA");
}

// ---------------------------------------------------------------- the state table

struct CasoDeEstado {
  const char* nome;
  std::vector<const char*> arquivos;  // files created under {T}
  std::vector<const char*> pastas;    // folders created under {T}
  const char* registro;               // the app's record, or nullptr for none
  const char* app;                    // the catalog entry
  const char* estado;
  const char* versao_instalada;  // JSON text
  const char* caminho;           // nullptr when none
  bool externo;
  const char* motivo;  // nullptr when none
};

TEST_F(Catalogo, TabelaDeEstados) {
  setenv("ZV_APPS_DE_FORA", (raiz_teste / "fora").string().c_str(), 1);
  const std::vector<CasoDeEstado> casos = {
      {"gravado, catalogo mais novo", {"apps/a/a.exe"}, {}, R"({"versao": "1.0", "caminho": "{T}/apps/a/a.exe"})",
       R"({"id": "a", "versao": "2.0", "origem": {"tipo": "url"}})", "atualizacao", R"("1.0")", "{T}/apps/a/a.exe",
       false, nullptr},
      {"gravado, catalogo mais velho", {"apps/a/a.exe"}, {}, R"({"versao": "3.0", "caminho": "{T}/apps/a/a.exe"})",
       R"({"id": "a", "versao": "2.0", "origem": {"tipo": "url"}})", "atualizacao", R"("3.0")", "{T}/apps/a/a.exe",
       false, nullptr},
      {"gravado, catalogo sem versao", {"apps/a/a.exe"}, {}, R"({"versao": "3.0", "caminho": "{T}/apps/a/a.exe"})",
       R"({"id": "a", "origem": {"tipo": "url"}})", "atualizacao", R"("3.0")", "{T}/apps/a/a.exe", false, nullptr},
      {"gravado, mesma versao", {"apps/a/a.exe"}, {}, R"({"versao": "2.0", "caminho": "{T}/apps/a/a.exe"})",
       R"({"id": "a", "versao": "2.0", "origem": {"tipo": "url"}})", "instalado", R"("2.0")", "{T}/apps/a/a.exe",
       false, nullptr},
      {"gravado sem versao", {"apps/a/a.exe"}, {}, R"({"caminho": "{T}/apps/a/a.exe"})",
       R"({"id": "a", "versao": "2.0", "origem": {"tipo": "url"}})", "instalado", "null", "{T}/apps/a/a.exe", false,
       nullptr},
      {"gravado com versao vazia", {"apps/a/a.exe"}, {}, R"({"versao": "", "caminho": "{T}/apps/a/a.exe"})",
       R"({"id": "a", "versao": "2.0", "origem": {"tipo": "url"}})", "instalado", R"("")", "{T}/apps/a/a.exe", false,
       nullptr},
      {"gravado com versao nula e catalogo sem versao", {"apps/a/a.exe"}, {},
       R"({"versao": null, "caminho": "{T}/apps/a/a.exe"})", R"({"id": "a", "origem": null})", "instalado", "null",
       "{T}/apps/a/a.exe", false, nullptr},
      {"gravado e indisponivel no catalogo: continua instalado", {"apps/a/a.exe"}, {},
       R"({"versao": "1", "caminho": "{T}/apps/a/a.exe"})",
       R"({"id": "a", "versao": "1", "origem": {"tipo": "indisponivel", "motivo": "Saiu de linha."}})", "instalado",
       R"("1")", "{T}/apps/a/a.exe", false, "Saiu de linha."},
      {"adotado pelo segundo candidato", {"fora/b.exe"}, {"fora/a.exe"}, nullptr,
       R"({"id": "a", "versao": "2.0", "instalacoes_existentes": ["{T}/nada/a.exe", "{T}/fora/a.exe", "{T}/fora/b.exe"],
           "origem": {"tipo": "url"}})",
       "instalado", "null", "{T}/fora/b.exe", true, nullptr},
      {"adotado pelo primeiro quando os dois existem", {"fora/a.exe", "fora/b.exe"}, {}, nullptr,
       R"({"id": "a", "instalacoes_existentes": ["{T}/fora/a.exe", "{T}/fora/b.exe"]})", "instalado", "null",
       "{T}/fora/a.exe", true, nullptr},
      {"adotado por %VARIAVEL%", {"fora/c/app.exe"}, {}, nullptr,
       R"({"id": "a", "instalacoes_existentes": ["%ZV_APPS_DE_FORA%/c/app.exe"], "origem": {"tipo": "indisponivel"}})",
       "instalado", "null", "{T}/fora/c/app.exe", true, nullptr},
      {"adotado por ~", {"home/Programas/app.exe"}, {}, nullptr,
       R"({"id": "a", "instalacoes_existentes": ["~/Programas/app.exe"]})", "instalado", "null",
       "{T}/home/Programas/app.exe", true, nullptr},
      {"adotado com registro sem caminho: versao nao comparada", {"fora/a.exe"}, {},
       R"({"versao": "1.0", "caminho": ""})",
       R"({"id": "a", "versao": "2.0", "instalacoes_existentes": ["{T}/fora/a.exe"], "origem": {"tipo": "url"}})",
       "instalado", R"("1.0")", "{T}/fora/a.exe", true, nullptr},
      {"caminho gravado sumiu, adotado, versao diferente", {"fora/a.exe"}, {},
       R"({"versao": "1.0", "caminho": "{T}/apps/a/sumiu.exe"})",
       R"({"id": "a", "versao": "2.0", "instalacoes_existentes": ["{T}/fora/a.exe"], "origem": {"tipo": "url"}})",
       "atualizacao", R"("1.0")", "{T}/fora/a.exe", false, nullptr},
      {"caminho gravado sumiu, adotado, mesma versao", {"fora/a.exe"}, {},
       R"({"versao": "2.0", "caminho": "{T}/apps/a/sumiu.exe"})",
       R"({"id": "a", "versao": "2.0", "instalacoes_existentes": ["{T}/fora/a.exe"], "origem": {"tipo": "url"}})",
       "instalado", R"("2.0")", "{T}/fora/a.exe", false, nullptr},
      {"caminho gravado sumiu, nada adotado", {}, {}, R"({"versao": "2.0", "caminho": "{T}/apps/a/sumiu.exe"})",
       R"({"id": "a", "versao": "2.0", "origem": {"tipo": "url"}})", "disponivel", R"("2.0")", nullptr, false,
       nullptr},
      {"caminho gravado e uma pasta", {}, {"apps/a/a.exe"}, R"({"versao": "2.0", "caminho": "{T}/apps/a/a.exe"})",
       R"({"id": "a", "versao": "2.0", "origem": {"tipo": "zip", "caminho": "/x.zip"}})", "disponivel", R"("2.0")",
       nullptr, false, nullptr},
      {"candidato que e pasta nao conta", {}, {"fora/a.exe"}, nullptr,
       R"({"id": "a", "instalacoes_existentes": ["{T}/fora/a.exe"], "origem": {"tipo": "pasta"}})", "disponivel",
       "null", nullptr, false, nullptr},
      {"indisponivel com motivo", {}, {}, nullptr,
       R"({"id": "a", "origem": {"tipo": "indisponivel", "motivo": "Em breve."}})", "indisponivel", "null", nullptr,
       false, "Em breve."},
      {"sem origem", {}, {}, nullptr, R"({"id": "a"})", "indisponivel", "null", nullptr, false, nullptr},
      {"origem nula", {}, {}, nullptr, R"({"id": "a", "origem": null})", "indisponivel", "null", nullptr, false,
       nullptr},
      {"origem vazia", {}, {}, nullptr, R"({"id": "a", "origem": {}})", "indisponivel", "null", nullptr, false,
       nullptr},
      {"tipo nulo", {}, {}, nullptr, R"({"id": "a", "origem": {"tipo": null}})", "indisponivel", "null", nullptr,
       false, nullptr},
      {"tipo vazio", {}, {}, nullptr, R"({"id": "a", "origem": {"tipo": ""}})", "indisponivel", "null", nullptr,
       false, nullptr},
      {"url", {}, {}, nullptr, R"({"id": "a", "origem": {"tipo": "url", "url": "http://x/p.zip"}})", "disponivel",
       "null", nullptr, false, nullptr},
      {"tipo desconhecido com motivo", {}, {}, nullptr,
       R"({"id": "a", "origem": {"tipo": "loja-externa", "motivo": "Compre na loja."}})", "disponivel", "null",
       nullptr, false, "Compre na loja."},
      {"registro de outro app nao vale", {"apps/b/b.exe"}, {}, nullptr,
       R"({"id": "a", "origem": {"tipo": "url"}})", "disponivel", "null", nullptr, false, nullptr},
  };
  for (const CasoDeEstado& caso : casos) {
    SCOPED_TRACE(caso.nome);
    fs::remove_all(raiz_teste / "apps");
    fs::remove_all(raiz_teste / "fora");
    fs::remove_all(raiz_teste / "home" / "Programas");
    for (const char* pasta : caso.pastas) fs::create_directories(raiz_teste / pasta);
    for (const char* arquivo : caso.arquivos) gravar_texto(raiz_teste / arquivo, "#!/bin/sh\n");

    Json registro = Json::object();
    registro["b"] = json(R"({"versao": "1", "caminho": "{T}/apps/b/b.exe"})");
    if (caso.registro) registro["a"] = json(caso.registro);
    const Json app = json(caso.app);

    const Json r = catalogo::estado_do_app(app, registro);
    EXPECT_EQ(r["estado"], caso.estado);
    EXPECT_EQ(r["versao_instalada"], Json::parse(caso.versao_instalada));
#ifdef _WIN32
    // A home folder from the system comes with "\\": the same path.
    EXPECT_EQ(r["caminho"].is_null(), caso.caminho == nullptr) << r["caminho"];
    if (caso.caminho && r["caminho"].is_string()) {
      EXPECT_EQ(fs::path(r["caminho"].get<std::string>()), fs::path(com_raiz(caso.caminho)));
    }
#else
    EXPECT_EQ(r["caminho"], caso.caminho ? Json(com_raiz(caso.caminho)) : Json());
#endif
    EXPECT_EQ(r["externo"], caso.externo);
    EXPECT_EQ(r["indisponivel_motivo"], caso.motivo ? Json(caso.motivo) : Json());
    EXPECT_EQ(r["id"], "a");

    const std::optional<fs::path> exe = catalogo::executavel_instalado("a", app, registro);
    if (caso.caminho) {
      ASSERT_TRUE(exe.has_value());
      EXPECT_EQ(*exe, fs::path(com_raiz(caso.caminho)));
    } else {
      EXPECT_FALSE(exe.has_value());
    }
  }
  unsetenv("ZV_APPS_DE_FORA");
}

// Names outside ASCII: the record's UTF-8 text finds the file, and the path
// the page gets is that same UTF-8 text (Windows keeps paths in UTF-16, and
// its narrow path text is in the locale's code page).
TEST_F(Catalogo, UmCaminhoComAcentosEAchadoEMostradoComoFoiGravado) {
  const std::string pasta = raiz_teste.generic_string() + "/Jos\u00E9 \u00C1vila/\u65E5\u672C";
  const std::string exe = pasta + "/a\u00E7\u00E3o.exe";
  gravar_texto(plataforma::caminho_do_texto(exe), "x");
  const Json registro{{"a", Json{{"versao", "1.0"}, {"caminho", exe}}}};
  const Json app{{"id", "a"}, {"versao", "1.0"}, {"origem", Json{{"tipo", "url"}}}};
  const Json r = catalogo::estado_do_app(app, registro);
  EXPECT_EQ(r["estado"], "instalado");
  EXPECT_EQ(r["caminho"], exe);

  // Found the same way among the folders an app may already be in.
  const Json adotado{{"id", "a"}, {"instalacoes_existentes", Json::array({exe})}, {"origem", Json{{"tipo", "url"}}}};
  const Json r2 = catalogo::estado_do_app(adotado, Json::object());
  EXPECT_EQ(r2["estado"], "instalado");
  EXPECT_EQ(r2["caminho"], exe);
  EXPECT_EQ(catalogo::expandir(pasta + "/%ZV_NADA%"), plataforma::caminho_do_texto(pasta + "/%ZV_NADA%"));
}

// The whole path, from the files on disk: the registry file and the cache.
TEST_F(Catalogo, BibliotecaJuntaORegistroDoDisco) {
  const fs::path exe = config::apps_dir() / "a" / "a.exe";
  gravar_texto(exe, "x");
  config::gravar_registro(
      Json{{"a", Json{{"versao", "1.0"}, {"caminho", exe.string()}, {"instalado_em", 1}}},
           {"sumiu", Json{{"versao", "1.0"}, {"caminho", (config::apps_dir() / "sumiu" / "s.exe").string()}}}});
  gravar_cache(R"({"apps": [
      {"id": "a", "versao": "1.1", "origem": {"tipo": "url"}},
      {"id": "sumiu", "versao": "1.0", "origem": {"tipo": "url"}},
      {"id": "c", "origem": {"tipo": "indisponivel", "motivo": "Logo."}}]})");
  const Json lista = catalogo::biblioteca();
  ASSERT_EQ(lista.size(), 3u);
  EXPECT_EQ(lista[0]["estado"], "atualizacao");
  EXPECT_EQ(lista[0]["caminho"], exe.string());
  // The registry drops a record whose executable is gone.
  EXPECT_EQ(lista[1]["estado"], "disponivel");
  EXPECT_EQ(lista[1]["versao_instalada"], nullptr);
  EXPECT_EQ(lista[2]["estado"], "indisponivel");
  EXPECT_EQ(lista[2]["indisponivel_motivo"], "Logo.");
}

// ---------------------------------------------------------------- buscar

TEST_F(Catalogo, BuscarDevolveOPrimeiroComOId) {
  gravar_cache(R"({"apps": [{"nome": "sem id"}, {"id": "", "nome": "id vazio"},
                            {"id": "a", "nome": "primeiro", "origem": {"tipo": "url"}},
                            {"id": "a", "nome": "segundo"}, {"id": "A", "nome": "maiuscula"}]})");
  const Json achado = catalogo::buscar("a");
  EXPECT_EQ(achado["nome"], "primeiro");
  EXPECT_EQ(achado["estado"], "disponivel");
  EXPECT_EQ(catalogo::buscar("A")["nome"], "maiuscula");
  for (const char* id : {"b", "", " a", "a "}) {
    SCOPED_TRACE(id);
    try {
      catalogo::buscar(id);
      FAIL() << "deveria falhar";
    } catch (const ZavudivError& e) {
      EXPECT_STREQ(e.what(), "Aplicativo nao encontrado no seu catalogo.");
    }
  }
}

// ---------------------------------------------------------------- the account server as source

// A fake account server whose library answer the test sets, counting the
// library requests it receives. The program reaches it through the real
// account client.
class CatalogoComServidor : public Catalogo {
 protected:
  void SetUp() override {
    Catalogo::SetUp();
    servidor = std::make_unique<teste::ServidorFalso>();
    servidor->post("/auth/biblioteca", [this](const httplib::Request& pedido, httplib::Response& resposta) {
      std::function<void()> durante;
      {
        std::lock_guard<std::mutex> guarda(trava);
        ++pedidos;
        ultimo_corpo = pedido.body;
        resposta.status = status;
        resposta.set_content(corpo, "application/json");
        durante = ao_responder;
      }
      if (durante) durante();
    });
    servidor->iniciar();
    apontar_conta(servidor->url());
    auth_client::_gravar(Json{{"email", "leitor@exemplo.com"}, {"token", "token-da-sessao"}, {"admin", false}});
  }
  void TearDown() override {
    servidor.reset();
    Catalogo::TearDown();
  }

  void responder(int novo_status, const std::string& novo_corpo) {
    std::lock_guard<std::mutex> guarda(trava);
    status = novo_status;
    corpo = novo_corpo;
  }
  void responder_apps(const std::string& apps) { responder(200, R"({"apps": )" + apps + "}"); }
  // What the server does before it answers, set under the lock that the
  // server's threads read it under.
  void antes_de_responder(std::function<void()> acao) {
    std::lock_guard<std::mutex> guarda(trava);
    ao_responder = std::move(acao);
  }
  int perguntas() {
    std::lock_guard<std::mutex> guarda(trava);
    return pedidos;
  }
  Json cache_em_disco() { return Json::parse(ler_texto(dados() / "catalogo-cache.json")); }

  std::unique_ptr<teste::ServidorFalso> servidor;
  std::mutex trava;
  int pedidos = 0;
  int status = 200;
  std::string corpo = R"({"apps": []})";
  std::string ultimo_corpo;
  std::function<void()> ao_responder;
};

TEST_F(CatalogoComServidor, VinteSegundosDeMemoriaEOCacheReescritoACadaResposta) {
  responder_apps(R"([{"id": "a", "versao": "1"}])");
  const auto primeira = catalogo::carregar_apps();
  EXPECT_EQ(perguntas(), 1);
  EXPECT_EQ(Json::parse(ultimo_corpo), Json({{"token", "token-da-sessao"}}));
  EXPECT_EQ(*primeira, json(R"([{"id": "a", "versao": "1"}])"));
  EXPECT_EQ(cache_em_disco(), json(R"({"apps": [{"id": "a", "versao": "1"}]})"));

  responder_apps(R"([{"id": "b"}])");
  // The real clock runs too; the margins leave room for a slow machine.
  relogio::avancar(18.0);
  EXPECT_EQ(catalogo::carregar_apps(), primeira);  // the very list kept, not a copy
  EXPECT_EQ(catalogo::biblioteca()[0]["id"], "a");
  EXPECT_EQ(perguntas(), 1);
  EXPECT_EQ(cache_em_disco(), json(R"({"apps": [{"id": "a", "versao": "1"}]})"));

  relogio::avancar(2.0);  // 20 s after the start of the first call
  EXPECT_EQ(*catalogo::carregar_apps(), json(R"([{"id": "b"}])"));
  EXPECT_EQ(perguntas(), 2);
  EXPECT_EQ(cache_em_disco(), json(R"({"apps": [{"id": "b"}]})"));
  EXPECT_EQ(*primeira, json(R"([{"id": "a", "versao": "1"}])"));  // what a caller holds never changes
}

TEST_F(CatalogoComServidor, QuemChegaDuranteUmaPerguntaEsperaARespostaEmVezDePerguntarDeNovo) {
  responder_apps(R"([{"id": "a"}])");
  catalogo::carregar_apps();
  ASSERT_EQ(perguntas(), 1);
  responder_apps(R"([{"id": "b"}])");
  relogio::avancar(20.0);

  // The answer is held until every caller has asked the server or 3 s pass:
  // callers that each asked would all be counted; callers that wait for the
  // one question under way are not.
  constexpr int CHAMADORES = 6;
  antes_de_responder([this] {
    const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (perguntas() < 1 + CHAMADORES && std::chrono::steady_clock::now() < prazo) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<std::shared_ptr<const Json>> listas(CHAMADORES);
  std::vector<std::thread> fios;
  for (int i = 0; i < CHAMADORES; ++i) fios.emplace_back([&listas, i] { listas[i] = catalogo::carregar_apps(); });
  for (auto& f : fios) f.join();

  EXPECT_EQ(perguntas(), 2);
  for (const auto& lista : listas) {
    ASSERT_TRUE(lista);
    EXPECT_EQ(lista, listas[0]);  // one answer, shared
    EXPECT_EQ(*lista, json(R"([{"id": "b"}])"));
  }
  EXPECT_EQ(cache_em_disco(), json(R"({"apps": [{"id": "b"}]})"));
}

TEST_F(CatalogoComServidor, UmaPerguntaSemRespostaLiberaQuemEsperaComACopiaGuardada) {
  gravar_cache(R"({"apps": [{"id": "guardado"}]})");
  responder(500, "{}");
  constexpr int CHAMADORES = 4;
  antes_de_responder([this] {
    const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (perguntas() < CHAMADORES && std::chrono::steady_clock::now() < prazo) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<std::shared_ptr<const Json>> listas(CHAMADORES);
  std::vector<std::thread> fios;
  for (int i = 0; i < CHAMADORES; ++i) fios.emplace_back([&listas, i] { listas[i] = catalogo::carregar_apps(); });
  for (auto& f : fios) f.join();
  EXPECT_EQ(perguntas(), 1);
  for (const auto& lista : listas) {
    ASSERT_TRUE(lista);
    EXPECT_EQ(*lista, json(R"([{"id": "guardado"}])"));
  }
  // Nothing was kept: the next call asks again.
  antes_de_responder(nullptr);
  responder_apps(R"([{"id": "novo"}])");
  EXPECT_EQ(*catalogo::carregar_apps(), json(R"([{"id": "novo"}])"));
  EXPECT_EQ(perguntas(), 2);
}

TEST_F(CatalogoComServidor, OTempoGuardadoEOAnteriorAPergunta) {
  responder_apps(R"([{"id": "a"}])");
  // The answer takes 10 s: the keep counts from before the question. (The
  // real clock runs too; the margins leave room for a slow machine.)
  antes_de_responder([] { relogio::avancar(10.0); });
  catalogo::carregar_apps();
  antes_de_responder(nullptr);
  relogio::avancar(8.0);  // 18 s after the question
  catalogo::carregar_apps();
  EXPECT_EQ(perguntas(), 1);
  relogio::avancar(2.0);  // 20 s after the question, 10 s after the answer
  catalogo::carregar_apps();
  EXPECT_EQ(perguntas(), 2);
}

TEST_F(CatalogoComServidor, ListaVaziaDoServidorEUmaBibliotecaVazia) {
  gravar_texto(local_dev, R"([{"id": "dev"}])");
  gravar_cache(R"({"apps": [{"id": "velho"}]})");
  responder_apps("[]");
  EXPECT_EQ(catalogo::biblioteca(), Json::array());
  EXPECT_EQ(ler_texto(dados() / "catalogo-cache.json"), config::_texto_json(Json{{"apps", Json::array()}}));
  EXPECT_EQ(cache_em_disco(), json(R"({"apps": []})"));
  // The empty list is kept like any other.
  EXPECT_EQ(catalogo::biblioteca(), Json::array());
  EXPECT_EQ(perguntas(), 1);
}

TEST_F(CatalogoComServidor, ApsAusentesOuNulosSaoUmaListaVazia) {
  for (const char* resposta : {"{}", R"({"apps": null})", ""}) {
    SCOPED_TRACE(resposta);
    catalogo::esquecer_memoria();
    gravar_cache(R"({"apps": [{"id": "velho"}]})");
    responder(200, resposta);
    EXPECT_EQ(*catalogo::carregar_apps(), Json::array());
    EXPECT_EQ(cache_em_disco(), json(R"({"apps": []})"));
  }
}

TEST_F(CatalogoComServidor, SemRespostaValidaServeOCacheEPerguntaTodaVez) {
  struct Caso {
    const char* nome;
    int status;
    const char* corpo;
  };
  const std::vector<Caso> casos = {
      {"sessao recusada", 401, R"({"erro": "sessao_invalida"})"},
      {"erro do servidor", 500, "falhou"},
      {"corpo que nao e JSON", 200, "<html>"},
      {"corpo que nao e objeto", 200, "[1, 2]"},
      {"apps que nao e lista", 200, R"({"apps": {"id": "a"}})"},
      {"apps texto", 200, R"({"apps": "a"})"},
  };
  const std::string cache = R"({"apps": [{"id": "guardado", "z": 1}]})";
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nome);
    catalogo::esquecer_memoria();
    gravar_cache(cache);
    responder(caso.status, caso.corpo);
    const int antes = perguntas();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(*catalogo::carregar_apps(), json(R"([{"id": "guardado", "z": 1}])"));
    }
    EXPECT_EQ(perguntas(), antes + 3);
    EXPECT_EQ(ler_texto(dados() / "catalogo-cache.json"), cache);
  }
}

TEST_F(CatalogoComServidor, ServidorForaDoArServeOCache) {
  gravar_cache(R"({"apps": [{"id": "guardado"}]})");
  sem_servidor_de_contas();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(catalogo::buscar("guardado")["estado"], "indisponivel");
  EXPECT_EQ(perguntas(), 0);
  // Without the cache the development file serves; without both, the error.
  fs::remove(dados() / "catalogo-cache.json");
  gravar_texto(local_dev, R"({"apps": [{"id": "dev"}]})");
  EXPECT_EQ(catalogo::biblioteca()[0]["id"], "dev");
  fs::remove(local_dev);
  EXPECT_THROW(catalogo::carregar_apps(), ZavudivError);
}

// The page is told where the list came from: the account server (now or
// from the memory of its last answer), the kept copy with the time it was
// written (when the server last answered), or the development file.
TEST_F(CatalogoComServidor, FonteDaListaDizDeOndeElaVeioEDeQuando) {
  responder_apps(R"([{"id": "a"}])");
  catalogo::carregar_apps();
  EXPECT_EQ(catalogo::fonte_da_lista(), (Json{{"origem", "conta"}, {"desde", nullptr}}));
  catalogo::carregar_apps();  // from memory: still the server's answer
  EXPECT_EQ(catalogo::fonte_da_lista()["origem"], "conta");

  // The server stops answering: the copy it left, dated by its last write.
  const auto quando = std::chrono::file_clock::now() - std::chrono::hours(30);
  fs::last_write_time(dados() / "catalogo-cache.json", quando);
  const std::int64_t esperado = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(quando).time_since_epoch()).count();
  catalogo::esquecer_memoria();
  responder(500, "falhou");
  EXPECT_EQ(*catalogo::carregar_apps(), json(R"([{"id": "a"}])"));
  EXPECT_EQ(catalogo::fonte_da_lista(), (Json{{"origem", "copia"}, {"desde", esperado}}));

  // No copy: the development file.
  fs::remove(dados() / "catalogo-cache.json");
  gravar_texto(local_dev, R"({"apps": [{"id": "dev"}]})");
  catalogo::carregar_apps();
  EXPECT_EQ(catalogo::fonte_da_lista(), (Json{{"origem", "local"}, {"desde", nullptr}}));

  // The server answers again; and each thread reads its own call's source.
  responder_apps(R"([{"id": "b"}])");
  Json da_outra;
  std::thread([&] {
    fs::remove(local_dev);
    catalogo::carregar_apps();
    da_outra = catalogo::fonte_da_lista();
  }).join();
  EXPECT_EQ(da_outra["origem"], "conta");
  EXPECT_EQ(catalogo::fonte_da_lista()["origem"], "local");
}

TEST_F(CatalogoComServidor, SemSessaoOServidorNaoEPerguntado) {
  auth_client::esquecer_sessao();
  gravar_cache(R"({"apps": [{"id": "da-sessao-anterior"}]})");
  EXPECT_EQ(catalogo::biblioteca()[0]["id"], "da-sessao-anterior");
  EXPECT_EQ(perguntas(), 0);
}

TEST_F(CatalogoComServidor, MemoriaVencidaNuncaEServida) {
  responder_apps(R"([{"id": "do-servidor"}])");
  catalogo::carregar_apps();
  gravar_cache(R"({"apps": [{"id": "do-disco"}]})");
  responder(503, "{}");
  relogio::avancar(20.0);
  EXPECT_EQ(*catalogo::carregar_apps(), json(R"([{"id": "do-disco"}])"));
  EXPECT_EQ(perguntas(), 2);
}

TEST_F(CatalogoComServidor, EsquecerMemoriaFazPerguntarDeNovoEMantemOCache) {
  responder_apps(R"([{"id": "a"}])");
  catalogo::carregar_apps();
  catalogo::esquecer_memoria();
  const std::string cache = ler_texto(dados() / "catalogo-cache.json");
  responder(401, R"({"erro": "sessao_invalida"})");
  EXPECT_EQ(*catalogo::carregar_apps(), json(R"([{"id": "a"}])"));  // from the disk now
  EXPECT_EQ(perguntas(), 2);
  EXPECT_EQ(ler_texto(dados() / "catalogo-cache.json"), cache);
}

TEST_F(CatalogoComServidor, FalhaAoGravarOCacheNaoImpedeALista) {
  gravar_cache(R"({"apps": [{"id": "antigo"}]})");
  const std::string antes = ler_texto(dados() / "catalogo-cache.json");
  plataforma::definir_injetor_de_falhas([](std::string_view operacao, const fs::path&) {
    return operacao == "escrever" ? ENOSPC : 0;
  });
  responder_apps(R"([{"id": "novo"}])");
  EXPECT_EQ(*catalogo::carregar_apps(), json(R"([{"id": "novo"}])"));
  plataforma::definir_injetor_de_falhas(nullptr);
  EXPECT_EQ(ler_texto(dados() / "catalogo-cache.json"), antes);
  // Kept in memory all the same.
  EXPECT_EQ(catalogo::biblioteca()[0]["id"], "novo");
  EXPECT_EQ(perguntas(), 1);
}

TEST_F(CatalogoComServidor, EntradasDoServidorViajamSemMudanca) {
  const std::string apps =
      R"([{"zz": 1, "id": "a", "capa": {"url": "x", "alt": "ç"}, "estado": "falso", "aa": [3, 2, 1],
          "origem": {"tipo": "url", "url": "http://x/a.zip", "extra": true}}])";
  responder_apps(apps);
  const Json lista = catalogo::biblioteca();
  EXPECT_EQ(cache_em_disco()["apps"].dump(), json(apps).dump());
  Json esperado = json(apps)[0];
  esperado["estado"] = "disponivel";
  esperado["versao_instalada"] = nullptr;
  esperado["caminho"] = nullptr;
  esperado["externo"] = false;
  esperado["indisponivel_motivo"] = nullptr;
  EXPECT_EQ(lista[0].dump(), esperado.dump());  // same keys, same order
}

// A list asked for before the memory was dropped (a sign-out or a sign-in as
// someone else in between) is given to its caller but not kept.
TEST_F(CatalogoComServidor, RespostaPedidaAntesDeEsquecerNaoFicaGuardada) {
  responder_apps(R"([{"id": "da-sessao-antiga"}])");
  std::mutex m;
  std::condition_variable cv;
  bool chegou = false, liberado = false;
  antes_de_responder([&] {
    std::unique_lock<std::mutex> l(m);
    chegou = true;
    cv.notify_all();
    cv.wait(l, [&] { return liberado; });
  });
  std::shared_ptr<const Json> obtida;
  std::thread leitor([&] { obtida = catalogo::carregar_apps(); });
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return chegou; }));
  }
  catalogo::esquecer_memoria();
  {
    std::lock_guard<std::mutex> l(m);
    liberado = true;
  }
  cv.notify_all();
  leitor.join();
  ASSERT_TRUE(obtida);
  EXPECT_EQ(*obtida, json(R"([{"id": "da-sessao-antiga"}])"));
  EXPECT_FALSE(fs::exists(dados() / "catalogo-cache.json"));
  antes_de_responder(nullptr);
  responder_apps(R"([{"id": "da-sessao-nova"}])");
  EXPECT_EQ(*catalogo::carregar_apps(), json(R"([{"id": "da-sessao-nova"}])"));
  EXPECT_EQ(perguntas(), 2);
}

TEST_F(CatalogoComServidor, MuitosLeitoresAoMesmoTempo) {
  responder_apps(R"([{"id": "a", "origem": {"tipo": "url"}}, {"id": "b"}])");
  std::atomic<int> erradas{0};
  std::vector<std::thread> leitores;
  for (int t = 0; t < 4; ++t) {
    leitores.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        if (t == 0 && i % 5 == 0) catalogo::esquecer_memoria();
        if (t == 1 && i % 7 == 0) relogio::avancar(catalogo::SEGUNDOS_EM_MEMORIA);
        const Json lista = catalogo::biblioteca();
        if (lista.size() != 2 || lista[0]["estado"] != "disponivel" || catalogo::buscar("b")["id"] != "b") ++erradas;
      }
    });
  }
  for (auto& l : leitores) l.join();
  EXPECT_EQ(erradas.load(), 0);
  EXPECT_GE(perguntas(), 2);
}

}  // namespace
}  // namespace zavudiv
