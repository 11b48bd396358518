// The account's library ("/auth/biblioteca").
//
// For now the apps of each account are read from "biblioteca.json" of the
// server's data folder: {"<normalized e-mail>": [catalog entries, ...]}. An
// account without an entry holds no apps.
#include "config.h"
#include "dev_server.h"

namespace zavudiv::dev_server {

namespace {

// POST "/auth/biblioteca" {"token"} -> {"apps": [...]}; 401 for a session
// this server does not know.
void biblioteca(Estado& estado, const httplib::Request& pedido, httplib::Response& resposta) {
  auto corpo = corpo_objeto(pedido);
  auto token = corpo ? texto(*corpo, "token") : std::nullopt;
  auto email = token ? estado.email_do_token(*token) : std::nullopt;
  if (!email) return recusar(resposta, 401, "sessao_invalida");
  Json todas = config::_ler_json(estado.dados / "biblioteca.json", Json::object());
  Json apps = Json::array();
  if (todas.is_object()) {
    auto it = todas.find(*email);
    if (it != todas.end() && it->is_array()) apps = *it;
  }
  responder(resposta, Json{{"apps", apps}});
}

}  // namespace

void registrar_biblioteca(httplib::Server& servidor, Estado& estado) {
  servidor.Post("/auth/biblioteca",
                [&estado](const httplib::Request& q, httplib::Response& r) { biblioteca(estado, q, r); });
}

}  // namespace zavudiv::dev_server
