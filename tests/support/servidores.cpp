/*
 * Runs an httplib server in the test's process and picks apart raw HTTP text and child output.
 * Routes go in through post(), get() or responder_post(), each wrapped by gravando(), and
 * iniciar() then binds a port and serves on a background thread. That thread and the test share
 * pedidos_ under trava_. The free functions cut received bytes into answers, and esperar_linha()
 * walks output that another thread appends.
 */
#include "support/servidores.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace zavudiv::teste {

// ---- in-process fake ---------------------------------------------------------

ServidorFalso::ServidorFalso() = default;

// listen_after_bind() blocks its thread until stop(), so the join has to come second. Without
// iniciar() there is no thread to join.
ServidorFalso::~ServidorFalso() {
  servidor_.stop();
  if (thread_.joinable()) thread_.join();
}

ServidorFalso::Handler ServidorFalso::gravando(Handler handler) {
  return [this, handler = std::move(handler)](const httplib::Request& q, httplib::Response& r) {
    {
      // The lock ends before the handler runs, so a handler may call pedidos() without deadlocking
      // on this non-recursive mutex.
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
  // Binding happens on the caller's thread, so porta() and url() are valid as soon as iniciar()
  // returns.
  porta_ = servidor_.bind_to_any_port("127.0.0.1");
  if (porta_ <= 0) throw std::runtime_error("servidor falso sem porta");
  thread_ = std::thread([this] { servidor_.listen_after_bind(); });
}

std::vector<PedidoRecebido> ServidorFalso::pedidos() const {
  std::lock_guard<std::mutex> guarda(trava_);
  return pedidos_;
}

bool RespostaCrua::tem_cabecalho(const std::string& linha) const {
  auto minusculo = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  // Matches a complete header line, CRLF on both sides. The status line has no CRLF before it, so
  // it never matches.
  return minusculo(cabecalhos).find("\r\n" + minusculo(linha) + "\r\n") != std::string::npos;
}

std::vector<RespostaCrua> _separar_respostas(const std::string& recebido, bool fechada) {
  std::vector<RespostaCrua> respostas;
  std::size_t pos = 0;
  while (pos < recebido.size()) {
    const auto fim = recebido.find("\r\n\r\n", pos);
    if (fim == std::string::npos) break;
    RespostaCrua r;
    // Keeps the last header's CRLF but not the blank line, so tem_cabecalho() can match the last
    // header too.
    r.cabecalhos = recebido.substr(pos, fim + 2 - pos);
    r.status = status_de(r.cabecalhos);
    std::size_t inicio = fim + 4;
    std::size_t tamanho = std::string::npos;
    std::string minusculo = r.cabecalhos;
    for (char& c : minusculo) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto cl = minusculo.find("\r\ncontent-length:");
    // 17 is the length of "\r\ncontent-length:"; strtoull skips the space after it. For "HTTP/1.1
    // 200 OK\r\nContent-Length: 2\r\n\r\nok", fim is 34, inicio 38, and the next answer would
    // start at 40.
    if (cl != std::string::npos) tamanho = std::strtoull(minusculo.c_str() + cl + 17, nullptr, 10);
    if (tamanho == std::string::npos) {
      if (!fechada) break;
      tamanho = recebido.size() - inicio;
    }
    if (recebido.size() - inicio < tamanho) break;
    r.corpo = recebido.substr(inicio, tamanho);
    respostas.push_back(std::move(r));
    pos = inicio + tamanho;
  }
  return respostas;
}

std::string pedido_cru(int porta, const std::string& linha_de_pedido) {
  return enviar_cru(porta, linha_de_pedido + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

int status_de(const std::string& resposta) {
  if (resposta.rfind("HTTP/1.", 0) != 0 || resposta.size() < 12) return 0;
  // In "HTTP/1.1 200 OK" the code sits at offset 9, so 12 characters are the least that can hold
  // it.
  return std::atoi(resposta.substr(9, 3).c_str());
}

std::string corpo_de(const std::string& resposta) {
  const auto fim = resposta.find("\r\n\r\n");
  return fim == std::string::npos ? "" : resposta.substr(fim + 4);
}

// ---- the development server's output ---------------------------------------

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
    // The deadline is fixed before the loop, so output that doesn't match cannot extend the wait.
    if (mudou_.wait_until(guarda, prazo) == std::cv_status::timeout) return "";
  }
}

std::string ServidorDeDesenvolvimento::saida() const {
  std::lock_guard<std::mutex> guarda(trava_);
  return saida_;
}

}  // namespace zavudiv::teste
