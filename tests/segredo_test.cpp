// Secrets at rest: AES-256-GCM under the user's own key file.
#include "plataforma/segredo.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ambiente.h"

namespace zavudiv::plataforma {
namespace {

namespace fs = std::filesystem;

class Segredo : public teste::AmbienteTemporario {};

TEST_F(Segredo, IdaEVolta) {
  for (const std::string& dados : {std::string(), std::string("tok"), std::string(5000, 'x'),
                                  std::string("\0\xff\x01bytes", 8)}) {
    const std::string blob = proteger(dados);
#ifndef _WIN32
    // Nonce, sealed bytes and tag: the layout of the user's own key file's seal.
    EXPECT_EQ(blob.size(), 12 + dados.size() + 16);
#endif
    if (!dados.empty()) {
      EXPECT_EQ(blob.find(dados), std::string::npos);
    }
    EXPECT_EQ(revelar(blob), std::optional<std::string>(dados));
  }
  // a fresh nonce each time: the same bytes never seal the same way twice
  EXPECT_NE(proteger("igual"), proteger("igual"));
}

#ifndef _WIN32
// The key file and its modes exist only where the seal is the program's own;
// Windows keeps the key with the user's credentials.
TEST_F(Segredo, ChaveCriadaUmaVezSoParaOUsuarioForaDaPastaDeDados) {
  const fs::path arquivo = arquivo_da_chave_de_sessao();
  EXPECT_EQ(arquivo, raiz_teste / "home" / ".config" / "zavudiv" / "chave-da-sessao");
  EXPECT_FALSE(revelar(std::string(40, 'a')).has_value());
  EXPECT_FALSE(fs::exists(arquivo)) << "abrir nao cria chave";

  const std::string blob = proteger("segredo");
  struct stat info {};
  ASSERT_EQ(::stat(arquivo.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  ASSERT_EQ(::stat(arquivo.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const std::string chave = teste::ler_texto(arquivo);
  proteger("outro");
  EXPECT_EQ(teste::ler_texto(arquivo), chave) << "a chave nao muda";
  EXPECT_EQ(revelar(blob), std::optional<std::string>("segredo"));
  // no temporary files left beside it
  EXPECT_EQ(std::distance(fs::directory_iterator(arquivo.parent_path()), fs::directory_iterator()), 1);
}
#endif

TEST_F(Segredo, BlobAlteradoOuDeOutraChaveNaoAbre) {
  const std::string blob = proteger("token-de-sessao");
  for (std::size_t i : {std::size_t{0}, std::size_t{11}, std::size_t{12}, blob.size() - 1}) {
    std::string alterado = blob;
    alterado[i] = static_cast<char>(alterado[i] ^ 0x01);
    EXPECT_EQ(revelar(alterado), std::nullopt) << "byte " << i;
  }
  EXPECT_EQ(revelar(blob.substr(0, blob.size() - 1)), std::nullopt);
  EXPECT_EQ(revelar(blob.substr(0, 27)), std::nullopt);
  EXPECT_EQ(revelar(""), std::nullopt);

#ifndef _WIN32
  // Another user's key: the key file's place follows XDG_CONFIG_HOME.
  setenv("XDG_CONFIG_HOME", (raiz_teste / "outro").c_str(), 1);
  EXPECT_EQ(revelar(blob), std::nullopt);
  proteger("cria a chave do outro");
  EXPECT_EQ(revelar(blob), std::nullopt);
#endif
}

#ifndef _WIN32
// The key file and its modes exist only where the seal is the program's own.
TEST_F(Segredo, ChaveDanificadaETrocadaAoProteger) {
  const std::string blob = proteger("x");
  const fs::path arquivo = arquivo_da_chave_de_sessao();
  teste::gravar_texto(arquivo, "curta");
  EXPECT_EQ(revelar(blob), std::nullopt);
  const std::string novo = proteger("y");
  EXPECT_EQ(fs::file_size(arquivo), 32u);
  EXPECT_EQ(revelar(novo), std::optional<std::string>("y"));
}

TEST_F(Segredo, ChaveAbertaDemaisVoltaA0600) {
  proteger("x");
  const fs::path arquivo = arquivo_da_chave_de_sessao();
  fs::permissions(arquivo, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  const std::string blob = proteger("y");
  EXPECT_EQ(revelar(blob), std::optional<std::string>("y"));
  struct stat info {};
  ASSERT_EQ(::stat(arquivo.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}
#endif

TEST_F(Segredo, PrimeirasProtecoesAoMesmoTempoUsamUmaSoChave) {
  // Many threads race to create the key; every blob must open afterwards.
  constexpr int N = 8;
  std::vector<std::string> blobs(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) {
    threads.emplace_back([i, &blobs] { blobs[static_cast<std::size_t>(i)] = proteger("t" + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < N; ++i) {
    EXPECT_EQ(revelar(blobs[static_cast<std::size_t>(i)]), std::optional<std::string>("t" + std::to_string(i)));
  }
}

#ifndef _WIN32
// The key file's folder follows XDG_CONFIG_HOME; Windows has no key file.
TEST_F(Segredo, SemPastaDeConfiguracaoUtilizavelProtegerFalha) {
  teste::gravar_texto(raiz_teste / "arquivo", "x");
  setenv("XDG_CONFIG_HOME", (raiz_teste / "arquivo").c_str(), 1);
  EXPECT_THROW(proteger("x"), std::runtime_error);
}
#endif

}  // namespace
}  // namespace zavudiv::plataforma
