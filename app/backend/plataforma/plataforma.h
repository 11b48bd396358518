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

// Single-instance guards. Off Windows there is no machine-wide mutex: every
// process is the only instance.
bool instancia_unica();
bool instancia_unica_silenciosa();
void focar_janela_existente();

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

// Blocks until the process receives SIGINT or SIGTERM.
void esperar_interrupcao();

}  // namespace zavudiv::plataforma
