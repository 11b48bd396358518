// Threads racing each other over shared state: the install worker against
// the threads that poll, start, cancel and move; a sign-in against a library
// read in flight. Each test checks what the user would find afterwards (who
// won, what the registry says, which files are on disk), not only that
// nothing crashed. The ThreadSanitizer build runs these to show that the
// shared state is guarded.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth_client.h"
#include "catalogo.h"
#include "config.h"
#include "instalador.h"
#include "instalador_zip_de_teste.h"
#include "plataforma/plataforma.h"
#include "support/ambiente.h"
#include "support/api_local.h"
#include "support/instalacao.h"
#include "support/servidores.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;
using instalador::ProgressoPtr;
using teste::EntradaDeZip;
using teste::ler_texto;

// A gate one thread waits at until another opens it; waits are bounded so
// that a fault shows as a failed check instead of a hung test.
class Portao {
 public:
  void abrir() {
    {
      std::lock_guard<std::mutex> g(m_);
      aberto_ = true;
    }
    cv_.notify_all();
  }
  // Every gate of these tests is opened sooner or later: one that is not
  // is a fault, and is reported here even where the caller cannot stop.
  bool esperar(double segundos = 20) {
    std::unique_lock<std::mutex> l(m_);
    const bool aberto = cv_.wait_for(l, std::chrono::duration<double>(segundos), [&] { return aberto_; });
    if (!aberto) ADD_FAILURE() << "a gate was not opened within " << segundos << " s";
    return aberto;
  }
  bool aberto() {
    std::lock_guard<std::mutex> g(m_);
    return aberto_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool aberto_ = false;
};

// ---- installs ---------------------------------------------------------------

class Instalacoes : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    instalador::_limpar_cancelamento();
    instalador::_definir_pausa_para_testes(nullptr);
    instalador::_definir_medidor_de_espaco(nullptr);
    sem_servidor_de_contas();
  }
  void TearDown() override {
    // No worker may outlive the test folder it writes into.
    teste::esperar_fim_da_instalacao();
    instalador::_definir_pausa_para_testes(nullptr);
    instalador::_limpar_cancelamento();
    AmbienteTemporario::TearDown();
  }

  // A package of `versao` for `id` with `arquivos` data files (more than one
  // pause's worth of entries, so the pause hook runs) and its executable.
  fs::path pacote(const std::string& id, const std::string& versao, int arquivos = 120) {
    std::vector<EntradaDeZip> entradas;
    entradas.push_back({"bin/" + id, "#!/bin/sh\necho " + id + " " + versao + "\n", S_IFREG | 0755});
    for (int i = 0; i < arquivos; ++i) {
      entradas.push_back({"dados/" + std::to_string(i) + ".txt",
                          id + " " + versao + " " + std::string(static_cast<std::size_t>(500 + i), 'a' + i % 26),
                          S_IFREG | 0644});
    }
    const fs::path z = raiz_teste / "pacotes" / (id + "-" + versao + ".zip");
    fs::create_directories(z.parent_path());
    teste::criar_zip(z, entradas);
    conteudos_[z] = entradas;
    return z;
  }

  // Lists `id` in the development catalog, installed from the local archive
  // `zip` at `versao`.
  void listar(const std::string& id, const std::string& versao, const fs::path& zip) {
    Json nova = Json{{"id", id},
                     {"nome", id},
                     {"versao", versao},
                     {"executavel", "bin/" + id},
                     {"origem", {{"tipo", "zip"}, {"caminho", zip.string()}}}};
    bool trocou = false;
    for (auto& e : catalogo_) {
      if (e["id"] == id) {
        e = nova;
        trocou = true;
      }
    }
    if (!trocou) catalogo_.push_back(nova);
    teste::gravar_texto(raiz_teste / "catalogo.json", Json{{"apps", catalogo_}}.dump());
    usar_catalogo(raiz_teste / "catalogo.json");
  }

  // True when the app's folder holds exactly the files of `zip`, byte for byte.
  ::testing::AssertionResult igual_ao_pacote(const std::string& id, const fs::path& zip) {
    const fs::path pasta = config::dir_do_app(id);
    std::set<std::string> esperado;
    for (const auto& e : conteudos_.at(zip)) {
      fs::path p;
      for (const auto& parte : fs::path(e.nome)) {
        p /= parte;
        esperado.insert(p.generic_string());
      }
      const std::string no_disco = fs::exists(pasta / e.nome) ? ler_texto(pasta / e.nome) : "(faltando)";
      if (no_disco != e.conteudo) return ::testing::AssertionFailure() << e.nome << " difere em " << pasta;
    }
    const auto achado = teste::conteudo_de(pasta);
    if (achado != esperado) return ::testing::AssertionFailure() << "a pasta de " << id << " tem outros arquivos";
    return ::testing::AssertionSuccess();
  }

  // Nothing of an install is left in the temporary folder.
  ::testing::AssertionResult temp_limpo(const std::string& id) {
    for (const char* sufixo : {instalador::SUFIXO_TRABALHO, instalador::SUFIXO_ANTERIOR, instalador::SUFIXO_DIARIO}) {
      if (fs::exists(config::temp_dir() / (id + sufixo))) {
        return ::testing::AssertionFailure() << id << sufixo << " ficou na pasta temporaria";
      }
    }
    return ::testing::AssertionSuccess();
  }

  std::optional<std::string> versao_registrada(const std::string& id) {
    const Json r = config::ler_registro();
    if (!r.contains(id)) return std::nullopt;
    return r[id]["versao"].get<std::string>();
  }

  Json catalogo_ = Json::array();
  std::map<fs::path, std::vector<EntradaDeZip>> conteudos_;
};

TEST_F(Instalacoes, ProgressoLidoPorOutrosFiosEnquantoInstala) {
  const fs::path z = pacote("editor", "1.0", 400);
  listar("editor", "1.0", z);

  // The extraction waits at its first pause until a reader has seen it
  // half-way, so the reads surely overlap the work.
  Portao visto_no_meio;
  instalador::_definir_pausa_para_testes([&] { visto_no_meio.esperar(); });

  const std::vector<std::string> ordem = {instalador::ETAPA_PREPARANDO, instalador::ETAPA_EXTRAINDO,
                                          instalador::ETAPA_FINALIZANDO, instalador::ETAPA_PRONTO};
  const ProgressoPtr prog = instalador::iniciar("editor");
  std::vector<std::string> falhas(3);
  std::vector<std::thread> leitores;
  for (std::size_t l = 0; l < falhas.size(); ++l) {
    leitores.emplace_back([&, l] {
      int percentual_antes = 0;
      std::size_t etapa_antes = 0;
      for (;;) {
        const ProgressoPtr atual = instalador::em_andamento();
        if (atual != prog) {
          falhas[l] = "em_andamento trocou de registro";
          return;
        }
        const bool terminou = instalador::_terminou(atual);
        const Json j = atual->para_json();
        const int p = j["percentual"].get<int>();
        const auto etapa = std::find(ordem.begin(), ordem.end(), j["etapa"].get<std::string>());
        if (etapa == ordem.end()) falhas[l] = "etapa desconhecida: " + j.dump();
        else if (static_cast<std::size_t>(etapa - ordem.begin()) < etapa_antes) falhas[l] = "etapa voltou: " + j.dump();
        else etapa_antes = static_cast<std::size_t>(etapa - ordem.begin());
        if (p < percentual_antes) falhas[l] = "percentual voltou: " + j.dump();
        if (p == 100 && j["concluido"] != true) falhas[l] = "100% antes do fim: " + j.dump();
        if (j["concluido"] == true && p != 100) falhas[l] = "fim sem 100%: " + j.dump();
        if (!j["erro"].is_null()) falhas[l] = "erro: " + j.dump();
        if (j["etapa"] == instalador::ETAPA_EXTRAINDO && p > 0 && p < 99) visto_no_meio.abrir();
        percentual_antes = p;
        if (!falhas[l].empty() || terminou) return;
        std::this_thread::yield();
      }
    });
  }
  for (auto& t : leitores) t.join();
  for (const auto& f : falhas) EXPECT_EQ(f, "");
  EXPECT_TRUE(visto_no_meio.aberto()) << "no reader saw the extraction half-way";
  ASSERT_EQ(teste::esperar_fim_da_instalacao(), prog);
  EXPECT_EQ(prog->para_json()["percentual"], 100);
  EXPECT_EQ(prog->etapa(), instalador::ETAPA_PRONTO);
  EXPECT_EQ(versao_registrada("editor"), "1.0");
  EXPECT_TRUE(igual_ao_pacote("editor", z));
  EXPECT_TRUE(temp_limpo("editor"));
}

// Several threads start installs at the same moment while the first one is
// held in its extraction: exactly one start wins, the others are told an
// install is running, and only the winner's app lands on disk and in the
// registry.
TEST_F(Instalacoes, InstalacoesQueComecamJuntasSoUmaGanha) {
  struct Caso {
    const char* nome;
    std::vector<std::string> ids;  // one per thread
  } casos[] = {
      {"o mesmo app", {"editor", "editor", "editor", "editor"}},
      {"apps diferentes", {"editor", "fotos", "notas", "mapas"}},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    std::map<std::string, fs::path> zips;
    for (const auto& id : caso.ids) {
      if (!zips.count(id)) {
        zips[id] = pacote(id, "1.0");
        listar(id, "1.0", zips[id]);
      }
    }
    Portao todos_tentaram;
    instalador::_definir_pausa_para_testes([&] { todos_tentaram.esperar(); });

    const std::size_t n = caso.ids.size();
    std::latch largada(static_cast<std::ptrdiff_t>(n));
    std::vector<ProgressoPtr> ganhos(n);
    std::vector<std::string> erros(n);
    std::vector<std::thread> fios;
    for (std::size_t i = 0; i < n; ++i) {
      fios.emplace_back([&, i] {
        largada.arrive_and_wait();
        try {
          ganhos[i] = instalador::iniciar(caso.ids[i]);
        } catch (const ZavudivError& e) {
          erros[i] = e.what();
        }
      });
    }
    for (auto& f : fios) f.join();
    todos_tentaram.abrir();

    std::optional<std::size_t> vencedor;
    for (std::size_t i = 0; i < n; ++i) {
      if (ganhos[i]) {
        EXPECT_FALSE(vencedor.has_value()) << "two starts won: " << i << " and " << *vencedor;
        vencedor = i;
      } else {
        EXPECT_EQ(erros[i], instalador::MSG_EM_ANDAMENTO) << i;
      }
    }
    ASSERT_TRUE(vencedor.has_value());
    const std::string id = caso.ids[*vencedor];
    const ProgressoPtr fim = teste::esperar_fim_da_instalacao();
    ASSERT_EQ(fim, ganhos[*vencedor]);
    EXPECT_TRUE(fim->concluido.load()) << fim->para_json();
    EXPECT_TRUE(igual_ao_pacote(id, zips[id]));
    for (const auto& [outro, zip] : zips) {
      EXPECT_TRUE(temp_limpo(outro));
      if (outro == id) continue;
      EXPECT_FALSE(fs::exists(config::dir_do_app(outro))) << outro;
      EXPECT_FALSE(versao_registrada(outro).has_value()) << outro;
    }
    EXPECT_EQ(versao_registrada(id), "1.0");

    // A losing app installs once the winner is done: nothing of the race
    // blocks it.
    for (const auto& [outro, zip] : zips) {
      if (outro == id) continue;
      instalador::_definir_pausa_para_testes(nullptr);
      ASSERT_NO_THROW(instalador::iniciar(outro));
      EXPECT_TRUE(teste::esperar_fim_da_instalacao()->concluido.load());
      EXPECT_TRUE(igual_ao_pacote(outro, zip));
      break;
    }
    config::alterar_registro([](Json& r) { r = Json::object(); });
    fs::remove_all(config::apps_dir());
  }
}

// A cancel sent while an update is about to end: whichever comes first, the
// record tells the truth and the disk agrees with it. A finished update has
// the new version whole on disk and in the registry; a cancelled one keeps the
// previous version whole. The cancel request never outlives its install.
TEST_F(Instalacoes, CancelarNoFimDaInstalacaoDeixaUmEstadoSo) {
  std::vector<fs::path> versoes = {pacote("editor", "1"), pacote("editor", "2")};
  listar("editor", "1", versoes[0]);
  ASSERT_NO_THROW(instalador::iniciar("editor"));
  ASSERT_TRUE(teste::esperar_fim_da_instalacao()->concluido.load());
  std::string instalada = "1";

  // The first round cancels from inside the extraction (surely in time), the
  // last one only after the end (surely too late); the rounds between let
  // the cancel go at the extraction's last pause (120 files: pauses after the
  // 40th, 80th and 120th entries) and then wait a time that grows by a
  // quarter each round, from microseconds to tens of milliseconds, so that it
  // lands before, during and after the last steps. The wait is measured on
  // the clock, not counted in yields: a yield lasts a whole time slice on a
  // busy machine, and the rounds would then take minutes.
  constexpr int RODADAS = 40;
  int concluidas = 0, canceladas = 0;
  for (int rodada = 0; rodada < RODADAS; ++rodada) {
    SCOPED_TRACE("round " + std::to_string(rodada));
    const std::string nova = instalada == "1" ? "2" : "1";
    const fs::path zip = versoes[nova == "1" ? 0 : 1];
    listar("editor", nova, zip);

    std::atomic<int> pausas{0};
    std::atomic<bool> aceito{false};
    Portao soltar;
    instalador::_definir_pausa_para_testes([&] {
      const int n = ++pausas;
      if (rodada == 0 && n == 1) aceito = instalador::cancelar();
      if (n == 3) soltar.abrir();
    });
    const ProgressoPtr prog = instalador::iniciar("editor");
    if (rodada > 0) {
      std::thread cancelador([&] {
        if (rodada == RODADAS - 1) {
          teste::esperar_fim_da_instalacao();
        } else {
          soltar.esperar();
          const auto espera = std::chrono::duration<double, std::micro>(5 * std::pow(1.25, rodada));
          const auto ate = std::chrono::steady_clock::now() + espera;
          while (std::chrono::steady_clock::now() < ate) {
          }
        }
        aceito = instalador::cancelar();
      });
      cancelador.join();
    }
    ASSERT_EQ(teste::esperar_fim_da_instalacao(), prog);

    const bool concluiu = prog->concluido.load();
    const bool cancelou = prog->cancelado.load();
    EXPECT_NE(concluiu, cancelou) << prog->para_json();
    EXPECT_FALSE(prog->erro().has_value()) << prog->para_json();
    if (!aceito) {
      EXPECT_TRUE(concluiu) << "a refused cancel must mean the install had ended";
    }
    if (concluiu) {
      ++concluidas;
      instalada = nova;
      EXPECT_EQ(prog->etapa(), instalador::ETAPA_PRONTO);
    } else {
      ++canceladas;
    }
    EXPECT_EQ(versao_registrada("editor"), instalada);
    EXPECT_TRUE(igual_ao_pacote("editor", versoes[instalada == "1" ? 0 : 1]));
    EXPECT_TRUE(temp_limpo("editor"));
    EXPECT_FALSE(instalador::_cancelamento_pedido()) << "the cancel outlived its install";
    instalador::_definir_pausa_para_testes(nullptr);
  }
  EXPECT_GT(concluidas, 0);
  EXPECT_GT(canceladas, 0);

  // An install started right after the last one ends is not cancelled by
  // anything left of it.
  listar("editor", instalada == "1" ? "2" : "1", versoes[instalada == "1" ? 1 : 0]);
  ASSERT_NO_THROW(instalador::iniciar("editor"));
  const ProgressoPtr ultimo = teste::esperar_fim_da_instalacao();
  EXPECT_TRUE(ultimo->concluido.load()) << ultimo->para_json();
}

// A move of the apps folder and an install started at the same moment. The
// move refuses to start under a running install, and an install refuses to
// start under a running move; whichever wins, every registry record points at
// files that exist under the apps folder in use, and none is lost. The first
// round holds the move half-way until the install has tried, the second holds
// the install until the move has tried; the others start both at once.
TEST_F(Instalacoes, MudancaDaPastaContraInstalacao) {
  const fs::path z_velho = pacote("velho", "1");
  listar("velho", "1", z_velho);
  ASSERT_NO_THROW(instalador::iniciar("velho"));
  ASSERT_TRUE(teste::esperar_fim_da_instalacao()->concluido.load());

  const fs::path raizes[] = {raiz_teste / "disco-a", raiz_teste / "disco-b"};
  std::map<std::string, fs::path> instalados = {{"velho", z_velho}};
  int mudancas = 0, instalacoes = 0;
  for (int rodada = 0; rodada < 12; ++rodada) {
    SCOPED_TRACE("round " + std::to_string(rodada));
    const std::string id = "novo" + std::to_string(rodada);
    const fs::path zip = pacote(id, "1", 40 + 10 * rodada);
    listar(id, "1", zip);
    const fs::path destino = raizes[rodada % 2];
    const fs::path apps_antes = config::apps_dir();

    std::latch largada(2);
    Portao mudanca_no_meio, instalacao_tentou, instalacao_no_meio, mudanca_tentou;
    std::atomic<bool> segurou{false};
    if (rodada == 0) {
      plataforma::definir_injetor_de_falhas([&](std::string_view operacao, const fs::path&) {
        if (operacao == "mover" && !segurou.exchange(true)) {
          mudanca_no_meio.abrir();
          instalacao_tentou.esperar();
        }
        return 0;
      });
    } else if (rodada == 1) {
      instalador::_definir_pausa_para_testes([&] {
        if (!segurou.exchange(true)) {
          instalacao_no_meio.abrir();
          mudanca_tentou.esperar();
        }
      });
    }
    std::string erro_mudanca, erro_instalacao;
    bool moveu = false;
    std::thread mudanca([&] {
      largada.arrive_and_wait();
      if (rodada == 1) instalacao_no_meio.esperar();
      try {
        instalador::escolher_raiz(destino.string());
        moveu = true;
      } catch (const ZavudivError& e) {
        erro_mudanca = e.what();
      }
      mudanca_tentou.abrir();
    });
    std::thread instalacao([&] {
      largada.arrive_and_wait();
      if (rodada == 0) mudanca_no_meio.esperar();
      try {
        instalador::iniciar(id);
      } catch (const ZavudivError& e) {
        erro_instalacao = e.what();
      }
      instalacao_tentou.abrir();
    });
    mudanca.join();
    instalacao.join();
    const ProgressoPtr fim = teste::esperar_fim_da_instalacao();
    plataforma::definir_injetor_de_falhas(nullptr);
    instalador::_definir_pausa_para_testes(nullptr);
    if (rodada == 0) {
      EXPECT_TRUE(moveu);
      EXPECT_EQ(erro_instalacao, instalador::MSG_MUDANDO_PASTA);
    }
    if (rodada == 1) {
      EXPECT_EQ(erro_mudanca, instalador::MSG_INSTALACAO_EM_ANDAMENTO);
      EXPECT_EQ(erro_instalacao, "");
    }

    if (!moveu) {
      EXPECT_EQ(erro_mudanca, instalador::MSG_INSTALACAO_EM_ANDAMENTO);
    }
    if (!erro_instalacao.empty()) {
      EXPECT_EQ(erro_instalacao, instalador::MSG_MUDANDO_PASTA);
    }
    EXPECT_TRUE(moveu || erro_instalacao.empty()) << "neither the move nor the install ran";
    mudancas += moveu ? 1 : 0;
    if (erro_instalacao.empty()) {
      ++instalacoes;
      ASSERT_EQ(fim->app_id(), id);
      EXPECT_TRUE(fim->concluido.load()) << fim->para_json();
      instalados[id] = zip;
    }

    const fs::path apps = config::apps_dir();
    EXPECT_EQ(apps, moveu ? destino / "apps" : apps_antes);
    const Json registro = config::_ler_json(config::registro_path(), Json::object());
    EXPECT_EQ(registro.size(), instalados.size()) << registro.dump();
    for (const auto& [app, z] : instalados) {
      ASSERT_TRUE(registro.contains(app)) << app;
      const fs::path caminho = registro[app]["caminho"].get<std::string>();
      EXPECT_EQ(caminho, apps / app / ("bin/" + app)) << app;
      EXPECT_TRUE(igual_ao_pacote(app, z)) << app;
      EXPECT_TRUE(temp_limpo(app)) << app;
      if (apps != apps_antes) {
        EXPECT_FALSE(fs::exists(apps_antes / app)) << app << " stayed behind";
      }
    }
  }
  EXPECT_GT(mudancas, 0);
  EXPECT_GT(instalacoes, 0);
}

// ---- the library's memory across a change of account -----------------------

// The account server: sign-in gives the token of the e-mail it is asked for,
// and the library of a token is that account's own list. Requests can be
// held at a gate so that the test decides what happens in between.
class Contas : public teste::ComApiLocal<teste::AmbienteTemporario> {
 protected:
  void SetUp() override {
    ComApiLocal::SetUp();
    servidor.post("/auth/entrar", [this](const httplib::Request& pedido, httplib::Response& resposta) {
      const Json corpo = Json::parse(pedido.body, nullptr, false);
      const std::string email = corpo.value("email", "");
      resposta.set_content(Json{{"token", "tok-" + email.substr(0, email.find('@'))}, {"admin", false}}.dump(),
                           "application/json");
      segurar(entrar_chegou, soltar_entrar);
    });
    servidor.post("/auth/biblioteca", [this](const httplib::Request& pedido, httplib::Response& resposta) {
      const Json corpo = Json::parse(pedido.body, nullptr, false);
      const std::string token = corpo.value("token", "");
      {
        std::lock_guard<std::mutex> g(trava);
        tokens.push_back(token);
      }
      resposta.set_content(Json{{"apps", Json::array({Json{{"id", "app-de-" + token}}})}}.dump(),
                           "application/json");
      if (token == "tok-ana") segurar(biblioteca_chegou, soltar_biblioteca);
    });
    servidor.iniciar();
    apontar_conta(servidor.url());
  }
  void TearDown() override {
    // Nothing may stay held once the test is over.
    soltar_entrar.abrir();
    soltar_biblioteca.abrir();
    ComApiLocal::TearDown();
  }

  void segurar(Portao& chegou, Portao& soltar) {
    bool segura;
    {
      std::lock_guard<std::mutex> g(trava);
      segura = segurando;
    }
    if (!segura) return;
    chegou.abrir();
    soltar.esperar();
  }

  // The id of the first app of the library the program shows now.
  std::string primeiro_app() {
    const auto lista = catalogo::carregar_apps();
    return lista->empty() ? "(vazia)" : (*lista)[0]["id"].get<std::string>();
  }
  std::vector<std::string> tokens_pedidos() {
    std::lock_guard<std::mutex> g(trava);
    return tokens;
  }
  void entrar(const std::string& email) {
    const auto r = post("/api/entrar", Json{{"email", email}, {"senha", "senha123"}});
    ASSERT_EQ(r.first, 200) << r.second;
  }
  void comecar_a_segurar() {
    std::lock_guard<std::mutex> g(trava);
    segurando = true;
  }

  teste::ServidorFalso servidor;
  std::mutex trava;
  bool segurando = false;
  std::vector<std::string> tokens;
  Portao entrar_chegou, soltar_entrar, biblioteca_chegou, soltar_biblioteca;
};

// The library is read while a sign-in as someone else is on its way: the
// read still carries the old session's token. Its answer may go to its own
// caller, but the list kept for the next 20 s must be the new account's.
TEST_F(Contas, LeituraDuranteOutroLoginNaoFicaNaMemoria) {
  entrar("ana@exemplo.com");
  EXPECT_EQ(primeiro_app(), "app-de-tok-ana");

  comecar_a_segurar();
  std::thread login([&] { entrar("bia@exemplo.com"); });
  ASSERT_TRUE(entrar_chegou.esperar());
  // The sign-in has reached the server; the session on disk is still Ana's.
  std::string lida_antes;
  std::thread leitura([&] { lida_antes = primeiro_app(); });
  ASSERT_TRUE(biblioteca_chegou.esperar());
  soltar_entrar.abrir();
  login.join();
  soltar_biblioteca.abrir();
  leitura.join();
  EXPECT_EQ(lida_antes, "app-de-tok-ana");

  // Well inside the 20 s: Bia must see her own library, asked with her token.
  EXPECT_EQ(primeiro_app(), "app-de-tok-bia");
  EXPECT_EQ(tokens_pedidos().back(), "tok-bia");
}

// A read in flight across a sign-out and a sign-in as someone else: the next
// read, well inside the 20 s, asks the server again with the new token.
TEST_F(Contas, LeituraQueAtravessaSairEEntrarNaoFicaNaMemoria) {
  entrar("ana@exemplo.com");
  // A list kept from before: the memory must not serve it after the sign-out.
  EXPECT_EQ(primeiro_app(), "app-de-tok-ana");
  catalogo::esquecer_memoria();

  comecar_a_segurar();
  std::string lida_antes;
  std::thread leitura([&] { lida_antes = primeiro_app(); });
  ASSERT_TRUE(biblioteca_chegou.esperar());
  const auto r = post("/api/sair", "");
  EXPECT_EQ(r.first, 200) << r.second;
  soltar_entrar.abrir();
  entrar("bia@exemplo.com");
  soltar_biblioteca.abrir();
  leitura.join();
  EXPECT_EQ(lida_antes, "app-de-tok-ana");

  EXPECT_EQ(primeiro_app(), "app-de-tok-bia");
  EXPECT_EQ(tokens_pedidos().back(), "tok-bia");
  const auto biblioteca = get("/api/biblioteca");
  ASSERT_EQ(biblioteca.first, 200) << biblioteca.second;
  EXPECT_NE(biblioteca.second.dump().find("app-de-tok-bia"), std::string::npos) << biblioteca.second;
  EXPECT_EQ(biblioteca.second.dump().find("app-de-tok-ana"), std::string::npos) << biblioteca.second;
}

}  // namespace
}  // namespace zavudiv
