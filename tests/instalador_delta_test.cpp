// Updates that fetch only what changed, and the verification and repair of
// an installed app, end to end: the install worker against a loopback server
// that answers ranges, on real archives made by the tests.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>
#include <map>
#include <vector>

#include "instalador_delta.h"
#include "plataforma/caminho.h"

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

// A host that answers ranges from another package of the same length. The
// catalog's digest can check only a whole download, so with one the update
// takes the whole package; without one, each fetched entry must still agree
// with the directory and with its own local header.
TEST_F(Delta, RangesFromAnotherPackageNeverInstallItsBytes) {
  struct Caso {
    const char* nome;
    bool com_sha256;
    bool faixas_de_todo_o_pacote;  // else only the entries, the end stays real
    bool inteiro_tambem_falso;     // the whole download is the other package too
    bool so_o_cabecalho_local;     // the other package differs in a local header alone
    bool instala;                  // else fails and keeps version 1
  };
  const std::vector<Caso> casos{
      {"faixas de outro pacote, com sha256", true, true, false, false, true},
      {"tudo de outro pacote, com sha256", true, true, true, false, false},
      {"entradas de outro pacote, sem sha256", false, false, false, false, true},
      {"cabecalho local com outro CRC, sem sha256", false, true, false, true, true},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    fs::remove_all(pasta());
    config::alterar_registro([](Json& r) { r.erase("editor"); });
    Arquivos v1 = versao_base();
    oferecer("1", empacotar("1", v1));
    instalar_ok();

    Arquivos v2 = v1;
    v2["dados/d4.bin"] = teste::conteudo_aleatorio(30000, 4000);
    const std::string p2 = empacotar("2", v2);
    Arquivos outro = v2;
    outro["dados/d4.bin"] = teste::conteudo_aleatorio(30000, 4001);  // same size: same layout
    std::string falso = empacotar("2x", outro);
    if (c.so_o_cabecalho_local) {
      falso = p2;
      const std::string sig("PK\x03\x04", 4);
      for (std::size_t p = falso.find(sig); p != std::string::npos; p = falso.find(sig, p + 4)) {
        if (falso.compare(p + 30, 12, "dados/d4.bin") == 0) falso[p + 14] = static_cast<char>(falso[p + 14] ^ 0x5a);
      }
      ASSERT_NE(falso, p2);
    }
    ASSERT_EQ(falso.size(), p2.size());
    ASSERT_NE(falso, p2);

    oferecer("2", c.inteiro_tambem_falso ? falso : p2);
    servidor.forjar_faixas("editor-2", falso,
                           c.faixas_de_todo_o_pacote
                               ? std::numeric_limits<long long>::max()
                               : static_cast<long long>(p2.size()) - zip_indice::FIM_MAXIMO);
    if (c.com_sha256) {
      const fs::path arquivo = raiz_teste / "p2.zip";
      teste::gravar_texto(arquivo, p2);
      Json catalogo_json = Json::parse(ler_tudo(catalogo_path));
      catalogo_json["apps"][0]["sha256"] = _sha256_do_arquivo(arquivo);
      teste::gravar_texto(catalogo_path, catalogo_json.dump());
      catalogo::esquecer_memoria();
    }
    servidor.zerar();
    auto fim = instalar();
    ASSERT_TRUE(fim);
    if (c.instala) {
      ASSERT_TRUE(fim->concluido.load()) << fim->erro().value_or("");
      EXPECT_EQ(arquivos_de(pasta()), v2);
      EXPECT_EQ(versao_registrada(), "2");
      // The bytes that did install came from the whole package.
      EXPECT_EQ(servidor.pedidos_sem_range.load(), 1);
    } else {
      EXPECT_EQ(fim->erro().value_or(""), MSG_CORROMPIDO);
      EXPECT_EQ(arquivos_de(pasta()), v1);
      EXPECT_EQ(versao_registrada(), "1");
    }
  }
}

// "Verificar arquivos" and the repair read the package the registry names;
// the current account's token goes with those requests only to a host that
// the current catalog names.
TEST_F(Delta, TheTokenGoesOnlyToAPackageHostTheCurrentCatalogNames) {
  teste::ServidorDeFaixas outro_servidor;
  for (const bool mesmo_servidor : {true, false}) {
    SCOPED_TRACE(mesmo_servidor ? "o catalogo cita o servidor do pacote" : "o catalogo cita so outro servidor");
    fs::remove_all(pasta());
    config::alterar_registro([](Json& r) { r.erase("editor"); });
    Arquivos v1 = versao_base();
    oferecer("1", empacotar("1", v1));
    instalar_ok();
    // The catalog moves on: version 2, on the same host or on another one.
    Arquivos v2 = v1;
    v2["bin/editor"] = "#!/bin/sh\necho v2\n";
    const std::string p2 = empacotar("2", v2);
    if (mesmo_servidor) {
      oferecer("2", p2);
    } else {
      outro_servidor.publicar("editor-2", p2);
      Json app{{"id", "editor"},
               {"versao", "2"},
               {"executavel", "bin/editor"},
               {"origem", {{"tipo", "url"}, {"url", outro_servidor.url("editor-2")}}}};
      teste::gravar_texto(catalogo_path, Json{{"apps", Json::array({app})}}.dump());
      catalogo::esquecer_memoria();
    }
    fs::remove(pasta() / "dados/d2.bin");
    servidor.zerar();
    const Json r = verificar_arquivos("editor");
    EXPECT_EQ(r["faltando"], Json::array({"dados/d2.bin"}));
    reparar("editor");
    auto fim = esperar_fim_da_instalacao();
    ASSERT_TRUE(fim && fim->concluido.load()) << (fim ? fim->erro().value_or("") : "");
    EXPECT_EQ(arquivos_de(pasta()), v1);
    const auto tokens = servidor.tokens();
    ASSERT_FALSE(tokens.empty());
    for (const std::string& t : tokens) EXPECT_EQ(t, mesmo_servidor ? "token-de-teste" : "");
  }
}

// A host that trickles its answer a byte at a time cannot hold a preview
// past its time limit: the preview answers without a figure and keeps none.
TEST_F(Delta, APreviewAgainstATricklingHostEndsWithoutAFigure) {
  Arquivos v1 = versao_base();
  oferecer("1", empacotar("1", v1));
  instalar_ok();
  Arquivos v2 = v1;
  v2["dados/d4.bin"] = teste::conteudo_aleatorio(30000, 4);
  // A version no other preview of this program has kept a figure for.
  oferecer("7", empacotar("7", v2));

  _definir_prazo_da_previa_para_testes(0.5);
  // Well below the range waits: each byte comes in time, only the whole
  // answer is slow.
  servidor.gotejo_ms = 100;
  servidor.gotejo_maximo = 100;
  servidor.zerar();
  const Json lenta = previa_da_atualizacao("editor");
  _definir_prazo_da_previa_para_testes(0);
  EXPECT_TRUE(lenta["baixar"].is_null());
  // Cut by the limit, before the host was through with its trickle.
  EXPECT_LT(servidor.enviados.load(), 100);

  servidor.gotejo_ms = 0;
  const Json depois = previa_da_atualizacao("editor");
  EXPECT_TRUE(depois["baixar"].is_number_integer()) << depois.dump();
}

// Previews run a few at a time, and one app's at most once: the rest answer
// at once without a figure instead of taking another serving thread.
TEST_F(Delta, PreviewsBeyondTheCapAnswerAtOnceWithoutAFigure) {
  Arquivos v2 = versao_base();
  v2["bin/editor"] = "#!/bin/sh\necho v2\n";
  const std::string p2 = empacotar("2", v2);
  const std::vector<std::string> ids{"app-a", "app-b", "app-c"};
  Json apps = Json::array();
  for (const std::string& id : ids) {
    servidor.publicar(id, p2);
    const fs::path exe = config::dir_do_app(id) / "bin" / "editor";
    fs::create_directories(exe.parent_path());
    teste::gravar_texto(exe, "#!/bin/sh\necho v1\n");
    config::alterar_registro([&](Json& r) {
      r[id] = Json{{"versao", "1"}, {"caminho", plataforma::texto_do_caminho(exe)}, {"instalado_em", 1}};
    });
    apps.push_back(Json{{"id", id},
                        {"versao", "2"},
                        {"executavel", "bin/editor"},
                        {"origem", {{"tipo", "url"}, {"url", servidor.url(id)}}}});
  }
  teste::gravar_texto(catalogo_path, Json{{"apps", apps}}.dump());
  catalogo::esquecer_memoria();

  // The two that run must outlast the wait below.
  _definir_prazo_da_previa_para_testes(120);
  servidor.gotejo_ms = 50;
  servidor.zerar();
  std::vector<Json> resultados(ids.size());
  std::vector<std::thread> fios;
  for (std::size_t i = 0; i < 2; ++i) {
    fios.emplace_back([&, i] { resultados[i] = previa_da_atualizacao(ids[i]); });
  }
  for (int i = 0; i < 2000 && servidor.respostas_em_curso.load() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(servidor.respostas_em_curso.load(), 2);
  // On a thread as well: a preview that waited would be held by the host
  // until it is let go below, and would then bring a figure.
  std::atomic<bool> terceira_pronta{false};
  fios.emplace_back([&] {
    resultados[2] = previa_da_atualizacao(ids[2]);
    terceira_pronta = true;
  });
  Json repetida;
  std::atomic<bool> repetida_pronta{false};
  fios.emplace_back([&] {
    repetida = previa_da_atualizacao(ids[0]);
    repetida_pronta = true;
  });
  for (int i = 0; i < 2000 && !(terceira_pronta.load() && repetida_pronta.load()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  servidor.soltar = true;
  for (auto& f : fios) f.join();
  _definir_prazo_da_previa_para_testes(0);

  EXPECT_TRUE(resultados[2]["baixar"].is_null());
  EXPECT_TRUE(repetida["baixar"].is_null());
  const auto nomes = servidor.nomes();
  EXPECT_EQ(std::count(nomes.begin(), nomes.end(), ids[2]), 0);
  // The two that ran got their figures.
  EXPECT_TRUE(resultados[0]["baixar"].is_number_integer()) << resultados[0].dump();
  EXPECT_TRUE(resultados[1]["baixar"].is_number_integer()) << resultados[1].dump();
}

}  // namespace
}  // namespace zavudiv::instalador
