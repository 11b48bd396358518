#include "servidor_http/servidor_local.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "plataforma/rede.h"
#include "registro_log.h"
#include "servidor_http/enquadramento.h"
#include "servidor_http/soquete.h"

namespace zavudiv::servidor_http {

namespace {

int em_ms(time_t segundos, time_t micros) { return static_cast<int>(segundos * 1000 + micros / 1000); }

using Relogio = std::chrono::steady_clock;

}  // namespace

// One accepted connection as the library's request code reads and writes it.
// Reads go through a buffer: the library reads a request line and its headers
// one byte at a time, and the portaria gathers a request's head in it before
// any thread serves it. It also keeps count of what the request code has
// taken, so that the server knows whether a request's body was read to its
// end. It owns its socket.
class Conexao : public httplib::Stream {
 public:
  Conexao(socket_t s, int leitura_ms, int escrita_ms, std::size_t pedidos)
      : restam(pedidos), s_(s), leitura_ms_(leitura_ms), escrita_ms_(escrita_ms), buffer_(4096) {}
  ~Conexao() override { fechar(false); }
  Conexao(const Conexao&) = delete;
  Conexao& operator=(const Conexao&) = delete;

  bool is_readable() const override { return inicio_ < fim_ || soquete::esperar_leitura(s_, leitura_ms_); }
  bool is_writable() const override { return soquete::esperar_escrita(s_, escrita_ms_); }

  ssize_t read(char* destino, size_t quanto) override {
    if (inicio_ < fim_) return copiar(destino, quanto);
    if (!soquete::esperar_leitura(s_, leitura_ms_)) return -1;
    if (quanto >= buffer_.size()) {
      const ssize_t n = soquete::receber(s_, destino, quanto);
      if (n > 0) {
        entregues_ += static_cast<std::uint64_t>(n);
        exame_ = {};
      }
      return n;
    }
    const ssize_t n = soquete::receber(s_, buffer_.data(), buffer_.size());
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

  // Takes what has arrived, without waiting. False when the peer closed the
  // connection or it broke.
  bool receber_o_que_chegou() {
    if (inicio_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + inicio_, fim_ - inicio_);
      fim_ -= inicio_;
      inicio_ = 0;
    }
    if (buffer_.size() - fim_ < 4096) buffer_.resize(fim_ + 4096);
    bool nada = false;
    const ssize_t n = soquete::receber_sem_esperar(s_, buffer_.data() + fim_, buffer_.size() - fim_, nada);
    if (n > 0) {
      fim_ += static_cast<std::size_t>(n);
      return true;
    }
    return nada;
  }
  // Bytes that arrived and nobody has taken yet.
  std::size_t pendentes() const { return fim_ - inicio_; }
  // Whether those bytes hold a whole request line and headers, framed as
  // the protocol requires, or already break its framing.
  Cabeca cabeca() { return examinar_cabeca(std::string_view(buffer_.data() + inicio_, fim_ - inicio_), exame_); }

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

  // Closes the socket, at once or after taking what the peer still sends.
  void fechar(bool drenando) {
    if (s_ == INVALID_SOCKET) return;
    if (drenando) {
      soquete::fechar_drenando(s_, MAX_DRENADO, MS_DRENANDO);
    } else {
      soquete::fechar(s_);
    }
    s_ = INVALID_SOCKET;
  }

  // Requests the connection may still serve.
  std::size_t restam;
  // While it waits in the portaria: when it is closed if its next request's
  // head has not arrived whole, and whether a byte of it came.
  Relogio::time_point prazo;
  bool comecou = false;

 private:
  ssize_t copiar(char* destino, size_t quanto) {
    const std::size_t n = std::min(quanto, fim_ - inicio_);
    std::memcpy(destino, buffer_.data() + inicio_, n);
    inicio_ += n;
    entregues_ += n;
    // What is examined next is the head of another request.
    if (n > 0) exame_ = {};
    return static_cast<ssize_t>(n);
  }

  socket_t s_;
  int leitura_ms_;
  int escrita_ms_;
  std::vector<char> buffer_;
  std::size_t inicio_ = 0;
  std::size_t fim_ = 0;
  std::uint64_t entregues_ = 0;  // bytes handed to the request code
  std::uint64_t inicio_do_corpo_ = 0;
  std::optional<std::uint64_t> corpo_;
  ExameDaCabeca exame_;  // of the head that starts at inicio_
};

namespace {

// The connection whose request this thread is serving: the hooks that run
// while the answer is written look at it.
thread_local Conexao* conexao_em_curso = nullptr;

}  // namespace

namespace {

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

  ~FilaLimitada() override { shutdown(); }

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
        // Created and kept under one lock, so that a thread that ends at once
        // is already in the list when its end is collected.
        std::lock_guard<std::mutex> fios(e_->trava_dos_fios);
        e_->fios.emplace_back(trabalhar, e_);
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
    guarda.unlock();
    std::vector<std::thread> fios;
    {
      std::lock_guard<std::mutex> g(e_->trava_dos_fios);
      fios.swap(e_->fios);
    }
    for (auto& fio : fios) fio.join();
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
    // The threads, kept to be joined. A thread is joined rather than left
    // to end on its own: after its last task it still runs the libraries'
    // per-thread cleanup (OpenSSL's among them), and the program must not
    // reach its own exit, where those libraries tear down, while a thread
    // is still in there.
    std::mutex trava_dos_fios;
    std::vector<std::thread> fios;
    std::vector<std::thread::id> acabados;  // past their last task, not yet joined (under `trava`)
  };

  // Takes the threads named in `ids` out of the list and joins them.
  static void juntar(Estado& e, const std::vector<std::thread::id>& ids) {
    if (ids.empty()) return;
    std::vector<std::thread> prontos;
    {
      std::lock_guard<std::mutex> fios(e.trava_dos_fios);
      for (auto it = e.fios.begin(); it != e.fios.end();) {
        if (std::find(ids.begin(), ids.end(), it->get_id()) != ids.end()) {
          prontos.push_back(std::move(*it));
          it = e.fios.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& fio : prontos) fio.join();
  }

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
    // The threads that ended before this one are joined by it, so that the
    // idle ones give back their stacks; only the last to end waits, for the
    // next thread to end or for the shutdown.
    // A thread joins only threads that ended before it, never the other way
    // round, so no two wait for each other.
    std::vector<std::thread::id> anteriores;
    anteriores.swap(e->acabados);
    e->acabados.push_back(std::this_thread::get_id());
    e->terminou.notify_all();
    guarda.unlock();
    juntar(*e, anteriores);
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

// The one thread of a server where connections wait, without a thread of
// their own, for the head of their next request: it watches them all, gathers
// what arrives, and hands a connection to the serving threads once a whole
// request line and headers are there. A connection that stays silent past
// the idle time, takes longer than SEGUNDOS_CABECALHO from the first byte of
// a head, or sends a head over MAX_CABECALHO is closed.
class Portaria {
 public:
  // Its thread starts with the server, so that it is there even when the
  // user's threads later run out; when it cannot be made now, the first
  // connection tries again.
  explicit Portaria(ServidorLocal& servidor) : servidor_(servidor), atendentes_(nova_fila_limitada(MAX_CONEXOES)) {
    std::lock_guard<std::mutex> guarda(trava_);
    iniciar();
  }

  ~Portaria() { encerrar(); }

  // Closes what waits and lets the requests being served end; a connection
  // handed back afterwards is closed. Called before the server goes.
  void encerrar() {
    {
      std::lock_guard<std::mutex> guarda(trava_);
      if (encerrando_) return;
      encerrando_ = true;
    }
    despertador_.despertar();
    if (fio_.joinable()) fio_.join();
    atendentes_->shutdown();
  }

  // Takes a connection that waits for its next request, from any thread.
  // `ocioso_ms`: how long it may stay silent.
  void receber(std::shared_ptr<Conexao> conexao, int ocioso_ms) {
    conexao->prazo = Relogio::now() + std::chrono::milliseconds(ocioso_ms);
    conexao->comecou = conexao->pendentes() > 0;
    if (conexao->comecou) conexao->prazo = Relogio::now() + std::chrono::seconds(SEGUNDOS_CABECALHO);
    {
      std::lock_guard<std::mutex> guarda(trava_);
      // Closed as it goes when the server is going, or when there is still
      // no thread to watch it (the next connection tries again).
      if (encerrando_ || !iniciar()) return;
      chegando_.push_back(std::move(conexao));
    }
    despertador_.despertar();
  }

 private:
  // Starts the thread unless it runs. Called with trava_ held.
  bool iniciar() {
    if (fio_.joinable()) return true;
    try {
      fio_ = std::thread([this] { vigiar(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  void vigiar() {
    std::vector<std::shared_ptr<Conexao>> esperando;
    std::vector<socket_t> soquetes;
    std::vector<char> prontos;
    for (;;) {
      {
        std::lock_guard<std::mutex> guarda(trava_);
        if (encerrando_) break;
        for (auto& c : chegando_) esperando.push_back(std::move(c));
        chegando_.clear();
      }
      // A stopped server answers no one: what waits is closed.
      if (!servidor_.is_running()) esperando.clear();
      auto agora = Relogio::now();
      int espera_ms = 1000;
      for (const auto& c : esperando) {
        const auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(c->prazo - agora).count();
        espera_ms = static_cast<int>(std::clamp<long long>(falta + 1, 0, espera_ms));
      }
      soquetes.assign(1, despertador_.leitura());
      for (const auto& c : esperando) soquetes.push_back(c->socket());
      soquete::esperar_qualquer(soquetes, prontos, espera_ms);
      if (prontos[0]) despertador_.esvaziar();
      agora = Relogio::now();
      std::vector<std::shared_ptr<Conexao>> prontas;
      std::size_t fica = 0;
      for (std::size_t i = 0; i < esperando.size(); ++i) {
        auto& c = esperando[i];
        bool vai = false;
        if (prontos[i + 1]) {
          if (!c->receber_o_que_chegou()) {
            c.reset();  // the peer closed it, or it broke
          } else if (!c->comecou && c->pendentes() > 0) {
            c->comecou = true;
            c->prazo = agora + std::chrono::seconds(SEGUNDOS_CABECALHO);
          }
        }
        // A head that breaks the framing also goes on, to be refused.
        if (c && c->cabeca() != Cabeca::incompleta) {
          vai = true;
        } else if (c && (c->pendentes() > MAX_CABECALHO || agora >= c->prazo)) {
          c.reset();
        }
        if (vai) {
          prontas.push_back(std::move(c));
        } else if (c) {
          esperando[fica++] = std::move(c);
        }
      }
      esperando.resize(fica);
      for (auto& c : prontas) {
        atendentes_->enqueue([this, c = std::move(c)] { servidor_.atender(c); });
      }
    }
  }

  ServidorLocal& servidor_;
  std::unique_ptr<httplib::TaskQueue> atendentes_;
  soquete::Despertador despertador_;
  std::mutex trava_;
  std::vector<std::shared_ptr<Conexao>> chegando_;
  bool encerrando_ = false;
  std::thread fio_;
};

ServidorLocal::ServidorLocal() : portaria_(std::make_unique<Portaria>(*this)) {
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

// The portaria and the requests being served use the server: they end
// first.
ServidorLocal::~ServidorLocal() { portaria_->encerrar(); }

ServidorLocal& ServidorLocal::set_pre_routing_handler(HandlerWithResponse gancho) {
  antes_de_rotear_ = std::move(gancho);
  return *this;
}

ServidorLocal& ServidorLocal::set_post_routing_handler(Handler gancho) {
  depois_de_rotear_ = std::move(gancho);
  return *this;
}

// Runs on the library's task queue for each accepted connection: only the
// check of who is at the other end, then the connection waits in the
// portaria.
bool ServidorLocal::process_and_close_socket(socket_t sock) {
  if (!plataforma::par_do_mesmo_usuario(sock)) {
    // A peer that has already gone without a word is no one to warn about:
    // the program's own check that its server answers (at every start)
    // connects and closes at once, and a connection that is closing names
    // no owner any more, so the check above cannot attribute it. It had
    // nothing to ask; it is closed all the same.
    static std::atomic<bool> avisado{false};
    if (!soquete::par_ja_saiu(sock) && !avisado.exchange(true)) {
      registro_log::aviso("zavudiv", "conexao de outro usuario do computador recusada");
    }
    soquete::fechar(sock);
    return false;
  }
  soquete::sem_atraso(sock);
  auto conexao = std::make_shared<Conexao>(sock, em_ms(read_timeout_sec_, read_timeout_usec_),
                                           em_ms(write_timeout_sec_, write_timeout_usec_), keep_alive_max_count_);
  portaria_->receber(std::move(conexao), static_cast<int>(keep_alive_timeout_sec_ * 1000));
  return true;
}

namespace {

// The answer to a head that breaks the framing. The connection closes after
// it: where that head ends, and so where anything after it would begin, is
// exactly what cannot be trusted.
constexpr std::string_view CORPO_MAL_FORMADO = "Pedido mal formado.\n";

void recusar_mal_formado(Conexao& conexao) {
  const std::string resposta =
      "HTTP/1.1 400 Bad Request\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Cache-Control: no-store\r\n"
      "Connection: close\r\n"
      "Content-Length: " +
      std::to_string(CORPO_MAL_FORMADO.size()) + "\r\n\r\n" + std::string(CORPO_MAL_FORMADO);
  std::size_t enviados = 0;
  while (enviados < resposta.size()) {
    const ssize_t n = conexao.write(resposta.data() + enviados, resposta.size() - enviados);
    if (n <= 0) break;
    enviados += static_cast<std::size_t>(n);
  }
  conexao.fechar(true);
}

}  // namespace

void ServidorLocal::atender(const std::shared_ptr<Conexao>& conexao) {
  conexao_em_curso = conexao.get();
  for (;;) {
    if (conexao->cabeca() == Cabeca::mal_formada) {
      recusar_mal_formado(*conexao);
      break;
    }
    bool fechada = false;
    conexao->novo_pedido();
    --conexao->restam;
    const bool ok = process_request(*conexao, conexao->restam == 0, fechada, [&conexao](httplib::Request& pedido) {
      conexao->corpo_a_seguir(tamanho_do_corpo(pedido));
    });
    if (!conexao->corpo_lido()) {
      conexao->fechar(true);
      break;
    }
    if (!ok || fechada || conexao->restam == 0 || !is_running()) {
      conexao->fechar(false);
      break;
    }
    // A next request already here (sent right behind this one) is served at
    // once; otherwise the connection waits in the portaria.
    if (conexao->cabeca() != Cabeca::incompleta) continue;
    portaria_->receber(conexao, static_cast<int>(keep_alive_timeout_sec_ * 1000));
    break;
  }
  conexao_em_curso = nullptr;
}

}  // namespace zavudiv::servidor_http
