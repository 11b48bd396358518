// The account client: the program's calls to the maker's account server and
// the only owner of the local session ("sessao.json").
#pragma once

#include <array>
#include <cstddef>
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
// Longest session token taken from the server (bytes). Real tokens are a few
// dozen characters; anything near this is a fault of the server.
inline constexpr std::size_t TAMANHO_MAXIMO_DO_TOKEN = 4096;

// "ZAVUDIV_AUTH_URL" when set, else URL_BASE_PADRAO; trailing "/" removed.
// Read once, at the first call.
const std::string& URL_BASE();
// Tests only: reads "ZAVUDIV_AUTH_URL" again, so a test can point the client
// at a server of its own. Not safe while requests are under way.
void _reler_url_base();

// Messages shown for the refusal codes the server puts in "erro".
inline constexpr std::array<std::pair<const char*, const char*>, 6> _MENSAGENS{{
    {"credenciais_invalidas", "E-mail ou senha incorretos."},
    {"codigo_invalido", "Codigo invalido."},
    {"codigo_expirado", "Esse codigo expirou. Peca um novo."},
    {"sessao_invalida", "Sua sessao expirou. Entre de novo."},
    {"sem_direito", "Sua conta nao tem acesso a este aplicativo."},
    {"nao_configurado", "O servidor ainda nao esta configurado."},
}};
inline constexpr const char* MSG_PADRAO = "Nao foi possivel completar a operacao.";
inline constexpr const char* MSG_SEM_CONEXAO_ENTRAR = "Sem conexao com o servidor. Tente de novo em instantes.";
inline constexpr const char* MSG_SEM_CONEXAO = "Sem conexao com o servidor.";
inline constexpr const char* MSG_SEM_SESSAO = "Entre na sua conta para baixar aplicativos.";
inline constexpr const char* MSG_SESSAO_NAO_APAGADA =
    "Voce saiu da conta nesta execucao, mas a sessao guardada neste computador nao pode ser apagada. "
    "Verifique o espaco e as permissoes da pasta de dados e saia de novo.";

// The message for an answer body: the text of its "erro" code, or MSG_PADRAO.
std::string _mensagem(const Json& corpo);

// Refuses a password shorter than MINIMO_DE_SENHA code points. Throws ErroDeAuth.
void _conferir_senha(const std::string& senha);

// The session record with the token in plain form ("token"), read afresh from
// "sessao.json". A protected token that cannot be opened gives the signed-out
// form. Only known keys are kept.
Json _ler();
// Writes the record whole, with the token sealed as "token_protegido". Throws
// ErroDeAuth when the token cannot be sealed (nothing is written then).
void _gravar(const Json& dados);

// POSTs `corpo` to URL_BASE + `caminho`; returns (status, body object).
// Throws SemInternet when no answer came. An error status with a body that is
// not a JSON object gives {}; a success status whose body is not a JSON object
// throws ErroDeAuth(MSG_PADRAO), since no operation can use it.
std::pair<int, Json> _chamar(const std::string& caminho, const Json& corpo);

// Signs in; returns {"situacao": "ativo"}. Throws ErroDeAuth.
Json entrar(const std::string& email, const std::string& senha);
// Asks for a reset code; returns its validity in minutes. Throws ErroDeAuth.
int esqueci(const std::string& email);
// Sets a new password with a reset code. Throws ErroDeAuth.
void redefinir(const std::string& email, const std::string& codigo, const std::string& senha_nova);
// Signs out locally, keeping the last e-mail. The session always ends for
// this run; when the file can be neither rewritten nor removed it is emptied,
// and when even that fails the session stays signed out in memory and
// ErroDeAuth(MSG_SESSAO_NAO_APAGADA) tells the user.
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
