#include "http_cliente.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <curl/curl.h>

namespace zavudiv::http_cliente {

namespace {

void iniciar_curl() {
  static std::once_flag uma_vez;
  std::call_once(uma_vez, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Curl {
  CURL* h = curl_easy_init();
  curl_slist* cabecalhos = nullptr;
  Curl() = default;
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;
  ~Curl() {
    curl_slist_free_all(cabecalhos);
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

struct Transferencia {
  const Pedido* pedido = nullptr;
  CURL* curl = nullptr;
  std::string corpo;
  bool grande_demais = false;
  bool recusou_escrita = false;
  bool recusou_cabecalho = false;
  bool corpo_de_erro = false;  // an error body the caller did not want read
  bool cancelado = false;
  bool sem_progresso = false;
  curl_off_t ultimo_total = -1;
  std::chrono::steady_clock::time_point ultima_chegada = std::chrono::steady_clock::now();
};

long status_de(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

bool sucesso(long status) { return status >= 200 && status < 300; }

extern "C" size_t ao_receber(char* dados, size_t tamanho, size_t quantos, void* usuario) {
  auto& t = *static_cast<Transferencia*>(usuario);
  const size_t n = tamanho * quantos;
  // Only the body of a success goes to the receiver; an error page is kept
  // in memory (bounded) so that the caller can read its message.
  const bool deu_certo = sucesso(status_de(t.curl));
  if (!deu_certo && t.pedido->ignorar_corpo_de_erro) {
    t.corpo_de_erro = true;
    return 0;
  }
  if (deu_certo && t.pedido->limite_de_taxa && !t.pedido->limite_de_taxa->esperar(n, t.pedido->cancelar)) {
    t.cancelado = true;
    return 0;
  }
  if (t.pedido->receptor && deu_certo) {
    if (!t.pedido->receptor(std::string_view(dados, n))) {
      t.recusou_escrita = true;
      return 0;
    }
    return n;
  }
  if (t.corpo.size() + n > t.pedido->maximo_do_corpo) {
    t.grande_demais = true;
    return 0;  // curl stops with a write error
  }
  t.corpo.append(dados, n);
  return n;
}

extern "C" size_t ao_receber_cabecalho(char* dados, size_t tamanho, size_t quantos, void* usuario) {
  auto& t = *static_cast<Transferencia*>(usuario);
  const size_t n = tamanho * quantos;
  if (t.pedido->ao_cabecalho) {
    std::string_view linha(dados, n);
    while (!linha.empty() && (linha.back() == '\n' || linha.back() == '\r')) linha.remove_suffix(1);
    if (!t.pedido->ao_cabecalho(linha)) {
      t.recusou_cabecalho = true;
      return 0;
    }
  }
  return n;
}

extern "C" int ao_progredir(void* usuario, curl_off_t, curl_off_t recebido, curl_off_t, curl_off_t enviado) {
  auto& t = *static_cast<Transferencia*>(usuario);
  if (t.pedido->cancelar && t.pedido->cancelar()) {
    t.cancelado = true;
    return 1;
  }
  const auto agora = std::chrono::steady_clock::now();
  // The moment the request could start going out: set on a new connection
  // and on one kept from an earlier request alike (the connect time is not
  // always set on a reused one).
  curl_off_t conectou = 0;
  curl_easy_getinfo(t.curl, CURLINFO_PRETRANSFER_TIME_T, &conectou);
  const curl_off_t total = recebido + enviado;
  if (total != t.ultimo_total || conectou == 0) {
    // Connecting has its own limit; from then on every byte either way
    // restarts the clock.
    t.ultimo_total = total;
    t.ultima_chegada = agora;
  } else if (agora - t.ultima_chegada > std::chrono::seconds(t.pedido->limite_sem_progresso)) {
    t.sem_progresso = true;
    return 1;
  }
  return 0;
}

Falha falha_de(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return Falha::conexao;
    case CURLE_OPERATION_TIMEDOUT:
      return Falha::sem_progresso;
    default:
      return Falha::outra;
  }
}

}  // namespace

namespace {

// One request on the handle `c`, which may have served others before: its
// options start over, while the connections it keeps open stay, so that a
// next request to the same server skips the connect (and TLS) round trips.
Resposta executar_em(Curl& c, const Pedido& pedido) {
  if (c.h == nullptr) throw SemResposta(Falha::outra, 0, "curl_easy_init falhou");
  curl_easy_reset(c.h);
  curl_slist_free_all(c.cabecalhos);
  c.cabecalhos = nullptr;
  Transferencia t;
  t.pedido = &pedido;
  t.curl = c.h;
  for (const auto& linha : pedido.cabecalhos) c.cabecalhos = curl_slist_append(c.cabecalhos, linha.c_str());
  // No "Expect: 100-continue" pause before a body.
  c.cabecalhos = curl_slist_append(c.cabecalhos, "Expect:");
  const long long inicio = pedido.a_partir_de ? std::max(0LL, *pedido.a_partir_de) : 0;
  std::string faixa;
  if (pedido.ate) {
    faixa = std::to_string(inicio) + "-" + std::to_string(*pedido.ate);
  } else if (inicio > 0) {
    faixa = std::to_string(inicio) + "-";
  }
  char detalhe[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c.h, CURLOPT_URL, pedido.url.c_str());
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (pedido.corpo) {
    curl_easy_setopt(c.h, CURLOPT_POST, 1L);
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, pedido.corpo->data());
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(pedido.corpo->size()));
  } else {
    curl_easy_setopt(c.h, CURLOPT_HTTPGET, 1L);
  }
  if (!faixa.empty()) curl_easy_setopt(c.h, CURLOPT_RANGE, faixa.c_str());
  if (pedido.tamanho_do_buffer > 0) curl_easy_setopt(c.h, CURLOPT_BUFFERSIZE, pedido.tamanho_do_buffer);
  curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.cabecalhos);
  curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, pedido.seguir_redirecionamentos ? 1L : 0L);
  curl_easy_setopt(c.h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT, pedido.limite_de_conexao);
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, ao_receber);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c.h, CURLOPT_HEADERFUNCTION, ao_receber_cabecalho);
  curl_easy_setopt(c.h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION, ao_progredir);
  curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, detalhe);

  const CURLcode rc = curl_easy_perform(c.h);
  const long status = status_de(c.h);

  if (t.cancelado) throw SemResposta(Falha::cancelado, status, "cancelado");
  if (t.recusou_escrita) throw SemResposta(Falha::escrita, status, "o destino recusou os dados");
  if (rc == CURLE_OK || t.corpo_de_erro) return Resposta{status, std::move(t.corpo)};
  // An error status whose body broke off is still an answer.
  if (status >= 300 && !t.recusou_cabecalho) return Resposta{status, std::move(t.corpo)};
  if (t.recusou_cabecalho) throw SemResposta(Falha::escrita, status, "cabecalho recusado");
  if (t.grande_demais) throw SemResposta(Falha::grande_demais, status, "resposta grande demais");
  if (t.sem_progresso) {
    throw SemResposta(Falha::sem_progresso, status,
                      "nenhum dado em " + std::to_string(pedido.limite_sem_progresso) + " s");
  }
  std::string texto = curl_easy_strerror(rc);
  if (detalhe[0] != '\0') texto += std::string(": ") + detalhe;
  throw SemResposta(falha_de(rc), status, texto);
}

}  // namespace

Resposta executar(const Pedido& pedido) {
  iniciar_curl();
  Curl c;
  return executar_em(c, pedido);
}

void LimiteDeTaxa::definir(std::int64_t bytes_por_segundo) { taxa_.store(std::max<std::int64_t>(0, bytes_por_segundo)); }

bool LimiteDeTaxa::esperar(std::size_t n, const std::function<bool()>& cancelar) {
  using namespace std::chrono;
  const std::int64_t taxa = taxa_.load();
  if (taxa <= 0 || n == 0) return true;
  bytes_ += static_cast<std::int64_t>(n);
  // A connection idle for a while may not save up more than this much
  // credit: the cap holds over any stretch longer than it.
  constexpr auto FOLGA = milliseconds(100);
  steady_clock::time_point alvo;
  {
    std::lock_guard<std::mutex> trava(trava_);
    const auto agora = steady_clock::now();
    if (quitado_ < agora - FOLGA) quitado_ = agora - FOLGA;
    quitado_ += duration_cast<steady_clock::duration>(nanoseconds(static_cast<std::int64_t>(
        static_cast<double>(n) * 1e9 / static_cast<double>(taxa))));
    alvo = quitado_;
  }
  if (alvo <= steady_clock::now()) return true;
  ++esperas_;
  for (;;) {
    if (cancelar && cancelar()) return false;
    const auto agora = steady_clock::now();
    if (agora >= alvo) return true;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(alvo - agora, milliseconds(100)));
  }
}

std::vector<Resultado> executar_juntos(const std::vector<Pedido>& pedidos, std::size_t simultaneos) {
  std::vector<Resultado> resultados(pedidos.size());
  std::atomic<std::size_t> proximo{0};
  iniciar_curl();
  auto trabalhar = [&] {
    // One handle per worker for all its requests: each keeps its connection
    // open from one request to the next.
    Curl c;
    for (;;) {
      const std::size_t i = proximo++;
      if (i >= pedidos.size()) return;
      try {
        resultados[i].resposta = executar_em(c, pedidos[i]);
      } catch (...) {
        resultados[i].falha = std::current_exception();
      }
    }
  };
  const std::size_t quantos = std::min(std::max<std::size_t>(simultaneos, 1), pedidos.size());
  std::vector<std::thread> threads;
  threads.reserve(quantos);
  try {
    for (std::size_t i = 0; i < quantos; ++i) threads.emplace_back(trabalhar);
  } catch (...) {
    // No thread to spare: the ones that did start take every request.
    if (threads.empty()) trabalhar();
  }
  for (auto& th : threads) th.join();
  return resultados;
}

Resposta baixar_para_arquivo(Pedido pedido, const fs::path& destino) {
  std::ofstream arquivo;
  arquivo.exceptions(std::ios::goodbit);
  auto receptor_original = pedido.receptor;
  pedido.receptor = [&](std::string_view pedaco) {
    if (!arquivo.is_open()) {
      arquivo.open(destino, std::ios::binary | std::ios::trunc);
      if (!arquivo) return false;
    }
    arquivo.write(pedaco.data(), static_cast<std::streamsize>(pedaco.size()));
    if (!arquivo) return false;
    return !receptor_original || receptor_original(pedaco);
  };
  Resposta resposta;
  try {
    resposta = executar(pedido);
  } catch (...) {
    if (arquivo.is_open()) arquivo.close();
    throw;
  }
  if (sucesso(resposta.status)) {
    // A success without a body still leaves an (empty) file.
    if (!arquivo.is_open()) arquivo.open(destino, std::ios::binary | std::ios::trunc);
    arquivo.close();
    if (arquivo.fail()) {
      throw fs::filesystem_error("nao consegui gravar", destino, std::make_error_code(std::errc::io_error));
    }
  }
  return resposta;
}

Json ler_json(std::string_view texto) { return zavudiv::ler_json(texto, /*permitir_excecoes=*/false); }

namespace {

int valor_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string decodificar_formulario(std::string_view texto) {
  std::string saida;
  saida.reserve(texto.size());
  for (std::size_t i = 0; i < texto.size(); ++i) {
    const char c = texto[i];
    if (c == '+') {
      saida += ' ';
    } else if (c == '%' && i + 2 < texto.size() && valor_hex(texto[i + 1]) >= 0 && valor_hex(texto[i + 2]) >= 0) {
      saida += static_cast<char>(valor_hex(texto[i + 1]) * 16 + valor_hex(texto[i + 2]));
      i += 2;
    } else {
      saida += c;
    }
  }
  return saida;
}

}  // namespace zavudiv::http_cliente
