// Windows implementation of the loopback sockets.
#include "plataforma/rede.h"

// winsock2.h before windows.h, or the old winsock.h comes in.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "plataforma/comum_win32.h"

namespace zavudiv::plataforma {

namespace win32 {

void iniciar_winsock() {
  static std::once_flag uma_vez;
  std::call_once(uma_vez, [] {
    WSADATA dados;
    WSAStartup(MAKEWORD(2, 2), &dados);
  });
}

}  // namespace win32

namespace {

sockaddr_in endereco_local(int porta) {
  sockaddr_in endereco{};
  endereco.sin_family = AF_INET;
  endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  endereco.sin_port = htons(static_cast<u_short>(porta));
  return endereco;
}

SOCKET novo_socket() {
  win32::iniciar_winsock();
  // Not inherited: a program started meanwhile must not hold the port.
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

// Windows lets a socket with SO_REUSEADDR take over a port that another one
// listens on; SO_EXCLUSIVEADDRUSE forbids exactly that, for this socket and
// against others, while a port left with closed connections binds again.
void opcoes_de_escuta(int socket) {
  BOOL sim = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&sim),
               sizeof sim);
}

bool conecta_local(int porta, double segundos) {
  if (porta <= 0 || porta > 65535) return false;
  const SOCKET s = novo_socket();
  if (s == INVALID_SOCKET) return false;
  u_long sem_bloqueio = 1;
  ioctlsocket(s, FIONBIO, &sem_bloqueio);
  sockaddr_in endereco = endereco_local(porta);
  bool ligado = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) == 0) {
    ligado = true;
  } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set escrita;
    fd_set falha;
    FD_ZERO(&escrita);
    FD_ZERO(&falha);
    FD_SET(s, &escrita);
    FD_SET(s, &falha);
    timeval t{};
    t.tv_sec = static_cast<long>(segundos);
    t.tv_usec = static_cast<long>((segundos - static_cast<double>(t.tv_sec)) * 1e6);
    // A refused connection shows in the failure set.
    if (::select(0, nullptr, &escrita, &falha, &t) > 0 && FD_ISSET(s, &escrita)) {
      int erro = 0;
      int tamanho = sizeof erro;
      ligado = ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&erro), &tamanho) == 0 && erro == 0;
    }
  }
  ::closesocket(s);
  return ligado;
}

int erro_ao_ocupar_porta(int porta) {
  if (porta <= 0 || porta > 65535) return WSAEINVAL;
  const SOCKET s = novo_socket();
  if (s == INVALID_SOCKET) return WSAGetLastError();
  opcoes_de_escuta(static_cast<int>(s));
  sockaddr_in endereco = endereco_local(porta);
  int erro = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0 || ::listen(s, 1) != 0) {
    erro = WSAGetLastError();
  }
  ::closesocket(s);
  return erro;
}

int porta_livre() {
  const SOCKET s = novo_socket();
  if (s == INVALID_SOCKET) throw std::system_error(WSAGetLastError(), std::system_category(), "socket");
  sockaddr_in endereco = endereco_local(0);
  int tamanho = sizeof endereco;
  if (::bind(s, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&endereco), &tamanho) != 0) {
    const int erro = WSAGetLastError();
    ::closesocket(s);
    throw std::system_error(erro, std::system_category(), "bind");
  }
  ::closesocket(s);
  return ntohs(endereco.sin_port);
}

bool endereco_em_uso(int erro) { return erro == 48 || erro == 98 || erro == 10048 || erro == EADDRINUSE; }

namespace {

// The owning process of the TCP connection whose own end is `dele` and whose
// other end is `nosso`, from the system's table of connections.
std::optional<DWORD> dono_da_conexao(const sockaddr_storage& dele, const sockaddr_storage& nosso) {
  const ULONG familia = nosso.ss_family;
  std::vector<unsigned char> tabela(16384);
  for (int tentativa = 0; tentativa < 4; ++tentativa) {
    ULONG tamanho = static_cast<ULONG>(tabela.size());
    const DWORD r = GetExtendedTcpTable(tabela.data(), &tamanho, FALSE, familia, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (r == ERROR_INSUFFICIENT_BUFFER) {
      tabela.resize(tamanho + 4096);
      continue;
    }
    if (r != NO_ERROR) return std::nullopt;
    if (familia == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(dele);
      const auto& b = reinterpret_cast<const sockaddr_in&>(nosso);
      const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(tabela.data());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const auto& linha = t->table[i];
        // Ports sit in the low 16 bits, in network order like the socket's.
        if (linha.dwLocalAddr == a.sin_addr.s_addr && static_cast<u_short>(linha.dwLocalPort) == a.sin_port &&
            linha.dwRemoteAddr == b.sin_addr.s_addr && static_cast<u_short>(linha.dwRemotePort) == b.sin_port) {
          // A peer that is closing is not attributed to anyone.
          if (linha.dwState != MIB_TCP_STATE_ESTAB) return std::nullopt;
          return linha.dwOwningPid;
        }
      }
    } else {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(dele);
      const auto& b = reinterpret_cast<const sockaddr_in6&>(nosso);
      const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(tabela.data());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const auto& linha = t->table[i];
        if (std::memcmp(linha.ucLocalAddr, &a.sin6_addr, 16) == 0 &&
            static_cast<u_short>(linha.dwLocalPort) == a.sin6_port &&
            std::memcmp(linha.ucRemoteAddr, &b.sin6_addr, 16) == 0 &&
            static_cast<u_short>(linha.dwRemotePort) == b.sin6_port) {
          if (linha.dwState != MIB_TCP_STATE_ESTAB) return std::nullopt;
          return linha.dwOwningPid;
        }
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Wine's connection table names no owning process (every row says 0). The
// Linux kernel under it does know the owner of every socket, by Unix user,
// and Wine shows the kernel's files under Z:. Asked only when the program
// finds itself on Wine: on Windows a drive Z: is just a drive.
bool em_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// One end of a connection: 16 address bytes (IPv4 as its IPv4-mapped IPv6
// form, as the kernel's tcp6 table also shows it) and a port.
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

// "0100007F:1F90" or 32 hex digits and a port: each 32-bit word printed as a
// number in the machine's byte order, so copying it back gives the bytes.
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

std::optional<unsigned long> dono_no_kernel(const char* tabela, const Ponta& local, const Ponta& remoto) {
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
    if (!esta || !outra || !(*esta == local) || !(*outra == remoto)) continue;
    // Only an open connection names its owner: a closing one has lost it
    // (the kernel shows such rows as root's).
    if (std::string(estado) != "01") return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

// The Unix user this process runs as, from the kernel's own status file.
std::optional<unsigned long> meu_usuario_no_kernel() {
  std::ifstream arquivo("Z:\\proc\\self\\status");
  std::string linha;
  while (std::getline(arquivo, linha)) {
    unsigned long real = 0;
    unsigned long efetivo = 0;
    if (std::sscanf(linha.c_str(), "Uid: %lu %lu", &real, &efetivo) == 2) return efetivo;
  }
  return std::nullopt;
}

bool mesmo_usuario_pelo_kernel(const sockaddr_storage& dele, const sockaddr_storage& nosso) {
  const auto eu = meu_usuario_no_kernel();
  if (!eu) return false;
  const Ponta ponta_dele = ponta_de(dele);
  const Ponta ponta_nossa = ponta_de(nosso);
  const char* tabelas[] = {"Z:\\proc\\net\\tcp", "Z:\\proc\\net\\tcp6"};
  if (nosso.ss_family == AF_INET6) std::swap(tabelas[0], tabelas[1]);
  for (const char* tabela : tabelas) {
    if (auto dono = dono_no_kernel(tabela, ponta_dele, ponta_nossa)) return *dono == *eu;
  }
  return false;
}

}  // namespace

namespace {

// An address that a connection to the loopback reaches: 127/8, ::1, or any
// address (0.0.0.0 and ::), in the 16-byte form of Ponta.
bool alcancavel_pelo_loopback(const Ponta& p) {
  static const unsigned char zeros[16] = {};
  static const unsigned char um6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(p.endereco, zeros, 16) == 0 || std::memcmp(p.endereco, um6, 16) == 0) return true;
  const bool mapeado = std::memcmp(p.endereco, zeros, 10) == 0 && p.endereco[10] == 0xff && p.endereco[11] == 0xff;
  if (!mapeado) return false;
  return p.endereco[12] == 127 || (p.endereco[12] == 0 && p.endereco[13] == 0 && p.endereco[14] == 0 &&
                                   p.endereco[15] == 0);
}

// One listening socket: where it listens and the process that owns it (0
// when the table does not say).
struct Escuta {
  Ponta ponta;
  DWORD pid = 0;
};

// Every listening TCP socket of the system's tables, both families; false
// when a table cannot be read.
bool escutas_do_sistema(std::vector<Escuta>& escutas) {
  for (const ULONG familia : {static_cast<ULONG>(AF_INET), static_cast<ULONG>(AF_INET6)}) {
    std::vector<unsigned char> tabela(16384);
    bool lida = false;
    for (int tentativa = 0; tentativa < 4 && !lida; ++tentativa) {
      ULONG tamanho = static_cast<ULONG>(tabela.size());
      const DWORD r = GetExtendedTcpTable(tabela.data(), &tamanho, FALSE, familia, TCP_TABLE_OWNER_PID_LISTENER, 0);
      if (r == ERROR_INSUFFICIENT_BUFFER) {
        tabela.resize(tamanho + 4096);
        continue;
      }
      if (r != NO_ERROR) return false;
      lida = true;
    }
    if (!lida) return false;
    if (familia == AF_INET) {
      const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(tabela.data());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        Escuta e;
        e.ponta.endereco[10] = 0xff;
        e.ponta.endereco[11] = 0xff;
        std::memcpy(e.ponta.endereco + 12, &t->table[i].dwLocalAddr, 4);
        e.ponta.porta = ntohs(static_cast<u_short>(t->table[i].dwLocalPort));
        e.pid = t->table[i].dwOwningPid;
        escutas.push_back(e);
      }
    } else {
      const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(tabela.data());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        Escuta e;
        std::memcpy(e.ponta.endereco, t->table[i].ucLocalAddr, 16);
        e.ponta.porta = ntohs(static_cast<u_short>(t->table[i].dwLocalPort));
        e.pid = t->table[i].dwOwningPid;
        escutas.push_back(e);
      }
    }
  }
  return true;
}

// Under Wine: the owners of the sockets listening on `porta` as the Linux
// kernel names them (Unix users). False when its tables cannot be read.
bool donos_da_escuta_no_kernel(unsigned porta, std::vector<unsigned long>& donos) {
  bool alguma = false;
  for (const char* tabela : {"Z:\\proc\\net\\tcp", "Z:\\proc\\net\\tcp6"}) {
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
      if (std::strcmp(estado, "0A") != 0) continue;  // listening
      const auto ponta = ler_ponta(a);
      if (ponta && ponta->porta == porta && alcancavel_pelo_loopback(*ponta)) donos.push_back(uid);
    }
  }
  return alguma;
}

}  // namespace

DonoDaEscuta dono_da_escuta_local(int porta) {
  std::vector<Escuta> escutas;
  // Without any way to ask, nothing can be shown to be this user's.
  if (!escutas_do_sistema(escutas)) return DonoDaEscuta::outra_conta;
  DonoDaEscuta r = DonoDaEscuta::ninguem;
  bool sem_dono = false;
  for (const Escuta& e : escutas) {
    if (e.ponta.porta != static_cast<unsigned>(porta) || !alcancavel_pelo_loopback(e.ponta)) continue;
    if (e.pid == 0) {
      sem_dono = true;
      continue;
    }
    // A process whose user cannot be read (another account's, or the
    // system's) is not this user's.
    if (!win32::processo_do_mesmo_usuario(e.pid)) return DonoDaEscuta::outra_conta;
    r = DonoDaEscuta::este_usuario;
  }
  if (!sem_dono) return r;
  // Rows without an owner: Wine's tables name none, and the kernel under it
  // does; anywhere else such a row cannot be attributed.
  std::vector<unsigned long> donos;
  const auto eu = em_wine() ? meu_usuario_no_kernel() : std::nullopt;
  if (!eu || !donos_da_escuta_no_kernel(static_cast<unsigned>(porta), donos)) return DonoDaEscuta::outra_conta;
  for (const unsigned long dono : donos) {
    if (dono != *eu) return DonoDaEscuta::outra_conta;
    r = DonoDaEscuta::este_usuario;
  }
  return r;
}

bool par_do_mesmo_usuario(int socket) {
  win32::iniciar_winsock();
  const auto s = static_cast<SOCKET>(socket);
  sockaddr_storage nosso{};
  sockaddr_storage dele{};
  int tamanho_nosso = sizeof nosso;
  int tamanho_dele = sizeof dele;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&nosso), &tamanho_nosso) != 0 ||
      ::getpeername(s, reinterpret_cast<sockaddr*>(&dele), &tamanho_dele) != 0) {
    return false;
  }
  if ((nosso.ss_family != AF_INET && nosso.ss_family != AF_INET6) || dele.ss_family != nosso.ss_family) return false;
  // Seen from the peer, its own end is our remote end.
  const auto dono = dono_da_conexao(dele, nosso);
  if (dono && *dono != 0) return win32::processo_do_mesmo_usuario(*dono);
  return em_wine() && mesmo_usuario_pelo_kernel(dele, nosso);
}

}  // namespace zavudiv::plataforma
