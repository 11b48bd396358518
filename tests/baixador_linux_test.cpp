// The video service on Linux: download jobs driven by a fake yt-dlp that
// the tests write as a shell script and put first on PATH, the program-runner
// they rely on (checked through /proc and process groups), connections from
// another account (fork, setuid), and the real program killed with SIGKILL.
// The tests that need the service's own port 5550 live here and in
// baixador_test.cpp, which never run at the same time.
#include "baixador.h"

#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "config.h"
#include "plataforma/conexoes.h"
#include "plataforma/rede.h"
#include "plataforma/saida.h"
#include "registro_log.h"
#include "support/ambiente.h"
#include "support/processo.h"
#include "support/servidores.h"
#include "baixador_de_teste.h"

namespace zavudiv {
namespace {

using namespace teste_baixador;

// ---------------------------------------------------------------------------
// Jobs

TEST_F(Baixador, JobGoesFromInfoToReadyWithWeightedProgress) {
  std::string titulo_longo;
  for (int i = 0; i < 150; ++i) titulo_longo += "\xc3\xa7";  // "ç", two bytes each
  gravar_texto(ctl / "info.json", "{\"title\": \"" + titulo_longo + "\", \"duration\": 212.5, \"id\": \"abc\"}");
  falso(
      "if [ $info = 1 ]; then cat \"$ctl/info.json\"; exit 0; fi\n"
      "p() { echo \"zavudiv-progresso $*\"; }\n"
      "if [ $etapa = video ]; then\n"
      "  echo 'uma linha que nao e de progresso'\n"
      "  p downloading 50 100 NA; esperar v1\n"
      "  p downloading 3 NA 10; esperar v2\n"
      "  p downloading 7 NA NA; p downloading 5 0 0; p finished 10 10 NA; p error 1 4 NA\n"
      "  gerar mp4 VIDEO-BYTES\n"
      "else\n"
      "  esperar s0\n"
      "  p downloading 1 2 NA; esperar s1\n"
      "  p downloading 25 100 NA; esperar s2\n"
      "  gerar m4a SOM-BYTES\n"
      "fi\n");
  const std::string tid = baixador::_novo_trabalho(LINK);
  EXPECT_TRUE(std::regex_match(tid, std::regex("[0-9a-f]{12}"))) << tid;

  auto campo = [&](const char* nome) { return (*baixador::_trabalho(tid))[nome]; };
  ASSERT_TRUE(ate([&] { return campo("pct") == 42; })) << *baixador::_trabalho(tid);
  EXPECT_EQ(campo("etapa"), "video");
  EXPECT_EQ(campo("titulo").get<std::string>(), titulo_longo.substr(0, 240));
  EXPECT_EQ(campo("duracao"), 212.5);
  sinal("v1");
  ASSERT_TRUE(ate([&] { return campo("pct") == 26; })) << *baixador::_trabalho(tid);
  sinal("v2");
  // Lines without a size, with a zero size or another status leave "pct"
  // where it was; the picture's path is stored before the sound stage.
  ASSERT_TRUE(ate([&] { return campo("etapa") == "som"; }));
  Json r = *baixador::_trabalho(tid);
  EXPECT_EQ(r["pct"], 26);
  EXPECT_EQ(r["video"], (baixador::_pasta() / (tid + "-video.mp4")).string());
  EXPECT_FALSE(r.contains("som"));
  EXPECT_EQ(r["pronto"], false);
  sinal("s0");
  ASSERT_TRUE(ate([&] { return campo("pct") == 92; })) << *baixador::_trabalho(tid);
  sinal("s1");
  ASSERT_TRUE(ate([&] { return campo("pct") == 89; })) << *baixador::_trabalho(tid);
  sinal("s2");

  r = esperar_fim(tid);
  EXPECT_EQ(r["pronto"], true) << r;
  EXPECT_EQ(r["pct"], 100);
  EXPECT_TRUE(r["erro"].is_null());
  EXPECT_EQ(r["etapa"], "som");
  EXPECT_EQ(ler_texto(r["video"].get<std::string>()), "VIDEO-BYTES");
  EXPECT_EQ(ler_texto(r["som"].get<std::string>()), "SOM-BYTES");
  EXPECT_EQ(r["som"], (baixador::_pasta() / (tid + "-som.m4a")).string());

  // What yt-dlp was asked: the base options on every call, the information
  // call without a download, then one call per stage with its selector and
  // output name.
  const std::vector<std::string> base = {"--ignore-config", "--quiet", "--no-warnings", "--no-playlist",
                                         "--retries", "3", "--concurrent-fragments", "4"};
  for (int chamada = 1; chamada <= 3; ++chamada) {
    const auto args = argumentos(chamada);
    ASSERT_GE(args.size(), base.size() + 2) << chamada;
    EXPECT_TRUE(std::equal(base.begin(), base.end(), args.begin())) << chamada;
    EXPECT_EQ(args[args.size() - 2], "--") << chamada;
    EXPECT_EQ(args.back(), LINK) << chamada;
  }
  const auto info = argumentos(1);
  EXPECT_NE(std::find(info.begin(), info.end(), "--skip-download"), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "--dump-single-json"), info.end());
  for (const auto& [chamada, etapa, formato] :
       {std::tuple{2, "video", baixador::FORMATO_VIDEO}, std::tuple{3, "som", baixador::FORMATO_SOM}}) {
    const auto args = argumentos(chamada);
    auto f = std::find(args.begin(), args.end(), "-f");
    ASSERT_NE(f, args.end());
    EXPECT_EQ(*(f + 1), formato);
    auto o = std::find(args.begin(), args.end(), "-o");
    ASSERT_NE(o, args.end());
    EXPECT_EQ(*(o + 1), (baixador::_pasta() / (tid + "-" + etapa + ".%(ext)s")).string());
    EXPECT_EQ(std::find(args.begin(), args.end(), "--skip-download"), args.end());
  }
}

TEST_F(Baixador, TitleAndDurationAsTheToolReportsThem) {
  struct Caso {
    const char* json;
    const char* titulo;
    Json duracao;
  };
  const Caso casos[] = {
      {"{\"title\": \"Curto\", \"duration\": 61}", "Curto", 61},
      {"{\"title\": \"\", \"duration\": 12.75}", "video", 12.75},
      {"{\"duration\": 0}", "video", 0},
      {"{\"title\": null}", "video", 0},
      {"{\"title\": \"Sem dura\\u00e7\\u00e3o\", \"duration\": null}", "Sem dura\xc3\xa7\xc3\xa3o", 0},
  };
  for (const auto& caso : casos) {
    gravar_texto(ctl / "info.json", caso.json);
    falso("if [ $info = 1 ]; then cat \"$ctl/info.json\"; exit 0; fi\n"
          "if [ $etapa = video ]; then gerar mp4 V; else gerar m4a S; fi\n");
    const std::string tid = baixador::_novo_trabalho(LINK, false);
    baixador::_baixar(tid, LINK);
    const Json r = *baixador::_trabalho(tid);
    EXPECT_EQ(r["pronto"], true) << caso.json << r;
    EXPECT_EQ(r["titulo"], caso.titulo) << caso.json;
    EXPECT_EQ(r["duracao"], caso.duracao) << caso.json;
    EXPECT_EQ(r["duracao"].is_number_float(), caso.duracao.is_number_float()) << caso.json;
  }
}

TEST_F(Baixador, FailuresAreClassifiedInOrderAndLogged) {
  struct Caso {
    const char* erro;
    const char* mensagem;
  };
  const Caso casos[] = {
      {"ERROR: [youtube] abc: Sign in to confirm you are not a bot", baixador::MSG_LOGIN},
      {"ERROR: [youtube] abc: This video is AGE restricted", baixador::MSG_LOGIN},
      // "age" inside a longer word counts too.
      {"ERROR: Unable to download webpage: HTTP Error 404", baixador::MSG_LOGIN},
      {"ERROR: [youtube] abc: Private video 403", baixador::MSG_INDISPONIVEL},
      {"ERROR: [youtube] abc: Video UNAVAILABLE", baixador::MSG_INDISPONIVEL},
      {"ERROR: unable to download video data: HTTP Error 403: Forbidden", baixador::MSG_RECUSOU},
      // "private" in lower case alone is not rule 2, nor is "sign in".
      {"ERROR: [youtube] abc: this video is private", baixador::MSG_FALHOU},
      {"ERROR: please sign in first", baixador::MSG_FALHOU},
      {"ERROR: [generic] Unsupported URL", baixador::MSG_FALHOU},
  };
  for (const auto& caso : casos) {
    gravar_texto(ctl / "erro.txt", caso.erro);
    falso("echo 'WARNING: algo' >&2; cat \"$ctl/erro.txt\" >&2; echo >&2; echo 'uma linha final' >&2; exit 1\n");
    const std::string tid = baixador::_novo_trabalho(LINK, false);
    baixador::_baixar(tid, LINK);
    const Json r = *baixador::_trabalho(tid);
    EXPECT_EQ(r["erro"], caso.mensagem) << caso.erro;
    // A failure of the information call leaves the job where it started.
    EXPECT_EQ(r["etapa"], "info");
    EXPECT_EQ(r["pct"], 0);
    EXPECT_EQ(r["titulo"], "");
    EXPECT_FALSE(r.contains("duracao"));
    EXPECT_EQ(r["pronto"], false);
    EXPECT_NE(log().find(std::string("baixador: ") + LINK + " -> " + caso.erro + "\n"), std::string::npos)
        << caso.erro;
  }
}

TEST_F(Baixador, LogLineKeepsTheFirst300CharactersOfTheFailure) {
  std::string longo = "ERROR: ";
  while (longo.size() < 500) longo += "x\xc3\xa9";  // "xé"
  gravar_texto(ctl / "erro.txt", longo);
  falso("cat \"$ctl/erro.txt\" >&2; exit 1\n");
  const std::string tid = baixador::_novo_trabalho(LINK, false);
  baixador::_baixar(tid, LINK);
  // 7 ASCII characters, then 293 characters of "xé".
  std::string esperado = "ERROR: ";
  for (int i = 0; i < 293; ++i) esperado += (i % 2 == 0) ? "x" : "\xc3\xa9";
  EXPECT_NE(log().find(std::string(LINK) + " -> " + esperado + "\n"), std::string::npos) << log();
  EXPECT_EQ(log().find(esperado + "x"), std::string::npos);
}

TEST_F(Baixador, AStageWithoutItsFileFailsWithMessageFour) {
  struct Caso {
    const char* corpo;
    const char* etapa;
    bool video_gravado;
  };
  const Caso casos[] = {
      {"exit 0", "video", false},
      {"if [ $etapa = video ]; then gerar mp4 V; fi; exit 0", "som", true},
  };
  for (const auto& caso : casos) {
    falso(std::string("if [ $info = 1 ]; then echo '{\"title\": \"t\"}'; exit 0; fi\n") + caso.corpo);
    const std::string tid = baixador::_novo_trabalho(LINK, false);
    baixador::_baixar(tid, LINK);
    const Json r = *baixador::_trabalho(tid);
    EXPECT_EQ(r["erro"], baixador::MSG_FALHOU) << caso.etapa;
    EXPECT_EQ(r["etapa"], caso.etapa);
    EXPECT_EQ(r["pronto"], false);
    EXPECT_EQ(r.contains("video"), caso.video_gravado);
    EXPECT_FALSE(r.contains("som"));
    EXPECT_NE(log().find(std::string(LINK) + " -> o YouTube nao entregou o " + caso.etapa + "\n"), std::string::npos)
        << log();
  }
}

TEST_F(Baixador, AMissingOrBrokenProgramFailsTheJob) {
  // No yt-dlp anywhere on PATH.
  setenv("PATH", bin.c_str(), 1);
  std::string tid = baixador::_novo_trabalho(LINK, false);
  baixador::_baixar(tid, LINK);
  Json r = *baixador::_trabalho(tid);
  EXPECT_EQ(r["erro"], baixador::MSG_FALHOU);
  EXPECT_EQ(r["etapa"], "info");
  EXPECT_NE(log().find(std::string(LINK) + " -> o programa yt-dlp nao foi encontrado"), std::string::npos) << log();

  // A yt-dlp that answers with something other than the video's information.
  setenv("PATH", (bin.string() + ":" + path_antigo).c_str(), 1);
  falso("echo 'nada de json'; exit 0");
  tid = baixador::_novo_trabalho(LINK, false);
  baixador::_baixar(tid, LINK);
  r = *baixador::_trabalho(tid);
  EXPECT_EQ(r["erro"], baixador::MSG_FALHOU);
  EXPECT_EQ(r["titulo"], "");
}

TEST_F(Baixador, OutputFolderWithPercentSignsReachesTheToolEscaped) {
  // yt-dlp reads "%" in an output name as the start of a field.
  setenv("LOCALAPPDATA", (raiz_teste / "100%(id)s").c_str(), 1);
  falso(FALSO_BOM);
  const std::string tid = baixador::_novo_trabalho(LINK, false);
  baixador::_baixar(tid, LINK);
  const auto args = argumentos(2);
  auto o = std::find(args.begin(), args.end(), "-o");
  ASSERT_NE(o, args.end());
  EXPECT_NE((o + 1)->find("100%%(id)s"), std::string::npos) << *(o + 1);
  EXPECT_NE((o + 1)->find(tid + "-video.%(ext)s"), std::string::npos);
}




// ---------------------------------------------------------------------------
// The program runner that the jobs use

TEST(ExecutarComSaida, SeparatesStreamsAndHandsOverLastLineWithoutNewline) {
  std::vector<std::string> saida, erros;
  const auto fim = plataforma::executar_com_saida(
      {"/bin/sh", "-c", "printf 'a\\r\\nb\\n'; printf 'e1\\n' >&2; printf 'fim'; exit 3"},
      [&](plataforma::Fluxo f, std::string_view l) { (f == plataforma::Fluxo::saida ? saida : erros).emplace_back(l); });
  EXPECT_EQ(fim.codigo, 3);
  EXPECT_FALSE(fim.estourou);
  EXPECT_EQ(saida, (std::vector<std::string>{"a", "b", "fim"}));
  EXPECT_EQ(erros, (std::vector<std::string>{"e1"}));
}

TEST(ExecutarComSaida, ChildGetsNoOtherDescriptorAndDefaultSignals) {
  // A descriptor of the program without close-on-exec, and an ignored signal.
  std::FILE* f = std::fopen("/dev/null", "r");
  ASSERT_NE(f, nullptr);
  const int fd = fileno(f);
  auto antigo = ::signal(SIGUSR1, SIG_IGN);
  std::vector<std::string> linhas;
  const auto fim = plataforma::executar_com_saida(
      {"/bin/sh", "-c",
       "if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then echo herdado; else echo limpo; fi; "
       "grep '^SigIgn' /proc/$$/status; ls -l /proc/$$/fd/0"},
      [&](plataforma::Fluxo, std::string_view l) { linhas.emplace_back(l); });
  ::signal(SIGUSR1, antigo);
  std::fclose(f);
  ASSERT_EQ(fim.codigo, 0);
  ASSERT_GE(linhas.size(), 3u);
  EXPECT_EQ(linhas[0], "limpo");
  // None of the signals 1 to 31 stays ignored (the C library keeps its own
  // real-time signals out of reach).
  ASSERT_EQ(linhas[1].rfind("SigIgn:\t", 0), 0u);
  EXPECT_EQ(std::stoull(linhas[1].substr(8), nullptr, 16) & 0x7fffffffull, 0u) << linhas[1];
  EXPECT_NE(linhas[2].find("/dev/null"), std::string::npos) << linhas[2];
}

TEST(ExecutarComSaida, KillsTheWholeGroupPastTheLimits) {
  struct Caso {
    double total;
    double silencio;
  };
  for (const auto& caso : {Caso{0.3, 0}, Caso{0, 0.3}}) {
    std::string pid_neto;
    plataforma::ComSaida opcoes;
    opcoes.limite_segundos = caso.total;
    opcoes.limite_silencio = caso.silencio;
    const auto fim = plataforma::executar_com_saida(
        {"/bin/sh", "-c", "sleep 30 & echo $!; wait"},
        [&](plataforma::Fluxo, std::string_view l) { pid_neto = std::string(l); }, opcoes);
    EXPECT_TRUE(fim.estourou);
    EXPECT_EQ(fim.codigo, 128 + SIGKILL);
    ASSERT_FALSE(pid_neto.empty());
    // The helper the program started went with it.
    const pid_t neto = static_cast<pid_t>(std::stol(pid_neto));
    EXPECT_TRUE(ate([&] { return ::kill(neto, 0) != 0 || ler_texto("/proc/" + pid_neto + "/stat").find(") Z") != std::string::npos; }, 10));
  }
}



// Another account's process on this machine gets no answer at all: the
// connection closes before its request is read. The program's own user is
// served as before.
TEST_F(Servico, AnotherUsersConnectionIsClosedUnanswered) {
  const passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
  if (nobody == nullptr) GTEST_SKIP() << "acting as another user needs root and the account nobody";
  const int p = porta();
  const std::string pedido = montar("GET", "/status", ORIGEM);
  const pid_t filho = ::fork();
  if (filho == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(100);
    ::_exit(trocar(p, pedido).empty() ? 0 : 1);
  }
  int estado = 0;
  ::waitpid(filho, &estado, 0);
  ASSERT_TRUE(WIFEXITED(estado));
  EXPECT_EQ(WEXITSTATUS(estado), 0) << "the other user was answered";
  EXPECT_EQ(pedir("GET", "/status").linha, "HTTP/1.0 200 OK");
}




TEST_F(Servico, ProgressShowsTheSixFieldsWithEscapedText) {
  gravar_texto(ctl / "erro.txt", "ERROR: Video unavailable");
  falso("if [ $info = 1 ]; then echo '{\"title\": \"V\\u00eddeo \\ud83c\\udfac\", \"duration\": 3.5}'; exit 0; fi\n"
        "cat \"$ctl/erro.txt\" >&2; exit 1\n");
  const std::string tid = baixador::_novo_trabalho(LINK, false);
  baixador::_baixar(tid, LINK);
  const Resposta r = pedir("GET", "/progresso?id=" + tid);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.corpo,
            "{\"etapa\": \"video\", \"pct\": 0, \"titulo\": \"V\\u00eddeo \\ud83c\\udfac\", \"duracao\": 3.5, "
            "\"erro\": \"Esse v\\u00eddeo n\\u00e3o est\\u00e1 dispon\\u00edvel (privado ou removido).\", "
            "\"pronto\": false}");
}

TEST_F(Servico, FilesOnlyWhenReadyAndSoundForAnyOtherChoice) {
  const std::string parado = baixador::_novo_trabalho(LINK, false);
  Resposta r = pedir("GET", "/arquivo?id=" + parado);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.corpo, "{\"erro\": \"ainda nao ficou pronto\"}");

  const std::string tid = trabalho_pronto();
  struct Caso {
    std::string consulta;
    const char* tipo;
    const char* corpo;
  };
  const Caso casos[] = {
      {"", "video/mp4", "VIDEO-BYTES"},
      {"&qual=video", "video/mp4", "VIDEO-BYTES"},
      {"&qual=", "video/mp4", "VIDEO-BYTES"},
      {"&qual=som", "audio/mp4", "SOM-BYTES"},
      {"&qual=Video", "audio/mp4", "SOM-BYTES"},
      {"&qual=qualquer+coisa", "audio/mp4", "SOM-BYTES"},
  };
  for (const auto& caso : casos) {
    r = pedir("GET", "/arquivo?id=" + tid + caso.consulta);
    EXPECT_EQ(r.status, 200) << caso.consulta;
    EXPECT_EQ(r.cabecalho("Content-Type"), caso.tipo) << caso.consulta;
    EXPECT_EQ(r.cabecalho("Access-Control-Allow-Origin"), ORIGEM);
    EXPECT_EQ(r.cabecalho("Content-Length"), std::to_string(std::strlen(caso.corpo)));
    EXPECT_EQ(r.corpo, caso.corpo) << caso.consulta;
  }

  // A file bigger than one block goes through whole.
  const std::string video = (*baixador::_trabalho(tid))["video"];
  std::string grande(3 * baixador::BLOCO + 12345, '\0');
  for (std::size_t i = 0; i < grande.size(); ++i) grande[i] = static_cast<char>((i * 7919) >> 5);
  gravar_texto(video, grande);
  r = pedir("GET", "/arquivo?id=" + tid);
  EXPECT_EQ(r.cabecalho("Content-Length"), std::to_string(grande.size()));
  EXPECT_TRUE(r.corpo == grande);

  // A file gone before it is sent: the connection closes without an answer.
  fs::remove(video);
  EXPECT_EQ(trocar(porta(), montar("GET", "/arquivo?id=" + tid, ORIGEM)), "");
  EXPECT_EQ(pedir("GET", "/status").status, 200);
}

TEST_F(Servico, BaixarJudgesTheLinkOnAtMost4096Bytes) {
  // Jobs that the accepted links start fail at once.
  falso("echo 'ERROR: sem rede' >&2; exit 1");
  const std::string valido = "https://youtu.be/abc123";
  std::string cabe = "{\"url\": \"" + valido + "\"}";
  cabe += std::string(4096 - cabe.size(), ' ') + "lixo que passa do limite";
  std::string cortado = "{\"pad\": \"" + std::string(4100, 'x') + "\", \"url\": \"" + valido + "\"}";
  struct Caso {
    std::string nome;
    std::optional<std::string> corpo;
    std::string extra;
    bool aceito;
  };
  const Caso casos[] = {
      {"valido", "{\"url\": \"" + valido + "\"}", "", true},
      {"brancos em volta", "{\"url\": \" \\t" + valido + "\\n \"}", "", true},
      {"primeiros 4096 bytes validos", cabe, "", true},
      {"corte deixa JSON invalido", cortado, "", false},
      {"pagina de canal", "{\"url\": \"https://www.youtube.com/@canal\"}", "", false},
      {"esquema maiusculo", "{\"url\": \"HTTPS://youtu.be/abc\"}", "", false},
      {"fragmento", "{\"url\": \"https://youtu.be/abc#x\"}", "", false},
      {"url nao texto", "{\"url\": 5}", "", false},
      {"sem url", "{}", "", false},
      {"JSON que nao e objeto", "[\"" + valido + "\"]", "", false},
      {"nao JSON", "url=" + valido, "", false},
      {"sem corpo", std::nullopt, "", false},
      {"comprimento nao inteiro", std::nullopt, "Content-Length: abc\r\n", false},
  };
  for (const auto& caso : casos) {
    const Resposta r = pedir("POST", "/baixar", ORIGEM, caso.corpo, caso.extra);
    if (caso.aceito) {
      EXPECT_EQ(r.status, 200) << caso.nome;
      const Json corpo = Json::parse(r.corpo, nullptr, false);
      ASSERT_TRUE(corpo.is_object()) << caso.nome << r.corpo;
      const std::string tid = corpo.value("id", "");
      EXPECT_TRUE(std::regex_match(tid, std::regex("[0-9a-f]{12}"))) << r.corpo;
      EXPECT_TRUE(baixador::_trabalho(tid).has_value()) << caso.nome;
      // The job ran with the link itself, blanks removed.
      EXPECT_TRUE(ate([&] { return !(*baixador::_trabalho(tid))["erro"].is_null(); }));
    } else {
      EXPECT_EQ(r.status, 400) << caso.nome;
      EXPECT_EQ(r.corpo,
                "{\"erro\": \"Cole um link de v\\u00eddeo do YouTube (youtube.com ou youtu.be).\"}")
          << caso.nome;
    }
  }
  EXPECT_EQ(ler_texto(ctl / "args-2").substr(ler_texto(ctl / "args-2").rfind("--\n")), "--\n" + valido + "\n");
}






// A body cut short is a client that closes its sending side. The Windows
// same-user check attributes only open connections (plataforma_win32_test
// says why), so there such a client is closed unanswered instead of refused
// in words: this test is Linux's.
TEST_F(Servico, SaveRefusesEmptyOrShortBodiesAndLeavesNothing) {
  struct Caso {
    std::string nome;
    std::string pedido;
    std::string corpo;
  };
  const std::string inicio = "POST /salvar?nome=x.mp4&abrir=0 HTTP/1.1\r\nOrigin: " + std::string(ORIGEM) + "\r\n";
  const Caso casos[] = {
      {"comprimento 0", inicio + "Content-Length: 0\r\n\r\n", "{\"erro\": \"arquivo vazio\"}"},
      {"sem comprimento", inicio + "\r\nabc", "{\"erro\": \"arquivo vazio\"}"},
      {"comprimento negativo", inicio + "Content-Length: -5\r\n\r\n", "{\"erro\": \"arquivo vazio\"}"},
      {"comprimento nao inteiro", inicio + "Content-Length: 1.5\r\n\r\nab", "{\"erro\": \"arquivo vazio\"}"},
      {"corpo acaba cedo", inicio + "Content-Length: 100\r\n\r\nsó metade", "{\"erro\": \"o envio parou no meio\"}"},
      {"corpo acaba depois de um bloco",
       inicio + "Content-Length: " + std::to_string(3 * baixador::BLOCO) + "\r\n\r\n" +
           std::string(baixador::BLOCO + 10, 'z'),
       "{\"erro\": \"o envio parou no meio\"}"},
  };
  for (const auto& caso : casos) {
    const Resposta r = ler_resposta(trocar(porta(), caso.pedido, true));
    EXPECT_EQ(r.status, 400) << caso.nome;
    EXPECT_EQ(r.corpo, caso.corpo) << caso.nome;
    std::error_code e;
    EXPECT_TRUE(!fs::exists(reelora()) || fs::is_empty(reelora())) << caso.nome;
  }
}

TEST_F(Servico, SaveOpensTheFolderUnlessAskedNotTo) {
  for (const char* consulta : {"?abrir=0", "?abrir=sim", "?abrir=1", "", "?abrir="}) {
    ASSERT_EQ(ler_resposta(trocar(porta(), salvar_pedido(consulta, "x"))).status, 200) << consulta;
  }
  // The three saves whose "abrir" is "1", absent or empty open the folder;
  // "0" and "sim" do not.
  ASSERT_TRUE(ate([&] { return ler_texto(ctl / "aberto").size() >= 3 * (reelora().string().size() + 1); }));
  EXPECT_EQ(ler_texto(ctl / "aberto"), reelora().string() + "\n" + reelora().string() + "\n" +
                                           reelora().string() + "\n");
}

// ---------------------------------------------------------------------------
// The service's own port



TEST_F(Baixador, TheProgramServesOn5550OrRunsOnWithoutIt) {
  segurar_a_pagina();
  const fs::path programa = teste::pasta_dos_binarios() / "zavudiv";
  const std::map<std::string, std::string> ambiente = {
      {"LOCALAPPDATA", local.string()}, {"HOME", (raiz_teste / "home").string()}, {"PATH", getenv("PATH")}};
  {
    // Taken: the program starts all the same, with the warning in its log.
    std::unique_ptr<teste::PortaOcupada> outro;
    ASSERT_TRUE(ate(
        [&] {
          outro = std::make_unique<teste::PortaOcupada>(baixador::PORTA);
          return outro->ok();
        },
        60));
    teste::Processo zavudiv(programa, {"--browser", "--port", "0"}, ambiente, raiz_teste);
    ASSERT_TRUE(zavudiv.esperar_saida("Zavudiv em http://127.0.0.1:", 20)) << zavudiv.erros();
    EXPECT_TRUE(ate([&] { return log().find("baixador nao abriu na porta 5550") != std::string::npos; }, 10))
        << log();
    zavudiv.sinal(SIGTERM);
    zavudiv.esperar(10);
  }
  // Free: the service answers there. Another program may take the port
  // between the check and the start; then the start is tried again.
  bool serviu = false;
  for (int tentativa = 0; tentativa < 5 && !serviu; ++tentativa) {
    ASSERT_TRUE(porta_livre_por_um_momento());
    fs::remove(registro_log::caminho());
    teste::Processo zavudiv(programa, {"--browser", "--port", "0"}, ambiente, raiz_teste);
    ASSERT_TRUE(zavudiv.esperar_saida("Zavudiv em http://127.0.0.1:", 20)) << zavudiv.erros();
    ate([&] { return log().find("baixador") != std::string::npos; }, 10);
    if (log().find("baixador do Reelora na porta 5550") == std::string::npos) continue;
    serviu = true;
    const Resposta r = ler_resposta(trocar(baixador::PORTA, montar("GET", "/status", "http://localhost:8797")));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.cabecalho("Access-Control-Allow-Origin"), "http://localhost:8797");
    EXPECT_EQ(r.corpo, "{\"ok\": true, \"versao\": \"0.2.10\"}");
    zavudiv.sinal(SIGTERM);
    zavudiv.esperar(10);
  }
  EXPECT_TRUE(serviu) << log();
}


// ---------------------------------------------------------------------------
// Bounds: jobs at once, connections at once, helpers that outlive nothing

int threads_do_processo() {
  std::ifstream status("/proc/self/status");
  for (std::string l; std::getline(status, l);) {
    if (l.rfind("Threads:", 0) == 0) return std::stoi(l.substr(8));
  }
  return -1;
}

int vivos(const fs::path& ctl) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(ctl)) n += e.path().filename().string().rfind("vivo-", 0) == 0;
  return n;
}

TEST_F(Baixador, AtMostAFewJobsRunAndTheRestWaitInTheQueue) {
  // Each download call records how many were alive as it began, then holds
  // until the test lets it go.
  falso(
      "if [ $info = 1 ]; then echo '{\"title\": \"t\"}'; exit 0; fi\n"
      "if [ $etapa = video ]; then\n"
      "  touch \"$ctl/vivo-$$\"; ls \"$ctl\" | grep -c '^vivo-' >> \"$ctl/simultaneos\"\n"
      "  esperar solta; rm -f \"$ctl/vivo-$$\"; gerar mp4 V\n"
      "else gerar m4a S; fi\n");
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(baixador::_novo_trabalho(LINK));

  ASSERT_TRUE(ate([&] { return vivos(ctl) == static_cast<int>(baixador::MAX_TRABALHOS_SIMULTANEOS); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(vivos(ctl), static_cast<int>(baixador::MAX_TRABALHOS_SIMULTANEOS));
  EXPECT_EQ(baixador::_trabalhos_rodando(), baixador::MAX_TRABALHOS_SIMULTANEOS);
  int na_fila = 0;
  for (const auto& id : ids) na_fila += (*baixador::_trabalho(id))["etapa"] == baixador::ETAPA_NA_FILA;
  EXPECT_EQ(na_fila, 8 - static_cast<int>(baixador::MAX_TRABALHOS_SIMULTANEOS));
  // The first ones came first.
  EXPECT_EQ((*baixador::_trabalho(ids.back()))["etapa"], baixador::ETAPA_NA_FILA);
  EXPECT_NE((*baixador::_trabalho(ids.front()))["etapa"], baixador::ETAPA_NA_FILA);

  sinal("solta");
  for (const auto& id : ids) EXPECT_EQ(esperar_fim(id)["pronto"], true) << id;
  std::ifstream registro(ctl / "simultaneos");
  int contados = 0;
  for (int n; registro >> n; ++contados) EXPECT_LE(n, static_cast<int>(baixador::MAX_TRABALHOS_SIMULTANEOS));
  EXPECT_EQ(contados, 8);
  EXPECT_TRUE(ate([] { return baixador::_trabalhos_rodando() == 0; }));
}

TEST(ExecutarComSaida, TheChildEndsWhenItsCallingThreadIsGone) {
  // The thread that waits for the child stands for the program: when it is
  // gone (as when the program is killed), the child is killed with it.
  const fs::path pasta = teste::pasta_unica("orfao");
  const fs::path pid_do_filho = pasta / "pid";
  const pid_t eu = ::fork();
  if (eu == 0) {
    // A process of its own, so that the test's own threads live on.
    std::thread([&] {
      plataforma::executar_com_saida(
          {"/bin/sh", "-c", "echo $$ > '" + pid_do_filho.string() + "'; exec sleep 60"},
          [](plataforma::Fluxo, std::string_view) {});
    }).detach();
    for (int i = 0; i < 500 && !fs::exists(pid_do_filho); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(::getpid(), SIGKILL);
  }
  ASSERT_GT(eu, 0);
  int estado = 0;
  ::waitpid(eu, &estado, 0);
  ASSERT_TRUE(ate([&] { return fs::exists(pid_do_filho) && fs::file_size(pid_do_filho) > 0; }, 5));
  const auto filho = static_cast<pid_t>(std::stol(ler_texto(pid_do_filho)));
  ASSERT_GT(filho, 1);
  // Gone, not merely orphaned (a zombie that init has not reaped yet counts
  // as gone).
  EXPECT_TRUE(ate(
      [&] {
        std::ifstream s("/proc/" + std::to_string(filho) + "/stat");
        std::string linha;
        if (!std::getline(s, linha)) return true;
        return linha.find(") Z ") != std::string::npos;
      },
      5));
  fs::remove_all(pasta);
}

TEST_F(Servico, IdleConnectionsHoldOnlyTheirSlotsAndTheRestWaitUnaccepted) {
  const int antes = threads_do_processo();
  const long livres_antes = plataforma::descritores_livres();
  std::vector<int> ociosas;
  for (int i = 0; i < 200; ++i) {
    const int s = conectar(porta());
    ASSERT_GE(s, 0);
    ociosas.push_back(s);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A thread and a descriptor per slot at most; the other connections wait
  // in the system's queue and hold nothing of the program's.
  EXPECT_LE(threads_do_processo(), antes + static_cast<int>(baixador::MAX_CONEXOES) + 2);
  EXPECT_GE(plataforma::descritores_livres(), livres_antes - 200 - static_cast<long>(baixador::MAX_CONEXOES) - 4);
  for (int s : ociosas) ::close(s);
  // Their slots come back: a request is answered again at once.
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_EQ(pedir("GET", "/status").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(5));
}

TEST_F(Servico, AHeaderThatTricklesInIsCutAtItsDeadline) {
  baixador::_definir_prazo_do_cabecalho_para_testes(1.0);
  const int s = conectar(porta());
  ASSERT_GE(s, 0);
  const auto inicio = std::chrono::steady_clock::now();
  // One byte every 200 ms: each wait alone is short, the whole is not.
  // The service answers nothing to such a header: the first sign of it is
  // the end of the connection (or a failed send).
  bool fechada = false;
  for (int i = 0; i < 40 && !fechada; ++i) {
    pollfd p{s, POLLIN, 0};
    fechada = ::send(s, "G", 1, MSG_NOSIGNAL) < 0 || ::poll(&p, 1, 200) > 0;
  }
  const auto duracao = std::chrono::steady_clock::now() - inicio;
  ::close(s);
  baixador::_definir_prazo_do_cabecalho_para_testes(0);
  EXPECT_TRUE(fechada);
  EXPECT_LT(duracao, std::chrono::seconds(4));
}

TEST(Descritores, CountsWhatTheProcessHolds) {
  const long antes = plataforma::descritores_livres();
  std::vector<int> abertos;
  for (int i = 0; i < 10; ++i) abertos.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(plataforma::descritores_livres(), antes - 10);
  for (int fd : abertos) ::close(fd);
  EXPECT_EQ(plataforma::descritores_livres(), antes);
}

TEST_F(Baixador, YtDlpEndsWithTheProgramWhenTheProgramIsKilled) {
  segurar_a_pagina();
  falso("if [ $info = 1 ]; then echo $$ > \"$ctl/pid-info\"; exec sleep 120; fi\n");
  const fs::path programa = teste::pasta_dos_binarios() / "zavudiv";
  const std::map<std::string, std::string> ambiente = {
      {"LOCALAPPDATA", local.string()}, {"HOME", (raiz_teste / "home").string()}, {"PATH", getenv("PATH")}};
  bool serviu = false;
  for (int tentativa = 0; tentativa < 5 && !serviu; ++tentativa) {
    ASSERT_TRUE(porta_livre_por_um_momento());
    fs::remove(registro_log::caminho());
    teste::Processo zavudiv(programa, {"--browser", "--port", "0"}, ambiente, raiz_teste);
    ASSERT_TRUE(zavudiv.esperar_saida("Zavudiv em http://127.0.0.1:", 20)) << zavudiv.erros();
    ate([&] { return log().find("baixador") != std::string::npos; }, 10);
    if (log().find("baixador do Reelora na porta 5550") == std::string::npos) continue;
    serviu = true;
    const Resposta r = ler_resposta(trocar(
        baixador::PORTA, montar("POST", "/baixar", ORIGEM, std::string("{\"url\": \"") + LINK + "\"}")));
    ASSERT_EQ(r.status, 200) << r.corpo;
    ASSERT_TRUE(ate([&] { return fs::exists(ctl / "pid-info") && fs::file_size(ctl / "pid-info") > 0; }, 10));
    const std::string pid = ler_texto(ctl / "pid-info").substr(0, ler_texto(ctl / "pid-info").find('\n'));
    ASSERT_TRUE(fs::exists("/proc/" + pid));
    zavudiv.sinal(SIGKILL);
    zavudiv.esperar(10);
    EXPECT_TRUE(ate(
        [&] {
          std::ifstream s("/proc/" + pid + "/stat");
          std::string linha;
          return !std::getline(s, linha) || linha.find(") Z ") != std::string::npos;
        },
        5))
        << "yt-dlp " << pid << " outlived the program";
  }
  EXPECT_TRUE(serviu) << log();
}

// Runs `f` in a child process that became "nobody" and returns the child's
// id; its exit code is f's.
pid_t como_nobody(const std::function<int()>& f) {
  const passwd* nobody = ::getpwnam("nobody");
  const pid_t filho = ::fork();
  if (filho == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(100);
    ::_exit(f());
  }
  return filho;
}

TEST_F(Servico, ALoopbackOriginCountsOnlyWhileThisUserListensOnItsPort) {
  for (const char* origem : {"http://127.0.0.1:8797", "http://localhost:8797"}) {
    EXPECT_EQ(pedir("GET", "/status", origem).cabecalho("Access-Control-Allow-Origin"), origem);
  }
  if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) {
    GTEST_SKIP() << "handing the port to another account needs root and the account nobody";
  }
  pagina().reset();
  // Nobody listens there now: no page of that origin can be this user's.
  for (const char* origem : {"http://127.0.0.1:8797", "http://localhost:8797"}) {
    EXPECT_EQ(pedir("GET", "/status", origem).status, 403) << origem;
  }
  // Another account serves a page there.
  int tubo[2];
  ASSERT_EQ(::pipe(tubo), 0);
  const pid_t filho = como_nobody([&] {
    ::close(tubo[1]);
    teste::PortaOcupada dele(PORTA_DA_PAGINA);
    if (!dele.ok()) return 1;
    char c;
    return ::read(tubo[0], &c, 1) >= 0 ? 0 : 2;
  });
  ::close(tubo[0]);
  ASSERT_TRUE(ate([] { return plataforma::dono_da_escuta_local(PORTA_DA_PAGINA) ==
                              plataforma::DonoDaEscuta::outra_conta; }, 10));
  for (const char* origem : {"http://127.0.0.1:8797", "http://localhost:8797"}) {
    const Resposta r = pedir("POST", "/salvar?nome=x.mp4&abrir=0", origem, std::string("dados"));
    EXPECT_EQ(r.status, 403) << origem;
    EXPECT_EQ(r.corpo, "{\"erro\": \"origem nao permitida\"}");
    EXPECT_EQ(r.cabecalho("Access-Control-Allow-Origin"), "");
  }
  EXPECT_FALSE(fs::exists(reelora() / "x.mp4"));
  // The panel's own origin is not a loopback one and stays allowed.
  EXPECT_EQ(pedir("GET", "/status", config::PAINEL).status, 200);
  ::close(tubo[1]);
  int estado = 0;
  ::waitpid(filho, &estado, 0);
  EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0);
  segurar_a_pagina();
  EXPECT_EQ(pedir("GET", "/status").status, 200);
}

TEST_F(Baixador, APort5550OfAnotherAccountIsShownInPlainWords) {
  if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) {
    GTEST_SKIP() << "holding the port as another account needs root and the account nobody";
  }
  ASSERT_TRUE(porta_livre_por_um_momento());
  int tubo[2];
  ASSERT_EQ(::pipe(tubo), 0);
  const pid_t filho = como_nobody([&] {
    ::close(tubo[1]);
    teste::PortaOcupada dele(baixador::PORTA);
    if (!dele.ok()) return 1;
    char c;
    return ::read(tubo[0], &c, 1) >= 0 ? 0 : 2;
  });
  ::close(tubo[0]);
  ASSERT_TRUE(ate([] { return plataforma::dono_da_escuta_local(baixador::PORTA) ==
                              plataforma::DonoDaEscuta::outra_conta; }, 10));
  registro_log::_reiniciar_para_testes();
  registro_log::preparar();
  baixador::iniciar();
  const Json estado_do_servico = baixador::estado();
  ::close(tubo[1]);
  int estado = 0;
  ::waitpid(filho, &estado, 0);
  EXPECT_EQ(estado_do_servico["ativo"], false);
  EXPECT_EQ(estado_do_servico["aviso"], baixador::MSG_PORTA_DE_OUTRA_CONTA);
  EXPECT_NE(log().find(baixador::MSG_PORTA_DE_OUTRA_CONTA), std::string::npos) << log();
}

TEST(DonoDaEscuta, TellsNobodyThisUserAndOnlyLoopbackOrEveryAddress) {
  const int porta = plataforma::porta_livre();
  EXPECT_EQ(plataforma::dono_da_escuta_local(porta), plataforma::DonoDaEscuta::ninguem);
  {
    teste::PortaOcupada minha(porta);
    ASSERT_TRUE(minha.ok());
    EXPECT_EQ(plataforma::dono_da_escuta_local(porta), plataforma::DonoDaEscuta::este_usuario);
  }
  // A socket of every address (IPv6, which takes IPv4 too) counts as well.
  const int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 todos{};
  todos.sin6_family = AF_INET6;
  todos.sin6_addr = in6addr_any;
  todos.sin6_port = htons(static_cast<uint16_t>(porta));
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&todos), sizeof todos) == 0 && ::listen(s, 1) == 0) {
    EXPECT_EQ(plataforma::dono_da_escuta_local(porta), plataforma::DonoDaEscuta::este_usuario);
  }
  if (s >= 0) ::close(s);
}

}  // namespace
}  // namespace zavudiv
