// Package downloads: resumable single files and packages served in parts,
// streamed to disk in blocks so that no package is ever held in memory.
#include <strings.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "config.h"
#include "faixa_de_conteudo.h"
#include "http_cliente.h"
#include "instalador.h"
#include "plataforma/caminho.h"
#include "plataforma/cripto.h"
#include "plataforma/arquivo_aberto.h"
#include "plataforma/arquivos.h"
#include "registro_log.h"

namespace zavudiv::instalador {

namespace {

constexpr std::int64_t MAXIMO = std::numeric_limits<std::int64_t>::max();

// A run of decimal digits from `i`; false when there is none or it passes
// the largest value.
bool ler_numero(const std::string& texto, std::size_t& i, std::int64_t& valor) {
  const std::size_t comeco = i;
  valor = 0;
  while (i < texto.size() && std::isdigit(static_cast<unsigned char>(texto[i]))) {
    const int d = texto[i] - '0';
    if (valor > (MAXIMO - d) / 10) return false;
    valor = valor * 10 + d;
    ++i;
  }
  return i > comeco;
}

}  // namespace

std::optional<FaixaDeConteudo> _ler_content_range(const std::string& valor) {
  std::string texto;
  for (char c : valor) {
    if (c != ' ' && c != '\t') texto.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (texto.rfind("bytes", 0) != 0) return std::nullopt;
  std::size_t i = 5;
  FaixaDeConteudo f;
  if (i < texto.size() && texto[i] == '*') {
    ++i;
  } else {
    if (!ler_numero(texto, i, f.inicio)) return std::nullopt;
    if (i >= texto.size() || texto[i] != '-') return std::nullopt;
    ++i;
    if (!ler_numero(texto, i, f.fim) || f.fim < f.inicio) return std::nullopt;
  }
  if (i >= texto.size() || texto[i] != '/') return std::nullopt;
  ++i;
  if (i < texto.size() && texto[i] == '*') {
    ++i;
  } else if (!ler_numero(texto, i, f.total)) {
    return std::nullopt;
  }
  if (i != texto.size()) return std::nullopt;
  if (f.total >= 0 && f.fim >= f.total) return std::nullopt;
  return f;
}

namespace {

using registro_log::fmt;

std::atomic<long> timeout_de_teste{0};

long timeout_em_segundos() {
  const long t = timeout_de_teste.load();
  return t > 0 ? t : TIMEOUT_SEGUNDOS;
}

[[noreturn]] void falha_de_arquivo(const char* operacao, const fs::path& caminho, int numero) {
  throw fs::filesystem_error(operacao, caminho, std::error_code(numero, std::generic_category()));
}

// Sizes come from the catalog and from the server, and either can be absurd:
// negative counts as nothing and sums stop at the largest value instead of
// wrapping around.
std::int64_t nao_negativo(std::int64_t n) { return n > 0 ? n : 0; }

std::int64_t somar(std::int64_t a, std::int64_t b) {
  a = nao_negativo(a);
  b = nao_negativo(b);
  return a > MAXIMO - b ? MAXIMO : a + b;
}

// Adds to a counter that several connections may move at once, held at the
// largest value like `somar`.
void adicionar(std::atomic<std::int64_t>& contador, std::int64_t n) {
  std::int64_t atual = contador.load();
  while (!contador.compare_exchange_weak(atual, somar(atual, n))) {
  }
}

using Faixa = FaixaDeConteudo;

std::optional<Faixa> ler_faixa(const std::string& valor) { return _ler_content_range(valor); }

// The progress of a package whose parts come at once. Each part's count is
// the most bytes its file ever held, so that a part that starts over (a
// server that ignores the range) neither moves the bar back nor counts the
// same bytes twice: the bar only moves forward, by bytes that arrived, and
// never past the total. Parts run on threads of their own: every change
// goes through one lock.
class ContagemDasPartes {
 public:
  // `tamanhos`: each part's size from the catalog (0 unknown); `no_disco`:
  // the bytes each part's file holds before the first request.
  ContagemDasPartes(Progresso& prog, std::vector<std::int64_t> tamanhos, const std::vector<std::int64_t>& no_disco)
      : prog_(prog),
        tamanhos_(std::move(tamanhos)),
        posicao_(no_disco),
        contado_(no_disco),
        anunciado_(tamanhos_.size(), -1) {
    std::lock_guard<std::mutex> trava(trava_);
    publicar();
  }
  ContagemDasPartes(const ContagemDasPartes&) = delete;
  ContagemDasPartes& operator=(const ContagemDasPartes&) = delete;

  // Part `i`'s answer begins with `inicio` bytes in its file. `tamanho`: the
  // whole part's size as the answer tells it (-1 when it does not), which
  // counts only for a part the catalog gives no size.
  void comecou(std::size_t i, std::int64_t inicio, std::int64_t tamanho) {
    std::lock_guard<std::mutex> trava(trava_);
    posicao_[i] = nao_negativo(inicio);
    if (tamanho >= 0) anunciado_[i] = std::max(anunciado_[i], tamanho);
    contado_[i] = std::max(contado_[i], posicao_[i]);
    publicar();
  }
  void chegaram(std::size_t i, std::int64_t n) {
    std::lock_guard<std::mutex> trava(trava_);
    posicao_[i] = somar(posicao_[i], n);
    if (posicao_[i] <= contado_[i]) return;
    contado_[i] = posicao_[i];
    publicar();
  }

 private:
  // Both sums only grow, so the bar never moves back.
  void publicar() {
    std::int64_t total = 0;
    std::int64_t feito = 0;
    for (std::size_t i = 0; i < tamanhos_.size(); ++i) {
      const std::int64_t tamanho = tamanhos_[i] > 0 ? tamanhos_[i] : anunciado_[i];
      if (tamanho > 0) total = somar(total, tamanho);
      feito = somar(feito, tamanho >= 0 ? std::min(contado_[i], tamanho) : contado_[i]);
    }
    prog_.total = total;
    prog_.feito = total > 0 ? std::min(feito, total) : feito;
  }

  Progresso& prog_;
  std::mutex trava_;
  std::vector<std::int64_t> tamanhos_;
  std::vector<std::int64_t> posicao_;
  std::vector<std::int64_t> contado_;
  std::vector<std::int64_t> anunciado_;
};

// A download that is one of several parts in flight: where its bytes are
// counted, and the stop that another part's failure raises.
struct ComoParte {
  ContagemDasPartes* contagem = nullptr;
  std::size_t indice = 0;
  const std::atomic<bool>* parar = nullptr;
};

// The answer to one request, as its receiver sees it.
struct Transferencia {
  const fs::path* alvo = nullptr;
  Progresso* prog = nullptr;
  const ComoParte* parte = nullptr;  // null for a download of its own
  std::int64_t have = 0;
  std::int64_t esperado = 0;
  std::int64_t base_feito = 0;
  std::int64_t total_geral = 0;

  // Of the last answer whose headers came in (a redirect, then the final one).
  long status = 0;
  std::string content_range;
  std::int64_t content_length = 0;  // 0 when absent or empty

  bool aberto = false;        // the target was opened for this answer's body
  bool cancelado = false;
  bool faixa_errada = false;  // a 206 for a range other than the one asked
  bool excesso = false;       // the body goes past the size the file may have
  std::int64_t limite = -1;   // body bytes this answer may bring; -1 = no known bound
  std::int64_t recebidos = 0; // body bytes taken so far
  std::FILE* arquivo = nullptr;
  std::vector<char> bloco;
  std::exception_ptr falha;  // a local write failure

  Transferencia() = default;
  Transferencia(const Transferencia&) = delete;
  Transferencia& operator=(const Transferencia&) = delete;
  ~Transferencia() {
    if (arquivo != nullptr) std::fclose(arquivo);
  }
};

// Checks a 2xx answer before its body is taken, sets the counters and opens
// the target. Leaves the target closed and sets `faixa_errada` or `excesso`
// when the answer cannot be the file asked for.
void abrir_alvo(Transferencia& t) {
  t.aberto = true;
  const bool retomando = t.status == 206;
  std::int64_t total_declarado = -1;  // the whole file's size, as a 206 declares it
  if (retomando) {
    // Appending bytes of another range would silently corrupt the package:
    // a 206 counts only when it starts exactly where the file on disk ends
    // (at 0 for a request that asked for no range).
    const auto faixa = ler_faixa(t.content_range);
    if (!faixa || faixa->inicio != t.have) {
      t.faixa_errada = true;
      return;
    }
    total_declarado = faixa->total;
  }
  const std::int64_t length = t.content_length;
  const std::int64_t inicio = retomando ? t.have : 0;

  // The size the file may reach: the catalog's when it gives one, else what
  // the answer announces. Only a body of unknown length with no size in the
  // catalog goes unbounded.
  std::int64_t maximo = -1;
  if (t.esperado > 0) {
    maximo = t.esperado;
  } else if (total_declarado >= 0) {
    // A slice of the file: the whole is what its range declares.
    maximo = total_declarado;
  } else if (length > 0) {
    maximo = somar(inicio, length);
  }
  if (maximo >= 0) {
    std::int64_t anunciado_fim = length > 0 ? somar(inicio, length) : 0;
    anunciado_fim = std::max(anunciado_fim, total_declarado);
    if (anunciado_fim > maximo) {
      t.excesso = true;
      return;
    }
    t.limite = maximo - inicio;
  }

  Progresso& prog = *t.prog;
  if (t.parte != nullptr) {
    t.parte->contagem->comecou(t.parte->indice, inicio, maximo);
  } else if (t.total_geral > 0) {
    prog.total = t.total_geral;
  } else if (length > 0) {
    prog.total = somar(length, inicio);
  } else {
    prog.total = t.esperado;
  }
  if (t.parte == nullptr) prog.feito = somar(t.base_feito, inicio);

  // A 200 answer carries the whole file: the partial bytes are dropped.
  // Never through a link or into a file that is not the program's own: a
  // name planted in the temporary folder must not turn the download into a
  // write over one of the user's files.
  t.arquivo = plataforma::abrir_para_gravar(*t.alvo, inicio > 0);
  std::setvbuf(t.arquivo, nullptr, _IONBF, 0);
  t.bloco.reserve(BLOCO);
}

// Writes the bytes gathered so far. They were counted as done when they
// arrived.
void descarregar(Transferencia& t) {
  if (t.bloco.empty() || t.arquivo == nullptr) return;
  const std::size_t n = t.bloco.size();
  if (std::fwrite(t.bloco.data(), 1, n, t.arquivo) != n) {
    const int numero = errno != 0 ? errno : EIO;
    t.bloco.clear();
    falha_de_arquivo("gravar", *t.alvo, numero);
  }
  t.bloco.clear();
}

void fechar_alvo(Transferencia& t) {
  if (t.arquivo == nullptr) return;
  std::FILE* f = t.arquivo;
  t.arquivo = nullptr;
  if (std::fclose(f) != 0) falha_de_arquivo("fechar", *t.alvo, errno);
}

// The user's cancel, or, for a part, a stop because another part failed.
bool parar_agora(const Transferencia& t) {
  return _cancelamento_pedido() || (t.parte != nullptr && t.parte->parar != nullptr && t.parte->parar->load());
}

// The body of a 2xx answer, piece by piece. False stops the transfer, with
// the reason left in `t`.
bool receber(Transferencia& t, std::string_view pedaco) {
  const std::size_t n = pedaco.size();
  try {
    if (!t.aberto) {
      abrir_alvo(t);
      if (t.faixa_errada || t.excesso) return false;
    }
    if (t.limite >= 0 && static_cast<std::int64_t>(n) > t.limite - t.recebidos) {
      // Past the size the file can have: whatever this is, it is not the
      // package, and a stream without end would fill the disk.
      t.excesso = true;
      return false;
    }
    std::size_t usado = 0;
    while (usado < n) {
      // Each new block starts with a look at the cancel event.
      if (t.bloco.empty() && parar_agora(t)) {
        t.cancelado = true;
        return false;
      }
      const std::size_t cabe = std::min(BLOCO - t.bloco.size(), n - usado);
      t.bloco.insert(t.bloco.end(), pedaco.data() + usado, pedaco.data() + usado + cabe);
      usado += cabe;
      t.recebidos += static_cast<std::int64_t>(cabe);
      // Counted as they arrive, so the bar moves with the network even while
      // the disk is written in whole blocks.
      if (t.parte != nullptr) {
        t.parte->contagem->chegaram(t.parte->indice, static_cast<std::int64_t>(cabe));
      } else {
        adicionar(t.prog->feito, static_cast<std::int64_t>(cabe));
      }
      if (t.bloco.size() == BLOCO) descarregar(t);
    }
  } catch (...) {
    t.falha = std::current_exception();
    return false;
  }
  return true;
}

bool comeca_com(std::string_view linha, std::string_view prefixo) {
  return linha.size() >= prefixo.size() && strncasecmp(linha.data(), prefixo.data(), prefixo.size()) == 0;
}

std::string_view aparado(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  return v;
}

// Each answer (a redirect, then the final one) starts with its status line:
// only the last answer's headers count.
void ler_cabecalho(Transferencia& t, std::string_view linha) {
  if (comeca_com(linha, "HTTP/")) {
    t.content_range.clear();
    t.content_length = 0;
    t.status = 0;
    const std::size_t espaco = linha.find(' ');
    if (espaco != std::string_view::npos) {
      std::size_t i = espaco + 1;
      long s = 0;
      while (i < linha.size() && linha[i] >= '0' && linha[i] <= '9' && s < 1000) s = s * 10 + (linha[i++] - '0');
      t.status = s;
    }
  } else if (comeca_com(linha, "content-range:")) {
    t.content_range = std::string(aparado(linha.substr(14)));
  } else if (comeca_com(linha, "content-length:")) {
    const std::string valor(aparado(linha.substr(15)));
    std::size_t i = 0;
    std::int64_t n = 0;
    t.content_length = ler_numero(valor, i, n) && i == valor.size() ? n : 0;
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

void apagar(const fs::path& caminho) {
  std::error_code erro;
  fs::remove(caminho, erro);
  if (erro && erro != std::errc::no_such_file_or_directory) throw fs::filesystem_error("apagar", caminho, erro);
}

// A connection that could not be made, went quiet or was cut: the user is
// told there is no connection, and the bytes already on disk stay for the
// next attempt. The detail goes to the log only.
[[noreturn]] void sem_conexao(const std::string& detalhe) {
  registro_log::aviso(LOGGER, fmt("download interrompido: %s", detalhe.c_str()));
  throw ZavudivError(MSG_SEM_CONEXAO);
}

// The request every package download starts from: agent, redirects, time
// limits, cancel event and rate cap.
http_cliente::Pedido pedido_de_pacote(const std::string& url) {
  http_cliente::Pedido p;
  p.url = url;
  p.cabecalhos.push_back(fmt("User-Agent: Zavudiv/%s", config::VERSAO));
  p.seguir_redirecionamentos = true;
  // No byte for this long, whether connecting, waiting for the answer or
  // for the next piece of the body, ends the transfer.
  p.limite_de_conexao = timeout_em_segundos();
  p.limite_sem_progresso = timeout_em_segundos();
  p.ignorar_corpo_de_erro = true;
  p.cancelar = [] { return _cancelamento_pedido(); };
  p.limite_de_taxa = _limite_de_taxa();
  // Under a cap, small reads keep the pace even and never leave the server
  // waiting on a full buffer for long; without one, large reads cost less.
  const std::int64_t taxa = p.limite_de_taxa->taxa();
  p.tamanho_do_buffer = taxa > 0 ? static_cast<long>(std::clamp<std::int64_t>(taxa / 8, 16384, 262144)) : 262144L;
  return p;
}

// One request for `alvo`. Returns the final status when it is not 2xx (the
// body then is not read); 0 after a 2xx answer whose body is on disk. When
// `t.faixa_errada` comes back set, nothing was written.
long pedir(const std::string& url, Transferencia& t) {
  http_cliente::Pedido p = pedido_de_pacote(url);
  // "Range: bytes=N-" only when there is something to resume.
  if (t.have > 0) p.a_partir_de = t.have;
  p.cancelar = [&t] { return parar_agora(t); };
  p.ao_cabecalho = [&t](std::string_view linha) {
    ler_cabecalho(t, linha);
    return true;
  };
  p.receptor = [&t](std::string_view pedaco) { return receber(t, pedaco); };

  http_cliente::Resposta resposta;
  std::optional<http_cliente::SemResposta> falhou;
  try {
    resposta = http_cliente::executar(p);
  } catch (const http_cliente::SemResposta& e) {
    falhou = e;
  }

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

  if (t.cancelado || (falhou && falhou->falha() == http_cliente::Falha::cancelado)) throw Cancelado();
  if (t.falha != nullptr) std::rethrow_exception(t.falha);
  if (t.faixa_errada) return t.status;
  if (falhou && falhou->falha() == http_cliente::Falha::sem_progresso) {
    sem_conexao(fmt("nenhum dado em %ld s", p.limite_sem_progresso));
  }
  if (!falhou && (resposta.status < 200 || resposta.status > 299) && resposta.status != 0) return resposta.status;
  if (t.excesso) {
    // The bytes are not the package's: nothing of them is worth resuming.
    apagar(*t.alvo);
    throw ZavudivError(MSG_MAIOR_QUE_O_ESPERADO);
  }
  if (falhou) sem_conexao(falhou->what());
  if (resposta.status == 0) sem_conexao("resposta sem status");
  // A 2xx answer without a body never reached the receiver.
  if (!t.aberto) {
    t.status = resposta.status;
    abrir_alvo(t);
    if (t.faixa_errada) return t.status;
    if (t.excesso) {
      apagar(*t.alvo);
      throw ZavudivError(MSG_MAIOR_QUE_O_ESPERADO);
    }
    fechar_alvo(t);
  }
  return 0;
}

std::int64_t tamanho_no_disco(const fs::path& caminho) {
  std::error_code erro;
  // The size of the name itself: a link here is not the program's file,
  // and what it points to is none of the download's business.
  if (fs::is_symlink(fs::symlink_status(caminho, erro))) return 0;
  const auto n = fs::file_size(caminho, erro);
  if (erro) {
    if (erro == std::errc::no_such_file_or_directory) return 0;
    throw fs::filesystem_error("tamanho", caminho, erro);
  }
  return static_cast<std::int64_t>(n);
}

}  // namespace

void _definir_timeout_para_testes(long segundos) { timeout_de_teste.store(segundos); }

namespace {

const char* const SUFIXO_ORIGEM = ".origem";
const char* const SUFIXO_JUNTANDO = ".juntando";
const char* const SUFIXO_PEDACOS = ".pedacos";

fs::path ao_lado(const fs::path& pacote, const char* sufixo) {
  return pacote.parent_path() / (pacote.filename().string() + sufixo);
}

// The url without its "t" query value: the session token changes at every
// sign-in and is a secret, so it is neither part of what identifies a
// package nor written to disk.
std::string sem_token(const std::string& url) {
  const std::size_t interrogacao = url.find('?');
  if (interrogacao == std::string::npos) return url;
  std::size_t cerquilha = url.find('#', interrogacao);
  if (cerquilha == std::string::npos) cerquilha = url.size();
  const std::string consulta = url.substr(interrogacao + 1, cerquilha - interrogacao - 1);
  std::string mantida;
  std::size_t i = 0;
  while (i <= consulta.size()) {
    std::size_t fim = consulta.find('&', i);
    if (fim == std::string::npos) fim = consulta.size();
    const std::string par = consulta.substr(i, fim - i);
    const std::string chave = par.substr(0, par.find('='));
    if (!par.empty() && chave != "t") {
      if (!mantida.empty()) mantida += '&';
      mantida += par;
    }
    i = fim + 1;
  }
  return url.substr(0, interrogacao) + (mantida.empty() ? "" : "?" + mantida) + url.substr(cerquilha);
}

// Part files are the package's name, ".p" and two or more digits.
bool e_parte_de(const std::string& nome, const std::string& pacote) {
  const std::string prefixo = pacote + ".p";
  if (nome.size() < prefixo.size() + 2 || nome.compare(0, prefixo.size(), prefixo) != 0) return false;
  return std::all_of(nome.begin() + static_cast<std::ptrdiff_t>(prefixo.size()), nome.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Downloads one file, without looking at where earlier bytes came from.
void baixar_arquivo(const std::string& url, const fs::path& alvo, Progresso& prog, std::int64_t esperado,
                    std::int64_t base_feito, std::int64_t total_geral, const ComoParte* parte = nullptr) {
  esperado = nao_negativo(esperado);
  base_feito = nao_negativo(base_feito);
  total_geral = nao_negativo(total_geral);
  // A server that keeps answering 416, or a wrong range, to a request
  // without "Range" would restart the download forever: one restart is
  // allowed.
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
    t.parte = parte;
    const long status = pedir(url, t);
    if (t.faixa_errada) {
      if (!recomecou) {
        apagar(alvo);
        recomecou = true;
        continue;
      }
      throw ZavudivError(MSG_FAIXA_ERRADA);
    }
    if (status == 0) {
      // A 206 may carry only a slice of what was asked, even when nothing
      // was asked but the whole file: the rest is asked for from where the
      // slice ends. Each round has brought at least one byte, and the file
      // is bounded, so this ends.
      const auto faixa = t.status == 206 ? ler_faixa(t.content_range) : std::nullopt;
      if (faixa && faixa->total > 0 && faixa->fim + 1 < faixa->total && tamanho_no_disco(alvo) == faixa->fim + 1) {
        continue;
      }
      return;
    }
    if (status == 416) {
      // Taken as complete only when the size on disk is known to be the
      // whole file's: the catalog's size, or, when the catalog gives none,
      // the complete length that the 416 itself declares.
      const auto faixa = ler_faixa(t.content_range);
      const std::int64_t completo = esperado > 0 ? esperado : (faixa ? faixa->total : -1);
      if (have > 0 && have == completo) {
        if (parte != nullptr) {
          parte->contagem->comecou(parte->indice, have, have);
        } else {
          prog.total = total_geral > 0 ? total_geral : have;
          prog.feito = somar(base_feito, have);
        }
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

}  // namespace

std::error_code _apagar_pacote(const fs::path& pacote) {
  std::error_code primeira;
  auto remover = [&primeira](const fs::path& arquivo) {
    std::error_code erro;
    // A folder under one of these names (left by hand, or planted) is no
    // package either, and would make every later install fail on it.
    if (fs::is_directory(fs::symlink_status(arquivo, erro))) {
      fs::remove_all(arquivo, erro);
    } else {
      fs::remove(arquivo, erro);
    }
    if (erro && erro != std::errc::no_such_file_or_directory && !primeira) primeira = erro;
  };
  remover(pacote);
  remover(ao_lado(pacote, SUFIXO_JUNTANDO));
  remover(ao_lado(pacote, SUFIXO_PEDACOS));
  const std::string nome = pacote.filename().string();
  std::error_code erro;
  for (fs::directory_iterator it(pacote.parent_path(), erro), fim; !erro && it != fim; it.increment(erro)) {
    if (e_parte_de(it->path().filename().string(), nome)) remover(it->path());
  }
  if (erro && erro != std::errc::no_such_file_or_directory && !primeira) primeira = erro;
  // The side file goes last: while any byte of the package is left, it
  // still says where that byte came from.
  remover(ao_lado(pacote, SUFIXO_ORIGEM));
  return primeira;
}

namespace {

// Largest ".origem" read: the record is a URL and a version.
constexpr std::size_t LIMITE_ORIGEM = 65536;

// A side file of the program's own (".origem", ".pedacos") as JSON, read the
// one way the installer trusts it: not through a link, a plain file of this
// user with a single name, and at most `limite` bytes of it. A link to a
// device or a named pipe planted under the name would otherwise feed the
// reader without end or hold it for good. A discarded value for anything
// else (missing, a folder, a link, a pipe, too big, not JSON).
Json ler_lado(const fs::path& lado, std::size_t limite) {
  const Json nada(Json::value_t::discarded);
  if (!plataforma::arquivo_proprio(lado)) return nada;
  std::string texto;
#ifdef _WIN32
  std::ifstream entrada(lado, std::ios::binary);
  if (!entrada) return nada;
  texto.resize(limite + 1);
  entrada.read(texto.data(), static_cast<std::streamsize>(texto.size()));
  if (entrada.bad()) return nada;
  texto.resize(static_cast<std::size_t>(entrada.gcount()));
#else
  // Checked again on what was opened: the name may have changed hands since
  // the look above, and opening a pipe without O_NONBLOCK waits for a writer.
  const int fd = ::open(lado.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nada;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uintmax_t>(info.st_size) > limite) {
    ::close(fd);
    return nada;
  }
  char bloco[8192];
  for (;;) {
    const ssize_t n = ::read(fd, bloco, sizeof bloco);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return nada;
    }
    if (n == 0) break;
    texto.append(bloco, static_cast<std::size_t>(n));
    if (texto.size() > limite) break;
  }
  ::close(fd);
#endif
  if (texto.size() > limite) return nada;
  return ler_json(texto, false);
}

// The record beside a package, when it is the program's own small file;
// a discarded value otherwise (missing, a folder, a link, too big).
Json ler_origem(const fs::path& lado) { return ler_lado(lado, LIMITE_ORIGEM); }

// True when every file kept for `pacote` (the package, its join file and
// its parts) is missing or is the program's own plain file.
bool sobras_proprias(const fs::path& pacote) {
  auto propria = [](const fs::path& caminho) {
    std::error_code erro;
    const auto estado = fs::symlink_status(caminho, erro);
    return !fs::exists(estado) || plataforma::arquivo_proprio(caminho);
  };
  if (!propria(pacote) || !propria(ao_lado(pacote, SUFIXO_JUNTANDO))) return false;
  const std::string nome = pacote.filename().string();
  std::error_code erro;
  for (fs::directory_iterator it(pacote.parent_path(), erro), fim; !erro && it != fim; it.increment(erro)) {
    if (e_parte_de(it->path().filename().string(), nome) && !propria(it->path())) return false;
  }
  return true;
}

}  // namespace

void _vincular_origem(const fs::path& pacote, const std::string& url, const Json& versao) {
  const fs::path lado = ao_lado(pacote, SUFIXO_ORIGEM);
  const Json origem = Json{{"url", sem_token(url)}, {"versao", versao}};
  const Json lida = ler_origem(lado);
  // Resumed only when the record says these bytes are this package's and
  // every one of them sits in a plain file of the program's own.
  if (lida.is_object() && lida.contains("url") && lida.contains("versao") && lida["url"] == origem["url"] &&
      lida["versao"] == origem["versao"] && sobras_proprias(pacote)) {
    return;
  }
  // Bytes of another url or version, or of an attempt that left no record:
  // resuming them would mix two packages, and a complete one would be taken
  // for this one. They go before the new record is written, so no byte is
  // ever on disk under a record it does not belong to.
  if (const auto erro = _apagar_pacote(pacote)) throw fs::filesystem_error("apagar", pacote, erro);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> saida(plataforma::abrir_para_gravar(lado, false), std::fclose);
  const std::string texto = origem.dump();
  if (std::fwrite(texto.data(), 1, texto.size(), saida.get()) != texto.size()) {
    falha_de_arquivo("gravar", lado, errno != 0 ? errno : EIO);
  }
  if (std::fclose(saida.release()) != 0) falha_de_arquivo("gravar", lado, errno != 0 ? errno : EIO);
}

std::int64_t _tamanho_do_pedaco(std::int64_t tamanho) {
  if (tamanho <= 0) return PEDACO_PARALELO;
  const auto conexoes = static_cast<std::int64_t>(CONEXOES_PARALELAS);
  // Rounds per connection, then pieces: both rounded up, so no piece passes
  // PEDACO_PARALELO.
  const std::int64_t por_conexao = tamanho / conexoes + (tamanho % conexoes != 0 ? 1 : 0);
  const std::int64_t rodadas = por_conexao / PEDACO_PARALELO + (por_conexao % PEDACO_PARALELO != 0 ? 1 : 0);
  const std::int64_t pecas = conexoes * rodadas;
  return std::max<std::int64_t>(1, tamanho / pecas + (tamanho % pecas != 0 ? 1 : 0));
}

namespace {

// Where a package fetched by ranges stands: which pieces of which layout are
// whole in the file, and how many bytes from its start each unfinished piece
// already holds. Whole pieces are recorded (atomically) as they end, and the
// unfinished ones when the download stops, so a cancel or a lost connection
// keeps every byte that arrived and a kill costs at most the pieces that
// were in flight.
struct Pedacos {
  std::int64_t tamanho = 0;
  std::int64_t pedaco = 0;
  std::vector<bool> feitos;
  std::map<std::size_t, std::int64_t> parciais;  // piece -> bytes from its start, 0 < n < its size

  std::size_t quantos() const { return feitos.size(); }
  std::int64_t inicio(std::size_t i) const { return static_cast<std::int64_t>(i) * pedaco; }
  std::int64_t tamanho_de(std::size_t i) const { return std::min(pedaco, tamanho - inicio(i)); }
  std::int64_t ja_tem(std::size_t i) const {
    if (feitos[i]) return tamanho_de(i);
    const auto it = parciais.find(i);
    return it == parciais.end() ? 0 : it->second;
  }
  std::int64_t bytes_feitos() const {
    std::int64_t n = 0;
    for (std::size_t i = 0; i < feitos.size(); ++i) n += ja_tem(i);
    return n;
  }
};

// The most pieces a download by ranges is split into: 64 GiB at the largest
// piece size, and a few hundred kilobytes of bookkeeping.
constexpr std::int64_t PECAS_MAXIMAS = 8192;

// How many pieces a package of `tamanho` bytes makes.
std::int64_t pecas_de(std::int64_t tamanho) {
  const std::int64_t pedaco = _tamanho_do_pedaco(tamanho);
  return tamanho / pedaco + (tamanho % pedaco != 0 ? 1 : 0);
}

// Whether a package of `tamanho` bytes (the catalog's word) is fetched by
// ranges. Past PECAS_MAXIMAS pieces the single stream takes it: the layout,
// a request and a record line per piece, must never grow with a size nobody
// has checked yet.
bool por_faixas(std::int64_t tamanho) { return tamanho > LIMIAR_PARALELO && pecas_de(tamanho) <= PECAS_MAXIMAS; }

Pedacos layout_de(std::int64_t tamanho) {
  Pedacos p;
  p.tamanho = tamanho;
  p.pedaco = _tamanho_do_pedaco(tamanho);
  p.feitos.assign(static_cast<std::size_t>(pecas_de(tamanho)), false);
  return p;
}

// The record of a layout is a list of piece numbers and a few pairs: with
// PECAS_MAXIMAS pieces, well below this.
constexpr std::size_t LIMITE_PEDACOS = 1048576;

// The record beside `alvo` when it describes this same layout; nullopt for
// none, another size, or anything damaged. The record's figures are
// compared before anything is sized from them.
std::optional<Pedacos> ler_pedacos(const fs::path& alvo, std::int64_t tamanho) {
  if (!por_faixas(tamanho)) return std::nullopt;
  const Json lido = ler_lado(ao_lado(alvo, SUFIXO_PEDACOS), LIMITE_PEDACOS);
  if (!lido.is_object()) return std::nullopt;
  if (lido.value("tamanho", Json()) != Json(tamanho) ||
      lido.value("pedaco", Json()) != Json(_tamanho_do_pedaco(tamanho))) {
    return std::nullopt;
  }
  Pedacos p = layout_de(tamanho);
  const Json feitos = lido.value("feitos", Json());
  if (!feitos.is_array()) return std::nullopt;
  for (const Json& i : feitos) {
    if (!i.is_number_unsigned() || i.get<std::uint64_t>() >= p.quantos()) return std::nullopt;
    p.feitos[i.get<std::size_t>()] = true;
  }
  // Written by this program since it keeps unfinished pieces; absent in
  // older records.
  const Json parciais = lido.value("parciais", Json::array());
  if (!parciais.is_array()) return std::nullopt;
  for (const Json& par : parciais) {
    if (!par.is_array() || par.size() != 2 || !par[0].is_number_unsigned() || !par[1].is_number_unsigned()) {
      return std::nullopt;
    }
    const std::uint64_t i = par[0].get<std::uint64_t>();
    if (i >= p.quantos() || p.feitos[i] || p.parciais.count(i) != 0) return std::nullopt;
    const std::uint64_t n = par[1].get<std::uint64_t>();
    if (n == 0 || n >= static_cast<std::uint64_t>(p.tamanho_de(i))) return std::nullopt;
    p.parciais[i] = static_cast<std::int64_t>(n);
  }
  return p;
}

void gravar_pedacos(const fs::path& alvo, const Pedacos& p) {
  Json feitos = Json::array();
  for (std::size_t i = 0; i < p.quantos(); ++i) {
    if (p.feitos[i]) feitos.push_back(i);
  }
  Json parciais = Json::array();
  for (const auto& [i, n] : p.parciais) parciais.push_back(Json::array({i, n}));
  config::_gravar_json(ao_lado(alvo, SUFIXO_PEDACOS),
                       Json{{"tamanho", p.tamanho}, {"pedaco", p.pedaco}, {"feitos", feitos}, {"parciais", parciais}});
}

// Why a download by ranges gave way to the single stream.
struct SemFaixas {};

// The file of a download by ranges, written at offsets by several threads.
class ArquivoEmPosicoes {
 public:
  explicit ArquivoEmPosicoes(const fs::path& caminho) : caminho_(caminho) {
    // Created (or checked) the safe way first: never through a link or into
    // a file that is not the program's own.
    std::FILE* f = plataforma::abrir_para_gravar(caminho, true);
    std::fclose(f);
    arquivo_ = plataforma::abrir_arquivo(caminho, "r+b");
    if (arquivo_ == nullptr) falha_de_arquivo("abrir", caminho, errno != 0 ? errno : EIO);
    std::setvbuf(arquivo_, nullptr, _IONBF, 0);
  }
  ~ArquivoEmPosicoes() {
    if (arquivo_ != nullptr) std::fclose(arquivo_);
  }
  ArquivoEmPosicoes(const ArquivoEmPosicoes&) = delete;
  ArquivoEmPosicoes& operator=(const ArquivoEmPosicoes&) = delete;

  void gravar(std::int64_t posicao, const char* dados, std::size_t n) {
    std::lock_guard<std::mutex> trava(trava_);
#ifdef _WIN32
    const int r = _fseeki64(arquivo_, posicao, SEEK_SET);
#else
    const int r = fseeko(arquivo_, static_cast<off_t>(posicao), SEEK_SET);
#endif
    if (r != 0) falha_de_arquivo("posicionar", caminho_, errno != 0 ? errno : EIO);
    errno = 0;
    if (std::fwrite(dados, 1, n, arquivo_) != n) falha_de_arquivo("gravar", caminho_, errno != 0 ? errno : EIO);
  }
  void fechar() {
    std::FILE* f = arquivo_;
    arquivo_ = nullptr;
    if (f != nullptr && std::fclose(f) != 0) falha_de_arquivo("fechar", caminho_, errno != 0 ? errno : EIO);
  }

 private:
  fs::path caminho_;
  std::FILE* arquivo_ = nullptr;
  std::mutex trava_;
};

// One piece in flight: its headers as they come, and its bytes gathered into
// blocks before they go to the file.
struct PecaEmCurso {
  std::size_t indice = 0;
  std::int64_t ja = 0;       // of the piece, on disk before this request
  std::int64_t inicio = 0;   // what this request asks for: the rest of the piece
  std::int64_t tamanho = 0;
  long status = 0;
  std::string content_range;
  std::int64_t content_length = 0;
  bool conferido = false;
  bool fora_do_pedido = false;  // 200, or a 206 of another range or size
  std::int64_t recebidos = 0;   // body bytes taken
  std::int64_t gravados = 0;    // of them, on disk
  std::vector<char> bloco;
  std::exception_ptr falha;
};

std::atomic<std::uint64_t> pedacos_baixados_{0};

// Once the transfers have stopped, whatever way: the bytes of each piece that
// did not end, gathered but not yet written, go to the file, and the record
// learns how far each such piece got, so that a cancel, a pause or a lost
// connection costs no byte that arrived. Only answers checked as the exact
// range asked count. Best effort: a record that cannot be written leaves the
// earlier one, which claims less, never more.
void guardar_o_que_chegou(std::vector<std::unique_ptr<PecaEmCurso>>& pecas, ArquivoEmPosicoes& arquivo,
                          Pedacos& estado, const fs::path& alvo) {
  bool mudou = false;
  for (auto& peca : pecas) {
    PecaEmCurso& pc = *peca;
    if (!pc.conferido || pc.fora_do_pedido || pc.gravados == pc.tamanho) continue;
    if (!pc.bloco.empty() && pc.falha == nullptr) {
      try {
        arquivo.gravar(pc.inicio + pc.gravados, pc.bloco.data(), pc.bloco.size());
        pc.gravados += static_cast<std::int64_t>(pc.bloco.size());
      } catch (...) {
        pc.falha = std::current_exception();
      }
      pc.bloco.clear();
    }
    if (pc.gravados <= 0) continue;
    if (pc.gravados == pc.tamanho) {
      estado.feitos[pc.indice] = true;
      estado.parciais.erase(pc.indice);
    } else {
      estado.parciais[pc.indice] = pc.ja + pc.gravados;
    }
    mudou = true;
  }
  if (!mudou) return;
  try {
    gravar_pedacos(alvo, estado);
  } catch (const std::exception& e) {
    registro_log::aviso(LOGGER, fmt("registro dos pedacos nao gravado: %s", e.what()));
  }
}

// `url` into `alvo` by ranges over up to CONEXOES_PARALELAS connections,
// each piece written at its offset. Resumes the pieces a record beside the
// file says are whole. Throws SemFaixas when the server does not answer
// ranges as asked (the caller then takes the single stream), and otherwise
// what the single download throws.
void baixar_por_faixas(const std::string& url, const fs::path& alvo, Progresso& prog, std::int64_t tamanho) {
  std::optional<Pedacos> lidos = ler_pedacos(alvo, tamanho);
  Pedacos estado = lidos ? *lidos : layout_de(tamanho);
  if (!lidos) {
    // No record: what the file holds, if anything, came from a single stream
    // in order, so every piece wholly inside it is already there.
    std::int64_t have = tamanho_no_disco(alvo);
    std::error_code erro;
    // A record that is there but unreadable (or of another layout) cannot
    // say which bytes are good: none are trusted.
    if (have > tamanho || fs::exists(fs::symlink_status(ao_lado(alvo, SUFIXO_PEDACOS), erro))) {
      apagar(alvo);
      have = 0;
    }
    for (std::size_t i = 0; i < estado.quantos(); ++i) {
      estado.feitos[i] = have <= tamanho && estado.inicio(i) + estado.tamanho_de(i) <= have;
    }
    // Written before any byte is placed out of order, so that a kill never
    // leaves such bytes without a record that says which are good.
    gravar_pedacos(alvo, estado);
  }
  prog.total = tamanho;
  prog.feito = estado.bytes_feitos();

  std::vector<std::size_t> faltam;
  for (std::size_t i = 0; i < estado.quantos(); ++i) {
    if (!estado.feitos[i]) faltam.push_back(i);
  }
  ArquivoEmPosicoes arquivo(alvo);
  std::mutex trava_do_registro;
  std::atomic<bool> parar{false};
  std::vector<std::unique_ptr<PecaEmCurso>> pecas;
  std::vector<http_cliente::Pedido> pedidos;
  const http_cliente::Pedido base = pedido_de_pacote(url);
  for (std::size_t i : faltam) {
    auto peca = std::make_unique<PecaEmCurso>();
    peca->indice = i;
    peca->ja = estado.ja_tem(i);
    peca->inicio = estado.inicio(i) + peca->ja;
    peca->tamanho = estado.tamanho_de(i) - peca->ja;
    PecaEmCurso* pc = peca.get();
    http_cliente::Pedido p = base;
    p.a_partir_de = pc->inicio;
    p.ate = pc->inicio + pc->tamanho - 1;
    p.cancelar = [&parar] { return parar.load() || _cancelamento_pedido(); };
    p.ao_cabecalho = [pc](std::string_view linha) {
      Transferencia t;
      t.status = pc->status;
      t.content_range = pc->content_range;
      t.content_length = pc->content_length;
      ler_cabecalho(t, linha);
      pc->status = t.status;
      pc->content_range = t.content_range;
      pc->content_length = t.content_length;
      return true;
    };
    p.receptor = [pc, &arquivo, &prog, &parar, &estado, &trava_do_registro, &alvo](std::string_view v) {
      try {
        if (!pc->conferido) {
          pc->conferido = true;
          // Only the exact range asked, of a file of the expected size, is
          // written at its offset; anything else ends the ranged download.
          const auto faixa = ler_faixa(pc->content_range);
          if (pc->status != 206 || !faixa || faixa->inicio != pc->inicio ||
              faixa->fim != pc->inicio + pc->tamanho - 1 || faixa->total != estado.tamanho) {
            pc->fora_do_pedido = true;
            parar = true;
            return false;
          }
          pc->bloco.reserve(BLOCO);
        }
        if (static_cast<std::int64_t>(v.size()) > pc->tamanho - pc->recebidos) {
          pc->fora_do_pedido = true;
          parar = true;
          return false;
        }
        std::size_t usado = 0;
        while (usado < v.size()) {
          const std::size_t cabe = std::min(BLOCO - pc->bloco.size(), v.size() - usado);
          pc->bloco.insert(pc->bloco.end(), v.data() + usado, v.data() + usado + cabe);
          usado += cabe;
          pc->recebidos += static_cast<std::int64_t>(cabe);
          adicionar(prog.feito, static_cast<std::int64_t>(cabe));
          if (pc->bloco.size() == BLOCO || pc->recebidos == pc->tamanho) {
            arquivo.gravar(pc->inicio + pc->gravados, pc->bloco.data(), pc->bloco.size());
            pc->gravados += static_cast<std::int64_t>(pc->bloco.size());
            pc->bloco.clear();
          }
        }
        if (pc->gravados == pc->tamanho) {
          std::lock_guard<std::mutex> trava(trava_do_registro);
          estado.feitos[pc->indice] = true;
          estado.parciais.erase(pc->indice);
          gravar_pedacos(alvo, estado);
          ++pedacos_baixados_;
        }
      } catch (...) {
        pc->falha = std::current_exception();
        parar = true;
        return false;
      }
      return true;
    };
    pecas.push_back(std::move(peca));
    pedidos.push_back(std::move(p));
  }

  const auto resultados = http_cliente::executar_juntos(pedidos, CONEXOES_PARALELAS);
  guardar_o_que_chegou(pecas, arquivo, estado, alvo);
  arquivo.fechar();

  // The worst outcome decides: a cancel, then a local failure (a full disk),
  // then a refusal of the server, then a server that does not do ranges,
  // then a lost connection.
  if (_cancelamento_pedido()) throw Cancelado();
  std::optional<long> recusa;
  bool sem_faixas = false;
  std::optional<std::string> sem_rede;
  for (std::size_t k = 0; k < resultados.size(); ++k) {
    const PecaEmCurso& pc = *pecas[k];
    if (pc.falha) std::rethrow_exception(pc.falha);
    if (pc.fora_do_pedido) {
      sem_faixas = true;
      continue;
    }
    const auto& r = resultados[k];
    if (r.resposta) {
      const long st = r.resposta->status;
      if (st >= 200 && st <= 299) {
        if (pc.gravados == pc.tamanho) continue;
        // A range cut short is a lost connection; any other 2xx without the
        // piece is not an answer to a range.
        if (st == 206 && pc.recebidos > 0) {
          if (!sem_rede) sem_rede = "faixa incompleta";
        } else {
          sem_faixas = true;
        }
      } else if (st == 416) {
        sem_faixas = true;
      } else if (!recusa) {
        recusa = st;
      }
      continue;
    }
    try {
      std::rethrow_exception(r.falha);
    } catch (const http_cliente::SemResposta& e) {
      // A stop asked because another piece failed says nothing of its own.
      if (e.falha() != http_cliente::Falha::cancelado && !sem_rede) sem_rede = e.what();
    }
  }
  if (recusa) throw ZavudivError(mensagem_do_status(*recusa));
  if (sem_faixas) throw SemFaixas{};
  if (sem_rede) sem_conexao(*sem_rede);
  if (estado.bytes_feitos() != tamanho) sem_conexao("pedacos incompletos");
  // Whole: the record has nothing more to say.
  apagar(ao_lado(alvo, SUFIXO_PEDACOS));
  prog.feito = tamanho;
}

// Every part of a package into its own file, up to CONEXOES_PARALELAS
// parts at once, each resumed from what its file holds. The first failure
// stops the others and is what the caller sees; whatever each part's file
// holds by then stays for the next attempt.
void baixar_partes(const std::string& url_base, const fs::path& alvo, Progresso& prog,
                   const std::vector<std::int64_t>& tamanhos) {
  const std::size_t quantas = tamanhos.size();
  std::vector<std::int64_t> no_disco(quantas, 0);
  for (std::size_t i = 0; i < quantas; ++i) {
    const std::int64_t have = tamanho_no_disco(_arquivo_da_parte(alvo, static_cast<int>(i) + 1));
    // A file larger than its part is dropped before its request: none of it
    // counts.
    no_disco[i] = tamanhos[i] > 0 && have > tamanhos[i] ? 0 : have;
  }
  ContagemDasPartes contagem(prog, tamanhos, no_disco);

  std::atomic<bool> parar{false};
  std::atomic<std::size_t> proxima{0};
  std::mutex trava_da_falha;
  std::exception_ptr primeira_falha;
  auto trabalhar = [&] {
    for (;;) {
      if (parar.load() || _cancelamento_pedido()) return;
      const std::size_t i = proxima++;
      if (i >= quantas) return;
      const int n = static_cast<int>(i) + 1;
      const ComoParte parte{&contagem, i, &parar};
      try {
        baixar_arquivo(fmt("%s&parte=%d", url_base.c_str(), n), _arquivo_da_parte(alvo, n), prog, tamanhos[i], 0,
                       0, &parte);
      } catch (const Cancelado&) {
        // The user's cancel is seen once all have stopped; a stop because
        // another part failed says nothing of its own.
        return;
      } catch (...) {
        std::lock_guard<std::mutex> trava(trava_da_falha);
        if (primeira_falha == nullptr) primeira_falha = std::current_exception();
        parar = true;
        return;
      }
    }
  };
  const std::size_t conexoes = std::min(CONEXOES_PARALELAS, quantas);
  std::vector<std::thread> threads;
  threads.reserve(conexoes);
  try {
    for (std::size_t k = 1; k < conexoes; ++k) threads.emplace_back(trabalhar);
  } catch (const std::system_error&) {
    // No thread to spare: fewer parts at once, down to this thread alone.
  }
  trabalhar();
  for (auto& th : threads) th.join();

  if (_cancelamento_pedido()) throw Cancelado();
  if (primeira_falha != nullptr) std::rethrow_exception(primeira_falha);
}

}  // namespace

std::uint64_t _pedacos_baixados() { return pedacos_baixados_.load(); }

std::shared_ptr<http_cliente::LimiteDeTaxa> _limite_de_taxa() {
  static const auto limite = std::make_shared<http_cliente::LimiteDeTaxa>();
  std::int64_t kb = 0;
  try {
    kb = config::limite_de_download_kbps();
  } catch (const std::exception&) {
    kb = 0;
  }
  limite->definir(kb <= 0 ? 0 : (kb > MAXIMO / 1024 ? MAXIMO : kb * 1024));
  return limite;
}

std::int64_t _bytes_sob_limite_de_taxa() { return _limite_de_taxa()->bytes_contados(); }

void _baixar(const std::string& url, const fs::path& alvo, Progresso& prog, std::int64_t esperado,
             std::int64_t base_feito, std::int64_t total_geral, const Json& versao) {
  _vincular_origem(alvo, url, versao);
  // A large package of known size, on its own: several connections by
  // ranges. A server that does not answer them as asked gets the single
  // stream, from a clean start.
  if (por_faixas(esperado) && total_geral <= 0 && base_feito <= 0) {
    try {
      baixar_por_faixas(url, alvo, prog, esperado);
      return;
    } catch (const SemFaixas&) {
      registro_log::aviso(LOGGER, "o servidor nao atende faixas como pedido: download em uma conexao");
      apagar(ao_lado(alvo, SUFIXO_PEDACOS));
      apagar(alvo);
    }
  } else if (std::error_code erro; fs::exists(fs::symlink_status(ao_lado(alvo, SUFIXO_PEDACOS), erro))) {
    // Bytes placed by ranges (for a catalog that gave another size) have
    // gaps: the single stream cannot resume them.
    apagar(alvo);
    apagar(ao_lado(alvo, SUFIXO_PEDACOS));
  }
  baixar_arquivo(url, alvo, prog, esperado, base_feito, total_geral);
}

fs::path _arquivo_da_parte(const fs::path& alvo, int n) {
  return alvo.parent_path() /
         plataforma::caminho_do_texto(fmt("%s.p%02d", plataforma::texto_do_caminho(alvo.filename()).c_str(), n));
}

void _baixar_em_partes(const std::string& url_base, const fs::path& alvo, Progresso& prog, const Json& partes,
                       const Json& versao) {
  _vincular_origem(alvo, url_base, versao);
  std::vector<std::int64_t> tamanhos;
  if (partes.is_array()) {
    for (const auto& parte : partes) tamanhos.push_back(nao_negativo(_inteiro(parte, "tamanho")));
  }
  std::int64_t total_geral = 0;
  for (auto t : tamanhos) total_geral = somar(total_geral, t);

  // A join of this same package that ended before the program was killed
  // (in the extraction, say) left it whole, and its parts gone or going.
  // Fetching the parts again would cost the whole download and, until the
  // next join replaced it, keep the package's size twice on the disk.
  if (total_geral > 0 && tamanho_no_disco(alvo) == total_geral) {
    for (std::size_t i = 0; i < tamanhos.size(); ++i) apagar(_arquivo_da_parte(alvo, static_cast<int>(i) + 1));
    prog.total = total_geral;
    prog.feito = total_geral;
    return;
  }

  baixar_partes(url_base, alvo, prog, tamanhos);
  // Every part ended whole: the bar is full, even where the catalog's sizes
  // were larger than what the server had.
  if (prog.total.load() > prog.feito.load()) prog.feito = prog.total.load();

  // Join the parts beside the package, then put the result in its place in
  // one rename, so a join cut short never looks like a package.
  const fs::path juntando = ao_lado(alvo, SUFIXO_JUNTANDO);
  {
    // A join always starts afresh; whatever holds the name goes first.
    std::error_code erro;
    if (fs::is_directory(fs::symlink_status(juntando, erro))) {
      fs::remove_all(juntando, erro);
    } else {
      fs::remove(juntando, erro);
    }
  }
  {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> saida(plataforma::abrir_para_gravar(juntando, false),
                                                          std::fclose);
    std::vector<char> bloco(BLOCO);
    for (std::size_t i = 0; i < tamanhos.size(); ++i) {
      const fs::path parte = _arquivo_da_parte(alvo, static_cast<int>(i) + 1);
      std::ifstream entrada(parte, std::ios::binary);
      if (!entrada) falha_de_arquivo("abrir", parte, errno != 0 ? errno : ENOENT);
      while (entrada) {
        entrada.read(bloco.data(), static_cast<std::streamsize>(bloco.size()));
        const std::streamsize lidos = entrada.gcount();
        if (lidos <= 0) break;
        const auto n = static_cast<std::size_t>(lidos);
        if (std::fwrite(bloco.data(), 1, n, saida.get()) != n) {
          falha_de_arquivo("gravar", juntando, errno != 0 ? errno : EIO);
        }
      }
      if (entrada.bad()) falha_de_arquivo("ler", parte, errno != 0 ? errno : EIO);
    }
    if (std::fclose(saida.release()) != 0) falha_de_arquivo("gravar", juntando, errno != 0 ? errno : EIO);
  }
  fs::rename(juntando, alvo);
  for (std::size_t i = 0; i < tamanhos.size(); ++i) apagar(_arquivo_da_parte(alvo, static_cast<int>(i) + 1));
}

std::string _sha256_do_arquivo(const fs::path& arquivo) {
  std::ifstream entrada(arquivo, std::ios::binary);
  if (!entrada) falha_de_arquivo("abrir", arquivo, errno != 0 ? errno : ENOENT);
  plataforma::Sha256 hash;
  std::vector<char> bloco(BLOCO);
  while (entrada) {
    entrada.read(bloco.data(), static_cast<std::streamsize>(bloco.size()));
    const std::streamsize lidos = entrada.gcount();
    if (lidos <= 0) break;
    hash.atualizar(bloco.data(), static_cast<std::size_t>(lidos));
  }
  if (entrada.bad()) falha_de_arquivo("ler", arquivo, errno != 0 ? errno : EIO);
  const plataforma::Resumo resumo = hash.concluir();
  static const char* hex = "0123456789abcdef";
  std::string texto;
  for (unsigned char b : resumo) {
    texto.push_back(hex[b >> 4]);
    texto.push_back(hex[b & 15]);
  }
  return texto;
}

}  // namespace zavudiv::instalador

namespace zavudiv::instalador {

Json download_guardado(const Json& app) {
  if (!app.is_object()) return Json();
  auto id_it = app.find("id");
  if (id_it == app.end() || !id_it->is_string() || !config::id_seguro(id_it->get<std::string>())) return Json();
  auto origem = app.find("origem");
  if (origem == app.end() || !origem->is_object()) return Json();
  auto tipo = origem->find("tipo");
  auto url = origem->find("url");
  if (tipo == origem->end() || *tipo != "url" || url == origem->end() || !url->is_string()) return Json();

  fs::path temp;
  try {
    temp = config::temp_dir();
  } catch (const std::exception&) {
    return Json();
  }
  const fs::path pacote = temp / (id_it->get<std::string>() + SUFIXO_PACOTE);
  // Without its record, or from another address or version, what is there
  // is deleted by the next install instead of resumed: nothing is kept.
  // Read like the install reads it: a link or a pipe there is nobody's
  // record, and must not hold or flood the library's answer.
  const Json lido = ler_origem(ao_lado(pacote, SUFIXO_ORIGEM));
  const Json versao = app.contains("versao") ? app["versao"] : Json();
  if (!lido.is_object() || lido.value("url", Json()) != Json(sem_token(url->get<std::string>())) ||
      !lido.contains("versao") || lido["versao"] != versao) {
    return Json();
  }

  std::int64_t feito = 0;
  std::optional<fs::file_time_type> mais_recente;
  auto somar = [&](const fs::path& arquivo) {
    std::error_code erro;
    if (!fs::is_regular_file(fs::symlink_status(arquivo, erro)) || erro) return;
    const auto tamanho = fs::file_size(arquivo, erro);
    if (erro) return;
    const auto quando = fs::last_write_time(arquivo, erro);
    if (erro) return;
    feito = _somar_tamanhos(feito, static_cast<std::int64_t>(tamanho));
    if (!mais_recente || quando > *mais_recente) mais_recente = quando;
  };
  somar(pacote);
  // Fetched by ranges, the file has its full size long before it is whole:
  // the record says how much of it is there. A record that does not match
  // the catalog's size (or cannot be read) means the next install drops
  // those bytes, so none are kept; and the catalog's size is compared with
  // the record before it sizes anything.
  std::error_code sem_registro;
  if (fs::exists(fs::symlink_status(ao_lado(pacote, SUFIXO_PEDACOS), sem_registro))) {
    const std::optional<Pedacos> pedacos = ler_pedacos(pacote, _inteiro(app, "tamanho_download"));
    if (!pedacos) return Json();
    if (feito > 0) feito = pedacos->bytes_feitos();
  }
  const std::string nome = pacote.filename().string();
  std::error_code erro;
  for (fs::directory_iterator it(temp, erro), fim; !erro && it != fim; it.increment(erro)) {
    if (e_parte_de(it->path().filename().string(), nome)) somar(it->path());
  }
  if (feito <= 0 || !mais_recente) return Json();

  // The whole size: all the parts together when the catalog lists them.
  std::int64_t total = 0;
  auto partes = app.find("partes");
  if (partes != app.end() && partes->is_array() && !partes->empty()) {
    for (const Json& parte : *partes) total = _somar_tamanhos(total, std::max<std::int64_t>(0, _inteiro(parte, "tamanho")));
  } else {
    total = std::max<std::int64_t>(0, _inteiro(app, "tamanho_download"));
  }
  if (total > 0) feito = std::min(feito, total);

  // Start-up drops what was left untouched for DIAS_PARA_RETOMAR days.
  const auto sistema = std::chrono::file_clock::to_sys(*mais_recente);
  const std::int64_t tocado =
      std::chrono::duration_cast<std::chrono::seconds>(sistema.time_since_epoch()).count();
  return Json{{"feito", feito},
              {"total", total > 0 ? Json(total) : Json()},
              {"versao", versao},
              {"guardado_ate", tocado + static_cast<std::int64_t>(DIAS_PARA_RETOMAR) * 24 * 3600}};
}

}  // namespace zavudiv::instalador
