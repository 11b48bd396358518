// The account client: the program's calls to the maker's account server and
// the only owner of the local session ("sessao.json").
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "config.h"
#include "json.h"

namespace zavudiv::auth_client {

// A refusal or local check whose message is ready for the screen.
class ErroDeAuth : public ZavudivError {
 public:
  using ZavudivError::ZavudivError;
};

// The account server gave no answer at all (never shown to the user, never
// leaves this module's public operations).
class SemInternet : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* URL_BASE_PADRAO = "https://contas.zavudiv.app";
inline constexpr int TIMEOUT_SEGUNDOS = 15;
inline constexpr int MINIMO_DE_SENHA = 6;

// "ZAVUDIV_AUTH_URL" when set, else URL_BASE_PADRAO; trailing "/" removed.
// Read once, at the first call.
const std::string& URL_BASE();

// POSTs `corpo` to URL_BASE + `caminho`; returns (status, body object).
// Throws SemInternet when no answer came.
std::pair<int, Json> _chamar(const std::string& caminho, const Json& corpo);

// Signs in; returns {"situacao": "ativo"}. Throws ErroDeAuth.
Json entrar(const std::string& email, const std::string& senha);
// Asks for a reset code; returns its validity in minutes. Throws ErroDeAuth.
int esqueci(const std::string& email);
// Sets a new password with a reset code. Throws ErroDeAuth.
void redefinir(const std::string& email, const std::string& codigo, const std::string& senha_nova);
// Signs out locally, keeping the last e-mail.
void esquecer_sessao();
// The session token, or nullopt when there is none or it cannot be read back.
std::optional<std::string> token();
// {"email", "ultimo_email", "admin", "url_servidor"}.
Json estado();
// The catalog entries the account may see, or nullopt when none were obtained.
std::optional<Json> biblioteca_remota();
// The package URL with "t=<token>" appended. Throws ErroDeAuth without a session.
std::string url_do_pacote(const std::string& caminho_ou_url);

}  // namespace zavudiv::auth_client
