// Routes of the library and of installs: the list of apps with their state,
// starting an install, following it and cancelling it, removing an app and
// moving the apps folder.
#include "catalogo.h"
#include "instalador.h"
#include "lancador.h"
#include "server/server.h"

namespace zavudiv::server {

namespace {

// Stops the app before its folder is replaced. Never fails, and its result is
// not used.
void encerrar_app(const std::string& app_id) { lancador::encerrar(app_id); }

// The ids of the apps that run now, as the launcher lists them.
Json apps_abertos() { return lancador::abertos(); }

Json progresso_ou_nulo(const instalador::ProgressoPtr& progresso) {
  return progresso ? progresso->para_json() : Json(nullptr);
}

void biblioteca(const httplib::Request&, httplib::Response& resposta) {
  Json apps;
  try {
    apps = catalogo::biblioteca();
  } catch (const ZavudivError& e) {
    return _erro(resposta, e, 500);
  }
  const auto atual = instalador::em_andamento();
  Json abertos = apps_abertos();
  responder(resposta, Json{{"apps", std::move(apps)}, {"abertos", std::move(abertos)},
                           {"instalando", progresso_ou_nulo(atual)}});
}

void instalar(const httplib::Request& pedido, httplib::Response& resposta) {
  const std::string app_id = texto(corpo_json(pedido), "app_id");
  // Stopped first, also when the install is then refused.
  encerrar_app(app_id);
  try {
    responder(resposta, Json{{"progresso", instalador::iniciar(app_id)->para_json()}});
  } catch (const ZavudivError& e) {
    _erro(resposta, e, 400);
  }
}

void progresso(const httplib::Request&, httplib::Response& resposta) {
  responder(resposta, Json{{"progresso", progresso_ou_nulo(instalador::em_andamento())}});
}

void cancelar(const httplib::Request&, httplib::Response& resposta) {
  responder(resposta, Json{{"ok", instalador::cancelar()}});
}

void pasta_apps(const httplib::Request& pedido, httplib::Response& resposta) {
  // Checked before anything is released: a refused move changes nothing.
  if (!instalador::_terminou(instalador::em_andamento())) {
    return envelope(resposta, instalador::MSG_INSTALACAO_EM_ANDAMENTO, 400);
  }
  const std::string pasta = texto(corpo_json(pedido), "pasta");
  // Web apps are served from their folders; their servers let go first.
  // Processes the apps run are not stopped here.
  for (const auto& id : apps_abertos()) {
    if (id.is_string()) lancador::fechar(id.get<std::string>());
  }
  try {
    responder(resposta, instalador::escolher_raiz(pasta));
  } catch (const ZavudivError& e) {
    _erro(resposta, e, 400);
  }
}

void desinstalar(const httplib::Request& pedido, httplib::Response& resposta) {
  const std::string app_id = texto(corpo_json(pedido), "app_id");
  lancador::fechar(app_id);
  try {
    instalador::desinstalar(app_id);
  } catch (const ZavudivError& e) {
    return _erro(resposta, e, 400);
  }
  responder(resposta, Json{{"ok", true}});
}

}  // namespace

void registrar_rotas_biblioteca(Rotas& rotas) {
  rotas.get("/api/biblioteca", biblioteca);
  rotas.post("/api/instalar", instalar);
  rotas.get("/api/progresso", progresso);
  rotas.post("/api/cancelar", cancelar);
  rotas.post("/api/pasta-apps", pasta_apps);
  rotas.post("/api/desinstalar", desinstalar);
}

}  // namespace zavudiv::server
