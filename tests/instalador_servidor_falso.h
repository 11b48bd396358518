// An in-process package server on a free 127.0.0.1 port for the install
// tests: answers "Range" with 206 or 416 like the account server, serves
// parts, and has switches for the failures a real connection shows (forced
// statuses, a server that ignores "Range", a connection dropped mid-body, a
// stall) and for the lies of a hostile host (a 206 for a range nobody asked
// for, a missing "Content-Range", more bytes than the package has, a body
// with no announced length).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace zavudiv::teste {

// Deterministic bytes that are not a repeating pattern, so that a block
// written at the wrong offset shows.
inline std::string bytes_de_teste(std::size_t tamanho, unsigned semente = 7) {
  std::mt19937 gerador(semente);
  std::string s(tamanho, '\0');
  for (auto& c : s) c = static_cast<char>(gerador() & 0xff);
  return s;
}

class ServidorDePacotes {
 public:
  struct Pedido {
    std::string caminho;
    std::string parte;       // the "parte" query value, "" when absent
    std::string range;       // the "Range" header, "" when absent
    std::string user_agent;
    std::string t;           // the "t" query value
  };

  // Switches, read at each request.
  std::atomic<int> status_forcado{0};        // answer this status instead
  std::atomic<bool> ignorar_range{false};    // always 200 with the whole file
  std::atomic<bool> sempre_416{false};       // 416 for every request
  std::atomic<bool> range_sempre_416{false};  // 416 for every request with "Range"
  std::atomic<long long> cair_apos{-1};       // close the connection after N body bytes (once)
  std::atomic<long long> travar_apos{-1};     // stop sending after N body bytes (once)
  std::atomic<bool> travar_antes{false};      // never answer (once)
  // The next `mentiras` answers are a 206 starting at `faixa_falsa_de` (-1:
  // at the offset asked, 0 for a request without "Range"), whatever was
  // asked, with a "Content-Range" that matches what is sent unless
  // `omitir_content_range`.
  std::atomic<int> mentiras{0};
  std::atomic<long long> faixa_falsa_de{-1};
  std::atomic<bool> omitir_content_range{false};
  std::atomic<long long> total_no_416{-1};        // "bytes */N" on the forced 416s
  std::atomic<long long> bytes_a_mais{0};         // appended to every body, and counted in its length
  std::atomic<long long> corpo_sem_tamanho{-1};   // a 200 of N bytes sent chunked, with no length
  // Every answer, a request without "Range" included, is a 206 of at most N
  // bytes from where it was asked (0 when nothing was), as some caches do.
  std::atomic<long long> fatia_maxima{-1};
  // When above 0, the switches above that make one answer fail (a forced
  // status, a cut, a stall, extra bytes, a lie) apply only to the requests
  // for this part; the others are served as asked.
  std::atomic<int> so_a_parte{0};
  // Body bytes sent by every answer together.
  std::atomic<long long> bytes_enviados{0};
  // Requests being answered right now (from their arrival until the last byte
  // of the answer went out), and the most there ever were at once.
  std::atomic<int> em_curso{0};
  std::atomic<int> maximo_em_curso{0};
  // Answers that may still send: their handler or body provider still
  // exists, and they are not parked in one of the stalls below (which send
  // nothing more). At 0 every byte that will ever be counted in
  // `bytes_enviados` is counted: a sender held and then let go after its
  // client gave up still writes (into a closed connection) and counts
  // before its answer ends.
  std::atomic<int> respostas_vivas{0};
  // Holds every request, before it is answered, until `n` requests have
  // arrived since this call, or `limite` has passed; a hold that ran out is
  // counted in `esperas_esgotadas`. Shows that a client has `n` requests in
  // flight at once without letting a client that does not hang the test.
  void segurar_ate_chegarem(int n, std::chrono::milliseconds limite = std::chrono::seconds(5)) {
    std::lock_guard<std::mutex> g(trava_);
    segurar_ate_ = n;
    chegadas_ = 0;
    limite_de_espera_ = limite;
  }
  std::atomic<int> esperas_esgotadas{0};
  // Called after each chunk sent, from the server's threads.
  void definir_ao_enviar(std::function<void(long long enviados)> f) {
    std::lock_guard<std::mutex> g(trava_);
    ao_enviar_ = std::move(f);
  }

  ServidorDePacotes() {
    servidor_.Get(R"(/pacote/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      servir(req, res, req.matches[1]);
    });
    servidor_.Get(R"(/redir/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      registrar(req);
      std::string destino = "/pacote/" + std::string(req.matches[1]) + "?t=" + req.get_param_value("t");
      if (req.has_param("parte")) destino += "&parte=" + req.get_param_value("parte");
      res.set_redirect(destino, 302);
    });
    porta_ = servidor_.bind_to_any_port("127.0.0.1");
    fio_ = std::thread([this] { servidor_.listen_after_bind(); });
    while (!servidor_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~ServidorDePacotes() {
    {
      std::lock_guard<std::mutex> g(trava_);
      encerrando_ = true;
    }
    cv_.notify_all();
    servidor_.stop();
    if (fio_.joinable()) fio_.join();
  }

  int porta() const { return porta_; }

  void publicar(const std::string& nome, std::string conteudo) {
    std::lock_guard<std::mutex> g(trava_);
    pacotes_[nome] = std::move(conteudo);
  }
  void publicar_parte(const std::string& nome, int parte, std::string conteudo) {
    publicar(nome + "#" + std::to_string(parte), std::move(conteudo));
  }

  std::string url(const std::string& nome, const std::string& rota = "pacote") const {
    return "http://127.0.0.1:" + std::to_string(porta_) + "/" + rota + "/" + nome + "?t=tok";
  }

  std::vector<Pedido> pedidos() {
    std::lock_guard<std::mutex> g(trava_);
    return pedidos_;
  }

 private:
  void registrar(const httplib::Request& req) {
    std::lock_guard<std::mutex> g(trava_);
    pedidos_.push_back({req.path, req.get_param_value("parte"), req.get_header_value("Range"),
                        req.get_header_value("User-Agent"), req.get_param_value("t")});
  }

  // Counts a request in `em_curso` from its arrival until just before the
  // last byte of its answer goes out (or, for an answer without a body, until
  // the handler returns): the client cannot have the whole answer, and start
  // another request in its place, while it is counted.
  struct EmCurso {
    explicit EmCurso(ServidorDePacotes& s) : servidor(s) {
      ++servidor.respostas_vivas;
      const int agora = ++servidor.em_curso;
      int maximo = servidor.maximo_em_curso.load();
      while (agora > maximo && !servidor.maximo_em_curso.compare_exchange_weak(maximo, agora)) {
      }
    }
    ~EmCurso() {
      liberar();
      parar_de_enviar();
    }
    void parar_de_enviar() {
      if (!parada.exchange(true)) --servidor.respostas_vivas;
    }
    void liberar() {
      if (!liberado.exchange(true)) --servidor.em_curso;
    }
    EmCurso(const EmCurso&) = delete;
    EmCurso& operator=(const EmCurso&) = delete;
    ServidorDePacotes& servidor;
    std::atomic<bool> liberado{false};
    std::atomic<bool> parada{false};
  };

  void segurar() {
    std::unique_lock<std::mutex> g(trava_);
    ++chegadas_;
    if (segurar_ate_ <= 0) return;
    cv_.notify_all();
    if (!cv_.wait_for(g, limite_de_espera_, [this] { return encerrando_ || chegadas_ >= segurar_ate_; })) {
      ++esperas_esgotadas;
    }
  }

  void servir(const httplib::Request& req, httplib::Response& res, const std::string& nome) {
    registrar(req);
    // Shared with the body's provider, which lets it go before the last byte.
    auto em_curso_aqui = std::make_shared<EmCurso>(*this);
    segurar();
    // With `so_a_parte` set, the failure switches below are seen as off by
    // the other parts' requests.
    const bool alvo = so_a_parte.load() <= 0 || req.get_param_value("parte") == std::to_string(so_a_parte.load());
    if (alvo && travar_antes.exchange(false)) {
      em_curso_aqui->parar_de_enviar();
      std::unique_lock<std::mutex> g(trava_);
      cv_.wait_for(g, std::chrono::seconds(20), [this] { return encerrando_; });
      res.status = 500;
      return;
    }
    // This server decides about ranges itself; the library must not apply
    // them to the answer a second time.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (int s = alvo ? status_forcado.load() : 0; s != 0) {
      res.status = s;
      res.set_content("recusado", "text/plain");
      return;
    }
    std::string chave = nome;
    if (req.has_param("parte")) chave += "#" + req.get_param_value("parte");
    std::string conteudo;
    {
      std::lock_guard<std::mutex> g(trava_);
      auto it = pacotes_.find(chave);
      if (it == pacotes_.end()) {
        res.status = 404;
        res.set_content("nao ha", "text/plain");
        return;
      }
      conteudo = it->second;
    }
    const std::string range = req.get_header_value("Range");
    if (sempre_416.load() || (!range.empty() && range_sempre_416.load())) {
      res.status = 416;
      if (const long long n = total_no_416.load(); n >= 0) res.set_header("Content-Range", "bytes */" + std::to_string(n));
      return;
    }
    if (const long long n = corpo_sem_tamanho.load(); n >= 0) {
      res.status = 200;
      res.set_chunked_content_provider("application/zip", [this, n, em_curso_aqui](std::size_t offset,
                                                                                  httplib::DataSink& sink) {
        if (static_cast<long long>(offset) >= n) {
          sink.done();
          return true;
        }
        {
          std::lock_guard<std::mutex> g(trava_);
          if (encerrando_) return false;
        }
        const std::string bloco(std::min<std::size_t>(65536, static_cast<std::size_t>(n) - offset), 'z');
        if (!sink.write(bloco.data(), bloco.size())) return false;
        bytes_enviados += static_cast<long long>(bloco.size());
        return true;
      });
      return;
    }
    if (const long long n = alvo ? bytes_a_mais.load() : 0; n > 0) conteudo += std::string(static_cast<std::size_t>(n), 'z');
    bool mentir = false;
    {
      std::lock_guard<std::mutex> g(trava_);
      if (alvo && mentiras.load() > 0) {
        mentiras.store(mentiras.load() - 1);
        mentir = true;
      }
    }
    std::size_t inicio = 0;
    if (mentir) {
      const long long de = faixa_falsa_de.load();
      inicio = de >= 0 ? static_cast<std::size_t>(de)
                       : (range.empty() ? 0 : static_cast<std::size_t>(std::stoull(range.substr(6))));
      res.status = 206;
      if (!omitir_content_range.load()) {
        res.set_header("Content-Range", "bytes " + std::to_string(inicio) + "-" + std::to_string(conteudo.size() - 1) +
                                            "/" + std::to_string(conteudo.size()));
      }
    } else if (const long long fatia = fatia_maxima.load(); fatia > 0 && !conteudo.empty()) {
      inicio = range.empty() ? 0 : static_cast<std::size_t>(std::stoull(range.substr(6)));
      if (inicio >= conteudo.size()) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(conteudo.size()));
        return;
      }
      const std::size_t total = conteudo.size();
      const std::size_t fim = std::min<std::size_t>(total, inicio + static_cast<std::size_t>(fatia)) - 1;
      conteudo.resize(fim + 1);
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(inicio) + "-" + std::to_string(fim) + "/" +
                                          std::to_string(total));
    } else if (!range.empty() && !ignorar_range.load()) {
      // The forms the program sends: "bytes=N-" and "bytes=N-M".
      inicio = static_cast<std::size_t>(std::stoull(range.substr(6)));
      if (inicio >= conteudo.size()) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(conteudo.size()));
        return;
      }
      const std::size_t total = conteudo.size();
      std::size_t fim = total - 1;
      const std::size_t traco = range.find('-');
      if (traco != std::string::npos && traco + 1 < range.size()) {
        fim = std::min<std::size_t>(fim, static_cast<std::size_t>(std::stoull(range.substr(traco + 1))));
      }
      conteudo.resize(fim + 1);
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(inicio) + "-" + std::to_string(fim) + "/" +
                                          std::to_string(total));
    } else {
      res.status = 200;
    }
    auto corpo = std::make_shared<std::string>(conteudo.substr(inicio));
    const long long cair = alvo ? cair_apos.exchange(-1) : -1;
    const long long travar = alvo ? travar_apos.exchange(-1) : -1;
    res.set_content_provider(
        corpo->size(), "application/zip",
        [this, corpo, cair, travar, em_curso_aqui](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (cair >= 0 && static_cast<long long>(offset) >= cair) return false;  // drop the connection
          if (travar >= 0 && static_cast<long long>(offset) >= travar) {
            em_curso_aqui->parar_de_enviar();
            std::unique_lock<std::mutex> g(trava_);
            cv_.wait_for(g, std::chrono::seconds(20), [this] { return encerrando_; });
            return false;
          }
          std::size_t n = std::min<std::size_t>(65536, corpo->size() - offset);
          if (cair >= 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(cair) - offset);
          if (travar >= 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(travar) - offset);
          if (offset + n == corpo->size()) em_curso_aqui->liberar();
          if (!sink.write(corpo->data() + offset, n)) return false;
          bytes_enviados += static_cast<long long>(n);
          std::function<void(long long)> chamar;
          {
            std::lock_guard<std::mutex> g(trava_);
            chamar = ao_enviar_;
          }
          if (chamar) chamar(static_cast<long long>(offset + n));
          return true;
        });
  }

  httplib::Server servidor_;
  std::thread fio_;
  int porta_ = 0;
  std::mutex trava_;
  std::condition_variable cv_;
  bool encerrando_ = false;
  int segurar_ate_ = 0;
  int chegadas_ = 0;
  std::chrono::milliseconds limite_de_espera_{0};
  std::map<std::string, std::string> pacotes_;
  std::vector<Pedido> pedidos_;
  std::function<void(long long)> ao_enviar_;
};

}  // namespace zavudiv::teste
