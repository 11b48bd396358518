// The library and install routes of the local API, over HTTP.
#include <sys/stat.h>

#include "auth_client.h"
#include "catalogo.h"
#include "config.h"
#include "instalador.h"
#include "instalador_servidor_falso.h"
#include "instalador_zip_de_teste.h"
#include "lancador.h"
#include "plataforma/caminho.h"
#include "plataforma/processos.h"
#include "server/server.h"
#include "support/ambiente.h"
#include "support/app_de_teste.h"
#include "support/api_local.h"
#include "support/instalacao.h"
#include "support/lancador_ambiente.h"

namespace zavudiv::server {
namespace {

namespace fs = std::filesystem;
using teste::esperar_fim_da_instalacao;

class Rotas : public teste::ComApiLocal<teste::AmbienteTemporario> {
 protected:
  void SetUp() override {
    ComApiLocal::SetUp();
    sem_servidor_de_contas();
    catalogo_path = raiz_teste / "catalogo.json";
    usar_catalogo(catalogo_path);
  }
  void TearDown() override {
    esperar_fim_da_instalacao();
    instalador::_definir_medidor_de_espaco(nullptr);
    ComApiLocal::TearDown();
  }

  void publicar(const Json& apps) {
    teste::gravar_texto(catalogo_path, Json{{"apps", apps}}.dump());
    catalogo::esquecer_memoria();
  }
  Json editor() {
    const fs::path z = raiz_teste / "editor.zip";
    teste::criar_zip(z, {{"editor", "#!/bin/sh\n", S_IFREG | 0755}});
    return Json{{"id", "editor"},
                {"versao", "1"},
                {"executavel", "editor"},
                {"origem", {{"tipo", "zip"}, {"caminho", z.string()}}}};
  }

  fs::path catalogo_path;
};

// Runs first in this program: the module's record is empty only before the
// first install of the process.
TEST_F(Rotas, AntesDaPrimeiraInstalacao) {
  EXPECT_EQ(get("/api/progresso"), (teste::Resposta{200, Json{{"progresso", nullptr}}}));
  EXPECT_EQ(post("/api/cancelar"), (teste::Resposta{200, Json{{"ok", false}}}));
  publicar(Json::array({editor()}));
  auto [status, corpo] = get("/api/biblioteca");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(corpo["abertos"], Json::array());
  EXPECT_TRUE(corpo["instalando"].is_null());
  ASSERT_EQ(corpo["apps"].size(), 1u);
  EXPECT_EQ(corpo["apps"][0]["estado"], "disponivel");
}

TEST_F(Rotas, BibliotecaSemNenhumaFonteE500) {
  auto [status, corpo] = get("/api/biblioteca");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(corpo, Json({{"error", "Nao foi possivel carregar sua biblioteca."}}));
}

TEST_F(Rotas, InstalarAcompanharEVerNaBiblioteca) {
  publicar(Json::array({editor()}));
  auto [status, corpo] = post("/api/instalar", R"({"app_id": "editor"})");
  ASSERT_EQ(status, 200) << corpo.dump();
  EXPECT_EQ(corpo["progresso"]["app_id"], "editor");
  EXPECT_EQ(corpo["progresso"].size(), 8u);
  esperar_fim_da_instalacao();
  auto [s2, progresso] = get("/api/progresso");
  EXPECT_EQ(s2, 200);
  EXPECT_EQ(progresso["progresso"]["concluido"], true);
  EXPECT_EQ(progresso["progresso"]["percentual"], 100);
  EXPECT_EQ(progresso["progresso"]["etapa"], "pronto");
  auto [s3, biblioteca] = get("/api/biblioteca");
  EXPECT_EQ(s3, 200);
  EXPECT_EQ(biblioteca["apps"][0]["estado"], "instalado");
  EXPECT_EQ(biblioteca["instalando"], progresso["progresso"]);
  EXPECT_EQ(post("/api/cancelar").second, Json({{"ok", false}}));
}

// A folder the user types with letters outside ASCII ("D:\\Aplicações" is a
// common choice): the apps land under that very name, the registry follows
// them, and the library still finds them there.
TEST_F(Rotas, MudarParaUmaPastaComAcentosLevaOsAppsParaEla) {
  publicar(Json::array({editor()}));
  ASSERT_EQ(post("/api/instalar", R"({"app_id": "editor"})").first, 200);
  esperar_fim_da_instalacao();
  const std::string nome = "Aplica\xc3\xa7\xc3\xb5" "es \xe6\x97\xa5";
  const fs::path destino = raiz_teste / plataforma::caminho_do_texto(nome);
  const std::string texto = plataforma::texto_do_caminho(destino);

  auto [status, corpo] = post("/api/pasta-apps", Json{{"pasta", texto}}.dump());
  ASSERT_EQ(status, 200) << corpo.dump();
  EXPECT_EQ(corpo["pasta"], texto);
  EXPECT_EQ(corpo["pasta_apps"], plataforma::texto_do_caminho(destino / "apps"));
  EXPECT_TRUE(fs::is_regular_file(destino / "apps" / "editor" / "editor"));
  EXPECT_EQ(config::ler_registro()["editor"]["caminho"], plataforma::texto_do_caminho(destino / "apps" / "editor" / "editor"));
  auto [s2, biblioteca] = get("/api/biblioteca");
  EXPECT_EQ(s2, 200);
  EXPECT_EQ(biblioteca["apps"][0]["estado"], "instalado");
}

// An app that an earlier run of the program opened, and that outlived it:
// the library shows it open, and its removal stops it before its files go.
TEST_F(Rotas, UmAppAbertoPorOutraExecucaoApareceAbertoEARemocaoOFechaAntes) {
  const fs::path z = raiz_teste / "dorminhoco.zip";
  teste::criar_zip(z, {{"editor", teste::programa_que_dorme(), S_IFREG | 0755}});
  publicar(Json::array({Json{{"id", "editor"},
                             {"versao", "1"},
                             {"executavel", "editor"},
                             {"origem", {{"tipo", "zip"}, {"caminho", z.string()}}}}}));
  ASSERT_EQ(post("/api/instalar", R"({"app_id": "editor"})").first, 200);
  esperar_fim_da_instalacao();
  const fs::path pasta = config::dir_do_app("editor");
  auto anterior = plataforma::iniciar_desatrelado({(pasta / "editor").string()}, plataforma::Desatrelado{pasta, {}});
  ASSERT_TRUE(teste::esperar_ate([&] { return !lancador::_processos_na_pasta(pasta).empty(); }, 10.0));

  lancador::_olhar_de_novo();
  EXPECT_EQ(get("/api/biblioteca").second["abertos"], Json::array({"editor"}));
  EXPECT_EQ(get("/api/abertos").second["abertos"], Json::array({"editor"}));

  EXPECT_EQ(post("/api/desinstalar", R"({"app_id": "editor"})"), (teste::Resposta{200, Json{{"ok", true}}}));
  EXPECT_TRUE(anterior.esperar(10.0)) << "the removal left the app running";
  EXPECT_FALSE(fs::exists(pasta));
  const Json biblioteca = get("/api/biblioteca").second;
  EXPECT_EQ(biblioteca["abertos"], Json::array());
  EXPECT_EQ(biblioteca["apps"][0]["estado"], "disponivel");
}

// Before an install starts, the page can weigh what it needs against the
// free room; the check itself then decides the same way.
TEST_F(Rotas, BibliotecaMostraOEspacoDeCadaInstalacaoPossivel) {
  constexpr std::int64_t MiB = 1048576;
  const std::string temp = *instalador::_volume(config::temp_dir());
  instalador::_definir_medidor_de_espaco([=](const fs::path& p) -> std::uintmax_t {
    return static_cast<std::uintmax_t>(p.string() == temp ? 1000 * MiB : 250 * MiB);
  });
  Json grande = editor();
  grande["id"] = "grande";
  grande["nome"] = "Grande";
  grande["tamanho_download"] = 100 * MiB;
  grande["tamanho_bytes"] = 200 * MiB;
  Json pequeno = editor();
  pequeno["tamanho_bytes"] = MiB;
  publicar(Json::array({pequeno, grande, Json{{"id", "sem-tamanho"}, {"origem", {{"tipo", "zip"}}}},
                        Json{{"id", "fechado"}, {"tamanho_bytes", MiB}, {"origem", {{"tipo", "indisponivel"}}}}}));

  auto [status, corpo] = get("/api/biblioteca");
  ASSERT_EQ(status, 200) << corpo;
  const std::string apps = config::apps_dir().string();
  EXPECT_EQ(corpo["espaco"],
            (Json{{"editor",
                   {{"pasta", apps}, {"necessario", 101 * MiB}, {"livre", 250 * MiB}, {"suficiente", true},
                    {"app", MiB}, {"margem", 100 * MiB}}},
                  {"grande",
                   {{"pasta", apps}, {"necessario", 300 * MiB}, {"livre", 250 * MiB}, {"suficiente", false},
                    {"app", 200 * MiB}, {"margem", 100 * MiB}}}}));

  ASSERT_EQ(post("/api/instalar", R"({"app_id": "grande"})").first, 200);
  const std::string erro = esperar_fim_da_instalacao()->erro().value_or("");
  EXPECT_NE(erro.find("Espaço insuficiente em " + apps + ": faltam cerca de 50 MB"), std::string::npos) << erro;

  // Once installed, the app needs no room of its own any more.
  ASSERT_EQ(post("/api/instalar", R"({"app_id": "editor"})").first, 200);
  esperar_fim_da_instalacao();
  EXPECT_FALSE(get("/api/biblioteca").second["espaco"].contains("editor"));
}

// A download left half-way shows in the library answer as the bytes its next
// install resumes, and the answer says where the list came from.
TEST_F(Rotas, BibliotecaMostraOsDownloadsGuardadosEAFonteDaLista) {
  const std::string url = "http://127.0.0.1:9/pacotes/lento.zip";
  const Json lento = {{"id", "lento"},
                      {"nome", "Lento"},
                      {"versao", "3"},
                      {"tamanho_download", 4096},
                      {"origem", {{"tipo", "url"}, {"url", url}}}};
  publicar(Json::array({editor(), lento}));
  instalador::_vincular_origem(config::temp_dir() / "lento.zip", url, Json("3"));
  teste::gravar_texto(config::temp_dir() / "lento.zip", std::string(1000, 'x'));

  auto [status, corpo] = get("/api/biblioteca");
  ASSERT_EQ(status, 200) << corpo;
  ASSERT_TRUE(corpo["downloads_guardados"].is_object()) << corpo;
  EXPECT_EQ(corpo["downloads_guardados"].size(), 1u) << corpo["downloads_guardados"];
  EXPECT_EQ(corpo["downloads_guardados"]["lento"]["feito"], 1000);
  EXPECT_EQ(corpo["downloads_guardados"]["lento"]["total"], 4096);
  // No account session here: the development catalog served.
  EXPECT_EQ(corpo["fonte"], (Json{{"origem", "local"}, {"desde", nullptr}}));
}

TEST_F(Rotas, InstalarRecusadoResponde400) {
  publicar(Json::array({editor(), Json{{"id", "agenda"}, {"origem", {{"tipo", "indisponivel"}}}}}));
  const std::pair<std::string, std::string> casos[] = {
      {"", "Aplicativo nao encontrado no seu catalogo."},
      {"nao e json", "Aplicativo nao encontrado no seu catalogo."},
      {R"({"app_id": 7})", "Aplicativo nao encontrado no seu catalogo."},
      {R"({"app_id": "../editor"})", "Aplicativo nao encontrado no seu catalogo."},
      {R"({"app_id": "agenda"})", "Este aplicativo ainda nao esta disponivel."},
  };
  for (const auto& [corpo, mensagem] : casos) {
    EXPECT_EQ(post("/api/instalar", corpo), (teste::Resposta{400, Json{{"error", mensagem}}})) << corpo;
  }
}

TEST_F(Rotas, SegundaInstalacaoECancelamento) {
  teste::ServidorDePacotes pacotes;
  pacotes.travar_antes = true;
  auth_client::_gravar(Json{{"email", "x@exemplo.com"}, {"token", "tok"}});
  publicar(Json::array(
      {editor(), Json{{"id", "lento"},
                      {"executavel", "x"},
                      {"origem", {{"tipo", "url"}, {"url", "http://127.0.0.1:" + std::to_string(pacotes.porta()) + "/pacote/lento"}}}}}));
  ASSERT_EQ(post("/api/instalar", R"({"app_id": "lento"})").first, 200);
  EXPECT_EQ(post("/api/instalar", R"({"app_id": "editor"})"),
            (teste::Resposta{400, Json{{"error", "Ja existe uma instalacao em andamento."}}}));
  // Removing the app being installed would be undone when the install ends.
  EXPECT_EQ(post("/api/desinstalar", R"({"app_id": "lento"})"),
            (teste::Resposta{400, Json{{"error", "Ha uma instalacao em andamento. Espere ela terminar."}}}));
  EXPECT_EQ(post("/api/cancelar"), (teste::Resposta{200, Json{{"ok", true}}}));
  esperar_fim_da_instalacao();
  auto progresso = get("/api/progresso").second["progresso"];
  EXPECT_EQ(progresso["app_id"], "lento");
  EXPECT_EQ(progresso["cancelado"], true);
  EXPECT_TRUE(progresso["erro"].is_null());
  EXPECT_EQ(post("/api/instalar", R"({"app_id": "editor"})").first, 200);
}

TEST_F(Rotas, TheDownloadCapIsReadSetAndCheckedBeforeItIsSaved) {
  EXPECT_EQ(post("/api/limite-download", "{}"), (teste::Resposta{200, Json{{"limite_download_kbps", 0}}}));
  EXPECT_EQ(post("/api/limite-download", R"({"kbps": 2048})"),
            (teste::Resposta{200, Json{{"limite_download_kbps", 2048}}}));
  EXPECT_EQ(config::limite_de_download_kbps(), 2048);
  // A null "kbps" only reads.
  EXPECT_EQ(post("/api/limite-download", R"({"kbps": null})").second, Json({{"limite_download_kbps", 2048}}));
  // Refused values change nothing.
  for (const char* corpo : {R"({"kbps": -1})", R"({"kbps": 1.5})", R"({"kbps": "10"})", R"({"kbps": 1e30})",
                            R"({"kbps": 1000000001})", R"({"kbps": 18446744073709551615})"}) {
    const auto [status, resposta] = post("/api/limite-download", corpo);
    EXPECT_EQ(status, 400) << corpo;
    EXPECT_EQ(resposta, Json({{"error", "Informe o limite em KB/s com um numero inteiro (0 = sem limite)."}})) << corpo;
  }
  EXPECT_EQ(config::limite_de_download_kbps(), 2048);
  EXPECT_EQ(post("/api/limite-download", R"({"kbps": 0})").second, Json({{"limite_download_kbps", 0}}));
}

// The routes of the update preview, the file check and the repair answer
// the module's refusals as 400 with their message, and nothing is started.
TEST_F(Rotas, VerificacaoEReparoRecusamOQueNaoDaParaConferir) {
  publicar(Json::array({editor()}));
  auto erro = [](const teste::Resposta& r) { return r.second.value("error", std::string()); };
  // Not installed yet.
  auto r = post("/api/verificar", R"({"app_id": "editor"})");
  EXPECT_EQ(r.first, 400);
  EXPECT_EQ(erro(r), instalador::MSG_NAO_INSTALADO_AQUI);
  r = post("/api/reparar", R"({"app_id": "editor"})");
  EXPECT_EQ(r.first, 400);
  EXPECT_EQ(erro(r), instalador::MSG_NAO_INSTALADO_AQUI);

  ASSERT_EQ(post("/api/instalar", R"({"app_id": "editor"})").first, 200);
  auto fim = esperar_fim_da_instalacao();
  ASSERT_TRUE(fim && fim->concluido.load());
  // Installed from a local archive: no package on a server to compare with.
  r = post("/api/verificar", R"({"app_id": "editor"})");
  EXPECT_EQ(r.first, 400);
  EXPECT_EQ(erro(r), instalador::MSG_PACOTE_DESCONHECIDO);
  // Installed and current: the preview has no figure, and says so.
  r = post("/api/atualizacao/previa", R"({"app_id": "editor"})");
  EXPECT_EQ(r.first, 200);
  EXPECT_TRUE(r.second["baixar"].is_null());
  EXPECT_EQ(r.second["app_id"], "editor");
  r = post("/api/atualizacao/previa", R"({"app_id": "nao-existe"})");
  EXPECT_EQ(r.first, 400);
  // A refused repair leaves the last install's record as it was.
  EXPECT_EQ(instalador::em_andamento(), fim);
}

}  // namespace
}  // namespace zavudiv::server
