#include "server/server.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "plataforma/caminho.h"
#include "plataforma/cripto.h"
#include "plataforma/erros.h"
#include "plataforma/leitura.h"
#include "plataforma/plataforma.h"
#include "plataforma/rede.h"
#include "registro_log.h"
#include "servidor_http/servidor_local.h"

namespace zavudiv::server {

std::atomic<bool> NATIVE{false};

namespace {

std::string base64_url(const unsigned char* dados, std::size_t tamanho) {
  std::string padrao = plataforma::base64(std::string_view(reinterpret_cast<const char*>(dados), tamanho));
  for (char& c : padrao) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!padrao.empty() && padrao.back() == '=') padrao.pop_back();
  return padrao;
}

// Paths of the API with the methods each takes. Filled while the application
// is built, only read afterwards.
std::map<std::string, std::set<std::string>>& metodos_por_caminho() {
  static std::map<std::string, std::set<std::string>> tabela;
  return tabela;
}

std::mutex trava_pagina;
std::optional<std::string> pagina;  // the prepared index page, once read

bool comeca_com(const std::string& texto, const std::string& prefixo) {
  return texto.compare(0, prefixo.size(), prefixo) == 0;
}

std::string minusculas(std::string texto) {
  std::transform(texto.begin(), texto.end(), texto.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return texto;
}

bool token_confere(const httplib::Request& pedido) {
  if (!pedido.has_header(CABECALHO_TOKEN)) return false;
  const std::string valor = pedido.get_header_value(CABECALHO_TOKEN);
  const std::string& esperado = TOKEN();
  if (valor.size() != esperado.size()) return false;
  // Constant time, so the token cannot be guessed a character at a time.
  return plataforma::iguais_em_tempo_constante(valor.data(), esperado.data(), esperado.size());
}

// Exactly one Host header naming this server's own loopback address. With two,
// whichever one a check reads, another part of the chain may read the other.
// A browser leaves out the port when it is the default one, 80.
bool host_confere(const httplib::Request& pedido, int porta) {
  if (pedido.get_header_value_count("Host") != 1) return false;
  const std::string host = minusculas(pedido.get_header_value("Host"));
  const std::string sufixo = ":" + std::to_string(porta);
  if (host == "127.0.0.1" + sufixo || host == "localhost" + sufixo) return true;
  return porta == 80 && (host == "127.0.0.1" || host == "localhost");
}

void substituir_todos(std::string& texto, const std::string& de, const std::string& para) {
  for (std::size_t pos = texto.find(de); pos != std::string::npos; pos = texto.find(de, pos + para.size())) {
    texto.replace(pos, de.size(), para);
  }
}

class ErroInterno : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void index(const httplib::Request&, httplib::Response& resposta) {
  std::string pronta;
  {
    std::lock_guard<std::mutex> guarda(trava_pagina);
    if (pagina) pronta = *pagina;
  }
  if (pronta.empty()) {
    std::string lida;
    const auto arquivo = config::frontend_dir() / "index.html";
    if (!plataforma::ler_arquivo(arquivo, lida)) {
      throw ErroInterno("nao consegui ler " + plataforma::texto_do_caminho(arquivo));
    }
    substituir_todos(lida, MARCADOR_TOKEN, TOKEN());
    std::lock_guard<std::mutex> guarda(trava_pagina);
    if (!pagina) pagina = std::move(lida);
    pronta = *pagina;
  }
  // Never shown inside another site's frame, where a hidden page could take
  // the user's clicks (sign out, install). Only the page's own files run or
  // style it; pictures of the apps may come from anywhere.
  resposta.set_header("Content-Security-Policy", POLITICA_DA_PAGINA);
  resposta.set_header("X-Frame-Options", "DENY");
  resposta.set_content(pronta, "text/html; charset=utf-8");
}

const char* tipo_do_arquivo(const config::fs::path& caminho) {
  static const std::map<std::string, const char*> tipos = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".webp", "image/webp"},
      {".ico", "image/x-icon"},              {".woff", "font/woff"},
      {".woff2", "font/woff2"},              {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"}, {".map", "application/json"},
  };
  auto it = tipos.find(minusculas(caminho.extension().string()));
  return it == tipos.end() ? "application/octet-stream" : it->second;
}

void assets(const httplib::Request& pedido, httplib::Response& resposta) {
  namespace fs = config::fs;
  const std::string pedido_relativo = pedido.matches.size() > 1 ? std::string(pedido.matches[1]) : "";
  // A decoded NUL ("%00") cuts the name short for the system while the path
  // arithmetic below still sees the rest.
  if (pedido_relativo.find('\0') != std::string::npos) return envelope(resposta, MSG_NAO_ENCONTRADO, 404);
  std::error_code erro;
  const fs::path base = fs::weakly_canonical(config::frontend_dir() / "assets", erro);
  if (erro) return envelope(resposta, MSG_NAO_ENCONTRADO, 404);
  const fs::path alvo = fs::weakly_canonical(base / plataforma::caminho_do_texto(pedido_relativo), erro);
  // Inside the base by whole components: "assets2/x" shares the letters of
  // "assets" but is another folder. Compared in the generic form, where "/"
  // separates on every system (Windows paths come back with backslashes).
  const std::string base_texto = base.generic_string() + "/";
  if (erro || !comeca_com(alvo.generic_string(), base_texto) || !fs::is_regular_file(alvo, erro)) {
    return envelope(resposta, MSG_NAO_ENCONTRADO, 404);
  }
  std::string conteudo;
  if (!plataforma::ler_arquivo(alvo, conteudo)) return envelope(resposta, MSG_NAO_ENCONTRADO, 404);
  resposta.set_header("Cache-Control", "no-cache");
  resposta.set_content(std::move(conteudo), tipo_do_arquivo(alvo));
}

void inesperado(const httplib::Request&, httplib::Response& resposta, std::exception_ptr falha) {
  try {
    std::rethrow_exception(falha);
  } catch (const ZavudivError& e) {
    _erro(resposta, e, 400);
  } catch (const std::system_error& e) {
    if (!plataforma::disco_cheio(e.code())) {
      registro_log::erro(LOGGER_API, "erro inesperado", registro_log::tipo_de(e) + ": " + e.what());
      return envelope(resposta, MSG_INESPERADO, 500);
    }
    // A write that found no room, on any route: every state file goes
    // through a temporary file, so the old one is whole, and the user can do
    // something about it.
    registro_log::aviso(LOGGER_API, std::string("disco cheio: ") + e.what());
    envelope(resposta, MSG_DISCO_CHEIO, 400);
  } catch (const std::exception& e) {
    registro_log::erro(LOGGER_API, "erro inesperado", registro_log::tipo_de(e) + ": " + e.what());
    envelope(resposta, MSG_INESPERADO, 500);
  } catch (...) {
    registro_log::erro(LOGGER_API, "erro inesperado", "falha sem descricao");
    envelope(resposta, MSG_INESPERADO, 500);
  }
}

// A request with neither "Content-Length" nor "Transfer-Encoding" has no body
// (HTTP/1.1 message framing). The library instead reads a POST without them
// until the peer closes the connection, so a client that waits for the answer
// (curl -XPOST with no data) sat through the read time-out and got 400 before
// any route ran. Stating the empty length lets the route run with an empty
// body, which reads as {}. The request object is the library's own, not a
// const one, so writing its headers here is sound.
void marcar_corpo_ausente_como_vazio(const httplib::Request& pedido) {
  if (pedido.has_header("Content-Length") || pedido.has_header("Transfer-Encoding")) return;
  const_cast<httplib::Request&>(pedido).set_header("Content-Length", "0");
}

}  // namespace

const std::string& TOKEN() {
  static const std::string token = [] {
    unsigned char bytes[32];
    plataforma::bytes_aleatorios(bytes, sizeof bytes);
    return base64_url(bytes, sizeof bytes);
  }();
  return token;
}

int free_port() { return plataforma::porta_livre(); }

void Rotas::get(const std::string& caminho, Handler handler) {
  metodos_por_caminho()[caminho].insert("GET");
  metodos_por_caminho()[caminho].insert("HEAD");
  servidor_.Get(caminho, std::move(handler));
}

void Rotas::post(const std::string& caminho, Handler handler) {
  metodos_por_caminho()[caminho].insert("POST");
  servidor_.Post(caminho, std::move(handler));
}

Json corpo_json(const httplib::Request& pedido) {
  // Only "application/json" (and "application/...+json") bodies count; the
  // parameters after ";" do not matter.
  std::string mime;
  for (char c : pedido.get_header_value("Content-Type")) {
    if (c == ';') break;
    if (!std::isspace(static_cast<unsigned char>(c))) {
      mime.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  const bool e_json = mime == "application/json" ||
                      (comeca_com(mime, "application/") && mime.size() > 17 &&
                       mime.compare(mime.size() - 5, 5, "+json") == 0);
  if (!e_json || pedido.body.empty()) return Json::object();
  Json corpo = ler_json(pedido.body, false);
  if (corpo.is_discarded() || !corpo.is_object()) return Json::object();
  return corpo;
}

std::string texto(const Json& corpo, const char* chave, const std::string& padrao) {
  auto it = corpo.find(chave);
  if (it == corpo.end() || !it->is_string()) return padrao;
  return it->get<std::string>();
}

void responder(httplib::Response& resposta, const Json& corpo, int status) {
  resposta.status = status;
  resposta.set_content(corpo.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void envelope(httplib::Response& resposta, const std::string& mensagem, int status) {
  responder(resposta, Json{{"error", mensagem}}, status);
}

void _erro(httplib::Response& resposta, const ZavudivError& exc, int status) {
  envelope(resposta, exc.what(), status);
}

void usar_thread_por_pedido(httplib::Server& servidor) {
  servidor.new_task_queue = [] { return servidor_http::nova_fila_limitada(servidor_http::MAX_CONEXOES); };
}

std::unique_ptr<httplib::Server> create_app(int porta) {
  // Same-user connections only, TCP_NODELAY, a bounded set of threads (one
  // per connection up to the cap, so that a route waiting on the network
  // never holds up the page's other requests), and a listen socket that sees
  // a busy port as busy rather than share it.
  auto app = std::make_unique<servidor_http::ServidorLocal>();
  // No route takes more than a small JSON object.
  app->set_payload_max_length(MAX_CORPO);
  Rotas rotas(*app);

  app->set_pre_routing_handler([porta](const httplib::Request& pedido, httplib::Response& resposta) {
    marcar_corpo_ausente_como_vazio(pedido);
    if (!host_confere(pedido, porta)) {
      envelope(resposta, MSG_SESSAO_ANTIGA, 403);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (comeca_com(pedido.path, "/api/") && !token_confere(pedido)) {
      envelope(resposta, MSG_SESSAO_ANTIGA, 403);
      return httplib::Server::HandlerResponse::Handled;
    }
    // A known path asked with a method it does not take.
    const auto& tabela = metodos_por_caminho();
    auto it = tabela.find(pedido.path);
    bool metodo_errado = it != tabela.end() && it->second.count(pedido.method) == 0;
    if (!metodo_errado && comeca_com(pedido.path, "/assets/") && pedido.method != "GET" &&
        pedido.method != "HEAD") {
      metodo_errado = true;
    }
    if (metodo_errado) {
      envelope(resposta, MSG_NAO_ENCONTRADO, 405);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Errors of the framework itself (no route: 404) come here with an empty
  // body; answers that already carry an envelope pass through untouched.
  app->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& resposta) {
        if (!resposta.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        // A body over the limit is no missing resource: the page says why.
        envelope(resposta, resposta.status == 413 ? MSG_GRANDE_DEMAIS : MSG_NAO_ENCONTRADO, resposta.status);
        return httplib::Server::HandlerResponse::Handled;
      }));

  app->set_exception_handler(inesperado);

  app->set_post_routing_handler([](const httplib::Request&, httplib::Response& resposta) {
    resposta.set_header("X-Content-Type-Options", "nosniff");
    if (!resposta.has_header("Cache-Control")) resposta.set_header("Cache-Control", "no-store");
  });

  rotas.get("/", index);
  app->Get("/assets/(.+)", assets);
  registrar_rotas_conta(rotas);
  registrar_rotas_biblioteca(rotas);
  registrar_rotas_lancador(rotas);
  registrar_rotas_loja(rotas);

  return app;
}

}  // namespace zavudiv::server
