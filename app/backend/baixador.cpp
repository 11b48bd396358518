#include "baixador.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "config.h"
#include "http_cliente.h"
#include "plataforma/arquivo_aberto.h"
#include "plataforma/caminho.h"
#include "plataforma/conexoes.h"
#include "plataforma/plataforma.h"
#include "plataforma/processos.h"
#include "plataforma/rede.h"
#include "plataforma/saida.h"
#include "plataforma/texto.h"
#include "registro_log.h"
#include "relogio.h"

namespace zavudiv::baixador {

namespace {

using registro_log::fmt;

constexpr const char* LOGGER = "zavudiv";

// ---------------------------------------------------------------------------
// Jobs

// One download. The job's own thread writes it; request threads read it. Each
// field is read and written under the record's guard, so a reader never sees
// half a value, and sees the writes in the order they were made.
struct Trabalho {
  mutable std::mutex guarda;
  std::string etapa = "info";
  int pct = 0;
  std::string titulo;
  std::optional<Json> duracao;
  std::optional<std::string> erro;
  bool pronto = false;
  std::optional<fs::path> video;
  std::optional<fs::path> som;
};

// The job table. Entries are never removed: they live as long as the process.
std::mutex _trava;
std::map<std::string, std::shared_ptr<Trabalho>>& _trabalhos() {
  static auto* tabela = new std::map<std::string, std::shared_ptr<Trabalho>>();
  return *tabela;
}

std::shared_ptr<Trabalho> procurar(const std::string& tid) {
  std::lock_guard<std::mutex> g(_trava);
  auto it = _trabalhos().find(tid);
  return it == _trabalhos().end() ? nullptr : it->second;
}

// 12 lower-case hex digits: the first 12 of a random (version 4) UUID, which
// are 48 random bits.
std::string novo_id() {
  unsigned char b[16];
  plataforma::bytes_aleatorios(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* HEX = "0123456789abcdef";
  std::string uuid;
  for (unsigned char c : b) {
    uuid.push_back(HEX[c >> 4]);
    uuid.push_back(HEX[c & 0x0f]);
  }
  return uuid.substr(0, 12);
}

// ---------------------------------------------------------------------------
// Text

// Calls f(code point, its bytes) for each character of `s`; an ill-formed
// sequence comes as a negative code point.
template <class F>
void por_caractere(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t inicio = i;
    const std::int32_t c = plataforma::proximo_caractere(s, i);
    if (!f(c, s.substr(inicio, i - inicio))) return;
  }
}

// The first `n` characters of `s`.
std::string primeiros(std::string_view s, std::size_t n) {
  std::string r;
  std::size_t contados = 0;
  por_caractere(s, [&](std::int32_t, std::string_view bytes) {
    if (contados == n) return false;
    r.append(bytes);
    ++contados;
    return true;
  });
  return r;
}

bool branco(std::int32_t c) { return c >= 0 && (plataforma::espaco_unicode(c) || (c >= 0x1c && c <= 0x1f)); }

std::string_view sem_brancos(std::string_view s) {
  std::size_t inicio = s.size();
  std::size_t fim = 0;
  std::size_t pos = 0;
  por_caractere(s, [&](std::int32_t c, std::string_view bytes) {
    if (!branco(c)) {
      inicio = std::min(inicio, pos);
      fim = pos + bytes.size();
    }
    pos += bytes.size();
    return true;
  });
  if (inicio >= fim) return {};
  return s.substr(inicio, fim - inicio);
}

bool letra_ou_digito(std::int32_t c) { return plataforma::letra_ou_digito(c); }

// JSON text as the panel receives it: ", " and ": " between members and
// every character beyond ASCII as a \u escape.
std::string json_texto(const Json& v) {
  if (v.is_object()) {
    std::string r = "{";
    bool primeiro = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!primeiro) r += ", ";
      primeiro = false;
      r += Json(it.key()).dump(-1, ' ', true, Json::error_handler_t::replace);
      r += ": ";
      r += json_texto(it.value());
    }
    return r + "}";
  }
  if (v.is_array()) {
    std::string r = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) r += ", ";
      r += json_texto(v[i]);
    }
    return r + "]";
  }
  return v.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------
// yt-dlp

// Marks the progress lines that the download call prints on its output.
constexpr const char* PREFIXO_PROGRESSO = "zavudiv-progresso ";
// Status, bytes received, exact total and estimated total; "NA" for what the
// tool does not know.
constexpr const char* MODELO_PROGRESSO =
    "download:zavudiv-progresso %(progress.status)s %(progress.downloaded_bytes)s "
    "%(progress.total_bytes)s %(progress.total_bytes_estimate)s";

// The information call prints nothing until it ends; a download prints a
// progress line at least every second while data flows.
constexpr double LIMITE_INFO_SEGUNDOS = 300;
constexpr double LIMITE_SILENCIO_DOWNLOAD = 600;
constexpr std::size_t LIMITE_JSON_INFO = 64u << 20;
constexpr std::size_t LIMITE_TEXTO_ERRO = 16384;

// A failure of a job, with the text that the classification reads.
class Falha : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// yt-dlp is nowhere to be found: the job's message names the tool and where
// to put it, not the link.
class SemYtDlp : public Falha {
 public:
  using Falha::Falha;
};

fs::path programa_ytdlp() {
  const fs::path ao_lado = plataforma::pasta_do_executavel();
  auto caminho = _procurar_ytdlp(ao_lado);
  if (!caminho) {
    throw SemYtDlp("o programa yt-dlp nao foi encontrado no PATH nem em " + plataforma::texto_do_caminho(ao_lado));
  }
  return *caminho;
}

// Options of both calls. The user's own yt-dlp configuration is left out:
// it could send the files elsewhere or change what is fetched.
std::vector<std::string> opcoes_base(const fs::path& programa) {
  return {plataforma::texto_do_caminho(programa), "--ignore-config", "--quiet", "--no-warnings", "--no-playlist",
          "--retries",       "3",               "--concurrent-fragments", "4"};
}

// What yt-dlp printed on its error stream: its "ERROR:" lines, which carry
// the reason, and the last line as a fallback.
struct Erros {
  std::string linhas_de_erro;
  std::string ultima;
  void receber(std::string_view linha) {
    if (!sem_brancos(linha).empty()) ultima = std::string(linha.substr(0, LIMITE_TEXTO_ERRO));
    if (linha.rfind("ERROR:", 0) == 0 && linhas_de_erro.size() < LIMITE_TEXTO_ERRO) {
      if (!linhas_de_erro.empty()) linhas_de_erro += "\n";
      linhas_de_erro.append(linha.substr(0, LIMITE_TEXTO_ERRO - linhas_de_erro.size()));
    }
  }
  // The failure text of a run that did not end well.
  std::string texto(const plataforma::FimDoPrograma& fim) const {
    if (fim.estourou) return "yt-dlp parou de responder e foi encerrado";
    if (!linhas_de_erro.empty()) return linhas_de_erro;
    std::string t = fmt("yt-dlp terminou com o codigo %d", fim.codigo);
    if (!ultima.empty()) t += ": " + ultima;
    return t;
  }
};

plataforma::FimDoPrograma rodar(const std::vector<std::string>& argumentos,
                                const std::function<void(plataforma::Fluxo, std::string_view)>& linha,
                                const plataforma::ComSaida& opcoes) {
  try {
    return plataforma::executar_com_saida(argumentos, linha, opcoes);
  } catch (const std::system_error& e) {
    throw Falha(std::string("yt-dlp nao pode ser iniciado: ") + e.what());
  }
}

// The information call: the title and the duration of the video.
Json ler_informacao(const fs::path& programa, const std::string& link) {
  std::vector<std::string> args = opcoes_base(programa);
  for (const char* a : {"--skip-download", "--dump-single-json", "--"}) args.emplace_back(a);
  args.push_back(link);
  std::string saida;
  bool grande_demais = false;
  Erros erros;
  plataforma::ComSaida opcoes;
  opcoes.limite_segundos = LIMITE_INFO_SEGUNDOS;
  opcoes.linha_maxima = LIMITE_JSON_INFO;
  const auto fim = rodar(
      args,
      [&](plataforma::Fluxo fluxo, std::string_view linha) {
        if (fluxo == plataforma::Fluxo::erros) return erros.receber(linha);
        if (saida.size() + linha.size() > LIMITE_JSON_INFO) {
          grande_demais = true;
          return;
        }
        saida.append(linha);
        saida.push_back('\n');
      },
      opcoes);
  if (fim.estourou || fim.codigo != 0) throw Falha(erros.texto(fim));
  if (grande_demais) throw Falha("as informacoes do video passaram do tamanho aceito");
  Json info = ler_json(saida, false);
  if (info.is_discarded() || !info.is_object()) throw Falha("yt-dlp nao devolveu as informacoes do video");
  return info;
}

// A number of a progress line; nothing for "NA" and the like.
std::optional<double> numero(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::string s(t);
  char* fim = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &fim);
  if (fim != s.c_str() + s.size() || errno != 0 || !std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

// One progress line of the download call: moves "pct" within the stage's
// share (picture 0 to 85, sound 85 to 100).
void progresso(Trabalho& t, const std::string& etapa, std::string_view linha) {
  std::vector<std::string_view> partes;
  while (!linha.empty()) {
    const auto espaco = linha.find(' ');
    partes.push_back(linha.substr(0, espaco));
    if (espaco == std::string_view::npos) break;
    linha.remove_prefix(espaco + 1);
  }
  if (partes.size() < 4 || partes[0] != "downloading") return;
  const auto feito = numero(partes[1]);
  const auto exato = numero(partes[2]);
  const auto estimado = numero(partes[3]);
  double total = 0;
  if (exato && *exato != 0) {
    total = *exato;
  } else if (estimado && *estimado != 0) {
    total = *estimado;
  }
  if (total == 0) return;
  const double inicio = etapa == "video" ? 0.0 : PESO_VIDEO;
  const double peso = etapa == "video" ? PESO_VIDEO : PESO_SOM;
  // nearbyint rounds a half to the even neighbour under the default mode.
  const double pct = std::nearbyint((inicio + peso * feito.value_or(0) / total) * 100);
  std::lock_guard<std::mutex> g(t.guarda);
  t.pct = static_cast<int>(std::clamp(pct, 0.0, 100.0));
}

// yt-dlp reads "%" in the output name as the start of a field.
std::string sem_campos(const std::string& texto) {
  std::string r;
  for (char c : texto) {
    r.push_back(c);
    if (c == '%') r.push_back('%');
  }
  return r;
}

// The download call of one stage.
void baixar_etapa(const fs::path& programa, Trabalho& t, const std::string& tid, const std::string& etapa,
                  const char* formato, const std::string& link) {
  std::vector<std::string> args = opcoes_base(programa);
  const std::string saida = sem_campos(plataforma::texto_do_caminho(_pasta() / (tid + "-" + etapa))) + ".%(ext)s";
  for (const char* a : {"--progress", "--newline", "--progress-template"}) args.emplace_back(a);
  args.emplace_back(MODELO_PROGRESSO);
  // The file's date is the download's, so the clean-up counts a day from
  // then and not from the video's upload.
  args.emplace_back("--no-mtime");
  for (const std::string& a : {std::string("-f"), std::string(formato), std::string("-o"), saida,
                               std::string("--"), link}) {
    args.push_back(a);
  }
  Erros erros;
  plataforma::ComSaida opcoes;
  opcoes.limite_silencio = LIMITE_SILENCIO_DOWNLOAD;
  const auto fim = rodar(
      args,
      [&](plataforma::Fluxo fluxo, std::string_view linha) {
        if (fluxo == plataforma::Fluxo::erros) return erros.receber(linha);
        if (linha.rfind(PREFIXO_PROGRESSO, 0) == 0) {
          progresso(t, etapa, linha.substr(std::strlen(PREFIXO_PROGRESSO)));
        }
      },
      opcoes);
  if (fim.estourou || fim.codigo != 0) throw Falha(erros.texto(fim));
}

// The first file of "baixados" named "<tid>-<etapa>." followed by anything.
std::optional<fs::path> arquivo_da_etapa(const std::string& tid, const std::string& etapa) {
  const std::string prefixo = tid + "-" + etapa + ".";
  for (const auto& entrada : fs::directory_iterator(_pasta())) {
    if (entrada.path().filename().string().rfind(prefixo, 0) == 0) return entrada.path();
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Jobs: public part

fs::path _pasta() {
  fs::path pasta = config::dados_dir() / "baixados";
  fs::create_directories(pasta);
  return pasta;
}

fs::path pasta_de_videos() {
  const fs::path casa = plataforma::pasta_pessoal();
  std::error_code e;
  fs::path base = casa;
  if (fs::is_directory(casa / "Videos", e)) {
    base = casa / "Videos";
  } else if (fs::is_directory(casa / "V\xc3\xad" "deos", e)) {
    base = casa / "V\xc3\xad" "deos";
  }
  fs::path pasta = base / "Reelora";
  fs::create_directories(pasta);
  return pasta;
}

void _limpar_velhos() {
  const double agora = relogio::agora();
  for (const auto& entrada : fs::directory_iterator(_pasta())) {
    std::error_code e;
    // Folders are not downloads; they stay.
    if (entrada.is_directory(e) && !entrada.is_symlink(e)) continue;
    const auto quando = fs::last_write_time(entrada.path(), e);
    if (e) continue;
    const double segundos =
        std::chrono::duration<double>(std::chrono::file_clock::to_sys(quando).time_since_epoch()).count();
    if (agora - segundos > IDADE_MAXIMA_SEGUNDOS) fs::remove(entrada.path(), e);
  }
}

const char* _classificar(std::string_view texto) {
  std::string minusculo(texto);
  for (char& c : minusculo) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto tem = [](std::string_view t, std::string_view p) { return t.find(p) != std::string_view::npos; };
  if (tem(texto, "Sign in") || tem(minusculo, "age")) return MSG_LOGIN;
  if (tem(texto, "Private") || tem(minusculo, "unavailable")) return MSG_INDISPONIVEL;
  if (tem(texto, "403")) return MSG_RECUSOU;
  return MSG_FALHOU;
}

std::optional<fs::path> _procurar_ytdlp(const fs::path& ao_lado) {
  if (auto caminho = plataforma::procurar_no_path("yt-dlp")) return caminho;
  const fs::path candidato = ao_lado / (plataforma::e_windows() ? "yt-dlp.exe" : "yt-dlp");
  std::error_code e;
  const auto estado = fs::status(candidato, e);
  if (e || !fs::is_regular_file(estado)) return std::nullopt;
  // Elsewhere than on Windows a file runs only with an execute bit.
  constexpr auto EXECUCAO = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  if (!plataforma::e_windows() && (estado.permissions() & EXECUCAO) == fs::perms::none) return std::nullopt;
  return candidato;
}

std::string mensagem_sem_ytdlp(const fs::path& ao_lado) {
  if (plataforma::e_windows()) {
    return "O programa yt-dlp não foi encontrado, e é ele que baixa os vídeos. Baixe o yt-dlp.exe e coloque-o na "
           "pasta da Zavudiv (" +
           plataforma::texto_do_caminho(ao_lado) + ") ou numa pasta do PATH, depois tente de novo.";
  }
  return "O programa yt-dlp não foi encontrado, e é ele que baixa os vídeos. Instale o pacote yt-dlp (sudo apt "
         "install yt-dlp) ou coloque o programa yt-dlp numa pasta do PATH, depois tente de novo.";
}

void _baixar(const std::string& tid, const std::string& link) {
  const std::shared_ptr<Trabalho> t = procurar(tid);
  if (!t) return;
  try {
    try {
      const fs::path programa = programa_ytdlp();
      const Json info = ler_informacao(programa, link);
      std::string titulo;
      if (auto it = info.find("title"); it != info.end() && it->is_string()) {
        titulo = primeiros(it->get<std::string>(), LIMITE_TITULO);
      }
      if (titulo.empty()) titulo = "video";
      Json duracao = 0;
      if (auto it = info.find("duration"); it != info.end() && it->is_number() && it->get<double>() != 0) {
        duracao = *it;
      }
      {
        std::lock_guard<std::mutex> g(t->guarda);
        t->titulo = titulo;
        t->duracao = duracao;
      }
      const std::pair<const char*, const char*> etapas[] = {{"video", FORMATO_VIDEO}, {"som", FORMATO_SOM}};
      for (const auto& [etapa, formato] : etapas) {
        {
          std::lock_guard<std::mutex> g(t->guarda);
          t->etapa = etapa;
        }
        baixar_etapa(programa, *t, tid, etapa, formato, link);
        const auto arquivo = arquivo_da_etapa(tid, etapa);
        if (!arquivo) throw Falha(std::string("o YouTube nao entregou o ") + etapa);
        std::lock_guard<std::mutex> g(t->guarda);
        (std::string(etapa) == "video" ? t->video : t->som) = *arquivo;
      }
      std::lock_guard<std::mutex> g(t->guarda);
      t->pct = 100;
      t->pronto = true;
    } catch (const std::exception& e) {
      const std::string texto = e.what();
      const std::string mensagem = dynamic_cast<const SemYtDlp*>(&e) != nullptr
                                       ? mensagem_sem_ytdlp(plataforma::pasta_do_executavel())
                                       : std::string(_classificar(texto));
      {
        std::lock_guard<std::mutex> g(t->guarda);
        t->erro = mensagem;
      }
      registro_log::aviso(LOGGER, fmt("baixador: %s -> %s", link.c_str(), primeiros(texto, 300).c_str()));
    }
  } catch (...) {
    // Nothing may leave the job's thread: a failure of the failure handling
    // itself (memory) still leaves the job failed rather than the program.
    std::lock_guard<std::mutex> g(t->guarda);
    if (!t->erro) t->erro = MSG_FALHOU;
  }
}

namespace {

// Jobs waiting for a free slot, in the order they came, and the threads
// "baixador" that run jobs (at most MAX_TRABALHOS_SIMULTANEOS). Guarded by
// _trava. A thread takes the next waiting job when its own ends, and ends
// when none is waiting.
std::deque<std::pair<std::string, std::string>>& _fila() {
  static auto* fila = new std::deque<std::pair<std::string, std::string>>();
  return *fila;
}
std::size_t _rodando = 0;

void trabalhar() {
  plataforma::nomear_thread("baixador");
  while (true) {
    std::pair<std::string, std::string> proximo;
    std::shared_ptr<Trabalho> t;
    {
      std::lock_guard<std::mutex> g(_trava);
      if (_fila().empty()) {
        --_rodando;
        return;
      }
      proximo = std::move(_fila().front());
      _fila().pop_front();
      auto it = _trabalhos().find(proximo.first);
      if (it != _trabalhos().end()) t = it->second;
    }
    if (!t) continue;
    {
      std::lock_guard<std::mutex> g(t->guarda);
      t->etapa = "info";
    }
    _baixar(proximo.first, proximo.second);
  }
}

}  // namespace

std::string _novo_trabalho(const std::string& link, bool comecar) {
  auto t = std::make_shared<Trabalho>();
  std::string tid;
  bool nova_thread = false;
  {
    std::lock_guard<std::mutex> g(_trava);
    do {
      tid = novo_id();
    } while (_trabalhos().count(tid) > 0);
    _trabalhos()[tid] = t;
    if (comecar) {
      _fila().emplace_back(tid, link);
      if (_rodando < MAX_TRABALHOS_SIMULTANEOS) {
        ++_rodando;
        nova_thread = true;
      } else {
        // Every slot is busy: the job says so until a thread takes it.
        std::lock_guard<std::mutex> gt(t->guarda);
        t->etapa = ETAPA_NA_FILA;
      }
    }
  }
  if (nova_thread) {
    try {
      std::thread(trabalhar).detach();
    } catch (const std::system_error&) {
      // No thread to spare. With another one running, the job waits its
      // turn; with none, nothing would ever take it, and it fails.
      std::lock_guard<std::mutex> g(_trava);
      --_rodando;
      if (_rodando == 0) {
        for (const auto& par : _fila()) {
          auto it = _trabalhos().find(par.first);
          if (it == _trabalhos().end()) continue;
          std::lock_guard<std::mutex> gt(it->second->guarda);
          it->second->erro = MSG_FALHOU;
        }
        _fila().clear();
      } else {
        std::lock_guard<std::mutex> gt(t->guarda);
        t->etapa = ETAPA_NA_FILA;
      }
    }
  }
  return tid;
}

std::size_t _trabalhos_rodando() {
  std::lock_guard<std::mutex> g(_trava);
  return _rodando;
}

std::optional<Json> _trabalho(const std::string& tid) {
  const auto t = procurar(tid);
  if (!t) return std::nullopt;
  std::lock_guard<std::mutex> g(t->guarda);
  Json r = Json::object();
  r["etapa"] = t->etapa;
  r["pct"] = t->pct;
  r["titulo"] = t->titulo;
  if (t->duracao) r["duracao"] = *t->duracao;
  r["erro"] = t->erro ? Json(*t->erro) : Json(nullptr);
  r["pronto"] = t->pronto;
  if (t->video) r["video"] = t->video->string();
  if (t->som) r["som"] = t->som->string();
  return r;
}

bool LINK_OK(std::string_view bruto) {
  std::string_view s = sem_brancos(bruto);
  auto consome = [&s](std::string_view p) {
    if (s.substr(0, p.size()) != p) return false;
    s.remove_prefix(p.size());
    return true;
  };
  if (!consome("https://") && !consome("http://")) return false;
  for (std::string_view rotulo : {"www.", "m.", "music."}) {
    if (consome(rotulo)) break;
  }
  if (consome("youtube.com/")) {
    if (!consome("watch?") && !consome("shorts/") && !consome("live/")) return false;
  } else if (!consome("youtu.be/")) {
    return false;
  }
  if (s.empty()) return false;
  bool ok = true;
  por_caractere(s, [&ok](std::int32_t c, std::string_view) {
    ok = letra_ou_digito(c) || (c > 0 && c < 0x80 && std::strchr("_-?=&%./", static_cast<char>(c)) != nullptr);
    return ok;
  });
  return ok;
}

// ---------------------------------------------------------------------------
// The HTTP service

namespace {

// Each read or write of a connection gives up after this long without
// progress: a silent peer does not hold a thread for good.
constexpr double PRAZO_CONEXAO = 30.0;
constexpr double PRAZO_CABECALHO = 10.0;
std::atomic<double> prazo_cabecalho_de_teste{0};
constexpr std::size_t LIMITE_CABECALHO = 65536;
// What is read and dropped after an answer before the connection closes.
constexpr std::size_t LIMITE_DRENO = 1u << 20;

const char* const ORIGENS[] = {config::PAINEL, "http://127.0.0.1:8797", "http://localhost:8797"};

struct Requisicao {
  std::string metodo;
  std::string caminho;
  std::string consulta;
  std::vector<std::pair<std::string, std::string>> cabecalhos;
  // Body bytes that arrived together with the header.
  std::string resto;

  std::optional<std::string> cabecalho(std::string_view nome) const {
    for (const auto& [n, v] : cabecalhos) {
      if (n.size() == nome.size() &&
          std::equal(n.begin(), n.end(), nome.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

std::string apara(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

enum class Leitura { ok, mal_formado, sem_pedido };

Leitura ler_pedido(plataforma::Conexao& c, Requisicao& pedido) {
  std::string dados;
  std::size_t fim_cabecalho = std::string::npos;
  std::size_t separador = 0;
  char bloco[16384];
  // The whole header must come within PRAZO_CABECALHO, however it trickles
  // in: a peer that sends a byte now and then would otherwise hold its slot
  // for good.
  const double segundos = prazo_cabecalho_de_teste.load() > 0 ? prazo_cabecalho_de_teste.load() : PRAZO_CABECALHO;
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
  struct Volta {
    plataforma::Conexao& c;
    ~Volta() { c.definir_espera(PRAZO_CONEXAO); }
  } volta{c};
  while (true) {
    const std::size_t a = dados.find("\r\n\r\n");
    const std::size_t b = dados.find("\n\n");
    if (a != std::string::npos && (b == std::string::npos || a < b)) {
      fim_cabecalho = a;
      separador = 4;
      break;
    }
    if (b != std::string::npos) {
      fim_cabecalho = b;
      separador = 2;
      break;
    }
    if (dados.size() > LIMITE_CABECALHO) return Leitura::mal_formado;
    const double resta = std::chrono::duration<double>(prazo - std::chrono::steady_clock::now()).count();
    if (resta <= 0) return Leitura::sem_pedido;
    c.definir_espera(std::min(resta, PRAZO_CONEXAO));
    const long r = c.ler(bloco, sizeof bloco);
    if (r <= 0) return dados.empty() ? Leitura::sem_pedido : Leitura::mal_formado;
    dados.append(bloco, static_cast<std::size_t>(r));
  }
  pedido.resto = dados.substr(fim_cabecalho + separador);
  std::string_view cabecalho(dados.data(), fim_cabecalho);

  auto proxima_linha = [&cabecalho]() {
    const auto fim = cabecalho.find('\n');
    std::string_view linha = cabecalho.substr(0, fim);
    cabecalho = fim == std::string_view::npos ? std::string_view() : cabecalho.substr(fim + 1);
    if (!linha.empty() && linha.back() == '\r') linha.remove_suffix(1);
    return linha;
  };
  const std::string_view linha = proxima_linha();
  const auto e1 = linha.find(' ');
  const auto e2 = e1 == std::string_view::npos ? e1 : linha.find(' ', e1 + 1);
  if (e1 == std::string_view::npos || e2 == std::string_view::npos || linha.find(' ', e2 + 1) != std::string_view::npos) {
    return Leitura::mal_formado;
  }
  pedido.metodo = std::string(linha.substr(0, e1));
  const std::string_view alvo = linha.substr(e1 + 1, e2 - e1 - 1);
  if (linha.substr(e2 + 1).rfind("HTTP/", 0) != 0 || pedido.metodo.empty() || alvo.empty()) {
    return Leitura::mal_formado;
  }
  // The query is split off before any path is compared.
  const auto interrogacao = alvo.find('?');
  pedido.caminho = std::string(alvo.substr(0, interrogacao));
  if (interrogacao != std::string_view::npos) pedido.consulta = std::string(alvo.substr(interrogacao + 1));
  while (!cabecalho.empty()) {
    const std::string_view l = proxima_linha();
    const auto dois_pontos = l.find(':');
    if (dois_pontos == std::string_view::npos || dois_pontos == 0) return Leitura::mal_formado;
    pedido.cabecalhos.emplace_back(std::string(l.substr(0, dois_pontos)), apara(l.substr(dois_pontos + 1)));
  }
  return Leitura::ok;
}

// Percent-decoding with "+" read as a blank.
std::string decodificar(std::string_view s) { return http_cliente::decodificar_formulario(s); }

// The query's values: a key with an empty value counts as absent, and of a
// repeated key the first value counts.
std::map<std::string, std::string> ler_consulta(std::string_view consulta) {
  std::map<std::string, std::string> valores;
  while (!consulta.empty()) {
    const auto e = consulta.find('&');
    const std::string_view par = consulta.substr(0, e);
    consulta = e == std::string_view::npos ? std::string_view() : consulta.substr(e + 1);
    const auto igual = par.find('=');
    if (igual == std::string_view::npos) continue;
    std::string valor = decodificar(par.substr(igual + 1));
    if (valor.empty()) continue;
    valores.emplace(decodificar(par.substr(0, igual)), std::move(valor));
  }
  return valores;
}

std::optional<std::string> valor(const std::map<std::string, std::string>& consulta, const std::string& chave) {
  auto it = consulta.find(chave);
  if (it == consulta.end()) return std::nullopt;
  return it->second;
}

// A whole number as a header states it; nothing when it is not one.
std::optional<long long> inteiro(const std::optional<std::string>& texto) {
  if (!texto) return std::nullopt;
  std::string_view s = *texto;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  bool negativo = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negativo = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // A length past what fits is still a whole number; the body will simply
    // end before it.
    if (v > (LLONG_MAX - 9) / 10) {
      v = LLONG_MAX;
      continue;
    }
    v = v * 10 + (c - '0');
  }
  return negativo ? -v : v;
}

const char* razao(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 501: return "Not Implemented";
    default: return "Unknown";
  }
}

// The headers of every answer to GET and POST, in their fixed order.
std::string cabecalhos(int status, const std::optional<std::string>& origem, std::string_view tipo,
                       std::uintmax_t tamanho) {
  std::string r = fmt("HTTP/1.0 %d %s\r\n", status, razao(status));
  if (origem) {
    r += "Access-Control-Allow-Origin: " + *origem + "\r\n";
    r += "Vary: Origin\r\n";
  }
  r += "Access-Control-Allow-Private-Network: true\r\n";
  r += "Cache-Control: no-store\r\n";
  r += "Content-Type: " + std::string(tipo) + "\r\n";
  r += "Content-Length: " + std::to_string(tamanho) + "\r\n\r\n";
  return r;
}

void responder(plataforma::Conexao& c, int status, const std::optional<std::string>& origem, const Json& corpo) {
  const std::string texto = json_texto(corpo);
  c.escrever(cabecalhos(status, origem, "application/json", texto.size()) + texto);
}

void recusar(plataforma::Conexao& c, int status, const std::optional<std::string>& origem, const char* mensagem) {
  responder(c, status, origem, Json{{"erro", mensagem}});
}

// The loopback port an origin names ("http://127.0.0.1:8797"), or nothing
// for any other origin.
std::optional<int> porta_de_loopback(std::string_view origem) {
  for (std::string_view prefixo : {"http://127.0.0.1:", "http://localhost:"}) {
    if (origem.substr(0, prefixo.size()) != prefixo) continue;
    const auto porta = inteiro(std::string(origem.substr(prefixo.size())));
    if (porta && *porta > 0 && *porta < 65536) return static_cast<int>(*porta);
  }
  return std::nullopt;
}

// The request's origin when it is exactly one of ORIGENS. An origin on a
// loopback port counts only while what listens on that port belongs to this
// user: any account of the computer can serve a page there, and the user's
// own browser would then carry its requests here.
std::optional<std::string> origem_permitida(const Requisicao& pedido) {
  const auto origem = pedido.cabecalho("Origin");
  if (!origem) return std::nullopt;
  for (const char* o : ORIGENS) {
    if (*origem != o) continue;
    if (const auto porta = porta_de_loopback(*origem)) {
      if (plataforma::dono_da_escuta_local(*porta) != plataforma::DonoDaEscuta::este_usuario) return std::nullopt;
    }
    return origem;
  }
  return std::nullopt;
}

// The body: first what came with the header, then the connection.
class Corpo {
 public:
  Corpo(plataforma::Conexao& c, std::string resto) : c_(c), resto_(std::move(resto)) {}
  long ler(char* destino, std::size_t n) {
    if (usado_ < resto_.size()) {
      const std::size_t k = std::min(n, resto_.size() - usado_);
      std::memcpy(destino, resto_.data() + usado_, k);
      usado_ += k;
      return static_cast<long>(k);
    }
    return c_.ler(destino, n);
  }
  // Fills `destino` with `n` bytes unless the body ends first; the count.
  std::size_t ler_ate(char* destino, std::size_t n) {
    std::size_t cheio = 0;
    while (cheio < n) {
      const long r = ler(destino + cheio, n - cheio);
      if (r <= 0) break;
      cheio += static_cast<std::size_t>(r);
    }
    return cheio;
  }

 private:
  plataforma::Conexao& c_;
  std::string resto_;
  std::size_t usado_ = 0;
};

void enviar_arquivo(plataforma::Conexao& c, const std::optional<std::string>& origem, const fs::path& caminho,
                    const char* tipo) {
  std::FILE* f = plataforma::abrir_arquivo(caminho, "rb");
  // A file that went away: the connection simply closes.
  if (f == nullptr) return;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> dono(f, std::fclose);
  std::setvbuf(f, nullptr, _IONBF, 0);
  std::error_code e;
  const std::uintmax_t tamanho = fs::file_size(caminho, e);
  if (e) return;
  if (!c.escrever(cabecalhos(200, origem, tipo, tamanho))) return;
  std::unique_ptr<char[]> bloco(new char[BLOCO]);
  std::uintmax_t faltam = tamanho;
  while (faltam > 0) {
    const std::size_t quer = static_cast<std::size_t>(std::min<std::uintmax_t>(faltam, BLOCO));
    const std::size_t lido = std::fread(bloco.get(), 1, quer, f);
    if (lido == 0) return;  // the file shrank: the short body tells the client
    if (!c.escrever(std::string_view(bloco.get(), lido))) return;
    faltam -= lido;
  }
}

void tratar_get(plataforma::Conexao& c, const Requisicao& pedido, const std::optional<std::string>& origem) {
  if (pedido.caminho == "/status") {
    return responder(c, 200, origem, Json{{"ok", true}, {"versao", config::VERSAO}});
  }
  const auto consulta = ler_consulta(pedido.consulta);
  const auto t = procurar(valor(consulta, "id").value_or(""));
  if (!t) return recusar(c, 404, origem, "nao encontrado");
  if (pedido.caminho == "/progresso") {
    Json corpo = Json::object();
    {
      std::lock_guard<std::mutex> g(t->guarda);
      corpo["etapa"] = t->etapa;
      corpo["pct"] = t->pct;
      corpo["titulo"] = t->titulo;
      corpo["duracao"] = t->duracao ? *t->duracao : Json(nullptr);
      corpo["erro"] = t->erro ? Json(*t->erro) : Json(nullptr);
      corpo["pronto"] = t->pronto;
    }
    return responder(c, 200, origem, corpo);
  }
  if (pedido.caminho == "/arquivo") {
    const bool video = valor(consulta, "qual").value_or("video") == "video";
    std::optional<fs::path> caminho;
    {
      std::lock_guard<std::mutex> g(t->guarda);
      if (t->pronto) caminho = video ? t->video : t->som;
    }
    if (!caminho) return recusar(c, 409, origem, "ainda nao ficou pronto");
    return enviar_arquivo(c, origem, *caminho, video ? "video/mp4" : "audio/mp4");
  }
  recusar(c, 404, origem, "rota desconhecida");
}

void baixar(plataforma::Conexao& c, const Requisicao& pedido, const std::optional<std::string>& origem) {
  std::string link;
  const auto tamanho = inteiro(pedido.cabecalho("Content-Length").value_or("0"));
  if (tamanho && *tamanho > 0) {
    // Only the first 4096 bytes count; what is cut off is never read.
    std::string lido(static_cast<std::size_t>(std::min<long long>(*tamanho, LIMITE_CORPO_BAIXAR)), '\0');
    Corpo corpo(c, pedido.resto);
    lido.resize(corpo.ler_ate(lido.data(), lido.size()));
    const Json json = ler_json(lido, false);
    if (!json.is_discarded() && json.is_object()) {
      if (auto it = json.find("url"); it != json.end() && it->is_string()) {
        link = std::string(sem_brancos(it->get<std::string>()));
      }
    }
  }
  if (!LINK_OK(link)) return recusar(c, 400, origem, MSG_LINK);
  responder(c, 200, origem, Json{{"id", _novo_trabalho(link)}});
}

// Most bytes of a saved name: the file system's 255, less the longest
// " (n)" that a save of a name already taken adds.
constexpr std::size_t LIMITE_BYTES_NOME = 255 - std::char_traits<char>::length(" (99999)");

// The saved file's name from the query's "nome".
std::string nome_salvo(const std::optional<std::string>& nome) {
  std::string limpo;
  std::size_t contados = 0;
  por_caractere(nome.value_or(NOME_PADRAO), [&](std::int32_t c, std::string_view bytes) {
    if (contados == LIMITE_NOME) return false;
    const bool fica = letra_ou_digito(c) || c == '_' || c == '-' || c == '.' || c == ' ';
    if (fica) {
      limpo.append(bytes);
    } else {
      limpo.push_back('_');
    }
    ++contados;
    return true;
  });
  if (limpo.empty()) limpo = NOME_PADRAO;
  std::string minusculo = limpo;
  for (char& ch : minusculo) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  bool conhecido = false;
  for (std::string_view ext : {".mp4", ".webm", ".png", ".jpg"}) {
    if (minusculo.size() >= ext.size() && minusculo.compare(minusculo.size() - ext.size(), ext.size(), ext) == 0) {
      conhecido = true;
    }
  }
  if (!conhecido) limpo += ".mp4";
  // 120 characters of other scripts can pass the file system's limit on a
  // name's bytes, and the save would fail: the stem gives way, by whole
  // characters, so the name and a later " (n)" fit. The extension, always one
  // of the four, stays.
  if (limpo.size() > LIMITE_BYTES_NOME) {
    const std::size_t ponto = limpo.rfind('.');
    const std::string extensao = limpo.substr(ponto);
    const std::string radical = limpo.substr(0, ponto);
    std::string curto;
    por_caractere(radical, [&](std::int32_t, std::string_view bytes) {
      if (curto.size() + bytes.size() + extensao.size() > LIMITE_BYTES_NOME) return false;
      curto.append(bytes);
      return true;
    });
    limpo = curto + extensao;
  }
  return limpo;
}

// Creates a new file for `nome` in `pasta`: the name itself, else "stem (2).ext",
// "stem (3).ext" and so on. The file is created exclusively, so two saves of
// one name at the same moment never share (or overwrite) a file.
std::pair<fs::path, std::FILE*> criar_exclusivo(const fs::path& pasta, const std::string& nome) {
  std::string radical = nome;
  std::string extensao;
  const auto ponto = nome.rfind('.');
  if (ponto != std::string::npos && ponto != 0 && ponto != nome.size() - 1) {
    radical = nome.substr(0, ponto);
    extensao = nome.substr(ponto);
  }
  for (int n = 1; n < 100000; ++n) {
    // The name is UTF-8 text; on Windows a path made straight from it would
    // read it in the code page.
    const fs::path alvo =
        pasta / plataforma::caminho_do_texto(n == 1 ? nome : radical + " (" + std::to_string(n) + ")" + extensao);
    std::FILE* f = plataforma::abrir_arquivo(alvo, "wbx");
    if (f != nullptr) return {alvo, f};
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), plataforma::texto_do_caminho(alvo));
  }
  throw std::system_error(EEXIST, std::generic_category(), nome);
}

void _salvar(plataforma::Conexao& c, const Requisicao& pedido, const std::optional<std::string>& origem) {
  const auto consulta = ler_consulta(pedido.consulta);
  const std::string nome = nome_salvo(valor(consulta, "nome"));
  const long long tamanho = inteiro(pedido.cabecalho("Content-Length")).value_or(0);
  if (tamanho <= 0) return recusar(c, 400, origem, "arquivo vazio");

  const fs::path pasta = pasta_de_videos();
  auto [caminho, f] = criar_exclusivo(pasta, nome);
  std::setvbuf(f, nullptr, _IONBF, 0);
  Corpo corpo(c, pedido.resto);
  std::unique_ptr<char[]> bloco(new char[BLOCO]);
  unsigned long long faltam = static_cast<unsigned long long>(tamanho);
  bool cedo = false;
  bool falhou = false;
  while (faltam > 0) {
    const std::size_t quer = static_cast<std::size_t>(std::min<unsigned long long>(faltam, BLOCO));
    const std::size_t cheio = corpo.ler_ate(bloco.get(), quer);
    if (cheio > 0 && std::fwrite(bloco.get(), 1, cheio, f) != cheio) {
      falhou = true;
      break;
    }
    faltam -= cheio;
    if (cheio < quer) {
      cedo = true;
      break;
    }
  }
  if (std::fclose(f) != 0) falhou = true;
  if (falhou || cedo) {
    std::error_code e;
    fs::remove(caminho, e);
  }
  // A file that cannot be written (a full disk): no answer, the connection
  // closes, and nothing half-written stays behind.
  if (falhou) return;
  if (cedo) return recusar(c, 400, origem, "o envio parou no meio");

  registro_log::info(LOGGER, fmt("Reelora: video salvo em %s", plataforma::texto_do_caminho(caminho).c_str()));
  if (valor(consulta, "abrir").value_or("1") == "1") {
    // The file shows in the file manager; a failure to start it is ignored.
    plataforma::mostrar_arquivo_no_gerenciador(caminho);
  }
  responder(c, 200, origem, Json{{"ok", true}, {"caminho", plataforma::texto_do_caminho(caminho)}, {"pasta", plataforma::texto_do_caminho(pasta)}});
}

void tratar_post(plataforma::Conexao& c, const Requisicao& pedido, const std::optional<std::string>& origem) {
  if (pedido.caminho == "/baixar") return baixar(c, pedido, origem);
  if (pedido.caminho == "/salvar") return _salvar(c, pedido, origem);
  recusar(c, 404, origem, "rota desconhecida");
}

void tratar_options(plataforma::Conexao& c, const std::optional<std::string>& origem) {
  std::string r = "HTTP/1.0 204 No Content\r\n";
  if (origem) {
    r += "Access-Control-Allow-Origin: " + *origem + "\r\n";
    r += "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n";
    r += "Access-Control-Allow-Headers: Content-Type\r\n";
    r += "Access-Control-Allow-Private-Network: true\r\n";
    r += "Access-Control-Max-Age: 600\r\n";
  }
  c.escrever(r + "\r\n");
}

void resposta_simples(plataforma::Conexao& c, int status, const std::string& texto) {
  c.escrever(fmt("HTTP/1.0 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %zu\r\n\r\n",
                 status, razao(status), texto.size()) +
             texto);
}

// Who may talk to the service: only processes of this same user, as for every
// server of the program. A connection that another user's process opened on
// this machine is closed here, before its request is read.
bool admitir(const plataforma::Conexao& c) { return plataforma::par_do_mesmo_usuario(c.socket()); }

// The request handler: one request per connection, answered as HTTP/1.0,
// then the connection closes. No line per request goes to the log.
class Pedido {
 public:
  void operator()(plataforma::Conexao& c) const;
};

void Pedido::operator()(plataforma::Conexao& c) const {
  if (!admitir(c)) return;
  Requisicao pedido;
  const Leitura leitura = ler_pedido(c, pedido);
  if (leitura == Leitura::sem_pedido) return;
  if (leitura == Leitura::mal_formado) {
    resposta_simples(c, 400, "Pedido mal formado.\n");
    return c.encerrar(LIMITE_DRENO);
  }
  const auto origem = origem_permitida(pedido);
  if (pedido.metodo == "OPTIONS") {
    tratar_options(c, origem);
  } else if (pedido.metodo == "GET" || pedido.metodo == "POST") {
    if (!origem) {
      recusar(c, 403, origem, "origem nao permitida");
    } else if (pedido.metodo == "GET") {
      tratar_get(c, pedido, origem);
    } else {
      tratar_post(c, pedido, origem);
    }
  } else {
    resposta_simples(c, 501, "Metodo nao suportado (" + primeiros(pedido.metodo, 32) + ").\n");
  }
  c.encerrar(LIMITE_DRENO);
}

// MAX_CONEXOES: each connection holds a thread and a descriptor; more wait
// in the system's listen queue, unaccepted, and cost the program nothing.
// The panel needs a handful (a few polls and a file transfer).
// Descriptors left free for the rest of the program (the local API and its
// page above all, downloads, state files): the service accepts a connection
// only while more than this many remain, so idle connections here can never
// leave the local API unable to take its own.
constexpr long RESERVA_DE_DESCRITORES = 256;

// The slots of MAX_CONEXOES, taken before a connection is accepted and
// given back when it closes.
struct Vagas {
  std::mutex trava;
  std::condition_variable livre;
  std::size_t ocupadas = 0;

  void tomar() {
    std::unique_lock<std::mutex> g(trava);
    livre.wait(g, [this] { return ocupadas < MAX_CONEXOES; });
    ++ocupadas;
  }
  void devolver() {
    {
      std::lock_guard<std::mutex> g(trava);
      --ocupadas;
    }
    livre.notify_one();
  }
};

Vagas& vagas() {
  static auto* v = new Vagas();
  return *v;
}

void servir_para_sempre(int escuta) {
  plataforma::nomear_thread("baixador-http");
  bool avisado = false;
  while (true) {
    vagas().tomar();
    while (plataforma::descritores_livres() <= RESERVA_DE_DESCRITORES) {
      if (!avisado) {
        registro_log::aviso(LOGGER, "baixador: poucos arquivos livres no programa; novas conexoes esperam");
        avisado = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const int s = plataforma::aceitar(escuta);
    if (s < 0) {
      vagas().devolver();
      registro_log::erro(LOGGER, "baixador parou de aceitar conexoes");
      return;
    }
    auto conexao = std::make_unique<plataforma::Conexao>(s, PRAZO_CONEXAO);
    try {
      std::thread([c = std::move(conexao)]() mutable {
        // A failure inside one request (a peer that left, a folder that
        // cannot be written) ends that request alone.
        try {
          Pedido()(*c);
        } catch (...) {
        }
        c.reset();
        vagas().devolver();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: this connection closes unanswered.
      vagas().devolver();
    }
  }
}

}  // namespace

void _definir_prazo_do_cabecalho_para_testes(double segundos) { prazo_cabecalho_de_teste.store(segundos); }

int _servir(int porta) {
  const int escuta = plataforma::escutar_local(porta);
  const int ligada = plataforma::porta_do_socket(escuta);
  try {
    std::thread(servir_para_sempre, escuta).detach();
  } catch (...) {
    plataforma::fechar_socket(escuta);
    throw;
  }
  return ligada;
}

namespace {

std::mutex trava_do_estado;
Json estado_do_servico = Json{{"ativo", false}, {"aviso", nullptr}};

void definir_estado(bool ativo, const std::optional<std::string>& aviso) {
  std::lock_guard<std::mutex> g(trava_do_estado);
  estado_do_servico = Json{{"ativo", ativo}, {"aviso", aviso ? Json(*aviso) : Json(nullptr)}};
}

}  // namespace

Json estado() {
  Json r;
  {
    std::lock_guard<std::mutex> g(trava_do_estado);
    r = estado_do_servico;
  }
  // Looked for at each ask, so that the page sees a yt-dlp put in place
  // after the start.
  const fs::path ao_lado = plataforma::pasta_do_executavel();
  r["aviso_ytdlp"] = _procurar_ytdlp(ao_lado) ? Json(nullptr) : Json(mensagem_sem_ytdlp(ao_lado));
  return r;
}

void iniciar() {
  try {
    _limpar_velhos();
    _servir(PORTA);
  } catch (const std::exception& e) {
    registro_log::aviso(LOGGER, fmt("baixador nao abriu na porta %d: %s", PORTA, e.what()));
    // Another account's program on the port would receive what the panel
    // means for this user: that is said in plain words, in the log and on
    // the settings page.
    if (plataforma::dono_da_escuta_local(PORTA) == plataforma::DonoDaEscuta::outra_conta) {
      registro_log::aviso(LOGGER, fmt("%s", MSG_PORTA_DE_OUTRA_CONTA));
      definir_estado(false, std::string(MSG_PORTA_DE_OUTRA_CONTA));
    } else {
      definir_estado(false, std::nullopt);
    }
    return;
  }
  definir_estado(true, std::nullopt);
  registro_log::info(LOGGER, fmt("baixador do Reelora na porta %d", PORTA));
}

}  // namespace zavudiv::baixador
