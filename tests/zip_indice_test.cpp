// The package's table of contents read through byte ranges, the plan against
// an installed folder, and the writing of fetched entries, on real archives
// made here with libzip (and patched where a lie is needed).
#include "zip_indice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <tuple>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "plataforma/caminho.h"
#include "support/ambiente.h"
#include "zip_de_teste_delta.h"

namespace zavudiv::zip_indice {
namespace {

using teste::ArquivoDeZip;
using teste::criar_zip_delta;
using teste::ler_tudo;

// Reads ranges of a file and notes each one asked for.
struct Leitor {
  std::string bytes;
  std::vector<std::pair<std::int64_t, std::int64_t>> pedidos;
  LerFaixa funcao() {
    return [this](std::int64_t de, std::int64_t n) {
      pedidos.emplace_back(de, n);
      if (de < 0 || de + n > static_cast<std::int64_t>(bytes.size())) throw std::runtime_error("fora do pacote");
      return bytes.substr(static_cast<std::size_t>(de), static_cast<std::size_t>(n));
    };
  }
};

std::uint32_t le32(const std::string& b, std::size_t p) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[p]) | (static_cast<unsigned char>(b[p + 1]) << 8) |
                                    (static_cast<unsigned char>(b[p + 2]) << 16) |
                                    (static_cast<std::uint32_t>(static_cast<unsigned char>(b[p + 3])) << 24));
}

void poe32(std::string& b, std::size_t p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[p + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

void poe16(std::string& b, std::size_t p, std::uint16_t v) {
  b[p] = static_cast<char>(v & 0xff);
  b[p + 1] = static_cast<char>(v >> 8);
}

// Offset of the central directory entry of `nome`.
std::size_t entrada_central(const std::string& z, const std::string& nome) {
  const std::string sig("PK\x01\x02", 4);
  for (std::size_t p = z.find(sig); p != std::string::npos; p = z.find(sig, p + 4)) {
    const std::size_t n = static_cast<unsigned char>(z[p + 28]) | (static_cast<unsigned char>(z[p + 29]) << 8);
    if (z.compare(p + 46, n, nome) == 0 && n == nome.size()) return p;
  }
  throw std::runtime_error("entrada nao achada: " + nome);
}

class ZipIndice : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    zip = raiz_teste / "pacote.zip";
  }
  fs::path zip;

  Indice indice_de(const std::string& bytes, Leitor* leitor = nullptr) {
    Leitor local;
    Leitor& l = leitor ? *leitor : local;
    l.bytes = bytes;
    return ler_indice(static_cast<std::int64_t>(bytes.size()), l.funcao());
  }

  const Entrada& achar(const Indice& i, const std::string& nome) {
    for (const Entrada& e : i.entradas) {
      if (e.nome == nome) return e;
    }
    throw std::runtime_error("sem " + nome);
  }

  // Extracts entry `nome` from the archive's bytes the way an update does:
  // the range of the entry alone, put in a file, then written out.
  std::string extrair(const std::string& bytes, const Indice& indice, const std::string& nome) {
    const Entrada& e = achar(indice, nome);
    const fs::path faixa = raiz_teste / "faixa.bin";
    std::ofstream(faixa, std::ios::binary | std::ios::trunc)
        << bytes.substr(static_cast<std::size_t>(e.deslocamento), static_cast<std::size_t>(e.fim - e.deslocamento));
    std::ifstream f(faixa, std::ios::binary);
    const std::int64_t dados = inicio_dos_dados(e, f, e.deslocamento);
    const fs::path destino = raiz_teste / "saida.bin";
    gravar_entrada(e, f, dados, destino);
    return ler_tudo(destino);
  }
};

TEST_F(ZipIndice, ReadsStoredAndDeflatedEntriesAsLibzipWroteThem) {
  const std::string grande = teste::conteudo_compressivel(300000, 3);
  criar_zip_delta(zip, {{"bin/app", "#!/bin/sh\necho oi\n", S_IFREG | 0755, false},
                        {"dados/grande.txt", grande, 0, true},
                        {"dados/", "", 0, false},
                        {"vazio.txt", "", 0, false},
                        {"guardado.bin", teste::conteudo_aleatorio(5000, 9), 0, false}});
  const std::string bytes = ler_tudo(zip);
  Leitor leitor;
  const Indice indice = indice_de(bytes, &leitor);
  // A small archive's directory comes with the first read of the end.
  EXPECT_EQ(leitor.pedidos.size(), 1u);
  ASSERT_EQ(indice.entradas.size(), 5u);
  EXPECT_EQ(achar(indice, "dados/grande.txt").metodo, METODO_DEFLATE);
  EXPECT_LT(achar(indice, "dados/grande.txt").comprimido, 300000);
  EXPECT_EQ(achar(indice, "guardado.bin").metodo, METODO_GUARDADO);
  EXPECT_TRUE(achar(indice, "dados/").pasta);
  EXPECT_EQ(achar(indice, "bin/app").modo & 0777, 0755u);

  // What libzip itself says about each entry.
  int erro = 0;
  zip_t* z = zip_open(zip.string().c_str(), ZIP_RDONLY, &erro);
  ASSERT_NE(z, nullptr);
  for (const Entrada& e : indice.entradas) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat(z, e.nome.c_str(), 0, &st), 0) << e.nome;
    EXPECT_EQ(e.crc32, st.crc) << e.nome;
    EXPECT_EQ(e.tamanho, static_cast<std::int64_t>(st.size)) << e.nome;
    EXPECT_EQ(e.comprimido, static_cast<std::int64_t>(st.comp_size)) << e.nome;
  }
  zip_discard(z);

  EXPECT_EQ(extrair(bytes, indice, "dados/grande.txt"), grande);
  EXPECT_EQ(extrair(bytes, indice, "guardado.bin"), teste::conteudo_aleatorio(5000, 9));
  EXPECT_EQ(extrair(bytes, indice, "vazio.txt"), "");
  // Ranges tile the archive up to the directory, with no overlap.
  std::vector<std::pair<std::int64_t, std::int64_t>> trechos;
  for (const Entrada& e : indice.entradas) trechos.emplace_back(e.deslocamento, e.fim);
  std::sort(trechos.begin(), trechos.end());
  EXPECT_EQ(trechos.front().first, 0);
  for (std::size_t i = 1; i < trechos.size(); ++i) EXPECT_EQ(trechos[i].first, trechos[i - 1].second);
  EXPECT_EQ(trechos.back().second, indice.inicio_do_diretorio);
}

TEST_F(ZipIndice, Zip64WithMoreThan65535Entries) {
  std::vector<teste::ArquivoDeZip> arquivos;
  constexpr int N = 65600;
  arquivos.reserve(N);
  for (int i = 0; i < N; ++i) arquivos.push_back({"f/" + std::to_string(i), std::to_string(i * 7), 0, false});
  criar_zip_delta(zip, arquivos);
  const std::string bytes = ler_tudo(zip);
  // The end record can only say "more than it can count".
  const std::size_t eocd = bytes.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(eocd, std::string::npos);
  ASSERT_EQ(static_cast<unsigned char>(bytes[eocd + 10]) | (static_cast<unsigned char>(bytes[eocd + 11]) << 8), 0xffff);

  Leitor leitor;
  const Indice indice = indice_de(bytes, &leitor);
  ASSERT_EQ(indice.entradas.size(), static_cast<std::size_t>(N));
  // The directory (over 3 MB) is fetched once more, and only what the first
  // read lacked.
  ASSERT_EQ(leitor.pedidos.size(), 2u);
  EXPECT_EQ(leitor.pedidos[1].first, indice.inicio_do_diretorio);
  EXPECT_LE(leitor.pedidos[1].first + leitor.pedidos[1].second, leitor.pedidos[0].first);
  EXPECT_EQ(extrair(bytes, indice, "f/65599"), std::to_string(65599 * 7));
  EXPECT_EQ(extrair(bytes, indice, "f/0"), "0");
}

TEST_F(ZipIndice, DirectorySpreadOverTwoPartsIsReadThroughTheDeclaredSizes) {
  std::vector<teste::ArquivoDeZip> arquivos;
  for (int i = 0; i < 3000; ++i) arquivos.push_back({"arq" + std::to_string(i) + ".txt", "x" + std::to_string(i), 0, false});
  criar_zip_delta(zip, arquivos);
  const std::string bytes = ler_tudo(zip);
  Leitor l;
  const Indice direto = indice_de(bytes, &l);
  // Cut in the middle of the directory.
  const std::int64_t corte = direto.inicio_do_diretorio + (static_cast<std::int64_t>(bytes.size()) - direto.inicio_do_diretorio) / 2;
  const std::vector<std::string> partes{bytes.substr(0, static_cast<std::size_t>(corte)),
                                        bytes.substr(static_cast<std::size_t>(corte))};
  const std::vector<std::int64_t> tamanhos{static_cast<std::int64_t>(partes[0].size()),
                                           static_cast<std::int64_t>(partes[1].size())};
  int pedidos_em_duas = 0;
  LerFaixa ler = [&](std::int64_t de, std::int64_t n) {
    std::string r;
    const auto ps = pedacos(tamanhos, de, n);
    if (ps.size() > 1) ++pedidos_em_duas;
    for (const Pedaco& p : ps) r += partes[static_cast<std::size_t>(p.parte - 1)].substr(static_cast<std::size_t>(p.de), static_cast<std::size_t>(p.n));
    return r;
  };
  const Indice indice = ler_indice(static_cast<std::int64_t>(bytes.size()), ler);
  EXPECT_GE(pedidos_em_duas, 1);
  ASSERT_EQ(indice.entradas.size(), direto.entradas.size());
  for (std::size_t i = 0; i < indice.entradas.size(); ++i) {
    EXPECT_EQ(indice.entradas[i].nome, direto.entradas[i].nome);
    EXPECT_EQ(indice.entradas[i].crc32, direto.entradas[i].crc32);
    EXPECT_EQ(indice.entradas[i].deslocamento, direto.entradas[i].deslocamento);
  }
}

TEST(ZipIndicePedacos, SplitsARangeByTheDeclaredPartSizes) {
  struct Caso {
    std::vector<std::int64_t> tamanhos;
    std::int64_t de, n;
    std::vector<std::tuple<int, std::int64_t, std::int64_t>> esperado;
  };
  const std::vector<Caso> casos{
      {{10, 10, 10}, 0, 10, {{1, 0, 10}}},
      {{10, 10, 10}, 5, 10, {{1, 5, 5}, {2, 0, 5}}},
      {{10, 10, 10}, 9, 12, {{1, 9, 1}, {2, 0, 10}, {3, 0, 1}}},
      {{10, 10, 10}, 29, 1, {{3, 9, 1}}},
      {{10, 10, 10}, 20, 0, {}},
  };
  for (const Caso& c : casos) {
    const auto r = pedacos(c.tamanhos, c.de, c.n);
    ASSERT_EQ(r.size(), c.esperado.size()) << c.de << "+" << c.n;
    for (std::size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(r[i].parte, std::get<0>(c.esperado[i]));
      EXPECT_EQ(r[i].de, std::get<1>(c.esperado[i]));
      EXPECT_EQ(r[i].n, std::get<2>(c.esperado[i]));
    }
  }
  EXPECT_THROW(pedacos({10, 10}, 15, 6), IndiceInvalido);  // past the end
  EXPECT_THROW(pedacos({10, 0, 10}, 5, 10), IndiceInvalido);  // a part without size
}

// Archives that must not be read: each is a small honest one with one lie.
TEST_F(ZipIndice, RefusesWhatDoesNotParseOrCannotBeHandled) {
  criar_zip_delta(zip, {{"a.txt", "conteudo a", 0, false}, {"b.txt", teste::conteudo_compressivel(2000, 1), 0, true}});
  const std::string honesto = ler_tudo(zip);
  ASSERT_NO_THROW(indice_de(honesto));
  const std::size_t eocd = honesto.rfind(std::string("PK\x05\x06", 4));
  struct Caso {
    const char* nome;
    std::function<void(std::string&)> mentir;
  };
  const std::vector<Caso> casos{
      {"cifrado", [&](std::string& z) { poe16(z, entrada_central(z, "a.txt") + 8, 1); }},
      {"metodo bzip2", [&](std::string& z) { poe16(z, entrada_central(z, "b.txt") + 10, 12); }},
      {"guardado com tamanhos diferentes", [&](std::string& z) { poe32(z, entrada_central(z, "a.txt") + 20, 3); }},
      {"nome duplicado", [&](std::string& z) { z[entrada_central(z, "b.txt") + 46] = 'a'; }},
      {"lixo depois do fim", [&](std::string& z) { z += "lixo"; }},
      {"diretorio em outro lugar", [&](std::string& z) { poe32(z, eocd + 16, le32(z, eocd + 16) - 1); }},
      {"entradas a mais", [&](std::string& z) { poe16(z, eocd + 8, 3); poe16(z, eocd + 10, 3); }},
      {"entradas a menos", [&](std::string& z) { poe16(z, eocd + 8, 1); poe16(z, eocd + 10, 1); }},
      {"sem registro final", [&](std::string& z) { z[eocd] = 'X'; }},
      {"assinatura central quebrada", [&](std::string& z) { z[entrada_central(z, "b.txt") + 2] = 9; }},
      {"deslocamento alem do diretorio",
       [&](std::string& z) { poe32(z, entrada_central(z, "a.txt") + 42, static_cast<std::uint32_t>(z.size())); }},
      {"entrada maior que o seu trecho", [&](std::string& z) { poe32(z, entrada_central(z, "b.txt") + 20, 1 << 20); }},
      {"pacote cortado", [&](std::string& z) { z = z.substr(0, z.size() / 2); }},
  };
  for (const Caso& c : casos) {
    std::string z = honesto;
    c.mentir(z);
    EXPECT_THROW(indice_de(z), IndiceInvalido) << c.nome;
  }
}

TEST_F(ZipIndice, RefusesNamesThatLeaveTheFolderOrClash) {
  const std::vector<std::pair<std::vector<teste::ArquivoDeZip>, bool>> casos{
      {{{"../fora.txt", "x", 0, false}}, false},
      {{{"a/../../fora.txt", "x", 0, false}}, false},
      {{{"/etc/fora.txt", "x", 0, false}}, false},
      {{{"a", "arquivo", 0, false}, {"a/b.txt", "dentro", 0, false}}, false},
      {{{"a/../b.txt", "fica dentro", 0, false}}, true},
      {{{"./c.txt", "fica dentro", 0, false}}, true},
  };
  for (const auto& [arquivos, aceito] : casos) {
    criar_zip_delta(zip, arquivos);
    const std::string bytes = ler_tudo(zip);
    if (aceito) {
      EXPECT_NO_THROW(indice_de(bytes)) << arquivos.back().nome;
    } else {
      EXPECT_THROW(indice_de(bytes), IndiceInvalido) << arquivos.back().nome;
    }
  }
}

TEST_F(ZipIndice, WritingAnEntryChecksItsSizeAndCrc) {
  const std::string texto = teste::conteudo_compressivel(50000, 5);
  criar_zip_delta(zip, {{"a.txt", texto, 0, true}, {"b.bin", "guardado", 0, false}});
  const std::string honesto = ler_tudo(zip);
  struct Caso {
    const char* nome;
    const char* entrada;
    std::size_t campo;  // offset inside the central entry
    std::uint32_t valor;
  };
  const std::vector<Caso> casos{
      {"CRC errado, deflate", "a.txt", 16, 0x12345678},
      {"CRC errado, guardado", "b.bin", 16, 0x12345678},
      {"tamanho menor que o real", "a.txt", 24, 1000},
      {"tamanho maior que o real", "a.txt", 24, 60000},
  };
  for (const Caso& c : casos) {
    std::string z = honesto;
    poe32(z, entrada_central(z, c.entrada) + c.campo, c.valor);
    const Indice indice = indice_de(z);
    EXPECT_THROW(extrair(z, indice, c.entrada), IndiceInvalido) << c.nome;
  }
  // A local header that names another file than the directory does.
  std::string z = honesto;
  const std::size_t local = z.find(std::string("PK\x03\x04", 4));
  z[local + 30] = 'X';
  EXPECT_THROW(extrair(z, indice_de(z), "a.txt"), IndiceInvalido);
  // Damaged deflate data.
  z = honesto;
  const Indice ok = indice_de(z);
  const Entrada& a = achar(ok, "a.txt");
  z[static_cast<std::size_t>(a.deslocamento + 30 + 5 + a.comprimido / 2)] ^= 0x55;
  EXPECT_THROW(extrair(z, indice_de(z), "a.txt"), IndiceInvalido);
}

TEST_F(ZipIndice, PlanKeepsWhatMatchesAndFetchesTheRest) {
  const fs::path instalado = raiz_teste / "instalado";
  fs::create_directories(instalado / "bin");
  fs::create_directories(instalado / "dados");
  auto escrever = [&](const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; };
  escrever(instalado / "bin/app", "igual");
  escrever(instalado / "mudou.txt", "versao 1 do texto");        // changed size
  escrever(instalado / "mesmo-tamanho.txt", "AAAA");              // same size, other bytes
  escrever(instalado / "antigo-nome.txt", "conteudo renomeado");  // renamed in the new version
  escrever(instalado / "removido.txt", "sai na nova versao");
  escrever(instalado / "dados/salvo-pelo-app.db", "do usuario");
#ifndef _WIN32
  // Symbolic links: the Windows C++ runtime of this build cannot make them.
  fs::create_symlink(instalado / "bin/app", instalado / "link.txt");  // a link is never reused
#endif

  criar_zip_delta(zip, {{"bin/app", "igual", S_IFREG | 0755, true},
                        {"mudou.txt", "versao 2 do texto, maior", 0, true},
                        {"mesmo-tamanho.txt", "BBBB", 0, false},
                        {"novo-nome.txt", "conteudo renomeado", 0, true},
                        {"novo.txt", "so na nova", 0, false},
                        {"link.txt", "igual", 0, false},
                        {"dados/", "", 0, false}});
  const Indice indice = indice_de(ler_tudo(zip));
  const Plano plano = planejar(indice, {instalado});

  std::set<std::string> reusados, buscados;
  for (const auto& [i, origem] : plano.reusar) {
    reusados.insert(indice.entradas[i].nome);
    EXPECT_EQ(origem, instalado / indice.entradas[i].nome);
  }
  for (std::size_t i : plano.buscar) buscados.insert(indice.entradas[i].nome);
  EXPECT_EQ(reusados, (std::set<std::string>{"bin/app"}));
  EXPECT_EQ(buscados, (std::set<std::string>{"mudou.txt", "mesmo-tamanho.txt", "novo-nome.txt", "novo.txt", "link.txt"}));
  EXPECT_EQ(plano.pastas.size(), 1u);
  EXPECT_EQ(plano.extras, (std::vector<fs::path>{"antigo-nome.txt", "dados/salvo-pelo-app.db", "removido.txt"}));
  std::int64_t soma = 0;
  std::size_t nas_faixas = 0;
  for (const Faixa& f : plano.faixas) {
    soma += f.ate - f.de;
    nas_faixas += f.entradas.size();
  }
  EXPECT_EQ(plano.bytes_a_baixar, soma);
  EXPECT_EQ(nas_faixas, plano.buscar.size());

  // A second folder (what an interrupted attempt left) counts too, and an
  // unreadable installed file is fetched rather than trusted.
  const fs::path trabalho = raiz_teste / "trabalho";
  fs::create_directories(trabalho);
  escrever(trabalho / "novo.txt", "so na nova");
  escrever(trabalho / "mudou.txt", "versao 2 do texto, errada");  // right size? no: other bytes
  const Plano retomado = planejar(indice, {instalado, trabalho});
  bool novo_reusado = false;
  for (const auto& [i, origem] : retomado.reusar) {
    if (indice.entradas[i].nome == "novo.txt") novo_reusado = origem == trabalho / "novo.txt";
    EXPECT_NE(indice.entradas[i].nome, "mudou.txt");
  }
  EXPECT_TRUE(novo_reusado);
#ifndef _WIN32
  // A file its owner cannot read takes POSIX modes (and a user other than root).
  if (::geteuid() != 0) {
    fs::permissions(instalado / "bin/app", fs::perms::none);
    const Plano sem_leitura = planejar(indice, {instalado});
    EXPECT_TRUE(sem_leitura.reusar.empty());
  }
#endif
}

// Entry names are UTF-8 text. On Windows a path made straight from such text
// reads each byte as a character, so "ação" would be looked for as "aÃ§Ã£o":
// every installed file with such a name would be fetched again, and a file
// the app wrote under such a name would be reported under a garbled one.
TEST_F(ZipIndice, PlanFindsInstalledFilesWhoseNamesAreNotAscii) {
  const std::string pasta = "configura\xc3\xa7\xc3\xa3o";            // "configuração"
  const std::string arquivo = pasta + "/\xc3\xadndice \xe6\x97\xa5.txt";  // ".../índice 日.txt"
  const std::string do_app = "relat\xc3\xb3rio.txt";                   // "relatório.txt"
  const fs::path instalado = raiz_teste / "instalado";
  fs::create_directories(instalado / plataforma::caminho_do_texto(pasta));
  std::ofstream(instalado / plataforma::caminho_do_texto(arquivo), std::ios::binary) << "mesmo conteudo";
  std::ofstream(instalado / plataforma::caminho_do_texto(do_app), std::ios::binary) << "do usuario";

  criar_zip_delta(zip, {{arquivo, "mesmo conteudo", 0, true}, {"novo.txt", "novo", 0, false}});
  const Indice indice = indice_de(ler_tudo(zip));
  const Plano plano = planejar(indice, {instalado});

  ASSERT_EQ(plano.reusar.size(), 1u);
  EXPECT_EQ(indice.entradas[plano.reusar[0].first].nome, arquivo);
  EXPECT_EQ(plano.reusar[0].second, instalado / plataforma::caminho_do_texto(arquivo));
  ASSERT_EQ(plano.buscar.size(), 1u);
  EXPECT_EQ(indice.entradas[plano.buscar[0]].nome, "novo.txt");
  ASSERT_EQ(plano.extras.size(), 1u);
  EXPECT_EQ(plataforma::texto_generico_do_caminho(plano.extras[0]), do_app);
}

// A package of which only the end exists here: whatever lies before it
// reads as zeros. Notes every read, and refuses (as a server would time out,
// and without allocating it) a read larger than the directory's block.
struct PacoteVirtual {
  std::int64_t total = 0;
  std::string fim;  // the last fim.size() bytes
  std::vector<std::pair<std::int64_t, std::int64_t>> pedidos;
  LerFaixa funcao() {
    return [this](std::int64_t de, std::int64_t n) {
      pedidos.emplace_back(de, n);
      if (de < 0 || n < 0 || n > total - de) throw std::runtime_error("fora do pacote");
      if (n > BLOCO_DO_DIRETORIO) throw std::runtime_error("leitura de " + std::to_string(n) + " bytes de uma vez");
      std::string r(static_cast<std::size_t>(n), '\0');
      const std::int64_t base = total - static_cast<std::int64_t>(fim.size());
      for (std::int64_t i = std::max(de, base); i < de + n; ++i) {
        r[static_cast<std::size_t>(i - de)] = fim[static_cast<std::size_t>(i - base)];
      }
      return r;
    };
  }
};

void poe64(std::string& b, std::size_t p, std::uint64_t v) {
  poe32(b, p, static_cast<std::uint32_t>(v));
  poe32(b, p + 4, static_cast<std::uint32_t>(v >> 32));
}

// The last 98 bytes of a ZIP64 package of `total` bytes: its end record (56
// bytes), the locator (20) and the classic end record (22), which sends the
// reader to the first. By default the directory is empty and ends where
// the ZIP64 record starts.
struct FimZip64 {
  std::uint64_t tamanho_do_registro = 44;  // counts what follows its first 12 bytes
  std::uint64_t entradas = 0;
  std::uint64_t tamanho_do_diretorio = 0;
  std::optional<std::uint64_t> inicio_do_diretorio;  // default: right before the record

  std::string montar(std::int64_t total) const {
    const auto pos64 = static_cast<std::uint64_t>(total - 98);
    std::string b(98, '\0');
    poe32(b, 0, 0x06064b50);
    poe64(b, 4, tamanho_do_registro);
    poe16(b, 12, 45);
    poe16(b, 14, 45);
    poe64(b, 24, entradas);
    poe64(b, 32, entradas);
    poe64(b, 40, tamanho_do_diretorio);
    poe64(b, 48, inicio_do_diretorio.value_or(pos64 - tamanho_do_diretorio));
    poe32(b, 56, 0x07064b50);
    poe64(b, 64, pos64);
    poe32(b, 72, 1);
    poe32(b, 76, 0x06054b50);
    poe16(b, 84, 0xffff);
    poe16(b, 86, 0xffff);
    poe32(b, 88, 0xffffffffu);
    poe32(b, 92, 0xffffffffu);
    return b;
  }
};

// End records whose figures are lies that overflow a sum or a product, or
// that would have the reader fetch and hold whatever they claim. Each must be
// refused from the end records alone: nothing past the first read of the
// end is fetched.
TEST(ZipIndiceHostil, FiguresOfTheEndRecordsAreCheckedBeforeAnythingIsFetchedOrSized) {
  constexpr std::int64_t MAXIMO = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t TERA = 1LL << 40;
  struct Caso {
    const char* nome;
    std::int64_t total;
    FimZip64 fim;
  };
  const Caso casos[] = {
      {"entradas perto de 2^60 num diretorio pequeno", TERA, {44, 1ULL << 60, 46 * 10, {}}},
      {"entradas no maximo que o campo aceita", TERA, {44, static_cast<std::uint64_t>(MAXIMO / 2), 46 * 10, {}}},
      {"registro ZIP64 de tamanho 2^63 - 1", TERA, {static_cast<std::uint64_t>(MAXIMO), 1, 46, {}}},
      {"diretorio de 2 GiB", TERA, {44, 1000, 2ULL << 30, {}}},
      {"diretorio um byte acima do limite", TERA,
       {44, 1000, static_cast<std::uint64_t>(DIRETORIO_MAXIMO) + 1, {}}},
      {"entradas acima do limite", TERA,
       {44, static_cast<std::uint64_t>(ENTRADAS_MAXIMAS) + 1, 46 * static_cast<std::uint64_t>(ENTRADAS_MAXIMAS + 1), {}}},
      // 100 bytes before the directory hold at most three local headers.
      {"mais entradas do que cabem antes do diretorio", 100 + 46 * 100000 + 98, {44, 100000, 46 * 100000, 100}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    PacoteVirtual pacote;
    pacote.total = c.total;
    pacote.fim = c.fim.montar(c.total);
    EXPECT_THROW(ler_indice(pacote.total, pacote.funcao()), IndiceInvalido);
    ASSERT_EQ(pacote.pedidos.size(), 1u);
    EXPECT_EQ(pacote.pedidos[0].first + pacote.pedidos[0].second, c.total);
    EXPECT_LE(pacote.pedidos[0].second, FIM_MAXIMO);
  }
  // The same end records with no lie read as an empty package: each case
  // above is refused for its own figure.
  PacoteVirtual vazio;
  vazio.total = TERA;
  vazio.fim = FimZip64{}.montar(vazio.total);
  const Indice indice = ler_indice(vazio.total, vazio.funcao());
  EXPECT_TRUE(indice.entradas.empty());
  EXPECT_EQ(indice.inicio_do_diretorio, TERA - 98);
}

// A directory within the limits but larger than one block is fetched and
// read a block at a time, each byte of it once.
TEST_F(ZipIndice, ALargeDirectoryIsFetchedInBoundedBlocks) {
  std::vector<teste::ArquivoDeZip> arquivos;
  const std::string longo(150, 'n');
  for (int i = 0; i < 30000; ++i) arquivos.push_back({longo + std::to_string(i), "c" + std::to_string(i), 0, false});
  criar_zip_delta(zip, arquivos);
  const std::string bytes = ler_tudo(zip);
  Leitor leitor;
  const Indice indice = indice_de(bytes, &leitor);
  ASSERT_EQ(indice.entradas.size(), arquivos.size());
  const std::int64_t total = static_cast<std::int64_t>(bytes.size());
  const std::int64_t diretorio = total - indice.inicio_do_diretorio;
  ASSERT_GT(diretorio, BLOCO_DO_DIRETORIO + FIM_MAXIMO);
  // The end first, then the rest of the directory in order, block by block.
  ASSERT_GE(leitor.pedidos.size(), 3u);
  std::int64_t esperado_de = indice.inicio_do_diretorio;
  for (std::size_t i = 1; i < leitor.pedidos.size(); ++i) {
    EXPECT_EQ(leitor.pedidos[i].first, esperado_de);
    EXPECT_LE(leitor.pedidos[i].second, BLOCO_DO_DIRETORIO);
    esperado_de += leitor.pedidos[i].second;
  }
  EXPECT_EQ(esperado_de, leitor.pedidos[0].first);
  EXPECT_EQ(indice.entradas.back().nome, longo + "29999");
  EXPECT_EQ(extrair(bytes, indice, longo + "12345"), "c12345");
}

// Part sizes come from the catalog: offsets near 2^63 neither wrap nor reach
// a part that no offset can address.
TEST(ZipIndicePedacos, SizesNearTheLargestOffsetDoNotWrap) {
  constexpr std::int64_t MAXIMO = std::numeric_limits<std::int64_t>::max();
  const auto r = pedacos({MAXIMO - 100, MAXIMO}, MAXIMO - 110, 10);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].parte, 1);
  EXPECT_EQ(r[0].de, MAXIMO - 110);
  EXPECT_EQ(r[0].n, 10);
  // The second part starts past 2^63 - 101: its first bytes are still there.
  const auto duas = pedacos({MAXIMO - 100, MAXIMO}, MAXIMO - 110, 20);
  ASSERT_EQ(duas.size(), 2u);
  EXPECT_EQ(duas[1].parte, 2);
  EXPECT_EQ(duas[1].de, 0);
  EXPECT_EQ(duas[1].n, 10);
  EXPECT_THROW(pedacos({MAXIMO - 100, MAXIMO}, MAXIMO - 110, 120), IndiceInvalido);
  EXPECT_THROW(pedacos({1LL << 62, 1LL << 62, 1LL << 62}, (1LL << 62) + 5, 1LL << 62), IndiceInvalido);
  EXPECT_THROW(pedacos({10}, MAXIMO - 2, 5), IndiceInvalido);
}

TEST(ZipIndiceAgrupar, MergesNeighboursOnlyAcrossSmallGaps) {
  Indice indice;
  indice.inicio_do_diretorio = 10'000'000;
  // Four entries: two touching, one a small gap after, one far away.
  auto entrada = [](std::int64_t de, std::int64_t fim) {
    Entrada e;
    e.deslocamento = de;
    e.fim = fim;
    return e;
  };
  indice.entradas = {entrada(0, 1000), entrada(1000, 2000), entrada(2000 + LACUNA_MAXIMA, 3 * LACUNA_MAXIMA),
                     entrada(3 * LACUNA_MAXIMA + LACUNA_MAXIMA + 1, 5'000'000), entrada(5'000'000, 10'000'000)};
  // Given out of order; no two of these are close enough.
  const auto faixas = agrupar(indice, {3, 0, 2});
  ASSERT_EQ(faixas.size(), 3u);
  EXPECT_EQ(faixas[0].de, 0);
  EXPECT_EQ(faixas[0].ate, 1000);
  EXPECT_EQ(faixas[1].de, 2000 + LACUNA_MAXIMA);
  EXPECT_EQ(faixas[1].entradas, (std::vector<std::size_t>{2}));

  const auto juntas = agrupar(indice, {0, 1, 2});
  ASSERT_EQ(juntas.size(), 1u);  // the gap between 1 and 2 is exactly the limit
  EXPECT_EQ(juntas[0].ate, 3 * LACUNA_MAXIMA);
  EXPECT_EQ(juntas[0].entradas, (std::vector<std::size_t>{0, 1, 2}));

  const auto longe = agrupar(indice, {2, 3});
  EXPECT_EQ(longe.size(), 2u);  // one byte past the limit

  // A merged range stops growing at its cap; one entry alone may pass it.
  Indice grande;
  grande.entradas = {entrada(0, FAIXA_MAXIMA - 10), entrada(FAIXA_MAXIMA - 10, FAIXA_MAXIMA + 10),
                     entrada(FAIXA_MAXIMA + 10, 3 * FAIXA_MAXIMA)};
  const auto limitadas = agrupar(grande, {0, 1, 2});
  ASSERT_EQ(limitadas.size(), 3u);
  EXPECT_EQ(limitadas[2].ate - limitadas[2].de, 3 * FAIXA_MAXIMA - FAIXA_MAXIMA - 10);
}

}  // namespace
}  // namespace zavudiv::zip_indice
