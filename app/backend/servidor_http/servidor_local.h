// The HTTP server the program's loopback servers are built on: the local API
// and the web-app servers (the video service reads its one request per
// connection itself). A module of its own, below both the routes (server/)
// and the launcher, which only build on it; its raw socket calls are kept
// together in one block of servidor_local.cpp. It differs from the
// library's plain server in what it lets in and how long it makes a client
// wait:
// - a connection from a process of another user of the computer is closed
//   before a byte of its request is read;
// - every accepted connection has TCP_NODELAY, so that the last piece of an
//   answer is not held back until the client acknowledges the first one
//   (about 40 ms per answer on a kept-alive connection without it);
// - a connection waits for its next request without holding a thread: one
//   thread of the server (the "portaria") watches every such connection and
//   hands it to a serving thread only once the request's line and headers
//   have all arrived, so that slow or silent peers never take the threads
//   that the page's requests need; the line and headers must arrive within
//   SEGUNDOS_CABECALHO of their first byte, or the connection closes;
// - requests are served by a bounded set of threads with a queue, and a
//   thread that cannot be created never ends the program;
// - a deeper listen queue and longer kept-alive connections than the
//   library's defaults (5 and 5), which stalled clients under load;
// - no part of a request's body is ever read as a request of its own: when
//   an answer is given before the body was read (a refusal, a route that
//   does not read it), the rest of a body of known length within the limit
//   is read and dropped first; any other such answer (a body over the limit,
//   or whose length cannot be trusted) closes the connection;
// - a body longer than the limit is refused with 413 from its announced
//   length, before any of it is read; the limit is 1 MiB unless set;
// - a request head that breaks HTTP/1.1 framing (a line ended by a bare LF
//   or holding a bare CR, a folded header line, a blank before a header's
//   colon; see enquadramento.h) is answered 400 and its connection closed,
//   judged on the raw bytes before the library, which is lenient about
//   them, parses anything.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <httplib.h>

namespace zavudiv::servidor_http {

// Connections waiting to be accepted.
inline constexpr int FILA_DE_ESCUTA = 512;
// Requests served at the same time; more wait in the queue.
inline constexpr std::size_t MAX_CONEXOES = 128;
// Requests on one kept-alive connection, and its idle time in seconds.
inline constexpr std::size_t PEDIDOS_POR_CONEXAO = 1000;
inline constexpr time_t SEGUNDOS_OCIOSA = 5;
// Time for a request's line and headers, from their first byte.
inline constexpr int SEGUNDOS_CABECALHO = 10;
// Longest request line and headers taken.
inline constexpr std::size_t MAX_CABECALHO = 65536;
// The body limit when the server sets none of its own.
inline constexpr std::size_t MAX_CORPO_PADRAO = 1048576;
// How long, and how much, a connection closed with part of a body unread
// goes on taking (and dropping) of what its peer still sends, so that the
// close does not cut off the answer before the peer has read it (a client
// commonly reads the answer only once its whole body is sent).
inline constexpr int MS_DRENANDO = 1000;
inline constexpr std::size_t MAX_DRENADO = 4 * MAX_CORPO_PADRAO;

// One accepted connection, and the thread where connections wait for their
// next request: both private to servidor_local.cpp.
class Conexao;
class Portaria;

// Use it wherever an httplib::Server would be made:
//   auto servidor = std::make_shared<servidor_http::ServidorLocal>();
// Everything else (routes, bind_to_port, listen_after_bind, stop) is the
// library's. The pre- and post-routing hooks set through this class run
// inside the server's own (which is why they are set here and not on an
// httplib::Server reference). The same-user check, TCP_NODELAY and the
// waiting without a thread hold whatever task queue is set afterwards (that
// queue then only runs the short hand-over of each new connection); the
// deeper listen queue comes with the default `new_task_queue`.
class ServidorLocal : public httplib::Server {
 public:
  ServidorLocal();
  ~ServidorLocal() override;

  ServidorLocal& set_pre_routing_handler(HandlerWithResponse gancho);
  ServidorLocal& set_post_routing_handler(Handler gancho);

 private:
  friend class Portaria;

  bool process_and_close_socket(socket_t sock) override;
  // Serves the requests of `conexao` whose heads have arrived; hands it back
  // to the portaria to wait for the next one.
  void atender(const std::shared_ptr<Conexao>& conexao);

  HandlerWithResponse antes_de_rotear_;
  Handler depois_de_rotear_;
  std::unique_ptr<Portaria> portaria_;
};

// A task queue of at most `maximo` threads, made on demand and ended after a
// while without work; further tasks wait in order. When no thread can be
// made, the task waits for a running one, or runs on the caller's thread
// when none runs. `shutdown` lets the queued tasks run and waits for them.
httplib::TaskQueue* nova_fila_limitada(std::size_t maximo = MAX_CONEXOES);

}  // namespace zavudiv::servidor_http
