// Linux and macOS implementation of the loopback sockets.
#include "plataforma/rede.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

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

namespace {

// One end of a TCP connection: 16 address bytes (an IPv4 address is kept as
// its IPv4-mapped IPv6 form, as the system also shows it in tcp6) and a port.
struct Ponta {
  unsigned char endereco[16]{};
  unsigned porta = 0;
  bool operator==(const Ponta& outra) const {
    return porta == outra.porta && std::memcmp(endereco, outra.endereco, 16) == 0;
  }
};

Ponta ponta_de(const sockaddr_storage& s) {
  Ponta p;
  if (s.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(s);
    p.endereco[10] = 0xff;
    p.endereco[11] = 0xff;
    std::memcpy(p.endereco + 12, &v4.sin_addr, 4);
    p.porta = ntohs(v4.sin_port);
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(s);
    std::memcpy(p.endereco, &v6.sin6_addr, 16);
    p.porta = ntohs(v6.sin6_port);
  }
  return p;
}

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6). The system
// prints each 32-bit word of the address as a number in the machine's own
// byte order, so copying the parsed number back gives the original bytes.
std::optional<Ponta> ler_ponta(const std::string& texto) {
  const auto dois_pontos = texto.find(':');
  if (dois_pontos == std::string::npos) return std::nullopt;
  const std::string endereco = texto.substr(0, dois_pontos);
  if (endereco.size() != 8 && endereco.size() != 32) return std::nullopt;
  Ponta p;
  unsigned char* destino = endereco.size() == 8 ? p.endereco + 12 : p.endereco;
  if (endereco.size() == 8) {
    p.endereco[10] = 0xff;
    p.endereco[11] = 0xff;
  }
  for (std::size_t i = 0; i < endereco.size(); i += 8) {
    char* fim = nullptr;
    const std::string palavra = endereco.substr(i, 8);
    const auto valor = static_cast<std::uint32_t>(std::strtoul(palavra.c_str(), &fim, 16));
    if (fim != palavra.c_str() + 8) return std::nullopt;
    std::memcpy(destino + i / 2, &valor, 4);
  }
  char* fim = nullptr;
  const std::string porta = texto.substr(dois_pontos + 1);
  p.porta = static_cast<unsigned>(std::strtoul(porta.c_str(), &fim, 16));
  if (porta.empty() || *fim != '\0') return std::nullopt;
  return p;
}

// The owner of the socket whose own end is `local` and whose other end is
// `remoto`, from one of the system's socket tables.
std::optional<uid_t> dono_na_tabela(const char* tabela, const Ponta& local, const Ponta& remoto) {
  std::ifstream arquivo(tabela);
  std::string linha;
  std::getline(arquivo, linha);  // column titles
  while (std::getline(arquivo, linha)) {
    char sl[32], a[64], b[64], estado[8], filas[32], timer[32], retransmissoes[16];
    unsigned long uid = 0;
    if (std::sscanf(linha.c_str(), "%31s %63s %63s %7s %31s %31s %15s %lu", sl, a, b, estado, filas, timer,
                    retransmissoes, &uid) != 8) {
      continue;
    }
    const auto esta = ler_ponta(a);
    const auto outra = ler_ponta(b);
    if (esta && outra && *esta == local && *outra == remoto) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

#if defined(__linux__)
enum class Consulta { achou, nao_existe, sem_resposta };

// The owner of the TCP socket whose own end is `dele` and whose other end is
// `nosso`, asked of the kernel for that one socket. The kernel finds it by a
// hash look-up, where reading the socket tables walks all of them: a few
// milliseconds per connection that made every new connection slow under load.
// `sem_resposta` when the kernel cannot be asked this way (the tables remain).
Consulta dono_pelo_kernel(const sockaddr_storage& dele, const sockaddr_storage& nosso, uid_t& dono) {
  const int s = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (s < 0) return Consulta::sem_resposta;
  struct {
    nlmsghdr cabecalho;
    inet_diag_req_v2 pedido;
  } mensagem{};
  mensagem.cabecalho.nlmsg_len = sizeof mensagem;
  mensagem.cabecalho.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  mensagem.cabecalho.nlmsg_flags = NLM_F_REQUEST;
  mensagem.cabecalho.nlmsg_seq = 1;
  inet_diag_req_v2& pedido = mensagem.pedido;
  pedido.sdiag_family = static_cast<__u8>(nosso.ss_family);
  pedido.sdiag_protocol = IPPROTO_TCP;
  pedido.idiag_states = ~0u;
  pedido.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  pedido.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The peer's socket: its own end is our remote end, and the other way round.
  if (nosso.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(dele);
    const auto& b = reinterpret_cast<const sockaddr_in&>(nosso);
    pedido.id.idiag_sport = a.sin_port;
    pedido.id.idiag_dport = b.sin_port;
    std::memcpy(pedido.id.idiag_src, &a.sin_addr, 4);
    std::memcpy(pedido.id.idiag_dst, &b.sin_addr, 4);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(dele);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(nosso);
    pedido.id.idiag_sport = a.sin6_port;
    pedido.id.idiag_dport = b.sin6_port;
    std::memcpy(pedido.id.idiag_src, &a.sin6_addr, 16);
    std::memcpy(pedido.id.idiag_dst, &b.sin6_addr, 16);
  }
  timeval limite{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  Consulta resultado = Consulta::sem_resposta;
  if (::sendto(s, &mensagem, sizeof mensagem, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof mensagem)) {
    alignas(nlmsghdr) char resposta[8192];
    ssize_t n;
    while ((n = ::recv(s, resposta, sizeof resposta, 0)) < 0 && errno == EINTR) {
    }
    int restante = n > 0 ? static_cast<int>(n) : 0;
    for (auto* h = reinterpret_cast<nlmsghdr*>(resposta); NLMSG_OK(h, restante); h = NLMSG_NEXT(h, restante)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
          const auto* erro = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          if (erro->error == -ENOENT) resultado = Consulta::nao_existe;
        }
        break;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      const auto* achado = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // Only that very connection counts: with none, the kernel may offer a
      // listening socket on the same port instead; and a dual-stack socket
      // comes back in its IPv6 form. Either way the tables decide.
      if (achado->idiag_family == pedido.sdiag_family && achado->id.idiag_sport == pedido.id.idiag_sport && achado->id.idiag_dport == pedido.id.idiag_dport &&
          std::memcmp(achado->id.idiag_src, pedido.id.idiag_src, sizeof pedido.id.idiag_src) == 0 &&
          std::memcmp(achado->id.idiag_dst, pedido.id.idiag_dst, sizeof pedido.id.idiag_dst) == 0) {
        dono = achado->idiag_uid;
        resultado = Consulta::achou;
      }
      break;
    }
  }
  ::close(s);
  return resultado;
}
#endif

// A listening socket: the address it is bound to (16 bytes, IPv4 mapped),
// its port and its owner.
struct Escuta {
  Ponta ponta;
  uid_t dono = 0;
};

// Bound where a connection to loopback reaches it: 127/8, ::1, or every
// address (0.0.0.0 and ::, which the mapped form of 0.0.0.0 also covers).
bool alcancavel_pelo_loopback(const Ponta& p) {
  static const unsigned char zeros[16] = {};
  static const unsigned char um6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(p.endereco, zeros, 16) == 0 || std::memcmp(p.endereco, um6, 16) == 0) return true;
  const bool mapeado = std::memcmp(p.endereco, zeros, 10) == 0 && p.endereco[10] == 0xff && p.endereco[11] == 0xff;
  if (!mapeado) return false;
  return p.endereco[12] == 127 || (p.endereco[12] == 0 && p.endereco[13] == 0 && p.endereco[14] == 0 &&
                                   p.endereco[15] == 0);
}

// Every listening TCP socket from the socket tables; false when they cannot
// be read.
bool escutas_nas_tabelas(std::vector<Escuta>& escutas) {
  bool alguma = false;
  for (const char* tabela : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream arquivo(tabela);
    if (!arquivo) continue;
    alguma = true;
    std::string linha;
    std::getline(arquivo, linha);  // column titles
    while (std::getline(arquivo, linha)) {
      char sl[32], a[64], b[64], estado[8], filas[32], timer[32], retransmissoes[16];
      unsigned long uid = 0;
      if (std::sscanf(linha.c_str(), "%31s %63s %63s %7s %31s %31s %15s %lu", sl, a, b, estado, filas, timer,
                      retransmissoes, &uid) != 8) {
        continue;
      }
      if (std::strcmp(estado, "0A") != 0) continue;  // TCP_LISTEN
      if (auto ponta = ler_ponta(a)) escutas.push_back(Escuta{*ponta, static_cast<uid_t>(uid)});
    }
  }
  return alguma;
}

#if defined(__linux__)
// The same asked of the kernel for listening sockets alone: the tables list
// every connection of the machine, which can be many thousands.
bool escutas_pelo_kernel(std::vector<Escuta>& escutas) {
  for (const int familia : {AF_INET, AF_INET6}) {
    const int s = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (s < 0) return false;
    struct {
      nlmsghdr cabecalho;
      inet_diag_req_v2 pedido;
    } mensagem{};
    mensagem.cabecalho.nlmsg_len = sizeof mensagem;
    mensagem.cabecalho.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    mensagem.cabecalho.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    mensagem.cabecalho.nlmsg_seq = 1;
    mensagem.pedido.sdiag_family = static_cast<__u8>(familia);
    mensagem.pedido.sdiag_protocol = IPPROTO_TCP;
    mensagem.pedido.idiag_states = 1u << 10;  // TCP_LISTEN
    timeval limite{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(s, &mensagem, sizeof mensagem, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof mensagem)) {
      ::close(s);
      return false;
    }
    bool fim = false;
    bool ok = true;
    while (!fim && ok) {
      alignas(nlmsghdr) char resposta[16384];
      ssize_t n;
      while ((n = ::recv(s, resposta, sizeof resposta, 0)) < 0 && errno == EINTR) {
      }
      if (n <= 0) {
        ok = false;
        break;
      }
      int restante = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(resposta); NLMSG_OK(h, restante); h = NLMSG_NEXT(h, restante)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          fim = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          ok = false;
          break;
        }
        const auto* achado = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        Escuta e;
        e.dono = achado->idiag_uid;
        e.ponta.porta = ntohs(achado->id.idiag_sport);
        if (achado->idiag_family == AF_INET) {
          e.ponta.endereco[10] = 0xff;
          e.ponta.endereco[11] = 0xff;
          std::memcpy(e.ponta.endereco + 12, achado->id.idiag_src, 4);
        } else {
          std::memcpy(e.ponta.endereco, achado->id.idiag_src, 16);
        }
        escutas.push_back(e);
      }
    }
    ::close(s);
    if (!ok) return false;
  }
  return true;
}
#endif

}  // namespace

DonoDaEscuta dono_da_escuta_local(int porta) {
  std::vector<Escuta> escutas;
  bool lidas = false;
#if defined(__linux__)
  lidas = escutas_pelo_kernel(escutas);
#endif
  if (!lidas) {
    escutas.clear();
    // Without any way to ask, nothing can be shown to be this user's.
    if (!escutas_nas_tabelas(escutas)) return DonoDaEscuta::outra_conta;
  }
  DonoDaEscuta r = DonoDaEscuta::ninguem;
  for (const Escuta& e : escutas) {
    if (e.ponta.porta != static_cast<unsigned>(porta) || !alcancavel_pelo_loopback(e.ponta)) continue;
    if (e.dono != ::geteuid()) return DonoDaEscuta::outra_conta;
    r = DonoDaEscuta::este_usuario;
  }
  return r;
}

bool par_do_mesmo_usuario(int socket) {
#if defined(__linux__)
  sockaddr_storage nosso{}, dele{};
  socklen_t tamanho_nosso = sizeof nosso, tamanho_dele = sizeof dele;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&nosso), &tamanho_nosso) != 0 ||
      ::getpeername(socket, reinterpret_cast<sockaddr*>(&dele), &tamanho_dele) != 0) {
    return false;
  }
  if ((nosso.ss_family != AF_INET && nosso.ss_family != AF_INET6) || dele.ss_family != nosso.ss_family) return false;
  uid_t dono = 0;
  switch (dono_pelo_kernel(dele, nosso, dono)) {
    case Consulta::achou:
      return dono == ::geteuid();
    case Consulta::nao_existe:
      return false;
    case Consulta::sem_resposta:
      break;
  }
  // Seen from the peer, its own end is our remote end and the other way round.
  const Ponta ponta_dele = ponta_de(dele);
  const Ponta ponta_nossa = ponta_de(nosso);
  const char* tabelas[] = {"/proc/net/tcp", "/proc/net/tcp6"};
  if (nosso.ss_family == AF_INET6) std::swap(tabelas[0], tabelas[1]);
  for (const char* tabela : tabelas) {
    if (auto dono = dono_na_tabela(tabela, ponta_dele, ponta_nossa)) return *dono == ::geteuid();
  }
  return false;
#else
  // No way to ask here: refuse rather than serve every account of the machine.
  (void)socket;
  return false;
#endif
}

}  // namespace zavudiv::plataforma
