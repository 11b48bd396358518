#include "auth_client.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "auth_kdf.h"
#include "http_cliente.h"
#include "plataforma/cripto.h"
#include "plataforma/plataforma.h"
#include "plataforma/segredo.h"
#include "plataforma/texto.h"
#include "registro_log.h"

namespace zavudiv::auth_client {

namespace {

namespace fs = std::filesystem;

constexpr const char* LOGGER = "zavudiv";
// No answer of the account server is anywhere near this; a peer that keeps
// sending is cut off instead of filling the memory.
constexpr std::size_t LIMITE_DA_RESPOSTA = 32u * 1024u * 1024u;

std::mutex trava_url;

// Set by a sign-out whose file still holds the session (it could be neither
// rewritten, removed nor emptied): this run reads the session as signed out
// until the next sign-in writes the file again.
std::atomic<bool> sessao_anulada{false};
std::string url_base;
bool url_lida = false;

std::string ler_url_base() {
  std::string url = plataforma::variavel("ZAVUDIV_AUTH_URL").value_or(URL_BASE_PADRAO);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The body as a JSON object, or nullopt when it is not one.
std::optional<Json> objeto(const std::string& texto) {
  if (texto.empty()) return Json::object();
  Json valor = ler_json(texto, /*permitir_excecoes=*/false);
  if (valor.is_discarded() || !valor.is_object()) return std::nullopt;
  return valor;
}

std::optional<std::string> texto_de(const Json& registro, const char* chave) {
  auto it = registro.find(chave);
  if (it == registro.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string nao_vazio(const std::optional<std::string>& t) { return t.value_or(""); }

// The server's "admin" and the stored flag: Python-style truth of any JSON value.
bool como_booleano(const Json& valor) {
  switch (valor.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return valor.get<bool>();
    case Json::value_t::number_integer:
      return valor.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return valor.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return valor.get<double>() != 0.0;
    case Json::value_t::string:
      return !valor.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !valor.empty();
  }
  return false;
}

bool flag(const Json& registro, const char* chave) {
  auto it = registro.find(chave);
  return it != registro.end() && como_booleano(*it);
}

// "minutos" as an integer: a fraction is cut toward zero, a text holding a
// whole number is taken, anything else (or nothing) is the usual 30.
int minutos_de(const Json& corpo) {
  constexpr int PADRAO = 30;
  auto it = corpo.find("minutos");
  if (it == corpo.end()) return PADRAO;
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX));
  }
  if (it->is_number_unsigned()) {
    return static_cast<int>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT_MAX));
  }
  if (it->is_number_float()) {
    const double v = std::trunc(it->get<double>());
    if (!std::isfinite(v)) return PADRAO;
    return static_cast<int>(std::clamp(v, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
  }
  if (it->is_string()) {
    const std::string t = auth_kdf::aparar(it->get<std::string>());
    std::size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
    if (i == t.size()) return PADRAO;
    for (std::size_t j = i; j < t.size(); ++j) {
      if (t[j] < '0' || t[j] > '9') return PADRAO;
    }
    const long long v = std::strtoll(t.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
  }
  return PADRAO;
}

std::size_t pontos_de_codigo(const std::string& texto) {
  std::size_t n = 0;
  for (unsigned char c : texto) {
    if ((c & 0xC0) != 0x80) ++n;  // every byte but a continuation byte starts one
  }
  return n;
}

}  // namespace

const std::string& URL_BASE() {
  std::lock_guard<std::mutex> guarda(trava_url);
  if (!url_lida) {
    url_base = ler_url_base();
    url_lida = true;
  }
  return url_base;
}

void _reler_url_base() {
  std::lock_guard<std::mutex> guarda(trava_url);
  url_base = ler_url_base();
  url_lida = true;
}

std::string _mensagem(const Json& corpo) {
  if (corpo.is_object()) {
    if (auto codigo = texto_de(corpo, "erro")) {
      for (const auto& [chave, mensagem] : _MENSAGENS) {
        if (*codigo == chave) return mensagem;
      }
    }
  }
  return MSG_PADRAO;
}

std::pair<int, Json> _chamar(const std::string& caminho, const Json& corpo) {
  http_cliente::Pedido pedido;
  pedido.url = URL_BASE() + caminho;
  // Non-ASCII as \u escapes; text that is not UTF-8 cannot reach here from
  // the page, and is replaced rather than sent broken.
  pedido.corpo = corpo.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
  pedido.cabecalhos = {"Content-Type: application/json", std::string("User-Agent: Zavudiv/") + config::VERSAO};
  // Each network step has its own limit, so a slow but live answer is read
  // to its end while a server that stops sending is given up on.
  pedido.limite_de_conexao = TIMEOUT_SEGUNDOS;
  pedido.limite_sem_progresso = TIMEOUT_SEGUNDOS;
  // A redirect would carry the derived key to wherever it points: not followed.
  pedido.seguir_redirecionamentos = false;
  pedido.maximo_do_corpo = LIMITE_DA_RESPOSTA;

  http_cliente::Resposta resposta;
  try {
    resposta = http_cliente::executar(pedido);
  } catch (const http_cliente::SemResposta& e) {
    registro_log::aviso(LOGGER, registro_log::fmt("servidor de contas sem resposta em %s (%s)", caminho.c_str(),
                                                  e.what()));
    throw SemInternet(e.what());
  }
  const long status = resposta.status;
  const bool sucesso = status >= 200 && status < 300;
  std::optional<Json> lido = objeto(resposta.corpo);
  if (!sucesso) return {static_cast<int>(status), lido.value_or(Json::object())};
  if (!lido) {
    registro_log::aviso(LOGGER, registro_log::fmt("resposta de %s nao e um objeto JSON (status %ld)",
                                                  caminho.c_str(), status));
    throw ErroDeAuth(MSG_PADRAO);
  }
  return {static_cast<int>(status), std::move(*lido)};
}

void _conferir_senha(const std::string& senha) {
  if (pontos_de_codigo(senha) < static_cast<std::size_t>(MINIMO_DE_SENHA)) {
    throw ErroDeAuth(registro_log::fmt("A senha precisa ter pelo menos %d caracteres.", MINIMO_DE_SENHA));
  }
}

Json _ler() {
  const Json bruto = config::ler_sessao();
  Json registro = Json::object();
  if (!bruto.is_object()) return registro;
  const auto email = texto_de(bruto, "email");
  const auto ultimo = texto_de(bruto, "ultimo_email");

  std::optional<std::string> token;
  if (sessao_anulada.load()) {
    // Signed out in this run although the file could not be rewritten.
    Json fora = Json::object();
    const std::string conhecido = !nao_vazio(email).empty() ? *email : nao_vazio(ultimo);
    if (!conhecido.empty()) fora["ultimo_email"] = conhecido;
    return fora;
  }
  if (bruto.contains("token_protegido")) {
    if (auto blob = texto_de(bruto, "token_protegido")) {
      // A blob far larger than any sealed token is damage, not a session.
      // The room above the token is the seal's own bytes: a few dozen here,
      // a few hundred with the system's seal on Windows.
      const std::size_t limite = 4 * (TAMANHO_MAXIMO_DO_TOKEN + 1024) / 3 + 4;
      if (blob->size() <= limite) {
        if (auto bytes = plataforma::de_base64(*blob)) token = plataforma::revelar(*bytes);
      }
    }
    if (!token) {
      // Sealed under another key (a copied file, another user) or damaged:
      // the account is known but not signed in here.
      Json fora = Json::object();
      const std::string conhecido = !nao_vazio(email).empty() ? *email : nao_vazio(ultimo);
      if (!conhecido.empty()) fora["ultimo_email"] = conhecido;
      return fora;
    }
  } else {
    token = texto_de(bruto, "token");  // plain token of an older version
    if (token && token->size() > TAMANHO_MAXIMO_DO_TOKEN) token.reset();
  }
  if (email) registro["email"] = *email;
  if (token) registro["token"] = *token;
  if (bruto.contains("admin")) registro["admin"] = como_booleano(bruto["admin"]);
  if (ultimo) registro["ultimo_email"] = *ultimo;
  return registro;
}

void _gravar(const Json& dados) {
  Json arquivo = Json::object();
  if (auto email = texto_de(dados, "email")) arquivo["email"] = *email;
  if (auto token = texto_de(dados, "token")) {
    std::string selado;
    try {
      selado = plataforma::proteger(*token);
    } catch (const std::exception& e) {
      // A token that cannot be sealed is not stored at all, never in plain.
      registro_log::aviso(LOGGER, registro_log::fmt("nao consegui proteger a sessao: %s", e.what()));
      throw ErroDeAuth(MSG_PADRAO);
    }
    arquivo["token_protegido"] = plataforma::base64(selado);
  }
  if (dados.contains("admin")) arquivo["admin"] = flag(dados, "admin");
  if (auto ultimo = texto_de(dados, "ultimo_email")) arquivo["ultimo_email"] = *ultimo;
  config::gravar_sessao(arquivo);
  // The file says what the session is again.
  sessao_anulada.store(false);
}

Json entrar(const std::string& email, const std::string& senha) {
  _conferir_senha(senha);
  const std::string chave = auth_kdf::derivar_chave(senha, email);
  const std::string normalizado = auth_kdf::normalizar_email(email);
  Json corpo = Json::object();
  corpo["email"] = normalizado;
  corpo["chave"] = chave;
  std::pair<int, Json> resposta;
  try {
    resposta = _chamar("/auth/entrar", corpo);
  } catch (const SemInternet&) {
    throw ErroDeAuth(MSG_SEM_CONEXAO_ENTRAR);
  }
  const auto& [status, body] = resposta;
  if (status != 200) throw ErroDeAuth(_mensagem(body));
  const std::string token = nao_vazio(texto_de(body, "token"));
  if (token.empty()) {
    registro_log::aviso(LOGGER, "resposta de entrada sem token");
    throw ErroDeAuth(MSG_PADRAO);
  }
  if (token.size() > TAMANHO_MAXIMO_DO_TOKEN) {
    // No real session token comes near this; storing one would make every
    // later call read and unseal megabytes.
    registro_log::aviso(LOGGER, registro_log::fmt("resposta de entrada com token de %zu bytes recusada", token.size()));
    throw ErroDeAuth(MSG_PADRAO);
  }
  Json sessao = Json::object();
  sessao["email"] = normalizado;
  sessao["token"] = token;
  sessao["admin"] = flag(body, "admin");
  _gravar(sessao);
  registro_log::info(LOGGER, "sessao iniciada");
  return Json{{"situacao", "ativo"}};
}

int esqueci(const std::string& email) {
  Json corpo = Json::object();
  corpo["email"] = auth_kdf::normalizar_email(email);
  std::pair<int, Json> resposta;
  try {
    resposta = _chamar("/auth/esqueci", corpo);
  } catch (const SemInternet&) {
    throw ErroDeAuth(MSG_SEM_CONEXAO);
  }
  if (resposta.first != 200) throw ErroDeAuth(_mensagem(resposta.second));
  return minutos_de(resposta.second);
}

void redefinir(const std::string& email, const std::string& codigo, const std::string& senha_nova) {
  _conferir_senha(senha_nova);
  Json corpo = Json::object();
  corpo["email"] = auth_kdf::normalizar_email(email);
  corpo["codigo"] = plataforma::maiusculas(auth_kdf::aparar(codigo));
  corpo["chave_nova"] = auth_kdf::derivar_chave(senha_nova, email);
  std::pair<int, Json> resposta;
  try {
    resposta = _chamar("/auth/redefinir", corpo);
  } catch (const SemInternet&) {
    throw ErroDeAuth(MSG_SEM_CONEXAO);
  }
  if (resposta.first != 200) throw ErroDeAuth(_mensagem(resposta.second));
}

void esquecer_sessao() {
  const Json registro = _ler();
  std::string email = nao_vazio(texto_de(registro, "email"));
  if (email.empty()) email = nao_vazio(texto_de(registro, "ultimo_email"));
  // From here on this run is signed out, whatever the disk allows below.
  sessao_anulada.store(true);
  std::string motivo;
  if (!email.empty()) {
    try {
      _gravar(Json{{"ultimo_email", email}});
      registro_log::info(LOGGER, "sessao encerrada");
      return;
    } catch (const std::exception& e) {
      // A full disk cannot take the new file; removing the old one needs no
      // space. The last e-mail is lost then, the token with it.
      motivo = e.what();
      registro_log::aviso(LOGGER, registro_log::fmt("nao consegui regravar a sessao ao sair: %s", e.what()));
    }
  }
  try {
    config::limpar_sessao();
    sessao_anulada.store(false);
    registro_log::info(LOGGER, "sessao encerrada");
    return;
  } catch (const std::exception& e) {
    motivo = e.what();
  }
  // Cannot delete it either: an empty file reads as nobody signed in.
  {
    std::error_code erro;
    const fs::path caminho = config::sessao_path();
    if (fs::exists(caminho, erro)) {
      std::ofstream esvaziar(caminho, std::ios::binary | std::ios::trunc);
      esvaziar.close();
      if (esvaziar && fs::file_size(caminho, erro) == 0 && !erro) {
        sessao_anulada.store(false);
        registro_log::aviso(LOGGER, "sessao esvaziada ao sair (nao foi possivel apaga-la)");
        return;
      }
    }
  }
  registro_log::aviso(LOGGER, registro_log::fmt("nao consegui apagar a sessao ao sair: %s", motivo.c_str()));
  throw ErroDeAuth(MSG_SESSAO_NAO_APAGADA);
}

std::optional<std::string> token() {
  const Json registro = _ler();
  std::string t = nao_vazio(texto_de(registro, "token"));
  if (t.empty()) return std::nullopt;
  return t;
}

Json estado() {
  const Json registro = _ler();
  const std::string email = nao_vazio(texto_de(registro, "email"));
  const std::string ultimo = nao_vazio(texto_de(registro, "ultimo_email"));
  Json e = Json::object();
  e["email"] = texto_de(registro, "email") ? Json(*texto_de(registro, "email")) : Json(nullptr);
  if (!email.empty()) {
    e["ultimo_email"] = email;
  } else if (!ultimo.empty()) {
    e["ultimo_email"] = ultimo;
  } else {
    e["ultimo_email"] = nullptr;
  }
  e["admin"] = flag(registro, "admin");
  e["url_servidor"] = URL_BASE();
  return e;
}

std::optional<Json> biblioteca_remota() {
  auto t = token();
  if (!t) return std::nullopt;
  std::pair<int, Json> resposta;
  try {
    resposta = _chamar("/auth/biblioteca", Json{{"token", *t}});
  } catch (const SemInternet&) {
    return std::nullopt;
  } catch (const ErroDeAuth&) {
    return std::nullopt;  // a success answer in a shape nobody can use
  }
  if (resposta.first != 200) return std::nullopt;
  auto it = resposta.second.find("apps");
  if (it == resposta.second.end() || it->is_null()) return Json::array();
  if (!it->is_array()) {
    registro_log::aviso(LOGGER, "biblioteca da conta sem lista de apps");
    return std::nullopt;
  }
  return *it;
}

std::string url_do_pacote(const std::string& caminho_ou_url) {
  auto t = token();
  if (!t) throw ErroDeAuth(MSG_SEM_SESSAO);
  std::string url = caminho_ou_url;
  url += caminho_ou_url.find('?') != std::string::npos ? "&" : "?";
  url += "t=";
  url += *t;
  return url;
}

}  // namespace zavudiv::auth_client
