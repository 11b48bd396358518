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
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "plataforma/rede.h"
#include "registro_log.h"

namespace zavudiv::server {

namespace {

// ---- The raw socket calls of this file, all of them. ----
namespace soquete {

// Waits up to `ms` milliseconds for `eventos` on `s`; true when they came
// (or the connection broke, which the next read or write then reports).
bool esperar(socket_t s, short eventos, int ms) {
  pollfd p{s, eventos, 0};
  int r;
  while ((r = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  return r > 0;
}
bool esperar_leitura(socket_t s, int ms) { return esperar(s, POLLIN, ms); }
bool esperar_escrita(socket_t s, int ms) { return esperar(s, POLLOUT, ms); }

ssize_t enviar(socket_t s, const char* origem, std::size_t quanto) {
  ssize_t n;
  while ((n = ::send(s, origem, quanto, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return n;
}

ssize_t receber(socket_t s, char* destino, std::size_t quanto) {
  ssize_t n;
  while ((n = ::recv(s, destino, quanto, 0)) < 0 && errno == EINTR) {
  }
  return n;
}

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

void par(socket_t s, std::string& ip, int& porta) {
  sockaddr_storage a{};
  socklen_t tamanho = sizeof a;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&a), &tamanho) == 0) endereco_e_porta(a, ip, porta);
}

void local(socket_t s, std::string& ip, int& porta) {
  sockaddr_storage a{};
  socklen_t tamanho = sizeof a;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &tamanho) == 0) endereco_e_porta(a, ip, porta);
}

void sem_atraso(socket_t s) {
  int sim = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &sim, sizeof sim);
}

// Listening again on a listening socket only changes the length of its queue.
void fila_de_escuta(socket_t escuta, int tamanho) { ::listen(escuta, tamanho); }

void fechar(socket_t s) {
  ::shutdown(s, SHUT_RDWR);
  ::close(s);
}

// Closes a connection whose peer may still be sending: the answer already
// written goes out whole and the peer sees the end of it, then what it still
// sends is read and dropped (up to `limite` bytes, for at most `ms`
// milliseconds), so that the close does not reset the connection before the
// peer has read the answer.
void fechar_drenando(socket_t s, std::size_t limite, int ms) {
  ::shutdown(s, SHUT_WR);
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
  ::close(s);
}

}  // namespace soquete

int em_ms(time_t segundos, time_t micros) { return static_cast<int>(segundos * 1000 + micros / 1000); }

// One accepted connection as the library's request code reads and writes it.
// Reads go through a buffer: the library reads a request line and its headers
// one byte at a time. It also keeps count of what the request code has taken,
// so that the server knows whether a request's body was read to its end.
class Conexao : public httplib::Stream {
 public:
  Conexao(socket_t s, int leitura_ms, int escrita_ms) : s_(s), leitura_ms_(leitura_ms), escrita_ms_(escrita_ms) {}

  bool is_readable() const override { return inicio_ < fim_ || soquete::esperar_leitura(s_, leitura_ms_); }
  bool is_writable() const override { return soquete::esperar_escrita(s_, escrita_ms_); }

  ssize_t read(char* destino, size_t quanto) override {
    if (inicio_ < fim_) return copiar(destino, quanto);
    if (!soquete::esperar_leitura(s_, leitura_ms_)) return -1;
    if (quanto >= sizeof buffer_) {
      const ssize_t n = soquete::receber(s_, destino, quanto);
      if (n > 0) entregues_ += static_cast<std::uint64_t>(n);
      return n;
    }
    const ssize_t n = soquete::receber(s_, buffer_, sizeof buffer_);
    if (n <= 0) return n;
    inicio_ = 0;
    fim_ = static_cast<std::size_t>(n);
    return copiar(destino, quanto);
  }

  ssize_t write(const char* origem, size_t quanto) override {
    if (!is_writable()) return -1;
    return soquete::enviar(s_, origem, quanto);
  }

  void get_remote_ip_and_port(std::string& ip, int& porta) const override { soquete::par(s_, ip, porta); }
  void get_local_ip_and_port(std::string& ip, int& porta) const override { soquete::local(s_, ip, porta); }
  socket_t socket() const override { return s_; }

  // Waits until the next request begins to arrive, for at most `segundos`,
  // giving up early once the server stops. False when none comes.
  bool proximo_pedido(time_t segundos, const std::atomic<socket_t>& escuta) const {
    if (inicio_ < fim_) return true;
    const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(segundos);
    while (escuta != INVALID_SOCKET) {
      if (soquete::esperar_leitura(s_, 100)) return true;
      if (std::chrono::steady_clock::now() >= prazo) return false;
    }
    return false;
  }

  // A new request begins: until its headers are known, where it ends is not.
  void novo_pedido() { corpo_.reset(); }
  // The request's headers have been read; its body of `tamanho` bytes (no
  // value: a length that cannot be trusted) comes next.
  void corpo_a_seguir(std::optional<std::uint64_t> tamanho) {
    inicio_do_corpo_ = entregues_;
    corpo_ = tamanho;
  }
  // True once the request code has taken the whole body: the next byte is
  // then the start of the next request, and only then may the connection
  // serve one.
  bool corpo_lido() const { return corpo_ && entregues_ - inicio_do_corpo_ >= *corpo_; }
  // Reads and drops what is left of a body of known length, when that is at
  // most `limite` bytes. True when the whole body has then been read.
  bool descartar_corpo(std::uint64_t limite) {
    if (!corpo_) return false;
    const std::uint64_t lidos = entregues_ - inicio_do_corpo_;
    if (lidos >= *corpo_) return true;
    if (*corpo_ - lidos > limite) return false;
    char lixo[4096];
    while (!corpo_lido()) {
      const std::uint64_t falta = *corpo_ - (entregues_ - inicio_do_corpo_);
      if (read(lixo, static_cast<size_t>(std::min<std::uint64_t>(falta, sizeof lixo))) <= 0) return false;
    }
    return true;
  }

 private:
  ssize_t copiar(char* destino, size_t quanto) {
    const std::size_t n = std::min(quanto, fim_ - inicio_);
    std::memcpy(destino, buffer_ + inicio_, n);
    inicio_ += n;
    entregues_ += n;
    return static_cast<ssize_t>(n);
  }

  socket_t s_;
  int leitura_ms_;
  int escrita_ms_;
  char buffer_[4096];
  std::size_t inicio_ = 0;
  std::size_t fim_ = 0;
  std::uint64_t entregues_ = 0;  // bytes handed to the request code
  std::uint64_t inicio_do_corpo_ = 0;
  std::optional<std::uint64_t> corpo_;
};

// The connection whose request this thread is serving: the hooks that run
// while the answer is written look at it.
thread_local Conexao* conexao_em_curso = nullptr;

// The length of a request's body as this server reads it, or no value when
// it cannot be known for sure: a chunked body or any other transfer coding,
// more than one length, a length that is not a plain number, or a body
// without a length that the library would read to the end of the connection.
std::optional<std::uint64_t> tamanho_do_corpo(const httplib::Request& pedido) {
  if (pedido.has_header("Transfer-Encoding")) return std::nullopt;
  const std::size_t tamanhos = pedido.get_header_value_count("Content-Length");
  if (tamanhos > 1) return std::nullopt;
  if (tamanhos == 0) {
    const std::string& m = pedido.method;
    if (m == "POST" || m == "PUT" || m == "PATCH" || m == "PRI") return std::nullopt;
    return 0;
  }
  const std::string valor = pedido.get_header_value("Content-Length");
  if (valor.empty() || valor.size() > 18 || valor.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(valor);
}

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
  set_payload_max_length(MAX_CORPO_PADRAO);
  new_task_queue = [this] {
    // Called by the serving loop once the socket listens: the library
    // listens with a queue of 5, and listening again only changes its length.
    const socket_t escuta = svr_sock_;
    if (escuta != INVALID_SOCKET) soquete::fila_de_escuta(escuta, FILA_DE_ESCUTA);
    return nova_fila_limitada(MAX_CONEXOES);
  };
  httplib::Server::set_pre_routing_handler([this](const httplib::Request& pedido, httplib::Response& resposta) {
    // A body over the limit is refused from its announced length, before a
    // byte of it is read (the library would read it all to drop it).
    const auto tamanho = tamanho_do_corpo(pedido);
    if (tamanho && *tamanho > payload_max_length_) {
      resposta.status = 413;
      return HandlerResponse::Handled;
    }
    return antes_de_rotear_ ? antes_de_rotear_(pedido, resposta) : HandlerResponse::Unhandled;
  });
  httplib::Server::set_post_routing_handler([this](const httplib::Request& pedido, httplib::Response& resposta) {
    if (depois_de_rotear_) depois_de_rotear_(pedido, resposta);
    // The rest of a body that nobody read must never be read as a request of
    // its own: that would let any page that can send a body to this port (no
    // reading of the answer needed) put words in the next request of the
    // connection, one that carries the page's token. So before the answer
    // goes, what is left of a body of known length within the limit is read
    // and dropped; any other answer given before its body was read to the
    // end closes the connection.
    if (conexao_em_curso != nullptr && !conexao_em_curso->descartar_corpo(payload_max_length_)) {
      resposta.headers.erase("Keep-Alive");
      resposta.headers.erase("Connection");
      resposta.set_header("Connection", "close");
    }
  });
}

ServidorLocal& ServidorLocal::set_pre_routing_handler(HandlerWithResponse gancho) {
  antes_de_rotear_ = std::move(gancho);
  return *this;
}

ServidorLocal& ServidorLocal::set_post_routing_handler(Handler gancho) {
  depois_de_rotear_ = std::move(gancho);
  return *this;
}

bool ServidorLocal::process_and_close_socket(socket_t sock) {
  bool ok = false;
  bool drenar = false;
  if (plataforma::par_do_mesmo_usuario(sock)) {
    soquete::sem_atraso(sock);
    Conexao conexao(sock, em_ms(read_timeout_sec_, read_timeout_usec_), em_ms(write_timeout_sec_, write_timeout_usec_));
    conexao_em_curso = &conexao;
    for (std::size_t restam = keep_alive_max_count_; restam > 0; --restam) {
      if (!conexao.proximo_pedido(keep_alive_timeout_sec_, svr_sock_)) break;
      bool fechada = false;
      conexao.novo_pedido();
      ok = process_request(conexao, restam == 1, fechada,
                           [&conexao](httplib::Request& pedido) { conexao.corpo_a_seguir(tamanho_do_corpo(pedido)); });
      if (!conexao.corpo_lido()) {
        drenar = true;
        break;
      }
      if (!ok || fechada) break;
    }
    conexao_em_curso = nullptr;
  } else {
    static std::atomic<bool> avisado{false};
    if (!avisado.exchange(true)) {
      registro_log::aviso("zavudiv", "conexao de outro usuario do computador recusada");
    }
  }
  if (drenar) {
    soquete::fechar_drenando(sock, MAX_DRENADO, MS_DRENANDO);
  } else {
    soquete::fechar(sock);
  }
  return ok;
}

}  // namespace zavudiv::server
