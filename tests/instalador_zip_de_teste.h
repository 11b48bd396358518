// Builds zip archives for the install tests with libzip, including entries
// no honest packer would write (names that climb out, absolute names,
// symbolic links) and Unix permission bits.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "plataforma/caminho.h"

namespace zavudiv::teste {

struct EntradaDeZip {
  std::string nome;      // as stored; a trailing "/" makes a folder entry
  std::string conteudo;  // for a link: the link's text
  unsigned modo = 0;     // Unix mode (type and permission bits); 0 = none stored
};

inline void criar_zip(const std::filesystem::path& caminho, const std::vector<EntradaDeZip>& entradas) {
  int erro = 0;
  // libzip takes a UTF-8 name on every system.
  zip_t* z = zip_open(plataforma::texto_do_caminho(caminho).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &erro);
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

inline std::string ler(const std::filesystem::path& caminho) {
  std::ifstream entrada(caminho, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(entrada), {});
}

// A zip whose directory and local headers declare `declarado` bytes for an
// entry that inflates to `real` bytes of zeros: the zip bomb. With equal
// sizes it is an honest archive.
inline std::string zip_com_tamanho_declarado(const std::filesystem::path& caminho, std::size_t real, std::uint32_t declarado) {
  criar_zip(caminho, {{"bin/editor", "#!/bin/sh\necho bomba\n", S_IFREG | 0755},
                             {"lixo.bin", std::string(real, '\0'), S_IFREG | 0644}});
  std::string z = ler(caminho);
  auto remendar = [&](const std::string& assinatura, std::size_t desloc_tamanho, std::size_t desloc_nome_len,
                      std::size_t desloc_nome) {
    for (std::size_t p = z.find(assinatura); p != std::string::npos; p = z.find(assinatura, p + 4)) {
      const auto nome_len = static_cast<unsigned char>(z[p + desloc_nome_len]) |
                            (static_cast<unsigned char>(z[p + desloc_nome_len + 1]) << 8);
      if (z.compare(p + desloc_nome, nome_len, "lixo.bin") != 0) continue;
      for (int i = 0; i < 4; ++i) z[p + desloc_tamanho + i] = static_cast<char>((declarado >> (8 * i)) & 0xff);
    }
  };
  remendar(std::string("PK\x01\x02", 4), 24, 28, 46);  // central directory
  remendar(std::string("PK\x03\x04", 4), 22, 26, 30);  // local header
  std::ofstream(caminho, std::ios::binary | std::ios::trunc) << z;
  return z;
}

}  // namespace zavudiv::teste
