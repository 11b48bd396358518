// zavudiv-dev-server: a stand-in, on loopback, for the maker's account server
// and web panel site, so that the program can be run and tested on a machine
// with no internet. One file per area registers its routes:
//   contas.cpp      sign-in, reset codes, new password, failure reports
//   biblioteca.cpp  the account's library ("/auth/biblioteca")
//   pacotes.cpp     package downloads
//   painel.cpp      the panel's sign-in bridge
//   loja.cpp        the panel's store and news documents, pictures, purchase pages
// Everything a handler needs is in `Estado`, which outlives the server.
//
// Nothing here ever prints a session token or a password (the demo account's
// development password, printed once at start, is the one exception); e-mail
// addresses are printed masked.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <httplib.h>

#include "json.h"

namespace zavudiv::dev_server {

namespace fs = std::filesystem;

// The accounts, kept in "contas.json" of the server's data folder:
//   {"<normalized e-mail>": {"chave_sha256": "<hex>", "admin": false}, ...}
// Only a SHA-256 of each derived key is stored: the derived key is what a
// client presents to sign in, so it is never kept as it is. Every change is
// written to the file at once. Thread-safe.
class Contas {
 public:
  explicit Contas(fs::path arquivo);

  // Creates the account, or replaces its key (and flag) when it exists.
  // `email` must already be normalized; `chave` is the 64-hex derived key.
  void definir(const std::string& email, const std::string& chave, bool admin);
  // Replaces the key of an existing account, keeping its flag. False when
  // there is no such account.
  bool trocar_chave(const std::string& email, const std::string& chave);
  bool existe(const std::string& email) const;
  // True when `chave` is the account's derived key.
  bool confere(const std::string& email, const std::string& chave) const;
  bool admin(const std::string& email) const;

 private:
  void gravar() const;  // with trava_ held

  mutable std::mutex trava_;
  fs::path arquivo_;
  Json contas_;
};

struct Estado {
  Estado(fs::path pasta_de_dados, std::string url);

  fs::path dados;        // the server's own data folder
  std::string url_base;  // "http://127.0.0.1:PORT", no trailing "/"
  Contas contas;
  int validade_do_codigo = 900;  // seconds a reset code stays good
  // What a real link shows, for benchmarks: the most bytes a second each
  // package answer sends (0 = no cap), and a pause before every answer.
  long long taxa_por_conexao = 0;
  int atraso_ms = 0;
  // Whether the demo library lists the demo apps' second version (see
  // versao_nova_demo); set by "--versao-nova" or POST "/dev/versao-nova".
  std::atomic<bool> versao_nova{false};
  // Body bytes of package answers sent so far, for tests and benchmarks to
  // see what a download really fetched (GET "/dev/enviados").
  std::atomic<long long> bytes_de_pacotes{0};

  // Issues a new opaque session token for the account.
  std::string abrir_sessao(const std::string& email);
  // The account a session token belongs to; nullopt for an unknown token.
  std::optional<std::string> email_do_token(const std::string& token) const;
  // Ends every session of the account (after a password change).
  void encerrar_sessoes(const std::string& email);

 private:
  // {"<sha256 of token>": "<e-mail>"} in "sessoes.json", so that a restart of
  // this server keeps the program signed in; the tokens themselves are not
  // stored.
  mutable std::mutex trava_sessoes_;
  Json sessoes_;
};

// Helpers shared by the route files.
// The request body when it is a JSON object; nullopt otherwise.
std::optional<Json> corpo_objeto(const httplib::Request& pedido);
// A text member, or nullopt when absent or not text.
std::optional<std::string> texto(const Json& corpo, const char* chave);
void responder(httplib::Response& resposta, const Json& corpo, int status = 200);
// A refusal as the program reads it: {"erro": codigo}.
void recusar(httplib::Response& resposta, int status, const std::string& codigo);
// "f***@exemplo.com": enough to tell accounts apart in the output.
std::string mascarar(const std::string& email);
// One line on standard output, whole and flushed, from any thread.
void anunciar(const std::string& linha);
// Lower-case hexadecimal SHA-256 of a text.
std::string sha256_hex(const std::string& texto);

// The account's library and the packages (biblioteca.cpp).
//
// An account's library is its list in "biblioteca.json" of the data folder
// ({"<normalized e-mail>": [catalog entries]}) when it has one there, and the
// demo apps of tools/demo-apps otherwise.
Json apps_da_conta(const Estado& estado, const std::string& email);
// The demo apps as catalog entries whose packages this server serves.
Json biblioteca_demo(const Estado& estado);
// The demo apps' zip packages (and the part files of the one listed in parts)
// are built into pasta_de_pacotes() on a thread that registrar_biblioteca
// starts; apps_da_conta and biblioteca_demo wait until they are there.
//
// Package URL form: url_base + caminho_do_pacote(id), that is
// "/pacotes/<id>.zip", or "/pacotes/<id>.zip?versao=V" for a version kept
// apart. The program appends "t=<session token>" and, for a package listed
// in parts, "&parte=N" (N from 1) on that same URL.
// On disk: "<dados>/pacotes/<id>.zip" is the whole package and
// "<dados>/pacotes/<id>.zip.parte<N>" its part N, when it was built in parts;
// a version kept apart has the same files in "<dados>/pacotes/<V>/".
inline constexpr const char* PREFIXO_PACOTES = "/pacotes/";
std::string caminho_do_pacote(const std::string& app_id, const std::string& versao = "");
// The demo apps' second version, "1.1.0".
std::string versao_nova_demo();
fs::path pasta_de_pacotes(const Estado& estado);
// The file of a package (parte 0) or of its part N.
fs::path arquivo_do_pacote(const fs::path& pasta, const std::string& app_id, int parte = 0);

void registrar_contas(httplib::Server& servidor, Estado& estado);
void registrar_biblioteca(httplib::Server& servidor, Estado& estado);
void registrar_pacotes(httplib::Server& servidor, Estado& estado);
void registrar_painel(httplib::Server& servidor, Estado& estado);
void registrar_loja(httplib::Server& servidor, Estado& estado);

// The demo apps' icons (icones.cpp): the SVG of an app's icon, nullopt for an
// app that has none; and the full address under which this server serves it,
// "/icones/<id>.svg".
std::optional<std::string> icone_svg(const std::string& app_id);
std::string endereco_do_icone(const Estado& estado, const std::string& app_id);
void registrar_icones(httplib::Server& servidor);

}  // namespace zavudiv::dev_server
