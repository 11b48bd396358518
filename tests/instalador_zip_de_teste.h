// Builds zip archives for the install tests with libzip, including entries
// no honest packer would write (names that climb out, absolute names,
// symbolic links) and Unix permission bits.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace zavudiv::teste {

struct EntradaDeZip {
  std::string nome;      // as stored; a trailing "/" makes a folder entry
  std::string conteudo;  // for a link: the link's text
  unsigned modo = 0;     // Unix mode (type and permission bits); 0 = none stored
};

inline void criar_zip(const std::filesystem::path& caminho, const std::vector<EntradaDeZip>& entradas) {
  int erro = 0;
  zip_t* z = zip_open(caminho.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &erro);
  if (z == nullptr) throw std::runtime_error("zip_open");
  for (const auto& e : entradas) {
    zip_int64_t indice;
    if (!e.nome.empty() && e.nome.back() == '/') {
      indice = zip_dir_add(z, e.nome.substr(0, e.nome.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* fonte = zip_source_buffer(z, e.conteudo.data(), e.conteudo.size(), 0);
      if (fonte == nullptr) throw std::runtime_error("zip_source_buffer");
      indice = zip_file_add(z, e.nome.c_str(), fonte, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (indice < 0) zip_source_free(fonte);
    }
    if (indice < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(z));
    if (e.modo != 0) {
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(indice), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(e.modo) << 16);
    }
  }
  if (zip_close(z) != 0) throw std::runtime_error(std::string("zip_close: ") + zip_strerror(z));
}

}  // namespace zavudiv::teste
