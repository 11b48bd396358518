// Account routes: the page's access to the session (read the state, sign in,
// reset the password, sign out). Thin adapters over auth_client.
#include "auth_client.h"
#include "baixador.h"
#include "catalogo.h"
#include "plataforma/caminho.h"
#include "server/server.h"

namespace zavudiv::server {

namespace {

namespace auth = auth_client;

void sessao(const httplib::Request&, httplib::Response& resposta) {
  const Json estado = auth::estado();
  const bool ativo = auth::token().has_value();
  Json r = Json::object();
  r["situacao"] = ativo ? "ativo" : "sem_conta";
  r["email"] = estado.at("email");
  r["ultimo_email"] = estado.at("ultimo_email");
  r["admin"] = estado.at("admin");
  r["versao"] = config::VERSAO;
  r["nativo"] = NATIVE.load();
  r["pasta_apps"] = plataforma::texto_do_caminho(config::apps_dir());
  r["servico_de_videos"] = baixador::estado();
  responder(resposta, r);
}

void entrar(const httplib::Request& pedido, httplib::Response& resposta) {
  const Json corpo = corpo_json(pedido);
  const std::string email = texto(corpo, "email");
  const std::string senha = texto(corpo, "senha");
  // Whatever happens next, the library of the previous account must not be
  // shown to the next one.
  catalogo::esquecer_memoria();
  try {
    Json r = auth::entrar(email, senha);
    // A library read that began while the sign-in was on its way still
    // carried the previous session: its answer must not be kept either.
    catalogo::esquecer_memoria();
    responder(resposta, r);
  } catch (const ZavudivError& e) {
    _erro(resposta, e);
  }
}

void esqueci(const httplib::Request& pedido, httplib::Response& resposta) {
  const Json corpo = corpo_json(pedido);
  try {
    const int minutos = auth::esqueci(texto(corpo, "email"));
    Json r = Json::object();
    r["ok"] = true;
    r["minutos"] = minutos;
    responder(resposta, r);
  } catch (const ZavudivError& e) {
    _erro(resposta, e);
  }
}

void redefinir(const httplib::Request& pedido, httplib::Response& resposta) {
  const Json corpo = corpo_json(pedido);
  try {
    auth::redefinir(texto(corpo, "email"), texto(corpo, "codigo"), texto(corpo, "senha"));
    responder(resposta, Json{{"ok", true}});
  } catch (const ZavudivError& e) {
    _erro(resposta, e);
  }
}

void sair(const httplib::Request&, httplib::Response& resposta) {
  // The session ends in this run even when the disk refuses to let go of its
  // file; the user is then told what is left to do.
  try {
    auth::esquecer_sessao();
  } catch (const ZavudivError& e) {
    catalogo::esquecer_memoria();
    return _erro(resposta, e);
  }
  catalogo::esquecer_memoria();
  responder(resposta, Json{{"ok", true}});
}

}  // namespace

void registrar_rotas_conta(Rotas& rotas) {
  rotas.get("/api/sessao", sessao);
  rotas.post("/api/entrar", entrar);
  rotas.post("/api/esqueci", esqueci);
  rotas.post("/api/redefinir", redefinir);
  rotas.post("/api/sair", sair);
}

}  // namespace zavudiv::server
