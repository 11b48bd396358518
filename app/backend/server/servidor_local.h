// The HTTP server every loopback server of the program is built on: the
// local API, the web-app servers and the video service. It differs from the
// library's plain server in what it lets in and how long it makes a client
// wait:
// - a connection from a process of another user of the computer is closed
//   before a byte of its request is read;
// - every accepted connection has TCP_NODELAY, so that the last piece of an
//   answer is not held back until the client acknowledges the first one
//   (about 40 ms per answer on a kept-alive connection without it);
// - connections are served by a bounded set of threads with a queue, and a
//   thread that cannot be created never ends the program;
// - a deeper listen queue and longer kept-alive connections than the
//   library's defaults (5 and 5), which stalled clients under load;
// - no part of a request's body is ever read as a request of its own: when
//   an answer is given before the body was read (a refusal, a route that
//   does not read it), the rest of a body of known length within the limit
//   is read and dropped first; any other such answer (a body over the limit,
//   or whose length cannot be trusted) closes the connection;
// - a body longer than the limit is refused with 413 from its announced
//   length, before any of it is read; the limit is 1 MiB unless set.
#pragma once

#include <cstddef>
#include <functional>

#include <httplib.h>

namespace zavudiv::server {

// Connections waiting to be accepted.
inline constexpr int FILA_DE_ESCUTA = 512;
// Connections served at the same time; more wait in the queue.
inline constexpr std::size_t MAX_CONEXOES = 128;
// Requests on one kept-alive connection, and its idle time in seconds.
inline constexpr std::size_t PEDIDOS_POR_CONEXAO = 1000;
inline constexpr time_t SEGUNDOS_OCIOSA = 5;
// The body limit when the server sets none of its own.
inline constexpr std::size_t MAX_CORPO_PADRAO = 1048576;
// How long, and how much, a connection closed with part of a body unread
// goes on taking (and dropping) of what its peer still sends, so that the
// close does not cut off the answer before the peer has read it (a client
// commonly reads the answer only once its whole body is sent).
inline constexpr int MS_DRENANDO = 1000;
inline constexpr std::size_t MAX_DRENADO = 4 * MAX_CORPO_PADRAO;

// Use it wherever an httplib::Server would be made:
//   auto servidor = std::make_shared<server::ServidorLocal>();
// Everything else (routes, bind_to_port, listen_after_bind, stop) is the
// library's. The pre- and post-routing hooks set through this class run
// inside the server's own (which is why they are set here and not on an
// httplib::Server reference). The same-user check and TCP_NODELAY hold whatever task queue is
// set afterwards; the bounded queue and the deeper listen queue come with the
// default `new_task_queue` that the constructor sets.
class ServidorLocal : public httplib::Server {
 public:
  ServidorLocal();

  ServidorLocal& set_pre_routing_handler(HandlerWithResponse gancho);
  ServidorLocal& set_post_routing_handler(Handler gancho);

 private:
  bool process_and_close_socket(socket_t sock) override;

  HandlerWithResponse antes_de_rotear_;
  Handler depois_de_rotear_;
};

// A task queue of at most `maximo` threads, made on demand and ended after a
// while without work; further tasks wait in order. When no thread can be
// made, the task waits for a running one, or runs on the caller's thread
// when none runs. `shutdown` lets the queued tasks run and waits for them.
httplib::TaskQueue* nova_fila_limitada(std::size_t maximo = MAX_CONEXOES);

}  // namespace zavudiv::server
