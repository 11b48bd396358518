// The start of the program: command line, instance guard, the local API
// server on its background thread, the background services, and the hand-over
// to the main window (or the browser).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json.h"

namespace zavudiv::inicio {

inline constexpr const char* WINDOW_TITLE = "Zavudiv";
inline constexpr int MIN_LARGURA = 1024;
inline constexpr int MIN_ALTURA = 700;

struct Opcoes {
  bool browser = false;
  int port = 0;
  bool segunda_tentativa = false;
};

// Parses the arguments (without the program name). On "-h"/"--help" or a
// usage error it writes what it must and returns nullopt with `codigo` set to
// the exit code (0 or 2).
std::optional<Opcoes> ler_linha_de_comando(const std::vector<std::string>& argv, int& codigo);

// Builds the application on the calling thread, binds 127.0.0.1:`port` and
// serves it from a background thread; returns without waiting for the
// serving loop. False when the port could not be bound (another program holds
// it): then no thread is started.
bool start_server(int port);

// True as soon as something accepts TCP connections on 127.0.0.1:`port`.
bool wait_until_up(int port, double timeout = 15.0);

// True when this process now holds the one-program-per-user guard; on false
// it has already asked the running program to present its window. Throws
// when the guard can be neither taken nor found held (see
// plataforma::instancia_unica): such a start must not run.
bool _single_instance_guard();
bool _single_instance_guard_silencioso();
// How long a later start waits for the running program's answer.
inline constexpr double SEGUNDOS_DO_PEDIDO = 5.0;
// Requests to show the page that come closer together than this open the
// browser once.
inline constexpr double INTERVALO_ENTRE_ABERTURAS = 2.0;
// The running program's answer to a later start's request ("mostrar" or
// "endereco"): its page's address; "" for a request it does not know.
std::string _atender_outra_partida(const std::string& pedido, int port);
// Presents the main window and raises it; false when there is none.
bool _apresentar_janela_principal();
// The arguments of the relaunch after a window failure.
std::vector<std::string> _argumentos_da_segunda_tentativa();

// The whole start; the result is the process exit code.
int main(const std::vector<std::string>& argv);

// What native mode does once the server answers: open the main window, or
// report, relaunch once and fall back to the default browser. Yields the exit
// code (always 0).
int sequencia_da_janela(int port, bool segunda_tentativa);

// --- The native window's steps, each usable on its own.

inline constexpr int LARGURA_DA_JANELA = 1180;
inline constexpr int ALTURA_DA_JANELA = 800;
// The toolkit's log records that carry this text are dropped: they are noise
// of the page's bridge to the program, not faults.
inline constexpr const char* RUIDO_DO_LOG = "Error while processing window.native";
// The failure report's path on the account server, and its time limit.
inline constexpr const char* CAMINHO_DO_RELATORIO = "/auth/erro-pc";
inline constexpr long SEGUNDOS_DO_RELATORIO = 6;

// A window failure as it is logged and reported: the name of its error type,
// its message, and the longer diagnostic text (where in the start it failed).
struct Falha {
  std::string tipo;
  std::string mensagem;
  std::string diagnostico;
};

bool _webview2_instalado();
// The installed WebView2 version, "ausente", or "-" where there is none.
std::string _versao_webview2();
// Installs WebView2 when absent, or always with `forcar`; never fails.
void _garantir_webview2(bool forcar);
// Removes the internet zone mark from the program's own files; never fails.
void _liberar_marca_de_internet();
// The body of the failure report for attempt `tentativa` (1 or 2).
Json _corpo_do_relatorio(const Falha& falha, int tentativa);
// Sends the failure report to the account server in use (ZAVUDIV_AUTH_URL
// when set, else the built-in address), the one that issued the session
// token it carries; never fails.
void _relatar_falha_janela(const Falha& falha, int tentativa);
// Runs the program's own executable again with "--segunda-tentativa" in
// place of this process; comes back (false) only when that could not be done.
bool _abrir_de_novo();
// The information box's text of the browser fallback. On Windows it advises
// installing WebView2 only when `webview2_ausente`: with the runtime there,
// that advice would send the user after the wrong fix.
std::string _texto_da_caixa(const std::string& endereco, const std::string& motivo, bool windows = true,
                            bool webview2_ausente = true);

// Redirections for tests and benchmarks only: the program itself never sets
// them and reads none of them from its input. Empty fields keep the built-in
// behaviour.
struct AjustesDeTeste {
  std::filesystem::path modulo_de_janela;     // instead of the one beside the executable
  std::filesystem::path executavel;           // what the relaunch starts
  std::function<void()> ao_carregar_janela;   // the main window's first page has loaded
};
void _ajustar_para_testes(AjustesDeTeste ajustes);

}  // namespace zavudiv::inicio
