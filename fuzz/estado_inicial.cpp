// The small state files of the data folder are read at start and on every
// screen, and any of them may be damaged (a cut write of an older version, a
// disk error, a hand edit). Whatever one holds, its reader gives a value of
// the shape its callers use, never throws, and the next change through the
// program's own operations writes a file that reads back with that change
// and with what was there before.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "auth_client.h"
#include "caixa.h"
#include "catalogo.h"
#include "config.h"
#include "json.h"
#include "loja.h"

namespace {

namespace fs = std::filesystem;
using zavudiv::Json;
namespace config = zavudiv::config;
namespace loja = zavudiv::loja;


void conferir_registro() {
  const Json registro = config::ler_registro();
  EXIGIR(registro.is_object(), "registro que nao e objeto");
  // The library reads it against the catalog without failing.
  const Json biblioteca = zavudiv::catalogo::biblioteca();
  EXIGIR(biblioteca.is_array() && biblioteca.size() == 2, "biblioteca sem as duas entradas do catalogo");
  for (const auto& app : biblioteca) {
    const Json& estado = app["estado"];
    EXIGIR(estado.is_string(), "estado que nao e texto");
  }
  // A change keeps every record that was read.
  config::alterar_registro([](Json& r) { r["fuzz-novo"] = Json{{"versao", "1"}}; });
  const Json depois = config::ler_registro();
  EXIGIR(depois.is_object() && depois.contains("fuzz-novo"), "o registro perdeu a mudanca");
  for (auto it = registro.begin(); it != registro.end(); ++it) {
    if (it.key() == "fuzz-novo") continue;
    EXIGIR(depois.contains(it.key()) && depois[it.key()] == it.value(), "o registro perdeu %s", it.key().c_str());
  }
}

void conferir_sessao() {
  namespace auth = zavudiv::auth_client;
  const Json estado = auth::estado();
  EXIGIR(estado.is_object() && estado.size() == 4, "estado da sessao sem forma: %s", estado.dump().c_str());
  EXIGIR(estado["email"].is_null() || estado["email"].is_string(), "email estranho");
  EXIGIR(estado["ultimo_email"].is_null() || estado["ultimo_email"].is_string(), "ultimo_email estranho");
  EXIGIR(estado["admin"].is_boolean(), "admin que nao e booleano");
  // A session needs a token sealed here (which no input can forge) or the
  // plain "token" of an older file, which only counts without a sealed one.
  if (const auto token = auth::token()) {
    const Json bruto = zavudiv::ler_json(caixa::ler(config::sessao_path()), false);
    EXIGIR(bruto.is_object() && !bruto.contains("token_protegido") && bruto.value("token", Json()) == *token,
           "sessao aceita sem um token valido: %s", bruto.dump().c_str());
  }
  // Signing out keeps the last e-mail and ends the session.
  const Json antes = estado["ultimo_email"];
  auth::esquecer_sessao();
  EXIGIR(!auth::token().has_value(), "sessao continua depois de sair");
  const Json arquivo = zavudiv::ler_json(caixa::ler(config::sessao_path()), false);
  EXIGIR(!arquivo.is_object() || (!arquivo.contains("token") && !arquivo.contains("token_protegido")),
         "um token ficou no disco depois de sair: %s", arquivo.dump().c_str());
  const Json depois = auth::estado();
  EXIGIR(depois["email"].is_null(), "email continua depois de sair");
  EXIGIR(depois["ultimo_email"] == antes, "sair perdeu o ultimo e-mail: %s -> %s", antes.dump().c_str(),
         depois["ultimo_email"].dump().c_str());
}

void conferir_recentes() {
  const Json antes = loja::recentes();
  EXIGIR(antes.is_object(), "recentes que nao e objeto");
  for (auto it = antes.begin(); it != antes.end(); ++it) EXIGIR(it->is_number(), "recente que nao e numero");
  loja::marcar_aberto("demo");
  const Json depois = loja::recentes();
  EXIGIR(depois.contains("demo") && depois["demo"].is_number(), "o app aberto nao ficou nos recentes");
  for (auto it = antes.begin(); it != antes.end(); ++it) {
    if (it.key() == "demo") continue;
    EXIGIR(depois.contains(it.key()) && depois[it.key()] == it.value(), "recentes perdeu %s", it.key().c_str());
  }
}

void conferir_lidas() {
  const Json antes = loja::lidas();
  // Read as stored: a hand-edited file may hold anything inside its array.
  EXIGIR(antes.is_array(), "lidas que nao e array");
  loja::marcar_lidas(Json::array({"fuzz-lida", 7}));
  const Json depois = loja::lidas();
  EXIGIR(depois.is_array() && depois.size() <= loja::MAXIMO_DE_LIDAS, "lidas sem forma depois de marcar");
  bool tem_texto = false;
  bool tem_numero = false;
  for (const auto& id : depois) {
    EXIGIR(id.is_string(), "marca que nao e texto depois de marcar");
    tem_texto = tem_texto || id == "fuzz-lida";
    tem_numero = tem_numero || id == "7";
  }
  EXIGIR(tem_texto && tem_numero, "as marcas novas nao ficaram: %s", depois.dump().c_str());
}

void conferir_copias() {
  // The site is down: the copies on disk are what the screens get.
  loja::esquecer();
  loja::_reler_urls();
  for (const Json& lista : {loja::_todos(), loja::itens(), loja::novidades()}) {
    EXIGIR(lista.is_array(), "lista que nao e array");
    for (const auto& item : lista) EXIGIR(item.is_object(), "item que nao e objeto");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  caixa::preparar_ambiente();
  const Json catalogo = Json::array({{{"id", "demo"}, {"versao", "1.0.0"}, {"executavel", "demo.sh"},
                                      {"origem", {{"tipo", "pasta"}, {"caminho", "/nao/existe"}}}},
                                     {{"id", "outro"}, {"versao", "2"}, {"executavel", "x"}}});
  caixa::escrever(caixa::raiz() / "catalogo.json", catalogo.dump());
  zavudiv::catalogo::_usar_catalogo_local(caixa::raiz() / "catalogo.json");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados_fuzz, std::size_t tamanho) {
  FuzzedDataProvider fdp(dados_fuzz, tamanho);
  const int qual = fdp.ConsumeIntegralInRange(0, 6);
  const std::string texto = fdp.ConsumeRemainingBytesAsString();
  zavudiv::catalogo::esquecer_memoria();
  switch (qual) {
    case 0:
      caixa::escrever(config::registro_path(), texto);
      conferir_registro();
      break;
    case 1: {
      caixa::escrever(config::preferencias_path(), texto);
      EXIGIR(config::ler_preferencias().is_object(), "preferencias que nao sao objeto");
      fs::remove(config::preferencias_path());
      break;
    }
    case 2:
      caixa::escrever(config::sessao_path(), texto);
      conferir_sessao();
      break;
    case 3:
      caixa::escrever(loja::recentes_path(), texto);
      conferir_recentes();
      break;
    case 4:
      caixa::escrever(loja::lidas_path(), texto);
      conferir_lidas();
      break;
    case 5: {
      // A damaged cache falls back to the catalog beside the program.
      caixa::escrever(zavudiv::catalogo::catalogo_cache_path(), texto);
      const Json biblioteca = zavudiv::catalogo::biblioteca();
      EXIGIR(biblioteca.is_array(), "biblioteca que nao e array");
      fs::remove(zavudiv::catalogo::catalogo_cache_path());
      break;
    }
    default:
      caixa::escrever(loja::loja_path(), texto);
      caixa::escrever(loja::novidades_path(), texto);
      conferir_copias();
      break;
  }
  return 0;
}
