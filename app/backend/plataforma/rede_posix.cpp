// Linux and macOS implementation of the loopback sockets.
#include "plataforma/rede.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zavudiv::plataforma {

namespace {

// 127.0.0.1:`porta` (0: any free port).
sockaddr_in endereco_local(int porta) {
  sockaddr_in endereco{};
  endereco.sin_family = AF_INET;
  endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  endereco.sin_port = htons(static_cast<uint16_t>(porta));
  return endereco;
}

}  // namespace

void opcoes_de_escuta(int socket) {
  int sim = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &sim, sizeof sim);
}

bool conecta_local(int porta, double segundos) {
  if (porta <= 0 || porta > 65535) return false;
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return false;
  sockaddr_in endereco = endereco_local(porta);
  bool ligado = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) == 0) {
    ligado = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{s, POLLOUT, 0};
    const int ms = static_cast<int>(segundos * 1000.0);
    int r;
    while ((r = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    if (r > 0) {
      int erro = 0;
      socklen_t tamanho = sizeof erro;
      ligado = ::getsockopt(s, SOL_SOCKET, SO_ERROR, &erro, &tamanho) == 0 && erro == 0;
    }
  }
  ::close(s);
  return ligado;
}

int erro_ao_ocupar_porta(int porta) {
  if (porta <= 0 || porta > 65535) return EINVAL;
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  // The same options the web-app servers set, so that a port that only has
  // closed connections lingering counts as free, as it does for them.
  opcoes_de_escuta(s);
  sockaddr_in endereco = endereco_local(porta);
  int erro = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0 || ::listen(s, 1) != 0) erro = errno;
  ::close(s);
  return erro;
}

int porta_livre() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in endereco = endereco_local(0);
  socklen_t tamanho = sizeof endereco;
  if (::bind(s, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&endereco), &tamanho) != 0) {
    const int erro = errno;
    ::close(s);
    throw std::system_error(erro, std::generic_category(), "bind");
  }
  ::close(s);
  return ntohs(endereco.sin_port);
}

bool endereco_em_uso(int erro) { return erro == 48 || erro == 98 || erro == 10048 || erro == EADDRINUSE; }

}  // namespace zavudiv::plataforma
