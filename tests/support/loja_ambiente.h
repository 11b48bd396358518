// A stand-in for the web panel site's two documents, served over real HTTP
// on loopback, with the store and news addresses of the program pointed at
// it. The answers can be changed while a test runs; every request is counted.
#pragma once

#include <stdlib.h>

#include <mutex>
#include <string>
#include <utility>

#include "auth_client.h"
#include "json.h"
#include "loja.h"
#include "support/ambiente.h"
#include "support/servidores.h"

namespace zavudiv::teste {

class ComSiteFalso : public AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    site.get("/sub/loja.json", [this](const httplib::Request&, httplib::Response& r) { responder(loja_, r); });
    site.get("/sub/novidades.json", [this](const httplib::Request&, httplib::Response& r) { responder(nov_, r); });
    site.iniciar();
    apontar_site(site.url() + "/sub/loja.json", site.url() + "/sub/novidades.json");
    // No account server: a signed-in library comes from the development catalog.
    sem_servidor_de_contas();
  }
  void TearDown() override {
    unsetenv("ZAVUDIV_LOJA_URL");
    unsetenv("ZAVUDIV_NOVIDADES_URL");
    loja::_reler_urls();
    AmbienteTemporario::TearDown();
  }

  void apontar_site(const std::string& loja_url, const std::string& novidades_url) {
    setenv("ZAVUDIV_LOJA_URL", loja_url.c_str(), 1);
    setenv("ZAVUDIV_NOVIDADES_URL", novidades_url.c_str(), 1);
    loja::_reler_urls();
  }

  // What the site answers from now on.
  void publicar_loja(std::string corpo, int status = 200) { definir(loja_, std::move(corpo), status); }
  void publicar_novidades(std::string corpo, int status = 200) { definir(nov_, std::move(corpo), status); }
  void publicar_loja(const char* corpo, int status = 200) { publicar_loja(std::string(corpo), status); }
  void publicar_novidades(const char* corpo, int status = 200) { publicar_novidades(std::string(corpo), status); }
  // A document holding these items under its key.
  void publicar_loja(const Json& itens) { publicar_loja(Json{{"zavudiv", itens}}.dump()); }
  void publicar_novidades(const Json& itens) { publicar_novidades(Json{{"novidades", itens}}.dump()); }

  int pedidos_de(const std::string& caminho) const {
    int n = 0;
    for (const auto& p : site.pedidos()) n += p.caminho == caminho ? 1 : 0;
    return n;
  }
  int pedidos_da_loja() const { return pedidos_de("/sub/loja.json"); }
  int pedidos_de_novidades() const { return pedidos_de("/sub/novidades.json"); }

  // Signs `email` in as far as this machine can tell (a sealed session file).
  void entrar_como(const std::string& email) {
    auth_client::_gravar(Json{{"email", email}, {"token", "tok-teste"}, {"admin", false}});
  }

  ServidorFalso site;

 private:
  struct Documento {
    std::mutex trava;
    int status = 200;
    std::string corpo = "{}";
  };
  static void definir(Documento& d, std::string corpo, int status) {
    std::lock_guard<std::mutex> g(d.trava);
    d.corpo = std::move(corpo);
    d.status = status;
  }
  static void responder(Documento& d, httplib::Response& r) {
    std::lock_guard<std::mutex> g(d.trava);
    r.status = d.status;
    r.set_content(d.corpo, "application/json");
  }
  Documento loja_;
  Documento nov_;
};

}  // namespace zavudiv::teste
