// The launch routes of the local API, over HTTP: open, list, close, show the
// folder; and the library routes that list and stop running apps.
#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "catalogo.h"
#include "config.h"
#include "instalador.h"
#include "lancador.h"
#include "loja.h"
#include "relogio.h"
#include "server/server.h"
#include "support/api_local.h"
#include "support/app_de_teste.h"
#include "support/instalacao.h"
#include "support/lancador_ambiente.h"

namespace zavudiv::server {
namespace {

namespace fs = std::filesystem;
using teste::processo_vivo;

// The demo program that notes when it opens and closes, as the build names it.
const std::string ANOTADOR = teste::programa("anotador");

class RotasDoLancador : public teste::ComApiLocal<teste::AmbienteDeApps> {
 protected:
  void TearDown() override {
    teste::esperar_fim_da_instalacao();
    ComApiLocal::TearDown();
  }

  fs::path anotador(const std::string& app_id) {
    usar(app_id);
    const fs::path exe = instalar(app_id, Json{{"nome", "Anotador"}}, ANOTADOR, {{ANOTADOR, ""}});
    fs::copy_file(teste::demo_compilado("anotador"), exe, fs::copy_options::overwrite_existing);
    return exe;
  }
};

TEST_F(RotasDoLancador, OpenRecordsTheOpeningOnlyAfterSuccessAndAgainWhenAlreadyOpen) {
  anotador("anotador-r");
  listar(Json{{"id", "nao-instalado"}});

  // Failures answer 400 with the message and record nothing.
  EXPECT_EQ(post("/api/abrir", Json{{"app_id", "nao-instalado"}}),
            std::make_pair(400, Json{{"error", "Este aplicativo nao esta instalado."}}));
  EXPECT_EQ(post("/api/abrir", Json::object()),
            std::make_pair(400, Json{{"error", "Aplicativo nao encontrado no seu catalogo."}}));
  auto sem_json = cliente->Post("/api/abrir", "app_id=anotador-r", "application/x-www-form-urlencoded");
  ASSERT_TRUE(sem_json);
  EXPECT_EQ(sem_json->status, 400);
  EXPECT_EQ(loja::recentes(), Json::object());

  auto [status, corpo] = post("/api/abrir", Json{{"app_id", "anotador-r"}});
  ASSERT_EQ(status, 200) << corpo;
  const long pid = corpo["pid"];
  EXPECT_EQ(corpo, (Json{{"ja_aberto", false}, {"pid", pid}}));
  const Json primeiro = loja::recentes();
  ASSERT_TRUE(primeiro.contains("anotador-r"));
  EXPECT_EQ(primeiro.size(), 1u);

  relogio::avancar(30);
  EXPECT_EQ(post("/api/abrir", Json{{"app_id", "anotador-r"}}),
            std::make_pair(200, Json{{"ja_aberto", true}, {"pid", pid}}));
  EXPECT_GE(loja::recentes()["anotador-r"].get<double>(), primeiro["anotador-r"].get<double>() + 30);

  EXPECT_EQ(get("/api/abertos"), std::make_pair(200, Json{{"abertos", Json::array({"anotador-r"})}}));
  auto [st, biblioteca] = get("/api/biblioteca");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(biblioteca["abertos"], Json::array({"anotador-r"}));
}

TEST_F(RotasDoLancador, ListsServedWebAppsBeforeProcesses) {
  anotador("anotador-ordem");
  ASSERT_EQ(post("/api/abrir", Json{{"app_id", "anotador-ordem"}}).first, 200);
  const int porta_web = free_port();
  usar("web-ordem");
  instalar("web-ordem", Json{{"tipo", "web"}, {"porta", porta_web}}, "index.html", {{"index.html", "oi"}});
  EXPECT_EQ(post("/api/abrir", Json{{"app_id", "web-ordem"}}),
            std::make_pair(200, Json{{"ja_aberto", false}, {"web", true}, {"porta", porta_web}}));
  EXPECT_EQ(get("/api/abertos"), std::make_pair(200, Json{{"abertos", Json::array({"web-ordem", "anotador-ordem"})}}));
  EXPECT_TRUE(loja::recentes().contains("web-ordem"));
}

TEST_F(RotasDoLancador, CloseStopsTheAppAndSaysWhetherAnythingStopped) {
  anotador("anotador-fechar");
  const long pid = post("/api/abrir", Json{{"app_id", "anotador-fechar"}}).second["pid"];
  EXPECT_EQ(post("/api/fechar", Json{{"app_id", "anotador-fechar"}}),
            std::make_pair(200, Json{{"ok", true}, {"encerrou", true}}));
  EXPECT_FALSE(processo_vivo(pid));
  EXPECT_EQ(get("/api/abertos"), std::make_pair(200, Json{{"abertos", Json::array()}}));
  // Nothing running, or no app at all.
  EXPECT_EQ(post("/api/fechar", Json{{"app_id", "anotador-fechar"}}),
            std::make_pair(200, Json{{"ok", true}, {"encerrou", false}}));
  EXPECT_EQ(post("/api/fechar", Json::object()), std::make_pair(200, Json{{"ok", true}, {"encerrou", false}}));
}

TEST_F(RotasDoLancador, FolderRouteOpensTheAppsFolderOrSaysWhyNot) {
  const fs::path exe = anotador("anotador-pasta");
  EXPECT_EQ(post("/api/abrir-pasta", Json{{"app_id", "anotador-pasta"}}), std::make_pair(200, Json{{"ok", true}}));
  EXPECT_EQ(aberturas(1), (std::vector<std::string>{exe.parent_path().string()}));
  listar(Json{{"id", "so-listado"}});
  EXPECT_EQ(post("/api/abrir-pasta", Json{{"app_id", "so-listado"}}),
            std::make_pair(400, Json{{"error", "Este aplicativo nao esta instalado."}}));
}

// An app the account stops listing is still on disk: the library answer
// names it apart, and its folder can still be shown and removed.
TEST_F(RotasDoLancador, AppsOnlyTheRegistryKnowsStayReachable) {
  usar("antigo");
  const std::string antigo = teste::programa("bin/antigo");
  const fs::path exe = instalar("antigo", Json{{"nome", "Antigo"}}, antigo, {{antigo, teste::programa_que_dorme()}});
  instalar("listado", Json::object(), "listado", {{"listado", "#!/bin/sh\n"}});
  // The name the install recorded.
  registro["antigo"]["nome"] = "Antigo";
  // A record under a name that cannot be a folder is never offered.
  registro["../fora"] = Json{{"versao", "1"}, {"caminho", ""}};
  config::gravar_registro(registro);
  catalogo.erase(catalogo.begin());
  publicar();

  auto [status, corpo] = get("/api/biblioteca");
  ASSERT_EQ(status, 200) << corpo;
  ASSERT_EQ(corpo["apps"].size(), 1u);
  EXPECT_EQ(corpo["apps"][0]["id"], "listado");
  EXPECT_EQ(corpo["fora_da_biblioteca"],
            Json::array({Json{{"id", "antigo"},
                              {"nome", "Antigo"},
                              {"versao", "1"},
                              {"caminho", exe.string()},
                              {"instalado_em", 1700000000.0}}}));

  EXPECT_EQ(post("/api/abrir-pasta", Json{{"app_id", "antigo"}}), std::make_pair(200, Json{{"ok", true}}));
  EXPECT_EQ(aberturas(1), (std::vector<std::string>{exe.parent_path().string()}));
  // It opens from its record, and closes, like any installed app.
  auto [aberto, resposta] = post("/api/abrir", Json{{"app_id", "antigo"}});
  ASSERT_EQ(aberto, 200) << resposta;
  const long pid = resposta["pid"];
  EXPECT_TRUE(processo_vivo(pid));
  EXPECT_EQ(get("/api/abertos").second["abertos"], Json::array({"antigo"}));
  EXPECT_EQ(post("/api/fechar", Json{{"app_id", "antigo"}}), std::make_pair(200, Json{{"ok", true}, {"encerrou", true}}));
  EXPECT_FALSE(processo_vivo(pid));

  EXPECT_EQ(post("/api/desinstalar", Json{{"app_id", "antigo"}}), std::make_pair(200, Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(config::apps_dir() / "antigo"));
  EXPECT_FALSE(config::ler_registro().contains("antigo"));
  EXPECT_EQ(get("/api/biblioteca").second["fora_da_biblioteca"], Json::array());
  EXPECT_TRUE(fs::exists(config::apps_dir() / "listado" / "listado"));

  // Neither in the library nor in the registry: the old answers stand.
  for (const char* rota : {"/api/desinstalar", "/api/abrir-pasta"}) {
    for (const char* id : {"antigo", "../fora", "nunca"}) {
      EXPECT_EQ(post(rota, Json{{"app_id", id}}),
                std::make_pair(400, Json{{"error", "Aplicativo nao encontrado no seu catalogo."}}))
          << rota << " " << id;
    }
  }
  EXPECT_EQ(aberturas().size(), 1u);
}

// The folder shown for such an app is never one outside the app's own folder,
// whatever path its record holds, and no program outside it is run.
TEST_F(RotasDoLancador, FolderOfARegistryOnlyAppStaysInsideItsOwnFolder) {
  instalar("so-registro", Json::object(), "app", {{"app", "#!/bin/sh\n"}});
#ifdef _WIN32
  // The stand-in opener is a program elsewhere there: a program outside the
  // app's folder is put where it stands here.
  teste::gravar_texto(raiz_teste / "bin" / "xdg-open", teste::programa_que_dorme());
#endif
  registro["so-registro"]["caminho"] = (raiz_teste / "bin" / "xdg-open").string();
  config::gravar_registro(registro);
  catalogo.clear();
  publicar();
  EXPECT_EQ(post("/api/abrir-pasta", Json{{"app_id", "so-registro"}}), std::make_pair(200, Json{{"ok", true}}));
  EXPECT_EQ(aberturas(1), (std::vector<std::string>{(config::apps_dir() / "so-registro").string()}));
  for (const std::string& caminho : {(raiz_teste / "bin" / "xdg-open").string(),
                                    (config::apps_dir() / "so-registro" / ".." / "outro" / "app").string(), std::string()}) {
    registro["so-registro"]["caminho"] = caminho;
    config::gravar_registro(registro);
    EXPECT_EQ(post("/api/abrir", Json{{"app_id", "so-registro"}}),
              std::make_pair(400, Json{{"error", "Aplicativo nao encontrado no seu catalogo."}}))
        << caminho;
  }
  EXPECT_EQ(aberturas().size(), 1u);
}

// The icon, and any other key nothing here reads, reach the page as the
// catalog wrote them; the last opening of each app comes with the library.
TEST_F(RotasDoLancador, LibraryCarriesUnreadKeysAndTheLastOpenings) {
  const Json extra = {{"icone", "data:image/svg+xml,%3Csvg%3E"}, {"cor_da_marca", {{"r", 1}, {"nomes", {"a", "b"}}}}};
  Json entrada = extra;
  entrada["nome"] = "Anotador";
  usar("anotador-icone");
  const fs::path exe = instalar("anotador-icone", entrada, ANOTADOR, {{ANOTADOR, ""}});
  fs::copy_file(teste::demo_compilado("anotador"), exe, fs::copy_options::overwrite_existing);
  listar(Json{{"id", "outro"}, {"icone", 42}});

  auto [status, corpo] = get("/api/biblioteca");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(corpo["apps"][0]["icone"], extra["icone"]);
  EXPECT_EQ(corpo["apps"][0]["cor_da_marca"], extra["cor_da_marca"]);
  EXPECT_EQ(corpo["apps"][1]["icone"], 42);
  EXPECT_EQ(corpo["recentes"], Json::object());

  ASSERT_EQ(post("/api/abrir", Json{{"app_id", "anotador-icone"}}).first, 200);
  const Json recentes = get("/api/biblioteca").second["recentes"];
  ASSERT_TRUE(recentes["anotador-icone"].is_number()) << recentes;
  EXPECT_NEAR(recentes["anotador-icone"].get<double>(), relogio::agora(), 60.0);

  // A damaged record of openings reads as none, and the library still answers.
  teste::gravar_texto(loja::recentes_path(), "{ quebrado");
  auto [status_danificado, danificado] = get("/api/biblioteca");
  EXPECT_EQ(status_danificado, 200);
  EXPECT_EQ(danificado["recentes"], Json::object());
  EXPECT_EQ(danificado["apps"].size(), 2u);
}

TEST_F(RotasDoLancador, ARefusedInstallLeavesTheRunningAppAloneAndAnAcceptedOneStopsIt) {
  anotador("anotador-instalar");
  catalogo.back()["origem"] = Json{{"tipo", "indisponivel"}, {"motivo", "Em testes."}};
  publicar();
  const long pid = post("/api/abrir", Json{{"app_id", "anotador-instalar"}}).second["pid"];
  ASSERT_TRUE(processo_vivo(pid));
  // An origin that cannot give a new folder: the install ends in its error,
  // and there was no reason to stop the app.
  ASSERT_EQ(post("/api/instalar", Json{{"app_id", "anotador-instalar"}}).first, 200);
  EXPECT_EQ(teste::esperar_fim_da_instalacao()->erro(), "Em testes.");
  EXPECT_TRUE(processo_vivo(pid));

  // Another install is unfinished: refused, and the app still runs.
  const fs::path origem = raiz_teste / "origem-nova";
  fs::create_directories(origem);
  fs::copy_file(teste::demo_compilado("anotador"), origem / ANOTADOR);
  listar(Json{{"id", "lento"}, {"versao", "1"}, {"executavel", ANOTADOR}, {"tamanho_bytes", 1},
              {"origem", {{"tipo", "pasta"}, {"caminho", origem.string()}}}});
  catalogo[catalogo.size() - 2]["origem"] = Json{{"tipo", "pasta"}, {"caminho", origem.string()}};
  publicar();
  std::atomic<bool> soltar{false};
  instalador::_definir_medidor_de_espaco([&](const fs::path&) -> std::uintmax_t {
    while (!soltar.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::uintmax_t{1} << 40;
  });
  ASSERT_EQ(post("/api/instalar", Json{{"app_id", "lento"}}).first, 200);
  EXPECT_EQ(post("/api/instalar", Json{{"app_id", "anotador-instalar"}}),
            std::make_pair(400, Json{{"error", "Ja existe uma instalacao em andamento."}}));
  EXPECT_TRUE(processo_vivo(pid));
  EXPECT_EQ(get("/api/abertos").second["abertos"], Json::array({"anotador-instalar"}));
  soltar = true;
  ASSERT_TRUE(teste::esperar_ate([] { return instalador::_terminou(instalador::em_andamento()); }, 30));
  instalador::_definir_medidor_de_espaco(nullptr);

  // A move of the apps folder, or a removal of this very app, under way:
  // refused with their messages, and the app still runs.
  const std::vector<std::tuple<std::function<void()>, std::function<void()>, std::string>> em_curso = {
      {[] { ASSERT_TRUE(instalador::_comecar_mudanca()); }, instalador::_terminar_mudanca,
       "A pasta dos aplicativos esta sendo movida. Espere terminar."},
      {[] { ASSERT_TRUE(instalador::_comecar_remocao("anotador-instalar")); }, instalador::_terminar_remocao,
       "Este aplicativo esta sendo removido. Espere terminar."},
  };
  for (const auto& [comecar, terminar, mensagem] : em_curso) {
    comecar();
    EXPECT_EQ(post("/api/instalar", Json{{"app_id", "anotador-instalar"}}), std::make_pair(400, Json{{"error", mensagem}}));
    terminar();
    EXPECT_TRUE(processo_vivo(pid)) << mensagem;
  }
  // An id the library does not hold stops nothing either.
  EXPECT_EQ(post("/api/instalar", Json{{"app_id", "ninguem"}}).first, 400);
  EXPECT_TRUE(processo_vivo(pid));

  // An install that goes ahead stops the app first, so its folder can be
  // replaced.
  ASSERT_EQ(post("/api/instalar", Json{{"app_id", "anotador-instalar"}}).first, 200);
  EXPECT_FALSE(processo_vivo(pid));
  EXPECT_EQ(get("/api/abertos").second["abertos"], Json::array());
}

TEST_F(RotasDoLancador, RoutesNeedTheToken) {
  httplib::Client sem_token("127.0.0.1", porta);
  for (const char* caminho : {"/api/abrir", "/api/fechar", "/api/abrir-pasta"}) {
    auto r = sem_token.Post(caminho, R"({"app_id": "x"})", "application/json");
    ASSERT_TRUE(r) << caminho;
    EXPECT_EQ(r->status, 403) << caminho;
  }
  auto r = sem_token.Get("/api/abertos");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(get("/api/abrir").first, 405);
}

TEST_F(RotasDoLancador, RemovingReleasesTheWebAppAndDeletesIt) {
  const int porta_web = free_port();
  usar("web-remover");
  const fs::path pagina =
      instalar("web-remover", Json{{"tipo", "web"}, {"porta", porta_web}}, "index.html", {{"index.html", "oi"}});
  ASSERT_EQ(post("/api/abrir", Json{{"app_id", "web-remover"}}).first, 200);
  EXPECT_EQ(post("/api/desinstalar", Json{{"app_id", "web-remover"}}), std::make_pair(200, Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(pagina.parent_path()));
  EXPECT_EQ(get("/api/abertos").second["abertos"], Json::array());
  EXPECT_EQ(teste::status_de(teste::pedido_cru(porta_web, "GET / HTTP/1.0\r\n\r\n")), 0);
  const auto [st, biblioteca] = get("/api/biblioteca");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(biblioteca["apps"][0]["estado"], catalogo::DISPONIVEL);
}

TEST_F(RotasDoLancador, RemovingAnswersItsFailuresWith400) {
  const fs::path fora = raiz_teste / "programas" / "fora";
  teste::gravar_texto(fora, "#!/bin/sh\n");
  listar(Json{{"id", "adotado"}, {"instalacoes_existentes", Json::array({fora.string()})}});
  EXPECT_EQ(post("/api/desinstalar", Json{{"app_id", "adotado"}}),
            std::make_pair(400, Json{{"error", instalador::MSG_EXTERNO}}));
  EXPECT_TRUE(fs::exists(fora));
  auto r = cliente->Post("/api/desinstalar", "isto nao e JSON", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(Json::parse(r->body), (Json{{"error", config::MSG_APP_NAO_ENCONTRADO}}));
}

TEST_F(RotasDoLancador, MovingWaitsForTheInstallThenReleasesWebAppsAndMovesThem) {
  const int porta_web = free_port();
  usar("web-mover");
  instalar("web-mover", Json{{"tipo", "web"}, {"porta", porta_web}}, "index.html", {{"index.html", "oi"}});
  ASSERT_EQ(post("/api/abrir", Json{{"app_id", "web-mover"}}).first, 200);

  // An install held at its space check stays unfinished until let go.
  const fs::path origem = raiz_teste / "origem-lenta";
  teste::gravar_texto(origem / "lento", "#!/bin/sh\n");
  listar(Json{{"id", "lento"},
              {"versao", "1"},
              {"executavel", "lento"},
              {"tamanho_bytes", 1},
              {"origem", {{"tipo", "pasta"}, {"caminho", origem.string()}}}});
  std::atomic<bool> soltar{false};
  instalador::_definir_medidor_de_espaco([&](const fs::path&) -> std::uintmax_t {
    while (!soltar.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::uintmax_t{1} << 40;
  });
  ASSERT_EQ(post("/api/instalar", Json{{"app_id", "lento"}}).first, 200);
  const fs::path novo = raiz_teste / "outro-disco";
  EXPECT_EQ(post("/api/pasta-apps", Json{{"pasta", novo.string()}}),
            std::make_pair(400, Json{{"error", "Ha uma instalacao em andamento. Espere ela terminar."}}));
  // Refused before anything happened: the web app is still served, nothing moved.
  EXPECT_EQ(get("/api/abertos").second["abertos"], Json::array({"web-mover"}));
  EXPECT_FALSE(fs::exists(novo));
  // A target that is refused once the install is over releases nothing
  // either, and leaves no folder behind.
  const fs::path dentro = config::raiz_instalacao() / "sub" / "dentro";

  soltar = true;
  ASSERT_TRUE(teste::esperar_ate([] { return instalador::_terminou(instalador::em_andamento()); }, 30));
  instalador::_definir_medidor_de_espaco(nullptr);
  EXPECT_EQ(post("/api/pasta-apps", Json{{"pasta", dentro.string()}}),
            std::make_pair(400, Json{{"error", "Escolha uma pasta fora da atual."}}));
  EXPECT_EQ(get("/api/abertos").second["abertos"], Json::array({"web-mover"}));
  EXPECT_FALSE(fs::exists(config::raiz_instalacao() / "sub"));
  // The folder the answer names is the one the page shows as in use.
  EXPECT_EQ(post("/api/pasta-apps", Json{{"pasta", "  \"" + novo.string() + "\" "}}),
            std::make_pair(200, Json{{"pasta", novo.string()}, {"movidos", 2}, {"pasta_apps", (novo / "apps").string()}}));
  EXPECT_EQ(get("/api/sessao").second["pasta_apps"], (novo / "apps").string());
  EXPECT_EQ(get("/api/abertos").second["abertos"], Json::array());
  EXPECT_EQ(teste::status_de(teste::pedido_cru(porta_web, "GET / HTTP/1.0\r\n\r\n")), 0);
  const auto [st, biblioteca] = get("/api/biblioteca");
  ASSERT_EQ(st, 200);
  for (const auto& app : biblioteca["apps"]) {
    EXPECT_EQ(app["estado"], catalogo::INSTALADO) << app["id"];
    EXPECT_EQ(app["caminho"].get<std::string>().rfind((novo / "apps").string(), 0), 0u) << app["caminho"];
  }
  EXPECT_EQ(post("/api/pasta-apps", Json{{"pasta", "relativa"}}),
            std::make_pair(400, Json{{"error", instalador::MSG_CAMINHO_COMPLETO}}));
}

TEST_F(RotasDoLancador, RemovingAndMovingNeedTheToken) {
  httplib::Client sem_token("127.0.0.1", porta);
  const fs::path exe = instalar("protegido", Json::object(), "protegido", {{"protegido", ""}});
  for (const auto& [caminho, corpo] : {std::pair<std::string, Json>{"/api/desinstalar", {{"app_id", "protegido"}}},
                                       {"/api/pasta-apps", {{"pasta", (raiz_teste / "x").string()}}}}) {
    auto r = sem_token.Post(caminho, corpo.dump(), "application/json");
    ASSERT_TRUE(r) << caminho;
    EXPECT_EQ(r->status, 403) << caminho;
  }
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_FALSE(fs::exists(raiz_teste / "x"));
}

}  // namespace
}  // namespace zavudiv::server
