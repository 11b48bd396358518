// What the native window's start needs from the system: the web-view runtime
// that Windows builds rely on (Microsoft Edge WebView2), the internet zone
// mark that Windows puts on downloaded files, and a few facts about the
// running program. Elsewhere these have fixed answers (see each function).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zavudiv::plataforma {

namespace fs = std::filesystem;

// True where the window is drawn by WebView2 (Windows only).
bool usa_webview2();

// The "pv" values of the WebView2 client keys that open and hold one, in the
// order machine (32-bit view), machine, user. Empty off Windows.
std::vector<std::string> versoes_webview2();

// Downloads Microsoft's WebView2 bootstrapper, checks its signature and runs
// it silently (at most 300 s). Throws std::runtime_error on any failure;
// off Windows it always throws, since there is nothing to install.
void instalar_webview2();

// Microsoft's official link to the evergreen WebView2 bootstrapper.
inline constexpr const char* WEBVIEW2_URL = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";
// The bootstrapper is under 2 MB: its whole download may take this long, so
// that a stalled link cannot hold the start, which waits for it before the
// window opens.
inline constexpr double SEGUNDOS_DO_DOWNLOAD_WEBVIEW2 = 60;
// Its silent run may take this long before it is stopped.
inline constexpr double SEGUNDOS_DO_INSTALADOR_WEBVIEW2 = 300;

// instalar_webview2 from `url`, saved as `destino` (replaced), with a time
// limit of `segundos_do_download` on the download.
void _instalar_webview2_de(const std::string& url, const fs::path& destino, double segundos_do_download);

// Why `arquivo` does not carry a valid Authenticode signature whose signing
// certificate is issued to "Microsoft Corporation"; empty when it does.
// Always a reason off Windows.
std::string _motivo_sem_assinatura_da_microsoft(const fs::path& arquivo);

// Deletes the internet zone mark (the "Zone.Identifier" stream) of one file.
// True when a mark was deleted; always false off Windows.
bool apagar_marca_de_internet(const fs::path& arquivo);

// True when the program runs from its packaged form (an executable with its
// runtime files beside it) rather than from a development build.
bool empacotado();

// The system's name and version, as "Linux 6.1.0-18-amd64" or
// "Windows 10.0.19045".
std::string sistema_e_versao();

// Full path of the running executable.
fs::path executavel();

// Shows an information box (caption `titulo`) and waits until the user
// closes it. Off Windows there is no such box: the text goes to standard
// error and the call returns at once.
void caixa_de_informacao(const std::string& titulo, const std::string& texto);

}  // namespace zavudiv::plataforma
