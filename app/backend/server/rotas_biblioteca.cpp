// Routes of the library and of installs: the list of apps with their state,
// starting an install, following it and cancelling it, removing an app and
// moving the apps folder.

#include "catalogo.h"
#include "config.h"
#include "instalador.h"
#include "lancador.h"
#include "loja.h"
#include "server/server.h"

namespace zavudiv::server {

namespace {

// The ids of the apps that run now, as the launcher lists them, apps that an
// earlier run opened included.
Json apps_abertos() { return lancador::abertos(); }

// Everything `iniciar` refuses (an unknown id, an unavailable app, an
// unfinished install, a move of the apps folder, a removal of this app),
// checked before the app is stopped: a refused install leaves a running app
// alone. `iniciar` checks all of it again, since another request may start
// something in between. False when the app's origin cannot give a new folder
// (the install will end in its error), so there is no folder to free either.
bool conferir_instalacao(const std::string& app_id) {
  const Json app = instalador::conferir_inicio(app_id);
  auto origem = app.find("origem");
  if (origem == app.end() || !origem->is_object()) return false;
  auto tipo = origem->find("tipo");
  return tipo != origem->end() && (*tipo == "pasta" || *tipo == "zip" || *tipo == "url");
}

Json progresso_ou_nulo(const instalador::ProgressoPtr& progresso) {
  return progresso ? progresso->para_json() : Json(nullptr);
}

// For each app that can be installed or updated now: the room its install
// needs against the free room of the disk, as the space check weighs it, so
// the page can say so before the user starts.
Json espaco_das_instalacoes(const Json& apps) {
  Json resultado = Json::object();
  for (const Json& app : apps) {
    if (!app.is_object()) continue;
    auto id = app.find("id");
    auto estado = app.find("estado");
    if (id == app.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    if (estado == app.end() || (*estado != catalogo::DISPONIVEL && *estado != catalogo::ATUALIZACAO)) continue;
    Json espaco = instalador::espaco_da_instalacao(app);
    if (!espaco.is_null()) resultado[id->get<std::string>()] = std::move(espaco);
  }
  return resultado;
}

// For each app that can be installed or updated: the bytes an interrupted
// download left that its next install resumes, so the page can show the
// download as paused rather than not started.
Json downloads_guardados(const Json& apps) {
  Json resultado = Json::object();
  for (const Json& app : apps) {
    if (!app.is_object()) continue;
    auto id = app.find("id");
    auto estado = app.find("estado");
    if (id == app.end() || !id->is_string()) continue;
    if (estado == app.end() || (*estado != catalogo::DISPONIVEL && *estado != catalogo::ATUALIZACAO)) continue;
    Json guardado = instalador::download_guardado(app);
    if (!guardado.is_null()) resultado[id->get<std::string>()] = std::move(guardado);
  }
  return resultado;
}

void biblioteca(const httplib::Request&, httplib::Response& resposta) {
  Json apps;
  try {
    apps = catalogo::biblioteca();
  } catch (const ZavudivError& e) {
    return _erro(resposta, e, 500);
  }
  // Read on this thread right after the list: where it came from.
  Json fonte = catalogo::fonte_da_lista();
  const auto atual = instalador::em_andamento();
  lancador::reconhecer_abertos();
  Json abertos = apps_abertos();
  // Added after the keys the page has always read, which keep their values.
  Json fora = catalogo::so_no_registro(apps, config::ler_registro());
  Json espaco = espaco_das_instalacoes(apps);
  Json guardados = downloads_guardados(apps);
  responder(resposta, Json{{"apps", std::move(apps)},
                           {"abertos", std::move(abertos)},
                           {"instalando", progresso_ou_nulo(atual)},
                           {"fora_da_biblioteca", std::move(fora)},
                           {"recentes", loja::recentes()},
                           {"espaco", std::move(espaco)},
                           {"downloads_guardados", std::move(guardados)},
                           {"fonte", std::move(fonte)}});
}

void instalar(const httplib::Request& pedido, httplib::Response& resposta) {
  const std::string app_id = texto(corpo_json(pedido), "app_id");
  try {
    // Its folder is about to be replaced: whoever started the app, it stops
    // first, or the install is refused.
    if (conferir_instalacao(app_id)) lancador::parar_para_trocar(app_id);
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
  try {
    // A target that will be refused releases nothing and leaves no folder.
    if (instalador::conferir_mudanca(pasta)) {
      // Web apps are served from their folders; their servers let go first.
      // Processes the apps run are not stopped here.
      for (const auto& id : apps_abertos()) {
        if (id.is_string()) lancador::fechar(id.get<std::string>());
      }
    }
    responder(resposta, instalador::escolher_raiz(pasta));
  } catch (const ZavudivError& e) {
    _erro(resposta, e, 400);
  }
}

// What a move would do, asked before the user says yes; moves nothing.
void previa_da_pasta(const httplib::Request& pedido, httplib::Response& resposta) {
  const std::string pasta = texto(corpo_json(pedido), "pasta");
  try {
    responder(resposta, instalador::previa_da_mudanca(pasta));
  } catch (const ZavudivError& e) {
    _erro(resposta, e, 400);
  }
}

void desinstalar(const httplib::Request& pedido, httplib::Response& resposta) {
  const std::string app_id = texto(corpo_json(pedido), "app_id");
  try {
    // A removal that will be refused leaves the app's web server running.
    instalador::conferir_remocao(app_id);
    // Its files go: nothing may still run from them (a process that outlived
    // an earlier run of the program included).
    lancador::parar_para_trocar(app_id);
    instalador::desinstalar(app_id);
  } catch (const ZavudivError& e) {
    return _erro(resposta, e, 400);
  }
  responder(resposta, Json{{"ok", true}});
}

constexpr const char* MSG_LIMITE_INVALIDO = "Informe o limite em KB/s com um numero inteiro (0 = sem limite).";

// {"kbps"?} -> {"limite_download_kbps"}: sets the total cap of package
// downloads when "kbps" is given, and answers the cap in force. It applies
// from the next request of a download on, the one under way included.
void limite_download(const httplib::Request& pedido, httplib::Response& resposta) {
  const Json corpo = corpo_json(pedido);
  const auto it = corpo.is_object() ? corpo.find("kbps") : corpo.end();
  if (corpo.is_object() && it != corpo.end() && !it->is_null()) {
    const bool valido = it->is_number_integer() && !(it->is_number_unsigned() && it->get<std::uint64_t>() >
                                                         static_cast<std::uint64_t>(config::LIMITE_DOWNLOAD_MAXIMO)) &&
                        it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= config::LIMITE_DOWNLOAD_MAXIMO;
    if (!valido) return envelope(resposta, MSG_LIMITE_INVALIDO, 400);
    instalador::_gravar_preferencia(config::PREF_LIMITE_DOWNLOAD, it->get<std::int64_t>());
  }
  responder(resposta, Json{{"limite_download_kbps", config::limite_de_download_kbps()}});
}

// What an update of the app will fetch, asked by the page for the label of
// its button; computed on demand and kept for that version, so the library
// answer never waits for it.
void previa_da_atualizacao(const httplib::Request& pedido, httplib::Response& resposta) {
  const std::string app_id = texto(corpo_json(pedido), "app_id");
  try {
    responder(resposta, instalador::previa_da_atualizacao(app_id));
  } catch (const ZavudivError& e) {
    _erro(resposta, e, 400);
  }
}

// Compares the installed files with the installed version's package.
void verificar(const httplib::Request& pedido, httplib::Response& resposta) {
  const std::string app_id = texto(corpo_json(pedido), "app_id");
  try {
    responder(resposta, instalador::verificar_arquivos(app_id));
  } catch (const ZavudivError& e) {
    _erro(resposta, e, 400);
  }
}

// Fetches what is damaged, through the install worker like an install.
void reparar(const httplib::Request& pedido, httplib::Response& resposta) {
  const std::string app_id = texto(corpo_json(pedido), "app_id");
  try {
    // Its folder is about to be replaced, as by an install: the app stops
    // first, whoever started it, or the repair is refused.
    if (conferir_instalacao(app_id)) lancador::parar_para_trocar(app_id);
    responder(resposta, Json{{"progresso", instalador::reparar(app_id)->para_json()}});
  } catch (const ZavudivError& e) {
    _erro(resposta, e, 400);
  }
}

}  // namespace

void registrar_rotas_biblioteca(Rotas& rotas) {
  rotas.post("/api/limite-download", limite_download);
  rotas.post("/api/atualizacao/previa", previa_da_atualizacao);
  rotas.post("/api/verificar", verificar);
  rotas.post("/api/reparar", reparar);
  rotas.get("/api/biblioteca", biblioteca);
  rotas.post("/api/instalar", instalar);
  rotas.get("/api/progresso", progresso);
  rotas.post("/api/cancelar", cancelar);
  rotas.post("/api/pasta-apps", pasta_apps);
  rotas.post("/api/pasta-apps/previa", previa_da_pasta);
  rotas.post("/api/desinstalar", desinstalar);
}

}  // namespace zavudiv::server
