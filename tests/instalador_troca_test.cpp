// The folder swap of an install against kills at every step, the start-up
// care of the install root (swaps cut short, leftovers of earlier runs), and
// the registry under changes that race.
//
// A kill is a child process that ends itself with _exit inside the platform
// layer's fault hook, at the chosen step: nothing after that step runs, no
// clean-up and no unwinding, just as when the program is killed there.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "catalogo.h"
#include "config.h"
#include "instalador.h"
#include "plataforma/arquivos.h"
#include "plataforma/plataforma.h"
#include "support/ambiente.h"

namespace zavudiv::instalador {
namespace {

using teste::conteudo_de;
using teste::gravar_texto;
using teste::ler_texto;

constexpr int TERMINOU = 3;
constexpr int MORTO = 9;

class Troca : public teste::AmbienteTemporario {
 protected:
  // An installed "editor" at version `versao`, with a registry record.
  void instalar_versao(const std::string& versao) {
    const fs::path pasta = config::dir_do_app("editor");
    gravar_texto(pasta / "bin/editor", "#!/bin/sh\necho " + versao + "\n");
    gravar_texto(pasta / "VERSAO", versao);
    gravar_texto(pasta / "dados-do-usuario.txt", "meus dados");
    config::alterar_registro([&](Json& r) { r["editor"] = entrada(versao); });
  }
  static Json entrada(const std::string& versao) {
    return Json{{"versao", versao},
                {"caminho", (config::dir_do_app("editor") / "bin/editor").string()},
                {"instalado_em", 1700000000}};
  }
  // The complete new folder, as the extraction leaves it.
  fs::path trabalho_com(const std::string& versao) {
    const fs::path t = config::temp_dir() / "editor-novo";
    gravar_texto(t / "bin/editor", "#!/bin/sh\necho " + versao + "\n");
    gravar_texto(t / "VERSAO", versao);
    gravar_texto(t / "dados-do-usuario.txt", "meus dados");
    // Recorded as the install records it, by a run that a kill then ends.
    const auto identidade = plataforma::identidade(t);
    gravar_texto(t.string() + SUFIXO_NOTA_DO_TRABALHO,
                 Json{{"execucao", "execucao-que-caiu"}, {"identidade", identidade.value_or("")}}.dump());
    return t;
  }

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

  // What a user sees after the next start: the version in the folder, and
  // the one in the registry.
  std::pair<std::string, std::string> depois_de_reiniciar() {
    arrumar_ao_iniciar();
    const fs::path pasta = config::dir_do_app("editor");
    std::string na_pasta = fs::exists(pasta / "VERSAO") ? ler_texto(pasta / "VERSAO") : "(sem pasta)";
    const Json registro = config::ler_registro();
    std::string no_registro = registro.contains("editor") ? registro["editor"]["versao"].get<std::string>()
                                                          : "(sem registro)";
    return {na_pasta, no_registro};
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

bool troca_atomica_oferecida(const fs::path& base) {
  fs::create_directories(base / "a");
  fs::create_directories(base / "b");
  const bool ok = plataforma::trocar_pastas(base / "a", base / "b");
  fs::remove_all(base / "a");
  fs::remove_all(base / "b");
  return ok;
}

TEST_F(Troca, TrocaAtomicaTrocaAsDuasPastas) {
  const fs::path base = raiz_teste / "x";
  gravar_texto(base / "a/qual", "a");
  gravar_texto(base / "b/qual", "b");
  if (!plataforma::trocar_pastas(base / "a", base / "b")) {
    GTEST_SKIP() << "this file system offers no atomic exchange";
  }
  EXPECT_EQ(ler_texto(base / "a/qual"), "b");
  EXPECT_EQ(ler_texto(base / "b/qual"), "a");
  // A missing side is an error, not a silent rename.
  EXPECT_THROW(plataforma::trocar_pastas(base / "a", base / "nao-ha"), fs::filesystem_error);
  EXPECT_EQ(ler_texto(base / "a/qual"), "b");
}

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

TEST_F(Troca, RegistroQueNaoSeGravaDevolveAVersaoInstalada) {
  instalar_versao("1.0");
  for (bool sem_troca : {false, true}) {
    const fs::path trabalho = trabalho_com("2.0");
    plataforma::definir_injetor_de_falhas([&](std::string_view operacao, const fs::path& caminho) -> int {
      if (sem_troca && operacao == "trocar") return EINVAL;
      return operacao == "renomear" && caminho.filename() == "instalados.json" ? ENOSPC : 0;
    });
    EXPECT_THROW(_colocar_no_lugar("editor", trabalho, entrada("2.0")), std::system_error);
    plataforma::definir_injetor_de_falhas(nullptr);
    EXPECT_EQ(ler_texto(config::dir_do_app("editor") / "VERSAO"), "1.0") << sem_troca;
    EXPECT_EQ(config::ler_registro()["editor"]["versao"], "1.0");
    // And no note remains that would make the next start believe otherwise.
    arrumar_ao_iniciar();
    EXPECT_EQ(ler_texto(config::dir_do_app("editor") / "VERSAO"), "1.0");
    EXPECT_EQ(config::ler_registro()["editor"]["versao"], "1.0");
  }
}

TEST_F(Troca, PastaQueFaltaComAnteriorPresenteVoltaAoIniciar) {
  // A kill between the two renames of the older program: no app folder, the
  // installed version in "-antigo", the registry naming it.
  instalar_versao("1.0");
  const auto anterior = plataforma::identidade(config::dir_do_app("editor"));
  fs::rename(config::dir_do_app("editor"), config::temp_dir() / "editor-antigo");
  gravar_texto(config::temp_dir() / "editor-novo/VERSAO", "2.0");
  const auto nova = plataforma::identidade(config::temp_dir() / "editor-novo");
  ASSERT_TRUE(anterior && nova);
  gravar_texto(config::temp_dir() / (std::string("editor") + SUFIXO_DIARIO),
               Json{{"identidade", *nova}, {"anterior", *anterior}, {"registro", entrada("2.0")}}.dump());
  ASSERT_FALSE(fs::exists(config::dir_do_app("editor")));
  arrumar_ao_iniciar();
  EXPECT_EQ(ler_texto(config::dir_do_app("editor") / "VERSAO"), "1.0");
  EXPECT_EQ(ler_texto(config::dir_do_app("editor") / "dados-do-usuario.txt"), "meus dados");
  EXPECT_EQ(config::ler_registro()["editor"]["versao"], "1.0");
  EXPECT_EQ(conteudo_de(config::temp_dir()), std::set<std::string>{});
}

// ---- leftovers at start-up ---------------------------------------------

void envelhecer(const fs::path& p, std::chrono::hours quanto) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - quanto);
}

// The work folder of an earlier run, as that run recorded it.
void trabalho_de_outra_execucao(const fs::path& pasta) {
  gravar_texto(pasta / "bin" / "editor", "meio extraido");
  const auto identidade = plataforma::identidade(pasta);
  ASSERT_TRUE(identidade);
  gravar_texto(pasta.string() + SUFIXO_NOTA_DO_TRABALHO,
               Json{{"execucao", "outra-execucao"}, {"identidade", *identidade}}.dump());
}

TEST_F(Troca, SobrasDoProgramaSaemEOQueNaoEDeleFica) {
  const fs::path t = config::temp_dir();
  instalar_versao("1.0");
  const auto velho = std::chrono::hours(1);
  const auto muito_velho = std::chrono::hours(24 * (DIAS_PARA_RETOMAR + 1));
  struct Caso {
    std::string nome;
    bool pasta;
    std::chrono::hours idade;
    bool fica;
  } casos[] = {
      // The program's own entries of earlier runs, each with its side file.
      {"editor.zip.origem", false, velho, true},
      {"editor.zip.juntando", false, velho, false},
      {"fotos.zip.origem", false, muito_velho, false},
      {"fotos.zip", false, muito_velho, false},
      {"fotos.zip.p01", false, muito_velho, false},
      // A partial download is resumed by the next install of its app.
      {"editor.zip", false, velho, true},
      {"editor.zip.p02", false, velho, true},
      // An empty work folder holds nothing of anybody's.
      {"vazio-novo", true, velho, false},
      {"editor.troca.Ab12Cd.tmp", false, velho, false},
      // Not the program's: the user's own files and folders, whatever their
      // names and ages. Names of the program's entries without the side file
      // or record that shows the program made them are the user's too.
      {"good.zip", false, muito_velho, true},
      {"good.zip.p01", false, muito_velho, true},
      {"good.zip.juntando", false, muito_velho, true},
      {"other-novo", true, muito_velho, true},
      {"editor-antigo", true, muito_velho, true},
      {"tese-final.docx", false, muito_velho, true},
      {"minhas-fotos", true, muito_velho, true},
      {"novo", true, muito_velho, true},
      {".zip", false, muito_velho, true},
      {"notas.zip~", false, muito_velho, true},
      {"editor.troca.tmp", false, velho, true},
      {"notas.zipado", false, muito_velho, true},
      {"pasta.zip", true, muito_velho, true},
  };
  for (const auto& c : casos) {
    const fs::path p = t / c.nome;
    if (c.nome == "vazio-novo") {
      fs::create_directories(p);
    } else if (c.pasta) {
      gravar_texto(p / "dentro.txt", "x");
    } else {
      gravar_texto(p, "x");
    }
    envelhecer(p, c.idade);
  }
  // Recorded work folders: of an earlier run it goes, whatever its time;
  // one this run made stays (an install may be filling it), and so does one
  // whose record names another folder.
  trabalho_de_outra_execucao(t / "editor-novo");
  fs::create_directories(t / "agenda-novo");
  _anotar_trabalho(t / "agenda-novo");
  gravar_texto(t / "agenda-novo" / "dentro.txt", "x");
  trabalho_de_outra_execucao(t / "mapa-novo");
  fs::rename(t / "mapa-novo", t / "mapa-movido");
  gravar_texto(t / "mapa-novo" / "rascunho.txt", "do usuario");

  _limpar_sobras(fs::file_time_type::clock::now());
  for (const auto& c : casos) EXPECT_EQ(fs::exists(t / c.nome), c.fica) << c.nome;
  EXPECT_FALSE(fs::exists(t / "editor-novo"));
  EXPECT_FALSE(fs::exists(t / "editor-novo.nota")) << "the record goes with its folder";
  EXPECT_TRUE(fs::exists(t / "agenda-novo" / "dentro.txt"));
  EXPECT_EQ(ler_texto(t / "mapa-novo" / "rascunho.txt"), "do usuario");
  EXPECT_EQ(ler_texto(config::dir_do_app("editor") / "VERSAO"), "1.0");
}

// The apps root at the user's home: the temporary folder is "~/temp", where
// the user keeps files of their own.
TEST_F(Troca, ComARaizNaPastaPessoalOsArquivosDoUsuarioEmTempFicam) {
  const fs::path casa = raiz_teste / "home";
  fs::create_directories(casa);
  plataforma::gravar_arquivo_atomico(config::preferencias_path(), Json{{"pasta_apps", casa.string()}}.dump());
  ASSERT_EQ(config::temp_dir(), casa / "temp");
  gravar_texto(casa / "temp" / "good.zip", "meu zip");
  gravar_texto(casa / "temp" / "other-novo" / "x.txt", "meu texto");
  gravar_texto(casa / "temp" / "fotos-antigo" / "ferias.jpg", "minha foto");
  for (const char* n : {"good.zip", "other-novo", "fotos-antigo"}) {
    envelhecer(casa / "temp" / n, std::chrono::hours(24 * 8));
  }
  arrumar_ao_iniciar();
  EXPECT_EQ(ler_texto(casa / "temp" / "good.zip"), "meu zip");
  EXPECT_EQ(ler_texto(casa / "temp" / "other-novo" / "x.txt"), "meu texto");
  EXPECT_EQ(ler_texto(casa / "temp" / "fotos-antigo" / "ferias.jpg"), "minha foto");
}

TEST_F(Troca, AnteriorDeUmAppInstaladoSemPastaNuncaEApagado) {
  const fs::path t = config::temp_dir();
  config::alterar_registro([](Json& r) { r["fotos"] = Json{{"versao", "1.0"}}; });
  gravar_texto(t / "fotos-antigo/VERSAO", "1.0");
  envelhecer(t / "fotos-antigo", std::chrono::hours(100));
  _limpar_sobras(fs::file_time_type::clock::now());
  EXPECT_TRUE(fs::exists(t / "fotos-antigo/VERSAO"));
  // At start-up it goes back to its place instead.
  arrumar_ao_iniciar();
  EXPECT_EQ(ler_texto(config::dir_do_app("fotos") / "VERSAO"), "1.0");
  EXPECT_FALSE(fs::exists(t / "fotos-antigo"));

  // A previous folder without the swap note that vouches for it may be
  // anybody's: it stays.
  gravar_texto(t / "mapa-antigo/VERSAO", "1.0");
  envelhecer(t / "mapa-antigo", std::chrono::hours(1));
  arrumar_ao_iniciar();
  EXPECT_FALSE(fs::exists(config::dir_do_app("mapa")));
  EXPECT_TRUE(fs::exists(t / "mapa-antigo"));
}

TEST_F(Troca, ArquivosTmpDeGravacoesInterrompidasSaemAoIniciar) {
  const fs::path d = config::dados_dir();
  config::alterar_registro([](Json& r) { r["x"] = Json::object(); });
  struct Caso {
    std::string nome;
    std::chrono::hours idade;
    bool fica;
  } casos[] = {
      {"instalados.json.Ab12Cd.tmp", std::chrono::hours(1), false},
      {"sessao.json.zzzzzz.tmp", std::chrono::hours(1), false},
      {"preferencias.tmp", std::chrono::hours(1), false},
      {"recentes.json.q1w2e3.tmp", std::chrono::hours(-1), true},  // this run's
      {"notas.tmp", std::chrono::hours(1), true},
      {"instalados.json.abc.tmp", std::chrono::hours(1), true},
      {"instalados.json.ab-12c.tmp", std::chrono::hours(1), true},
      {"lista.json.tmp", std::chrono::hours(1), true},
  };
  for (const auto& c : casos) {
    gravar_texto(d / c.nome, "{");
    envelhecer(d / c.nome, c.idade);
  }
  // A folder of that name is not a state file.
  fs::create_directories(d / "catalogo.json.AAAAAA.tmp");
  envelhecer(d / "catalogo.json.AAAAAA.tmp", std::chrono::hours(1));
  arrumar_ao_iniciar();
  for (const auto& c : casos) EXPECT_EQ(fs::exists(d / c.nome), c.fica) << c.nome;
  EXPECT_TRUE(fs::is_directory(d / "catalogo.json.AAAAAA.tmp"));
  EXPECT_TRUE(fs::exists(d / "instalados.json"));
}

// ---- the registry under racing changes -----------------------------------

TEST_F(Troca, InstalacoesERemocoesAoMesmoTempoNaoPerdemRegistros) {
  // Several installs of different apps (the worker's steps run directly, so
  // that they overlap) while another app is removed: every record written
  // must still be there at the end.
  const fs::path fonte = raiz_teste / "fonte";
  gravar_texto(fonte / "app", "x");
  Json apps = Json::array();
  const int N = 6;
  for (int i = 0; i < N; ++i) {
    apps.push_back(Json{{"id", "app" + std::to_string(i)},
                        {"versao", "1"},
                        {"executavel", "app"},
                        {"origem", {{"tipo", "pasta"}, {"caminho", fonte.string()}}}});
  }
  apps.push_back(Json{{"id", "velho"},
                      {"versao", "1"},
                      {"executavel", "app"},
                      {"origem", {{"tipo", "pasta"}, {"caminho", fonte.string()}}}});
  gravar_texto(raiz_teste / "catalogo.json", Json{{"apps", apps}}.dump());
  usar_catalogo(raiz_teste / "catalogo.json");

  for (int rodada = 0; rodada < 8; ++rodada) {
    _instalar(apps[N], std::make_shared<Progresso>("velho"));
    std::atomic<int> falhas{0};
    std::vector<std::thread> fios;
    for (int i = 0; i < N; ++i) {
      fios.emplace_back([&, i] {
        try {
          _instalar(apps[i], std::make_shared<Progresso>(apps[i]["id"].get<std::string>()));
        } catch (const std::exception&) {
          ++falhas;
        }
      });
    }
    fios.emplace_back([&] {
      try {
        desinstalar("velho");
      } catch (const std::exception&) {
        ++falhas;
      }
    });
    for (auto& f : fios) f.join();
    ASSERT_EQ(falhas.load(), 0);
    const Json registro = config::ler_registro();
    for (int i = 0; i < N; ++i) EXPECT_TRUE(registro.contains("app" + std::to_string(i))) << "round " << rodada;
    EXPECT_FALSE(registro.contains("velho")) << "round " << rodada;
    config::alterar_registro([](Json& r) { r = Json::object(); });
  }
}

TEST_F(Troca, InstalacaoComODiscoEscolhidoAusenteGuardaOsRegistrosDele) {
  // The chosen disk is away: its mount point is there, and empty.
  const fs::path ponto = raiz_teste / "disco";
  fs::create_directories(ponto);
  gravar_texto(config::preferencias_path(), Json{{"pasta_apps", ponto.string()}}.dump());
  const std::string caminho_fotos = (ponto / "apps" / "fotos" / "fotos.exe").string();
  config::gravar_registro(Json{{"fotos", {{"versao", "1"}, {"caminho", caminho_fotos}, {"instalado_em", 1}}}});

  const fs::path fonte = raiz_teste / "fonte";
  gravar_texto(fonte / "app", "x");
  _instalar(Json{{"id", "notas"},
                 {"versao", "1"},
                 {"executavel", "app"},
                 {"origem", {{"tipo", "pasta"}, {"caminho", fonte.string()}}}},
            std::make_shared<Progresso>("notas"));
  const Json arquivo = config::_ler_json(config::registro_path(), Json::object());
  ASSERT_TRUE(arquivo.contains("fotos"));
  EXPECT_EQ(arquivo["fotos"]["caminho"], caminho_fotos);
  EXPECT_TRUE(arquivo.contains("notas"));

  // An app whose folder is there but whose executable was deleted by hand is
  // dropped at the next write, as before.
  gravar_texto(ponto / "apps" / "fotos" / "outro.txt", "x");
  config::alterar_registro([](Json&) {});
  EXPECT_FALSE(config::_ler_json(config::registro_path(), Json::object()).contains("fotos"));
}

}  // namespace
}  // namespace zavudiv::instalador
