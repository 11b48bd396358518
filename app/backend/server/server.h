// The local API: a loopback HTTP server that serves the interface page, its
// assets and the JSON routes the page calls. Every "/api/" request must carry
// the per-run token that only the page served by this process knows.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <httplib.h>

#include "config.h"
#include "json.h"

namespace zavudiv::server {

inline constexpr const char* CABECALHO_TOKEN = "X-Zavudiv-Token";
inline constexpr const char* MARCADOR_TOKEN = "__ZAVUDIV_TOKEN__";
inline constexpr const char* LOGGER_API = "zavudiv.api";

inline constexpr const char* MSG_SESSAO_ANTIGA =
    "Esta tela é de uma sessão antiga da Zavudiv. Feche esta janela e abra a Zavudiv de novo.";
inline constexpr const char* MSG_NAO_ENCONTRADO = "Recurso nao encontrado.";
inline constexpr const char* MSG_INESPERADO = "Algo deu errado por aqui. Tente de novo.";
// A write that found no room on the disk (or went past the user's quota).
inline constexpr const char* MSG_DISCO_CHEIO = "O disco esta cheio. Libere espaco nele e tente de novo.";
inline constexpr const char* MSG_GRANDE_DEMAIS = "O pedido e grande demais para a Zavudiv (o limite e 1 MB).";

// Largest request body the API reads; larger ones are answered 413.
inline constexpr std::size_t MAX_CORPO = 1048576;

// Sent with the page: its own scripts and styles only, its API on its own
// origin, and no framing by any other page.
inline constexpr const char* POLITICA_DA_PAGINA =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: https: http:; "
    "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

// The per-run token: 43 URL-safe Base64 characters from 32 secure random
// bytes, made once per process. Never written to a file or the log.
const std::string& TOKEN();

// True when the program was started in native mode; set once before the
// server starts.
extern std::atomic<bool> NATIVE;

// A port on 127.0.0.1 that was free a moment ago.
int free_port();

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Route registration that also remembers which methods each path takes, so
// that a known path asked with another method answers 405.
class Rotas {
 public:
  explicit Rotas(httplib::Server& servidor) : servidor_(servidor) {}
  void get(const std::string& caminho, Handler handler);
  void post(const std::string& caminho, Handler handler);

 private:
  httplib::Server& servidor_;
};

// Builds the application for a server that will listen on 127.0.0.1:`porta`.
// The port is needed up front: requests whose Host is not this server's own
// loopback address are refused, so that a foreign host name that resolves to
// 127.0.0.1 cannot read the page and its token.
std::unique_ptr<httplib::Server> create_app(int porta);

// Serves each accepted connection on a thread of its own, up to
// servidor_http::MAX_CONEXOES at once; further connections wait their turn.
void usar_thread_por_pedido(httplib::Server& servidor);

// Helpers for routes.
// The request body as a JSON object; anything else reads as {}.
Json corpo_json(const httplib::Request& pedido);
// A text member of a body, or `padrao` when absent or not text.
std::string texto(const Json& corpo, const char* chave, const std::string& padrao = "");
void responder(httplib::Response& resposta, const Json& corpo, int status = 200);
void _erro(httplib::Response& resposta, const ZavudivError& exc, int status = 400);
void envelope(httplib::Response& resposta, const std::string& mensagem, int status);

// Route groups, one file each (server/rotas_*.cpp), called by create_app.
void registrar_rotas_conta(Rotas& rotas);
void registrar_rotas_biblioteca(Rotas& rotas);
void registrar_rotas_lancador(Rotas& rotas);
void registrar_rotas_loja(Rotas& rotas);

}  // namespace zavudiv::server
