// A package server on loopback for the update and repair tests: answers
// every form of "Range" (closed, open, suffix) with 206 and "Content-Range",
// serves parts ("&parte=N"), counts every body byte it sends, and can be
// told to ignore ranges (200 with the whole file), to answer ranges from
// another file than it was given, or to trickle its answers a byte at a
// time.
#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace zavudiv::teste {

class ServidorDeFaixas {
 public:
  std::atomic<bool> ignorar_range{false};
  std::atomic<long long> enviados{0};  // body bytes sent, all answers
  std::atomic<int> pedidos_com_range{0};
  std::atomic<int> pedidos_sem_range{0};
  // Called before each answer with the request's Range; tests use it to
  // stop the program at a chosen request.
  std::function<void(const std::string& range)> antes_de_responder;
  // When above 0, every answer sends one byte, then waits this many
  // milliseconds; after `gotejo_maximo` bytes (0: no end) it closes the
  // connection. `soltar` sends the rest at once.
  std::atomic<int> gotejo_ms{0};
  std::atomic<long long> gotejo_maximo{0};
  std::atomic<bool> soltar{false};
  std::atomic<int> respostas_em_curso{0};

  ServidorDeFaixas() {
    servidor_.Get(R"(/pacote/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      servir(req, res, req.matches[1]);
    });
    porta_ = servidor_.bind_to_any_port("127.0.0.1");
    fio_ = std::thread([this] { servidor_.listen_after_bind(); });
    while (!servidor_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ServidorDeFaixas() {
    parando_ = true;
    servidor_.stop();
    if (fio_.joinable()) fio_.join();
  }

  void publicar(const std::string& nome, std::string conteudo) {
    std::lock_guard<std::mutex> g(trava_);
    arquivos_[nome] = std::make_shared<const std::string>(std::move(conteudo));
  }
  void publicar_parte(const std::string& nome, int parte, std::string conteudo) {
    publicar(nome + "#" + std::to_string(parte), std::move(conteudo));
  }
  // Ranges of `nome` that start before `ate` are answered from `outro`: a
  // host that serves another package's bytes. Whole answers stay.
  void forjar_faixas(const std::string& nome, std::string outro,
                     long long ate = std::numeric_limits<long long>::max()) {
    std::lock_guard<std::mutex> g(trava_);
    forjados_[nome] = {std::make_shared<const std::string>(std::move(outro)), ate};
  }
  std::string url(const std::string& nome) const {
    return "http://127.0.0.1:" + std::to_string(porta_) + "/pacote/" + nome;
  }
  std::vector<std::string> ranges() {
    std::lock_guard<std::mutex> g(trava_);
    return ranges_;
  }
  // The file each request named, and the token ("t") it carried.
  std::vector<std::string> nomes() {
    std::lock_guard<std::mutex> g(trava_);
    return nomes_;
  }
  std::vector<std::string> tokens() {
    std::lock_guard<std::mutex> g(trava_);
    return tokens_;
  }
  void zerar() {
    std::lock_guard<std::mutex> g(trava_);
    ranges_.clear();
    nomes_.clear();
    tokens_.clear();
    enviados = 0;
    pedidos_com_range = 0;
    pedidos_sem_range = 0;
  }

 private:
  void servir(const httplib::Request& req, httplib::Response& res, const std::string& nome) {
    const_cast<httplib::Request&>(req).ranges.clear();  // this server answers ranges itself
    std::string chave = nome;
    if (req.has_param("parte")) chave += "#" + req.get_param_value("parte");
    std::shared_ptr<const std::string> conteudo;
    const std::string range = req.get_header_value("Range");
    {
      std::lock_guard<std::mutex> g(trava_);
      ranges_.push_back(range);
      nomes_.push_back(nome);
      tokens_.push_back(req.has_param("t") ? req.get_param_value("t") : "");
      auto it = arquivos_.find(chave);
      if (it == arquivos_.end()) {
        res.status = 404;
        return;
      }
      conteudo = it->second;
    }
    if (antes_de_responder) antes_de_responder(range);
    (range.empty() ? pedidos_sem_range : pedidos_com_range)++;
    const long long total = static_cast<long long>(conteudo->size());
    long long de = 0, ate = total - 1;
    if (!range.empty() && !ignorar_range.load()) {
      const std::string r = range.substr(6);  // after "bytes="
      const auto traco = r.find('-');
      if (traco == 0) {
        de = std::max(0LL, total - std::stoll(r.substr(1)));
      } else {
        de = std::stoll(r.substr(0, traco));
        if (traco + 1 < r.size()) ate = std::min(total - 1, std::stoll(r.substr(traco + 1)));
      }
      if (de >= total || de > ate) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(total));
        return;
      }
      {
        std::lock_guard<std::mutex> g(trava_);
        auto f = forjados_.find(chave);
        if (f != forjados_.end() && de < f->second.second && f->second.first->size() == conteudo->size()) {
          conteudo = f->second.first;
        }
      }
      res.status = 206;
      res.set_header("Content-Range",
                     "bytes " + std::to_string(de) + "-" + std::to_string(ate) + "/" + std::to_string(total));
    } else {
      res.status = 200;
    }
    // The file is shared, never copied: a range of a large package costs
    // only its own bytes.
    const auto inicio = static_cast<std::size_t>(de);
    const auto tamanho = static_cast<std::size_t>(ate - de + 1);
    const int gotejo = gotejo_ms.load();
    if (gotejo > 0) {
      ++respostas_em_curso;
      res.set_content_provider(
          tamanho, "application/zip",
          [this, conteudo, inicio, tamanho, gotejo](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            const bool solto = soltar.load();
            const long long maximo = gotejo_maximo.load();
            if (parando_.load() || (!solto && maximo > 0 && static_cast<long long>(offset) >= maximo)) return false;
            const std::size_t n = solto ? tamanho - offset : 1;
            if (!sink.write(conteudo->data() + inicio + offset, n)) return false;
            enviados += static_cast<long long>(n);
            if (!solto) std::this_thread::sleep_for(std::chrono::milliseconds(gotejo));
            return true;
          },
          [this](bool) { --respostas_em_curso; });
      return;
    }
    res.set_content_provider(tamanho, "application/zip",
                             [this, conteudo, inicio, tamanho](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               const std::size_t n = std::min<std::size_t>(262144, tamanho - offset);
                               if (!sink.write(conteudo->data() + inicio + offset, n)) return false;
                               enviados += static_cast<long long>(n);
                               return true;
                             });
  }

  httplib::Server servidor_;
  std::thread fio_;
  int porta_ = 0;
  std::mutex trava_;
  std::map<std::string, std::shared_ptr<const std::string>> arquivos_;
  std::vector<std::string> ranges_;
  std::vector<std::string> nomes_;
  std::vector<std::string> tokens_;
  std::map<std::string, std::pair<std::shared_ptr<const std::string>, long long>> forjados_;
  std::atomic<bool> parando_{false};
};

}  // namespace zavudiv::teste
