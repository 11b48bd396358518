// The folder swap of an install, the start-up care of the install root
// (swaps cut short, leftovers of earlier runs), and the registry under
// changes that race.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "instalador_troca.h"

namespace zavudiv::instalador {
namespace {

using namespace teste_troca;
using Troca = TrocaBase;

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

using teste::envelhecer;

// The work folder of an earlier run, as that run recorded it.
void trabalho_de_outra_execucao(const fs::path& pasta) {
  gravar_texto(pasta / "bin" / "editor", "meio extraido");
  const auto identidade = plataforma::identidade(pasta);
  ASSERT_TRUE(identidade);
  gravar_texto(fs::path(pasta) += SUFIXO_NOTA_DO_TRABALHO,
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
