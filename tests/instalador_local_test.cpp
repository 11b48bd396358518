// The install's local steps: extraction, folder copy, space check, and the
// progress record they report into.
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>
#include <tuple>
#include <thread>

#include "config.h"
#include "instalador.h"
#include "instalador_zip_de_teste.h"
#include "plataforma/caminho.h"
#include "support/ambiente.h"

namespace zavudiv::instalador {
namespace {

using teste::conteudo_de;
using teste::criar_zip;
using teste::EntradaDeZip;
using teste::ler_texto;

class Local : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    _limpar_cancelamento();
    _definir_pausa_para_testes(nullptr);
    _definir_medidor_de_espaco(nullptr);
    // A layout like the job's: the work folder beside a sibling that shares
    // its name's prefix.
    temp = raiz_teste / "temp";
    destino = temp / "app-novo";
    fs::create_directories(destino);
    fs::create_directories(temp / "app-novo2");
    arquivo = raiz_teste / "pacote.zip";
  }
  void TearDown() override {
    _limpar_cancelamento();
    _definir_pausa_para_testes(nullptr);
    _definir_medidor_de_espaco(nullptr);
    AmbienteTemporario::TearDown();
  }

  fs::path temp, destino, arquivo;
  Progresso prog{"app"};
};

// ---- progress record --------------------------------------------------

TEST(Progresso, PercentualNuncaMostraCemAntesDoFim) {
  struct Caso {
    std::int64_t total, feito;
    bool concluido;
    int esperado;
  } casos[] = {
      {0, 0, false, 0},     {0, 50, false, 0},     {3, 1, false, 33},  {3, 2, false, 66},
      {100, 100, false, 99}, {100, 250, false, 99}, {0, 0, true, 100},  {10, 1, true, 100},
      {1000, 999, false, 99}, {200, 1, false, 0},
  };
  for (const auto& c : casos) {
    Progresso p("x");
    p.total = c.total;
    p.feito = c.feito;
    p.concluido = c.concluido;
    EXPECT_EQ(p.percentual(), c.esperado) << c.total << " " << c.feito << " " << c.concluido;
  }
}

TEST(Progresso, FormaJsonTemAsChavesNaOrdem) {
  Progresso p("editor");
  EXPECT_EQ(p.para_json().dump(),
            R"({"app_id":"editor","etapa":"preparando","percentual":0,"total":0,"feito":0,)"
            R"("erro":null,"concluido":false,"cancelado":false})");
  p.definir_etapa("baixando");
  p.total = 3;
  p.feito = 2;
  p.definir_erro("falhou");
  p.cancelado = true;
  EXPECT_EQ(p.para_json().dump(),
            R"({"app_id":"editor","etapa":"baixando","percentual":66,"total":3,"feito":2,)"
            R"("erro":"falhou","concluido":false,"cancelado":true})");
}

TEST(Progresso, TerminouEmCadaFim) {
  EXPECT_TRUE(_terminou(nullptr));
  auto p = std::make_shared<Progresso>("x");
  EXPECT_FALSE(_terminou(p));
  p->definir_etapa(ETAPA_PRONTO);  // the stage alone does not finish it
  EXPECT_FALSE(_terminou(p));
  auto a = std::make_shared<Progresso>("x");
  a->concluido = true;
  auto b = std::make_shared<Progresso>("x");
  b->cancelado = true;
  auto c = std::make_shared<Progresso>("x");
  c->definir_erro("e");
  EXPECT_TRUE(_terminou(a));
  EXPECT_TRUE(_terminou(b));
  EXPECT_TRUE(_terminou(c));
}

TEST(Progresso, TextosSaoLidosInteirosEnquantoOutroFioEscreve) {
  Progresso p("x");
  const std::string longo(4096, 'b');
  std::atomic<bool> parar{false};
  std::thread escritor([&] {
    for (int i = 0; !parar; ++i) {
      p.definir_etapa(i % 2 ? "extraindo" : longo);
      p.feito = i;
    }
  });
  for (int i = 0; i < 20000; ++i) {
    const std::string e = p.etapa();
    ASSERT_TRUE(e == "extraindo" || e == longo || e == "preparando") << e.size();
  }
  parar = true;
  escritor.join();
}

// ---- extraction -------------------------------------------------------

TEST_F(Local, ExtraiPastasArquivosEBitsDeExecucao) {
  criar_zip(arquivo, {
                         {"bin/", "", S_IFDIR | 0755},
                         {"bin/app", "#!/bin/sh\necho oi\n", S_IFREG | 0755},
                         {"bin/perigoso", "x", S_IFREG | 06755},  // set-uid and set-gid
                         {"leia.txt", "texto", S_IFREG | 0644},
                         {"sem/modo/dados.bin", std::string(3000, 'z'), 0},
                     });
  _extrair_zip(arquivo, destino, prog);
  EXPECT_EQ(prog.etapa(), "extraindo");
  EXPECT_EQ(ler_texto(destino / "bin/app"), "#!/bin/sh\necho oi\n");
  EXPECT_EQ(ler_texto(destino / "sem/modo/dados.bin"), std::string(3000, 'z'));
  EXPECT_EQ(prog.total.load(), 18 + 1 + 5 + 3000);
  EXPECT_EQ(prog.feito.load(), prog.total.load());

#ifndef _WIN32
  // Execution bits and set-uid: POSIX file modes.
  struct stat st {};
  ASSERT_EQ(::stat((destino / "bin/app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  ASSERT_EQ(::stat((destino / "bin/perigoso").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_ISVTX), 0u);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  ASSERT_EQ(::stat((destino / "leia.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
#endif
}

// A package whose path has letters outside ASCII (a user named José) opens
// like any other: libzip is given the name as UTF-8 on every system.
TEST_F(Local, PacoteNumaPastaComAcentosEAberto) {
  const fs::path pacote = raiz_teste / plataforma::caminho_do_texto("Jos\xc3\xa9 \xc3\x81vila") / "p.zip";
  fs::create_directories(pacote.parent_path());
  criar_zip(pacote, {{"leia.txt", "texto", S_IFREG | 0644}});
  _extrair_zip(pacote, destino, prog);
  EXPECT_EQ(ler_texto(destino / "leia.txt"), "texto");
}

// Entry names are UTF-8 text and must come out as the same names on every
// system; on Windows a path made straight from the text would read each byte
// as a character of its own.
TEST_F(Local, NomesDeEntradaForaDoAsciiSaemComOMesmoNome) {
  const std::string nome = "configura\xc3\xa7\xc3\xa3o/\xc3\xadndice \xe6\x97\xa5.txt";  // "configuração/índice 日.txt"
  criar_zip(arquivo, {{nome, "texto", S_IFREG | 0644}});
  _extrair_zip(arquivo, destino, prog);
  EXPECT_EQ(ler_texto(destino / plataforma::caminho_do_texto(nome)), "texto");
  std::vector<std::string> achados;
  for (const auto& item : fs::recursive_directory_iterator(destino)) {
    achados.push_back(plataforma::texto_generico_do_caminho(item.path().lexically_relative(destino)));
  }
  std::sort(achados.begin(), achados.end());
  EXPECT_EQ(achados, (std::vector<std::string>{"configura\xc3\xa7\xc3\xa3o", nome}));
}

TEST_F(Local, LinkSimbolicoViraArquivoComum) {
  criar_zip(arquivo, {
                         {"atalho", "../../../../etc/passwd", S_IFLNK | 0777},
                         {"dados/lnk", "/etc", S_IFLNK | 0777},
                     });
  _extrair_zip(arquivo, destino, prog);
  EXPECT_FALSE(fs::is_symlink(destino / "atalho"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(destino / "atalho")));
  EXPECT_EQ(ler_texto(destino / "atalho"), "../../../../etc/passwd");
  EXPECT_FALSE(fs::is_symlink(destino / "dados/lnk"));
  EXPECT_EQ(ler_texto(destino / "dados/lnk"), "/etc");
#ifndef _WIN32
  // Execution bits: POSIX file modes.
  struct stat st {};
  ASSERT_EQ(::lstat((destino / "atalho").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
#endif
}

TEST_F(Local, NomesQueSaemDaPastaParamTudoSemEscreverFora) {
  const fs::path fora_absoluto = raiz_teste / "absoluto" / "plantado.txt";
  const std::string casos[] = {
      "../fora.txt",
      "a/../../fora.txt",
      "../app-novo2/plantado.txt",  // a sibling that only shares the prefix
      "../../local/plantado.txt",
      fora_absoluto.string(),
  };
  for (const auto& nome : casos) {
    SCOPED_TRACE(nome);
    fs::remove_all(destino);
    fs::create_directories(destino);
    criar_zip(arquivo, {
                           {"primeiro.txt", "1", 0},
                           {nome, "mal", 0},
                           {"depois.txt", "3", 0},
                       });
    const auto antes = conteudo_de(raiz_teste);
    try {
      _extrair_zip(arquivo, destino, prog);
      ADD_FAILURE() << "devia recusar";
    } catch (const ZavudivError& e) {
      EXPECT_STREQ(e.what(), "O pacote contem caminhos invalidos.");
    }
    // What came before stays in the work folder; nothing after it and
    // nothing outside is written.
    EXPECT_TRUE(fs::exists(destino / "primeiro.txt"));
    EXPECT_FALSE(fs::exists(destino / "depois.txt"));
    auto depois = conteudo_de(raiz_teste);
    depois.erase((destino / "primeiro.txt").lexically_relative(raiz_teste).generic_string());
    EXPECT_EQ(depois, antes);
  }
}

TEST_F(Local, NomesComPontosQueFicamDentroSaoAceitos) {
  criar_zip(arquivo, {
                         {"a/../b.txt", "b", 0},
                         {"./c.txt", "c", 0},
                         {"./", "", 0},
                     });
  _extrair_zip(arquivo, destino, prog);
  EXPECT_EQ(ler_texto(destino / "b.txt"), "b");
  EXPECT_EQ(ler_texto(destino / "c.txt"), "c");
}

TEST_F(Local, PausaDepoisDeCadaQuadragesimaEntrada) {
  struct Caso {
    int entradas, pausas;
  } casos[] = {{39, 0}, {40, 1}, {85, 2}, {120, 3}};
  for (const auto& c : casos) {
    std::vector<EntradaDeZip> entradas;
    for (int i = 0; i < c.entradas; ++i) entradas.push_back({"f" + std::to_string(i), "x", 0});
    criar_zip(arquivo, entradas);
    std::vector<std::int64_t> feito_nas_pausas;
    _definir_pausa_para_testes([&] { feito_nas_pausas.push_back(prog.feito.load()); });
    _extrair_zip(arquivo, destino, prog);
    ASSERT_EQ(static_cast<int>(feito_nas_pausas.size()), c.pausas) << c.entradas;
    // After the 40th, 80th... entry.
    for (std::size_t k = 0; k < feito_nas_pausas.size(); ++k) {
      EXPECT_EQ(feito_nas_pausas[k], static_cast<std::int64_t>(40 * (k + 1)));
    }
  }
}

TEST_F(Local, ArquivoSoComEntradasVaziasTemTotalUm) {
  criar_zip(arquivo, {{"pasta/", "", 0}, {"vazio.txt", "", 0}, {"pasta/outro", "", 0}});
  _extrair_zip(arquivo, destino, prog);
  EXPECT_EQ(prog.total.load(), 1);
  EXPECT_EQ(prog.feito.load(), 0);
  EXPECT_TRUE(fs::is_directory(destino / "pasta"));
  EXPECT_TRUE(fs::is_regular_file(destino / "pasta/outro"));
}

TEST_F(Local, CancelamentoValeAntesDaProximaEntrada) {
  std::vector<EntradaDeZip> entradas;
  for (int i = 0; i < 60; ++i) entradas.push_back({"f" + std::to_string(i), "x", 0});
  criar_zip(arquivo, entradas);
  _definir_pausa_para_testes([] { _pedir_cancelamento(); });
  EXPECT_THROW(_extrair_zip(arquivo, destino, prog), Cancelado);
  EXPECT_EQ(conteudo_de(destino).size(), 40u);
}

TEST_F(Local, EntradaQueRendeMaisDoQueDeclaraParaNoLimite) {
  // 8 MiB of zeros behind a declared size of 100 bytes.
  teste::zip_com_tamanho_declarado(arquivo, 8 * 1048576, 100);
  EXPECT_EQ(_tamanho_declarado(arquivo), 100 + static_cast<std::int64_t>(std::string("#!/bin/sh\necho bomba\n").size()));
  EXPECT_THROW(_extrair_zip(arquivo, destino, prog), PacoteInvalido);
  // Nothing of that entry beyond one block ever reached the disk.
  std::error_code erro;
  const auto escrito = fs::file_size(destino / "lixo.bin", erro);
  EXPECT_TRUE(erro || escrito <= BLOCO);
  // The honest archive of the same bytes extracts whole.
  teste::zip_com_tamanho_declarado(arquivo, 3 * 1048576, 3 * 1048576);
  fs::remove_all(destino);
  fs::create_directories(destino);
  _extrair_zip(arquivo, destino, prog);
  EXPECT_EQ(fs::file_size(destino / "lixo.bin"), 3u * 1048576);
}

TEST_F(Local, ArquivoEPastaDeUmMesmoNomeParamAExtracao) {
  const std::vector<EntradaDeZip> casos[] = {
      {{"a", "x", 0}, {"a/b", "y", 0}},
      {{"a/", "", S_IFDIR | 0755}, {"a", "x", 0}},
      {{"a", "x", 0}, {"a/", "", S_IFDIR | 0755}},
      {{"d/a", "x", 0}, {"d/a/b/c", "y", 0}},
  };
  for (const auto& entradas : casos) {
    criar_zip(arquivo, entradas);
    fs::remove_all(destino);
    fs::create_directories(destino);
    try {
      _extrair_zip(arquivo, destino, prog);
      ADD_FAILURE() << entradas.back().nome;
    } catch (const ZavudivError& e) {
      EXPECT_STREQ(e.what(), "O pacote contem caminhos invalidos.");
    }
  }
}

TEST_F(Local, ArquivoQueNaoEZipEPacoteInvalido) {
  teste::gravar_texto(arquivo, std::string(5000, 'q'));
  EXPECT_THROW(_extrair_zip(arquivo, destino, prog), PacoteInvalido);

  // A zip cut short loses its central directory.
  criar_zip(arquivo, {{"a.txt", std::string(100000, 'a'), 0}});
  fs::resize_file(arquivo, fs::file_size(arquivo) / 2);
  EXPECT_THROW(_extrair_zip(arquivo, destino, prog), PacoteInvalido);
}

// An archive whose central directory libzip answers with "no such file"
// (found by fuzzing): the file is there, so it is a damaged package, which
// the job drops before the next try, and not a missing file.
TEST_F(Local, DiretorioDanificadoQueALibzipChamaDeAusenteEPacoteInvalido) {
  static const char bytes[] =
      "\x50\x4b\x03\x04\x14\x00\x00\x00\x00\x00\x00\x00\x21\x00\x22\xff\x7a\x8d\x07\x00\x00\x00\x07\x00"
      "\x00\x00\x01\x00\x00\x00\x61\x61\x72\x71\x75\x69\x76\x6f\x50\x4b\x03\x04\x14\x00\x00\x00\x00\x00"
      "\x00\x00\x21\x00\xd3\x33\x70\x3b\x06\x00\x00\x00\x06\x00\x00\x00\x03\x00\x00\x00\x60\x2f\x62\x64"
      "\x65\x6e\x74\x72\x6f\x50\x4b\x01\x02\x14\x03\x14\x00\x00\x00\x00\x00\x00\x00\x21\x00\x22\xff\x7a"
      "\x8d\x07\xff\xff\xff\xff\xff\xff\xff\x02\x00\x00\x00\x07\x00\x00\x00\x01\x00\x00\x00\x00\x00\x05"
      "\x00\x00\x00\x00\x00\x80\x01\x00\x00\x00\x00\x61\x50\x4b\x01\x02\x14\x03\x14\x00\x00\x00\x00\x00"
      "\x00\x00\x21\x00\xd3\x33\x70\x3b\x06\x00\x00\x00\x06\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x80\x01\x26\x00\x00\x00\x61\x2f\x62\x50\x4b\x05\x06\x00\x00\x00\x00\x02\x00\x02"
      "\x00\x60\x00\x00\x00\x4d\x00\x00\x00\x00\x00";
  teste::gravar_texto(arquivo, std::string(bytes, sizeof bytes - 1));
  EXPECT_THROW(_tamanho_declarado(arquivo), PacoteInvalido);
  EXPECT_THROW(_extrair_zip(arquivo, destino, prog), PacoteInvalido);
  EXPECT_TRUE(fs::is_empty(destino));
}

TEST_F(Local, ArquivoQueNaoExisteEFalhaDoSistema) {
  try {
    _extrair_zip(raiz_teste / "nao-ha.zip", destino, prog);
    FAIL();
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

// ---- local folder copy ------------------------------------------------

TEST_F(Local, CopiaSoArquivosEmBlocosComBitsDeExecucao) {
  const fs::path origem = raiz_teste / "origem";
  teste::gravar_texto(origem / "app.sh", "#!/bin/sh\n");
  fs::permissions(origem / "app.sh", fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add);
  const std::string grande(2 * 1048576 + 7, 'g');
  teste::gravar_texto(origem / "sub/dados.bin", grande);
  fs::create_directories(origem / "vazia");
  _copiar_pasta(origem, destino, prog);
  EXPECT_EQ(prog.etapa(), "baixando");
  EXPECT_EQ(prog.total.load(), static_cast<std::int64_t>(10 + grande.size()));
  EXPECT_EQ(prog.feito.load(), prog.total.load());
  EXPECT_EQ(ler_texto(destino / "sub/dados.bin"), grande);
  EXPECT_FALSE(fs::exists(destino / "vazia"));
#ifndef _WIN32
  // Execution bits: POSIX file modes.
  const auto p = fs::status(destino / "app.sh").permissions();
  EXPECT_NE(p & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(destino / "sub/dados.bin").permissions() & fs::perms::owner_exec, fs::perms::none);
#endif
}

TEST_F(Local, PastaDeOrigemQueNaoExiste) {
  try {
    _copiar_pasta(raiz_teste / "nao-ha", destino, prog);
    FAIL();
  } catch (const ZavudivError& e) {
    EXPECT_STREQ(e.what(), "Pacote do aplicativo nao encontrado nesta maquina.");
  }
  teste::gravar_texto(raiz_teste / "arquivo", "x");
  EXPECT_THROW(_copiar_pasta(raiz_teste / "arquivo", destino, prog), ZavudivError);
}

TEST_F(Local, CopiaCanceladaParaAntesDoProximoArquivo) {
  const fs::path origem = raiz_teste / "origem";
  teste::gravar_texto(origem / "a", "1");
  teste::gravar_texto(origem / "b", "2");
  _pedir_cancelamento();
  EXPECT_THROW(_copiar_pasta(origem, destino, prog), Cancelado);
  EXPECT_TRUE(conteudo_de(destino).empty());
}

// ---- space check ------------------------------------------------------

constexpr std::int64_t MiB = 1048576;

class Espaco : public Local {
 protected:
  // Free bytes per measuring point: the temporary folder and the apps folder.
  void discos(std::int64_t livre_temp, std::int64_t livre_apps) {
    const std::string temp_txt = *_volume(config::temp_dir());
    medidas = 0;
    _definir_medidor_de_espaco([=, this](const fs::path& p) -> std::uintmax_t {
      ++medidas;
      return static_cast<std::uintmax_t>(p.string() == temp_txt ? livre_temp : livre_apps);
    });
  }
  static Json app(std::int64_t download, std::int64_t instalado) {
    Json a = {{"id", "editor"}, {"nome", "Editor"}};
    if (download) a["tamanho_download"] = download;
    if (instalado) a["tamanho_bytes"] = instalado;
    return a;
  }
  std::string erro_de(const Json& a) {
    try {
      _conferir_espaco(a);
    } catch (const ZavudivError& e) {
      return e.what();
    }
    return "";
  }
  std::string mensagem(const fs::path& pasta, int mb, const std::string& nome = "Editor") {
    return "Espaço insuficiente em " + pasta.string() + ": faltam cerca de " + std::to_string(mb) +
           " MB para instalar o " + nome + ". Libere espaço e tente de novo.";
  }
  std::atomic<int> medidas{0};
};

TEST_F(Espaco, CadaDemandaContraSeuProprioDisco) {
  const fs::path t = config::temp_dir(), a = config::apps_dir();
  struct Caso {
    std::int64_t download, instalado, livre_temp, livre_apps;
    std::string erro;
  } casos[] = {
      // 100 MiB + 200 MiB: margin 100 MiB; temp needs 400 MiB, apps 300 MiB.
      {100 * MiB, 200 * MiB, 400 * MiB, 300 * MiB, ""},
      {100 * MiB, 200 * MiB, 350 * MiB, 350 * MiB, mensagem(t, 50)},
      {100 * MiB, 200 * MiB, 400 * MiB, 299 * MiB, mensagem(a, 1)},
      // 1 GiB + 2 GiB: margin 768 MiB; 3.75 GiB and 2.75 GiB.
      {1024 * MiB, 2048 * MiB, 3840 * MiB, 2816 * MiB, ""},
      {1024 * MiB, 2048 * MiB, 3840 * MiB - 1, 2816 * MiB, mensagem(t, 0)},
      {1024 * MiB, 2048 * MiB, 3840 * MiB, 2816 * MiB - 3 * MiB, mensagem(a, 3)},
      // Only the installed size: both need 150 MiB.
      {0, 50 * MiB, 150 * MiB, 150 * MiB, ""},
      {0, 50 * MiB, 150 * MiB - MiB, 150 * MiB, mensagem(t, 1)},
      {0, 50 * MiB, 150 * MiB, 149 * MiB, mensagem(a, 1)},
      // Rounding of the shortfall: a half goes to the even neighbour.
      {0, 50 * MiB, 150 * MiB - MiB * 5 / 2, 150 * MiB, mensagem(t, 2)},
      {0, 50 * MiB, 150 * MiB - MiB * 7 / 2, 150 * MiB, mensagem(t, 4)},
      {0, 50 * MiB, 150 * MiB - MiB * 2 / 5, 150 * MiB, mensagem(t, 0)},
      {0, 50 * MiB, 150 * MiB - MiB * 3 / 5, 150 * MiB, mensagem(t, 1)},
  };
  for (const auto& c : casos) {
    discos(c.livre_temp, c.livre_apps);
    EXPECT_EQ(erro_de(app(c.download, c.instalado)), c.erro)
        << c.download << " " << c.instalado << " " << c.livre_temp << " " << c.livre_apps;
  }
}

// What the page is shown before an install must agree with what the check
// then decides: the same demand refuses, with the same folder and shortfall.
TEST_F(Espaco, ResumoParaAPaginaConcordaComAConferencia) {
  const std::string t = config::temp_dir().string(), a = config::apps_dir().string();
  struct Caso {
    std::int64_t download, instalado, livre_temp, livre_apps;
    std::string pasta;
    std::int64_t necessario, proprio, margem;
  } casos[] = {
      // Both fit: the demand with the least room to spare is shown.
      {100 * MiB, 200 * MiB, 500 * MiB, 300 * MiB, a, 300 * MiB, 200 * MiB, 100 * MiB},
      {100 * MiB, 200 * MiB, 400 * MiB, 900 * MiB, t, 400 * MiB, 300 * MiB, 100 * MiB},
      // The temporary folder's demand refuses.
      {100 * MiB, 200 * MiB, 350 * MiB, 350 * MiB, t, 400 * MiB, 300 * MiB, 100 * MiB},
      // Both are short: the check refuses on the temporary folder first, so
      // that is the one shown, though the apps folder lacks more.
      {100 * MiB, 200 * MiB, 399 * MiB, 100 * MiB, t, 400 * MiB, 300 * MiB, 100 * MiB},
      // Only the apps folder's demand refuses.
      {100 * MiB, 200 * MiB, 900 * MiB, 100 * MiB, a, 300 * MiB, 200 * MiB, 100 * MiB},
      // Only the installed size: both need 150 MiB, of which 50 are the app.
      {0, 50 * MiB, 150 * MiB, 149 * MiB, a, 150 * MiB, 50 * MiB, 100 * MiB},
      // A tiny app: what it takes is told apart from the fixed margin.
      {2048, 4096, 900 * MiB, 900 * MiB, t, 100 * MiB + 6144, 6144, 100 * MiB},
      // Large: the margin is a quarter of the sizes.
      {1024 * MiB, 2048 * MiB, 3840 * MiB - 1, 2816 * MiB, t, 3840 * MiB, 3072 * MiB, 768 * MiB},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(std::to_string(c.download) + " " + std::to_string(c.instalado) + " " +
                 std::to_string(c.livre_temp) + " " + std::to_string(c.livre_apps));
    discos(c.livre_temp, c.livre_apps);
    const Json resumo = espaco_da_instalacao(app(c.download, c.instalado));
    const std::int64_t livre = c.pasta == t ? c.livre_temp : c.livre_apps;
    EXPECT_EQ(resumo, (Json{{"pasta", c.pasta},
                            {"necessario", c.necessario},
                            {"livre", livre},
                            {"suficiente", livre >= c.necessario},
                            {"app", c.proprio},
                            {"margem", c.margem}}));
    const std::string erro = erro_de(app(c.download, c.instalado));
    EXPECT_EQ(erro.empty(), resumo["suficiente"].get<bool>()) << erro;
    if (!erro.empty()) {
      EXPECT_NE(erro.find("em " + c.pasta + ":"), std::string::npos) << erro;
    }
  }
}

TEST_F(Espaco, ResumoNuloQuandoAConferenciaNaoAconteceria) {
  discos(0, 0);
  EXPECT_TRUE(espaco_da_instalacao(app(0, 0)).is_null());
  EXPECT_TRUE(espaco_da_instalacao(Json{{"tamanho_bytes", nullptr}}).is_null());
  EXPECT_EQ(medidas.load(), 0);
  // Neither disk can be measured: the check would let the install through.
  _definir_medidor_de_espaco([](const fs::path& p) -> std::uintmax_t {
    throw fs::filesystem_error("statvfs", p, std::make_error_code(std::errc::io_error));
  });
  EXPECT_TRUE(espaco_da_instalacao(app(MiB, MiB)).is_null());
  // Only one can: that one is shown.
  const std::string temp_txt = *_volume(config::temp_dir());
  _definir_medidor_de_espaco([=](const fs::path& p) -> std::uintmax_t {
    if (p.string() == temp_txt) throw fs::filesystem_error("statvfs", p, std::make_error_code(std::errc::io_error));
    return 7;
  });
  const Json so_apps = espaco_da_instalacao(app(MiB, MiB));
  EXPECT_EQ(so_apps["pasta"], config::apps_dir().string());
  EXPECT_EQ(so_apps["livre"], 7);
  EXPECT_EQ(so_apps["suficiente"], false);
}

TEST_F(Espaco, SemTamanhosNaoHaConferencia) {
  discos(0, 0);
  EXPECT_EQ(erro_de(app(0, 0)), "");
  EXPECT_EQ(erro_de(Json{{"tamanho_download", nullptr}, {"tamanho_bytes", nullptr}}), "");
  EXPECT_EQ(medidas.load(), 0);
}

TEST_F(Espaco, NomeAusenteViraAplicativo) {
  discos(0, 0);
  EXPECT_EQ(erro_de(Json{{"tamanho_bytes", 50 * MiB}}), mensagem(config::temp_dir(), 150, "aplicativo"));
}

TEST_F(Espaco, DiscoQueNaoSeMedePulaParaAProximaDemanda) {
  const std::string temp_txt = *_volume(config::temp_dir());
  _definir_medidor_de_espaco([=](const fs::path& p) -> std::uintmax_t {
    if (p.string() == temp_txt) throw fs::filesystem_error("statvfs", p, std::make_error_code(std::errc::io_error));
    return 0;
  });
  EXPECT_EQ(erro_de(app(100 * MiB, 200 * MiB)), mensagem(config::apps_dir(), 300));
}

TEST_F(Espaco, DiscoDeVerdadeComDemandaImpossivel) {
  // No mock: the real free space can never hold an exabyte.
  const std::string erro = erro_de(app(0, std::int64_t{1} << 60));
  EXPECT_EQ(erro.rfind("Espaço insuficiente em " + config::temp_dir().string() + ": faltam cerca de ", 0), 0u)
      << erro;
  EXPECT_EQ(erro_de(app(0, 1)), "");  // and 100 MiB of margin fits on the build machine
}

TEST_F(Espaco, TamanhosEnormesNuncaTransbordam) {
  // Sizes near the largest integer: the demand saturates and the shortfall
  // is a huge positive figure, never a wrapped negative one.
  const std::int64_t maximo = std::numeric_limits<std::int64_t>::max();
  const std::pair<std::int64_t, std::int64_t> casos[] = {
      {maximo, maximo}, {maximo, 0}, {0, maximo}, {maximo / 2 + 1, maximo / 2 + 1}, {maximo - 5, 10}};
  for (const auto& [download, instalado] : casos) {
    discos(100 * MiB, 100 * MiB);
    const std::string erro = erro_de(app(download, instalado));
    const std::string prefixo = "Espaço insuficiente em " + config::temp_dir().string() + ": faltam cerca de ";
    ASSERT_EQ(erro.rfind(prefixo, 0), 0u) << erro;
    const long long falta = std::stoll(erro.substr(prefixo.size()));
    EXPECT_GT(falta, 1000000000LL) << erro;
  }
  // The same from the catalog's text forms, as the job reads them.
  discos(100 * MiB, 100 * MiB);
  EXPECT_NE(erro_de(Json{{"tamanho_download", "9223372036854775807"}, {"tamanho_bytes", 9.2e18}}), "");
}

TEST(Tamanhos, SomaSatura) {
  const std::int64_t maximo = std::numeric_limits<std::int64_t>::max();
  const std::int64_t minimo = std::numeric_limits<std::int64_t>::min();
  const std::tuple<std::int64_t, std::int64_t, std::int64_t> casos[] = {
      {1, 2, 3}, {maximo, 1, maximo}, {maximo, maximo, maximo}, {minimo, -1, minimo}, {maximo, minimo, -1}};
  for (const auto& [a, b, soma] : casos) EXPECT_EQ(_somar_tamanhos(a, b), soma) << a << " + " << b;
}

TEST(Volume, PastaExistenteOuAscendenteMaisProxima) {
  const fs::path base = teste::pasta_unica("zavudiv-volume");
  fs::create_directories(base / "real");
  EXPECT_EQ(_volume(base / "real"), (base / "real").string());
  EXPECT_EQ(_volume(base / "real" / "nao" / "ha"), (base / "real").string());
#ifndef _WIN32
  // Symbolic links: the Windows C++ runtime of this build cannot make them.
  fs::create_directory_symlink(base / "real", base / "atalho");
  EXPECT_EQ(_volume(base / "atalho" / "nao"), fs::canonical(base / "real").string());
#endif
  fs::remove_all(base);
}

TEST(Inteiro, LeituraDosTamanhosDoCatalogo) {
  const std::pair<Json, std::int64_t> casos[] = {
      {Json(nullptr), 0}, {Json(12), 12},     {Json(12.9), 12}, {Json("34"), 34},
      {Json("3x"), 0},    {Json("abc"), 0},   {Json(true), 0},  {Json::array(), 0},
      {Json(5e30), 0},    {Json(-7), -7},
  };
  for (const auto& [valor, esperado] : casos) EXPECT_EQ(_inteiro(valor), esperado) << valor.dump();
  EXPECT_EQ(_inteiro(Json{{"a", 5}}, "a"), 5);
  EXPECT_EQ(_inteiro(Json{{"a", 5}}, "b"), 0);
  EXPECT_EQ(_inteiro(Json::array(), "a"), 0);
}

}  // namespace
}  // namespace zavudiv::instalador
