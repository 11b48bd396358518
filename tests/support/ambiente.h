// Shared test fixtures: a private data folder per test, and small helpers.
#pragma once

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "config.h"

namespace zavudiv::teste {

namespace fs = std::filesystem;

// A fresh temporary folder that becomes LOCALAPPDATA, HOME and
// XDG_CONFIG_HOME for the test, so that nothing touches the real profile.
// Removed afterwards, when the account server address and the development
// catalog are also put back to their defaults.
class AmbienteTemporario : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Points the account client at `url` (as ZAVUDIV_AUTH_URL does).
  void apontar_conta(const std::string& url);
  // Points it at a loopback port where nothing listens: no account server.
  void sem_servidor_de_contas();
  // Uses `caminho` as the development catalog, with the library memory
  // forgotten.
  void usar_catalogo(const fs::path& caminho);

  fs::path raiz_teste;    // the temporary folder itself
  fs::path local;         // LOCALAPPDATA
  fs::path dados() const;  // LOCALAPPDATA/Zavudiv
};

// The message of the `Erro` that `f` throws; "(nenhum erro)" when it returns.
// Any other exception goes on to the test, which then fails.
template <class Erro = ZavudivError, class F>
std::string mensagem_de(F&& f) {
  try {
    f();
  } catch (const Erro& e) {
    return e.what();
  }
  return "(nenhum erro)";
}

// Every path under a folder, as relative UTF-8 text with "/" between names
// on every system, links not followed: what a step wrote, or left behind.
std::set<std::string> conteudo_de(const fs::path& pasta);

// Creates a unique empty folder under the system's temporary folder.
fs::path pasta_unica(const std::string& prefixo);

// Sets the modification time of a file or folder to `quanto` ago. The
// Windows C++ runtime of this build cannot set it on a folder, so there the
// system sets it.
void envelhecer(const fs::path& caminho, std::chrono::seconds quanto);

std::string ler_texto(const fs::path& caminho);
void gravar_texto(const fs::path& caminho, const std::string& texto);

// Where the built programs are (the zavudiv executable, the dev server).
fs::path pasta_dos_binarios();

// Lets every account of the computer change `caminho` (a folder: create,
// rename and delete entries in it; a file: write it), and only it, not what
// is inside.
void abrir_a_todos(const fs::path& caminho);

// Why this system cannot show a planted symbolic link here ("" when it can).
std::string sem_links_simbolicos();

// The file name the build gives the program `nome`: "nome.exe" on Windows.
inline std::string programa(const std::string& nome) {
#ifdef _WIN32
  return nome + ".exe";
#else
  return nome;
#endif
}

}  // namespace zavudiv::teste
