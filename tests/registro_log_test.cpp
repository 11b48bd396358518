#include "registro_log.h"

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "support/ambiente.h"

namespace zavudiv {
namespace {

using teste::gravar_texto;
using teste::ler_texto;
namespace fs = std::filesystem;

class RegistroLog : public teste::AmbienteTemporario {
 protected:
  std::vector<std::string> linhas() {
    std::vector<std::string> saida;
    std::istringstream entrada(ler_texto(registro_log::caminho()));
    for (std::string linha; std::getline(entrada, linha);) saida.push_back(linha);
    return saida;
  }
};

TEST_F(RegistroLog, BannerHasTheExactFormatAndMeasuresTheThreeFolders) {
  registro_log::preparar();
  auto l = linhas();
  ASSERT_EQ(l.size(), 5u);
  const std::string tempo = R"(\d\d/\d\d \d\d:\d\d:\d\d)";
  EXPECT_TRUE(std::regex_match(l[0], std::regex(tempo + R"( INFO    zavudiv      ---- Zavudiv 0\.2\.10 iniciando ----)")))
      << l[0];
  EXPECT_TRUE(std::regex_match(l[1], std::regex(tempo + R"( INFO    zavudiv      .+ \| congelado=False \| plataforma=linux)")))
      << l[1];
  const std::string d = dados().string();
  EXPECT_TRUE(std::regex_match(l[2], std::regex(tempo + " INFO    zavudiv      dados em " + d + R"( \(\d+\.\d GB livres\))")))
      << l[2];
  EXPECT_TRUE(std::regex_match(l[3], std::regex(tempo + " INFO    zavudiv      apps  em " + d + R"(/apps \(\d+\.\d GB livres\))")))
      << l[3];
  EXPECT_TRUE(std::regex_match(l[4], std::regex(tempo + " INFO    zavudiv      temp  em " + d + R"(/temp \(\d+\.\d GB livres\))")))
      << l[4];
  // The banner step creates the temporary folder.
  EXPECT_TRUE(fs::is_directory(dados() / "temp"));
}

TEST_F(RegistroLog, PreparingTwiceWritesTheBannerOnce) {
  registro_log::preparar();
  registro_log::preparar();
  int banners = 0;
  for (const auto& linha : linhas()) banners += linha.find("iniciando") != std::string::npos;
  EXPECT_EQ(banners, 1);
}

TEST_F(RegistroLog, LinesBeforePreparingNeverReachTheFile) {
  registro_log::info("zavudiv", "cedo demais");
  registro_log::preparar();
  EXPECT_EQ(ler_texto(registro_log::caminho()).find("cedo demais"), std::string::npos);
}

TEST_F(RegistroLog, LevelsAndLoggerNamesArePaddedAndLongNamesKeptWhole) {
  registro_log::preparar();
  registro_log::aviso("zavudiv", "cuidado");
  registro_log::info("zavudiv.instalar", "baixando");
  registro_log::erro("zavudiv.api", "erro inesperado", "Traceback: linha 1\nlinha 2");
  auto l = linhas();
  ASSERT_GE(l.size(), 9u);
  EXPECT_EQ(l[5].substr(15), "WARNING zavudiv      cuidado");
  EXPECT_EQ(l[6].substr(15), "INFO    zavudiv.instalar baixando");
  EXPECT_EQ(l[7].substr(15), "ERROR   zavudiv.api  erro inesperado");
  EXPECT_EQ(l[8], "Traceback: linha 1");
  EXPECT_EQ(l[9], "linha 2");
}

TEST_F(RegistroLog, RotatesAtTheLimitKeepingOneBackup) {
  registro_log::preparar();
  const std::string mensagem(1000, 'a');
  const fs::path log = registro_log::caminho();
  fs::path copia = log;
  copia += ".1";
  // A little over two files' worth: the first backup must be replaced.
  for (int i = 0; i < 1100; ++i) registro_log::info("zavudiv", mensagem + std::to_string(i));
  ASSERT_TRUE(fs::exists(copia));
  EXPECT_LT(fs::file_size(log), registro_log::LIMITE_BYTES);
  EXPECT_LT(fs::file_size(copia), registro_log::LIMITE_BYTES);
  EXPECT_GT(fs::file_size(copia), registro_log::LIMITE_BYTES - 2000);
  EXPECT_FALSE(fs::exists(dados() / "zavudiv.log.2"));
  // The backup holds the middle lines, not the first ones: it was replaced.
  const std::string texto_copia = ler_texto(copia);
  EXPECT_EQ(texto_copia.find("iniciando"), std::string::npos);
  EXPECT_NE(ler_texto(log).find(mensagem + "1099"), std::string::npos);
  // Every line of both files is whole.
  for (const auto& linha : linhas()) EXPECT_TRUE(linha.size() > 15 && linha[2] == '/') << linha.substr(0, 40);
}

// A browser-mode run beside a native one: two processes append to the same
// file. Each must rotate on the file's real size, and a process whose file
// was rotated away by the other goes on in the new file, so neither file
// passes the limit and no line is lost.
TEST_F(RegistroLog, TwoProcessesAppendingKeepBothFilesUnderTheLimit) {
  constexpr int LINHAS = 300;  // each; together a little over one file's worth
  const std::string mensagem(1000, 'b');
  int largada[2];
  ASSERT_EQ(::pipe(largada), 0);
  std::vector<pid_t> filhos;
  for (int processo = 0; processo < 2; ++processo) {
    const pid_t filho = ::fork();
    if (filho == 0) {
      ::close(largada[1]);
      registro_log::_reiniciar_para_testes();
      registro_log::preparar();
      char byte;
      ::read(largada[0], &byte, 1);  // both start writing together
      for (int i = 0; i < LINHAS; ++i) {
        registro_log::info("zavudiv", "p" + std::to_string(processo) + " " + std::to_string(i) + " " + mensagem);
      }
      ::_exit(0);
    }
    filhos.push_back(filho);
  }
  ::close(largada[0]);
  ::close(largada[1]);  // the children see the end of the pipe and go
  for (pid_t filho : filhos) {
    int estado = 0;
    ::waitpid(filho, &estado, 0);
    ASSERT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0);
  }
  const fs::path log = registro_log::caminho();
  fs::path copia = log;
  copia += ".1";
  ASSERT_TRUE(fs::exists(copia)) << "the file never rotated";
  EXPECT_LT(fs::file_size(log), registro_log::LIMITE_BYTES);
  EXPECT_LT(fs::file_size(copia), registro_log::LIMITE_BYTES);
  std::set<std::string> escritas;
  for (const fs::path& arquivo : {copia, log}) {
    std::istringstream entrada(ler_texto(arquivo));
    for (std::string linha; std::getline(entrada, linha);) {
      ASSERT_TRUE(linha.size() > 15 && linha[2] == '/') << linha.substr(0, 40);
      std::smatch m;
      if (std::regex_search(linha, m, std::regex(R"( (p[01] \d+) b+$)"))) {
        EXPECT_EQ(linha.size() - static_cast<std::size_t>(m.position(0)) - m[1].length() - 2, mensagem.size());
        escritas.insert(m[1]);
      }
    }
  }
  EXPECT_EQ(escritas.size(), 2u * LINHAS);
}

TEST_F(RegistroLog, AnUnopenableLogFileNeverStopsTheStart) {
  fs::create_directories(dados() / "zavudiv.log");  // a folder where the file should be
  EXPECT_NO_THROW(registro_log::preparar());
  EXPECT_NO_THROW(registro_log::info("zavudiv", "sem arquivo"));
  EXPECT_TRUE(fs::is_directory(dados() / "zavudiv.log"));
}

TEST_F(RegistroLog, FolderFailureWritesTheWarningAndSkipsTheFreeSpaceLines) {
  gravar_texto(dados() / "apps", "um arquivo onde deveria haver uma pasta");
  registro_log::preparar();
  auto l = linhas();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[2].substr(15, 21), "WARNING zavudiv      ");
  EXPECT_NE(l[2].find("nao consegui medir os discos: "), std::string::npos);
}

TEST_F(RegistroLog, NearestExistingFolder) {
  EXPECT_EQ(registro_log::_existente(raiz_teste), raiz_teste);
  EXPECT_EQ(registro_log::_existente(raiz_teste / "a" / "b" / "c"), raiz_teste);
  EXPECT_EQ(registro_log::_existente("relativo-que-nao-existe/x"), fs::path("relativo-que-nao-existe/x"));
}

}  // namespace
}  // namespace zavudiv
