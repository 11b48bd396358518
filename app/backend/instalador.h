// Installation: one background install at a time, with a progress record the
// interface polls, cancellation, resumable and multi-part downloads, safe
// extraction, a space check and the atomic swap of the app folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "json.h"
#include "plataforma/plataforma.h"

namespace zavudiv::http_cliente {
class LimiteDeTaxa;
}

namespace zavudiv::instalador {

namespace fs = std::filesystem;

// Block size of every download, copy and join loop.
inline constexpr std::size_t BLOCO = 1048576;
// Seconds allowed for a connection and for each wait for data.
inline constexpr long TIMEOUT_SEGUNDOS = 30;
inline constexpr const char* LOGGER = "zavudiv.instalar";

inline constexpr const char* ETAPA_PREPARANDO = "preparando";
inline constexpr const char* ETAPA_BAIXANDO = "baixando";
inline constexpr const char* ETAPA_EXTRAINDO = "extraindo";
inline constexpr const char* ETAPA_FINALIZANDO = "finalizando";
inline constexpr const char* ETAPA_PRONTO = "pronto";

inline constexpr const char* MSG_SEM_CONEXAO = "Sem conexao para baixar o aplicativo.";
inline constexpr const char* MSG_CAMINHOS_INVALIDOS = "O pacote contem caminhos invalidos.";
inline constexpr const char* MSG_PASTA_NAO_ENCONTRADA = "Pacote do aplicativo nao encontrado nesta maquina.";
inline constexpr const char* MSG_CORROMPIDO = "O pacote baixado veio corrompido. Tente de novo.";
inline constexpr const char* MSG_EM_ANDAMENTO = "Ja existe uma instalacao em andamento.";
inline constexpr const char* MSG_INDISPONIVEL = "Este aplicativo ainda nao esta disponivel.";
inline constexpr const char* MSG_SEM_EXECUTAVEL = "O pacote baixado nao contem o aplicativo esperado.";
// The work folder of an install vanished (or was replaced) while it was filled.
inline constexpr const char* MSG_TRABALHO_SUMIU =
    "A pasta temporaria da instalacao foi apagada durante a instalacao. Instale de novo.";
inline constexpr const char* MSG_APP_ABERTO =
    "O aplicativo está aberto. Feche a janela dele (e a aba do navegador, se houver) e instale de novo.";
inline constexpr const char* MSG_GENERICA = "Nao foi possivel instalar o aplicativo.";
// A name in the package longer than the disk of the apps folder can store.
inline constexpr const char* MSG_NOME_LONGO_DEMAIS =
    "O pacote traz um nome de arquivo longo demais para o disco da pasta de aplicativos. Escolha uma pasta em outro "
    "disco nas configuracoes ou avise o suporte.";
// Both name the system's own way of writing a path and of removing programs.
inline const std::string MSG_EXTERNO = std::string("Este aplicativo foi instalado por fora da Zavudiv. Remova pelo ") +
                                       plataforma::onde_remover_programas() + ".";
inline constexpr const char* MSG_NAO_REMOVIDO = "Nao consegui remover: o aplicativo parece estar aberto.";
inline const std::string MSG_CAMINHO_COMPLETO =
    std::string("Informe o caminho completo, como ") + plataforma::exemplo_de_pasta_completa() + ".";
inline constexpr const char* MSG_SEM_ESCRITA = "Nao consigo escrever em %s (%s). Escolha outra pasta.";
inline constexpr const char* MSG_DENTRO_DA_ATUAL = "Escolha uma pasta fora da atual.";
inline constexpr const char* MSG_INSTALACAO_EM_ANDAMENTO = "Ha uma instalacao em andamento. Espere ela terminar.";
// An install asked for while the apps folder is being moved.
inline constexpr const char* MSG_MUDANDO_PASTA = "A pasta dos aplicativos esta sendo movida. Espere terminar.";
// A move whose target already holds, under the app's name, a folder that is
// not an earlier install of that app: the user's files there are not ours to
// replace.
inline constexpr const char* MSG_PASTA_OCUPADA =
    "Ja existe uma pasta %s que nao e deste aplicativo. Mova ou renomeie essa pasta, ou escolha outro lugar.";
// A target whose apps or temporary folder would be, hold or lie inside the
// current apps folder: the move would carry folders into themselves.
inline constexpr const char* MSG_SOBREPOSTA =
    "Escolha outra pasta: nessa, os aplicativos ficariam dentro da pasta atual deles.";
// A move asked for while an earlier one could not be fully undone.
// A move that filled the disk it was copying to; everything went back.
inline constexpr const char* MSG_DESTINO_CHEIO =
    "Os aplicativos nao cabem em %s: o disco ficou cheio e nada foi mudado. Libere espaco nele ou escolha "
    "outra pasta.";
inline constexpr const char* MSG_MUDANCA_PENDENTE =
    "A mudanca anterior da pasta dos aplicativos nao terminou. Feche os aplicativos e reabra a Zavudiv.";
// An install asked for while that app is being removed.
inline constexpr const char* MSG_REMOVENDO = "Este aplicativo esta sendo removido. Espere terminar.";
// The file that shows a chosen folder can be written.
inline constexpr const char* ARQUIVO_DE_TESTE = ".escrita-tavrins";

// Names of one install's entries in the temporary folder, after the app id.
inline constexpr const char* SUFIXO_TRABALHO = "-novo";     // the new folder being assembled
inline constexpr const char* SUFIXO_ANTERIOR = "-antigo";   // the old folder during the swap
inline constexpr const char* SUFIXO_PACOTE = ".zip";        // the downloaded package
inline constexpr const char* SUFIXO_DIARIO = ".troca";      // the note kept across the swap
// Beside the work folder ("<id>-novo.nota"): the program's record of it, the
// run that made it and the folder's identity. The start-up deletes a work
// folder only on this record, never on a name alone.
inline constexpr const char* SUFIXO_NOTA_DO_TRABALHO = ".nota";
// This run's id, written into the records of what it creates.
const std::string& _execucao();
// Records `trabalho` (a work folder just created) as this run's.
void _anotar_trabalho(const fs::path& trabalho);
// Makes `trabalho` a fresh, real folder of the program's, or, with
// `manter_conteudo`, keeps what an earlier attempt left there when it is the
// folder the program recorded; either way, a link found there is removed as
// a link and never followed, and links, pipes, sockets and files with more
// than one name inside it go. Records the folder.
void _preparar_trabalho(const fs::path& trabalho, bool manter_conteudo);
// Creates the folders from `base` down to `pasta` (inside it), never
// through a link: a link or a file found where one of them should be is
// removed as what it is and a folder made instead.
void _criar_pastas_sem_links(const fs::path& base, const fs::path& pasta);
// Moves every file of `trabalho` to the same place under `instalado`,
// replacing what is there (a folder where the package has a file goes);
// nothing else under `instalado` is touched. Folders are made as above.
void _repor_no_lugar(const fs::path& instalado, const fs::path& trabalho);
// A partial package or part left by an interrupted download is resumed by
// the next install of its app; one untouched for this long is dropped at
// start-up.
inline constexpr int DIAS_PARA_RETOMAR = 7;

// The state of one install. Created by `iniciar`, then written only by the
// worker while request threads read it: every field can be read whole at any
// moment, but fields are not consistent with one another.
class Progresso {
 public:
  explicit Progresso(std::string app_id);
  Progresso(const Progresso&) = delete;
  Progresso& operator=(const Progresso&) = delete;

  const std::string& app_id() const { return app_id_; }

  std::string etapa() const;
  void definir_etapa(const std::string& etapa);

  std::optional<std::string> erro() const;
  void definir_erro(const std::string& mensagem);

  std::atomic<std::int64_t> total{0};
  std::atomic<std::int64_t> feito{0};
  std::atomic<bool> concluido{false};
  std::atomic<bool> cancelado{false};

  // 0 to 100; 100 only once the install has finished.
  int percentual() const;
  Json para_json() const;

 private:
  const std::string app_id_;
  mutable std::mutex trava_;  // guards only the two texts below
  std::string etapa_;
  std::optional<std::string> erro_;
};

using ProgressoPtr = std::shared_ptr<Progresso>;

// The private signal by which the worker's loops unwind after a cancel
// request. Never a ZavudivError and never shown.
class Cancelado : public std::exception {
 public:
  const char* what() const noexcept override { return "instalacao cancelada"; }
};

// The package could not be read as a zip archive (damaged or cut short).
class PacoteInvalido : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The current install, or the last one once it has ended; null before the
// first install of the run.
ProgressoPtr em_andamento();
// Asks the current install to stop. False when nothing unfinished runs.
bool cancelar();
// True when the record is null, completed, cancelled or failed.
bool _terminou(const ProgressoPtr& progresso);
// The cancel event, for the worker's loops and for tests.
bool _cancelamento_pedido();
void _pedir_cancelamento();
void _limpar_cancelamento();
// Raises Cancelado when the cancel event is set.
void _checar_cancelamento();

// Starts installing `app_id` on a background worker and returns its record.
// Raises ZavudivError (app not found, unavailable, another install running,
// the apps folder being moved, this app being removed).
ProgressoPtr iniciar(const std::string& app_id);
// Everything `iniciar` would refuse right now, checked without starting or
// stopping anything, in the same order and with the same messages. Returns
// the app's library entry.
Json conferir_inicio(const std::string& app_id);
// The worker: runs `_instalar` and turns every failure into the record.
void _thread(const Json& app, const ProgressoPtr& prog);
// The install steps; raises on failure.
void _instalar(const Json& app, const ProgressoPtr& prog);

// Puts the complete folder `trabalho` in the place of app `id` and gives
// the registry the record `entrada`. The swap is one atomic exchange where
// the file system offers it, else two renames; a note in the temporary
// folder lets the start-up finish or undo a swap cut short by a kill. When
// the registry cannot be written, the installed version goes back in place.
void _colocar_no_lugar(const std::string& id, const fs::path& trabalho, const Json& entrada);

// Start-up care of the install root, before any install of this run:
// finishes or undoes swaps cut short, puts back every app whose folder is
// missing while its previous folder is there, and deletes what interrupted
// installs and writes left behind (see `_limpar_sobras`). Best effort: logs
// what it did and never throws.
void arrumar_ao_iniciar();
// The swap notes and the previous folders, as `arrumar_ao_iniciar` does.
void _recuperar_trocas();
// Deletes the program's own leftovers in the temporary folder: work folders
// that an earlier run recorded (or left empty), join files, and packages and
// their parts untouched for DIAS_PARA_RETOMAR days (written before
// `antes_de`), each only beside its ".origem" side file. An entry the
// program cannot show it created (a user's "good.zip", "x-novo" or
// "x-antigo") is never touched, whatever its name.
void _limpar_sobras(fs::file_time_type antes_de);

// Downloads.
// A server that sent a range other than the one asked for, twice running.
inline constexpr const char* MSG_FAIXA_ERRADA =
    "O servidor enviou um trecho do pacote que nao foi pedido. Tente de novo em instantes.";
// A server that sent more than the package's (or part's) known size.
inline constexpr const char* MSG_MAIOR_QUE_O_ESPERADO =
    "O servidor enviou mais dados do que o tamanho do pacote. Tente de novo em instantes.";
// `url` into `alvo`, resuming what is on disk when it came from the same
// `url` and `versao` (see `_vincular_origem`). `esperado`: expected size (0 =
// unknown); `base_feito`: bytes of the earlier parts; `total_geral`: size of
// the whole package when `alvo` is a part, else 0.
void _baixar(const std::string& url, const fs::path& alvo, Progresso& prog, std::int64_t esperado,
             std::int64_t base_feito, std::int64_t total_geral, const Json& versao = Json());
// Every part of `partes` (array of {"tamanho"}) from `url_base` + "&parte=N",
// then joined into `alvo`.
void _baixar_em_partes(const std::string& url_base, const fs::path& alvo, Progresso& prog,
                       const Json& partes, const Json& versao = Json());
// The bytes of `app`'s package that an interrupted download left and that its
// next install resumes: {"feito", "total" (null when unknown), "versao",
// "guardado_ate" (seconds since the epoch after which start-up drops them)}.
// Null when there are none, or when the next install would drop them (no
// record of where they came from, another address or another version).
Json download_guardado(const Json& app);
// Ties the package file `pacote`, its parts and its join file to where they
// come from, through the side file `pacote` + ".origem" ({"url", "versao"};
// the "t" session token is left out of the url). When what is there came
// from elsewhere, or from nobody knows where, it is all deleted first, so a
// download never resumes or reuses bytes of another package. Failures pass
// through.
void _vincular_origem(const fs::path& pacote, const std::string& url, const Json& versao);
// Deletes a package file with its side file, its part files and its join
// file, and nothing else. A missing file is no failure; it goes on past a
// failure and returns the first one (empty when all went).
std::error_code _apagar_pacote(const fs::path& pacote);
// The file name of part `n` beside `alvo`.
fs::path _arquivo_da_parte(const fs::path& alvo, int n);
// Hex SHA-256 of a file, read in blocks.
std::string _sha256_do_arquivo(const fs::path& arquivo);
// A single package larger than this is fetched by ranges over several
// connections: below it, the setup and the latency of each extra request
// cost more than a second connection gains, and the download ends in
// moments anyway.
inline constexpr std::int64_t LIMIAR_PARALELO = 8 * 1048576;
// The pieces of such a download: small enough that a kill loses little (each
// finished piece is recorded), large enough that the latency of each request
// is a small share of its time on a fast link.
inline constexpr std::int64_t PEDACO_PARALELO = 8 * 1048576;
inline constexpr std::size_t CONEXOES_PARALELAS = 4;
// The piece size of a package of `tamanho` bytes: at most PEDACO_PARALELO,
// and the pieces a whole multiple of CONEXOES_PARALELAS of nearly equal size,
// so that every connection gets the same share and none runs on alone at
// the end (25 pieces of 8 MiB over 4 connections leave one with 7).
std::int64_t _tamanho_do_pedaco(std::int64_t tamanho);
// Pieces fetched whole by ranged downloads since the start (tests count the
// requests a resume makes with it).
std::uint64_t _pedacos_baixados();
// The one total rate cap of every package transfer (whole downloads, parts,
// and the ranges of updates and repairs), its rate read from the settings at
// each call, so a change applies from the next request on.
std::shared_ptr<http_cliente::LimiteDeTaxa> _limite_de_taxa();
// Bytes of package transfers that went through the total rate cap while it
// was set (tests check with it that every connection is held by the cap).
std::int64_t _bytes_sob_limite_de_taxa();
// Tests only: shorter waits than TIMEOUT_SEGUNDOS; 0 restores the default.
void _definir_timeout_para_testes(long segundos);

// Updates and repairs by ranges.
inline constexpr const char* MSG_NAO_INSTALADO_AQUI = "Este aplicativo nao foi instalado pela Zavudiv.";
inline constexpr const char* MSG_PACOTE_DESCONHECIDO =
    "Nao da para verificar este aplicativo: o pacote da versao instalada nao e conhecido. Atualize ou reinstale.";
inline constexpr const char* MSG_VERIFICACAO_SEM_PACOTE =
    "Nao foi possivel ler o pacote deste aplicativo no servidor. Tente de novo em instantes.";
// True when the install of `app` may be assembled from the installed folder
// and ranges of its package: an update of an app this program installed, or
// a repair.
bool _pode_montar_por_faixas(const Json& app);
// Fills `trabalho` with the version `app` describes: entries whose file in
// `instalado` (or already in `trabalho`, left by an interrupted attempt)
// has the same size and CRC-32 are copied (checked again as they are
// copied), the rest fetched by "Range" from `url` (the package URL with its
// token), inflated and checked against their CRC-32 (and their local header
// against the directory). With `reparo`, the installed files that hold
// their entry's bytes stay where they are and only the fetched entries go
// into `trabalho`, for the caller to put in place. False, with the reason
// logged, when the shortcut cannot be trusted: the caller then empties the
// work folder and downloads the whole package. Raises Cancelado,
// ZavudivError, and failures to write the work folder.
bool _montar_por_faixas(const Json& app, const std::string& url, const fs::path& instalado, const fs::path& trabalho,
                        Progresso& prog, bool reparo);
// What the registry keeps of where the package of `app` comes from, so that
// the installed version can be verified and repaired later: {"url" (without
// the token), "partes", "tamanho_download"}; null for packages not from a URL.
Json _pacote_do_registro(const Json& app);
// True when the current catalog names the host (scheme, name and port) of
// `url` for some package.
bool _host_do_catalogo(const std::string& url);
// The URL of a package the registry names, with the session token only when
// the current catalog names its host; otherwise as it is.
std::string _url_do_pacote_registrado(const std::string& url);
// For the page, before an update starts: {"app_id", "versao", "baixar" (bytes
// the update would fetch, null when it would download the whole package),
// "total" (the package's size, or null)}. Computed on demand (ranges of the
// package, the installed files read once) and kept for that version.
Json previa_da_atualizacao(const std::string& app_id);
// Compares every file of the installed app with the directory of its
// package: {"app_id", "versao", "arquivos", "faltando", "alterados", "extras"
// (files the app wrote itself, not damage), "integro", "baixar" (bytes a
// repair would fetch)}. Raises ZavudivError.
Json verificar_arquivos(const std::string& app_id);
// Starts a repair of the installed version on the install worker: the
// damaged entries are fetched and put back in place one by one; nothing else
// in the app's folder is touched.
ProgressoPtr reparar(const std::string& app_id);
// The library entry turned into the install of the installed version.
Json _app_para_reparo(const std::string& app_id, const Json& app_do_catalogo);
// The entry's "partes" as an array, also when the catalog sends it as JSON
// text; text that is not JSON means one single download.
Json _partes(const Json& app);
// Seconds one update preview may take in all before it answers without a
// figure.
inline constexpr long PRAZO_DA_PREVIA = 8;
// Tests only: another limit for a preview; 0 restores PRAZO_DA_PREVIA.
void _definir_prazo_da_previa_para_testes(double segundos);
// Tests only: shorter waits for range requests; 0 restores the default.
void _definir_timeout_das_faixas_para_testes(long segundos);

// Local files.
// Raises ZavudivError when a disk lacks room for the install of `app`.
void _conferir_espaco(const Json& app);
// The nearest existing folder at or above `pasta`, as UTF-8 text; nullopt
// when none.
std::optional<std::string> _volume(const fs::path& pasta);
// Extracts `arquivo` into `destino`. An entry that leads outside, or whose
// path needs a file where a folder is (or the reverse), raises ZavudivError
// "O pacote contem caminhos invalidos."; an entry that yields more bytes than
// it declares, or that cannot be read, raises PacoteInvalido.
void _extrair_zip(const fs::path& arquivo, const fs::path& destino, Progresso& prog);
// The uncompressed total that the archive's own directory declares
// (saturated, never overflowing). PacoteInvalido when it is no zip.
std::int64_t _tamanho_declarado(const fs::path& arquivo);
// The space check again, against what the archive itself declares: the
// temporary folder's disk must hold `declarado` plus a quarter of it.
void _conferir_espaco_do_pacote(const Json& app, std::int64_t declarado);
// What the space check would weigh for `app`, for the interface to show
// before an install starts: {"pasta", "necessario", "livre", "suficiente",
// "app", "margem"} of the demand with the least room to spare, where
// "necessario" is "app" (what the app takes on that disk) plus "margem" (the
// room the program keeps free). Null when the check would be
// skipped (no sizes, no folder, no disk that can be measured). Refuses
// nothing itself.
Json espaco_da_instalacao(const Json& app);
// True when `alvo` is `raiz` or lies inside it, compared by whole path
// components: "/x/app-novo2" is not inside "/x/app-novo". The extraction's
// rule for entry names, shared with the reading of a package by ranges.
bool _dentro_de(const fs::path& raiz, const fs::path& alvo);
void _copiar_pasta(const fs::path& origem, const fs::path& destino, Progresso& prog);
// Tests only: replaces the free-space measure of the space check (nullptr
// restores the real one). The measure throws when the space cannot be known.
using MedidorDeEspaco = std::function<std::uintmax_t(const fs::path&)>;
void _definir_medidor_de_espaco(MedidorDeEspaco medidor);
// Tests only: called instead of the 2 ms pause after every 40th entry
// (nullptr restores the pause).
void _definir_pausa_para_testes(std::function<void()> pausa);

// An earlier install of app `id` in `pasta`: the folder holds the app's
// executable where the app keeps it, by its registry record (a path below one
// of `bases`, the app's folder as recorded) or by the catalog's `executavel`.
// A folder of the user's that merely carries the app's name is none.
bool _instalacao_anterior(const fs::path& pasta, const std::string& id, const Json& registro,
                          const std::vector<fs::path>& bases, const std::string& executavel);
// The app's place may hold nothing, an empty folder or an earlier install of
// the app, which the install replaces whole; anything else there is the
// user's, and the install refuses with MSG_PASTA_OCUPADA naming the folder.
void _conferir_lugar_do_app(const std::string& id, const std::string& executavel);

// Removing and moving.
// Deletes the app's folder, then its registry record. Raises ZavudivError for
// an app installed from outside, an app not in the library, and a folder that
// could not be deleted completely (the record then stays).
void desinstalar(const std::string& app_id);
// What a removal of `app_id` would refuse, checked without touching anything:
// an app not in the library, one installed from outside, one whose install
// is unfinished. Raises ZavudivError.
void conferir_remocao(const std::string& app_id);
// What a move to `caminho` would refuse, checked before anything is released:
// raises ZavudivError as `escolher_raiz` would. Creates nothing, except the
// target folder while it is probed, which goes again when the probe fails.
// False when the target is the current install root (nothing would move).
bool conferir_mudanca(const std::string& caminho);
// What a move to `caminho` would do, for the page to show before asking:
// {"pasta": the folder as typed and cleaned, "pasta_apps": the apps folder it
// would give (the folder plus "apps"), "mesma": true when it is the current
// root, "quantos": how many app folders would move, "tamanho": the bytes in
// them, "livre": the free room of the disk where it lies, or null}. Raises
// ZavudivError for what the move itself would refuse before creating
// anything; creates, releases and moves nothing.
Json previa_da_mudanca(const std::string& caminho);
// Makes `caminho` (as the user typed it) the install root and carries the
// installed apps there. Returns {"pasta": the folder, "movidos": how many app
// folders moved}. Raises ZavudivError for a folder that cannot be used; an
// operating-system failure during the moves passes through as it is, after
// the folders already moved have been carried back.
Json escolher_raiz(const std::string& caminho);
// "mudanca.json" beside the preferences: present only while a move runs, or
// after one was interrupted by a kill.
fs::path diario_da_mudanca_path();
// At start-up: a move journal found means a move was cut short. Its folders
// are carried back (or forward, when the new place had already been written
// as the preference), the registry brought in line, and the journal removed;
// the log says what was done. True when there was a journal. Never throws.
bool retomar_mudanca_interrompida();
// True when `nome`, an entry of the temporary folder, is one the installer
// makes for `app_id`: its work folder, previous version, package, the parts
// and join file of the package, and the ".origem" side files of the package
// and its parts. Only such entries are ever deleted there.
bool _entrada_do_instalador(const std::string& nome, const std::string& app_id);
// Sets one preference and writes the preferences file through
// "preferencias.tmp" and a rename. Failures pass through.
void _gravar_preferencia(const std::string& chave, const Json& valor);
// The bracket around a move, under the install lock: `_comecar_mudanca` is
// false when an install is unfinished; otherwise no install starts until
// `_terminar_mudanca`.
bool _comecar_mudanca();
void _terminar_mudanca();
// The same around a removal of one app: false when that app's install is
// unfinished; otherwise no install of that app starts until
// `_terminar_remocao`.
bool _comecar_remocao(const std::string& app_id);
void _terminar_remocao();

// An integer read the way catalog sizes are read: null, absent or anything
// unreadable is 0.
std::int64_t _inteiro(const Json& valor);
std::int64_t _inteiro(const Json& objeto, const char* chave);
// a + b for sizes, held at the largest value instead of overflowing.
std::int64_t _somar_tamanhos(std::int64_t a, std::int64_t b);

}  // namespace zavudiv::instalador
