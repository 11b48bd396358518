// Updates that fetch only what changed, against a kill of the program at
// each of its requests: the install runs in a forked child that the test
// kills with SIGKILL at the chosen moment, which only Linux can do here.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "instalador_delta.h"

namespace zavudiv::instalador {
namespace {

using namespace teste_delta;

// A kill at each request of an update (the end, the directory, each range)
// and during the copy of the files that stay: the app is the old version or
// the new one, never a mix, and the next attempt finishes the update.
TEST_F(Delta, AKillAtEachStageLeavesOneWholeVersionAndTheNextAttemptFinishes) {
  Arquivos v1 = versao_base();
  oferecer("1", empacotar("1", v1));
  instalar_ok();
  Arquivos v2 = v1;
  // Changes far apart, so that each is a range of its own, and before the
  // package's last 64 KiB (the deflated texts), which the end read brings.
  v2["dados/d0.bin"] = teste::conteudo_aleatorio(30000, 1000);
  v2["dados/d9.bin"] = teste::conteudo_aleatorio(30000, 1003);
  v2["texto/t14.txt"] = teste::conteudo_compressivel(80000, 1001);
  v2["texto/t0.txt"] = teste::conteudo_compressivel(50000, 1002);
  const std::string p2 = empacotar("2", v2);
  oferecer("2", p2);

  // How many requests the update makes, seen on a copy.
  const Arquivos original = arquivos_de(pasta());
  const Json registro_v1 = config::ler_registro();
  servidor.zerar();
  instalar_ok();
  const int pedidos = servidor.pedidos_com_range.load();
  ASSERT_GE(pedidos, 3);

  auto voltar_para_v1 = [&] {
    fs::remove_all(pasta());
    for (const auto& [nome, conteudo] : original) {
      fs::create_directories((pasta() / nome).parent_path());
      teste::gravar_texto(pasta() / nome, conteudo);
    }
    fs::permissions(pasta() / "bin/editor", fs::perms::owner_exec, fs::perm_options::add);
    config::gravar_registro(registro_v1);
    catalogo::esquecer_memoria();
  };

  // -1: during the copy of the files that stay.
  for (int k = 1; k <= pedidos + 1; ++k) {
    SCOPED_TRACE("kill no pedido " + std::to_string(k));
    voltar_para_v1();
    servidor.zerar();
    std::atomic<pid_t> filho{0};
    std::atomic<int> vistos{0};
    const bool na_copia = k == pedidos + 1;
    servidor.antes_de_responder = [&](const std::string&) {
      if (!na_copia && ++vistos == k && filho.load() > 0) ::kill(filho.load(), SIGKILL);
    };
    int cano[2];
    ASSERT_EQ(::pipe(cano), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Starts only once the parent knows whom to kill.
      char c = 0;
      ::close(cano[1]);
      if (::read(cano[0], &c, 1) != 1) ::_exit(2);
      iniciar("editor");
      esperar_fim_da_instalacao();
      ::_exit(0);
    }
    filho = pid;
    ::close(cano[0]);
    ASSERT_EQ(::write(cano[1], "x", 1), 1);
    ::close(cano[1]);
    if (na_copia) {
      // Killed once the copy of the kept files has begun in the work folder.
      const fs::path trabalho = config::temp_dir() / "editor-novo" / "texto";
      for (int i = 0; i < 5000; ++i) {
        std::error_code e;
        if (fs::exists(trabalho / "t5.txt", e)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::kill(pid, SIGKILL);
    }
    int estado = 0;
    ::waitpid(pid, &estado, 0);
    servidor.antes_de_responder = nullptr;

    const Arquivos depois = arquivos_de(pasta());
    if (!na_copia) {
      // Every request comes before the swap.
      EXPECT_EQ(depois, original);
      EXPECT_EQ(versao_registrada(), "1");
    }
    EXPECT_TRUE(depois == original || depois == v2) << "versao misturada";
    catalogo::esquecer_memoria();
    arrumar_ao_iniciar();
    EXPECT_TRUE(arquivos_de(pasta()) == original || arquivos_de(pasta()) == v2);
    instalar_ok();
    EXPECT_EQ(arquivos_de(pasta()), v2);
    EXPECT_EQ(versao_registrada(), "2");
  }
}

}  // namespace
}  // namespace zavudiv::instalador
