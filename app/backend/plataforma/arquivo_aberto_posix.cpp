#include "plataforma/arquivo_aberto.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <ctime>

namespace zavudiv::plataforma {

std::FILE* abrir_arquivo(const std::filesystem::path& caminho, const char* modo) {
  return std::fopen(caminho.c_str(), modo);
}

std::tm hora_local(std::time_t instante) {
  std::tm local{};
  localtime_r(&instante, &local);
  return local;
}

std::FILE* abrir_para_anexar(const std::filesystem::path& caminho) { return std::fopen(caminho.c_str(), "ae"); }

bool travar_para_anexar(std::FILE* arquivo) { return ::flock(::fileno(arquivo), LOCK_EX) == 0; }

void destravar_depois_de_anexar(std::FILE* arquivo) { ::flock(::fileno(arquivo), LOCK_UN); }

bool e_o_mesmo_arquivo(std::FILE* arquivo, const std::filesystem::path& caminho) {
  struct stat aberto{}, nomeado{};
  if (::fstat(::fileno(arquivo), &aberto) != 0 || ::stat(caminho.c_str(), &nomeado) != 0) return false;
  return aberto.st_dev == nomeado.st_dev && aberto.st_ino == nomeado.st_ino;
}

std::optional<std::uintmax_t> tamanho_do_aberto(std::FILE* arquivo) {
  struct stat info{};
  if (::fstat(::fileno(arquivo), &info) != 0 || info.st_size < 0) return std::nullopt;
  return static_cast<std::uintmax_t>(info.st_size);
}

}  // namespace zavudiv::plataforma
