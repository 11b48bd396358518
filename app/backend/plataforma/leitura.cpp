/*
 * Copies the file's raw bytes through a string stream, filling `saida` as the last step.
 */
#include "plataforma/leitura.h"

#include <fstream>
#include <sstream>

namespace zavudiv::plataforma {

bool ler_arquivo(const std::filesystem::path& caminho, std::string& saida) {
  std::ifstream entrada(caminho, std::ios::binary);
  if (!entrada) return false;
  std::ostringstream conteudo;
  conteudo << entrada.rdbuf();
  // An empty file sets failbit on `conteudo`, not here, so it still gives true.
  if (entrada.bad()) return false;
  saida = std::move(conteudo).str();
  return true;
}

}  // namespace zavudiv::plataforma
