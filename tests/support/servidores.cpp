#include "support/servidores.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/ambiente.h"

extern char** environ;

namespace zavudiv::teste {

// ---- in-process fake ---------------------------------------------------------

ServidorFalso::ServidorFalso() = default;

ServidorFalso::~ServidorFalso() {
  servidor_.stop();
  if (thread_.joinable()) thread_.join();
}

ServidorFalso::Handler ServidorFalso::gravando(Handler handler) {
  return [this, handler = std::move(handler)](const httplib::Request& q, httplib::Response& r) {
    {
      std::lock_guard<std::mutex> guarda(trava_);
      pedidos_.push_back(PedidoRecebido{q.method, q.path, q.body, q.headers});
    }
    handler(q, r);
  };
}

void ServidorFalso::post(const std::string& caminho, Handler handler) {
  servidor_.Post(caminho, gravando(std::move(handler)));
}

void ServidorFalso::get(const std::string& caminho, Handler handler) {
  servidor_.Get(caminho, gravando(std::move(handler)));
}

void ServidorFalso::responder_post(const std::string& caminho, int status, std::string corpo, std::string tipo) {
  post(caminho, [status, corpo = std::move(corpo), tipo = std::move(tipo)](const httplib::Request&,
                                                                          httplib::Response& r) {
    r.status = status;
    r.set_content(corpo, tipo.c_str());
  });
}

void ServidorFalso::iniciar() {
  porta_ = servidor_.bind_to_any_port("127.0.0.1");
  if (porta_ <= 0) throw std::runtime_error("servidor falso sem porta");
  thread_ = std::thread([this] { servidor_.listen_after_bind(); });
}

std::vector<PedidoRecebido> ServidorFalso::pedidos() const {
  std::lock_guard<std::mutex> guarda(trava_);
  return pedidos_;
}

// ---- misbehaving TCP peers -------------------------------------------------

namespace {

int escutar(int& porta) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::runtime_error("socket");
  sockaddr_in endereco{};
  endereco.sin_family = AF_INET;
  endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
  int s = escutar(porta);
  ::close(s);  // nothing listens there any more
  return porta;
}

// ---- the development server ------------------------------------------------

ServidorDeDesenvolvimento::ServidorDeDesenvolvimento(const fs::path& dados, std::vector<std::string> extras) {
  const fs::path programa = pasta_dos_binarios() / "zavudiv-dev-server";
  std::vector<std::string> args = {programa.string(), "--port", "0", "--dados", dados.string()};
  args.insert(args.end(), extras.begin(), extras.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int canos[2];
  if (::pipe2(canos, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_adddup2(&acoes, canos[1], 1);
  posix_spawn_file_actions_adddup2(&acoes, canos[1], 2);
  int r = ::posix_spawn(&pid_, programa.c_str(), &acoes, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acoes);
  ::close(canos[1]);
  if (r != 0) {
    ::close(canos[0]);
    pid_ = -1;
    throw std::runtime_error("nao consegui iniciar " + programa.string());
  }
  leitura_ = canos[0];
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
    parar();
    throw std::runtime_error("zavudiv-dev-server nao anunciou o endereco; saida:\n" + saida());
  }
  url_ = linha.substr(pos);
}

void ServidorDeDesenvolvimento::parar() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int estado = 0;
    while (::waitpid(pid_, &estado, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (leitor_.joinable()) leitor_.join();
  if (leitura_ >= 0) ::close(leitura_);
  leitura_ = -1;
}

ServidorDeDesenvolvimento::~ServidorDeDesenvolvimento() { parar(); }

std::string ServidorDeDesenvolvimento::esperar_linha(const std::string& trecho, double limite) {
  std::unique_lock<std::mutex> guarda(trava_);
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::duration<double>(limite);
  for (;;) {
    // Only whole lines count.
    std::size_t inicio = consumido_;
    for (std::size_t fim = saida_.find('\n', inicio); fim != std::string::npos; fim = saida_.find('\n', inicio)) {
      std::string linha = saida_.substr(inicio, fim - inicio);
      inicio = fim + 1;
      if (linha.find(trecho) != std::string::npos) {
        consumido_ = inicio;
        return linha;
      }
    }
    if (mudou_.wait_until(guarda, prazo) == std::cv_status::timeout) return "";
  }
}

std::string ServidorDeDesenvolvimento::saida() const {
  std::lock_guard<std::mutex> guarda(trava_);
  return saida_;
}

}  // namespace zavudiv::teste
