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
//   library's defaults (5 and 5), which stalled clients under load.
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

// Use it wherever an httplib::Server would be made:
//   auto servidor = std::make_shared<server::ServidorLocal>();
// Everything else (routes, bind_to_port, listen_after_bind, stop) is the
// library's. The same-user check and TCP_NODELAY hold whatever task queue is
// set afterwards; the bounded queue and the deeper listen queue come with the
// default `new_task_queue` that the constructor sets.
class ServidorLocal : public httplib::Server {
 public:
  ServidorLocal();

 private:
  bool process_and_close_socket(socket_t sock) override;
};

// A task queue of at most `maximo` threads, made on demand and ended after a
// while without work; further tasks wait in order. When no thread can be
// made, the task waits for a running one, or runs on the caller's thread
// when none runs. `shutdown` lets the queued tasks run and waits for them.
httplib::TaskQueue* nova_fila_limitada(std::size_t maximo = MAX_CONEXOES);

}  // namespace zavudiv::server
