// Servers for tests that talk real HTTP over loopback: an in-process fake
// that records what it receives, raw TCP peers that misbehave (never answer,
// reset the connection), and the built development server as a child process.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace zavudiv::teste {

namespace fs = std::filesystem;

struct PedidoRecebido {
  std::string metodo;
  std::string caminho;
  std::string corpo;
  httplib::Headers cabecalhos;
};

// An httplib server on 127.0.0.1 and a free port. Register the routes, then
// call iniciar(); the server stops when the object goes away.
class ServidorFalso {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  ServidorFalso();
  ~ServidorFalso();
  ServidorFalso(const ServidorFalso&) = delete;
  ServidorFalso& operator=(const ServidorFalso&) = delete;

  // Routes whose requests are recorded before the handler runs.
  void post(const std::string& caminho, Handler handler);
  void get(const std::string& caminho, Handler handler);
  // A POST route that always gives this status and body.
  void responder_post(const std::string& caminho, int status, std::string corpo,
                      std::string tipo = "application/json");

  void iniciar();
  int porta() const { return porta_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(porta_); }
  std::vector<PedidoRecebido> pedidos() const;
  httplib::Server& http() { return servidor_; }

 private:
  Handler gravando(Handler handler);

  httplib::Server servidor_;
  std::thread thread_;
  int porta_ = 0;
  mutable std::mutex trava_;
  std::vector<PedidoRecebido> pedidos_;
};

// A TCP peer on 127.0.0.1 that accepts connections and then either never
// says anything (holding them open) or resets each one at once.
class PeerTcp {
 public:
  enum class Modo { mudo, reseta };
  explicit PeerTcp(Modo modo);
  ~PeerTcp();
  PeerTcp(const PeerTcp&) = delete;
  PeerTcp& operator=(const PeerTcp&) = delete;
  int porta() const { return porta_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(porta_); }
  int conexoes() const;

 private:
  Modo modo_;
  int socket_ = -1;
  int porta_ = 0;
  std::thread thread_;
  mutable std::mutex trava_;
  std::vector<int> abertas_;
  int aceitas_ = 0;
  bool parar_ = false;
};

// A loopback port where nothing listens (connections are refused).
int porta_fechada();

// A socket that listens on 127.0.0.1:`porta` the way another program would,
// with SO_REUSEADDR and, when asked, SO_REUSEPORT too (a program that is
// willing to share its port). It never accepts by itself.
class PortaOcupada {
 public:
  explicit PortaOcupada(int porta, bool reuseport = false);
  ~PortaOcupada();
  PortaOcupada(const PortaOcupada&) = delete;
  PortaOcupada& operator=(const PortaOcupada&) = delete;
  bool ok() const { return ok_; }
  // Connects to the port `vezes` times and accepts each connection on this
  // socket. True when every one of them arrived here, none elsewhere: the
  // socket still owns its port alone.
  bool atende_sozinha(int vezes = 8);

 private:
  int porta_ = 0;
  int s_ = -1;
  bool ok_ = false;
};

// Sends `pedido` byte for byte to 127.0.0.1:`porta` (nothing is added or
// normalised on the way) and returns the whole answer up to the close; what
// came before a pause of `segundos`, or "" when nothing came.
std::string enviar_cru(int porta, const std::string& pedido, int segundos = 5);

// A request line sent raw, with only "Host: 127.0.0.1" and
// "Connection: close" after it; the whole answer as received.
std::string pedido_cru(int porta, const std::string& linha_de_pedido);

// One answer as a raw connection received it.
struct RespostaCrua {
  int status = 0;
  std::string cabecalhos;  // status line and headers, as they came
  std::string corpo;
  bool tem_cabecalho(const std::string& linha) const;  // "Connection: close", matched without case
};

// What one connection gave back for `bytes` sent at once: the answers in
// order (bodies delimited by Content-Length, or by the close), and whether
// the server closed the connection. Reading stops at the close, once
// `esperadas` answers are whole, or after `segundos` of silence.
struct TrocaCrua {
  std::vector<RespostaCrua> respostas;
  bool fechada = false;
};
TrocaCrua trocar_cru(int porta, const std::string& bytes, std::size_t esperadas, int segundos = 5);
// Splits `recebido` into whole answers; an answer without a length ends at
// the close (`fechada`). What is left is an answer still arriving. Shared by
// both systems' trocar_cru.
std::vector<RespostaCrua> _separar_respostas(const std::string& recebido, bool fechada);

// The HTTP status of a raw answer (0 when there is none).
int status_de(const std::string& resposta);
// The body of a raw answer ("" when there is none).
std::string corpo_de(const std::string& resposta);

// The demo account of the development server, unless its environment names
// another.
inline constexpr const char* EMAIL_DEMO = "demo@zavudiv.local";
inline constexpr const char* SENHA_DEMO = "zavudiv-demo";

// The built zavudiv-dev-server, started with "--port 0" and its own data
// folder; stopped (SIGTERM) when the object goes away. Its standard output
// and error are collected. Throws when it does not start.
class ServidorDeDesenvolvimento {
 public:
  // `extras`: more arguments. `ambiente`: variables for the server only,
  // added to the test's own environment, from which ZAVUDIV_DEMO_EMAIL and
  // ZAVUDIV_DEMO_SENHA are left out: the demo account is EMAIL_DEMO with
  // SENHA_DEMO unless `ambiente` names another.
  explicit ServidorDeDesenvolvimento(const fs::path& dados, std::vector<std::string> extras = {},
                                     const std::map<std::string, std::string>& ambiente = {});
  ~ServidorDeDesenvolvimento();
  ServidorDeDesenvolvimento(const ServidorDeDesenvolvimento&) = delete;
  ServidorDeDesenvolvimento& operator=(const ServidorDeDesenvolvimento&) = delete;

  // "http://127.0.0.1:PORT", read from the line that announces it (the last
  // of its start-up lines).
  const std::string& url() const { return url_; }
  // The first output line that contains `trecho`, looking only after the
  // last line this call returned; "" when none comes within `limite` seconds.
  std::string esperar_linha(const std::string& trecho, double limite = 10.0);
  std::string saida() const;

 private:
  void parar();

  pid_t pid_ = -1;
  int leitura_ = -1;
  void* processo_ = nullptr;  // on Windows: the process and the read end of its output
  void* cano_ = nullptr;
  std::thread leitor_;
  mutable std::mutex trava_;
  std::condition_variable mudou_;
  std::string saida_;
  std::size_t consumido_ = 0;
  std::string url_;
};

}  // namespace zavudiv::teste
