// Shared test fixtures: a private data folder per test, and small helpers.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace zavudiv::teste {

namespace fs = std::filesystem;

// A fresh temporary folder that becomes LOCALAPPDATA, HOME and
// XDG_CONFIG_HOME for the test, so that nothing touches the real profile.
// Removed afterwards.
class AmbienteTemporario : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  fs::path raiz_teste;    // the temporary folder itself
  fs::path local;         // LOCALAPPDATA
  fs::path dados() const;  // LOCALAPPDATA/Zavudiv
};

// Creates a unique empty folder under the system's temporary folder.
fs::path pasta_unica(const std::string& prefixo);

std::string ler_texto(const fs::path& caminho);
void gravar_texto(const fs::path& caminho, const std::string& texto);

// Where the built programs are (the zavudiv executable, the dev server).
fs::path pasta_dos_binarios();

}  // namespace zavudiv::teste
