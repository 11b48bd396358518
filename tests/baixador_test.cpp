// The video service: its clean-up and folders, the links it takes, and the
// HTTP service spoken to over real loopback sockets. The tests that drive
// download jobs through a fake yt-dlp, or that need /proc, fork or another
// account, are in baixador_linux_test.cpp.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "baixador_de_teste.h"
#include "plataforma/caminho.h"
#include "plataforma/saida.h"

namespace zavudiv {
namespace {

using namespace teste_baixador;
// Names are UTF-8 text in the service and in these tests; on Windows a path
// made straight from a string would read it in the code page.
using plataforma::caminho_do_texto;
using plataforma::texto_do_caminho;

TEST_F(Baixador, CleanUpDeletesFilesOlderThanADay) {
  const fs::path pasta = baixador::_pasta();
  const fs::path velho = pasta / "a-video.mp4";
  const fs::path novo = pasta / "b-video.mp4";
  const fs::path pasta_velha = pasta / "uma-pasta";
  gravar_texto(velho, "x");
  gravar_texto(novo, "x");
  fs::create_directories(pasta_velha);
  teste::envelhecer(velho, std::chrono::hours(25));
  teste::envelhecer(novo, std::chrono::hours(23));
  teste::envelhecer(pasta_velha, std::chrono::hours(48));
  baixador::_limpar_velhos();
  EXPECT_FALSE(fs::exists(velho));
  EXPECT_TRUE(fs::exists(novo));
  EXPECT_TRUE(fs::exists(pasta_velha));
}

TEST_F(Baixador, VideosFolderPrefersVideosThenVideosWithAccentThenHome) {
  const fs::path casa = raiz_teste / "home";
  const std::string acento = "V\xc3\xad" "deos";
  EXPECT_EQ(baixador::pasta_de_videos(), casa / "Reelora");
  EXPECT_TRUE(fs::is_directory(casa / "Reelora"));
  fs::create_directories(casa / acento);
  EXPECT_EQ(baixador::pasta_de_videos(), casa / acento / "Reelora");
  fs::create_directories(casa / "Videos");
  EXPECT_EQ(baixador::pasta_de_videos(), casa / "Videos" / "Reelora");
  EXPECT_TRUE(fs::is_directory(casa / "Videos" / "Reelora"));
}

TEST(LinkOk, AcceptsOnlyYouTubeVideoLinks) {
  struct Caso {
    const char* link;
    bool aceito;
  };
  const Caso casos[] = {
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", true},
      {"http://youtube.com/watch?v=dQw4w9WgXcQ&list=PL1&index=2", true},
      {"https://m.youtube.com/shorts/abc_DEF-1", true},
      {"https://music.youtube.com/watch?v=x", true},
      {"https://youtube.com/live/abc", true},
      {"https://youtu.be/abc?t=10", true},
      {"https://youtu.be/v\xc3\xad" "deo\xe4\xb8\xad" "1", true},  // letters of any script
      {"  https://youtu.be/abc \t\n", true},
      {"https://youtu.be/a%20b", true},
      {"https://www.youtube.com/@canal", false},
      {"https://www.youtube.com/channel/UC123", false},
      {"https://www.youtube.com/watch", false},
      {"https://www.youtube.com/watch?", false},
      {"https://youtu.be/", false},
      {"HTTPS://youtu.be/abc", false},
      {"https://YOUTU.BE/abc", false},
      {"https://youtu.be/abc#t=1", false},
      {"https://youtu.be/abc+def", false},
      {"https://youtube.com:443/watch?v=x", false},
      {"https://studio.youtube.com/watch?v=x", false},
      {"https://www.youtube.com.evil.test/watch?v=x", false},
      {"https://evil.test/?https://youtu.be/abc", false},
      {"ftp://youtu.be/abc", false},
      {"https://youtu.be/abc def", false},
      {"https://youtu.be/abc\xff", false},
      {"", false},
  };
  for (const auto& caso : casos) EXPECT_EQ(baixador::LINK_OK(caso.link), caso.aceito) << caso.link;
}

TEST(ExecutarComSaida, AProgramThatCannotStartThrows) {
  EXPECT_THROW(plataforma::executar_com_saida({"/nao/existe/yt-dlp"}, [](plataforma::Fluxo, std::string_view) {}),
               std::system_error);
}

TEST_F(Servico, AllowedOriginsExactlyAndTheHeaderOrder) {
  for (const char* origem : {config::PAINEL, "http://127.0.0.1:8797", "http://localhost:8797"}) {
    const Resposta r = pedir("GET", "/status", origem);
    EXPECT_EQ(r.linha, "HTTP/1.0 200 OK") << origem;
    EXPECT_EQ(r.cabecalhos, (std::vector<std::string>{
                                std::string("Access-Control-Allow-Origin: ") + origem,
                                "Vary: Origin",
                                "Access-Control-Allow-Private-Network: true",
                                "Cache-Control: no-store",
                                "Content-Type: application/json",
                                "Content-Length: 32",
                            }))
        << origem;
    EXPECT_EQ(r.corpo, "{\"ok\": true, \"versao\": \"0.2.10\"}");
  }
  const char* recusadas[] = {nullptr,
                             "http://localhost:8797/",
                             "http://LOCALHOST:8797",
                             "https://localhost:8797",
                             "http://localhost:8798",
                             "http://127.0.0.1:5550",
                             "null",
                             "https://painel.zavudiv.app.evil.test"};
  for (const char* origem : recusadas) {
    for (const char* metodo : {"GET", "POST"}) {
      const Resposta r = pedir(metodo, "/status", origem, std::string("{}"));
      const std::string nome = std::string(metodo) + " " + (origem ? origem : "(sem origem)");
      EXPECT_EQ(r.status, 403) << nome;
      EXPECT_EQ(r.cabecalhos, (std::vector<std::string>{
                                  "Access-Control-Allow-Private-Network: true",
                                  "Cache-Control: no-store",
                                  "Content-Type: application/json",
                                  "Content-Length: 32",
                              }))
          << nome;
      EXPECT_EQ(r.corpo, "{\"erro\": \"origem nao permitida\"}") << nome;
    }
  }
}

TEST_F(Servico, OptionsAnswersBothWays) {
  Resposta r = pedir("OPTIONS", "/baixar", "http://localhost:8797");
  EXPECT_EQ(r.linha, "HTTP/1.0 204 No Content");
  EXPECT_EQ(r.cabecalhos, (std::vector<std::string>{
                              "Access-Control-Allow-Origin: http://localhost:8797",
                              "Access-Control-Allow-Methods: GET, POST, OPTIONS",
                              "Access-Control-Allow-Headers: Content-Type",
                              "Access-Control-Allow-Private-Network: true",
                              "Access-Control-Max-Age: 600",
                          }));
  EXPECT_EQ(r.corpo, "");
  for (const char* origem : {static_cast<const char*>(nullptr), "http://localhost:8797/"}) {
    r = pedir("OPTIONS", "/qualquer", origem);
    EXPECT_EQ(r.linha, "HTTP/1.0 204 No Content");
    EXPECT_TRUE(r.cabecalhos.empty()) << r.cabecalhos.size();
    EXPECT_EQ(r.corpo, "");
  }
}

TEST_F(Servico, OtherMethodsAreNotImplementedAndBadRequestsAreRefused) {
  for (const char* metodo : {"PUT", "DELETE", "HEAD", "PATCH", "BREW"}) {
    EXPECT_EQ(pedir(metodo, "/status").status, 501) << metodo;
  }
  EXPECT_EQ(teste::status_de(trocar(porta(), "GET /status\r\n\r\n")), 400);
  EXPECT_EQ(teste::status_de(trocar(porta(), "GET /status HTTP/1.0\r\nsem dois pontos\r\n\r\n")), 400);
  // A silent client's connection simply closes; the service goes on.
  EXPECT_EQ(trocar(porta(), "", true), "");
  EXPECT_EQ(pedir("GET", "/status").status, 200);
}

TEST_F(Servico, JobLookupComesBeforeThePath) {
  const std::string tid = baixador::_novo_trabalho(LINK, false);
  struct Caso {
    std::string alvo;
    int status;
    std::string corpo;
  };
  const Caso casos[] = {
      {"/progresso", 404, "{\"erro\": \"nao encontrado\"}"},
      {"/progresso?id=000000000000", 404, "{\"erro\": \"nao encontrado\"}"},
      {"/arquivo?qual=video", 404, "{\"erro\": \"nao encontrado\"}"},
      {"/outra", 404, "{\"erro\": \"nao encontrado\"}"},
      {"/outra?id=" + tid, 404, "{\"erro\": \"rota desconhecida\"}"},
      {"/status/?id=" + tid, 404, "{\"erro\": \"rota desconhecida\"}"},
      {"/progresso?id=" + tid, 200,
       "{\"etapa\": \"info\", \"pct\": 0, \"titulo\": \"\", \"duracao\": null, \"erro\": null, \"pronto\": false}"},
      // An empty value counts as absent; of repeated keys the first counts.
      {"/progresso?id=&id=" + tid, 200, ""},
      {"/progresso?id=" + tid + "&id=000000000000", 200, ""},
      {"/progresso?id=000000000000&id=" + tid, 404, "{\"erro\": \"nao encontrado\"}"},
      {"/status?id=nada", 200, "{\"ok\": true, \"versao\": \"0.2.10\"}"},
  };
  for (const auto& caso : casos) {
    const Resposta r = pedir("GET", caso.alvo);
    EXPECT_EQ(r.status, caso.status) << caso.alvo;
    if (!caso.corpo.empty()) {
      EXPECT_EQ(r.corpo, caso.corpo) << caso.alvo;
    }
    EXPECT_EQ(r.cabecalho("Content-Length"), std::to_string(r.corpo.size())) << caso.alvo;
  }
  EXPECT_EQ(pedir("POST", "/progresso?id=" + tid, ORIGEM, std::string("")).corpo,
            "{\"erro\": \"rota desconhecida\"}");
}

TEST_F(Servico, SavesNameTheFileAndNeverOverwrite) {
  struct Caso {
    std::string consulta;
    std::string nome;
  };
  const Caso casos[] = {
      {"", "reelora.mp4"},
      {"?abrir=0", "reelora (2).mp4"},
      {"?nome=reelora.mp4", "reelora (3).mp4"},
      {"?nome=a%2Fb%5Cc%3Ad.mp4", "a_b_c_d.mp4"},
      {"?nome=../../fora.mp4", ".._.._fora.mp4"},
      {"?nome=FOTO.PNG", "FOTO.PNG"},
      {"?nome=clip.WebM", "clip.WebM"},
      {"?nome=notas.txt", "notas.txt.mp4"},
      {"?nome=sem-ponto", "sem-ponto.mp4"},
      {"?nome=meu+v%C3%ADdeo%21.mp4", "meu v\xc3\xad" "deo_.mp4"},
      {"?nome=%F0%9F%8E%AC.mp4", "_.mp4"},
      {"?nome=primeiro.mp4&nome=segundo.mp4", "primeiro.mp4"},
      {"?nome=&nome=segundo.mp4", "segundo.mp4"},
      {"?nome=" + std::string(130, 'a') + ".mp4", std::string(120, 'a') + ".mp4"},
      {"?nome=.mp4", ".mp4"},
      {"?nome=.mp4", ".mp4 (2)"},
  };
  int n = 0;
  for (const auto& caso : casos) {
    const std::string corpo = "conteudo " + std::to_string(++n);
    const Resposta r = ler_resposta(trocar(porta(), salvar_pedido(caso.consulta + (caso.consulta.empty() ? "?abrir=0" : "&abrir=0"), corpo)));
    ASSERT_EQ(r.status, 200) << caso.consulta << r.corpo;
    const Json j = Json::parse(r.corpo);
    EXPECT_EQ(j["caminho"], texto_do_caminho(reelora() / caminho_do_texto(caso.nome))) << caso.consulta;
    EXPECT_EQ(j["pasta"], texto_do_caminho(reelora()));
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(ler_texto(reelora() / caminho_do_texto(caso.nome)), corpo) << caso.nome;
  }
  // Nothing was written outside the folder.
  EXPECT_EQ(teste::conteudo_de(raiz_teste / "home"), [&] {
    std::set<std::string> esperado = {"Reelora"};
    for (const auto& caso : casos) esperado.insert("Reelora/" + caso.nome);
    return esperado;
  }());
  EXPECT_NE(log().find("Reelora: video salvo em " + (reelora() / "FOTO.PNG").string()), std::string::npos);
}

// A name of 120 characters of another script passes the 255 bytes a file
// name may hold on this disk: the stem is shortened by whole characters so
// that the name, and a later " (n)", still fit, and the save succeeds.
TEST_F(Servico, LongNamesOfOtherScriptsAreCutToFitTheDisk) {
  auto repetir = [](const std::string& c, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += c;
    return r;
  };
  auto codificado = [](const std::string& s) {
    std::string r;
    for (unsigned char c : s) r += registro_log::fmt("%%%02X", c);
    return r;
  };
  struct Caso {
    std::string nome;
    std::string salvo;
    std::string segundo;
  };
  const std::string ji = "\xe6\x97\xa5";  // a CJK letter, 3 bytes
  const std::string lua = "\xe6\x9c\x88";  // another, so the names differ
  const std::string e = "\xc3\xa9";        // "e" with an accent, 2 bytes
  const Caso casos[] = {
      // 360 bytes: the stem keeps 81 letters (243 bytes) and the extension.
      {repetir(ji, 120) + ".mp4", repetir(ji, 81) + ".mp4", repetir(ji, 81) + " (2).mp4"},
      // No extension given: ".mp4" is added, then the same cut.
      {repetir(lua, 130), repetir(lua, 81) + ".mp4", repetir(lua, 81) + " (2).mp4"},
      // 120 characters in 235 bytes fit as they are.
      {repetir(e, 115) + ".webm", repetir(e, 115) + ".webm", repetir(e, 115) + " (2).webm"},
  };
  for (const auto& caso : casos) {
    for (const std::string& esperado : {caso.salvo, caso.segundo}) {
      const Resposta r = ler_resposta(trocar(porta(), salvar_pedido("?abrir=0&nome=" + codificado(caso.nome), "dados")));
      ASSERT_EQ(r.status, 200) << r.corpo;
      EXPECT_EQ(Json::parse(r.corpo)["caminho"], texto_do_caminho(reelora() / caminho_do_texto(esperado)));
      EXPECT_LE(esperado.size(), 255u);
      EXPECT_EQ(ler_texto(reelora() / caminho_do_texto(esperado)), "dados");
    }
  }
}

TEST_F(Servico, SaveStreamsBigBodiesAndConcurrentSavesKeepTheirOwnFiles) {
  std::string grande(2 * baixador::BLOCO + 777, '\0');
  for (std::size_t i = 0; i < grande.size(); ++i) grande[i] = static_cast<char>(i * 131 + (i >> 11));
  Resposta r = ler_resposta(trocar(porta(), salvar_pedido("?nome=grande.mp4&abrir=0", grande)));
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(ler_texto(reelora() / "grande.mp4") == grande);

  constexpr int N = 8;
  std::vector<std::thread> threads;
  std::vector<std::string> caminhos(N);
  for (int i = 0; i < N; ++i) {
    threads.emplace_back([&, i] {
      const std::string corpo(100000 + i, static_cast<char>('a' + i));
      const Resposta ri = ler_resposta(trocar(porta(), salvar_pedido("?nome=mesmo.mp4&abrir=0", corpo)));
      if (ri.status == 200) caminhos[i] = Json::parse(ri.corpo)["caminho"];
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distintos(caminhos.begin(), caminhos.end());
  EXPECT_EQ(distintos.size(), static_cast<std::size_t>(N));
  for (int i = 0; i < N; ++i) {
    ASSERT_FALSE(caminhos[i].empty()) << i;
    EXPECT_TRUE(ler_texto(caminhos[i]) == std::string(100000 + i, static_cast<char>('a' + i))) << caminhos[i];
  }
}

TEST_F(Baixador, APortHeldByAnotherSocketLeavesAWarningAndNoService) {
  for (bool reuseport : {false, true}) {
    std::unique_ptr<teste::PortaOcupada> outro;
    ASSERT_TRUE(ate(
        [&] {
          outro = std::make_unique<teste::PortaOcupada>(baixador::PORTA, reuseport);
          return outro->ok();
        },
        60));
    registro_log::_reiniciar_para_testes();
    registro_log::preparar();
    baixador::iniciar();
    EXPECT_NE(log().find("baixador nao abriu na porta 5550: "), std::string::npos) << log();
    EXPECT_EQ(log().find("baixador do Reelora na porta"), std::string::npos);
    // Every connection still reaches the other socket alone.
    EXPECT_TRUE(outro->atende_sozinha()) << reuseport;
  }
}

}  // namespace
}  // namespace zavudiv
