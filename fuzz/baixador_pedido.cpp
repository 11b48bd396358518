// Raw bytes sent to the video service, as any page or program on this
// machine could send them. Whatever arrives, the service answers one
// well-formed HTTP/1.0 answer (or closes without one when nothing came),
// never grants an origin outside its list, keeps its JSON bodies to the
// shapes the panel reads, and writes nothing outside its own folders.
#include <cstdint>
#include <string>

#include "baixador.h"
#include "caixa.h"
#include "config.h"
#include "json.h"

namespace {

namespace fs = std::filesystem;
using zavudiv::Json;

int porta = 0;

const char* const ORIGENS[] = {zavudiv::config::PAINEL, "http://127.0.0.1:8797", "http://localhost:8797"};

fs::path pasta_videos() { return caixa::raiz() / "casa" / "Reelora"; }

std::set<std::string> antes;

// What may change between inputs: saved videos and the download folder.
std::set<std::string> fixos() {
  std::set<std::string> r;
  const std::string videos = pasta_videos().string() + "/";
  const std::string baixados = (caixa::raiz() / "dados").string();
  for (const auto& p : caixa::listar(caixa::raiz())) {
    if (p.compare(0, videos.size(), videos) == 0 || p.compare(0, baixados.size(), baixados) == 0) continue;
    r.insert(p);
  }
  return r;
}

bool origem_conhecida(const std::string& o) {
  for (const char* c : ORIGENS) {
    if (o == c) return true;
  }
  return false;
}

bool ascii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

void conferir_json(const caixa::Resposta& r) {
  EXIGIR(ascii(r.corpo), "JSON com bytes fora do ASCII: %s", r.corpo.c_str());
  const Json corpo = Json::parse(r.corpo, nullptr, false);
  EXIGIR(!corpo.is_discarded() && corpo.is_object(), "corpo que nao e um objeto JSON: %s", r.corpo.c_str());
  const auto* pn = r.cabecalho("Access-Control-Allow-Private-Network");
  EXIGIR(pn != nullptr && *pn == "true", "falta Access-Control-Allow-Private-Network");
  const auto* cc = r.cabecalho("Cache-Control");
  EXIGIR(cc != nullptr && *cc == "no-store", "falta Cache-Control: no-store");
  const auto* tipo = r.cabecalho("Content-Type");
  EXIGIR(tipo != nullptr && *tipo == "application/json", "tipo de resposta JSON errado");
  const auto* origem = r.cabecalho("Access-Control-Allow-Origin");
  // Only an allowed origin gets past the 403: every other JSON answer names it.
  if (r.status == 403) {
    EXIGIR(origem == nullptr, "403 com origem liberada");
    EXIGIR(corpo == Json({{"erro", "origem nao permitida"}}), "403 com corpo errado: %s", r.corpo.c_str());
    return;
  }
  EXIGIR(origem != nullptr, "resposta %d sem Access-Control-Allow-Origin", r.status);
  if (r.status != 200) {
    EXIGIR(corpo.size() == 1 && corpo.contains("erro") && corpo["erro"].is_string(), "erro sem \"erro\": %s",
           r.corpo.c_str());
    return;
  }
  if (corpo.contains("versao")) {
    EXIGIR(corpo == Json({{"ok", true}, {"versao", zavudiv::config::VERSAO}}), "/status errado: %s", r.corpo.c_str());
  } else if (corpo.contains("id")) {
    EXIGIR(corpo.size() == 1 && corpo["id"].is_string() && corpo["id"].get<std::string>().size() == 12,
           "/baixar errado: %s", r.corpo.c_str());
  } else if (corpo.contains("etapa")) {
    EXIGIR(corpo.size() == 6, "/progresso errado: %s", r.corpo.c_str());
  } else {
    EXIGIR(corpo.size() == 3 && corpo.value("ok", false) == true && corpo["caminho"].is_string() &&
               corpo["pasta"].is_string(),
           "resposta 200 desconhecida: %s", r.corpo.c_str());
    const fs::path caminho = corpo["caminho"].get<std::string>();
    EXIGIR(fs::path(corpo["pasta"].get<std::string>()) == pasta_videos(), "pasta errada: %s", r.corpo.c_str());
    EXIGIR(caminho.parent_path() == pasta_videos(), "salvo fora da pasta: %s", r.corpo.c_str());
    EXIGIR(fs::is_regular_file(caminho), "o arquivo salvo nao existe: %s", r.corpo.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  caixa::preparar_ambiente();
  porta = zavudiv::baixador::_servir(0);
  zavudiv::baixador::pasta_de_videos();
  antes = fixos();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  const std::string pedido(reinterpret_cast<const char*>(dados), tamanho);
  const std::string bruta = caixa::conversar(porta, pedido);
  if (pedido.empty()) {
    EXIGIR(bruta.empty(), "resposta a uma conexao sem pedido");
    return 0;
  }
  if (!bruta.empty()) {
    const caixa::Resposta r = caixa::separar(bruta);
    EXIGIR(r.versao == "HTTP/1.0", "versao errada: %s", r.versao.c_str());
    if (const auto* origem = r.cabecalho("Access-Control-Allow-Origin")) {
      EXIGIR(origem_conhecida(*origem), "origem liberada fora da lista: %s", origem->c_str());
    }
    switch (r.status) {
      case 204:
        EXIGIR(r.corpo.empty(), "204 com corpo");
        break;
      case 400:
      case 501:
        // The framing refusals are plain text; a 400 of a route is JSON.
        if (r.cabecalho("Content-Type") != nullptr && *r.cabecalho("Content-Type") == "application/json") {
          conferir_json(r);
        } else {
          EXIGIR(r.cabecalho("Access-Control-Allow-Origin") == nullptr, "texto simples com origem liberada");
        }
        break;
      case 200:
      case 403:
      case 404:
      case 409:
        conferir_json(r);
        break;
      default:
        caixa::falhar("status inesperado %d", r.status);
    }
  } else {
    // Without an answer the only acceptable cause is a save that could not
    // be written; this sandbox always can, so silence is a fault.
    caixa::falhar("o servico fechou sem responder a %zu bytes", tamanho);
  }

  const auto depois = fixos();
  for (const auto& p : depois) EXIGIR(antes.count(p) == 1, "apareceu fora das pastas do servico: %s", p.c_str());
  std::error_code e;
  for (const auto& entrada : fs::directory_iterator(pasta_videos(), e)) fs::remove_all(entrada.path(), e);
  return 0;
}
