/*
 * Wraps poll, send, recv and the pipe calls so that the server sees plain results: a bool, a byte
 * count, or -1. Calls that a signal interrupts in waiting, sending or receiving are repeated here,
 * so callers never meet EINTR from them. The functions keep no state between calls; only a
 * Despertador owns descriptors, the two ends of its pipe. Its read end goes into esperar_qualquer
 * beside the connections, and the woken thread calls esvaziar before waiting again, or the next
 * wait would return at once.
 */
#include "servidor_http/soquete.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace zavudiv::servidor_http::soquete {

namespace {

// Waits up to `ms` milliseconds for `eventos` on `s`; true when they came
// (or the connection broke, which the next read or write then reports).
bool esperar(socket_t s, short eventos, int ms) {
  pollfd p{s, eventos, 0};
  int r;
  while ((r = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  // poll reports errors and hang-ups even when not asked for, so a broken connection also counts
  // as ready.
  return r > 0;
}

void endereco_e_porta(const sockaddr_storage& s, std::string& ip, int& porta) {
  char texto[INET6_ADDRSTRLEN] = "";
  if (s.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(s);
    ::inet_ntop(AF_INET, &v4.sin_addr, texto, sizeof texto);
    porta = ntohs(v4.sin_port);
  } else if (s.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(s);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, texto, sizeof texto);
    porta = ntohs(v6.sin6_port);
  }
  ip = texto;
}

}  // namespace

bool esperar_leitura(socket_t s, int ms) { return esperar(s, POLLIN, ms); }
bool esperar_escrita(socket_t s, int ms) { return esperar(s, POLLOUT, ms); }

void esperar_qualquer(const std::vector<socket_t>& soquetes, std::vector<char>& prontos, int ms) {
  std::vector<pollfd> p(soquetes.size());
  for (std::size_t i = 0; i < soquetes.size(); ++i) p[i] = pollfd{soquetes[i], POLLIN, 0};
  int r;
  while ((r = ::poll(p.data(), static_cast<nfds_t>(p.size()), ms)) < 0 && errno == EINTR) {
  }
  // Sized and cleared before the early return, so a timeout leaves a zero for every socket instead
  // of old marks.
  prontos.assign(soquetes.size(), 0);
  if (r <= 0) return;
  for (std::size_t i = 0; i < p.size(); ++i) prontos[i] = p[i].revents != 0;
}

ssize_t enviar(socket_t s, const char* origem, std::size_t quanto) {
  ssize_t n;
  while ((n = ::send(s, origem, quanto, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return n;
}

ssize_t receber(socket_t s, char* destino, std::size_t quanto) {
  ssize_t n;
  while ((n = ::recv(s, destino, quanto, 0)) < 0 && errno == EINTR) {
  }
  return n;
}

ssize_t receber_sem_esperar(socket_t s, char* destino, std::size_t quanto, bool& nada) {
  ssize_t n;
  while ((n = ::recv(s, destino, quanto, MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  // An orderly close gives n == 0 and leaves `nada` false, which keeps it apart from an empty
  // queue.
  nada = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  return n;
}

bool par_ja_saiu(socket_t s) {
  char byte;
  ssize_t n;
  while ((n = ::recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  // The peek leaves the byte queued for the real read. A waiting byte gives n == 1, hence false,
  // even if the peer closed after sending it.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void par(socket_t s, std::string& ip, int& porta) {
  sockaddr_storage a{};
  socklen_t tamanho = sizeof a;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&a), &tamanho) == 0) endereco_e_porta(a, ip, porta);
}

void local(socket_t s, std::string& ip, int& porta) {
  sockaddr_storage a{};
  socklen_t tamanho = sizeof a;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &tamanho) == 0) endereco_e_porta(a, ip, porta);
}

void sem_atraso(socket_t s) {
  int sim = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &sim, sizeof sim);
}

// Listening again on a listening socket only changes the length of its queue.
void fila_de_escuta(socket_t escuta, int tamanho) { ::listen(escuta, tamanho); }

void fechar(socket_t s) {
  ::shutdown(s, SHUT_RDWR);
  ::close(s);
}

void fechar_drenando(socket_t s, std::size_t limite, int ms) {
  ::shutdown(s, SHUT_WR);
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char lixo[4096];
  std::size_t lidos = 0;
  while (lidos < limite) {
    const auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(prazo - std::chrono::steady_clock::now());
    if (falta.count() <= 0 || !esperar_leitura(s, static_cast<int>(falta.count()))) break;
    const ssize_t n = receber(s, lixo, sizeof lixo);
    if (n <= 0) break;
    // The limit is tested between reads: with `limite` 10000 and full blocks, the total goes 4096,
    // 8192, 12288 and then stops.
    lidos += static_cast<std::size_t>(n);
  }
  ::close(s);
}

// A pipe: poll watches it as it watches the sockets.
Despertador::Despertador() {
  int fds[2] = {-1, -1};
  // Non-blocking on both ends: esvaziar relies on it to stop at an empty pipe, and despertar to
  // return from a full one.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  leitura_ = fds[0];
  escrita_ = fds[1];
}

Despertador::~Despertador() {
  if (leitura_ >= 0) ::close(leitura_);
  if (escrita_ >= 0) ::close(escrita_);
}

void Despertador::despertar() const {
  const char um = 1;
  // A write refused by a full pipe loses nothing, since the bytes already there keep the read end
  // readable.
  if (escrita_ >= 0) [[maybe_unused]] const auto n = ::write(escrita_, &um, 1);
}

void Despertador::esvaziar() const {
  char lixo[64];
  while (leitura_ >= 0 && ::read(leitura_, lixo, sizeof lixo) > 0) {
  }
}

}  // namespace zavudiv::servidor_http::soquete
