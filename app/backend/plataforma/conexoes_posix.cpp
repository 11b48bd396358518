// Linux and macOS implementation of the hand-written servers' sockets.
#include "plataforma/conexoes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "plataforma/rede.h"

namespace zavudiv::plataforma {

namespace {

void prazo(int s, int opcao, double segundos) {
  timeval t{};
  t.tv_sec = static_cast<time_t>(segundos);
  t.tv_usec = static_cast<suseconds_t>((segundos - static_cast<double>(t.tv_sec)) * 1e6);
  ::setsockopt(s, SOL_SOCKET, opcao, &t, sizeof t);
}

}  // namespace

int escutar_local(int porta) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::system_error(errno, std::generic_category(), "socket");
  opcoes_de_escuta(s);
  sockaddr_in endereco{};
  endereco.sin_family = AF_INET;
  endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  endereco.sin_port = htons(static_cast<uint16_t>(porta));
  // A burst of connections (a page polling several jobs, or a flood that is
  // dropped unanswered) must not overflow the queue: a client whose handshake
  // the system drops waits a second or more to try again.
  if (::bind(s, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0 || ::listen(s, 512) != 0) {
    const int erro = errno;
    ::close(s);
    throw std::system_error(erro, std::generic_category(), "bind 127.0.0.1:" + std::to_string(porta));
  }
  return s;
}

int porta_do_socket(int socket) {
  sockaddr_in endereco{};
  socklen_t tamanho = sizeof endereco;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&endereco), &tamanho) != 0) return 0;
  return ntohs(endereco.sin_port);
}

void fechar_socket(int socket) {
  if (socket >= 0) ::close(socket);
}

int aceitar(int escuta) {
  while (true) {
    const int c = ::accept4(escuta, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      // Headers and small bodies go out at once instead of waiting for the
      // peer's delayed acknowledgement.
      int sim = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &sim, sizeof sim);
      return c;
    }
    // A connection that went away before it was taken, a signal, or a
    // passing shortage: the next one may work.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EMFILE || errno == ENFILE ||
        errno == ENOBUFS || errno == ENOMEM || errno == EPERM) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) ::usleep(50000);
      continue;
    }
    return -1;
  }
}

void nomear_thread(const char* nome) {
#if defined(__APPLE__)
  pthread_setname_np(nome);
#else
  pthread_setname_np(pthread_self(), nome);
#endif
}

long descritores_livres() {
  rlimit limite{};
  if (::getrlimit(RLIMIT_NOFILE, &limite) != 0 || limite.rlim_cur == RLIM_INFINITY) return 1L << 20;
  DIR* pasta = ::opendir("/proc/self/fd");
  // Without /proc there is no count to take: the limit alone bounds it.
  if (pasta == nullptr) return static_cast<long>(limite.rlim_cur);
  long abertos = 0;
  while (const dirent* e = ::readdir(pasta)) {
    if (e->d_name[0] != '.') ++abertos;
  }
  ::closedir(pasta);
  // The listing's own descriptor was counted and is closed again.
  return static_cast<long>(limite.rlim_cur) - (abertos - 1);
}

Conexao::Conexao(int socket, double segundos) : socket_(socket) {
  prazo(socket_, SO_RCVTIMEO, segundos);
  prazo(socket_, SO_SNDTIMEO, segundos);
}

void Conexao::definir_espera(double segundos) {
  prazo(socket_, SO_RCVTIMEO, segundos);
  prazo(socket_, SO_SNDTIMEO, segundos);
}

Conexao::~Conexao() {
  if (socket_ >= 0) ::close(socket_);
}

long Conexao::ler(char* destino, std::size_t n) {
  while (true) {
    const ssize_t r = ::recv(socket_, destino, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? -1 : static_cast<long>(r);
  }
}

bool Conexao::escrever(std::string_view dados) {
  while (!dados.empty()) {
    // MSG_NOSIGNAL: a peer that left must not end the whole program.
    const ssize_t r = ::send(socket_, dados.data(), dados.size(), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    dados.remove_prefix(static_cast<std::size_t>(r));
  }
  return true;
}

void Conexao::encerrar(std::size_t limite) {
  ::shutdown(socket_, SHUT_WR);
  prazo(socket_, SO_RCVTIMEO, 1.0);
  char resto[16384];
  std::size_t lidos = 0;
  while (lidos < limite) {
    const long r = ler(resto, sizeof resto);
    if (r <= 0) break;
    lidos += static_cast<std::size_t>(r);
  }
}

}  // namespace zavudiv::plataforma
