// The app library: the account's catalog with each app's state on this machine.
//
// The catalog comes from the account server (kept in memory for a short while
// and copied to a disk cache), else from that disk cache, else from the
// development catalog beside the program. Entries are passed on as received;
// keys nobody here reads reach the interface unchanged and in their order.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config.h"
#include "json.h"

namespace zavudiv::catalogo {

namespace fs = std::filesystem;

inline constexpr const char* DISPONIVEL = "disponivel";
inline constexpr const char* INSTALADO = "instalado";
inline constexpr const char* ATUALIZACAO = "atualizacao";
inline constexpr const char* INDISPONIVEL = "indisponivel";

// How long a list from the account server is served without asking again.
inline constexpr double SEGUNDOS_EM_MEMORIA = 20.0;

inline constexpr const char* MSG_SEM_BIBLIOTECA = "Nao foi possivel carregar sua biblioteca.";

// "catalogo-cache.json" in the data folder: the last list the server returned.
fs::path catalogo_cache_path();
// "catalogo.json" in the resource root: the development catalog (read only).
fs::path catalogo_local_path();

// Tests only: reads the development catalog from `caminho` instead of the
// resource root's; an empty path goes back to the resource root.
void _usar_catalogo_local(const fs::path& caminho);

// The array a catalog file holds: the file's "apps" member when its top value
// is an object, else the top value itself. nullopt when the file is missing,
// unreadable, not JSON, or that value is not an array.
std::optional<Json> _do_arquivo(const fs::path& caminho);

// The raw catalog (an array of entries) from the best source available.
// The list is shared with every other caller and must never be changed.
// Throws ZavudivError(MSG_SEM_BIBLIOTECA) when no source yields one.
std::shared_ptr<const Json> carregar_apps();

// Drops the in-memory copy of the library, so the next read asks the server.
// The disk cache is left as it is.
void esquecer_memoria();

// A catalog path made usable: a leading "~" becomes the home folder, each
// %NAME% the value of that environment variable (left as written when it is
// not set), and a path that is still relative is taken from the resource root,
// so the development catalog can name folders of the source tree. "~name" and
// other notations are left alone. An empty text stays empty.
fs::path expandir(const std::string& texto);

// The path of the app's executable in use: the registry's recorded path when
// that file exists, else the first existing candidate of
// "instalacoes_existentes". nullopt when there is none.
std::optional<fs::path> executavel_instalado(const std::string& app_id, const Json& app, const Json& registro);

// A new library entry: the catalog entry's keys followed by "estado",
// "versao_instalada", "caminho", "externo" and "indisponivel_motivo" (which
// replace keys of the same name). The entry itself is not touched. An entry
// that is not an object yields an object with the five keys only.
Json estado_do_app(const Json& app, const Json& registro);

// True when the library entry is an app installed from outside the program
// (found through "instalacoes_existentes"): the program must not touch its
// files.
bool externo(const Json& app);

// Where the list of this thread's last `carregar_apps` came from:
// {"origem": "conta"} when the account server answered (now or within the
// memory's keep), {"origem": "copia", "desde": seconds since the epoch of the
// kept copy's last write} when it did not and the kept copy served,
// {"origem": "local"} for the development file. Read right after the call,
// on the same thread, by the route that shows the library, so the page can
// say that what it shows may be out of date.
Json fonte_da_lista();

// Every catalog entry with its state, in catalog order, against one reading of
// the installed-apps registry. Throws what carregar_apps throws.
Json biblioteca();

// The library entry with this id (the first one when two share it). Throws
// ZavudivError "Aplicativo nao encontrado no seu catalogo." when none has it.
Json buscar(const std::string& app_id);

// The apps that the registry holds and the library `apps` does not list (an
// account that no longer holds them, a catalog that changed): each as
// {"id", "nome", "versao", "caminho", "instalado_em"} ("nome" as recorded at
// install, null for records older than that), in registry order, so that the
// interface can still show, open the folder of and remove what is on disk.
// Records under ids that cannot name a folder are left out.
Json so_no_registro(const Json& apps, const Json& registro);

// The registry record of `app_id` when the program installed that app, read
// for the operations that must still reach an app the library no longer
// lists. nullopt when there is no record or the id cannot name a folder.
std::optional<Json> registro_do_instalado(const std::string& app_id);

}  // namespace zavudiv::catalogo
