// Request bodies of the local API's POST routes, sent with the page's token
// over a real connection, as the page sends them. Whatever the body holds, a
// route answers 200 or its 400 envelope (never the 500 of an unexpected
// failure), every answer carries the API's headers, the read routes still
// answer well afterwards (no state file was left unreadable), and nothing
// outside the program's own folders changes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "caixa.h"
#include "catalogo.h"
#include "config.h"
#include "json.h"
#include "server/server.h"

namespace {

namespace fs = std::filesystem;
using zavudiv::Json;

int porta = 0;

// "/api/entrar" and "/api/redefinir" are left out: each derives the password
// key (600000 rounds, in which OpenSSL allocates on every round), and under
// AddressSanitizer one call takes many seconds. Their bodies go through the
// same reading as "/api/esqueci", which is here.
const char* const ROTAS[] = {
    "/api/esqueci",     "/api/sair",        "/api/instalar",   "/api/cancelar",      "/api/pasta-apps",
    "/api/desinstalar", "/api/abrir",       "/api/abrir-pasta", "/api/fechar",       "/api/comprar",
    "/api/abrir-link",  "/api/ja-comprei",  "/api/novidades-lidas",
};
const char* const TIPOS[] = {"application/json", "application/json; charset=utf-8", "application/vnd.x+json",
                             "text/plain", ""};

fs::path fora() { return caixa::raiz() / "fora"; }
// Where a move of the apps folder may go: "@/" in a body's "pasta" stands for
// this folder. A move is real, so no other target is ever sent.
fs::path destinos() { return caixa::raiz() / "destinos"; }

std::string pedido(const std::string& metodo, const std::string& rota, const std::string& tipo,
                   const std::string& corpo) {
  std::string p = metodo + " " + rota + " HTTP/1.1\r\n";
  p += "Host: 127.0.0.1:" + std::to_string(porta) + "\r\n";
  p += std::string(zavudiv::server::CABECALHO_TOKEN) + ": " + zavudiv::server::TOKEN() + "\r\n";
  p += "Connection: close\r\n";
  if (!tipo.empty()) p += "Content-Type: " + tipo + "\r\n";
  if (metodo == "POST") p += "Content-Length: " + std::to_string(corpo.size()) + "\r\n";
  return p + "\r\n" + corpo;
}

Json conferir(const std::string& rota, const std::string& bruta) {
  EXIGIR(!bruta.empty(), "%s nao respondeu", rota.c_str());
  const caixa::Resposta r = caixa::separar(bruta);
  EXIGIR(r.status == 200 || r.status == 400, "%s respondeu %d: %s", rota.c_str(), r.status, r.corpo.c_str());
  const auto* nosniff = r.cabecalho("X-Content-Type-Options");
  EXIGIR(nosniff != nullptr && *nosniff == "nosniff", "%s sem nosniff", rota.c_str());
  const auto* cache = r.cabecalho("Cache-Control");
  EXIGIR(cache != nullptr && *cache == "no-store", "%s sem no-store", rota.c_str());
  const auto* tipo = r.cabecalho("Content-Type");
  EXIGIR(tipo != nullptr && tipo->rfind("application/json", 0) == 0, "%s sem tipo JSON", rota.c_str());
  const Json corpo = Json::parse(r.corpo, nullptr, false);
  EXIGIR(corpo.is_object(), "%s: corpo que nao e objeto: %s", rota.c_str(), r.corpo.c_str());
  if (r.status == 400) {
    EXIGIR(corpo.size() == 1 && corpo.contains("error") && corpo["error"].is_string() &&
               !corpo["error"].get<std::string>().empty(),
           "%s: envelope de erro errado: %s", rota.c_str(), r.corpo.c_str());
  }
  return corpo;
}

// A "pasta" that is not under destinos() must never reach the route.
bool mudanca_confinada(std::string& corpo, const std::string& tipo) {
  if (tipo.find("json") == std::string::npos) return true;
  Json j = zavudiv::ler_json(corpo, false);
  if (j.is_discarded() || !j.is_object()) return true;
  auto it = j.find("pasta");
  if (it == j.end() || !it->is_string()) return true;
  std::string pasta = it->get<std::string>();
  if (pasta.rfind("@/", 0) != 0) return false;
  const fs::path alvo = (destinos() / pasta.substr(2)).lexically_normal();
  const std::string base = destinos().string() + "/";
  if (alvo.string().compare(0, base.size(), base) != 0 || pasta.find('\0') != std::string::npos) return false;
  *it = alvo.string();
  corpo = j.dump();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  caixa::preparar_ambiente();
  // A catalog of this sandbox: one app whose local folder lacks its
  // executable, so an install runs through the whole job and ends in its
  // error, and no program is ever started.
  const fs::path origem = caixa::raiz() / "origem-demo";
  caixa::escrever(origem / "leia.txt", "demo");
  const Json catalogo = {{"apps",
                          {{{"id", "demo"},
                            {"nome", "Demo"},
                            {"versao", "1.0.0"},
                            {"executavel", "falta.sh"},
                            {"origem", {{"tipo", "pasta"}, {"caminho", origem.string()}}}}}}};
  caixa::escrever(caixa::raiz() / "catalogo.json", catalogo.dump());
  zavudiv::catalogo::_usar_catalogo_local(caixa::raiz() / "catalogo.json");
  caixa::escrever(fora() / "canario.txt", "nao me toque");
  caixa::escrever(caixa::raiz() / "dados" / "canario.txt", "nao me toque");
  fs::create_directories(destinos());

  porta = zavudiv::server::free_port();
  static std::unique_ptr<httplib::Server> app = zavudiv::server::create_app(porta);
  if (!app->bind_to_port("127.0.0.1", porta)) caixa::falhar("a API nao abriu a porta %d", porta);
  std::thread([] { app->listen_after_bind(); }).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  FuzzedDataProvider fdp(dados, tamanho);
  std::string rota = fdp.PickValueInArray(ROTAS);
  const std::string tipo = fdp.PickValueInArray(TIPOS);
  std::string corpo = fdp.ConsumeRemainingBytesAsString();
  if (rota == "/api/pasta-apps" && !mudanca_confinada(corpo, tipo)) rota = "/api/fechar";

  conferir(rota, caixa::conversar(porta, pedido("POST", rota, tipo, corpo)));

  // The read routes still answer, with their shapes.
  const Json sessao = conferir("/api/sessao", caixa::conversar(porta, pedido("GET", "/api/sessao", "", "")));
  EXIGIR(sessao.contains("situacao") && sessao["pasta_apps"].is_string(), "sessao sem forma: %s",
         sessao.dump().c_str());
  const Json novidades =
      conferir("/api/novidades", caixa::conversar(porta, pedido("GET", "/api/novidades", "", "")));
  EXIGIR(novidades["lidas"].is_array() && novidades["recentes"].is_object() && novidades["novidades"].is_array(),
         "novidades sem forma: %s", novidades.dump().c_str());
  for (const auto& id : novidades["lidas"]) EXIGIR(id.is_string(), "marca de leitura que nao e texto");
  EXIGIR(novidades["lidas"].size() <= 300, "%zu marcas de leitura", novidades["lidas"].size());
  const Json biblioteca =
      conferir("/api/biblioteca", caixa::conversar(porta, pedido("GET", "/api/biblioteca", "", "")));
  EXIGIR(biblioteca["apps"].is_array() && biblioteca["apps"].size() == 1, "biblioteca sem forma: %s",
         biblioteca.dump().c_str());

  EXIGIR(caixa::ler(fora() / "canario.txt") == "nao me toque", "arquivo fora do programa mudou");
  EXIGIR(caixa::ler(caixa::raiz() / "dados" / "canario.txt") == "nao me toque", "arquivo vizinho dos dados mudou");
  EXIGIR(fs::exists(caixa::raiz() / "origem-demo" / "leia.txt"), "a origem do app sumiu");
  return 0;
}
