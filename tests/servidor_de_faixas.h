// A package server on loopback for the update and repair tests: answers
// every form of "Range" (closed, open, suffix) with 206 and "Content-Range",
// serves parts ("&parte=N"), counts every body byte it sends, and can be
// told to ignore ranges (200 with the whole file) or to send other bytes
// than it was given.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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

  ServidorDeFaixas() {
    servidor_.Get(R"(/pacote/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      servir(req, res, req.matches[1]);
    });
    porta_ = servidor_.bind_to_any_port("127.0.0.1");
    fio_ = std::thread([this] { servidor_.listen_after_bind(); });
    while (!servidor_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ServidorDeFaixas() {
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
  std::string url(const std::string& nome) const {
    return "http://127.0.0.1:" + std::to_string(porta_) + "/pacote/" + nome;
  }
  std::vector<std::string> ranges() {
    std::lock_guard<std::mutex> g(trava_);
    return ranges_;
  }
  void zerar() {
    std::lock_guard<std::mutex> g(trava_);
    ranges_.clear();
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
};

}  // namespace zavudiv::teste
