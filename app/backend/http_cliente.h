// The program's one HTTP client, over libcurl. Every request the program
// makes to the outside (the account server, the web panel site's documents,
// packages, the failure report) goes through here, so that time limits,
// size limits, redirects and cancellation behave the same everywhere.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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
  // "Range: bytes=N-" when set.
  std::optional<long long> a_partir_de;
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
