// Archives for the update and repair tests, made with libzip: each file
// stored or deflated as asked, with a Unix mode when given, and contents that
// either compress well or not at all.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace zavudiv::teste {

struct ArquivoDeZip {
  std::string nome;  // a trailing "/" makes a folder entry
  std::string conteudo;
  unsigned modo = 0;  // Unix mode; 0 = none stored
  bool deflate = false;
};

inline void criar_zip_delta(const std::filesystem::path& caminho, const std::vector<ArquivoDeZip>& arquivos) {
  int erro = 0;
  zip_t* z = zip_open(caminho.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &erro);
  if (z == nullptr) throw std::runtime_error("zip_open");
  for (const auto& a : arquivos) {
    zip_int64_t i;
    if (!a.nome.empty() && a.nome.back() == '/') {
      i = zip_dir_add(z, a.nome.substr(0, a.nome.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* fonte = zip_source_buffer(z, a.conteudo.data(), a.conteudo.size(), 0);
      if (fonte == nullptr) throw std::runtime_error("zip_source_buffer");
      i = zip_file_add(z, a.nome.c_str(), fonte, ZIP_FL_ENC_UTF_8);
      if (i < 0) zip_source_free(fonte);
      if (i >= 0) zip_set_file_compression(z, static_cast<zip_uint64_t>(i), a.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    if (i < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(z));
    if (a.modo != 0) {
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(a.modo) << 16);
    }
  }
  if (zip_close(z) != 0) throw std::runtime_error(std::string("zip_close: ") + zip_strerror(z));
}

inline std::string ler_tudo(const std::filesystem::path& caminho) {
  std::ifstream entrada(caminho, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(entrada), {});
}

// Bytes that do not compress: a changed byte shows wherever it lands.
inline std::string conteudo_aleatorio(std::size_t tamanho, unsigned semente) {
  std::mt19937 gerador(semente);
  std::string s(tamanho, '\0');
  for (auto& c : s) c = static_cast<char>(gerador() & 0xff);
  return s;
}

// Text-like bytes that deflate well, different for each seed.
inline std::string conteudo_compressivel(std::size_t tamanho, unsigned semente) {
  std::mt19937 gerador(semente);
  static const char* palavras[] = {"zavudiv ", "pacote ", "versao ", "arquivo ", "linha\n", "dados "};
  std::string s;
  s.reserve(tamanho);
  while (s.size() < tamanho) s += palavras[gerador() % 6];
  s.resize(tamanho);
  return s;
}

}  // namespace zavudiv::teste
