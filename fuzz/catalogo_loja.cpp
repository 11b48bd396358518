// The documents the program takes from outside: the catalog (here as the
// catalog file, read as a cache or development catalog is) and the store and
// news lists of the web panel site (served by a loopback stand-in, read over
// HTTP as the real ones are). Whatever they hold, the library keeps one entry
// per catalog entry with its state, the store and news keep exactly their
// well-formed items, the copies on disk read back as what was kept, and none
// of it throws where the program promises it never fails.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "caixa.h"
#include "catalogo.h"
#include "config.h"
#include "json.h"
#include "loja.h"
#include "plataforma/plataforma.h"

namespace {

namespace fs = std::filesystem;
using zavudiv::Json;

std::mutex trava;
std::string documento;  // what the stand-in site answers, for both lists
int porta_site = 0;

fs::path arquivo_catalogo() { return caixa::raiz() / "catalogo.json"; }

void conferir_catalogo() {
  const std::optional<Json> lido = zavudiv::catalogo::_do_arquivo(arquivo_catalogo());
  zavudiv::catalogo::esquecer_memoria();
  Json biblioteca;
  try {
    biblioteca = zavudiv::catalogo::biblioteca();
  } catch (const zavudiv::ZavudivError& e) {
    EXIGIR(!lido, "catalogo legivel recusado: %s", e.what());
    EXIGIR(std::string(e.what()) == zavudiv::catalogo::MSG_SEM_BIBLIOTECA, "mensagem errada: %s", e.what());
    return;
  }
  EXIGIR(lido.has_value() && lido->is_array(), "biblioteca sem catalogo legivel");
  EXIGIR(biblioteca.is_array() && biblioteca.size() == lido->size(), "biblioteca com %zu de %zu entradas",
         biblioteca.size(), lido->size());
  static const char* const CINCO[] = {"estado", "versao_instalada", "caminho", "externo", "indisponivel_motivo"};
  for (std::size_t i = 0; i < lido->size(); ++i) {
    const Json& entrada = (*lido)[i];
    const Json& app = biblioteca[i];
    EXIGIR(app.is_object(), "entrada %zu da biblioteca nao e objeto", i);
    // The entry's own keys first, in order, then the five of this machine.
    std::vector<std::string> esperadas;
    if (entrada.is_object()) {
      for (auto it = entrada.begin(); it != entrada.end(); ++it) {
        bool substituida = false;
        for (const char* k : CINCO) substituida = substituida || it.key() == k;
        if (!substituida) esperadas.push_back(it.key());
      }
    }
    for (const char* k : CINCO) esperadas.emplace_back(k);
    std::vector<std::string> chaves;
    for (auto it = app.begin(); it != app.end(); ++it) chaves.push_back(it.key());
    EXIGIR(chaves == esperadas, "chaves da entrada %zu fora de ordem: %s", i, app.dump().c_str());
    const Json& estado = app["estado"];
    EXIGIR(estado == "disponivel" || estado == "instalado" || estado == "atualizacao" || estado == "indisponivel",
           "estado desconhecido: %s", estado.dump().c_str());
    EXIGIR(app["externo"].is_boolean(), "externo que nao e booleano");
    EXIGIR(app["indisponivel_motivo"].is_null() || app["indisponivel_motivo"].is_string(), "motivo estranho");
    // Every id the catalog names can be found, as its first entry.
    if (entrada.is_object() && entrada.contains("id") && entrada["id"].is_string()) {
      const std::string id = entrada["id"].get<std::string>();
      if (!zavudiv::config::id_seguro(id)) continue;
      const Json achado = zavudiv::catalogo::buscar(id);
      EXIGIR(achado.value("id", Json()) == entrada["id"], "buscar(%s) achou outro app", id.c_str());
    }
  }
}

// The store's copy of a list: every item an object with a non-empty text
// under `chave` and a "tela" that is text when present.
void conferir_itens(const Json& lista, const char* chave) {
  EXIGIR(lista.is_array(), "lista que nao e array");
  for (const auto& item : lista) {
    EXIGIR(item.is_object(), "item que nao e objeto: %s", item.dump().c_str());
    EXIGIR(item.contains(chave) && item[chave].is_string() && !item[chave].get<std::string>().empty(),
           "item sem \"%s\": %s", chave, item.dump().c_str());
    if (item.contains("tela")) EXIGIR(item["tela"].is_string(), "tela que nao e texto");
  }
}

// What the site's document should give: nullopt when the program must
// refuse the whole download.
std::optional<Json> itens_esperados(const char* lista, const char* chave) {
  const Json doc = zavudiv::ler_json(documento, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find(lista);
  if (it == doc.end()) return Json::array();
  if (!it->is_array()) return std::nullopt;
  Json r = Json::array();
  for (const auto& item : *it) {
    if (!item.is_object()) continue;
    auto v = item.find(chave);
    if (v == item.end() || !v->is_string() || v->get<std::string>().empty()) continue;
    r.push_back(item);
  }
  return r;
}

void conferir_loja() {
  zavudiv::loja::esquecer();
  const std::optional<Json> esperado = itens_esperados("zavudiv", "id");
  Json lista;
  try {
    lista = zavudiv::loja::_baixar();
  } catch (const std::exception& e) {
    EXIGIR(!esperado, "lista da loja bem formada recusada: %s", e.what());
    return;
  }
  EXIGIR(esperado.has_value(), "lista da loja mal formada aceita");
  conferir_itens(lista, "id");
  EXIGIR(lista.size() == esperado->size(), "loja com %zu de %zu itens", lista.size(), esperado->size());
  for (std::size_t i = 0; i < lista.size(); ++i) {
    EXIGIR(lista[i]["id"] == (*esperado)[i]["id"], "item %zu da loja trocado", i);
    const Json& tela = (*esperado)[i].value("tela", Json());
    if (!tela.is_string()) continue;
    const std::string antes = tela.get<std::string>();
    const std::string depois = lista[i]["tela"].get<std::string>();
    if (antes.empty() || antes.rfind("http", 0) == 0) {
      EXIGIR(depois == antes, "tela absoluta mudou: %s -> %s", antes.c_str(), depois.c_str());
    } else if (antes.find(':') == std::string::npos) {
      // A reference without a scheme takes the list's own.
      EXIGIR(depois.rfind("http:", 0) == 0, "tela relativa sem endereco absoluto: %s -> %s", antes.c_str(),
             depois.c_str());
    }
  }
  // The copy on disk reads back as the list (the site now down).
  const Json copia = zavudiv::ler_json(caixa::ler(zavudiv::loja::loja_path()), false);
  EXIGIR(copia == lista, "loja.json difere da lista baixada");
  // Never fails: the whole list, the filtered one, and each purchase address.
  const Json todos = zavudiv::loja::_todos();
  conferir_itens(todos, "id");
  const Json itens = zavudiv::loja::itens();
  conferir_itens(itens, "id");
  // Only web addresses are ever offered for a purchase: whatever else a
  // link holds gives none.
  for (const auto& item : lista) {
    const std::string endereco = zavudiv::loja::link_compra(item["id"].get<std::string>());
    if (endereco.empty()) continue;
    // The opener's own rule: "http://" or "https://" in any case ("Https"
    // is kept as the store wrote it), and no space or control character.
    EXIGIR(zavudiv::plataforma::endereco_web(endereco), "endereco de compra que nao e da web: %s", endereco.c_str());
  }
}

void conferir_novidades() {
  zavudiv::loja::_reler_urls();
  const std::optional<Json> esperado = itens_esperados("novidades", "titulo");
  const Json lista = zavudiv::loja::novidades();
  conferir_itens(lista, "titulo");
  if (esperado) {
    EXIGIR(lista.size() == esperado->size(), "novidades com %zu de %zu itens", lista.size(), esperado->size());
    const Json copia = zavudiv::ler_json(caixa::ler(zavudiv::loja::novidades_path()), false);
    EXIGIR(copia == lista, "novidades.json difere da lista baixada");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  caixa::preparar_ambiente();
  static httplib::Server site;
  site.Get(R"(/(loja|novidades)\.json)", [](const httplib::Request&, httplib::Response& r) {
    std::lock_guard<std::mutex> g(trava);
    r.set_content(documento, "application/json");
  });
  porta_site = site.bind_to_any_port("127.0.0.1");
  if (porta_site <= 0) caixa::falhar("o site de mentira nao abriu");
  std::thread([] { site.listen_after_bind(); }).detach();
  const std::string base = "http://127.0.0.1:" + std::to_string(porta_site);
  ::setenv("ZAVUDIV_LOJA_URL", (base + "/loja.json").c_str(), 1);
  ::setenv("ZAVUDIV_NOVIDADES_URL", (base + "/novidades.json").c_str(), 1);
  zavudiv::loja::_reler_urls();
  zavudiv::catalogo::_usar_catalogo_local(arquivo_catalogo());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  FuzzedDataProvider fdp(dados, tamanho);
  const int qual = fdp.ConsumeIntegralInRange(0, 2);
  const std::string texto = fdp.ConsumeRemainingBytesAsString();
  if (qual == 0) {
    caixa::escrever(arquivo_catalogo(), texto);
    conferir_catalogo();
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(trava);
    documento = texto;
  }
  if (qual == 1) {
    conferir_loja();
  } else {
    conferir_novidades();
  }
  return 0;
}
