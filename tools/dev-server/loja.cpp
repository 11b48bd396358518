// The web panel site's two documents: the store list ("/loja.json") with the
// screen pictures it names ("/telas/<nome>.svg"), the purchase pages its links
// lead to ("/comprar/<id>"), and the news list ("/novidades.json").
//
// The store sells apps that the demo account does not hold (and one that it
// does, which the program must leave out); its pictures are named both
// relative to the document and by full address. The news names apps the demo
// account holds, apps of the store, an app nobody knows, and nothing at all.
#include "dev_server.h"

namespace zavudiv::dev_server {

namespace {

struct Tela {
  const char* nome;
  const char* cor;
  const char* letra;
};

constexpr Tela TELAS[] = {
    {"galeria", "#2f7d6d", "G"},
    {"tradutor", "#7a4fb5", "T"},
    {"mapas", "#c0622f", "M"},
    {"notas", "#3b6db3", "N"},
};

std::string svg(const Tela& t) {
  return std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"320\" height=\"180\" viewBox=\"0 0 320 180\">") +
         "<rect width=\"320\" height=\"180\" rx=\"12\" fill=\"" + t.cor + "\"/>" +
         "<rect x=\"24\" y=\"24\" width=\"272\" height=\"18\" rx=\"4\" fill=\"#ffffff\" opacity=\"0.35\"/>" +
         "<text x=\"160\" y=\"130\" font-family=\"sans-serif\" font-size=\"72\" text-anchor=\"middle\" " +
         "fill=\"#ffffff\">" + t.letra + "</text></svg>";
}

Json documento_da_loja(const Estado& estado) {
  const std::string& base = estado.url_base;
  Json itens = Json::array();
  itens.push_back(Json{{"id", "galeria"},
                       {"nome", "Galeria"},
                       {"descricao", "Organize as fotos deste computador em álbuns."},
                       {"preco", "R$ 29,90"},
                       // relative to the document's address
                       {"tela", "telas/galeria.svg"},
                       {"link", base + "/comprar/galeria?plano=anual&origem=app+zavudiv"}});
  itens.push_back(Json{{"id", "tradutor"},
                       {"nome", "Tradutor"},
                       {"descricao", "Traduz textos entre português, inglês e espanhol."},
                       {"preco", "R$ 19,90"},
                       // a full address
                       {"tela", base + "/telas/tradutor.svg"},
                       {"link", base + "/comprar/tradutor"}});
  itens.push_back(Json{{"id", "mapas"},
                       {"nome", "Mapas"},
                       {"descricao", "Mapas que funcionam sem internet. Vendas em breve."},
                       {"tela", "/telas/mapas.svg"}});
  // Held by the demo account: the program leaves it out of the store.
  itens.push_back(Json{{"id", "notas"},
                       {"nome", "Notas"},
                       {"descricao", "Bloco de notas."},
                       {"tela", "telas/notas.svg"},
                       {"link", base + "/comprar/notas"}});
  return Json{{"zavudiv", itens}};
}

Json documento_de_novidades() {
  Json itens = Json::array();
  itens.push_back(Json{{"id", "n-boas-vindas"},
                       {"titulo", "Bem-vindo à Zavudiv"},
                       {"texto", "Seus aplicativos, sempre atualizados, num só lugar."},
                       {"data", "2026-12-01"}});
  itens.push_back(Json{{"id", "n-notas-2"},
                       {"titulo", "Notas 2.0 com busca"},
                       {"texto", "Agora o Notas encontra qualquer anotação em instantes."},
                       {"data", "2026-12-08"},
                       {"app", "notas"}});
  itens.push_back(Json{{"id", "n-galeria"},
                       {"titulo", "Conheça a Galeria"},
                       {"texto", "Álbuns automáticos para as suas fotos & vídeos."},
                       {"data", "2026-12-10"},
                       {"app", "galeria"}});
  // About an app that neither the demo account nor the store has.
  itens.push_back(Json{{"id", "n-fantasma"},
                       {"titulo", "Novidade de um app que ninguém tem"},
                       {"texto", "Aparece no sino, mas não vira aviso na área de trabalho."},
                       {"data", "2026-12-11"},
                       {"app", "fantasma"}});
  return Json{{"novidades", itens}};
}

void pagina_de_compra(const Estado& estado, const httplib::Request& pedido, httplib::Response& resposta) {
  const std::string id = pedido.matches[1];
  const auto email = pedido.has_param("email") ? pedido.get_param_value("email") : std::string();
  anunciar("painel: pagina de compra de " + id + (email.empty() ? " sem e-mail" : " para " + mascarar(email)));
  (void)estado;
  resposta.set_content(
      "<!doctype html><meta charset=\"utf-8\"><title>Compra</title>"
      "<p>Compra de demonstracao. Nenhum pagamento e feito aqui.</p>",
      "text/html; charset=utf-8");
}

}  // namespace

void registrar_loja(httplib::Server& servidor, Estado& estado) {
  servidor.Get("/loja.json", [&estado](const httplib::Request&, httplib::Response& r) {
    r.set_header("Cache-Control", "no-cache");
    r.set_content(documento_da_loja(estado).dump(2, ' ', false), "application/json; charset=utf-8");
  });
  servidor.Get("/novidades.json", [](const httplib::Request&, httplib::Response& r) {
    r.set_header("Cache-Control", "no-cache");
    r.set_content(documento_de_novidades().dump(2, ' ', false), "application/json; charset=utf-8");
  });
  servidor.Get(R"(/telas/([a-z]+)\.svg)", [](const httplib::Request& q, httplib::Response& r) {
    const std::string nome = q.matches[1];
    for (const auto& t : TELAS) {
      if (nome == t.nome) return r.set_content(svg(t), "image/svg+xml");
    }
    r.status = 404;
  });
  servidor.Get(R"(/comprar/([a-z0-9-]+))", [&estado](const httplib::Request& q, httplib::Response& r) {
    pagina_de_compra(estado, q, r);
  });
}

}  // namespace zavudiv::dev_server
