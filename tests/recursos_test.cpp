// Finding the resource root and the window module from the executable's
// folder: installed trees, build folders with their marker, and the trees
// where neither is found.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "config_protecao.h"
#include "modulo_janela.h"
#include "recursos.h"
#include "support/ambiente.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;

TEST_F(Recursos, AnInstalledTreeIsPackagedWithItsShareAndLibFolders) {
  const fs::path prefixo = raiz_teste / "opt" / "zv";
  fontes(prefixo / "share" / "zavudiv");
  const fs::path bin = pasta(prefixo / "bin");

  for (const fs::path& exe : {bin, fs::path(bin.string() + "/"), prefixo / "bin" / "."}) {
    const auto r = config::_achar_recursos(exe);
    EXPECT_TRUE(r.empacotado) << exe;
    EXPECT_EQ(r.raiz, prefixo / "share" / "zavudiv") << exe;
    EXPECT_EQ(r.modulos, prefixo / "lib" / "zavudiv" / "modulos") << exe;
  }
}

TEST_F(Recursos, AnInstalledTreeWinsOverAStrayBuildMarker) {
  // A marker left in the prefix (say, a build folder used as install prefix)
  // must not turn the installed program into a development one.
  const fs::path prefixo = raiz_teste / "usr";
  fontes(prefixo / "share" / "zavudiv");
  const fs::path bin = pasta(prefixo / "bin");
  marca(bin, fontes(raiz_teste / "src").string() + "\n");
  const auto r = config::_achar_recursos(bin);
  EXPECT_TRUE(r.empacotado);
  EXPECT_EQ(r.raiz, prefixo / "share" / "zavudiv");
}

TEST_F(Recursos, ABuildFolderFindsItsSourcesThroughTheMarker) {
  // The build folder lies outside the source tree: only the marker links them.
  const fs::path src = fontes(raiz_teste / "src");
  const fs::path build = pasta(raiz_teste / "fora" / "build");
  marca(build, src.string() + "\n");
  // The program itself, a test program, a benchmark one level further down.
  for (const fs::path& exe : {build, pasta(build / "tests"), pasta(build / "bench" / "kdf")}) {
    const auto r = config::_achar_recursos(exe);
    EXPECT_FALSE(r.empacotado) << exe;
    EXPECT_EQ(r.raiz, src) << exe;
    EXPECT_EQ(r.modulos, build) << exe;
  }
}

TEST_F(Recursos, AMarkerThatNamesNoSourceTreeIsPassedOver) {
  // Inside a source tree, so the walk up still finds the interface; the
  // build's own folder stays the module folder.
  const fs::path src = fontes(raiz_teste / "src");
  const fs::path build = pasta(src / "build" / "dev");
  const fs::path vazia = pasta(raiz_teste / "vazia");
  const std::vector<std::string> marcas = {
      "",                                  // empty
      "\n\n",                              // only blank lines
      "app/..\n",                          // relative
      vazia.string() + "\n",               // a folder without the interface
      (raiz_teste / "nao-existe").string(),  // a folder that is gone
  };
  for (const std::string& texto : marcas) {
    marca(build, texto);
    const auto r = config::_achar_recursos(build);
    EXPECT_FALSE(r.empacotado) << texto;
    EXPECT_EQ(r.raiz, src) << texto;
    EXPECT_EQ(r.modulos, build) << texto;
  }
}

TEST_F(Recursos, AHalfRemovedInstallIsNotPackaged) {
  // share/zavudiv without its interface: the resource root cannot be there.
  const fs::path prefixo = raiz_teste / "usr";
  pasta(prefixo / "share" / "zavudiv");
  teste::gravar_texto(prefixo / "share" / "zavudiv" / "catalogo.json", "{}");
  const fs::path bin = pasta(prefixo / "bin");
  const auto r = config::_achar_recursos(bin);
  EXPECT_FALSE(r.empacotado);
  EXPECT_EQ(r.raiz, bin);
  EXPECT_EQ(r.modulos, bin);
}

TEST_F(Recursos, WithNothingAroundTheExecutableItsOwnFolderIsUsed) {
  const fs::path sozinho = pasta(raiz_teste / "em" / "lugar" / "nenhum");
  const auto r = config::_achar_recursos(sozinho);
  EXPECT_FALSE(r.empacotado);
  EXPECT_EQ(r.raiz, sozinho);
  EXPECT_EQ(r.modulos, sozinho);

  const auto vazio = config::_achar_recursos(fs::path());
  EXPECT_FALSE(vazio.empacotado);
}

TEST_F(Recursos, ThisTestProgramRunsFromItsBuildFolder) {
  // The build writes the marker; this program, built in a subfolder of the
  // build folder, finds the source tree and the module folder through it.
  const fs::path build = fs::path(ZAVUDIV_TEST_BINARY_DIR);
  EXPECT_EQ(teste::ler_texto(build / config::MARCA_DO_BUILD), std::string(ZAVUDIV_TEST_SOURCE_ROOT) + "\n");
  EXPECT_FALSE(config::_empacotado());
  EXPECT_EQ(config::raiz(), fs::path(ZAVUDIV_TEST_SOURCE_ROOT));
  EXPECT_EQ(config::pasta_dos_modulos(), build);
  EXPECT_EQ(modulo_janela::caminho_padrao(), build / modulo_janela::ARQUIVO);
  EXPECT_TRUE(fs::is_regular_file(config::frontend_dir() / "index.html"));
}

TEST_F(Recursos, AnInstalledTreeThatAnotherAccountCouldChangeIsPassedOver) {
  // Any folder from the page up to the prefix, written for everyone.
  int n = 0;
  for (const char* qual : {"share/zavudiv/app/frontend", "share/zavudiv/app", "share/zavudiv", "share", ""}) {
    SCOPED_TRACE(qual);
    const fs::path prefixo = raiz_teste / "arvore" / std::to_string(++n);
    fontes(prefixo / "share" / "zavudiv");
    const fs::path bin = pasta(prefixo / "bin");
    EXPECT_TRUE(config::_achar_recursos(bin, nullptr).empacotado);
    // In the system's own separators, as the refusal names it.
    const fs::path aberta = fs::path(*qual ? prefixo / qual : prefixo).make_preferred();
    teste::abrir_a_todos(aberta);
    std::vector<std::string> recusas;
    const auto r = config::_achar_recursos(bin, &recusas);
    EXPECT_FALSE(r.empacotado);
    EXPECT_NE(r.raiz, prefixo / "share" / "zavudiv");
    ASSERT_EQ(recusas.size(), 1u);
    EXPECT_NE(recusas[0].find(aberta.string() + ": qualquer conta pode gravar nela"), std::string::npos)
        << recusas[0];
    // The next candidate is taken: here a build marker beside the program.
    marca(bin, fontes(raiz_teste / "src").string() + "\n");
    EXPECT_EQ(config::_achar_recursos(bin).raiz, raiz_teste / "src");
    fs::remove(bin / config::MARCA_DO_BUILD);
  }
}

TEST_F(Recursos, AModuleFolderThatAnotherAccountCouldChangeGivesNoModule) {
  const fs::path prefixo = raiz_teste / "opt" / "zv";
  fontes(prefixo / "share" / "zavudiv");
  const fs::path bin = pasta(prefixo / "bin");
  const fs::path modulos = pasta(prefixo / "lib" / "zavudiv" / "modulos");
  teste::abrir_a_todos(prefixo / "lib");
  std::vector<std::string> recusas;
  const auto r = config::_achar_recursos(bin, &recusas);
  EXPECT_TRUE(r.empacotado);
  EXPECT_TRUE(r.modulos.empty());
  ASSERT_EQ(recusas.size(), 1u);
  EXPECT_NE(recusas[0].find((prefixo / "lib").string()), std::string::npos) << recusas[0];
}

TEST_F(Recursos, AModuleFileThatOthersCanWriteIsNeverLoaded) {
  const fs::path modulo = pasta(raiz_teste / "modulos") / modulo_janela::ARQUIVO;
  teste::gravar_texto(modulo, "nao e uma biblioteca");
  teste::abrir_a_todos(modulo);
  std::string erro;
  try {
    modulo_janela::Kit::carregar(modulo);
  } catch (const std::exception& e) {
    erro = e.what();
  }
  // Refused before it is opened: the loader's own complaint never comes.
  EXPECT_NE(erro.find("modulo de janela recusado"), std::string::npos) << erro;
}

}  // namespace
}  // namespace zavudiv
