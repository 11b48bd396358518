// Updates that fetch only what changed, and the verification and repair of
// an installed app, end to end: the install worker against a loopback server
// that answers ranges, on real archives made by the tests.
#include <sys/stat.h>

#include <functional>
#include <map>
#include <vector>

#include "instalador_delta.h"

namespace zavudiv::instalador {
namespace {

using namespace teste_delta;

TEST_F(Delta, OneChangedFileFetchesOnlyItsEntry) {
  Arquivos v1 = versao_base();
  const std::string p1 = empacotar("1", v1);
  oferecer("1", p1);
  instalar_ok();
  ASSERT_EQ(arquivos_de(pasta()), v1);

  Arquivos v2 = v1;
  v2["texto/t7.txt"] = teste::conteudo_compressivel(41000, 77);
  const std::string p2 = empacotar("2", v2);
  oferecer("2", p2);
  servidor.zerar();
  instalar_ok();

  EXPECT_EQ(arquivos_de(pasta()), v2);
  EXPECT_EQ(versao_registrada(), "2");
  // Only ranges were asked for, and far less than the package: the end with
  // its directory, and the one entry.
  EXPECT_EQ(servidor.pedidos_sem_range.load(), 0);
  EXPECT_GT(servidor.pedidos_com_range.load(), 0);
  EXPECT_LT(servidor.enviados.load(), static_cast<long long>(p2.size()) / 5);
  // The work folder and the range file are gone.
  EXPECT_FALSE(fs::exists(config::temp_dir() / "editor-novo"));
  EXPECT_FALSE(fs::exists(config::temp_dir() / "editor.zip.faixa"));
  // The record now says where this version's package is.
  EXPECT_EQ(config::ler_registro()["editor"]["pacote"]["url"], servidor.url("editor-2"));
}

TEST_F(Delta, AddedRemovedRenamedAndSameSizeChangesAllLandExactly) {
  Arquivos v1 = versao_base();
  oferecer("1", empacotar("1", v1));
  instalar_ok();
  // The app wrote a file of its own: an update replaces the folder whole.
  teste::gravar_texto(pasta() / "dados/criado-pelo-app.db", "do usuario");

  Arquivos v2 = v1;
  v2.erase("dados/d3.bin");                                   // removed
  v2["dados/novo.bin"] = teste::conteudo_aleatorio(12345, 5);  // added
  v2["texto/renomeado.txt"] = v2["texto/t2.txt"];              // renamed
  v2.erase("texto/t2.txt");
  std::string mesmo = v1["dados/d5.bin"];                      // same size, one byte differs
  mesmo[20000] = static_cast<char>(mesmo[20000] ^ 0x01);
  v2["dados/d5.bin"] = mesmo;
  std::string texto = v1["texto/t9.txt"];                      // deflated, same size
  texto[100] = texto[100] == 'z' ? 'y' : 'z';
  v2["texto/t9.txt"] = texto;
  v2["bin/editor"] = "#!/bin/sh\necho v2\n";
  oferecer("2", empacotar("2", v2));
  servidor.zerar();
  instalar_ok();

  EXPECT_EQ(arquivos_de(pasta()), v2);
  EXPECT_EQ(servidor.pedidos_sem_range.load(), 0);
#ifndef _WIN32
  // The executable keeps its mode. Execution bits: POSIX file modes.
  EXPECT_NE(fs::status(pasta() / "bin/editor").permissions() & fs::perms::owner_exec, fs::perms::none);
#endif
}

TEST_F(Delta, PackageInPartsWithItsDirectoryAcrossTheCut) {
  Arquivos v1 = versao_base();
  const std::string p1 = empacotar("1", v1);
  oferecer("1", p1);
  instalar_ok();

  Arquivos v2 = v1;
  v2["dados/d0.bin"] = teste::conteudo_aleatorio(30000, 999);
  const std::string p2 = empacotar("2", v2);
  // Cut inside the central directory: both parts hold some of it.
  const std::size_t eocd = p2.rfind(std::string("PK\x05\x06", 4));
  const std::size_t cd = static_cast<unsigned char>(p2[eocd + 16]) | (static_cast<unsigned char>(p2[eocd + 17]) << 8) |
                         (static_cast<unsigned char>(p2[eocd + 18]) << 16);
  oferecer_em_partes("2", p2, cd + (eocd - cd) / 2, true);
  servidor.zerar();
  instalar_ok();
  EXPECT_EQ(arquivos_de(pasta()), v2);
  EXPECT_EQ(servidor.pedidos_sem_range.load(), 0);
  // The end, read across the two parts, and the one changed entry.
  EXPECT_LT(servidor.enviados.load(), zip_indice::FIM_MAXIMO + 31000);
}

// Every case where the shortcut cannot be trusted ends with the whole
// package downloaded and the right files in place.
TEST_F(Delta, FallsBackToTheWholePackageWhenTheShortcutCannotBeTrusted) {
  struct Caso {
    const char* nome;
    std::function<void(Delta&, const std::string& pacote)> preparar;
  };
  const std::vector<Caso> casos{
      {"servidor ignora ranges",
       [](Delta& t, const std::string& p) {
         t.servidor.ignorar_range = true;
         t.oferecer("2", p);
       }},
      {"partes sem tamanho", [](Delta& t, const std::string& p) { t.oferecer_em_partes("2", p, p.size() / 2, false); }},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    fs::remove_all(pasta());
    config::alterar_registro([](Json& r) { r.erase("editor"); });
    servidor.ignorar_range = false;
    Arquivos v1 = versao_base();
    oferecer("1", empacotar("1", v1));
    instalar_ok();

    Arquivos v2 = v1;
    v2["texto/t1.txt"] = teste::conteudo_compressivel(39999, 4242);
    const std::string p2 = empacotar("2", v2);
    c.preparar(*this, p2);
    servidor.zerar();
    instalar_ok();
    EXPECT_EQ(arquivos_de(pasta()), v2);
    EXPECT_EQ(versao_registrada(), "2");
    // The whole package came in the end.
    EXPECT_GE(servidor.enviados.load(), static_cast<long long>(p2.size()));
  }
}

// An installed file that is not a readable regular file is fetched like a
// changed one: its new bytes come from the package and are checked there.
TEST_F(Delta, AnInstalledFileThatCannotBeReadIsFetched) {
  Arquivos v1 = versao_base();
  oferecer("1", empacotar("1", v1));
  instalar_ok();
  fs::remove(pasta() / "dados/d1.bin");
  fs::create_directories(pasta() / "dados/d1.bin/x");
  Arquivos v2 = v1;
  v2["texto/t1.txt"] = teste::conteudo_compressivel(39999, 4242);
  const std::string p2 = empacotar("2", v2);
  oferecer("2", p2);
  servidor.zerar();
  instalar_ok();
  EXPECT_EQ(arquivos_de(pasta()), v2);
  EXPECT_EQ(servidor.pedidos_sem_range.load(), 0);
  EXPECT_LT(servidor.enviados.load(), static_cast<long long>(p2.size()) / 3);
}

// A directory that lies about an entry it makes the update fetch: the
// update either falls back or fails, and never puts wrong bytes in place.
TEST_F(Delta, ALyingDirectoryNeverInstallsWrongBytes) {
  struct Caso {
    const char* nome;
    std::size_t campo;  // offset in the central entry
    std::uint32_t valor;
  };
  const std::vector<Caso> casos{{"CRC errado", 16, 0xdeadbeef}, {"tamanho menor", 24, 100}, {"tamanho maior", 24, 50000}};
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    fs::remove_all(pasta());
    config::alterar_registro([](Json& r) { r.erase("editor"); });
    Arquivos v1 = versao_base();
    oferecer("1", empacotar("1", v1));
    instalar_ok();

    Arquivos v2 = v1;
    v2["texto/t4.txt"] = teste::conteudo_compressivel(40000, 4444);
    std::string p2 = empacotar("2", v2);
    const std::string sig("PK\x01\x02", 4);
    for (std::size_t p = p2.find(sig); p != std::string::npos; p = p2.find(sig, p + 4)) {
      if (p2.compare(p + 46, 12, "texto/t4.txt") != 0) continue;
      for (int i = 0; i < 4; ++i) p2[p + c.campo + i] = static_cast<char>((c.valor >> (8 * i)) & 0xff);
    }
    oferecer("2", p2);
    auto fim = instalar();
    ASSERT_TRUE(fim);
    const Arquivos agora = arquivos_de(pasta());
    if (fim->concluido.load()) {
      EXPECT_EQ(agora, v2);
    } else {
      EXPECT_TRUE(fim->erro().has_value());
      EXPECT_EQ(agora, v1);
      EXPECT_EQ(versao_registrada(), "1");
    }
    EXPECT_FALSE(fs::exists(config::temp_dir() / "editor-novo" / "texto/t4.txt"));
  }
}

TEST_F(Delta, VerifyReportsDamageAndRepairFetchesOnlyItKeepingTheAppsOwnFiles) {
  Arquivos v1 = versao_base();
  const std::string p1 = empacotar("1", v1);
  oferecer("1", p1);
  instalar_ok();

  fs::remove(pasta() / "texto/t3.txt");                                     // deleted
  fs::resize_file(pasta() / "dados/d2.bin", 100);                           // truncated
  std::string mexido = v1["dados/d6.bin"];
  mexido[5] = static_cast<char>(mexido[5] ^ 0x20);
  teste::gravar_texto(pasta() / "dados/d6.bin", mexido);                    // modified, same size
  teste::gravar_texto(pasta() / "dados/criado-pelo-app.db", "do usuario");  // the app's own
  fs::create_directories(pasta() / "cache");
  teste::gravar_texto(pasta() / "cache/x.tmp", "cache do app");

  servidor.zerar();
  const Json r = verificar_arquivos("editor");
  EXPECT_EQ(r["faltando"], Json::array({"texto/t3.txt"}));
  EXPECT_EQ(r["alterados"], Json::array({"dados/d2.bin", "dados/d6.bin"}));
  EXPECT_EQ(r["extras"], Json::array({"cache/x.tmp", "dados/criado-pelo-app.db"}));
  EXPECT_EQ(r["integro"], false);
  EXPECT_EQ(r["arquivos"], v1.size());
  EXPECT_EQ(servidor.pedidos_sem_range.load(), 0);

  servidor.zerar();
  reparar("editor");
  auto fim = esperar_fim_da_instalacao();
  ASSERT_TRUE(fim);
  ASSERT_FALSE(fim->erro().has_value()) << *fim->erro();
  Arquivos esperado = v1;
  esperado["dados/criado-pelo-app.db"] = "do usuario";
  esperado["cache/x.tmp"] = "cache do app";
  EXPECT_EQ(arquivos_de(pasta()), esperado);
  EXPECT_EQ(servidor.pedidos_sem_range.load(), 0);
  // The end of the package, then the ranges the verification counted
  // (neighbours closer than the merge gap come as one).
  EXPECT_EQ(servidor.enviados.load(), r["baixar"].get<long long>() + zip_indice::FIM_MAXIMO);
  EXPECT_LT(r["baixar"].get<long long>(), static_cast<long long>(p1.size()) * 3 / 4);
  EXPECT_EQ(versao_registrada(), "1");

  const Json depois = verificar_arquivos("editor");
  EXPECT_EQ(depois["integro"], true);
  EXPECT_EQ(depois["extras"], Json::array({"cache/x.tmp", "dados/criado-pelo-app.db"}));
}

TEST_F(Delta, RepairOfAnOlderVersionUsesThePackageTheRecordNames) {
  Arquivos v1 = versao_base();
  oferecer("1", empacotar("1", v1));
  instalar_ok();
  // The catalog moves on to version 2; the installed one is still 1.
  Arquivos v2 = v1;
  v2["bin/editor"] = "#!/bin/sh\necho v2\n";
  oferecer("2", empacotar("2", v2));
  fs::remove(pasta() / "dados/d9.bin");
  EXPECT_EQ(verificar_arquivos("editor")["faltando"], Json::array({"dados/d9.bin"}));
  reparar("editor");
  auto fim = esperar_fim_da_instalacao();
  ASSERT_TRUE(fim && fim->concluido.load());
  EXPECT_EQ(arquivos_de(pasta()), v1);
  EXPECT_EQ(versao_registrada(), "1");
}

TEST_F(Delta, AnOldRecordWithoutThePackageNoteStillReads) {
  Arquivos v1 = versao_base();
  oferecer("1", empacotar("1", v1));
  instalar_ok();
  config::alterar_registro([](Json& r) { r["editor"].erase("pacote"); });
  // Same version in the catalog: its package is the installed one.
  EXPECT_EQ(verificar_arquivos("editor")["integro"], true);
  // Another version offered: nothing says where the installed one's is.
  oferecer("2", empacotar("2", v1));
  EXPECT_EQ(teste::mensagem_de([] { verificar_arquivos("editor"); }), MSG_PACOTE_DESCONHECIDO);
  EXPECT_EQ(teste::mensagem_de([] { verificar_arquivos("outro"); }), MSG_NAO_INSTALADO_AQUI);
}

TEST_F(Delta, UpdatePreviewCountsTheRangesAndIsKeptForThatVersion) {
  Arquivos v1 = versao_base();
  oferecer("1", empacotar("1", v1));
  instalar_ok();
  // Installed and current: nothing to preview.
  EXPECT_TRUE(previa_da_atualizacao("editor")["baixar"].is_null());

  Arquivos v2 = v1;
  v2["dados/d4.bin"] = teste::conteudo_aleatorio(30000, 4);
  const std::string p2 = empacotar("2", v2);
  oferecer("2", p2);
  servidor.zerar();
  const Json previa = previa_da_atualizacao("editor");
  ASSERT_TRUE(previa["baixar"].is_number_integer());
  EXPECT_GT(previa["baixar"].get<std::int64_t>(), 30000);
  EXPECT_LT(previa["baixar"].get<std::int64_t>(), 31000);
  EXPECT_EQ(previa["total"], p2.size());
  const auto pedidos = servidor.ranges().size();
  EXPECT_EQ(previa_da_atualizacao("editor"), previa);
  EXPECT_EQ(servidor.ranges().size(), pedidos);  // kept, not asked again

  // The update then fetches what the preview said, plus the end it reads.
  servidor.zerar();
  instalar_ok();
  EXPECT_GE(servidor.enviados.load(), previa["baixar"].get<long long>());
  EXPECT_LE(servidor.enviados.load(), previa["baixar"].get<long long>() + zip_indice::FIM_MAXIMO);
}

// The user's cap on the download rate is the same one for whole downloads
// and for the ranges of an update: every byte an update fetches goes
// through it.
TEST_F(Delta, TheDownloadRateCapHoldsTheRangesOfAnUpdate) {
  Arquivos v1 = versao_base();
  oferecer("1", empacotar("1", v1));
  instalar_ok();

  Arquivos v2 = v1;
  v2["texto/t3.txt"] = teste::conteudo_compressivel(45000, 33);
  v2["dados/d9.bin"] = teste::conteudo_aleatorio(30000, 99);
  oferecer("2", empacotar("2", v2));
  // High enough not to slow the test; what matters is what it counts.
  _gravar_preferencia(config::PREF_LIMITE_DOWNLOAD, 4 * 1024 * 1024);
  servidor.zerar();
  const auto antes = _bytes_sob_limite_de_taxa();
  instalar_ok();
  _gravar_preferencia(config::PREF_LIMITE_DOWNLOAD, 0);
  EXPECT_EQ(arquivos_de(pasta()), v2);
  EXPECT_EQ(servidor.pedidos_sem_range.load(), 0);
  ASSERT_GT(servidor.enviados.load(), 30000);
  EXPECT_EQ(_bytes_sob_limite_de_taxa() - antes, servidor.enviados.load());
}

}  // namespace
}  // namespace zavudiv::instalador
