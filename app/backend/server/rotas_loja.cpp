// Store and news routes: the store list, a purchase, the signal that a
// purchase was made, the link to the panel's home page, and the news with
// their read marks and the recently opened apps. Thin adapters over loja.
#include "catalogo.h"
#include "loja.h"
#include "plataforma/plataforma.h"
#include "server/server.h"

namespace zavudiv::server {

namespace {

constexpr const char* MSG_SEM_VENDA = "As vendas desta tavrin abrem em breve.";
constexpr const char* MSG_LINK_PROIBIDO = "Endereco nao permitido.";

void loja_itens(const httplib::Request&, httplib::Response& resposta) {
  responder(resposta, Json{{"itens", loja::itens()}});
}

void comprar(const httplib::Request& pedido, httplib::Response& resposta) {
  const std::string app_id = texto(corpo_json(pedido), "app_id");
  const std::string endereco = loja::link_compra(app_id);
  if (endereco.empty()) return envelope(resposta, MSG_SEM_VENDA, 400);
  // Always the browser, also in native mode: payment pages belong there.
  plataforma::abrir_no_navegador(endereco);
  responder(resposta, Json{{"ok", true}});
}

void abrir_link(const httplib::Request& pedido, httplib::Response& resposta) {
  const Json corpo = corpo_json(pedido);
  std::string url;
  if (auto it = corpo.find("url"); it != corpo.end() && !it->is_null()) {
    url = it->is_string() ? it->get<std::string>() : it->dump();
  }
  std::string sem_barras = url;
  while (!sem_barras.empty() && sem_barras.back() == '/') sem_barras.pop_back();
  // Only the panel's home page: a page that could name any address here
  // would turn this route into an opener of anything.
  if (sem_barras != config::PAINEL) return envelope(resposta, MSG_LINK_PROIBIDO, 400);
  plataforma::abrir_no_navegador(url);
  responder(resposta, Json{{"ok", true}});
}

void ja_comprei(const httplib::Request&, httplib::Response& resposta) {
  catalogo::esquecer_memoria();
  loja::esquecer();
  responder(resposta, Json{{"ok", true}});
}

void novidades(const httplib::Request&, httplib::Response& resposta) {
  Json r = Json::object();
  r["novidades"] = loja::novidades();
  r["recentes"] = loja::recentes();
  r["lidas"] = loja::lidas();
  responder(resposta, r);
}

void novidades_lidas(const httplib::Request& pedido, httplib::Response& resposta) {
  const Json corpo = corpo_json(pedido);
  Json ids = Json::array();
  if (auto it = corpo.find("ids"); it != corpo.end() && it->is_array()) ids = *it;
  loja::marcar_lidas(ids);
  responder(resposta, Json{{"ok", true}});
}

}  // namespace

void registrar_rotas_loja(Rotas& rotas) {
  rotas.get("/api/loja", loja_itens);
  rotas.post("/api/comprar", comprar);
  rotas.post("/api/abrir-link", abrir_link);
  rotas.post("/api/ja-comprei", ja_comprei);
  rotas.get("/api/novidades", novidades);
  rotas.post("/api/novidades-lidas", novidades_lidas);
}

}  // namespace zavudiv::server
