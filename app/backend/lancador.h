// Opening installed apps, and stopping them.
//
// The catalog knows three kinds of app: an executable, started as a detached
// process of its own; a ".py" script, run by a Python interpreter; and a web
// app, a folder of static files served on the app's fixed loopback port. An
// app that brings its own panel (a local web server on the port its catalog
// entry declares) gets that panel opened in an app window once it answers.
//
// The module keeps two tables under one lock: the processes this run started
// (`_abertos`) and the servers of web apps (`_servidores`). The lock is held
// only for each look-up, insertion or removal: never while a process starts
// or is waited for, a port is awaited, a window opens or a server stops.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include "json.h"
#include "plataforma/processos.h"

namespace zavudiv::lancador {

namespace fs = std::filesystem;

// How long an app's own panel is given to answer on its port.
inline constexpr double ESPERA_DO_PAINEL = 25.0;
inline constexpr double TENTATIVA_DE_CONEXAO = 0.4;
inline constexpr double PAUSA_ENTRE_TENTATIVAS = 0.25;
// How long a process is given to end after it is asked to, before it is killed.
inline constexpr double ESPERA_AO_ENCERRAR = 6.0;
// The pause after a scan of the app's folder found something to stop, so the
// folder's files are free before the caller replaces them.
inline constexpr double PAUSA_APOS_VARREDURA = 1.2;
// Block of every file transfer of the web-app servers.
inline constexpr std::size_t BLOCO = 1048576;

inline constexpr const char* MSG_SEM_PORTA = "Este aplicativo nao declara a porta que usa.";
inline constexpr const char* MSG_PORTA_OCUPADA =
    "A porta %d esta ocupada por outro programa. Feche-o e tente de novo.";
inline constexpr const char* MSG_NAO_ABRIU = "Nao consegui abrir o aplicativo.";
inline constexpr const char* MSG_NAO_INSTALADO = "Este aplicativo nao esta instalado.";
inline constexpr const char* MSG_SUMIU = "O aplicativo sumiu do disco. Instale de novo pela biblioteca.";
inline constexpr const char* MSG_PYTHON_NOMEADO = "O Python deste aplicativo nao foi encontrado em %s.";
inline constexpr const char* MSG_SEM_PYTHON =
    "Nao encontrei o Python para abrir este aplicativo. Instale-o pela biblioteca para usar a versao que ja vem "
    "pronta.";
inline constexpr const char* MSG_NAO_INICIOU = "Nao consegui abrir o aplicativo: %s.";
inline constexpr const char* MSG_PAINEL_MUDO =
    "O painel do %s nao respondeu na porta %d. Se outro programa estiver usando essa porta, feche-o e tente de "
    "novo.";
inline constexpr const char* MSG_SEM_PASTA = "Nao consegui abrir a pasta do aplicativo.";
inline constexpr const char* MSG_NAO_FECHOU =
    "Nao consegui fechar o %s: algo ainda roda da pasta dele. Feche-o e tente de novo.";
// How long the apps found running from an earlier run are trusted before
// their folders are looked at again.
inline constexpr double VALIDADE_DA_VARREDURA = 2.0;

// Opens the installed app with this id. The result is one of
//   {"ja_aberto": bool, "web": true, "porta": port}     a web app
//   {"ja_aberto": true, "pid": id}                      still running from an earlier open
//   {"ja_aberto": false, "pid": id, "porta": port}      started now; its panel answered
//   {"ja_aberto": false, "pid": id}                     started now; no panel
// Throws ZavudivError with a message for the user.
Json abrir(const std::string& app_id);

// The ids of the apps that run now: first the web apps being served, then the
// apps whose process, started by this run, has not exited (exited ones are
// forgotten here), then the apps `reconhecer_abertos` found running from
// their folder (looked at again once VALIDADE_DA_VARREDURA has passed).
Json abertos();

// Looks in the folder of every app installed in the apps folder for this
// user's processes that this run did not start: an earlier run of the
// program opened them and they outlived it. Those apps count as open from
// then on (listed, not opened twice, stopped by `encerrar`) until nothing
// runs from their folder. Looks at most once per VALIDADE_DA_VARREDURA.
void reconhecer_abertos();
// Lets the next `reconhecer_abertos` look at once, however recent the last
// look was (for tests).
void _olhar_de_novo();

// Frees the app's folder before it is replaced or removed: stops the app as
// `encerrar` does, whoever started it, then checks that nothing runs from
// the folder any more. Throws ZavudivError (MSG_NAO_FECHOU) when something
// still does, so the caller refuses instead of pulling the folder from
// under a running program.
void parar_para_trocar(const std::string& app_id);

// Shows the folder of an installed app in the file manager. Throws ZavudivError.
void abrir_pasta(const std::string& app_id);

// Stops the app: releases its web server, closes its app window, ends the
// process this run started for it with its whole process group (asked to
// end, what is left killed after 6 s), and, for an app installed in the apps
// folder, every process that runs from the app's folder (also those of an
// earlier run, and helpers that left the group). True when at least one process was told to stop.
// Never fails; logs nothing.
bool encerrar(const std::string& app_id);

// Releases the app's web server, if it has one. Processes are not touched and
// an open app window stays open.
void fechar(const std::string& app_id);

// ---- The parts, open to tests ----

// The app's port from its entry's "porta": a whole number or a numeric text in
// 1..65535. Absent, null, empty, 0 or anything else: none.
std::optional<int> _porta(const Json& app);

// Serves the folder of the web app's entry page on the app's port and opens
// the page (or the panel bridge) in an app window.
Json _abrir_web(const Json& app, const fs::path& pagina);

// The bridge that signs the web panel in from the session token: the bridge
// page and the panel address, when the entry page points to a page of the
// panel and someone is signed in.
std::optional<std::pair<std::string, std::string>> _ponte_do_painel(const fs::path& pagina, const std::string& nome);

// The bridge page itself. The name, token and path are escaped.
std::string _pagina_da_ponte(const std::string& nome, const std::string& token, const std::string& caminho);

// Removes the app's server from the table, then stops it.
void _fechar_web(const std::string& app_id);

// The program and arguments that open an installed file. Throws ZavudivError.
std::vector<std::string> _comando(const Json& app, const fs::path& arquivo);

// An interpreter for a script whose entry names none: a "python" folder beside
// the script or one level up, then the search path.
std::optional<fs::path> _python_ao_lado(const fs::path& script);

// The options that detach a started process, with `pasta` as working folder.
plataforma::Desatrelado _desatrelado(const fs::path& pasta);

// True once something accepts connections on 127.0.0.1:`porta`; false after
// `limite` seconds without.
bool _esperar_porta(int porta, double limite = ESPERA_DO_PAINEL);

// This user's processes whose executable or working folder lies in `pasta`
// (never the program itself), and the end of one of them by id.
std::vector<long> _processos_na_pasta(const fs::path& pasta);
void _encerrar_pid(long pid);

// The request handler of the web-app servers: the files under one folder,
// for GET and HEAD, with "index.html" for a folder, a content type from the
// file name, and 404 for what is missing or lies outside the folder. It
// writes no log line.
class Silencioso {
 public:
  explicit Silencioso(fs::path raiz);
  void operator()(const httplib::Request& pedido, httplib::Response& resposta) const;

 private:
  fs::path raiz_;
};

// The content type served for a file name.
std::string _tipo_do_arquivo(const fs::path& caminho);

}  // namespace zavudiv::lancador
