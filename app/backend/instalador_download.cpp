// Package downloads: resumable single files and packages served in parts,
// streamed to disk in blocks so that no package is ever held in memory.
#include <curl/curl.h>
#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "config.h"
#include "instalador.h"
#include "registro_log.h"

namespace zavudiv::instalador {

namespace {

using registro_log::fmt;

std::atomic<long> timeout_de_teste{0};

long timeout_em_segundos() {
  const long t = timeout_de_teste.load();
  return t > 0 ? t : TIMEOUT_SEGUNDOS;
}

void preparar_curl() {
  static std::once_flag uma_vez;
  std::call_once(uma_vez, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

[[noreturn]] void falha_de_arquivo(const char* operacao, const fs::path& caminho, int numero) {
  throw fs::filesystem_error(operacao, caminho, std::error_code(numero, std::generic_category()));
}

// The answer to one request, as seen by the write callback.
struct Transferencia {
  CURL* curl = nullptr;
  const fs::path* alvo = nullptr;
  Progresso* prog = nullptr;
  std::int64_t have = 0;
  std::int64_t esperado = 0;
  std::int64_t base_feito = 0;
  std::int64_t total_geral = 0;

  long status = 0;
  bool aberto = false;     // the target was opened for this answer's body
  bool recusado = false;   // the final status is not 2xx: the body is not read
  bool cancelado = false;
  bool sem_dados = false;  // no byte came within the time-out
  long limite = TIMEOUT_SEGUNDOS;
  curl_off_t ultimo_recebido = 0;
  std::chrono::steady_clock::time_point ultima_chegada = std::chrono::steady_clock::now();
  std::FILE* arquivo = nullptr;
  std::vector<char> bloco;
  std::exception_ptr falha;  // a local write failure

  ~Transferencia() {
    if (arquivo != nullptr) std::fclose(arquivo);
  }
};

// Sets the counters and opens the target for the body of a 2xx answer.
void abrir_alvo(Transferencia& t) {
  t.aberto = true;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
  const bool retomando = t.status == 206;
  curl_off_t anunciado = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &anunciado);
  const std::int64_t length = anunciado > 0 ? static_cast<std::int64_t>(anunciado) : 0;

  Progresso& prog = *t.prog;
  if (t.total_geral > 0) {
    prog.total = t.total_geral;
  } else if (length > 0) {
    prog.total = retomando ? length + t.have : length;
  } else {
    prog.total = t.esperado;
  }
  prog.feito = retomando ? t.base_feito + t.have : t.base_feito;

  // A 200 answer carries the whole file: the partial bytes are dropped.
  t.arquivo = std::fopen(t.alvo->c_str(), retomando ? "ab" : "wb");
  if (t.arquivo == nullptr) falha_de_arquivo("abrir", *t.alvo, errno);
  std::setvbuf(t.arquivo, nullptr, _IONBF, 0);
  t.bloco.reserve(BLOCO);
}

// Writes the bytes gathered so far and counts them as done.
void descarregar(Transferencia& t) {
  if (t.bloco.empty() || t.arquivo == nullptr) return;
  const std::size_t n = t.bloco.size();
  if (std::fwrite(t.bloco.data(), 1, n, t.arquivo) != n) {
    const int numero = errno != 0 ? errno : EIO;
    t.bloco.clear();
    falha_de_arquivo("gravar", *t.alvo, numero);
  }
  t.bloco.clear();
  t.prog->feito += static_cast<std::int64_t>(n);
}

void fechar_alvo(Transferencia& t) {
  if (t.arquivo == nullptr) return;
  std::FILE* f = t.arquivo;
  t.arquivo = nullptr;
  if (std::fclose(f) != 0) falha_de_arquivo("fechar", *t.alvo, errno);
}

std::size_t ao_receber(char* dados, std::size_t tamanho, std::size_t quantos, void* usuario) {
  auto& t = *static_cast<Transferencia*>(usuario);
  const std::size_t n = tamanho * quantos;
  try {
    if (!t.aberto) {
      curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
      if (t.status < 200 || t.status > 299) {
        t.recusado = true;
        return 0;  // ends the transfer without reading the error body
      }
      abrir_alvo(t);
    }
    std::size_t usado = 0;
    while (usado < n) {
      // Each new block starts with a look at the cancel event.
      if (t.bloco.empty() && _cancelamento_pedido()) {
        t.cancelado = true;
        return 0;
      }
      const std::size_t cabe = std::min(BLOCO - t.bloco.size(), n - usado);
      t.bloco.insert(t.bloco.end(), dados + usado, dados + usado + cabe);
      usado += cabe;
      if (t.bloco.size() == BLOCO) descarregar(t);
    }
  } catch (...) {
    t.falha = std::current_exception();
    return 0;
  }
  return n;
}

std::size_t ao_receber_cabecalho(char*, std::size_t tamanho, std::size_t quantos, void* usuario) {
  static_cast<Transferencia*>(usuario)->ultima_chegada = std::chrono::steady_clock::now();
  return tamanho * quantos;
}

// Called by curl about once a second and whenever data moves: the cancel
// check, and the time-out of each wait for data once connected.
int ao_progredir(void* usuario, curl_off_t, curl_off_t recebido, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transferencia*>(usuario);
  if (_cancelamento_pedido()) {
    t.cancelado = true;
    return 1;
  }
  const auto agora = std::chrono::steady_clock::now();
  curl_off_t conectou = 0;
  curl_easy_getinfo(t.curl, CURLINFO_CONNECT_TIME_T, &conectou);
  if (recebido != t.ultimo_recebido || conectou == 0) {
    // The connection itself has its own time-out.
    t.ultimo_recebido = recebido;
    t.ultima_chegada = agora;
  } else if (agora - t.ultima_chegada > std::chrono::seconds(t.limite)) {
    t.sem_dados = true;
    return 1;
  }
  return 0;
}

// Failures that mean the server was never reached or never got the request.
bool sem_conexao(CURLcode rc, CURL* curl) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SEND_ERROR:
      return true;
    case CURLE_OPERATION_TIMEDOUT: {
      // A time-out before the connection was made is an unreachable server;
      // after it, the request had been sent.
      curl_off_t conectou = 0;
      curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &conectou);
      return conectou == 0;
    }
    default:
      return false;
  }
}

std::string mensagem_do_status(long status) {
  switch (status) {
    case 401:
      return "Sua sessão expirou. Clique em Sair e entre de novo para instalar este aplicativo.";
    case 403:
      return "Sua conta não tem acesso a este aplicativo.";
    case 404:
      return "O pacote deste aplicativo não está publicado no servidor.";
    default:
      return fmt("O servidor recusou o download (%ld). Tente de novo em instantes.", status);
  }
}

struct Curl {
  CURL* h;
  Curl() : h(curl_easy_init()) {
    if (h == nullptr) throw std::runtime_error("curl_easy_init falhou");
  }
  ~Curl() { curl_easy_cleanup(h); }
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;
};

// One request for `alvo`. Returns the final status when it is not 2xx (the
// body then is not read); 0 after a 2xx answer whose body is on disk.
long pedir(const std::string& url, Transferencia& t) {
  preparar_curl();
  Curl curl;
  t.curl = curl.h;
  char erro[CURL_ERROR_SIZE] = {0};
  const std::string agente = fmt("Zavudiv/%s", config::VERSAO);
  const std::string faixa = fmt("%lld-", static_cast<long long>(t.have));
  const long limite = timeout_em_segundos();

  curl_easy_setopt(curl.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl.h, CURLOPT_USERAGENT, agente.c_str());
  // "Range: bytes=N-" only when there is something to resume.
  if (t.have > 0) curl_easy_setopt(curl.h, CURLOPT_RANGE, faixa.c_str());
  curl_easy_setopt(curl.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.h, CURLOPT_CONNECTTIMEOUT, limite);
  // No byte for `limite` seconds, whether waiting for the answer or for the
  // next piece of the body, ends the transfer (see ao_progredir).
  t.limite = limite;
  curl_easy_setopt(curl.h, CURLOPT_HEADERFUNCTION, ao_receber_cabecalho);
  curl_easy_setopt(curl.h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl.h, CURLOPT_BUFFERSIZE, 262144L);
  curl_easy_setopt(curl.h, CURLOPT_WRITEFUNCTION, ao_receber);
  curl_easy_setopt(curl.h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl.h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.h, CURLOPT_XFERINFOFUNCTION, ao_progredir);
  curl_easy_setopt(curl.h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl.h, CURLOPT_ERRORBUFFER, erro);

  const CURLcode rc = curl_easy_perform(curl.h);
  long status = 0;
  curl_easy_getinfo(curl.h, CURLINFO_RESPONSE_CODE, &status);

  // Whatever arrived stays on disk, so that the next attempt resumes it.
  if (t.falha == nullptr) {
    try {
      descarregar(t);
    } catch (...) {
      t.falha = std::current_exception();
    }
  }
  try {
    fechar_alvo(t);
  } catch (...) {
    if (t.falha == nullptr) t.falha = std::current_exception();
  }

  if (t.cancelado) throw Cancelado();
  if (t.falha != nullptr) std::rethrow_exception(t.falha);
  if (t.sem_dados) {
    throw std::system_error(std::make_error_code(std::errc::timed_out),
                            fmt("nenhum dado em %ld s", limite));
  }
  if (rc != CURLE_OK && sem_conexao(rc, curl.h)) throw ZavudivError(MSG_SEM_CONEXAO);
  if (status != 0 && (status < 200 || status > 299)) return status;

  const std::string detalhe = erro[0] != '\0' ? std::string(erro) : std::string(curl_easy_strerror(rc));
  switch (rc) {
    case CURLE_OK:
      break;
    case CURLE_PARTIAL_FILE:
      // The server closed the connection before the length it announced:
      // a failure, not a finished file. The bytes stay for the next attempt.
      throw std::system_error(std::make_error_code(std::errc::connection_reset), detalhe);
    case CURLE_OPERATION_TIMEDOUT:
      throw std::system_error(std::make_error_code(std::errc::timed_out), detalhe);
    default:
      throw std::system_error(std::make_error_code(std::errc::connection_aborted), detalhe);
  }
  if (status == 0) throw std::system_error(std::make_error_code(std::errc::protocol_error), "resposta sem status");
  // A 2xx answer without a body never reached the write callback.
  if (!t.aberto) {
    abrir_alvo(t);
    fechar_alvo(t);
  }
  return 0;
}

std::int64_t tamanho_no_disco(const fs::path& caminho) {
  std::error_code erro;
  const auto n = fs::file_size(caminho, erro);
  if (erro) {
    if (erro == std::errc::no_such_file_or_directory) return 0;
    throw fs::filesystem_error("tamanho", caminho, erro);
  }
  return static_cast<std::int64_t>(n);
}

void apagar(const fs::path& caminho) {
  std::error_code erro;
  fs::remove(caminho, erro);
  if (erro && erro != std::errc::no_such_file_or_directory) throw fs::filesystem_error("apagar", caminho, erro);
}

}  // namespace

void _definir_timeout_para_testes(long segundos) { timeout_de_teste.store(segundos); }

void _baixar(const std::string& url, const fs::path& alvo, Progresso& prog, std::int64_t esperado,
             std::int64_t base_feito, std::int64_t total_geral) {
  // A server that keeps answering 416 to a request without "Range" would
  // restart the download forever: one restart is allowed.
  bool recomecou = false;
  for (;;) {
    std::int64_t have = tamanho_no_disco(alvo);
    if (esperado > 0 && have > esperado) {
      apagar(alvo);
      have = 0;
    }
    Transferencia t;
    t.alvo = &alvo;
    t.prog = &prog;
    t.have = have;
    t.esperado = esperado;
    t.base_feito = base_feito;
    t.total_geral = total_geral;
    const long status = pedir(url, t);
    if (status == 0) return;
    if (status == 416) {
      if (esperado == 0 || have == esperado) {
        // The file on disk is already complete.
        prog.total = total_geral > 0 ? total_geral : have;
        prog.feito = base_feito + have;
        return;
      }
      if (!recomecou) {
        apagar(alvo);
        recomecou = true;
        continue;
      }
    }
    throw ZavudivError(mensagem_do_status(status));
  }
}

fs::path _arquivo_da_parte(const fs::path& alvo, int n) {
  return alvo.parent_path() / fmt("%s.p%02d", alvo.filename().c_str(), n);
}

void _baixar_em_partes(const std::string& url_base, const fs::path& alvo, Progresso& prog, const Json& partes) {
  std::vector<std::int64_t> tamanhos;
  if (partes.is_array()) {
    for (const auto& parte : partes) tamanhos.push_back(_inteiro(parte, "tamanho"));
  }
  std::int64_t total_geral = 0;
  for (auto t : tamanhos) total_geral += t;

  std::int64_t antes = 0;
  for (std::size_t i = 0; i < tamanhos.size(); ++i) {
    const int n = static_cast<int>(i) + 1;
    _baixar(fmt("%s&parte=%d", url_base.c_str(), n), _arquivo_da_parte(alvo, n), prog, tamanhos[i], antes,
            total_geral);
    antes += tamanhos[i];
  }

  // Join the parts beside the package, then put the result in its place in
  // one rename, so a join cut short never looks like a package.
  const fs::path juntando = alvo.parent_path() / (alvo.filename().string() + ".juntando");
  {
    std::ofstream saida(juntando, std::ios::binary | std::ios::trunc);
    if (!saida) falha_de_arquivo("criar", juntando, errno);
    std::vector<char> bloco(BLOCO);
    for (std::size_t i = 0; i < tamanhos.size(); ++i) {
      const fs::path parte = _arquivo_da_parte(alvo, static_cast<int>(i) + 1);
      std::ifstream entrada(parte, std::ios::binary);
      if (!entrada) falha_de_arquivo("abrir", parte, errno != 0 ? errno : ENOENT);
      while (entrada) {
        entrada.read(bloco.data(), static_cast<std::streamsize>(bloco.size()));
        const std::streamsize lidos = entrada.gcount();
        if (lidos <= 0) break;
        saida.write(bloco.data(), lidos);
        if (!saida) falha_de_arquivo("gravar", juntando, errno != 0 ? errno : EIO);
      }
      if (entrada.bad()) falha_de_arquivo("ler", parte, errno != 0 ? errno : EIO);
    }
    saida.flush();
    if (!saida) falha_de_arquivo("gravar", juntando, errno != 0 ? errno : EIO);
  }
  fs::rename(juntando, alvo);
  for (std::size_t i = 0; i < tamanhos.size(); ++i) apagar(_arquivo_da_parte(alvo, static_cast<int>(i) + 1));
}

std::string _sha256_do_arquivo(const fs::path& arquivo) {
  std::ifstream entrada(arquivo, std::ios::binary);
  if (!entrada) falha_de_arquivo("abrir", arquivo, errno != 0 ? errno : ENOENT);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256");
  std::vector<char> bloco(BLOCO);
  while (entrada) {
    entrada.read(bloco.data(), static_cast<std::streamsize>(bloco.size()));
    const std::streamsize lidos = entrada.gcount();
    if (lidos <= 0) break;
    EVP_DigestUpdate(ctx.get(), bloco.data(), static_cast<std::size_t>(lidos));
  }
  if (entrada.bad()) falha_de_arquivo("ler", arquivo, errno != 0 ? errno : EIO);
  unsigned char resumo[EVP_MAX_MD_SIZE];
  unsigned int tamanho = 0;
  EVP_DigestFinal_ex(ctx.get(), resumo, &tamanho);
  static const char* hex = "0123456789abcdef";
  std::string texto;
  for (unsigned int i = 0; i < tamanho; ++i) {
    texto.push_back(hex[resumo[i] >> 4]);
    texto.push_back(hex[resumo[i] & 15]);
  }
  return texto;
}

}  // namespace zavudiv::instalador
