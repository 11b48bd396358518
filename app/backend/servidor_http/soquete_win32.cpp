/*
 * Gives the server the same socket functions over Winsock, turning SOCKET_ERROR into the -1 that
 * callers expect and size_t lengths into the int that Winsock takes. Calls that must not wait
 * first poll with a timeout of zero and read only if something is there. A Despertador owns one
 * datagram socket that serves as both its ends: despertar sends to it, a wait in esperar_qualquer
 * sees it readable, and esvaziar empties it before the next wait.
 */
#include "servidor_http/soquete.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>

#include "plataforma/comum_win32.h"

namespace zavudiv::servidor_http::soquete {

namespace {

// The cap is applied before the cast, so a huge length cannot turn negative: 3221225472 bytes
// become 1073741824. The caller learns from the returned count how much really moved.
int em_int(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, 1u << 30)); }

bool esperar(socket_t s, short eventos, int ms) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = eventos;
  return ::WSAPoll(&p, 1, ms) > 0;
}

void endereco_e_porta(const sockaddr_storage& s, std::string& ip, int& porta) {
  // Stays empty for a family other than IPv4 and IPv6; `ip` is then cleared while `porta` keeps
  // its value.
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

bool esperar_leitura(socket_t s, int ms) { return esperar(s, POLLRDNORM, ms); }
bool esperar_escrita(socket_t s, int ms) { return esperar(s, POLLWRNORM, ms); }

void esperar_qualquer(const std::vector<socket_t>& soquetes, std::vector<char>& prontos, int ms) {
  std::vector<WSAPOLLFD> p(soquetes.size());
  for (std::size_t i = 0; i < soquetes.size(); ++i) {
    p[i].fd = soquetes[i];
    p[i].events = POLLRDNORM;
  }
  const int r = ::WSAPoll(p.data(), static_cast<ULONG>(p.size()), ms);
  prontos.assign(soquetes.size(), 0);
  if (r <= 0) return;
  for (std::size_t i = 0; i < p.size(); ++i) prontos[i] = p[i].revents != 0;
}

ssize_t enviar(socket_t s, const char* origem, std::size_t quanto) {
  const int n = ::send(s, origem, em_int(quanto), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

ssize_t receber(socket_t s, char* destino, std::size_t quanto) {
  const int n = ::recv(s, destino, em_int(quanto), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// Winsock has no per-call "don't wait": the socket is asked first whether a
// read would wait. Only the one thread that gathers a connection's request
// reads it, so nothing can take the bytes between the question and the read.
ssize_t receber_sem_esperar(socket_t s, char* destino, std::size_t quanto, bool& nada) {
  nada = false;
  if (!esperar(s, POLLRDNORM, 0)) {
    nada = true;
    return -1;
  }
  // A closed or reset connection also polls as ready, so it reaches this read and returns 0 or -1
  // with `nada` false.
  return receber(s, destino, quanto);
}

bool par_ja_saiu(socket_t s) {
  if (!esperar(s, POLLRDNORM, 0)) return false;
  char byte;
  const int n = ::recv(s, &byte, 1, MSG_PEEK);
  return n == 0 || (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK);
}

void par(socket_t s, std::string& ip, int& porta) {
  sockaddr_storage a{};
  int tamanho = sizeof a;
  // When the query fails, both outputs keep what the caller put in them.
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&a), &tamanho) == 0) endereco_e_porta(a, ip, porta);
}

void local(socket_t s, std::string& ip, int& porta) {
  sockaddr_storage a{};
  int tamanho = sizeof a;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &tamanho) == 0) endereco_e_porta(a, ip, porta);
}

void sem_atraso(socket_t s) {
  const BOOL sim = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&sim), sizeof sim);
}

// Winsock keeps the queue that the first listen asked for: a second listen
// succeeds and changes nothing, so there the library's own queue stays.
void fila_de_escuta(socket_t escuta, int tamanho) { ::listen(escuta, tamanho); }

void fechar(socket_t s) {
  ::shutdown(s, SD_BOTH);
  ::closesocket(s);
}

void fechar_drenando(socket_t s, std::size_t limite, int ms) {
  ::shutdown(s, SD_SEND);
  // One deadline for the whole drain, so a peer that trickles bytes cannot prolong it: with `ms`
  // 500 and 200 already spent, the next wait lasts at most 300.
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char lixo[4096];
  std::size_t lidos = 0;
  while (lidos < limite) {
    const auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(prazo - std::chrono::steady_clock::now());
    if (falta.count() <= 0 || !esperar_leitura(s, static_cast<int>(falta.count()))) break;
    const ssize_t n = receber(s, lixo, sizeof lixo);
    if (n <= 0) break;
    lidos += static_cast<std::size_t>(n);
  }
  ::closesocket(s);
}

// WSAPoll watches sockets only, so the wake-up is a datagram socket of the
// loopback connected to itself: each despertar sends it one byte.
Despertador::Despertador() {
  plataforma::win32::iniciar_winsock();
  // Child processes do not inherit the handle, so none of them can keep the socket open after the
  // destructor closes it.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int tamanho = sizeof a;
  u_long sem_esperar = 1;
  // The order matters. Binding to port 0 lets the system choose a port, getsockname writes that
  // port into `a`, and connect then aims the socket at its own address, which also makes it drop
  // datagrams from other senders. Non-blocking mode lets esvaziar end once nothing is left.
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &tamanho) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::ioctlsocket(s, FIONBIO, &sem_esperar) != 0) {
    ::closesocket(s);
    // Both members stay INVALID_SOCKET, which the destructor, despertar and esvaziar each test
    // before touching the socket.
    return;
  }
  // Both members hold the same handle, so the destructor closes only one of them.
  leitura_ = s;
  escrita_ = s;
}

Despertador::~Despertador() {
  if (leitura_ != INVALID_SOCKET) ::closesocket(leitura_);
}

void Despertador::despertar() const {
  const char um = 1;
  if (escrita_ != INVALID_SOCKET) ::send(escrita_, &um, 1, 0);
}

void Despertador::esvaziar() const {
  char lixo[64];
  // Each recv takes one datagram, however large the buffer: after three calls of despertar, three
  // reads return 1 and the fourth fails, ending the loop.
  while (leitura_ != INVALID_SOCKET && ::recv(leitura_, lixo, sizeof lixo, 0) > 0) {
  }
}

}  // namespace zavudiv::servidor_http::soquete
