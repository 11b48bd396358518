// The socket side of the program's small hand-written servers: a listening
// socket on 127.0.0.1 and the connections it accepts, read and written with a
// time-out so that a silent peer never holds a thread for good.
#pragma once

#include <cstddef>
#include <string_view>

namespace zavudiv::plataforma {

// Listens on 127.0.0.1:`porta` (0: a port the system picks) with the options
// of opcoes_de_escuta, so a port that another socket listens on fails with
// "address in use" instead of being shared. Throws std::system_error.
int escutar_local(int porta);

// The local port of a socket.
int porta_do_socket(int socket);

// Closes a socket that no Conexao owns (a listening one).
void fechar_socket(int socket);

// Waits for the next connection on a listening socket. -1 when the listening
// socket itself failed.
int aceitar(int escuta);

// Names the calling thread (as tools that list threads show it).
void nomear_thread(const char* nome);

// How many more files and sockets this process may open right now: its limit
// of open descriptors less those it holds. A server that holds connections
// of its own keeps some of these in reserve for the rest of the program.
long descritores_livres();

// One accepted connection; closed when the object goes away.
class Conexao {
 public:
  // Each read and write gives up after `segundos` without progress.
  Conexao(int socket, double segundos);
  ~Conexao();
  Conexao(const Conexao&) = delete;
  Conexao& operator=(const Conexao&) = delete;

  int socket() const { return socket_; }
  // Changes how long each read and write may wait without progress.
  void definir_espera(double segundos);
  // Up to `n` bytes: the count, 0 at the end of the peer's data, -1 on an
  // error or a time-out.
  long ler(char* destino, std::size_t n);
  // The whole of `dados`; false when the peer is gone or too slow.
  bool escrever(std::string_view dados);
  // Stops sending, then reads and drops what the peer still sends (at most
  // `limite` bytes, for at most about a second): closing a socket with unread
  // bytes resets the connection, and the answer already sent could be lost.
  void encerrar(std::size_t limite);

 private:
  int socket_;
};

}  // namespace zavudiv::plataforma
