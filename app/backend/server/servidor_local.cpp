#include "server/servidor_local.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "plataforma/rede.h"
#include "registro_log.h"

namespace zavudiv::server {

namespace {

// Waits up to `ms` milliseconds for `eventos` on `s`; true when they came
// (or the connection broke, which the next read or write then reports).
bool esperar(int s, short eventos, int ms) {
  pollfd p{s, eventos, 0};
  int r;
  while ((r = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  return r > 0;
}

int em_ms(time_t segundos, time_t micros) { return static_cast<int>(segundos * 1000 + micros / 1000); }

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

// One accepted connection as the library's request code reads and writes it.
// Reads go through a buffer: the library reads a request line and its headers
// one byte at a time.
class Conexao : public httplib::Stream {
 public:
  Conexao(int s, int leitura_ms, int escrita_ms) : s_(s), leitura_ms_(leitura_ms), escrita_ms_(escrita_ms) {}

  bool is_readable() const override { return inicio_ < fim_ || esperar(s_, POLLIN, leitura_ms_); }
  bool is_writable() const override { return esperar(s_, POLLOUT, escrita_ms_); }

  ssize_t read(char* destino, size_t quanto) override {
    if (inicio_ < fim_) return copiar(destino, quanto);
    if (!esperar(s_, POLLIN, leitura_ms_)) return -1;
    if (quanto >= sizeof buffer_) return receber(destino, quanto);
    const ssize_t n = receber(buffer_, sizeof buffer_);
    if (n <= 0) return n;
    inicio_ = 0;
    fim_ = static_cast<std::size_t>(n);
    return copiar(destino, quanto);
  }

  ssize_t write(const char* origem, size_t quanto) override {
    if (!is_writable()) return -1;
    ssize_t n;
    while ((n = ::send(s_, origem, quanto, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& porta) const override {
    sockaddr_storage s{};
    socklen_t tamanho = sizeof s;
    if (::getpeername(s_, reinterpret_cast<sockaddr*>(&s), &tamanho) == 0) endereco_e_porta(s, ip, porta);
  }
  void get_local_ip_and_port(std::string& ip, int& porta) const override {
    sockaddr_storage s{};
    socklen_t tamanho = sizeof s;
    if (::getsockname(s_, reinterpret_cast<sockaddr*>(&s), &tamanho) == 0) endereco_e_porta(s, ip, porta);
  }
  socket_t socket() const override { return s_; }

  // Waits until the next request begins to arrive, for at most `segundos`,
  // giving up early once the server stops. False when none comes.
  bool proximo_pedido(time_t segundos, const std::atomic<socket_t>& escuta) const {
    if (inicio_ < fim_) return true;
    const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(segundos);
    while (escuta != INVALID_SOCKET) {
      if (esperar(s_, POLLIN, 100)) return true;
      if (std::chrono::steady_clock::now() >= prazo) return false;
    }
    return false;
  }

 private:
  ssize_t copiar(char* destino, size_t quanto) {
    const std::size_t n = std::min(quanto, fim_ - inicio_);
    std::memcpy(destino, buffer_ + inicio_, n);
    inicio_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t receber(char* destino, size_t quanto) {
    ssize_t n;
    while ((n = ::recv(s_, destino, quanto, 0)) < 0 && errno == EINTR) {
    }
    return n;
  }

  int s_;
  int leitura_ms_;
  int escrita_ms_;
  char buffer_[4096];
  std::size_t inicio_ = 0;
  std::size_t fim_ = 0;
};

// Threads ended after this long without a connection to serve.
constexpr auto OCIOSO = std::chrono::seconds(30);

class FilaLimitada : public httplib::TaskQueue {
 public:
  explicit FilaLimitada(std::size_t maximo) : maximo_(maximo == 0 ? 1 : maximo), e_(std::make_shared<Estado>()) {}

  void enqueue(std::function<void()> tarefa) override {
    std::unique_lock<std::mutex> guarda(e_->trava);
    e_->tarefas.push_back(std::move(tarefa));
    if (e_->livres >= e_->tarefas.size()) {
      e_->chegou.notify_one();
      return;
    }
    if (e_->trabalhadores < maximo_) {
      ++e_->trabalhadores;
      guarda.unlock();
      try {
        std::thread(trabalhar, e_).detach();
        return;
      } catch (const std::system_error&) {
        // Too many threads in the system (or for this user): serve with the
        // threads there are.
      }
      guarda.lock();
      --e_->trabalhadores;
      e_->terminou.notify_all();
      avisar_uma_vez();
    }
    if (e_->trabalhadores > 0) return;  // a running thread takes it in turn
    // No thread at all: serving here holds up accepting, but the connection
    // is answered and its socket closed.
    std::function<void()> agora = std::move(e_->tarefas.front());
    e_->tarefas.pop_front();
    guarda.unlock();
    executar(agora);
  }

  void shutdown() override {
    std::unique_lock<std::mutex> guarda(e_->trava);
    e_->encerrando = true;
    e_->chegou.notify_all();
    // The tasks use the server, which may be destroyed once the serving loop
    // has returned.
    e_->terminou.wait(guarda, [this] { return e_->trabalhadores == 0; });
    while (!e_->tarefas.empty()) {
      std::function<void()> resto = std::move(e_->tarefas.front());
      e_->tarefas.pop_front();
      guarda.unlock();
      executar(resto);
      guarda.lock();
    }
  }

 private:
  struct Estado {
    std::mutex trava;
    std::condition_variable chegou;
    std::condition_variable terminou;
    std::deque<std::function<void()>> tarefas;
    std::size_t trabalhadores = 0;  // threads alive
    std::size_t livres = 0;         // of them, waiting for a task
    bool encerrando = false;
  };

  static void executar(std::function<void()>& tarefa) {
    try {
      tarefa();
    } catch (...) {
      // One connection's failure is never the server's.
    }
  }

  static void trabalhar(std::shared_ptr<Estado> e) {
    std::unique_lock<std::mutex> guarda(e->trava);
    for (;;) {
      if (!e->tarefas.empty()) {
        std::function<void()> tarefa = std::move(e->tarefas.front());
        e->tarefas.pop_front();
        guarda.unlock();
        executar(tarefa);
        tarefa = nullptr;
        guarda.lock();
        continue;
      }
      if (e->encerrando) break;
      ++e->livres;
      const bool chegou = e->chegou.wait_for(guarda, OCIOSO, [&] { return !e->tarefas.empty() || e->encerrando; });
      --e->livres;
      if (!chegou) break;
    }
    --e->trabalhadores;
    e->terminou.notify_all();
  }

  static void avisar_uma_vez() {
    static std::atomic<bool> avisado{false};
    if (!avisado.exchange(true)) {
      registro_log::aviso("zavudiv", "nao consegui criar mais uma thread; as conexoes esperam a vez");
    }
  }

  std::size_t maximo_;
  std::shared_ptr<Estado> e_;
};

}  // namespace

httplib::TaskQueue* nova_fila_limitada(std::size_t maximo) { return new FilaLimitada(maximo); }

ServidorLocal::ServidorLocal() {
  set_socket_options(plataforma::opcoes_de_escuta);
  set_tcp_nodelay(true);
  set_keep_alive_max_count(PEDIDOS_POR_CONEXAO);
  set_keep_alive_timeout(SEGUNDOS_OCIOSA);
  new_task_queue = [this] {
    // Called by the serving loop once the socket listens: the library
    // listens with a queue of 5, and listening again only changes its length.
    const socket_t escuta = svr_sock_;
    if (escuta != INVALID_SOCKET) ::listen(escuta, FILA_DE_ESCUTA);
    return nova_fila_limitada(MAX_CONEXOES);
  };
}

bool ServidorLocal::process_and_close_socket(socket_t sock) {
  bool ok = false;
  if (plataforma::par_do_mesmo_usuario(sock)) {
    int sim = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &sim, sizeof sim);
    Conexao conexao(sock, em_ms(read_timeout_sec_, read_timeout_usec_), em_ms(write_timeout_sec_, write_timeout_usec_));
    for (std::size_t restam = keep_alive_max_count_; restam > 0; --restam) {
      if (!conexao.proximo_pedido(keep_alive_timeout_sec_, svr_sock_)) break;
      bool fechada = false;
      ok = process_request(conexao, restam == 1, fechada, nullptr);
      if (!ok || fechada) break;
    }
  } else {
    static std::atomic<bool> avisado{false};
    if (!avisado.exchange(true)) {
      registro_log::aviso("zavudiv", "conexao de outro usuario do computador recusada");
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace zavudiv::server
