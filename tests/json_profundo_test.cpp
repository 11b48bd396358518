// Documents from outside nested deeper than the program accepts: the reader
// rejects them as bad JSON, and every reader of outside documents (account
// server, state files, request bodies) falls back as it does for bad JSON
// instead of overflowing the stack.
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "auth_client.h"
#include "catalogo.h"
#include "config.h"
#include "json.h"
#include "support/ambiente.h"
#include "support/api_local.h"
#include "support/processo.h"
#include "support/servidores.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;
using teste::gravar_texto;
using teste::ler_texto;

// `n` arrays, one inside the other, around `miolo`.
std::string aninhado(std::size_t n, const std::string& miolo = "") {
  return std::string(n, '[') + miolo + std::string(n, ']');
}

// What a hostile account server sent: 100,000 levels in 200 KB.
const std::string PROFUNDO = aninhado(100000);

TEST(LerJson, ProfundidadeNoLimiteLeEAlemDeleEJsonInvalido) {
  const std::size_t limite = PROFUNDIDADE_MAXIMA;
  struct Caso {
    const char* nome;
    std::string texto;
    bool valido;
  };
  std::string objetos;
  for (std::size_t i = 0; i < limite / 2; ++i) objetos += "{\"a\": [";
  std::string fim_objetos;
  for (std::size_t i = 0; i < limite / 2; ++i) fim_objetos += "]}";
  const std::vector<Caso> casos = {
      {"listas no limite", aninhado(limite, "1"), true},
      {"listas um alem", aninhado(limite + 1, "1"), false},
      {"objetos e listas no limite", objetos + "1" + fim_objetos, true},
      {"objetos e listas um alem", "[" + objetos + "1" + fim_objetos + "]", false},
      {"irmaos rasos sem fim", "[" + [] {
         std::string s;
         for (int i = 0; i < 20000; ++i) s += i == 0 ? "[[]]" : ",[[]]";
         return s;
       }() + "]",
       true},
      {"colchetes dentro de texto", "[\"" + std::string(100000, '[') + "\"]", true},
      {"aspas escapadas nao fecham o texto", "[\"\\\"" + std::string(100000, '{') + "\"]", true},
      {"barra escapada fecha o texto antes", "[\"\\\\\"," + aninhado(limite, "") + "]", false},
      {"profundo depois de um texto", "{\"x\": \"]]]]\", \"y\": " + aninhado(limite + 5) + "}", false},
      {"o ataque inteiro", PROFUNDO, false},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nome);
    if (caso.valido) {
      EXPECT_EQ(ler_json(caso.texto), Json::parse(caso.texto));
      EXPECT_FALSE(ler_json(caso.texto, false).is_discarded());
    } else {
      EXPECT_THROW(ler_json(caso.texto), Json::parse_error);
      EXPECT_TRUE(ler_json(caso.texto, false).is_discarded());
    }
  }
}

TEST(LerJson, OErroApontaOColcheteQuePassaDoLimite) {
  const std::string texto = "{\n  \"a\": " + aninhado(PROFUNDIDADE_MAXIMA) + "\n}";
  try {
    ler_json(texto);
    FAIL() << "deveria recusar";
  } catch (const Json::parse_error& e) {
    EXPECT_EQ(e.id, 101);
    // The object opens level 1 and the run of brackets after "a" starts at
    // offset 9 with level 2, so level limit + 1 opens at offset 8 + limit;
    // the parser counts bytes from 1.
    EXPECT_EQ(e.byte, 9 + PROFUNDIDADE_MAXIMA);
    EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
  }
}

TEST(LerJson, OQueNaoEJsonContinuaRecusadoComoAntes) {
  for (const std::string texto : {"", "{", "[1,]", "nao", "[\"\xff\"]", "{} {}"}) {
    SCOPED_TRACE(texto);
    EXPECT_THROW(ler_json(texto), Json::parse_error);
    EXPECT_TRUE(ler_json(texto, false).is_discarded());
  }
  EXPECT_EQ(ler_json(R"({"b": 1, "a": [true, null, "x"]})").dump(), R"({"b":1,"a":[true,null,"x"]})");
}

// ---------------------------------------------------------------- state files

class ArquivosProfundos : public teste::AmbienteTemporario {};

TEST_F(ArquivosProfundos, ArquivosDeEstadoProfundosLemComoVazios) {
  const std::string profundo_em_objeto = R"({"x": )" + PROFUNDO + "}";
  gravar_texto(config::registro_path(), profundo_em_objeto);
  gravar_texto(config::sessao_path(), profundo_em_objeto);
  gravar_texto(config::preferencias_path(), R"({"pasta_apps": )" + PROFUNDO + "}");
  EXPECT_EQ(config::ler_registro(), Json::object());
  EXPECT_EQ(config::ler_sessao(), Json::object());
  EXPECT_EQ(config::ler_preferencias(), Json::object());
  EXPECT_EQ(config::_ler_json(dados() / "instalados.json", Json::array({7})), Json::array({7}));
  // The install root stays the data folder.
  EXPECT_EQ(config::raiz_instalacao(), dados());
}

TEST_F(ArquivosProfundos, CatalogoProfundoNoDiscoPassaParaAProximaFonte) {
  sem_servidor_de_contas();
  const fs::path dev = raiz_teste / "dev" / "catalogo.json";
  usar_catalogo(dev);
  gravar_texto(dados() / "catalogo-cache.json", R"({"apps": )" + PROFUNDO + "}");
  gravar_texto(dev, R"({"apps": [{"id": "do-arquivo"}]})");
  EXPECT_EQ(catalogo::biblioteca()[0]["id"], "do-arquivo");
  gravar_texto(dev, PROFUNDO);
  catalogo::esquecer_memoria();
  EXPECT_THROW(catalogo::carregar_apps(), ZavudivError);
}

// ---------------------------------------------------------------- the account server

class ContaProfunda : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    servidor = std::make_unique<teste::ServidorFalso>();
    servidor->responder_post("/auth/biblioteca", 200, R"({"apps": )" + PROFUNDO + "}");
    servidor->iniciar();
    apontar_conta(servidor->url());
    auth_client::_gravar(Json{{"email", "leitor@exemplo.com"}, {"token", "token-da-sessao"}, {"admin", false}});
    usar_catalogo(raiz_teste / "dev" / "catalogo.json");
  }
  void TearDown() override {
    servidor.reset();
    AmbienteTemporario::TearDown();
  }
  std::unique_ptr<teste::ServidorFalso> servidor;
};

TEST_F(ContaProfunda, BibliotecaProfundaDoServidorServeOCacheSemCair) {
  const std::string cache = R"({"apps": [{"id": "guardado"}]})";
  gravar_texto(dados() / "catalogo-cache.json", cache);
  EXPECT_EQ(auth_client::biblioteca_remota(), std::nullopt);
  EXPECT_EQ(*catalogo::carregar_apps(), Json::parse(R"([{"id": "guardado"}])"));
  EXPECT_EQ(servidor->pedidos().size(), 2u);
  // The cache is not overwritten by the bad answer.
  EXPECT_EQ(ler_texto(dados() / "catalogo-cache.json"), cache);
}

// ---------------------------------------------------------------- request bodies

using ApiProfunda = teste::ComApiLocal<teste::AmbienteTemporario>;

TEST_F(ApiProfunda, CorpoProfundoTemARespostaDeCorpoQueNaoEJson) {
  sem_servidor_de_contas();
  usar_catalogo(raiz_teste / "dev" / "catalogo.json");
  gravar_texto(raiz_teste / "dev" / "catalogo.json", R"({"apps": [{"id": "um"}]})");
  for (const char* rota : {"/api/abrir", "/api/fechar", "/api/abrir-pasta", "/api/instalar"}) {
    SCOPED_TRACE(rota);
    const auto sem_json = post(rota, "{nao e json");
    ASSERT_NE(sem_json.first, 0);
    EXPECT_EQ(post(rota, R"({"app_id": )" + PROFUNDO + "}"), sem_json);
    EXPECT_EQ(post(rota, PROFUNDO), sem_json);
  }
  // The server still answers.
  EXPECT_EQ(get("/api/abertos").first, 200);
}

// ---------------------------------------------------------------- the program

TEST_F(ContaProfunda, OProgramaCarregaABibliotecaDoCacheEContinuaDePe) {
  gravar_texto(dados() / "catalogo-cache.json", R"({"apps": [{"id": "guardado", "nome": "Guardado"}]})");
  const fs::path programa = teste::pasta_dos_binarios() / "zavudiv";
  ASSERT_TRUE(fs::exists(programa)) << programa;
  // HOME and XDG_CONFIG_HOME of the test reach the program, and with them
  // the key that opens the stored session.
  teste::Processo p(programa, {"--browser", "--port", "0"}, {{"ZAVUDIV_AUTH_URL", servidor->url()}}, raiz_teste);
  ASSERT_TRUE(p.esperar_saida("Ctrl+C para encerrar.", 20)) << p.saida() << p.erros();
  std::smatch m;
  const std::string saida = p.saida();
  ASSERT_TRUE(std::regex_search(saida, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/)")));
  httplib::Client c("127.0.0.1", std::stoi(m[1]));
  c.set_read_timeout(30, 0);
  auto pagina = c.Get("/");
  ASSERT_TRUE(pagina);
  std::smatch t;
  ASSERT_TRUE(std::regex_search(pagina->body, t, std::regex(R"re(name="zavudiv-token" content="([^"]+)")re")));
  c.set_default_headers({{"X-Zavudiv-Token", t[1]}});

  for (int vez = 0; vez < 2; ++vez) {
    auto r = c.Get("/api/biblioteca");
    ASSERT_TRUE(r) << "o programa caiu: " << p.erros();
    EXPECT_EQ(r->status, 200) << r->body;
    const Json corpo = Json::parse(r->body, nullptr, false);
    ASSERT_TRUE(corpo.is_object() && corpo.contains("apps") && corpo["apps"].is_array()) << r->body;
    const Json& lista = corpo["apps"];
    ASSERT_EQ(lista.size(), 1u);
    EXPECT_EQ(lista[0]["id"], "guardado");
  }
  auto corpo = c.Post("/api/abrir", R"({"app_id": )" + PROFUNDO + "}", "application/json");
  ASSERT_TRUE(corpo);
  EXPECT_EQ(corpo->status, 400);
  EXPECT_GE(servidor->pedidos().size(), 2u);
  p.sinal(SIGINT);
  EXPECT_EQ(p.esperar(10), 0) << p.erros();
}

}  // namespace
}  // namespace zavudiv
