// The install job on a real small disk: a 64 MiB tmpfs mounted for the
// test (root only), which only Linux can make here.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "instalador_job.h"
#include "plataforma/plataforma.h"

namespace zavudiv::instalador {
namespace {

using namespace teste_job;

// ---- a real small disk ---------------------------------------------------

class DiscoPequeno : public Job {
 protected:
  void SetUp() override {
    Job::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs disk needs root (the CI runs these as root)";
    disco = raiz_teste / "disco";
    fs::create_directories(disco);
    // A tmpfs root is written for everyone by default, which an install
    // root must never be: this disk is the user's alone.
    if (mount("tmpfs", disco.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0) {
      GTEST_SKIP() << "tmpfs mount refused here: " << std::strerror(errno);
    }
    montado = true;
    teste::gravar_texto(config::preferencias_path(), Json{{"pasta_apps", disco.string()}}.dump());
    ASSERT_EQ(config::temp_dir(), disco / "temp");
    entrar();
    const fs::path z = zip_do_app("pequeno.zip", {{"bin/editor", "#!/bin/sh\necho ok\n", S_IFREG | 0755}});
    servidor.publicar("pequeno", ler_texto(z));
  }
  void TearDown() override {
    esperar_fim_da_instalacao();
    _definir_medidor_de_espaco(nullptr);
    if (montado) umount2(disco.c_str(), MNT_DETACH);
    Job::TearDown();
  }
  std::uintmax_t livre() { return plataforma::espaco_livre(disco); }
  // After any failure the next install of another app finds room.
  void outra_instalacao_cabe() {
    apps.push_back(app_url("agenda", "pequeno"));
    publicar_catalogo();
    const auto fim = instalar("agenda");
    EXPECT_TRUE(fim->concluido.load()) << fim->erro().value_or("");
  }
  fs::path disco;
  bool montado = false;
};

TEST_F(DiscoPequeno, EntradaQueEscreveMaisDoQueDeclaraEParada) {
  const auto antes = livre();
  // 10 bytes declared, 200 MiB of zeros inside: the space checks, real ones,
  // find room for what is declared.
  servidor.publicar("bomba", teste::zip_com_tamanho_declarado(raiz_teste / "bomba.zip", 200 * MiB, 10));
  apps.push_back(app_url("editor", "bomba"));
  publicar_catalogo();
  const auto fim = instalar("editor");
  EXPECT_EQ(fim->erro(), "O pacote baixado veio corrompido. Tente de novo.");
  EXPECT_EQ(conteudo_de(config::temp_dir()), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(config::dir_do_app("editor")));
  // At most a block went past the declared size before the stop, and it went
  // with the work folder.
  EXPECT_GE(livre() + MiB, antes);
  outra_instalacao_cabe();
}

TEST_F(DiscoPequeno, ArquivoQueDeclaraMaisDoQueODiscoTemERecusadoAntesDeExtrair) {
  // Honest about its 100 MiB, on a 64 MiB disk; the catalog said nothing.
  servidor.publicar("grande", teste::zip_com_tamanho_declarado(raiz_teste / "grande.zip", 100 * MiB, 100 * MiB));
  apps.push_back(app_url("editor", "grande"));
  publicar_catalogo();
  const auto fim = instalar("editor");
  ASSERT_TRUE(fim->erro().has_value());
  const std::string prefixo = "Espaço insuficiente em " + (disco / "temp").string() + ": faltam cerca de ";
  EXPECT_EQ(fim->erro()->rfind(prefixo, 0), 0u) << *fim->erro();
  // 125 MiB needed against a little under 64 MiB free.
  const long long falta = std::stoll(fim->erro()->substr(prefixo.size()));
  EXPECT_GT(falta, 55);
  EXPECT_LT(falta, 70);
  EXPECT_EQ(conteudo_de(config::temp_dir()), std::set<std::string>{});
  outra_instalacao_cabe();
}

TEST_F(DiscoPequeno, DiscoQueEncheApagaOTrabalhoEOPacote) {
  // Honest sizes, but the space checks are told the disk is huge: the
  // extraction itself runs into the full disk.
  servidor.publicar("cheio", teste::zip_com_tamanho_declarado(raiz_teste / "cheio.zip", 100 * MiB, 100 * MiB));
  apps.push_back(app_url("editor", "cheio"));
  publicar_catalogo();
  _definir_medidor_de_espaco([](const fs::path&) -> std::uintmax_t { return std::uintmax_t{1} << 40; });
  const auto fim = instalar("editor");
  _definir_medidor_de_espaco(nullptr);
  EXPECT_EQ(fim->erro(),
            "Falha ao gravar no disco: " + std::error_code(ENOSPC, std::generic_category()).message() + ".");
  EXPECT_EQ(conteudo_de(config::temp_dir()), std::set<std::string>{});
  EXPECT_GT(livre(), 60 * MiB);
  outra_instalacao_cabe();
}

}  // namespace
}  // namespace zavudiv::instalador
