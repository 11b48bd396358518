// Updates and repairs that fetch only what changed: the package's table of
// contents is read by "Range" from its end, compared with the installed
// folder, and the new folder is assembled in the usual work folder from the
// files that stay and the entries fetched. Whatever cannot be trusted sends
// the install back to the whole download.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "auth_client.h"
#include "catalogo.h"
#include "config.h"
#include "faixa_de_conteudo.h"
#include "http_cliente.h"
#include "instalador.h"
#include "plataforma/caminho.h"
#include "plataforma/arquivo_aberto.h"
#include "plataforma/arquivos.h"
#include "registro_log.h"
#include "zip_indice.h"

namespace zavudiv::instalador {

namespace {

using registro_log::fmt;
using zip_indice::IndiceInvalido;

std::string texto_de(const Json& objeto, const char* chave) {
  if (!objeto.is_object()) return "";
  auto it = objeto.find(chave);
  if (it == objeto.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool comeca_sem_caixa(std::string_view linha, std::string_view prefixo) {
  if (linha.size() < prefixo.size()) return false;
  for (std::size_t i = 0; i < prefixo.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(linha[i])) != std::tolower(static_cast<unsigned char>(prefixo[i]))) {
      return false;
    }
  }
  return true;
}

// "bytes A-B/T" of a Content-Range, read by the downloads' own reader; false
// for any other form, a total left out included.
bool ler_content_range(std::string_view valor, std::int64_t& a, std::int64_t& b, std::int64_t& t) {
  const auto faixa = _ler_content_range(std::string(valor));
  if (!faixa || faixa->inicio < 0 || faixa->fim < 0 || faixa->total < 0) return false;
  a = faixa->inicio;
  b = faixa->fim;
  t = faixa->total;
  return true;
}

std::int64_t g_timeout_faixas = TIMEOUT_SEGUNDOS;
// Thrown into a range's transfer once another range of its group failed.
struct Parado {};

// Ranges of an update in flight at once: enough to hide the round trips of
// a distant server, few enough to be polite to it.
constexpr std::size_t SIMULTANEAS = 4;
constexpr std::int64_t GRUPO_MAXIMO = 64LL * 1048576;

// One GET with "Range" whose answer must be a 206 of exactly the range asked
// (or, for a suffix, of the package's last bytes). Anything else, a 200 that
// would carry the whole package first of all, is stopped at its first byte
// and makes the shortcut untrustworthy.
struct Faixa206 {
  std::int64_t de = 0;
  std::int64_t ate = 0;  // inclusive
  std::int64_t total = 0;
};

Faixa206 pedir_faixa(const std::string& url, const std::string& range, std::int64_t de_pedido, std::int64_t n_pedido,
                     const std::function<void(std::string_view)>& receber, const std::function<bool()>& cancelar) {
  long status = 0;
  std::string content_range;
  bool conferido = false;
  Faixa206 faixa;
  std::int64_t recebidos = 0;
  std::exception_ptr falha_do_receptor;
  http_cliente::Pedido pedido;
  pedido.url = url;
  pedido.cabecalhos = {"Range: " + range, std::string("User-Agent: Zavudiv/") + config::VERSAO};
  pedido.seguir_redirecionamentos = true;
  pedido.limite_de_conexao = g_timeout_faixas;
  pedido.limite_sem_progresso = g_timeout_faixas;
  pedido.cancelar = cancelar;
  // The same cap as whole downloads: the setting holds for updates and
  // repairs too.
  pedido.limite_de_taxa = _limite_de_taxa();
  pedido.tamanho_do_buffer = 262144L;
  pedido.ao_cabecalho = [&](std::string_view linha) {
    if (comeca_sem_caixa(linha, "HTTP/")) {
      // A new answer (after a redirect): what came before does not count.
      content_range.clear();
      const auto espaco = linha.find(' ');
      status = espaco == std::string_view::npos ? 0 : std::atol(std::string(linha.substr(espaco + 1, 3)).c_str());
    } else if (comeca_sem_caixa(linha, "Content-Range:")) {
      content_range = std::string(linha.substr(14));
    }
    return true;
  };
  pedido.receptor = [&](std::string_view pedaco) {
    if (!conferido) {
      if (status != 206 || !ler_content_range(content_range, faixa.de, faixa.ate, faixa.total)) return false;
      const std::int64_t n = faixa.ate - faixa.de + 1;
      if (de_pedido >= 0 ? (faixa.de != de_pedido || n != n_pedido) : (faixa.ate != faixa.total - 1 || n > n_pedido)) {
        return false;
      }
      conferido = true;
    }
    recebidos += static_cast<std::int64_t>(pedaco.size());
    if (recebidos > faixa.ate - faixa.de + 1) return false;
    // A failure of the receiver (a disk that refuses the bytes) must not
    // unwind through the client's callbacks: it stops the transfer and is
    // raised once the client has returned.
    try {
      receber(pedaco);
    } catch (...) {
      falha_do_receptor = std::current_exception();
      return false;
    }
    return true;
  };
  http_cliente::Resposta resposta;
  try {
    resposta = http_cliente::executar(pedido);
  } catch (const http_cliente::SemResposta& e) {
    if (falha_do_receptor) std::rethrow_exception(falha_do_receptor);
    if (e.falha() == http_cliente::Falha::cancelado) throw Cancelado();
    throw IndiceInvalido(std::string("faixa nao recebida: ") + e.what());
  }
  if (falha_do_receptor) std::rethrow_exception(falha_do_receptor);
  if (resposta.status != 206 || !conferido || recebidos != faixa.ate - faixa.de + 1) {
    throw IndiceInvalido(fmt("o servidor nao atendeu a faixa %s (status %ld)", range.c_str(), resposta.status));
  }
  return faixa;
}

// The package as the shortcut sees it: one byte space, single or in parts,
// every byte it fetches counted into `baixados`.
class PacoteRemoto {
 public:
  PacoteRemoto(std::string url, const Json& partes, std::int64_t tamanho_do_catalogo)
      : url_(std::move(url)), tamanho_do_catalogo_(tamanho_do_catalogo) {
    for (const Json& p : partes) {
      const std::int64_t t = _inteiro(p, "tamanho");
      // Without every part's size the offsets cannot be known.
      if (t <= 0) throw IndiceInvalido("parte sem tamanho no catalogo");
      tamanhos_.push_back(t);
    }
  }

  // Reads the end of the package and, from it, its table of contents.
  zip_indice::Indice ler_indice() {
    std::string fim;
    std::int64_t total = 0;
    if (!tamanhos_.empty()) {
      for (std::int64_t t : tamanhos_) total = _somar_tamanhos(total, t);
      const std::int64_t n = std::min(total, zip_indice::FIM_MAXIMO);
      fim = ler(total - n, n);
    } else if (tamanho_do_catalogo_ > 0) {
      // The size the catalog gives, checked by the answer's own total.
      total = tamanho_do_catalogo_;
      const std::int64_t n = std::min(total, zip_indice::FIM_MAXIMO);
      fim = ler(total - n, n);
    } else {
      const Faixa206 f = pedir_faixa(url_, fmt("bytes=-%lld", static_cast<long long>(zip_indice::FIM_MAXIMO)), -1,
                                     zip_indice::FIM_MAXIMO, [&](std::string_view p) { fim.append(p); }, cancelar_);
      baixados += static_cast<std::int64_t>(fim.size());
      total = f.total;
      tamanho_unico_ = total;
    }
    // The end already here serves the entries that lie in it: a small
    // package is then never fetched twice.
    fim_ = fim;
    inicio_do_fim_ = total - static_cast<std::int64_t>(fim.size());
    return zip_indice::ler_indice(total, fim, [this](std::int64_t de, std::int64_t n) { return ler(de, n); });
  }

  std::int64_t tamanho_total() const {
    if (!tamanhos_.empty()) {
      std::int64_t total = 0;
      for (std::int64_t t : tamanhos_) total = _somar_tamanhos(total, t);
      return total;
    }
    return tamanho_unico_ > 0 ? tamanho_unico_ : tamanho_do_catalogo_;
  }

  // [de, de + n) into `receber`, part by part.
  // Safe from several threads once ler_indice has returned.
  void buscar(std::int64_t de, std::int64_t n, const std::function<void(std::string_view)>& receber) {
    if (n <= 0) return;
    if (!fim_.empty() && de >= inicio_do_fim_ && de - inicio_do_fim_ + n <= static_cast<std::int64_t>(fim_.size())) {
      const std::string_view guardado(fim_);
      const auto desde = static_cast<std::size_t>(de - inicio_do_fim_);
      for (std::size_t feito = 0; feito < static_cast<std::size_t>(n); feito += BLOCO) {
        receber(guardado.substr(desde + feito, std::min<std::size_t>(BLOCO, static_cast<std::size_t>(n) - feito)));
      }
      return;
    }
    if (tamanhos_.empty()) {
      const Faixa206 f = pedir_faixa(url_, faixa_texto(de, n), de, n, [&](std::string_view p) {
        baixados += static_cast<std::int64_t>(p.size());
        receber(p);
      }, cancelar_);
      conferir_total(f.total, tamanho_total());
      return;
    }
    for (const zip_indice::Pedaco& p : zip_indice::pedacos(tamanhos_, de, n)) {
      const std::string url = fmt("%s&parte=%d", url_.c_str(), p.parte);
      const Faixa206 f = pedir_faixa(url, faixa_texto(p.de, p.n), p.de, p.n, [&](std::string_view b) {
        baixados += static_cast<std::int64_t>(b.size());
        receber(b);
      }, cancelar_);
      conferir_total(f.total, tamanhos_[static_cast<std::size_t>(p.parte - 1)]);
    }
  }

  std::string ler(std::int64_t de, std::int64_t n) {
    std::string s;
    buscar(de, n, [&](std::string_view p) { s.append(p); });
    return s;
  }

  std::atomic<std::int64_t> baixados{0};

  // What stops its requests (Cancelado): the install's cancel event unless
  // told otherwise.
  void definir_cancelar(std::function<bool()> cancelar) { cancelar_ = std::move(cancelar); }

 private:
  static std::string faixa_texto(std::int64_t de, std::int64_t n) {
    return fmt("bytes=%lld-%lld", static_cast<long long>(de), static_cast<long long>(de + n - 1));
  }
  // A server whose idea of the size differs is serving another file.
  static void conferir_total(std::int64_t do_servidor, std::int64_t esperado) {
    if (esperado > 0 && do_servidor != esperado) throw IndiceInvalido("o tamanho do pacote no servidor difere");
  }

  std::string url_;
  std::vector<std::int64_t> tamanhos_;
  std::int64_t tamanho_do_catalogo_ = 0;
  std::int64_t tamanho_unico_ = 0;
  std::string fim_;  // the package's last bytes, from inicio_do_fim_ on
  std::int64_t inicio_do_fim_ = 0;
  std::function<bool()> cancelar_ = [] { return _cancelamento_pedido(); };
};

// Copies `origem` to `destino` and proves on the way that the copy holds
// the entry's bytes: the installed file may change between the plan and the
// copy (the app still runs), and a file that fails is fetched instead.
bool copiar_conferindo(const fs::path& origem, const fs::path& destino, const zip_indice::Entrada& e,
                       Progresso& prog) {
  std::ifstream entrada(origem, std::ios::binary);
  if (!entrada) return false;
  std::FILE* saida = plataforma::abrir_arquivo(destino, "wb");
  if (saida == nullptr) throw fs::filesystem_error("criar", destino, std::error_code(errno, std::generic_category()));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> guarda(saida, std::fclose);
  // Sized to the entry (one byte over, to see a file that grew): an app of
  // many small files would otherwise make and zero a megabyte for each.
  std::vector<char> bloco(static_cast<std::size_t>(std::clamp<std::int64_t>(e.tamanho + 1, 1, BLOCO)));
  std::int64_t lidos = 0;
  std::uint32_t crc = 0;
  for (;;) {
    _checar_cancelamento();
    entrada.read(bloco.data(), static_cast<std::streamsize>(bloco.size()));
    const std::streamsize n = entrada.gcount();
    if (n > 0) {
      crc = zip_indice::crc_continuar(crc, bloco.data(), static_cast<std::size_t>(n));
      if (std::fwrite(bloco.data(), 1, static_cast<std::size_t>(n), saida) != static_cast<std::size_t>(n)) {
        throw fs::filesystem_error("gravar", destino, std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
      }
      lidos += n;
      prog.feito += n;
    }
    if (!entrada) break;
  }
  if (entrada.bad()) return false;
  std::FILE* f = guarda.release();
  if (std::fclose(f) != 0) throw fs::filesystem_error("fechar", destino, std::error_code(errno, std::generic_category()));
  return lidos == e.tamanho && crc == e.crc32;
}

// Execute bits as the package gives them; the rest of the mode stays the
// system's default, as in the extraction.
void dar_modo(const fs::path& arquivo, unsigned modo) {
  const unsigned tipo = modo & 0170000;
  if (tipo != 0100000 && tipo != 0) return;
  const auto bits = static_cast<fs::perms>(modo & 0111);
  std::error_code erro;
  if (bits != fs::perms::none) fs::permissions(arquivo, bits, fs::perm_options::add, erro);
}

fs::path destino_de(const fs::path& trabalho, const zip_indice::Entrada& e) {
  return trabalho / plataforma::caminho_do_texto(e.nome).lexically_normal();
}

// Makes the folders down to `alvo` inside the work folder, none of them
// through a link, and clears the name itself: whatever is written there
// then lands in a new file of the work folder and nowhere else.
void criar_pastas_ate(const fs::path& trabalho, const fs::path& alvo) {
  std::error_code erro;
  if (!fs::is_directory(fs::symlink_status(trabalho, erro))) throw ZavudivError(MSG_TRABALHO_SUMIU);
  _criar_pastas_sem_links(trabalho, alvo.parent_path());
  fs::remove(alvo, erro);  // a link is removed as a link
}

constexpr std::uint32_t ASSINATURA_LOCAL = 0x04034b50;
constexpr std::uint16_t FLAG_DESCRITOR = 0x0008;

std::uint32_t le32(const std::string& s, std::size_t i) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 2])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 3])) << 24);
}

// The local header of a fetched entry must tell the same story as the
// central directory: CRC-32 and both sizes (unless they are left to a data
// descriptor, or to the ZIP64 field). A header that disagrees comes from
// another archive than the directory, and none of its bytes is taken.
void conferir_cabecalho_local(const zip_indice::Entrada& e, std::istream& leitura, std::int64_t pos) {
  std::string cab(30, '\0');
  leitura.clear();
  leitura.seekg(pos);
  if (!leitura.read(cab.data(), static_cast<std::streamsize>(cab.size()))) {
    throw IndiceInvalido("cabecalho local cortado: " + e.nome);
  }
  if (le32(cab, 0) != ASSINATURA_LOCAL) throw IndiceInvalido("cabecalho local sem assinatura: " + e.nome);
  const std::uint16_t flags = static_cast<std::uint16_t>(static_cast<unsigned char>(cab[6]) |
                                                         (static_cast<unsigned char>(cab[7]) << 8));
  const std::uint32_t crc = le32(cab, 14);
  const std::uint32_t comprimido = le32(cab, 18);
  const std::uint32_t tamanho = le32(cab, 22);
  const bool no_descritor = (flags & FLAG_DESCRITOR) != 0;
  auto confere = [&](std::uint32_t local, std::int64_t do_diretorio) {
    if (local == 0xffffffffu) return true;  // the real value is in the ZIP64 field
    if (no_descritor && local == 0) return true;
    return static_cast<std::int64_t>(local) == do_diretorio;
  };
  if (!confere(crc, e.crc32) || !confere(comprimido, e.comprimido) || !confere(tamanho, e.tamanho)) {
    throw IndiceInvalido("cabecalho local difere do diretorio: " + e.nome);
  }
}

std::mutex trava_previas;
// App id -> {"versao", result}: what an update of that version will fetch.
std::map<std::string, std::pair<Json, Json>> previas;
// Apps whose preview is being computed now (guarded by trava_previas).
std::set<std::string> previas_em_curso;
// Previews computed at once: one drawing of a library of many apps that
// offer an update asks for one each, and every one holds a serving thread of
// the local API while it waits for the package host.
constexpr std::size_t PREVIAS_SIMULTANEAS = 2;
// The whole of one preview's requests, as for the panel documents: a host
// that trickles a byte now and then cannot hold a serving thread longer.
std::atomic<double> g_prazo_da_previa{static_cast<double>(PRAZO_DA_PREVIA)};

}  // namespace

void _definir_prazo_da_previa_para_testes(double segundos) {
  g_prazo_da_previa = segundos > 0 ? segundos : static_cast<double>(PRAZO_DA_PREVIA);
}

void _definir_timeout_das_faixas_para_testes(long segundos) {
  g_timeout_faixas = segundos > 0 ? segundos : TIMEOUT_SEGUNDOS;
}

bool _montar_por_faixas(const Json& app, const std::string& url, const fs::path& instalado, const fs::path& trabalho,
                        Progresso& prog, bool reparo) {
  const std::string id = texto_de(app, "id");
  try {
    PacoteRemoto pacote(url, _partes(app), _inteiro(app, "tamanho_download"));
    const zip_indice::Indice indice = pacote.ler_indice();
    // The same second look at the room as for a whole package: what the
    // directory declares is what the new folder will take.
    std::int64_t declarado = 0;
    for (const auto& e : indice.entradas) declarado = _somar_tamanhos(declarado, e.tamanho);
    _conferir_espaco_do_pacote(app, declarado);
    std::error_code erro;
    fs::create_directories(trabalho);
    // What an interrupted attempt left in the work folder counts as well:
    // every file there is taken only when it holds the entry's exact bytes.
    zip_indice::Plano plano = zip_indice::planejar(indice, {instalado, trabalho});

    // The work folder ends up holding exactly the package's files: leftovers
    // of an earlier attempt that match no entry go first.
    std::set<fs::path> manter;
    for (const auto& [i, origem] : plano.reusar) {
      if (origem.native().rfind((trabalho / "").native(), 0) == 0) manter.insert(origem);
    }
    // The work folder was checked to be the program's own real folder, with
    // nothing but folders and plain files in it; the walk still never goes
    // through a link.
    std::vector<fs::path> sobras;
    for (fs::recursive_directory_iterator it(trabalho, erro), fim; !erro && it != fim; it.increment(erro)) {
      std::error_code e2;
      if (it->symlink_status(e2).type() != fs::file_type::directory && manter.count(it->path()) == 0) {
        sobras.push_back(it->path());
      }
    }
    if (erro) throw fs::filesystem_error("directory_iterator", trabalho, erro);
    for (const fs::path& p : sobras) fs::remove(p);

    prog.definir_etapa(ETAPA_BAIXANDO);
    prog.total = plano.bytes_a_baixar;
    prog.feito = 0;
    registro_log::info(LOGGER, fmt("%s: atualizacao por trechos: %zu arquivo(s) reaproveitado(s), %zu a baixar "
                                   "(%.1f MB de %.1f MB)",
                                   id.c_str(), plano.reusar.size(), plano.buscar.size(),
                                   static_cast<double>(plano.bytes_a_baixar) / 1048576.0,
                                   static_cast<double>(pacote.tamanho_total()) / 1048576.0));

    // Ranges come SIMULTANEAS at a time, each into its own stretch of one
    // file beside the package; then their entries are written out and
    // checked, and the file is reused for the next group.
    const fs::path faixa_arquivo = config::temp_dir() / (id + SUFIXO_PACOTE + ".faixa");
    auto gravar_entradas = [&](const zip_indice::Faixa& f, std::ifstream& leitura, std::int64_t posicao) {
      for (std::size_t i : f.entradas) {
        const zip_indice::Entrada& e = indice.entradas[i];
        const fs::path alvo = destino_de(trabalho, e);
        criar_pastas_ate(trabalho, alvo);
        const std::int64_t dados = zip_indice::inicio_dos_dados(e, leitura, f.de - posicao);
        conferir_cabecalho_local(e, leitura, e.deslocamento - (f.de - posicao));
        try {
          zip_indice::gravar_entrada(e, leitura, dados, alvo, [] { _checar_cancelamento(); });
        } catch (...) {
          // Bytes that failed their check never stay where they could be
          // taken for the entry's.
          std::error_code e2;
          fs::remove(alvo, e2);
          throw;
        }
        dar_modo(alvo, e.modo);
      }
    };
    auto baixar_faixas = [&](const std::vector<zip_indice::Faixa>& faixas) {
      for (std::size_t inicio = 0, fim = 0; inicio < faixas.size(); inicio = fim) {
        _checar_cancelamento();
        // A group holds at most GRUPO_MAXIMO bytes (or one range that is
        // larger by itself): the file beside the package stays far below
        // the room the space check asked for the whole package.
        std::vector<std::int64_t> posicoes;
        std::int64_t soma = 0;
        for (fim = inicio; fim < faixas.size() && fim - inicio < SIMULTANEAS; ++fim) {
          const std::int64_t n = faixas[fim].ate - faixas[fim].de;
          if (fim > inicio && soma + n > GRUPO_MAXIMO) break;
          posicoes.push_back(soma);
          soma += n;
        }
        {
          // Like every file of temp/: made afresh, never through a link left
          // under its name.
          std::error_code e3;
          fs::remove(faixa_arquivo, e3);
          std::FILE* criado = plataforma::abrir_para_gravar(faixa_arquivo, false);
          if (std::fclose(criado) != 0) {
            throw fs::filesystem_error("criar", faixa_arquivo, std::error_code(errno, std::generic_category()));
          }
        }
        std::atomic<bool> parar{false};
        std::vector<std::exception_ptr> falhas(fim - inicio);
        auto buscar = [&](std::size_t k) {
          try {
            const zip_indice::Faixa& f = faixas[inicio + k];
            std::fstream saida(faixa_arquivo, std::ios::binary | std::ios::in | std::ios::out);
            if (!saida) throw fs::filesystem_error("abrir", faixa_arquivo, std::make_error_code(std::errc::io_error));
            saida.seekp(posicoes[k]);
            pacote.buscar(f.de, f.ate - f.de, [&](std::string_view p) {
              if (parar.load()) throw Parado();
              saida.write(p.data(), static_cast<std::streamsize>(p.size()));
              if (!saida) throw fs::filesystem_error("gravar", faixa_arquivo, std::make_error_code(std::errc::io_error));
              prog.feito += static_cast<std::int64_t>(p.size());
            });
            saida.close();
            if (!saida) throw fs::filesystem_error("gravar", faixa_arquivo, std::make_error_code(std::errc::io_error));
          } catch (...) {
            falhas[k] = std::current_exception();
            parar = true;
          }
        };
        std::vector<std::thread> fios;
        try {
          for (std::size_t k = 1; k < fim - inicio; ++k) fios.emplace_back(buscar, k);
        } catch (...) {
          // No thread to be had: the ranges already started stop, and the
          // failure is reported like any other.
          parar = true;
          for (auto& t : fios) t.join();
          throw;
        }
        buscar(0);
        for (auto& t : fios) t.join();
        // A cancel wins; otherwise the first real failure in order (the
        // ranges it stopped only report that).
        std::exception_ptr primeira;
        for (const auto& f : falhas) {
          if (!f) continue;
          try {
            std::rethrow_exception(f);
          } catch (const Cancelado&) {
            throw;
          } catch (const Parado&) {
          } catch (...) {
            if (!primeira) primeira = f;
          }
        }
        if (primeira) std::rethrow_exception(primeira);
        std::ifstream leitura(faixa_arquivo, std::ios::binary);
        for (std::size_t j = inicio; j < fim; ++j) gravar_entradas(faixas[j], leitura, posicoes[j - inicio]);
      }
      std::error_code e3;
      fs::remove(faixa_arquivo, e3);
    };
    baixar_faixas(plano.faixas);

    // Then the files that stay, copied and checked as they go.
    std::int64_t a_copiar = 0;
    for (const auto& [i, origem] : plano.reusar) {
      if (manter.count(origem) == 0 && !reparo) a_copiar += indice.entradas[i].tamanho;
    }
    prog.definir_etapa(ETAPA_EXTRAINDO);
    prog.total = a_copiar > 0 ? a_copiar : 1;
    prog.feito = 0;
    std::vector<std::size_t> mudaram;
    for (const auto& [i, origem] : plano.reusar) {
      _checar_cancelamento();
      const zip_indice::Entrada& e = indice.entradas[i];
      const fs::path alvo = destino_de(trabalho, e);
      if (manter.count(origem) != 0) continue;  // already in place, and checked
      // A repair leaves the installed files that hold their entry's bytes
      // where they are.
      if (reparo) continue;
      criar_pastas_ate(trabalho, alvo);
      if (!copiar_conferindo(origem, alvo, e, prog)) {
        std::error_code e2;
        fs::remove(alvo, e2);
        mudaram.push_back(i);
        continue;
      }
      dar_modo(alvo, e.modo);
    }
    // Files that changed under the copy are fetched after all.
    if (!mudaram.empty()) {
      prog.definir_etapa(ETAPA_BAIXANDO);
      baixar_faixas(zip_indice::agrupar(indice, mudaram));
    }
    for (std::size_t i : plano.pastas) {
      const fs::path alvo = destino_de(trabalho, indice.entradas[i]);
      _criar_pastas_sem_links(trabalho, alvo);
    }
    registro_log::info(LOGGER, fmt("%s: %.1f MB baixados por trechos", id.c_str(),
                                   static_cast<double>(pacote.baixados.load()) / 1048576.0));
    return true;
  } catch (const IndiceInvalido& e) {
    registro_log::info(LOGGER, fmt("%s: atualizacao por trechos indisponivel (%s); baixando o pacote inteiro",
                                   id.c_str(), e.what()));
  } catch (const Cancelado&) {
    throw;
  } catch (const ZavudivError&) {
    throw;
  } catch (const std::system_error& e) {
    // A disk that is full or refuses writes fails the whole download too;
    // anything else (an installed file that cannot be read) falls back.
    const auto c = e.code();
    if (c == std::errc::no_space_on_device || c == std::errc::permission_denied) throw;
    registro_log::info(LOGGER, fmt("%s: atualizacao por trechos falhou (%s); baixando o pacote inteiro", id.c_str(),
                                   e.what()));
  }
  std::error_code erro;
  fs::remove(config::temp_dir() / (id + SUFIXO_PACOTE + ".faixa"), erro);
  return false;
}

namespace {

// The installed app's record, or a ZavudivError for an app this program
// did not install.
Json registro_do_app(const std::string& app_id) {
  if (!config::id_seguro(app_id)) throw ZavudivError(config::MSG_APP_NAO_ENCONTRADO);
  const Json registro = config::ler_registro();
  auto it = registro.find(app_id);
  if (!registro.is_object() || it == registro.end() || !it->is_object()) throw ZavudivError(MSG_NAO_INSTALADO_AQUI);
  return *it;
}

// Where the installed version's package is: the record's own note, or, for
// a record written before the note existed, the catalog's package when the
// catalog still offers that same version.
Json pacote_instalado(const Json& registro, const Json& app) {
  if (auto p = registro.find("pacote"); p != registro.end() && p->is_object() && !texto_de(*p, "url").empty()) {
    return *p;
  }
  auto versao = registro.find("versao");
  auto versao_cat = app.find("versao");
  const Json origem = app.contains("origem") && app["origem"].is_object() ? app["origem"] : Json::object();
  if (versao != registro.end() && versao_cat != app.end() && *versao == *versao_cat && texto_de(origem, "tipo") == "url" &&
      !texto_de(origem, "url").empty()) {
    Json p{{"url", texto_de(origem, "url")}};
    if (app.contains("partes")) p["partes"] = _partes(app);
    if (_inteiro(app, "tamanho_download") > 0) p["tamanho_download"] = _inteiro(app, "tamanho_download");
    // The catalog's digest is of this very version's package.
    if (const std::string sha = texto_de(app, "sha256"); !sha.empty()) p["sha256"] = sha;
    return p;
  }
  throw ZavudivError(MSG_PACOTE_DESCONHECIDO);
}

PacoteRemoto pacote_de(const Json& pacote) {
  const Json partes = pacote.contains("partes") && pacote["partes"].is_array() ? pacote["partes"] : Json::array();
  return PacoteRemoto(_url_do_pacote_registrado(texto_de(pacote, "url")), partes, _inteiro(pacote, "tamanho_download"));
}

// "scheme://host:port" of a URL, lower-cased, the port written out; "" when
// the text names no host.
std::string servidor_da_url(const std::string& url) {
  const auto esquema_fim = url.find("://");
  if (esquema_fim == std::string::npos || esquema_fim == 0) return "";
  std::string esquema = url.substr(0, esquema_fim);
  std::string resto = url.substr(esquema_fim + 3);
  resto = resto.substr(0, resto.find_first_of("/?#"));
  // Credentials before the host are no part of it.
  if (const auto arroba = resto.rfind('@'); arroba != std::string::npos) resto = resto.substr(arroba + 1);
  if (resto.empty()) return "";
  for (char& c : esquema) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : resto) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto fim_do_host = resto.rfind(']');  // an IPv6 address holds ':'
  const auto dois_pontos = resto.find(':', fim_do_host == std::string::npos ? 0 : fim_do_host);
  if (dois_pontos == std::string::npos) resto += esquema == "https" ? ":443" : esquema == "http" ? ":80" : "";
  return esquema + "://" + resto;
}

}  // namespace

bool _host_do_catalogo(const std::string& url) {
  const std::string servidor = servidor_da_url(url);
  if (servidor.empty()) return false;
  std::shared_ptr<const Json> apps;
  try {
    apps = catalogo::carregar_apps();
  } catch (const ZavudivError&) {
    return false;
  }
  if (!apps || !apps->is_array()) return false;
  for (const Json& app : *apps) {
    if (!app.is_object()) continue;
    auto origem = app.find("origem");
    if (origem == app.end() || !origem->is_object()) continue;
    if (servidor_da_url(texto_de(*origem, "url")) == servidor) return true;
  }
  return false;
}

std::string _url_do_pacote_registrado(const std::string& url) {
  if (_host_do_catalogo(url)) return auth_client::url_do_pacote(url);
  // A host that a previous account's catalog named gets no token of this
  // account's; a package that needs one then cannot be read.
  registro_log::info(LOGGER, "pacote registrado num servidor que o catalogo atual nao cita: pedido sem o token");
  return url;
}

Json _pacote_do_registro(const Json& app) {
  const Json origem = app.contains("origem") && app["origem"].is_object() ? app["origem"] : Json::object();
  if (texto_de(origem, "tipo") != "url") return Json(nullptr);
  Json p{{"url", texto_de(origem, "url")}};
  const Json partes = _partes(app);
  if (!partes.empty()) p["partes"] = partes;
  if (_inteiro(app, "tamanho_download") > 0) p["tamanho_download"] = _inteiro(app, "tamanho_download");
  // The digest of this version's package, so that a repair can check what
  // it fetches against it too.
  if (const std::string sha = texto_de(app, "sha256"); !sha.empty()) p["sha256"] = sha;
  return p;
}

bool _pode_montar_por_faixas(const Json& app) {
  // A digest of the package can check only the whole download: ranges fetch
  // part of the bytes, and a host could serve them from another package.
  if (!texto_de(app, "sha256").empty()) return false;
  if (app.value("_reparar", false)) return true;
  const std::string estado = texto_de(app, "estado");
  if (estado != catalogo::ATUALIZACAO) return false;
  if (app.value("externo", false)) return false;
  const std::string id = texto_de(app, "id");
  if (!config::id_seguro(id)) return false;
  std::error_code erro;
  return fs::is_directory(fs::symlink_status(config::dir_do_app(id), erro));
}

Json previa_da_atualizacao(const std::string& app_id) {
  const Json app = catalogo::buscar(app_id);
  const Json versao = app.contains("versao") ? app["versao"] : Json(nullptr);
  {
    std::lock_guard<std::mutex> guarda(trava_previas);
    auto it = previas.find(app_id);
    if (it != previas.end() && it->second.first == versao) return it->second.second;
  }
  Json resultado{{"app_id", app_id}, {"versao", versao}, {"baixar", nullptr},
                 {"total", _inteiro(app, "tamanho_download") > 0 ? Json(_inteiro(app, "tamanho_download")) : Json(nullptr)}};
  if (!_pode_montar_por_faixas(app)) return resultado;  // nothing to compare with: not kept
  const Json origem = app.contains("origem") && app["origem"].is_object() ? app["origem"] : Json::object();
  if (texto_de(origem, "tipo") != "url") return resultado;
  {
    // Too many at once, or this app's already under way: no figure now
    // rather than one more thread waiting (the page asks again later).
    std::lock_guard<std::mutex> guarda(trava_previas);
    if (previas_em_curso.size() >= PREVIAS_SIMULTANEAS || previas_em_curso.count(app_id) != 0) return resultado;
    previas_em_curso.insert(app_id);
  }
  struct Saida {
    const std::string& id;
    ~Saida() {
      std::lock_guard<std::mutex> guarda(trava_previas);
      previas_em_curso.erase(id);
    }
  } saida{app_id};
  try {
    PacoteRemoto pacote(auth_client::url_do_pacote(texto_de(origem, "url")), _partes(app),
                        _inteiro(app, "tamanho_download"));
    // Only the preview's own time limit stops it: an install's cancel event
    // is not this request's business.
    const auto prazo = std::chrono::steady_clock::now() + std::chrono::duration<double>(g_prazo_da_previa.load());
    pacote.definir_cancelar([prazo] { return std::chrono::steady_clock::now() >= prazo; });
    const zip_indice::Indice indice = pacote.ler_indice();
    const zip_indice::Plano plano = zip_indice::planejar(indice, {config::dir_do_app(app_id)});
    resultado["baixar"] = plano.bytes_a_baixar;
    resultado["total"] = pacote.tamanho_total();
  } catch (const IndiceInvalido& e) {
    registro_log::info(LOGGER, fmt("%s: previa da atualizacao indisponivel: %s", app_id.c_str(), e.what()));
  } catch (const Cancelado&) {
    // Out of time: answer without a figure and keep none, so that a later
    // drawing of the library may try again.
    registro_log::info(LOGGER, fmt("%s: previa da atualizacao sem resposta a tempo", app_id.c_str()));
    return resultado;
  }
  std::lock_guard<std::mutex> guarda(trava_previas);
  previas[app_id] = {versao, resultado};
  return resultado;
}

Json verificar_arquivos(const std::string& app_id) {
  const Json registro = registro_do_app(app_id);
  Json app = Json::object();
  try {
    app = catalogo::buscar(app_id);
  } catch (const ZavudivError&) {
    // An app the account no longer lists can still be checked from its record.
  }
  const Json pacote_json = pacote_instalado(registro, app);
  const fs::path pasta = config::dir_do_app(app_id);
  std::error_code erro;
  if (!fs::is_directory(fs::symlink_status(pasta, erro))) throw ZavudivError(MSG_NAO_INSTALADO_AQUI);
  zip_indice::Indice indice;
  try {
    PacoteRemoto pacote = pacote_de(pacote_json);
    indice = pacote.ler_indice();
  } catch (const IndiceInvalido& e) {
    registro_log::aviso(LOGGER, fmt("%s: verificacao sem o indice do pacote: %s", app_id.c_str(), e.what()));
    throw ZavudivError(MSG_VERIFICACAO_SEM_PACOTE);
  } catch (const Cancelado&) {
    throw ZavudivError(MSG_VERIFICACAO_SEM_PACOTE);
  }
  const zip_indice::Plano plano = zip_indice::planejar(indice, {pasta});
  Json faltando = Json::array();
  Json alterados = Json::array();
  std::int64_t bytes = 0;
  for (std::size_t i : plano.buscar) {
    const zip_indice::Entrada& e = indice.entradas[i];
    const fs::path relativo = plataforma::caminho_do_texto(e.nome).lexically_normal();
    const fs::path local = pasta / relativo;
    const std::string nome = plataforma::texto_generico_do_caminho(relativo);
    if (fs::exists(fs::symlink_status(local, erro))) {
      alterados.push_back(nome);
    } else {
      faltando.push_back(nome);
    }
  }
  for (const zip_indice::Faixa& f : plano.faixas) bytes += f.ate - f.de;
  Json extras = Json::array();
  for (const fs::path& p : plano.extras) extras.push_back(plataforma::texto_generico_do_caminho(p));
  std::size_t arquivos = 0;
  for (const auto& e : indice.entradas) {
    if (!e.pasta) ++arquivos;
  }
  registro_log::info(LOGGER, fmt("%s: verificacao: %zu arquivo(s), %zu faltando, %zu alterado(s), %zu do proprio app",
                                 app_id.c_str(), arquivos, faltando.size(), alterados.size(), extras.size()));
  return Json{{"app_id", app_id},
              {"versao", registro.contains("versao") ? registro["versao"] : Json(nullptr)},
              {"arquivos", arquivos},
              {"faltando", faltando},
              {"alterados", alterados},
              {"extras", extras},
              {"integro", faltando.empty() && alterados.empty()},
              {"baixar", bytes}};
}

Json _app_para_reparo(const std::string& app_id, const Json& app_do_catalogo) {
  const Json registro = registro_do_app(app_id);
  const Json pacote = pacote_instalado(registro, app_do_catalogo);
  Json app = app_do_catalogo.is_object() ? app_do_catalogo : Json::object();
  app["id"] = app_id;
  app["versao"] = registro.contains("versao") ? registro["versao"] : Json(nullptr);
  app["origem"] = Json{{"tipo", "url"}, {"url", texto_de(pacote, "url")}};
  if (pacote.contains("partes")) {
    app["partes"] = pacote["partes"];
  } else {
    app.erase("partes");
  }
  app["tamanho_download"] = _inteiro(pacote, "tamanho_download");
  // The executable where the record says the installed version keeps it.
  const fs::path caminho = plataforma::caminho_do_texto(texto_de(registro, "caminho"));
  const fs::path relativo = caminho.lexically_relative(config::dir_do_app(app_id));
  if (!caminho.empty() && !relativo.empty() && *relativo.begin() != "..") app["executavel"] = relativo.generic_string();
  for (const char* chave : {"nome", "tipo", "interpretador", "porta"}) {
    if (registro.contains(chave)) app[chave] = registro[chave];
  }
  app["_reparar"] = true;
  // The digest the record keeps is of the installed version's package; the
  // catalog's is of its own version's.
  if (const std::string sha = texto_de(pacote, "sha256"); !sha.empty()) {
    app["sha256"] = sha;
  } else {
    app.erase("sha256");
  }
  // The account's token goes only to a host the account's catalog names now.
  app["_sem_token"] = !_host_do_catalogo(texto_de(pacote, "url"));
  return app;
}

}  // namespace zavudiv::instalador
