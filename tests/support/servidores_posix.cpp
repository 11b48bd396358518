// The raw TCP peers and the development server on POSIX; the in-process
// fake and the answer helpers are in servidores.cpp.
#include "support/servidores.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "support/ambiente.h"

extern char** environ;

namespace zavudiv::teste {

// ---- misbehaving TCP peers -------------------------------------------------

namespace {

// 127.0.0.1:`porta` (0: any free port).
sockaddr_in endereco_local(int porta) {
  sockaddr_in endereco{};
  endereco.sin_family = AF_INET;
  endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  endereco.sin_port = htons(static_cast<uint16_t>(porta));
  return endereco;
}

int conectar(int porta) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in endereco = endereco_local(porta);
  if (::connect(s, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Binds to port 0 so the system picks a free one, then reads the choice back with getsockname().
// The caller owns the returned socket; on failure it is closed here before the throw.
int escutar(int& porta) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::runtime_error("socket");
  sockaddr_in endereco = endereco_local(0);
  socklen_t tamanho = sizeof endereco;
  if (::bind(s, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0 || ::listen(s, 16) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&endereco), &tamanho) != 0) {
    ::close(s);
    throw std::runtime_error("bind/listen");
  }
  porta = ntohs(endereco.sin_port);
  return s;
}

}  // namespace

PeerTcp::PeerTcp(Modo modo) : modo_(modo) {
  socket_ = escutar(porta_);
  // One thread accepts for the object's whole life. The 100 ms poll keeps it from blocking for
  // good, so it sees parar_ soon after the destructor sets it.
  thread_ = std::thread([this] {
    for (;;) {
      pollfd p{socket_, POLLIN, 0};
      int n = ::poll(&p, 1, 100);
      {
        std::lock_guard<std::mutex> guarda(trava_);
        if (parar_) return;
      }
      if (n <= 0) continue;
      int c = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard<std::mutex> guarda(trava_);
      ++aceitas_;
      if (modo_ == Modo::reseta) {
        // Zero linger turns the close into a reset (RST) on the wire.
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(c);
      } else {
        // Kept open and never read or answered, so the client stays connected to silence until the
        // destructor closes it.
        abertas_.push_back(c);
      }
    }
  });
}

PeerTcp::~PeerTcp() {
  {
    std::lock_guard<std::mutex> guarda(trava_);
    parar_ = true;
  }
  // Joining first means the thread no longer uses socket_ or abertas_, which can then be closed
  // and walked without the lock.
  if (thread_.joinable()) thread_.join();
  for (int c : abertas_) ::close(c);
  ::close(socket_);
}

int PeerTcp::conexoes() const {
  std::lock_guard<std::mutex> guarda(trava_);
  return aceitas_;
}

int porta_fechada() {
  int porta = 0;
  // Listening briefly gets a port number that was free a moment ago; closing the socket makes
  // later connections to it be refused.
  int s = escutar(porta);
  ::close(s);  // nothing listens there any more
  return porta;
}

PortaOcupada::PortaOcupada(int porta, bool reuseport) : porta_(porta) {
  s_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int sim = 1;
  ::setsockopt(s_, SOL_SOCKET, SO_REUSEADDR, &sim, sizeof sim);
  // Must be set before bind() to have an effect on sharing the port.
  if (reuseport) ::setsockopt(s_, SOL_SOCKET, SO_REUSEPORT, &sim, sizeof sim);
  sockaddr_in endereco = endereco_local(porta);
  ok_ = ::bind(s_, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) == 0 && ::listen(s_, 16) == 0;
}

PortaOcupada::~PortaOcupada() { ::close(s_); }

bool PortaOcupada::atende_sozinha(int vezes) {
  if (!ok_) return false;
  for (int i = 0; i < vezes; ++i) {
    // The kernel completes the connection through the listen backlog, so one thread can connect
    // first and accept afterwards.
    const int c = conectar(porta_);
    if (c < 0) return false;
    // A connection that went to another listener never shows up here.
    bool aqui = false;
    pollfd p{s_, POLLIN, 0};
    // Waits at most two seconds, so a connection taken by another listener gives false instead of
    // blocking in accept4().
    if (::poll(&p, 1, 2000) == 1) {
      const int aceita = ::accept4(s_, nullptr, nullptr, SOCK_CLOEXEC);
      aqui = aceita >= 0;
      if (aceita >= 0) ::close(aceita);
    }
    ::close(c);
    if (!aqui) return false;
  }
  return true;
}

std::string enviar_cru(int porta, const std::string& pedido, int segundos) {
  const int s = conectar(porta);
  if (s < 0) return "";
  // The timeout applies to each recv(), not to the whole exchange: a peer that keeps sending
  // within `segundos` is read until it closes.
  timeval limite{segundos, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite);
  std::string resposta;
  // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of killing the test
  // process with SIGPIPE.
  if (::send(s, pedido.data(), pedido.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(pedido.size())) {
    char bloco[4096];
    ssize_t n;
    while ((n = ::recv(s, bloco, sizeof bloco, 0)) > 0) resposta.append(bloco, static_cast<std::size_t>(n));
  }
  ::close(s);
  return resposta;
}

TrocaCrua trocar_cru(int porta, const std::string& bytes, std::size_t esperadas, int segundos) {
  TrocaCrua troca;
  const int s = conectar(porta);
  if (s < 0) return troca;
  std::string recebido;
  if (::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char bloco[4096];
    for (;;) {
      // Splits everything received so far again on each pass. Passing false keeps an answer
      // without Content-Length from counting as whole while the connection is open. With
      // `esperadas` 0 the loop ends before reading anything.
      if (_separar_respostas(recebido, false).size() >= esperadas) break;
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, segundos * 1000) <= 0) break;
      const ssize_t n = ::recv(s, bloco, sizeof bloco, 0);
      // A reset or other read error counts as closed, just like an orderly end. Silence leaves
      // through the poll() above, with fechada still false.
      if (n <= 0) {
        troca.fechada = true;
        break;
      }
      recebido.append(bloco, static_cast<std::size_t>(n));
    }
  }
  ::close(s);
  // Split once more with the real close state, so that a last answer without a length gets the
  // rest of the bytes as its body.
  troca.respostas = _separar_respostas(recebido, troca.fechada);
  return troca;
}

// ---- the development server ------------------------------------------------

ServidorDeDesenvolvimento::ServidorDeDesenvolvimento(const fs::path& dados, std::vector<std::string> extras,
                                                     const std::map<std::string, std::string>& ambiente) {
  const fs::path programa = pasta_dos_binarios() / "zavudiv-dev-server";
  std::vector<std::string> args = {programa.string(), "--port", "0", "--dados", dados.string()};
  args.insert(args.end(), extras.begin(), extras.end());
  std::vector<char*> argv;
  // argv points into the strings of `args`, which must not change or go away before posix_spawn()
  // returns. The same holds for envp and `variaveis`.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> variaveis;
  for (char** v = environ; *v != nullptr; ++v) {
    const std::string par = *v;
    const std::string nome = par.substr(0, par.find('='));
    // Names that `ambiente` sets are dropped here and added below, so each of them reaches the
    // child once, with the new value.
    if (nome != "ZAVUDIV_DEMO_EMAIL" && nome != "ZAVUDIV_DEMO_SENHA" && ambiente.count(nome) == 0) {
      variaveis.push_back(par);
    }
  }
  for (const auto& [nome, valor] : ambiente) variaveis.push_back(nome + "=" + valor);
  std::vector<char*> envp;
  for (auto& v : variaveis) envp.push_back(v.data());
  envp.push_back(nullptr);

  int canos[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 actions give it only descriptors 1
  // and 2, which stay open across the exec. Output and errors therefore end up mixed in saida_, in
  // the order they arrive.
  if (::pipe2(canos, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_adddup2(&acoes, canos[1], 1);
  posix_spawn_file_actions_adddup2(&acoes, canos[1], 2);
  int r = ::posix_spawn(&pid_, programa.c_str(), &acoes, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&acoes);
  ::close(canos[1]);
  if (r != 0) {
    ::close(canos[0]);
    pid_ = -1;
    throw std::runtime_error("nao consegui iniciar " + programa.string());
  }
  leitura_ = canos[0];
  // Drains the pipe for as long as the server runs, so the child doesn't block on a full pipe.
  // Each block is appended under trava_ and wakes esperar_linha().
  leitor_ = std::thread([this] {
    char bloco[4096];
    for (;;) {
      ssize_t n = ::read(leitura_, bloco, sizeof bloco);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> guarda(trava_);
      saida_.append(bloco, static_cast<std::size_t>(n));
      mudou_.notify_all();
    }
  });
  // Generous: a sanitizer build on a busy machine takes many seconds to
  // derive the demo account's key; a normal start takes a fraction of one.
  const std::string linha = esperar_linha("zavudiv-dev-server em ", 120.0);
  const auto pos = linha.find("http://");
  if (pos == std::string::npos) {
    // A constructor that throws gets no destructor call, so the child and the reader are stopped
    // by hand. parar() also joins the reader, so saida() holds all that it read.
    parar();
    throw std::runtime_error("zavudiv-dev-server nao anunciou o endereco; saida:\n" + saida());
  }
  url_ = linha.substr(pos);
}

// Ends the child before joining the reader: its exit closes its write ends, and that ends the read
// loop. leitura_ is closed last because the reader uses it. Resetting the fields makes a second
// call harmless.
void ServidorDeDesenvolvimento::parar() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int estado = 0;
    // Repeats only when a signal interrupts the wait; reaping the child keeps it from staying a
    // zombie.
    while (::waitpid(pid_, &estado, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (leitor_.joinable()) leitor_.join();
  if (leitura_ >= 0) ::close(leitura_);
  leitura_ = -1;
}

ServidorDeDesenvolvimento::~ServidorDeDesenvolvimento() { parar(); }

}  // namespace zavudiv::teste
