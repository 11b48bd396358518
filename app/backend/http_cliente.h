// The program's one HTTP client, over libcurl. Every request the program
// makes to the outside (the account server, the web panel site's documents,
// packages, the failure report) goes through here, so that time limits,
// size limits, redirects and cancellation behave the same everywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <memory>
#include <utility>
#include <vector>

#include "json.h"

namespace zavudiv::http_cliente {

namespace fs = std::filesystem;

// What went wrong when no whole answer came.
enum class Falha {
  conexao,      // name, refusal, reset, TLS: the server was not reached or dropped the exchange
  sem_progresso,  // no byte for the no-progress limit (or the connect limit passed)
  grande_demais,  // the body passed the size limit
  cancelado,    // the caller's cancel check said stop
  escrita,      // the caller's receiver refused a piece (a full disk, for example)
  outra,
};

// No answer, or no whole one. The text is for the log, never for the screen.
class SemResposta : public std::runtime_error {
 public:
  SemResposta(Falha falha, long status, const std::string& texto)
      : std::runtime_error(texto), falha_(falha), status_(status) {}
  Falha falha() const { return falha_; }
  // The status of an answer whose body broke off; 0 when none came.
  long status() const { return status_; }

 private:
  Falha falha_;
  long status_;
};

// Receives the body piece by piece; false stops the transfer (Falha::escrita).
using Receptor = std::function<bool(std::string_view pedaco)>;

// A rate shared by every request that holds it: each piece of body waits
// its turn before the receiver sees it, so the sum of all connections stays
// under the cap (a waiting receiver stops reading, and the peer's sending
// stalls with it). Safe to use from many threads at once.
class LimiteDeTaxa {
 public:
  // Bytes per second; 0 or less lets everything through.
  explicit LimiteDeTaxa(std::int64_t bytes_por_segundo = 0) { definir(bytes_por_segundo); }
  LimiteDeTaxa(const LimiteDeTaxa&) = delete;
  LimiteDeTaxa& operator=(const LimiteDeTaxa&) = delete;

  void definir(std::int64_t bytes_por_segundo);
  std::int64_t taxa() const { return taxa_.load(); }
  // Waits until `n` more bytes fit under the cap. Returns false early when
  // `cancelar` (asked a few times a second while waiting) says stop.
  bool esperar(std::size_t n, const std::function<bool()>& cancelar = {});
  // Bytes that went through a cap above 0, and how many times a piece had to
  // wait: what shows that the cap was applied.
  std::int64_t bytes_contados() const { return bytes_.load(); }
  std::int64_t esperas() const { return esperas_.load(); }

 private:
  std::atomic<std::int64_t> taxa_{0};
  std::atomic<std::int64_t> bytes_{0};
  std::atomic<std::int64_t> esperas_{0};
  std::mutex trava_;
  // When the bytes let through so far will have been paid for at the rate.
  std::chrono::steady_clock::time_point quitado_{};
};

struct Pedido {
  std::string url;
  // Without a body the request is a GET; with one, a POST.
  std::optional<std::string> corpo;
  // Whole header lines, "Name: value".
  std::vector<std::string> cabecalhos;
  // Seconds to reach the server and open the connection (TLS included).
  long limite_de_conexao = 15;
  // Seconds without a single byte, while waiting for the answer or between
  // two pieces of its body. A slow but live answer is never cut.
  long limite_sem_progresso = 15;
  // Follow redirects (at most 10, http and https only). Off by default: a
  // request that carries a secret must not be sent wherever a Location points.
  bool seguir_redirecionamentos = false;
  // Most bytes of body kept in memory (ignored when a receptor is given).
  std::size_t maximo_do_corpo = 32u * 1024u * 1024u;
  // "Range: bytes=N-" when set (and above 0, or `ate` is set too).
  std::optional<long long> a_partir_de;
  // With it, a closed range "Range: bytes=N-M" (M included; N is
  // `a_partir_de`, 0 when unset).
  std::optional<long long> ate;
  // Where set, the body's pieces wait their turn here first.
  std::shared_ptr<LimiteDeTaxa> limite_de_taxa;
  // Bytes curl reads at once; 0 leaves its default. Smaller pieces make a
  // rate cap smoother, larger ones cost fewer calls on a fast link.
  long tamanho_do_buffer = 0;
  // Only the answer's status (no body) when it is not 2xx: an error body is
  // not read at all, for callers that need just the status.
  bool ignorar_corpo_de_erro = false;
  // Asked many times a second during the transfer; true ends it
  // (Falha::cancelado).
  std::function<bool()> cancelar;
  // When set, the body goes here instead of into Resposta::corpo.
  Receptor receptor;
  // When set, every header line of the answer goes here (also those of
  // redirects); false stops the transfer.
  std::function<bool(std::string_view linha)> ao_cabecalho;
};

struct Resposta {
  long status = 0;
  std::string corpo;  // empty when a receptor took the body
};

// Sends the request. Any status the server answers with (errors included) is
// a Resposta; a transfer that could not get a whole answer throws
// SemResposta. An error status whose body broke off still counts as an
// answer, with the body received so far.
Resposta executar(const Pedido& pedido);

// The outcome of one of several requests run together: the answer, or
// what `executar` threw.
struct Resultado {
  std::optional<Resposta> resposta;
  std::exception_ptr falha;
};

// Runs the requests at once, at most `simultaneos` in flight, each on a
// thread of its own (receivers and cancel checks are called on that thread),
// and returns their outcomes in the order given. A thread per connection
// rather than one curl multi loop: a receiver that blocks (a disk write, a
// rate cap) then stalls only its own connection.
std::vector<Resultado> executar_juntos(const std::vector<Pedido>& pedidos, std::size_t simultaneos = 4);

// Streams the body of a successful (2xx) answer to `destino`, created or
// truncated. Returns the answer, whose corpo is empty after a 2xx and holds
// the (bounded) body of an error answer, which is not written. On a transfer
// failure the bytes received stay in the file. Throws SemResposta, and
// std::filesystem_error when the file cannot be opened.
Resposta baixar_para_arquivo(Pedido pedido, const fs::path& destino);

// The parsed text, or a discarded value when it is not JSON (or nests deeper
// than PROFUNDIDADE_MAXIMA of json.h, so that a hostile document cannot
// exhaust the stack of whatever copies or walks it later).
Json ler_json(std::string_view texto);

// Form decoding of a query or form body part: "+" is a blank, "%XX" a byte;
// a broken escape stays as written.
std::string decodificar_formulario(std::string_view texto);

}  // namespace zavudiv::http_cliente
