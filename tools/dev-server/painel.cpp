// The web panel site's sign-in bridge ("/api/entrar-pc"): an app window posts
// the account's session token in a form body, and the panel signs the user in
// and goes on to the page named in "ir".
#include <cctype>
#include <map>

#include "dev_server.h"
#include "http_cliente.h"

namespace zavudiv::dev_server {

namespace {

std::string decodificar(const std::string& texto) { return http_cliente::decodificar_formulario(texto); }

// The fields of an "application/x-www-form-urlencoded" body; the first of a
// repeated name counts.
std::map<std::string, std::string> campos_do_formulario(const std::string& corpo) {
  std::map<std::string, std::string> campos;
  std::size_t inicio = 0;
  while (inicio <= corpo.size()) {
    std::size_t fim = corpo.find('&', inicio);
    if (fim == std::string::npos) fim = corpo.size();
    const std::string par = corpo.substr(inicio, fim - inicio);
    if (!par.empty()) {
      const auto igual = par.find('=');
      const std::string nome = decodificar(par.substr(0, igual));
      const std::string valor = igual == std::string::npos ? "" : decodificar(par.substr(igual + 1));
      campos.emplace(nome, valor);
    }
    inicio = fim + 1;
  }
  return campos;
}

// A path of this site: "/" followed by anything but a second "/" or "\" (which
// would make it an address of another site) and no control characters.
bool caminho_do_site(const std::string& ir) {
  if (ir.empty() || ir[0] != '/') return false;
  if (ir.size() > 1 && (ir[1] == '/' || ir[1] == '\\')) return false;
  for (unsigned char c : ir) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

void pagina_de_recusa(httplib::Response& resposta, int status, const char* texto) {
  resposta.status = status;
  resposta.set_content(std::string("<!doctype html><meta charset=\"utf-8\"><title>Painel</title><p>") + texto +
                           "</p>",
                       "text/html; charset=utf-8");
}

// POST "/api/entrar-pc" with the form fields "token" and "ir".
void entrar_pc(Estado& estado, const httplib::Request& pedido, httplib::Response& resposta) {
  // The token belongs in the form body only; one that came in the address has
  // already been seen by whatever logs addresses.
  const auto interrogacao = pedido.target.find('?');
  if (interrogacao != std::string::npos &&
      campos_do_formulario(pedido.target.substr(interrogacao + 1)).count("token") > 0) {
    return pagina_de_recusa(resposta, 400, "O token nao pode vir no endereco.");
  }
  const std::string tipo = pedido.get_header_value("Content-Type");
  if (tipo.rfind("application/x-www-form-urlencoded", 0) != 0) {
    return pagina_de_recusa(resposta, 400, "Formulario invalido.");
  }
  const auto campos = campos_do_formulario(pedido.body);
  const auto token = campos.find("token");
  const auto ir = campos.find("ir");
  if (token == campos.end() || token->second.empty()) {
    return pagina_de_recusa(resposta, 400, "Formulario invalido.");
  }
  const auto email = estado.email_do_token(token->second);
  if (!email) return pagina_de_recusa(resposta, 401, "Sua sessao expirou. Entre de novo pela Zavudiv.");
  const std::string destino = ir != campos.end() && caminho_do_site(ir->second) ? ir->second : "/";
  anunciar("painel: " + mascarar(*email) + " entrou pela Zavudiv e segue para " + destino);
  resposta.status = 303;
  resposta.set_header("Location", destino);
  resposta.set_header("Cache-Control", "no-store");
}

}  // namespace

void registrar_painel(httplib::Server& servidor, Estado& estado) {
  servidor.Post("/api/entrar-pc",
                [&estado](const httplib::Request& q, httplib::Response& r) { entrar_pc(estado, q, r); });
}

}  // namespace zavudiv::dev_server
