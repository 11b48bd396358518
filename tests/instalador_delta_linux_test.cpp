// Updates that fetch only what changed, against a kill of the program at
// each of its requests: the install runs in a forked child that the test
// kills with SIGKILL at the chosen moment, which only Linux can do here.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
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

// Links planted in temp/ where the update keeps or makes its own files and
// folders: each is removed as a link or never reached, the user's files it
// leads to stay as they are, and the update ends with a real app folder.
TEST_F(Delta, LinksPlantedInTempNeverLeadTheUpdateIntoTheUsersFiles) {
  const fs::path usuario = raiz_teste / "do-usuario";
  const fs::path temp = config::temp_dir();
  struct Caso {
    const char* nome;
    std::function<void()> plantar;
  };
  const std::vector<Caso> casos{
      {"a pasta de trabalho e um link para uma pasta do usuario",
       [&] { fs::create_directory_symlink(usuario, temp / "editor-novo"); }},
      {"o mesmo link, anotado como a pasta de trabalho",
       [&] {
         fs::create_directory_symlink(usuario, temp / "editor-novo");
         _anotar_trabalho(temp / "editor-novo");
       }},
      {"uma pasta dentro do trabalho e um link",
       [&] {
         fs::create_directories(temp / "editor-novo");
         fs::create_directory_symlink(usuario, temp / "editor-novo" / "dados");
         _anotar_trabalho(temp / "editor-novo");
       }},
      {"um arquivo dentro do trabalho e um link",
       [&] {
         fs::create_directories(temp / "editor-novo" / "dados");
         fs::create_symlink(usuario / "importante.txt", temp / "editor-novo" / "dados" / "d4.bin");
         _anotar_trabalho(temp / "editor-novo");
       }},
      {"o arquivo das faixas e um link",
       [&] { fs::create_symlink(usuario / "importante.txt", temp / "editor.zip.faixa"); }},
      {"a pasta anterior e um link", [&] { fs::create_directory_symlink(usuario, temp / "editor-antigo"); }},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    fs::remove_all(pasta());
    for (const char* nome : {"editor-novo", "editor-novo.nota", "editor.zip.faixa", "editor-antigo"}) {
      fs::remove_all(temp / nome);
    }
    config::alterar_registro([](Json& r) { r.erase("editor"); });
    fs::remove_all(usuario);
    fs::create_directories(usuario / "fotos");
    teste::gravar_texto(usuario / "importante.txt", "do usuario");
    teste::gravar_texto(usuario / "fotos" / "praia.jpg", "foto");
    const Arquivos do_usuario = arquivos_de(usuario);

    Arquivos v1 = versao_base();
    oferecer("1", empacotar("1", v1));
    instalar_ok();
    Arquivos v2 = v1;
    v2["dados/d4.bin"] = teste::conteudo_aleatorio(30000, 4040);
    v2["texto/t4.txt"] = teste::conteudo_compressivel(40000, 4041);
    oferecer("2", empacotar("2", v2));
    c.plantar();
    servidor.zerar();
    instalar_ok();

    EXPECT_EQ(arquivos_de(usuario), do_usuario);
    EXPECT_FALSE(fs::is_symlink(pasta()));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(pasta())));
    EXPECT_EQ(arquivos_de(pasta()), v2);
    EXPECT_EQ(versao_registrada(), "2");
    // Still an update by ranges: the planted link did not cost the shortcut.
    EXPECT_EQ(servidor.pedidos_sem_range.load(), 0);
  }
}

// A repair puts the package's own entries back and leaves everything the
// package did not ship as it is: links stay links, a link to a folder stays,
// pipes and sockets stay. A link put in the place of one of the package's
// files is replaced by the file, never written through. Both when only the
// damaged entries are fetched and when the record's digest makes the repair
// take the whole package.
TEST_F(Delta, ARepairLeavesWhatThePackageDidNotShipAsItIs) {
  const fs::path usuario = raiz_teste / "do-usuario";
  for (const bool com_sha256 : {false, true}) {
    SCOPED_TRACE(com_sha256 ? "pacote inteiro (sha256 no registro)" : "por trechos");
    fs::remove_all(pasta());
    config::alterar_registro([](Json& r) { r.erase("editor"); });
    fs::remove_all(usuario);
    fs::create_directories(usuario);
    teste::gravar_texto(usuario / "importante.txt", "do usuario");

    Arquivos v1 = versao_base();
    const std::string p1 = empacotar("1", v1);
    oferecer("1", p1);
    if (com_sha256) {
      const fs::path arquivo = raiz_teste / "p1.zip";
      teste::gravar_texto(arquivo, p1);
      Json catalogo_json = Json::parse(ler_tudo(catalogo_path));
      catalogo_json["apps"][0]["sha256"] = _sha256_do_arquivo(arquivo);
      teste::gravar_texto(catalogo_path, catalogo_json.dump());
      catalogo::esquecer_memoria();
    }
    instalar_ok();

    fs::remove(pasta() / "texto/t3.txt");
    std::string mexido = v1["dados/d6.bin"];
    mexido[5] = static_cast<char>(mexido[5] ^ 0x20);
    teste::gravar_texto(pasta() / "dados/d6.bin", mexido);
    fs::remove(pasta() / "texto/t5.txt");
    fs::create_symlink(usuario / "importante.txt", pasta() / "texto/t5.txt");
    fs::create_symlink("bin/editor", pasta() / "atalho");
    fs::create_directory_symlink(usuario, pasta() / "pasta-externa");
    ASSERT_EQ(::mkfifo((pasta() / "cano").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    {
      // A socket's path is short; bound from inside the folder.
      const fs::path antes = fs::current_path();
      fs::current_path(pasta());
      sockaddr_un endereco{};
      endereco.sun_family = AF_UNIX;
      std::snprintf(endereco.sun_path, sizeof endereco.sun_path, "%s", "soquete");
      const int r = ::bind(sock, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco);
      fs::current_path(antes);
      ASSERT_EQ(r, 0);
    }
    teste::gravar_texto(pasta() / "dados/criado-pelo-app.db", "do app");

    servidor.zerar();
    reparar("editor");
    auto fim = esperar_fim_da_instalacao();
    ::close(sock);
    ASSERT_TRUE(fim);
    ASSERT_TRUE(fim->concluido.load()) << fim->erro().value_or("");
    EXPECT_EQ(servidor.pedidos_sem_range.load(), com_sha256 ? 1 : 0);

    EXPECT_TRUE(fs::is_symlink(pasta() / "atalho"));
    EXPECT_EQ(fs::read_symlink(pasta() / "atalho"), fs::path("bin/editor"));
    EXPECT_TRUE(fs::is_symlink(pasta() / "pasta-externa"));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pasta() / "cano")));
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(pasta() / "soquete")));
    EXPECT_EQ(ler_tudo(pasta() / "dados/criado-pelo-app.db"), "do app");
    EXPECT_FALSE(fs::is_symlink(pasta() / "texto/t5.txt"));
    EXPECT_EQ(ler_tudo(usuario / "importante.txt"), "do usuario");
    for (const auto& [nome, conteudo] : v1) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(pasta() / nome))) << nome;
      EXPECT_EQ(ler_tudo(pasta() / nome), conteudo) << nome;
    }
    EXPECT_EQ(versao_registrada(), "1");
    EXPECT_FALSE(fs::exists(fs::symlink_status(config::temp_dir() / "editor-novo")));
  }
}

}  // namespace
}  // namespace zavudiv::instalador
