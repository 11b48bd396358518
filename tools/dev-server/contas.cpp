// Accounts, sessions and the "/auth/..." calls of the account server.
#include <chrono>
#include <cstdio>
#include <map>

#include "auth_kdf.h"
#include "config.h"
#include "dev_server.h"
#include "plataforma/cripto.h"
#include "plataforma/plataforma.h"

namespace zavudiv::dev_server {

namespace {

constexpr int TENTATIVAS_POR_CODIGO = 5;
constexpr char ALFABETO_DO_CODIGO[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // 32: no bias, no 0/O or 1/I

struct CodigoPendente {
  std::string codigo;
  std::chrono::steady_clock::time_point expira;
  int tentativas = 0;
};

std::mutex trava_codigos;
std::map<std::string, CodigoPendente> codigos;  // by normalized e-mail

std::mutex trava_saida;

bool mesmo_texto(const std::string& a, const std::string& b) {
  return a.size() == b.size() && plataforma::iguais_em_tempo_constante(a.data(), b.data(), a.size());
}

bool chave_valida(const std::string& chave) {
  return chave.size() == 64 && chave.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string token_novo() {
  unsigned char bytes[32];
  plataforma::bytes_aleatorios(bytes, sizeof bytes);
  static constexpr char ALFABETO[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string t;
  // URL-safe Base64 without padding: the token travels in package URLs.
  for (std::size_t i = 0; i < sizeof bytes; i += 3) {
    unsigned v = static_cast<unsigned>(bytes[i]) << 16;
    if (i + 1 < sizeof bytes) v |= static_cast<unsigned>(bytes[i + 1]) << 8;
    if (i + 2 < sizeof bytes) v |= bytes[i + 2];
    t += ALFABETO[(v >> 18) & 63];
    t += ALFABETO[(v >> 12) & 63];
    if (i + 1 < sizeof bytes) t += ALFABETO[(v >> 6) & 63];
    if (i + 2 < sizeof bytes) t += ALFABETO[v & 63];
  }
  return t;
}

std::string codigo_novo() {
  unsigned char bytes[6];
  plataforma::bytes_aleatorios(bytes, sizeof bytes);
  std::string c;
  for (unsigned char b : bytes) c += ALFABETO_DO_CODIGO[b % 32];
  return c;
}

Json ler_objeto(const fs::path& arquivo) {
  Json lido = config::_ler_json(arquivo, Json::object());
  return lido.is_object() ? lido : Json::object();
}

// POST "/auth/entrar" {"email", "chave"} -> {"token", "admin"}
void entrar(Estado& estado, const httplib::Request& pedido, httplib::Response& resposta) {
  auto corpo = corpo_objeto(pedido);
  auto email = corpo ? texto(*corpo, "email") : std::nullopt;
  auto chave = corpo ? texto(*corpo, "chave") : std::nullopt;
  if (!email || !chave) return recusar(resposta, 400, "dados_invalidos");
  const std::string conta = auth_kdf::normalizar_email(*email);
  // The same refusal for an unknown account and a wrong key: the answer does
  // not tell which addresses have accounts.
  if (!chave_valida(*chave) || !estado.contas.confere(conta, *chave)) {
    anunciar("entrada recusada para " + mascarar(conta));
    return recusar(resposta, 401, "credenciais_invalidas");
  }
  Json r = Json::object();
  r["token"] = estado.abrir_sessao(conta);
  r["admin"] = estado.contas.admin(conta);
  anunciar("entrada de " + mascarar(conta));
  responder(resposta, r);
}

// POST "/auth/esqueci" {"email"} -> {"minutos"}; the code goes to the output
// instead of an e-mail.
void esqueci(Estado& estado, const httplib::Request& pedido, httplib::Response& resposta) {
  auto corpo = corpo_objeto(pedido);
  auto email = corpo ? texto(*corpo, "email") : std::nullopt;
  if (!email) return recusar(resposta, 400, "dados_invalidos");
  const std::string conta = auth_kdf::normalizar_email(*email);
  const int minutos = std::max(1, (estado.validade_do_codigo + 59) / 60);
  if (estado.contas.existe(conta)) {
    const std::string codigo = codigo_novo();
    {
      std::lock_guard<std::mutex> guarda(trava_codigos);
      codigos[conta] = CodigoPendente{
          codigo, std::chrono::steady_clock::now() + std::chrono::seconds(estado.validade_do_codigo), 0};
    }
    anunciar("codigo de redefinicao para " + mascarar(conta) + ": " + codigo + " (vale " +
             std::to_string(estado.validade_do_codigo) + " s)");
  } else {
    // Answered like any other, so the call does not reveal who has an account.
    anunciar("pedido de codigo para uma conta que nao existe");
  }
  responder(resposta, Json{{"minutos", minutos}});
}

// POST "/auth/redefinir" {"email", "codigo", "chave_nova"} -> {"ok": true}
void redefinir(Estado& estado, const httplib::Request& pedido, httplib::Response& resposta) {
  auto corpo = corpo_objeto(pedido);
  auto email = corpo ? texto(*corpo, "email") : std::nullopt;
  auto codigo = corpo ? texto(*corpo, "codigo") : std::nullopt;
  auto chave = corpo ? texto(*corpo, "chave_nova") : std::nullopt;
  if (!email || !codigo || !chave || !chave_valida(*chave)) return recusar(resposta, 400, "dados_invalidos");
  const std::string conta = auth_kdf::normalizar_email(*email);
  {
    std::lock_guard<std::mutex> guarda(trava_codigos);
    auto it = codigos.find(conta);
    if (it == codigos.end()) return recusar(resposta, 400, "codigo_invalido");
    if (std::chrono::steady_clock::now() >= it->second.expira) {
      codigos.erase(it);
      return recusar(resposta, 400, "codigo_expirado");
    }
    if (!mesmo_texto(it->second.codigo, *codigo)) {
      // A code can be guessed only a few times before it is thrown away.
      if (++it->second.tentativas >= TENTATIVAS_POR_CODIGO) codigos.erase(it);
      return recusar(resposta, 400, "codigo_invalido");
    }
    codigos.erase(it);
  }
  if (!estado.contas.trocar_chave(conta, *chave)) return recusar(resposta, 400, "codigo_invalido");
  estado.encerrar_sessoes(conta);
  anunciar("senha redefinida para " + mascarar(conta));
  responder(resposta, Json{{"ok", true}});
}

// POST "/auth/erro-pc": a window failure report. Logged (without its token)
// and otherwise ignored, as the program ignores the answer.
void erro_pc(Estado&, const httplib::Request& pedido, httplib::Response& resposta) {
  auto corpo = corpo_objeto(pedido);
  if (!corpo) return recusar(resposta, 400, "dados_invalidos");
  std::string mensagem = texto(*corpo, "mensagem").value_or("(sem mensagem)");
  if (mensagem.size() > 300) mensagem.resize(300);
  const std::string aparelho = texto(*corpo, "aparelho").value_or("?");
  const bool com_sessao = !texto(*corpo, "token").value_or("").empty();
  anunciar("relatorio de falha da janela (" + aparelho + (com_sessao ? ", com sessao" : ", sem sessao") +
           "): " + mensagem);
  responder(resposta, Json{{"ok", true}});
}

}  // namespace

// ---- helpers ---------------------------------------------------------------

std::optional<Json> corpo_objeto(const httplib::Request& pedido) {
  Json corpo = ler_json(pedido.body, /*permitir_excecoes=*/false);
  if (corpo.is_discarded() || !corpo.is_object()) return std::nullopt;
  return corpo;
}

std::optional<std::string> texto(const Json& corpo, const char* chave) {
  auto it = corpo.find(chave);
  if (it == corpo.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void responder(httplib::Response& resposta, const Json& corpo, int status) {
  resposta.status = status;
  resposta.set_content(corpo.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void recusar(httplib::Response& resposta, int status, const std::string& codigo) {
  responder(resposta, Json{{"erro", codigo}}, status);
}

std::string mascarar(const std::string& email) {
  const auto arroba = email.rfind('@');
  if (arroba == std::string::npos || arroba == 0) return "***";
  std::size_t primeiro = 1;  // keep the first character whole, even when it is not ASCII
  while (primeiro < arroba && (static_cast<unsigned char>(email[primeiro]) & 0xC0) == 0x80) ++primeiro;
  return email.substr(0, primeiro) + "***" + email.substr(arroba);
}

void anunciar(const std::string& linha) {
  std::lock_guard<std::mutex> guarda(trava_saida);
  std::fwrite(linha.data(), 1, linha.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string sha256_hex(const std::string& texto) {
  const plataforma::Resumo d = plataforma::sha256(texto);
  static constexpr char DIGITOS[] = "0123456789abcdef";
  std::string h;
  for (unsigned char b : d) {
    h += DIGITOS[b >> 4];
    h += DIGITOS[b & 15];
  }
  return h;
}

// ---- accounts --------------------------------------------------------------

Contas::Contas(fs::path arquivo) : arquivo_(std::move(arquivo)), contas_(ler_objeto(arquivo_)) {}

void Contas::gravar() const { config::_gravar_json(arquivo_, contas_); }

void Contas::definir(const std::string& email, const std::string& chave, bool admin) {
  std::lock_guard<std::mutex> guarda(trava_);
  Json conta = Json::object();
  conta["chave_sha256"] = sha256_hex(chave);
  conta["admin"] = admin;
  contas_[email] = conta;
  gravar();
}

bool Contas::trocar_chave(const std::string& email, const std::string& chave) {
  std::lock_guard<std::mutex> guarda(trava_);
  auto it = contas_.find(email);
  if (it == contas_.end() || !it->is_object()) return false;
  (*it)["chave_sha256"] = sha256_hex(chave);
  gravar();
  return true;
}

bool Contas::existe(const std::string& email) const {
  std::lock_guard<std::mutex> guarda(trava_);
  auto it = contas_.find(email);
  return it != contas_.end() && it->is_object();
}

bool Contas::confere(const std::string& email, const std::string& chave) const {
  std::lock_guard<std::mutex> guarda(trava_);
  auto it = contas_.find(email);
  if (it == contas_.end() || !it->is_object()) return false;
  auto guardada = texto(*it, "chave_sha256");
  return guardada && mesmo_texto(*guardada, sha256_hex(chave));
}

bool Contas::admin(const std::string& email) const {
  std::lock_guard<std::mutex> guarda(trava_);
  auto it = contas_.find(email);
  if (it == contas_.end() || !it->is_object()) return false;
  auto a = it->find("admin");
  return a != it->end() && a->is_boolean() && a->get<bool>();
}

// ---- sessions --------------------------------------------------------------

Estado::Estado(fs::path pasta_de_dados, std::string url)
    : dados(std::move(pasta_de_dados)),
      url_base(std::move(url)),
      contas(dados / "contas.json"),
      sessoes_(ler_objeto(dados / "sessoes.json")) {}

std::string Estado::abrir_sessao(const std::string& email) {
  const std::string token = token_novo();
  std::lock_guard<std::mutex> guarda(trava_sessoes_);
  sessoes_[sha256_hex(token)] = email;
  config::_gravar_json(dados / "sessoes.json", sessoes_);
  return token;
}

std::optional<std::string> Estado::email_do_token(const std::string& token) const {
  if (token.empty()) return std::nullopt;
  const std::string chave = sha256_hex(token);
  std::lock_guard<std::mutex> guarda(trava_sessoes_);
  auto it = sessoes_.find(chave);
  if (it == sessoes_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void Estado::encerrar_sessoes(const std::string& email) {
  std::lock_guard<std::mutex> guarda(trava_sessoes_);
  Json restantes = Json::object();
  for (auto it = sessoes_.begin(); it != sessoes_.end(); ++it) {
    if (!(it->is_string() && it->get<std::string>() == email)) restantes[it.key()] = it.value();
  }
  sessoes_ = std::move(restantes);
  config::_gravar_json(dados / "sessoes.json", sessoes_);
}

void registrar_contas(httplib::Server& servidor, Estado& estado) {
  servidor.Post("/auth/entrar", [&estado](const httplib::Request& q, httplib::Response& r) { entrar(estado, q, r); });
  servidor.Post("/auth/esqueci", [&estado](const httplib::Request& q, httplib::Response& r) { esqueci(estado, q, r); });
  servidor.Post("/auth/redefinir",
                [&estado](const httplib::Request& q, httplib::Response& r) { redefinir(estado, q, r); });
  servidor.Post("/auth/erro-pc", [&estado](const httplib::Request& q, httplib::Response& r) { erro_pc(estado, q, r); });
}

}  // namespace zavudiv::dev_server
