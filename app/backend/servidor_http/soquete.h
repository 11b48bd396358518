// The raw socket calls of the loopback server, all of them, one
// implementation per system (soquete_posix.cpp, soquete_win32.cpp). Nothing
// else of servidor_local.cpp speaks to the system's sockets.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <httplib.h>

namespace zavudiv::servidor_http::soquete {

// Waits up to `ms` milliseconds until `s` can be read, or written; true when
// it can (or the connection broke, which the next read or write then
// reports).
bool esperar_leitura(socket_t s, int ms);
bool esperar_escrita(socket_t s, int ms);

// Waits up to `ms` milliseconds until any of `soquetes` can be read (or has
// broken); `prontos[i]` tells which.
void esperar_qualquer(const std::vector<socket_t>& soquetes, std::vector<char>& prontos, int ms);

// One send and one receive, as the system does them (a broken connection
// never raises a signal). Bytes moved, 0 when the peer closed, -1 on failure.
ssize_t enviar(socket_t s, const char* origem, std::size_t quanto);
ssize_t receber(socket_t s, char* destino, std::size_t quanto);

// What has arrived, without waiting: bytes read, 0 when the peer closed the
// connection, -1 when it broke; `nada` is set when simply nothing was there.
ssize_t receber_sem_esperar(socket_t s, char* destino, std::size_t quanto, bool& nada);

// True when the peer has already ended the connection (or reset it) without
// sending a byte, as a probe that only checks that the port answers does.
// Never waits.
bool par_ja_saiu(socket_t s);

// The address and port of the peer, and of this end.
void par(socket_t s, std::string& ip, int& porta);
void local(socket_t s, std::string& ip, int& porta);

// TCP_NODELAY on an accepted connection.
void sem_atraso(socket_t s);

// A longer queue of connections waiting to be accepted, on a socket that
// already listens (where the system cannot change it, the queue stays).
void fila_de_escuta(socket_t escuta, int tamanho);

void fechar(socket_t s);

// Closes a connection whose peer may still be sending: the answer already
// written goes out whole and the peer sees the end of it, then what it still
// sends is read and dropped (up to `limite` bytes, for at most `ms`
// milliseconds), so that the close does not reset the connection before the
// peer has read the answer.
void fechar_drenando(socket_t s, std::size_t limite, int ms);

// Something that a wait on sockets also watches, so that another thread can
// end the wait at once: `leitura()` goes among the sockets waited for, and
// becomes readable after `despertar()` until `esvaziar()`.
class Despertador {
 public:
  Despertador();
  ~Despertador();
  Despertador(const Despertador&) = delete;
  Despertador& operator=(const Despertador&) = delete;

  socket_t leitura() const { return leitura_; }
  void despertar() const;
  void esvaziar() const;

 private:
  socket_t leitura_ = INVALID_SOCKET;
  socket_t escrita_ = INVALID_SOCKET;
};

}  // namespace zavudiv::servidor_http::soquete
