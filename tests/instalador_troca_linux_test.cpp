// The folder swap of an install against kills at every step.
//
// A kill is a forked child process that ends itself with _exit inside the
// platform layer's fault hook, at the chosen step: nothing after that step
// runs, no clean-up and no unwinding, just as when the program is killed
// there. Windows has no fork, so these stay on Linux.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "instalador_troca.h"

namespace zavudiv::instalador {
namespace {

using namespace teste_troca;

constexpr int TERMINOU = 3;
constexpr int MORTO = 9;

class Troca : public TrocaBase {
 protected:
  // Runs the swap of version `versao` in a child that is killed right before
  // the `n`-th disk step the platform layer asks the fault hook about
  // (`n` 0: never). With `sem_troca` the file system is made to refuse the
  // atomic exchange, so that the two-rename path runs. Returns TERMINOU
  // when the swap ran to its end, MORTO when the kill came first.
  int trocar_no_filho(const std::string& versao, int n, bool sem_troca) {
    const fs::path trabalho = trabalho_com(versao);
    const Json nova = entrada(versao);
    const pid_t filho = fork();
    if (filho == 0) {
      int passos = 0;
      plataforma::definir_injetor_de_falhas([&](std::string_view operacao, const fs::path&) -> int {
        if (++passos == n) _exit(MORTO);
        return sem_troca && operacao == "trocar" ? EINVAL : 0;
      });
      try {
        _colocar_no_lugar("editor", trabalho, nova);
      } catch (...) {
        _exit(1);
      }
      _exit(TERMINOU);
    }
    int estado = 0;
    waitpid(filho, &estado, 0);
    return WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
  }

  void kill_em_cada_passo(bool sem_troca) {
    instalar_versao("1.0");
    std::string anterior = "1.0";
    int passo = 1;
    int vistos_velhos = 0, vistos_novos = 0;
    for (;; ++passo) {
      ASSERT_LT(passo, 500) << "the swap never ran to its end";
      // Each round updates from whatever the last round left to the other
      // version, so that every step is cut on a real update.
      const std::string nova = anterior == "1.0" ? "2.0" : "1.0";
      const int fim = trocar_no_filho(nova, passo, sem_troca);
      ASSERT_TRUE(fim == MORTO || fim == TERMINOU) << "step " << passo << " exit " << fim;
      if (sem_troca == false && fim == MORTO) {
        // With the exchange the app's place is never empty, kill or not.
        EXPECT_TRUE(fs::exists(config::dir_do_app("editor") / "VERSAO")) << "step " << passo;
      }
      const auto [na_pasta, no_registro] = depois_de_reiniciar();
      EXPECT_EQ(na_pasta, no_registro) << "step " << passo;
      EXPECT_TRUE(na_pasta == anterior || na_pasta == nova) << "step " << passo << ": " << na_pasta;
      // One whole version, never a mixture or a half-deleted folder.
      const fs::path pasta = config::dir_do_app("editor");
      EXPECT_EQ(conteudo_de(pasta), (std::set<std::string>{"VERSAO", "bin", "bin/editor", "dados-do-usuario.txt"}))
          << "step " << passo;
      EXPECT_EQ(ler_texto(pasta / "bin/editor"), "#!/bin/sh\necho " + na_pasta + "\n") << "step " << passo;
      (na_pasta == nova ? vistos_novos : vistos_velhos)++;
      // Nothing of the swap is left for a later install to trip over.
      EXPECT_EQ(conteudo_de(config::temp_dir()), std::set<std::string>{}) << "step " << passo;
      if (fim == TERMINOU) {
        EXPECT_EQ(na_pasta, nova);
        break;
      }
      anterior = na_pasta;
    }
    // The swap has several steps, and kills landed both before and after the
    // point at which the new version takes the app's place.
    EXPECT_GT(passo, 6);
    EXPECT_GT(vistos_velhos, 0);
    EXPECT_GT(vistos_novos, 0);
  }
};

TEST_F(Troca, KillEmCadaPassoComATrocaAtomica) {
  if (!troca_atomica_oferecida(raiz_teste / "sonda")) GTEST_SKIP() << "this file system offers no atomic exchange";
  kill_em_cada_passo(false);
}

TEST_F(Troca, KillEmCadaPassoComDuasRenomeacoes) { kill_em_cada_passo(true); }

TEST_F(Troca, KillNaPrimeiraInstalacaoNuncaDeixaRegistroSemPasta) {
  int passo = 1;
  for (;; ++passo) {
    ASSERT_LT(passo, 200);
    const int fim = trocar_no_filho("1.0", passo, false);
    const auto [na_pasta, no_registro] = depois_de_reiniciar();
    if (na_pasta == "(sem pasta)") {
      EXPECT_EQ(no_registro, "(sem registro)") << "step " << passo;
    } else {
      EXPECT_EQ(na_pasta, "1.0");
      EXPECT_EQ(no_registro, "1.0") << "step " << passo;
    }
    EXPECT_EQ(conteudo_de(config::temp_dir()), std::set<std::string>{}) << "step " << passo;
    if (fim == TERMINOU) break;
  }
  EXPECT_GT(passo, 4);
}

}  // namespace
}  // namespace zavudiv::instalador
