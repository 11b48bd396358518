// The raw TCP peers and the development server on Windows (winsock,
// CreateProcessW); the in-process fake and the answer helpers are in
// servidores.cpp.
#include "support/servidores.h"

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <stdexcept>

#include "support/ambiente.h"

namespace zavudiv::teste {

// ---- misbehaving TCP peers -------------------------------------------------

namespace {

sockaddr_in endereco_local(int porta) {
  sockaddr_in endereco{};
  endereco.sin_family = AF_INET;
  endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  endereco.sin_port = htons(static_cast<u_short>(porta));
  return endereco;
}

// Not inheritable, because the development server is started with handle inheritance on and would
// otherwise hold copies of the test's sockets, keeping ports and connections open after they are
// closed here.
SOCKET novo_socket() { return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT); }

SOCKET conectar(int porta) {
  const SOCKET s = novo_socket();
  if (s == INVALID_SOCKET) return s;
  sockaddr_in endereco = endereco_local(porta);
  if (::connect(s, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// Binds to port 0, so the system chooses, and getsockname() tells which port it was. The caller
// owns the socket and must close it.
SOCKET escutar(int& porta) {
  const SOCKET s = novo_socket();
  if (s == INVALID_SOCKET) throw std::runtime_error("socket");
  sockaddr_in endereco = endereco_local(0);
  int tamanho = sizeof endereco;
  if (::bind(s, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0 || ::listen(s, 16) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&endereco), &tamanho) != 0) {
    ::closesocket(s);
    throw std::runtime_error("bind/listen");
  }
  porta = ntohs(endereco.sin_port);
  return s;
}

// True also when the poll reports a hang-up or an error, so the caller's next call on the socket
// finds out which it was. False on timeout.
bool pronto_para_ler(SOCKET s, int ms) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return WSAPoll(&p, 1, ms) == 1;
}

}  // namespace

PeerTcp::PeerTcp(Modo modo) : modo_(modo) {
  socket_ = static_cast<int>(escutar(porta_));
  thread_ = std::thread([this] {
    for (;;) {
      // Waits in slices of 100 ms, so that the thread gets to check parar_ even when nobody
      // connects.
      const bool chegou = pronto_para_ler(static_cast<SOCKET>(socket_), 100);
      {
        std::lock_guard<std::mutex> guarda(trava_);
        if (parar_) return;
      }
      if (!chegou) continue;
      const SOCKET c = ::accept(static_cast<SOCKET>(socket_), nullptr, nullptr);
      if (c == INVALID_SOCKET) continue;
      std::lock_guard<std::mutex> guarda(trava_);
      ++aceitas_;
      if (modo_ == Modo::reseta) {
        // Zero linger turns the close into a reset (RST) on the wire.
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
        ::closesocket(c);
      } else {
        // Left open without an answer; the destructor closes it.
        abertas_.push_back(static_cast<int>(c));
      }
    }
  });
}

PeerTcp::~PeerTcp() {
  {
    std::lock_guard<std::mutex> guarda(trava_);
    parar_ = true;
  }
  // After the join no other thread touches abertas_ or socket_, so no lock is needed to close
  // them.
  if (thread_.joinable()) thread_.join();
  for (int c : abertas_) ::closesocket(static_cast<SOCKET>(c));
  ::closesocket(static_cast<SOCKET>(socket_));
}

int PeerTcp::conexoes() const {
  std::lock_guard<std::mutex> guarda(trava_);
  return aceitas_;
}

int porta_fechada() {
  int porta = 0;
  ::closesocket(escutar(porta));  // nothing listens there any more
  return porta;
}

PortaOcupada::PortaOcupada(int porta, bool) : porta_(porta) {
  // Windows has no SO_REUSEPORT; its SO_REUSEADDR would let another socket
  // take the port over, so the port is held for this socket alone.
  const SOCKET s = novo_socket();
  s_ = static_cast<int>(s);
  int sim = 1;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&sim), sizeof sim);
  sockaddr_in endereco = endereco_local(porta);
  ok_ = ::bind(s, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) == 0 && ::listen(s, 16) == 0;
}

PortaOcupada::~PortaOcupada() { ::closesocket(static_cast<SOCKET>(s_)); }

bool PortaOcupada::atende_sozinha(int vezes) {
  if (!ok_) return false;
  for (int i = 0; i < vezes; ++i) {
    // The connection completes through the listen backlog before anyone accepts it, so a single
    // thread can play both sides.
    const SOCKET c = conectar(porta_);
    if (c == INVALID_SOCKET) return false;
    bool aqui = false;
    // The two-second limit turns a connection that landed elsewhere into false rather than an
    // endless accept().
    if (pronto_para_ler(static_cast<SOCKET>(s_), 2000)) {
      const SOCKET aceita = ::accept(static_cast<SOCKET>(s_), nullptr, nullptr);
      aqui = aceita != INVALID_SOCKET;
      if (aqui) ::closesocket(aceita);
    }
    ::closesocket(c);
    if (!aqui) return false;
  }
  return true;
}

std::string enviar_cru(int porta, const std::string& pedido, int segundos) {
  const SOCKET s = conectar(porta);
  if (s == INVALID_SOCKET) return "";
  // Winsock takes this timeout as a DWORD of milliseconds, not a timeval: 5 seconds become 5000.
  // It limits each recv(), not the whole answer.
  const DWORD limite = static_cast<DWORD>(segundos) * 1000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limite), sizeof limite);
  std::string resposta;
  if (::send(s, pedido.data(), static_cast<int>(pedido.size()), 0) == static_cast<int>(pedido.size())) {
    char bloco[4096];
    int n;
    while ((n = ::recv(s, bloco, sizeof bloco, 0)) > 0) resposta.append(bloco, static_cast<std::size_t>(n));
  }
  ::closesocket(s);
  return resposta;
}

TrocaCrua trocar_cru(int porta, const std::string& bytes, std::size_t esperadas, int segundos) {
  TrocaCrua troca;
  const SOCKET s = conectar(porta);
  if (s == INVALID_SOCKET) return troca;
  std::string recebido;
  if (::send(s, bytes.data(), static_cast<int>(bytes.size()), 0) == static_cast<int>(bytes.size())) {
    char bloco[4096];
    for (;;) {
      // An answer without a length is not counted here, since only the close can end it. The loop
      // then runs on until the close or a silence of `segundos`.
      if (_separar_respostas(recebido, false).size() >= esperadas) break;
      if (!pronto_para_ler(s, segundos * 1000)) break;
      const int n = ::recv(s, bloco, sizeof bloco, 0);
      // Both an orderly close and a reset mark the connection as closed; a timeout in the line
      // above does not.
      if (n <= 0) {
        troca.fechada = true;
        break;
      }
      recebido.append(bloco, static_cast<std::size_t>(n));
    }
  }
  ::closesocket(s);
  // The final split knows whether the peer closed, and so can take the remaining bytes as the body
  // of an answer without a length.
  troca.respostas = _separar_respostas(recebido, troca.fechada);
  return troca;
}

// ---- the development server ------------------------------------------------

namespace {

std::wstring largo(const std::string& texto) { return std::filesystem::path(texto).wstring(); }

// Appends one argument, always in quotes, so that the usual Windows command-line parsing gives it
// back unchanged, even with spaces or when empty. Backslashes are special there only before a
// quote, so they are counted first and written once the next character is known.
void acrescentar_argumento(std::wstring& linha, const std::wstring& argumento) {
  if (!linha.empty()) linha.push_back(L' ');
  linha.push_back(L'"');
  std::size_t barras = 0;
  for (wchar_t c : argumento) {
    if (c == L'\\') {
      ++barras;
      continue;
    }
    // Before a quote, n backslashes become 2n + 1: one before a quote comes out as three, then the
    // quote. Before another character they stay as they are.
    linha.append(c == L'"' ? barras * 2 + 1 : barras, L'\\');
    barras = 0;
    linha.push_back(c);
  }
  linha.append(barras * 2, L'\\');
  linha.push_back(L'"');
}

}  // namespace

ServidorDeDesenvolvimento::ServidorDeDesenvolvimento(const fs::path& dados, std::vector<std::string> extras,
                                                     const std::map<std::string, std::string>& ambiente) {
  const fs::path programa = pasta_dos_binarios() / "zavudiv-dev-server.exe";
  std::wstring linha;
  for (const std::string& a : std::vector<std::string>{programa.string(), "--port", "0", "--dados", dados.string()}) {
    acrescentar_argumento(linha, largo(a));
  }
  for (const auto& a : extras) acrescentar_argumento(linha, largo(a));

  // The environment the POSIX twin gives: the test's own, less the demo
  // account's overrides, with `ambiente` over it. Variables are set in this
  // process around the start and put back after it.
  std::vector<std::pair<std::string, std::string>> antes;
  // Saves the current value, then sets the new one; an empty value removes the variable on
  // Windows. The saved text starts with "=" when the variable existed and is empty when it did
  // not.
  auto trocar = [&](const std::string& nome, const char* valor) {
    const char* atual = std::getenv(nome.c_str());
    antes.emplace_back(nome, atual ? std::string("=") + atual : std::string());
    _putenv_s(nome.c_str(), valor ? valor : "");
  };
  trocar("ZAVUDIV_DEMO_EMAIL", nullptr);
  trocar("ZAVUDIV_DEMO_SENHA", nullptr);
  for (const auto& [nome, valor] : ambiente) trocar(nome, valor.c_str());

  SECURITY_ATTRIBUTES herdar{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE leitura = nullptr, escrita = nullptr;
  // `herdar` makes both pipe ends inheritable, but the child needs only the write end, so the next
  // call takes the read end back out.
  if (CreatePipe(&leitura, &escrita, &herdar, 0) == 0) throw std::runtime_error("pipe");
  SetHandleInformation(leitura, HANDLE_FLAG_INHERIT, 0);
  // With STARTF_USESTDHANDLES all three standard handles are given explicitly; reading from NUL
  // gives the child an immediate end of input.
  HANDLE nulo = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &herdar, OPEN_EXISTING, 0,
                            nullptr);
  STARTUPINFOW inicio{};
  inicio.cb = sizeof inicio;
  inicio.dwFlags = STARTF_USESTDHANDLES;
  inicio.hStdInput = nulo;
  inicio.hStdOutput = escrita;
  inicio.hStdError = escrita;
  PROCESS_INFORMATION info{};
  // The null environment argument makes the child copy this process's variables as they are now,
  // which is why they are swapped before the call and restored after it. CreateProcessW may write
  // to the command line, hence the mutable linha.data().
  const bool iniciado = CreateProcessW(programa.wstring().c_str(), linha.data(), nullptr, nullptr, TRUE,
                                       CREATE_NO_WINDOW, nullptr, nullptr, &inicio, &info) != 0;
  // Goes backwards so the oldest value wins when a name was changed twice. If `ambiente` sets
  // ZAVUDIV_DEMO_EMAIL, its second entry says "unset" and its first holds the test's own value,
  // which must be put back last.
  for (auto it = antes.rbegin(); it != antes.rend(); ++it) {
    _putenv_s(it->first.c_str(), it->second.empty() ? "" : it->second.c_str() + 1);
  }
  // While this process keeps a write end open, ReadFile() never reports the end of the pipe and
  // the reader thread could not finish.
  CloseHandle(escrita);
  if (nulo != INVALID_HANDLE_VALUE) CloseHandle(nulo);
  if (!iniciado) {
    CloseHandle(leitura);
    throw std::runtime_error("nao consegui iniciar " + programa.string());
  }
  CloseHandle(info.hThread);
  processo_ = info.hProcess;
  pid_ = static_cast<pid_t>(info.dwProcessId);
  // Set before the thread starts, because the reader takes the handle from this field.
  cano_ = leitura;
  leitor_ = std::thread([this] {
    char bloco[4096];
    DWORD n = 0;
    while (ReadFile(static_cast<HANDLE>(cano_), bloco, sizeof bloco, &n, nullptr) != 0 && n > 0) {
      std::lock_guard<std::mutex> guarda(trava_);
      for (DWORD i = 0; i < n; ++i) {
        // Dropping carriage returns leaves lines that end in a bare newline, as on POSIX;
        // otherwise url_ would end in one.
        if (bloco[i] != '\r') saida_.push_back(bloco[i]);
      }
      mudou_.notify_all();
    }
  });
  const std::string anuncio = esperar_linha("zavudiv-dev-server em ", 120.0);
  const auto pos = anuncio.find("http://");
  if (pos == std::string::npos) {
    // The destructor does not run when the constructor throws, so the process, thread and handles
    // are released here. With the reader joined, the message carries all the output it collected.
    parar();
    throw std::runtime_error("zavudiv-dev-server nao anunciou o endereco; saida:\n" + saida());
  }
  url_ = anuncio.substr(pos);
}

// Ends the process, then joins the reader, whose loop stops once the write end is gone, and closes
// the pipe last because the reader still uses it. Cleared fields make a repeated call do nothing.
void ServidorDeDesenvolvimento::parar() {
  if (processo_ != nullptr) {
    TerminateProcess(static_cast<HANDLE>(processo_), 143);
    // TerminateProcess() only starts the termination, so wait for it, but for ten seconds at most.
    WaitForSingleObject(static_cast<HANDLE>(processo_), 10000);
    CloseHandle(static_cast<HANDLE>(processo_));
    processo_ = nullptr;
    pid_ = -1;
  }
  if (leitor_.joinable()) leitor_.join();
  if (cano_ != nullptr) CloseHandle(static_cast<HANDLE>(cano_));
  cano_ = nullptr;
}

ServidorDeDesenvolvimento::~ServidorDeDesenvolvimento() { parar(); }

}  // namespace zavudiv::teste
