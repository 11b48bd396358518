// The one place where the program touches the operating system. Each function
// has one implementation per system (posix.cpp here); the rest of the program
// calls these and never asks which system it runs on.
#pragma once

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavudiv::plataforma {

namespace fs = std::filesystem;

// "win32", "linux" or "darwin": the identifier written in the log banner.
const char* identificador();
bool e_windows();
bool e_macos();

// How a full folder path looks on this system, for the messages that ask for
// one: "D:\Zavudiv" on Windows, "/mnt/dados/Zavudiv" on Linux.
const char* exemplo_de_pasta_completa();

// Where the user removes a program installed by other means, as it follows
// "Remova pelo" in a message: "painel de aplicativos do Windows" on Windows,
// "gerenciador de pacotes do sistema" on Linux.
const char* onde_remover_programas();

// The user's home folder ($HOME, else the password database).
fs::path pasta_pessoal();

// The user's configuration folder: $XDG_CONFIG_HOME, else ~/.config.
fs::path pasta_de_configuracao();

// Folder that holds the running executable.
fs::path pasta_do_executavel();

// Value of an environment variable; nullopt when it is not set.
std::optional<std::string> variavel(const char* nome);

// Free bytes of the volume that holds `pasta`. Throws std::filesystem_error.
std::uintmax_t espaco_livre(const fs::path& pasta);

// One program per user. The guard belongs to the data folder `dados`: on
// Linux an flock on the folder itself (where the file system has no locks on
// folders, on the file "zavudiv.instancia" in it), held until the process
// ends, so the kernel drops it however the process dies and a killed
// program never blocks the next start; on Windows a named mutex of the
// user's session. True when this process now holds it, false while another
// running program does. Never waits. A process that already holds it (the
// guard survives the relaunch below) gets true again. A guard that can be
// neither taken nor found held is never taken for "no other program": that
// throws std::filesystem_error or std::system_error naming what could not be
// used.
bool instancia_unica(const fs::path& dados);
// The same test for the second attempt; it brings nothing forward either.
// After the relaunch it is true only once the run it replaced has ended.
bool instancia_unica_silenciosa(const fs::path& dados);

// The channel through which a later start reaches the running program, same
// user only (on Linux a Unix socket "zavudiv.canal" in the data folder, mode
// 0600, whose peers are checked by their uid; on Windows a named pipe of the
// user). The holder of the guard listens once, replacing whatever was left
// or put under the channel's name: each request runs `atender` on a
// background thread, and what it returns goes back as the answer. A request
// line must arrive whole within 2 s. Requests are short texts: "mostrar"
// (present the main window and raise it, or open the page in the browser
// where there is no window; answer the page's address) and "endereco"
// (answer the page's address only). False when the channel cannot be
// opened; the program then runs without it.
bool ouvir_outras_partidas(const fs::path& dados, std::function<std::string(const std::string& pedido)> atender);
// A later start's side: sends `pedido` to the running program and returns its
// answer; asks again while none came, and gives nullopt when none came
// within `segundos`.
std::optional<std::string> pedir_a_instancia(const fs::path& dados, const std::string& pedido, double segundos);

// Marks the work folder `pasta` as used by this process until it ends (a
// shared lock on "zavudiv.em-uso" there). Before that, when no other running
// program has it marked, runs `se_for_a_unica` while holding it alone, and
// returns true; false when another program uses the folder (or it cannot be
// marked), and then `se_for_a_unica` did not run. Two data folders may share
// one install root: this, not the instance guard, tells whether a clean-up
// of the folder can meet another program's work.
bool usar_pasta_de_trabalho(const fs::path& pasta, const std::function<void()>& se_for_a_unica);

// Replaces the running program with a new run of its own executable
// `executavel` given `argumentos` (without the program name), handing the
// instance guard over to it, so that no other start can come in between:
// on Linux an exec, which keeps the process id, the terminal and the
// standard streams, and whose new run starts serving only once the old one
// has let go of its servers and channel; where no such replacement exists,
// a child that inherits the console, the streams and the guard, after which
// this process ends at once with exit code 0, and the child waits for it to
// be gone before it serves. Returns only when it could not be done, throwing
// std::system_error.
[[noreturn]] void reiniciar_no_lugar(const fs::path& executavel, const std::vector<std::string>& argumentos);

// An exclusive lock on `arquivo` (created when missing) between processes,
// held while the object lives: flock on Linux, LockFileEx on Windows. Waits
// for it. Throws std::filesystem_error when the file cannot be opened.
class TravaDeArquivo {
 public:
  explicit TravaDeArquivo(const fs::path& arquivo);
  ~TravaDeArquivo();
  TravaDeArquivo(const TravaDeArquivo&) = delete;
  TravaDeArquivo& operator=(const TravaDeArquivo&) = delete;

 private:
  std::intptr_t alca_;
};

// True for an address that begins with "http://" or "https://" (in any
// case) followed by something, and holds no space or control character: the
// only kind of address the browser opener takes.
inline bool endereco_web(std::string_view endereco) {
  auto comeca = [&endereco](std::string_view prefixo) {
    if (endereco.size() <= prefixo.size()) return false;
    for (std::size_t i = 0; i < prefixo.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(endereco[i])) != prefixo[i]) return false;
    }
    return true;
  };
  if (!comeca("http://") && !comeca("https://")) return false;
  for (const unsigned char c : endereco) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Opens an address in the user's default browser without waiting for it.
// Returns false when no opener could be started, and opens nothing that is
// not an `endereco_web`.
bool abrir_no_navegador(const std::string& endereco);

// Opens a folder in the file manager without waiting for it.
bool abrir_pasta_no_gerenciador(const fs::path& pasta);

// Shows a saved file in the file manager without waiting for it: on Windows
// "explorer /select," with the file chosen in its folder, elsewhere its
// folder opened as abrir_pasta_no_gerenciador does.
bool mostrar_arquivo_no_gerenciador(const fs::path& arquivo);

// Writes a whole file atomically: a unique ".tmp" file in the same folder,
// fsync, rename over the target. On any failure the target keeps its previous
// content and the temporary file is removed; the failure is thrown as
// std::filesystem_error (an operating-system error).
void gravar_arquivo_atomico(const fs::path& alvo, std::string_view conteudo);
// The same through a temporary file of a fixed name (in the same folder),
// for files whose readers know that name. Two writers must not share it.
void gravar_arquivo_atomico(const fs::path& alvo, std::string_view conteudo, const fs::path& temporario);

// Fault injection for tests, in the manner of a fault-injecting environment:
// when set, each disk operation of `gravar_arquivo_atomico` asks the hook
// first ("abrir", "escrever", "fsync", "renomear") and fails with the errno it
// returns when that is not 0. Never set outside tests.
using InjetorDeFalhas = std::function<int(std::string_view operacao, const fs::path& caminho)>;
void definir_injetor_de_falhas(InjetorDeFalhas injetor);
// Asks the installed hook about one operation; 0 when there is none or it lets
// the operation through. For the other files of this layer.
int _falha_injetada(std::string_view operacao, const fs::path& caminho);

// Fills `buffer` with bytes from the system's secure random source. Throws
// std::runtime_error when the source fails.
void bytes_aleatorios(unsigned char* buffer, std::size_t tamanho);

// From here on SIGINT and SIGTERM (Ctrl+C, a closed console) no longer end
// the process at once: they end `esperar_interrupcao`, even one not yet
// begun. Called before the program says how to stop it, so that an
// interrupt right after that line is never lost.
void preparar_interrupcao();
// Blocks until the process receives SIGINT or SIGTERM (or `interromper`).
void esperar_interrupcao();
// Ends `esperar_interrupcao` as an interrupt would (any thread).
void interromper();

}  // namespace zavudiv::plataforma
