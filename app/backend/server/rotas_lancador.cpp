// Routes that open, list, close and show installed apps.
#include "lancador.h"
#include "loja.h"
#include "server/server.h"

namespace zavudiv::server {

namespace {

void abrir(const httplib::Request& pedido, httplib::Response& resposta) {
  const std::string app_id = texto(corpo_json(pedido), "app_id");
  // Declared outside the try because recording comes after it: what `marcar_aberto` throws goes to
  // the server's exception handler, not to this catch.
  Json resultado;
  try {
    resultado = lancador::abrir(app_id);
  } catch (const ZavudivError& e) {
    // A failed open is not recorded.
    return _erro(resposta, e, 400);
  }
  // Recorded also when the app was already open.
  loja::marcar_aberto(app_id);
  responder(resposta, resultado);
}

// No try here: a failure reaches the server's exception handler.
void abertos(const httplib::Request&, httplib::Response& resposta) {
  responder(resposta, Json{{"abertos", lancador::abertos()}});
}

void fechar(const httplib::Request& pedido, httplib::Response& resposta) {
  const std::string app_id = texto(corpo_json(pedido), "app_id");
  try {
    // False is no failure: the answer still carries ok true, and only `encerrou` tells the two
    // cases apart.
    const bool encerrou = lancador::encerrar(app_id);
    responder(resposta, Json{{"ok", true}, {"encerrou", encerrou}});
  } catch (const ZavudivError& e) {
    _erro(resposta, e, 400);
  }
}

void abrir_pasta(const httplib::Request& pedido, httplib::Response& resposta) {
  const std::string app_id = texto(corpo_json(pedido), "app_id");
  try {
    lancador::abrir_pasta(app_id);
    responder(resposta, Json{{"ok", true}});
  } catch (const ZavudivError& e) {
    _erro(resposta, e, 400);
  }
}

}  // namespace

// Registering also records the methods each path takes, so a GET of /api/abrir with a valid token
// is answered 405 before `abrir` could run.
void registrar_rotas_lancador(Rotas& rotas) {
  rotas.post("/api/abrir", abrir);
  rotas.get("/api/abertos", abertos);
  rotas.post("/api/fechar", fechar);
  rotas.post("/api/abrir-pasta", abrir_pasta);
}

}  // namespace zavudiv::server
