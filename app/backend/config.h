// Where everything lives, the shared error type, and the small JSON state
// files that several modules share (registry, preferences, session).
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "json.h"

namespace zavudiv {

// The one error whose message is written for the user: Portuguese, shown as is.
class ZavudivError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace config {

namespace fs = std::filesystem;

inline constexpr const char* APP_NOME = "Zavudiv";
inline constexpr const char* VERSAO = "0.2.10";
// The maker's web panel site: scheme and host, no trailing "/".
inline constexpr const char* PAINEL = "https://painel.zavudiv.app";

// Message for any app id the program cannot or must not use.
inline constexpr const char* MSG_APP_NAO_ENCONTRADO = "Aplicativo nao encontrado no seu catalogo.";

// Where an installed program keeps its files, relative to the folder above
// the executable's own (PREFIX for PREFIX/bin/zavudiv): the resource root with
// "app/frontend" and "catalogo.json", and the window module.
inline constexpr const char* RECURSOS_INSTALADOS = "share/zavudiv";
inline constexpr const char* MODULOS_INSTALADOS = "lib/zavudiv";
// File that the build writes into a build folder (never installed): one line,
// the source folder that build came from.
inline constexpr const char* MARCA_DO_BUILD = "zavudiv-fontes.txt";

// How the program is laid out on disk, found from its executable's folder.
struct Recursos {
  fs::path raiz;     // resource root: holds "app/frontend" and "catalogo.json"
  fs::path modulos;  // folder of the window module
  bool empacotado = false;
};
// Installed layout first (PREFIX/bin + PREFIX/share/zavudiv), then a build
// folder named by its marker, then a source tree around the executable.
// Nothing found leaves the executable's folder as both roots.
Recursos _achar_recursos(const fs::path& pasta_do_executavel);

// Resource root: the folder that holds "app" (and the development catalog).
fs::path raiz();
// Folder that holds the window module.
fs::path pasta_dos_modulos();
fs::path frontend_dir();
// Per-user data folder; created on every call.
fs::path dados_dir();
// The chosen install root, or the data folder when none is chosen or the
// chosen one cannot be created right now.
fs::path raiz_instalacao();
fs::path apps_dir();
fs::path temp_dir();
// Folder of one app. The id must be one plain path component; anything else
// (empty, ".", "..", separators, NUL, a drive colon) raises ZavudivError.
fs::path dir_do_app(const std::string& app_id);
// True when `app_id` can safely name a folder.
bool id_seguro(const std::string& app_id);

fs::path preferencias_path();
Json ler_preferencias();

// The preference that caps the total rate of package downloads, in KB/s
// (1024 bytes) across all their connections; 0 = no cap.
inline constexpr const char* PREF_LIMITE_DOWNLOAD = "limite_download_kbps";
// Largest cap the setting takes (about 1 TB/s): anything larger is a typo.
inline constexpr std::int64_t LIMITE_DOWNLOAD_MAXIMO = 1000000000;
// The cap as saved; a missing, negative, fractional, oversized or non-number
// value reads as 0.
std::int64_t limite_de_download_kbps();

// The parsed JSON of a file, or `padrao` when the file is missing, unreadable,
// not UTF-8 or not JSON.
Json _ler_json(const fs::path& caminho, const Json& padrao);
// Writes `dados` atomically (temporary ".tmp" file beside the target, fsync,
// rename). On failure the target keeps its previous content; the failure is
// thrown as std::system_error.
void _gravar_json(const fs::path& caminho, const Json& dados);
// The text `_gravar_json` writes: UTF-8, two-space indent, members in order.
std::string _texto_json(const Json& dados);

fs::path registro_path();
// The file whose lock orders the registry's writers across processes.
fs::path registro_trava_path();
// The installed-apps registry, without records whose executable is gone.
Json ler_registro();
// Replaces the whole registry. Prefer `alterar_registro` for a change.
void gravar_registro(const Json& dados);
// Reads the registry, lets `mudar` change it and writes it back, all under
// one lock, so that two changes at once never lose each other. `mudar` sees
// every record of the file except those whose app folder is still there
// while its executable is gone; records of a disk that is away are kept.
// Failures of the write pass through, and the file stays as it was.
void alterar_registro(const std::function<void(Json&)>& mudar);

fs::path sessao_path();
Json ler_sessao();
void gravar_sessao(const Json& dados);
void limpar_sessao();

// Deletes the temporary files of atomic writes ("<name>.json.XXXXXX.tmp",
// "preferencias.tmp") that a kill left in the data folder, when they were
// last written before `antes_de`. Nothing else is touched. Returns how many
// went.
int limpar_temporarios_de_estado(fs::file_time_type antes_de);
// True for the names `limpar_temporarios_de_estado` deletes.
bool _arquivo_temporario_de_estado(const std::string& nome);

// True when the program runs from an installed layout rather than from a
// build tree.
bool _empacotado();

}  // namespace config
}  // namespace zavudiv
