// Windows implementation of the hand-written servers' sockets.
#include "plataforma/conexoes.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>
#include <system_error>

#include "plataforma/comum_win32.h"
#include "plataforma/rede.h"

namespace zavudiv::plataforma {

namespace {

// Windows takes these time-outs as a DWORD of milliseconds.
void prazo(SOCKET s, int opcao, double segundos) {
  const DWORD ms = segundos <= 0 ? 0 : static_cast<DWORD>(segundos * 1000.0 + 0.5);
  ::setsockopt(s, SOL_SOCKET, opcao, reinterpret_cast<const char*>(&ms), sizeof ms);
}

}  // namespace

int escutar_local(int porta) {
  win32::iniciar_winsock();
  const SOCKET s =
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) throw std::system_error(WSAGetLastError(), std::system_category(), "socket");
  opcoes_de_escuta(static_cast<int>(s));
  sockaddr_in endereco{};
  endereco.sin_family = AF_INET;
  endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  endereco.sin_port = htons(static_cast<u_short>(porta));
  if (::bind(s, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0 || ::listen(s, 512) != 0) {
    const int erro = WSAGetLastError();
    ::closesocket(s);
    throw std::system_error(erro, std::system_category(), "bind 127.0.0.1:" + std::to_string(porta));
  }
  // Socket handles are small numbers in practice; the layer keeps them as
  // int on every system.
  return static_cast<int>(s);
}

int porta_do_socket(int socket) {
  sockaddr_in endereco{};
  int tamanho = sizeof endereco;
  if (::getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&endereco), &tamanho) != 0) return 0;
  return ntohs(endereco.sin_port);
}

void fechar_socket(int socket) {
  if (socket >= 0) ::closesocket(static_cast<SOCKET>(socket));
}

int aceitar(int escuta) {
  while (true) {
    const SOCKET c = ::accept(static_cast<SOCKET>(escuta), nullptr, nullptr);
    if (c != INVALID_SOCKET) {
      SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
      BOOL sim = TRUE;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&sim), sizeof sim);
      return static_cast<int>(c);
    }
    // A connection reset before it was taken, or a passing shortage: the
    // next one may work.
    const int erro = WSAGetLastError();
    if (erro == WSAECONNRESET || erro == WSAEINTR || erro == WSAEINPROGRESS) continue;
    if (erro == WSAEMFILE || erro == WSAENOBUFS) {
      Sleep(50);
      continue;
    }
    return -1;
  }
}

void nomear_thread(const char* nome) {
  // Looked up at run time: older systems lack it.
  using Descrever = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto descrever = reinterpret_cast<Descrever>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (descrever != nullptr) descrever(GetCurrentThread(), win32::largo(nome).c_str());
}

// Windows has no per-process limit of open files that sockets count
// against, only the limit of handles of a process (about 16 million): what
// is left of it.
long descritores_livres() {
  constexpr long LIMITE_DE_HANDLES = 1L << 24;
  DWORD abertos = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &abertos) == 0) return LIMITE_DE_HANDLES;
  return LIMITE_DE_HANDLES - static_cast<long>(abertos);
}

Conexao::Conexao(int socket, double segundos) : socket_(socket) {
  prazo(static_cast<SOCKET>(socket_), SO_RCVTIMEO, segundos);
  prazo(static_cast<SOCKET>(socket_), SO_SNDTIMEO, segundos);
}

void Conexao::definir_espera(double segundos) {
  prazo(static_cast<SOCKET>(socket_), SO_RCVTIMEO, segundos);
  prazo(static_cast<SOCKET>(socket_), SO_SNDTIMEO, segundos);
}

Conexao::~Conexao() {
  if (socket_ >= 0) ::closesocket(static_cast<SOCKET>(socket_));
}

long Conexao::ler(char* destino, std::size_t n) {
  const int parte = n > 0x40000000u ? 0x40000000 : static_cast<int>(n);
  const int r = ::recv(static_cast<SOCKET>(socket_), destino, parte, 0);
  return r < 0 ? -1 : static_cast<long>(r);
}

bool Conexao::escrever(std::string_view dados) {
  while (!dados.empty()) {
    const int parte = dados.size() > 0x40000000u ? 0x40000000 : static_cast<int>(dados.size());
    const int r = ::send(static_cast<SOCKET>(socket_), dados.data(), parte, 0);
    if (r <= 0) return false;
    dados.remove_prefix(static_cast<std::size_t>(r));
  }
  return true;
}

void Conexao::encerrar(std::size_t limite) {
  ::shutdown(static_cast<SOCKET>(socket_), SD_SEND);
  prazo(static_cast<SOCKET>(socket_), SO_RCVTIMEO, 1.0);
  char resto[16384];
  std::size_t lidos = 0;
  while (lidos < limite) {
    const long r = ler(resto, sizeof resto);
    if (r <= 0) break;
    lidos += static_cast<std::size_t>(r);
  }
}

}  // namespace zavudiv::plataforma
