// The video service: its clean-up and folders, the links it takes, the
// download jobs driven by a fake yt-dlp (tests/falsos/ytdlp_falso.cpp), the
// program runner they rely on, the HTTP service spoken to over real loopback
// sockets, and the real program on the service's port. The tests that need
// /proc, fork, SIGKILL or another account are in baixador_linux_test.cpp.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "baixador_de_teste.h"
#ifdef _WIN32
#include <windows.h>
#endif
#include "plataforma/caminho.h"
#include "plataforma/plataforma.h"
#include "plataforma/saida.h"
#include "support/processo.h"

namespace zavudiv {
namespace {

using namespace teste_baixador;
// Names are UTF-8 text in the service and in these tests; on Windows a path
// made straight from a string would read it in the code page.
using plataforma::caminho_do_texto;
using plataforma::texto_do_caminho;

// The two files sit an hour either side of the one-day limit, so 25 hours goes and 23 stays. The
// folder is older than both and must survive: the clean-up deletes files, and age alone does not
// condemn a directory.
TEST_F(Baixador, CleanUpDeletesFilesOlderThanADay) {
  const fs::path pasta = baixador::_pasta();
  const fs::path velho = pasta / "a-video.mp4";
  const fs::path novo = pasta / "b-video.mp4";
  const fs::path pasta_velha = pasta / "uma-pasta";
  gravar_texto(velho, "x");
  gravar_texto(novo, "x");
  fs::create_directories(pasta_velha);
  // The ages are set after everything is created, because writing a file or adding an entry to a
  // folder renews its modification time.
  teste::envelhecer(velho, std::chrono::hours(25));
  teste::envelhecer(novo, std::chrono::hours(23));
  teste::envelhecer(pasta_velha, std::chrono::hours(48));
  baixador::_limpar_velhos();
  EXPECT_FALSE(fs::exists(velho));
  EXPECT_TRUE(fs::exists(novo));
  EXPECT_TRUE(fs::exists(pasta_velha));
}

// Each step adds a folder of higher rank and leaves the lower ones in place, so the answers prove
// an order of preference and not just that some folder exists. The home folder starts with neither
// name and gives home/Reelora.
TEST_F(Baixador, VideosFolderPrefersVideosThenVideosWithAccentThenHome) {
  const fs::path casa = raiz_teste / "home";
  // The literal is split because a hex escape takes as many hex digits as follow it: "d" and "e"
  // are hex digits and would be swallowed into the escape for the accented letter.
  const std::string acento = "V\xc3\xad" "deos";
  EXPECT_EQ(baixador::pasta_de_videos(), casa / "Reelora");
  // The call creates the Reelora folder as well as naming it, so callers can write there straight
  // away.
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
  // Blanks around the link are forgiven but one inside is not. Scheme and host are compared with
  // their case, a port or a fragment is refused, and the whole text must match, so a good link
  // inside another address's query does not count. The byte 0xff never occurs in UTF-8 and fails
  // as well.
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

// ---------------------------------------------------------------------------
// The program runner that the jobs use, with the fake as the program

class ExecutarComSaida : public Baixador {};

// A program that never started is reported by an exception, which keeps it apart from one that ran
// and returned a failing code. Both an absolute path to nowhere and a name absent from an existing
// folder must give the same exception type.
TEST_F(ExecutarComSaida, AProgramThatCannotStartThrows) {
  EXPECT_THROW(plataforma::executar_com_saida({"/nao/existe/yt-dlp"}, [](plataforma::Fluxo, std::string_view) {}),
               std::system_error);
  EXPECT_THROW(plataforma::executar_com_saida({texto_do_caminho(bin / "nao-existe")}, [](plataforma::Fluxo, std::string_view) {}),
               std::system_error);
}

TEST_F(ExecutarComSaida, SeparatesStreamsAndHandsOverLastLineWithoutNewline) {
  // One file mixes "\r\n" and "\n" endings and the other has no ending at all. The carriage return
  // must be dropped, and the unfinished "fim" must still be handed over when the stream closes.
  gravar_texto(ctl / "saida.txt", "a\r\nb\n");
  gravar_texto(ctl / "fim.txt", "fim");
  falso("saida-de saida.txt\n"
        "erro e1\n"
        "saida-de fim.txt\n"
        "sair 3\n");
  // The lines of each stream go to a vector of their own, so the test fixes the order within a
  // stream but not between the two, which travel through separate pipes. emplace_back copies the
  // text, so nothing depends on the view after the callback returns.
  std::vector<std::string> saida, erros;
  const auto fim = plataforma::executar_com_saida(
      {texto_do_caminho(ytdlp())},
      [&](plataforma::Fluxo f, std::string_view l) { (f == plataforma::Fluxo::saida ? saida : erros).emplace_back(l); });
  EXPECT_EQ(fim.codigo, 3);
  EXPECT_FALSE(fim.estourou);
  EXPECT_EQ(saida, (std::vector<std::string>{"a", "b", "fim"}));
  EXPECT_EQ(erros, (std::vector<std::string>{"e1"}));
}

// Each argument reaches the program as it was given: Windows hands a program
// one command line, which the runner must quote so that it splits back the
// same way.
TEST_F(ExecutarComSaida, ArgumentsArriveWhole) {
  // An empty script makes the fake do nothing but record its arguments and end with 0.
  falso("");
  // Each value is awkward in its own way. An empty argument disappears from a command line unless
  // quoted. A path with blanks that ends in a backslash needs that backslash doubled, or it would
  // escape the closing quote. The percent signs and the "^&|<>" group would change if a command
  // shell ever read the line.
  const std::vector<std::string> enviados = {
      "",
      "dois nomes",
      "aspas \"no meio\"",
      "\"",
      "barra\\",
      "C:\\pasta com espaco\\",
      "\\\\servidor\\\"x",
      "a\tb",
      "%PATH%",
      "^&|<>",
      "Jo\xc3\xa3o \xe6\x97\xa5 \xf0\x9f\x8e\xac",
      "--",
  };
  std::vector<std::string> comando = {texto_do_caminho(ytdlp())};
  comando.insert(comando.end(), enviados.begin(), enviados.end());
  const auto fim = plataforma::executar_com_saida(comando, [](plataforma::Fluxo, std::string_view) {});
  EXPECT_EQ(fim.codigo, 0);
  // The record must equal the list sent, without the program's own name, so both a lost argument
  // and one split in two would show.
  EXPECT_EQ(argumentos(1), enviados);
}

TEST_F(ExecutarComSaida, TheExitCodeComesBackWhole) {
  // 127 is what shells return for a command they cannot find; here it must come back as an
  // ordinary code and not as a failure to start. 255 is the largest exit status Linux hands to a
  // parent process.
  for (const int codigo : {0, 1, 2, 127, 255}) {
    falso("sair " + std::to_string(codigo) + "\n");
    const auto fim = plataforma::executar_com_saida({texto_do_caminho(ytdlp())}, [](plataforma::Fluxo, std::string_view) {});
    EXPECT_EQ(fim.codigo, codigo);
    EXPECT_FALSE(fim.estourou);
  }
}

// ---------------------------------------------------------------------------
// Jobs

TEST_F(Baixador, JobGoesFromInfoToReadyWithWeightedProgress) {
  // 150 letters of two bytes make 300 bytes. The job keeps the first 120 characters, which are 240
  // bytes, so a limit counted in bytes would give a different title.
  std::string titulo_longo;
  for (int i = 0; i < 150; ++i) titulo_longo += "\xc3\xa7";  // "ç", two bytes each
  gravar_texto(ctl / "info.json", "{\"title\": \"" + titulo_longo + "\", \"duration\": 212.5, \"id\": \"abc\"}");
  // The sections answer the information, picture and sound calls in turn. Each "esperar" holds the
  // fake until the test sends the signal of that name; without these stops the progress values
  // would pass too quickly to be seen.
  falso(
      "[info]\n"
      "saida-de info.json\n"
      "[video]\n"
      "saida uma linha que nao e de progresso\n"
      "saida zavudiv-progresso downloading 50 100 NA\n"
      "esperar v1\n"
      "saida zavudiv-progresso downloading 3 NA 10\n"
      "esperar v2\n"
      "saida zavudiv-progresso downloading 7 NA NA\n"
      "saida zavudiv-progresso downloading 5 0 0\n"
      "saida zavudiv-progresso finished 10 10 NA\n"
      "saida zavudiv-progresso error 1 4 NA\n"
      "gerar mp4 VIDEO-BYTES\n"
      "[som]\n"
      "esperar s0\n"
      "saida zavudiv-progresso downloading 1 2 NA\n"
      "esperar s1\n"
      "saida zavudiv-progresso downloading 25 100 NA\n"
      "esperar s2\n"
      "gerar m4a SOM-BYTES\n");
  // Without a second argument the job starts by itself in the background, so from here on the test
  // can only poll it.
  const std::string tid = baixador::_novo_trabalho(LINK);
  EXPECT_TRUE(std::regex_match(tid, std::regex("[0-9a-f]{12}"))) << tid;

  // Each use reads the job afresh, and the deduced return type makes the result a copy, so it does
  // not point into the temporary record.
  auto campo = [&](const char* nome) { return (*baixador::_trabalho(tid))[nome]; };
  // 50 of 100 bytes is half of the picture's share. A share of 85 gives 42.5, shown as 42; the 26
  // expected below is 3 of 10, or 25.5. Both fit rounding a half to the even number.
  ASSERT_TRUE(ate([&] { return campo("pct") == 42; })) << *baixador::_trabalho(tid);
  EXPECT_EQ(campo("etapa"), "video");
  EXPECT_EQ(campo("titulo").get<std::string>(), titulo_longo.substr(0, 240));
  EXPECT_EQ(campo("duracao"), 212.5);
  sinal("v1");
  // The total is "NA" here, so the last number, 10, serves as the size. The percentage falls from
  // 42 to 26 because it follows the latest line and is not held at its highest value.
  ASSERT_TRUE(ate([&] { return campo("pct") == 26; })) << *baixador::_trabalho(tid);
  sinal("v2");
  // Lines without a size, with a zero size or another status leave "pct"
  // where it was; the picture's path is stored before the sound stage.
  ASSERT_TRUE(ate([&] { return campo("etapa") == "som"; }));
  // The fake is held at "s0", before any progress line of the sound, so this snapshot catches the
  // moment between the stages: the picture's path is stored, the sound's is not, and the
  // percentage is unchanged.
  Json r = *baixador::_trabalho(tid);
  EXPECT_EQ(r["pct"], 26);
  EXPECT_EQ(r["video"], texto_do_caminho(baixador::_pasta() / (tid + "-video.mp4")));
  EXPECT_FALSE(r.contains("som"));
  EXPECT_EQ(r["pronto"], false);
  sinal("s0");
  // The sound fills the rest of the scale from 85 up: half of 15 gives 92.5, shown as 92, and then
  // a quarter gives 88.75, shown as 89.
  ASSERT_TRUE(ate([&] { return campo("pct") == 92; })) << *baixador::_trabalho(tid);
  sinal("s1");
  ASSERT_TRUE(ate([&] { return campo("pct") == 89; })) << *baixador::_trabalho(tid);
  sinal("s2");

  r = esperar_fim(tid);
  EXPECT_EQ(r["pronto"], true) << r;
  // The last progress line left 89, so the 100 is set by the job when it ends and not by the
  // tool's output.
  EXPECT_EQ(r["pct"], 100);
  EXPECT_TRUE(r["erro"].is_null());
  EXPECT_EQ(r["etapa"], "som");
  EXPECT_EQ(ler_texto(caminho_do_texto(r["video"].get<std::string>())), "VIDEO-BYTES");
  EXPECT_EQ(ler_texto(caminho_do_texto(r["som"].get<std::string>())), "SOM-BYTES");
  EXPECT_EQ(r["som"], texto_do_caminho(baixador::_pasta() / (tid + "-som.m4a")));

  // What yt-dlp was asked: the base options on every call, the information
  // call without a download, then one call per stage with its selector and
  // output name (under the data folder, whose name is not ASCII).
  const std::vector<std::string> base = {"--ignore-config", "--quiet", "--no-warnings", "--no-playlist",
                                         "--retries", "3", "--concurrent-fragments", "4"};
  for (int chamada = 1; chamada <= 3; ++chamada) {
    const auto args = argumentos(chamada);
    // This must stop the test when it fails, since the checks below index the last two arguments.
    ASSERT_GE(args.size(), base.size() + 2) << chamada;
    EXPECT_TRUE(std::equal(base.begin(), base.end(), args.begin())) << chamada;
    // The "--" ends the options, so yt-dlp takes whatever follows as a link even if it begins with
    // a dash.
    EXPECT_EQ(args[args.size() - 2], "--") << chamada;
    EXPECT_EQ(args.back(), LINK) << chamada;
  }
  const auto info = argumentos(1);
  EXPECT_NE(std::find(info.begin(), info.end(), "--skip-download"), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "--dump-single-json"), info.end());
  // The call number ties each stage to its place in the sequence: call 1 asked for the
  // information, 2 fetches the picture and 3 the sound.
  for (const auto& [chamada, etapa, formato] :
       {std::tuple{2, "video", baixador::FORMATO_VIDEO}, std::tuple{3, "som", baixador::FORMATO_SOM}}) {
    const auto args = argumentos(chamada);
    auto f = std::find(args.begin(), args.end(), "-f");
    ASSERT_NE(f, args.end());
    // A value always follows the option here, because the checks above require "--" and the link
    // to come last.
    EXPECT_EQ(*(f + 1), formato);
    auto o = std::find(args.begin(), args.end(), "-o");
    ASSERT_NE(o, args.end());
    EXPECT_EQ(*(o + 1), texto_do_caminho(baixador::_pasta() / (tid + "-" + etapa + ".%(ext)s")));
    EXPECT_EQ(std::find(args.begin(), args.end(), "--skip-download"), args.end());
  }
}

TEST_F(Baixador, TitleAndDurationAsTheToolReportsThem) {
  struct Caso {
    const char* json;
    const char* titulo;
    // Held as JSON and not as a number, so that a whole duration and a fractional one keep their
    // own types for the comparison at the end.
    Json duracao;
  };
  // An empty, absent or null title becomes "video", and an absent or null duration becomes 0. The
  // last case also shows JSON escapes arriving as UTF-8 text.
  const Caso casos[] = {
      {"{\"title\": \"Curto\", \"duration\": 61}", "Curto", 61},
      {"{\"title\": \"\", \"duration\": 12.75}", "video", 12.75},
      {"{\"duration\": 0}", "video", 0},
      {"{\"title\": null}", "video", 0},
      {"{\"title\": \"Sem dura\\u00e7\\u00e3o\", \"duration\": null}", "Sem dura\xc3\xa7\xc3\xa3o", 0},
  };
  for (const auto& caso : casos) {
    gravar_texto(ctl / "info.json", caso.json);
    falso("[info]\nsaida-de info.json\n[video]\ngerar mp4 V\n[som]\ngerar m4a S\n");
    // Passing false registers the job without starting it. _baixar then runs it on the test's own
    // thread, so the record is final when the call returns and no polling is needed.
    const std::string tid = baixador::_novo_trabalho(LINK, false);
    baixador::_baixar(tid, LINK);
    const Json r = *baixador::_trabalho(tid);
    EXPECT_EQ(r["pronto"], true) << caso.json << r;
    EXPECT_EQ(r["titulo"], caso.titulo) << caso.json;
    EXPECT_EQ(r["duracao"], caso.duracao) << caso.json;
    // The JSON library treats 61 and 61.0 as equal, so the equality check alone would miss a whole
    // number turned into a fraction.
    EXPECT_EQ(r["duracao"].is_number_float(), caso.duracao.is_number_float()) << caso.json;
  }
}

TEST_F(Baixador, FailuresAreClassifiedInOrderAndLogged) {
  struct Caso {
    const char* erro;
    const char* mensagem;
  };
  // Several texts fit more than one rule and show which wins. "Private video 403" is reported as
  // unavailable although it holds the 403 of the refusal rule, and the 404 line lands on the login
  // message because "webpage" contains "age".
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
    // The error line sits between a warning, a blank line and a later line of text, so the log
    // check below fails if the service takes the first or the last line instead of the one marked
    // "ERROR:".
    falso("erro WARNING: algo\nerro-de erro.txt\nerro\nerro uma linha final\nsair 1\n");
    const std::string tid = baixador::_novo_trabalho(LINK, false);
    baixador::_baixar(tid, LINK);
    const Json r = *baixador::_trabalho(tid);
    EXPECT_EQ(r["erro"], caso.mensagem) << caso.erro;
    // A failure of the information call leaves the job where it started.
    EXPECT_EQ(r["etapa"], "info");
    EXPECT_EQ(r["pct"], 0);
    EXPECT_EQ(r["titulo"], "");
    // The duration has no key at all until the information arrives; the HTTP answer shows null for
    // it meanwhile.
    EXPECT_FALSE(r.contains("duracao"));
    EXPECT_EQ(r["pronto"], false);
    EXPECT_NE(log().find(std::string("baixador: ") + LINK + " -> " + caso.erro + "\n"), std::string::npos)
        << caso.erro;
  }
}

// With no "ERROR:" line to quote, the log falls back on the exit code and the last line that has
// text. The bare "erro" prints a blank line after "ultima", which must be skipped.
TEST_F(Baixador, WithoutAnErrorLineTheLogShowsTheCodeAndTheLastLine) {
  falso("erro primeira\nerro ultima\nerro\nsair 7\n");
  const std::string tid = baixador::_novo_trabalho(LINK, false);
  baixador::_baixar(tid, LINK);
  EXPECT_EQ((*baixador::_trabalho(tid))["erro"], baixador::MSG_FALHOU);
  EXPECT_NE(log().find(std::string(LINK) + " -> yt-dlp terminou com o codigo 7: ultima\n"), std::string::npos) << log();
}

TEST_F(Baixador, LogLineKeepsTheFirst300CharactersOfTheFailure) {
  // The loop stops at 502 bytes, which are 337 characters, so the text is over the limit of 300
  // however it is counted.
  std::string longo = "ERROR: ";
  while (longo.size() < 500) longo += "x\xc3\xa9";  // "xé"
  gravar_texto(ctl / "erro.txt", longo);
  falso("erro-de erro.txt\nsair 1\n");
  const std::string tid = baixador::_novo_trabalho(LINK, false);
  baixador::_baixar(tid, LINK);
  // 7 ASCII characters, then 293 characters of "xé".
  std::string esperado = "ERROR: ";
  // Even turns add the one-byte letter and odd turns the two-byte one. The 300 characters take 446
  // bytes, so a cut made at 300 bytes would not match.
  for (int i = 0; i < 293; ++i) esperado += (i % 2 == 0) ? "x" : "\xc3\xa9";
  EXPECT_NE(log().find(std::string(LINK) + " -> " + esperado + "\n"), std::string::npos) << log();
  EXPECT_EQ(log().find(esperado + "x"), std::string::npos);
}

// The fake ends without an error but leaves no file, so the job has to look for the file itself
// and not rely on the exit code.
TEST_F(Baixador, AStageWithoutItsFileFailsWithMessageFour) {
  struct Caso {
    const char* roteiro;
    const char* etapa;
    bool video_gravado;
  };
  // The first script delivers nothing and stops at the picture. The second delivers the picture
  // and stops at the sound, and the path already stored stays in the failed job's record.
  const Caso casos[] = {
      {"", "video", false},
      {"[video]\ngerar mp4 V\n", "som", true},
  };
  for (const auto& caso : casos) {
    falso(std::string("[info]\nsaida {\"title\": \"t\"}\n") + caso.roteiro);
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
  // No yt-dlp anywhere on PATH, nor beside the program.
  setenv("PATH", texto_do_caminho(bin).c_str(), 1);
  const fs::path ao_lado = plataforma::pasta_do_executavel();
  // The search also looks beside the running program, so a real yt-dlp in that folder would be
  // found and the rest of the test would mean nothing.
  ASSERT_FALSE(fs::exists(ao_lado / teste::programa("yt-dlp")));
  std::string tid = baixador::_novo_trabalho(LINK, false);
  baixador::_baixar(tid, LINK);
  Json r = *baixador::_trabalho(tid);
  // The panel's message names the missing tool and where it goes; the link
  // is not blamed.
  ASSERT_TRUE(r["erro"].is_string());
  const std::string erro = r["erro"];
  // Comparing with the service's own function shows that the job uses that message. The pieces
  // checked below then fix what the message itself must say.
  EXPECT_EQ(erro, baixador::mensagem_sem_ytdlp(ao_lado));
  EXPECT_NE(erro.find("O programa yt-dlp não foi encontrado"), std::string::npos) << erro;
  EXPECT_EQ(erro.find("Confira se"), std::string::npos) << erro;
#ifdef _WIN32
  EXPECT_NE(erro.find("yt-dlp.exe"), std::string::npos) << erro;
  EXPECT_NE(erro.find("(" + texto_do_caminho(ao_lado) + ")"), std::string::npos) << erro;
#else
  EXPECT_NE(erro.find("sudo apt install yt-dlp"), std::string::npos) << erro;
#endif
  EXPECT_NE(erro.find("PATH"), std::string::npos) << erro;
  EXPECT_EQ(r["etapa"], "info");
  EXPECT_NE(log().find(std::string(LINK) + " -> o programa yt-dlp nao foi encontrado no PATH nem em " +
                       texto_do_caminho(ao_lado) + "\n"),
            std::string::npos)
      << log();
  // The settings page says the same while it is missing...
  EXPECT_EQ(baixador::estado()["aviso_ytdlp"], erro);
  // ...and nothing once it is there.
  falso(FALSO_BOM);
  // The warning is worked out at each request: the same process reported it a moment ago and stops
  // as soon as the tool is in place, without a restart.
  EXPECT_TRUE(baixador::estado()["aviso_ytdlp"].is_null()) << baixador::estado();

  // A yt-dlp that answers with something other than the video's information.
  setenv("PATH", (texto_do_caminho(bin) + teste::SEPARADOR_DO_PATH + path_antigo).c_str(), 1);
  // The fake ends with code 0 here, so the failure comes from output that is not JSON and not from
  // the exit code.
  falso("saida nada de json\n");
  tid = baixador::_novo_trabalho(LINK, false);
  baixador::_baixar(tid, LINK);
  r = *baixador::_trabalho(tid);
  EXPECT_EQ(r["erro"], baixador::MSG_FALHOU);
  EXPECT_EQ(r["titulo"], "");
  // The text is matched without its line end, which leaves room for detail after it.
  EXPECT_NE(log().find(std::string(LINK) + " -> yt-dlp nao devolveu as informacoes do video"), std::string::npos)
      << log();
}

TEST_F(Baixador, YtDlpIsLookedForOnPathFirstThenBesideTheProgram) {
  // PATH is narrowed to the test's own folder, which holds no yt-dlp yet, so one installed on the
  // machine cannot be found by chance.
  setenv("PATH", texto_do_caminho(bin).c_str(), 1);
  const fs::path ao_lado = raiz_teste / "programa";
  fs::create_directories(ao_lado);
  EXPECT_EQ(baixador::_procurar_ytdlp(ao_lado), std::nullopt);
  // A folder of that name is no program.
  fs::create_directories(ao_lado / teste::programa("yt-dlp"));
  EXPECT_EQ(baixador::_procurar_ytdlp(ao_lado), std::nullopt);
  fs::remove(ao_lado / teste::programa("yt-dlp"));
#ifndef _WIN32
  // Nor is a file that may not run.
  gravar_texto(ao_lado / "yt-dlp", "#!/bin/sh\n");
  // Read and write without execute: the file exists under the right name, yet on systems with
  // permission bits it cannot be run.
  fs::permissions(ao_lado / "yt-dlp", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(baixador::_procurar_ytdlp(ao_lado), std::nullopt);
  fs::remove(ao_lado / "yt-dlp");
#endif
  fs::copy_file(fs::path(ZAVUDIV_TEST_BINARY_DIR) / "tests" / teste::programa("ytdlp_falso"),
                ao_lado / teste::programa("yt-dlp"));
  EXPECT_EQ(baixador::_procurar_ytdlp(ao_lado), ao_lado / teste::programa("yt-dlp"));
  // One on PATH wins over the one beside the program.
  falso(FALSO_BOM);
  const auto achado = baixador::_procurar_ytdlp(ao_lado);
  ASSERT_TRUE(achado.has_value());
  // The comparison asks whether both paths lead to the same file, because a path built from a PATH
  // entry may be spelled differently from the fixture's.
  EXPECT_TRUE(fs::equivalent(*achado, ytdlp())) << texto_do_caminho(*achado);
}

TEST_F(Baixador, OutputFolderWithPercentSignsReachesTheToolEscaped) {
  // yt-dlp reads "%" in an output name as the start of a field.
  setenv("LOCALAPPDATA", texto_do_caminho(raiz_teste / "100%(id)s").c_str(), 1);
  falso(FALSO_BOM);
  const std::string tid = baixador::_novo_trabalho(LINK, false);
  baixador::_baixar(tid, LINK);
  // The second call is the picture's download, the first one that carries an output name.
  const auto args = argumentos(2);
  auto o = std::find(args.begin(), args.end(), "-o");
  ASSERT_NE(o, args.end());
  // Only the folder's percent sign is doubled. The one in "%(ext)s" must stay single, as the next
  // check requires, or yt-dlp would not fill in the extension.
  EXPECT_NE((o + 1)->find("100%%(id)s"), std::string::npos) << *(o + 1);
  EXPECT_NE((o + 1)->find(tid + "-video.%(ext)s"), std::string::npos);
  // Read back as yt-dlp reads it, the name is the real folder.
  EXPECT_EQ((*baixador::_trabalho(tid))["pronto"], true);
}

// Counts the marker files of the downloads now alive. rfind with position 0 matches at the start
// of the name and nowhere else, so other files in the folder are ignored.
int vivos(const fs::path& ctl) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(ctl)) n += e.path().filename().string().rfind("vivo-", 0) == 0;
  return n;
}

TEST_F(Baixador, AtMostAFewJobsRunAndTheRestWaitInTheQueue) {
  // Each download call records how many were alive as it began, then holds
  // until the test lets it go.
  falso("[info]\n"
        "saida {\"title\": \"t\"}\n"
        "[video]\n"
        "vivo simultaneos\n"
        "esperar solta\n"
        "morto\n"
        "gerar mp4 V\n"
        "[som]\n"
        "gerar m4a S\n");
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(baixador::_novo_trabalho(LINK));

  ASSERT_TRUE(ate([&] { return vivos(ctl) == static_cast<int>(baixador::MAX_TRABALHOS_SIMULTANEOS); }));
  // The wait above ends the moment the limit is reached, so without this pause a job started
  // beyond the limit could go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(vivos(ctl), static_cast<int>(baixador::MAX_TRABALHOS_SIMULTANEOS));
  EXPECT_EQ(baixador::_trabalhos_rodando(), baixador::MAX_TRABALHOS_SIMULTANEOS);
  int na_fila = 0;
  // Each comparison adds 1 for a job still queued. With eight jobs, the queue must hold exactly
  // those the limit keeps out.
  for (const auto& id : ids) na_fila += (*baixador::_trabalho(id))["etapa"] == baixador::ETAPA_NA_FILA;
  EXPECT_EQ(na_fila, 8 - static_cast<int>(baixador::MAX_TRABALHOS_SIMULTANEOS));
  // The first ones came first.
  EXPECT_EQ((*baixador::_trabalho(ids.back()))["etapa"], baixador::ETAPA_NA_FILA);
  EXPECT_NE((*baixador::_trabalho(ids.front()))["etapa"], baixador::ETAPA_NA_FILA);

  // One signal is enough for all eight: the jobs that start later find it already given and do not
  // stop at the wait.
  sinal("solta");
  for (const auto& id : ids) EXPECT_EQ(esperar_fim(id)["pronto"], true) << id;
  std::ifstream registro(ctl / "simultaneos");
  int contados = 0;
  // Checks the counts the fakes wrote themselves, which also covers the time after the release,
  // when queued jobs take over freed places.
  for (int n; registro >> n; ++contados) EXPECT_LE(n, static_cast<int>(baixador::MAX_TRABALHOS_SIMULTANEOS));
  // One record per job. This also makes sure the loop above had something to read.
  EXPECT_EQ(contados, 8);
  // Polled, since a job may show as ready slightly before its place is counted as free.
  EXPECT_TRUE(ate([] { return baixador::_trabalhos_rodando() == 0; }));
}

TEST_F(Servico, AllowedOriginsExactlyAndTheHeaderOrder) {
  // The whole header list is compared, so order matters and an extra header fails too. The allowed
  // origin is echoed back as sent, and "Vary: Origin" tells caches that the answer depends on it.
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
  // nullptr stands for a request with no Origin header. The others differ from an allowed origin
  // by a single detail such as a final slash, letter case, scheme, port or a longer host, so any
  // loose comparison would let one through.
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
      // POST has no such route, yet it gets the same 403 as GET: the origin is judged before the
      // path and method. The answer also leaves out Access-Control-Allow-Origin, so a browser
      // keeps the body from the page.
      const Resposta r = pedir(metodo, "/status", origem, std::string("{}"));
      // The null case is replaced by a word, because adding a null pointer to a string is
      // undefined.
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

// Browsers send this request ahead of a JSON POST from another origin and go on only if the answer
// grants it. Max-Age lets them reuse the grant for 600 seconds.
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
  // The cast gives both entries the same type; a bare nullptr next to a string literal would leave
  // the list's type undeducible.
  for (const char* origem : {static_cast<const char*>(nullptr), "http://localhost:8797/"}) {
    r = pedir("OPTIONS", "/qualquer", origem);
    EXPECT_EQ(r.linha, "HTTP/1.0 204 No Content");
    // A refused origin still gets 204, but with no headers at all, and their absence is what makes
    // the browser block the real request.
    EXPECT_TRUE(r.cabecalhos.empty()) << r.cabecalhos.size();
    EXPECT_EQ(r.corpo, "");
  }
}

TEST_F(Servico, OtherMethodsAreNotImplementedAndBadRequestsAreRefused) {
  // HEAD is refused like the rest, although many servers answer it together with GET.
  for (const char* metodo : {"PUT", "DELETE", "HEAD", "PATCH", "BREW"}) {
    EXPECT_EQ(pedir(metodo, "/status").status, 501) << metodo;
  }
  // The first request line lacks its HTTP version, and the second request has a header line
  // without a colon. Both must be answered with 400 and not dropped.
  EXPECT_EQ(teste::status_de(trocar(porta(), "GET /status\r\n\r\n")), 400);
  EXPECT_EQ(teste::status_de(trocar(porta(), "GET /status HTTP/1.0\r\nsem dois pontos\r\n\r\n")), 400);
  // A silent client's connection simply closes; the service goes on.
  EXPECT_EQ(trocar(porta(), "", true), "");
  EXPECT_EQ(pedir("GET", "/status").status, 200);
}

TEST_F(Servico, JobLookupComesBeforeThePath) {
  // The job is registered but never started, so its record keeps the initial values and the
  // expected bodies can be written out in full.
  const std::string tid = baixador::_novo_trabalho(LINK, false);
  struct Caso {
    std::string alvo;
    int status;
    std::string corpo;
  };
  // The two 404 texts reveal the order. Without a known job, even a path that does not exist says
  // "nao encontrado"; with one, the same path says "rota desconhecida". "/status" is answered
  // before any lookup, so a false id does not matter there.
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
    // An empty expected body means that only the status is compared.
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
  // The rows depend on their order, since each save stays on disk for the next. The first three
  // all ask for "reelora.mp4" and so get no number, then (2), then (3). A name that is only ".mp4"
  // counts as having no extension, which puts its number at the end.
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
    // Each save has a content of its own, so an overwritten file would be caught when it is read
    // back.
    const std::string corpo = "conteudo " + std::to_string(++n);
    // "abrir=0" is joined with "?" or "&" as the row requires, so that no file manager opens
    // during the test.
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
    // The expected set lists the whole home folder, not just Reelora, so a file that escaped
    // through "../../" would appear as an extra entry.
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
  // Every byte is escaped, plain letters included. The loop variable is unsigned because a
  // negative char would print as more than two hex digits.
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
  // 81 letters take 243 bytes and the extension 4, 247 in all, which leaves 8 for a number. At 84
  // letters the name alone would need 256. The third name has 235 bytes, or 239 with " (2)", so
  // nothing is cut.
  const Caso casos[] = {
      // 360 bytes: the stem keeps 81 letters (243 bytes) and the extension.
      {repetir(ji, 120) + ".mp4", repetir(ji, 81) + ".mp4", repetir(ji, 81) + " (2).mp4"},
      // No extension given: ".mp4" is added, then the same cut.
      {repetir(lua, 130), repetir(lua, 81) + ".mp4", repetir(lua, 81) + " (2).mp4"},
      // 120 characters in 235 bytes fit as they are.
      {repetir(e, 115) + ".webm", repetir(e, 115) + ".webm", repetir(e, 115) + " (2).webm"},
  };
  for (const auto& caso : casos) {
    // The same request is sent twice. The second meets the first file and must get the numbered
    // name, which has to fit as well.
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
  // Two whole blocks and a remainder, so the copy has to loop and also handle a last block that is
  // not full.
  std::string grande(2 * baixador::BLOCO + 777, '\0');
  // The pattern runs through all byte values, so zeros and line breaks that text handling would
  // alter are included. The shifted term keeps it from simply repeating every 256 bytes.
  for (std::size_t i = 0; i < grande.size(); ++i) grande[i] = static_cast<char>(i * 131 + (i >> 11));
  Resposta r = ler_resposta(trocar(porta(), salvar_pedido("?nome=grande.mp4&abrir=0", grande)));
  ASSERT_EQ(r.status, 200);
  // Compared inside EXPECT_TRUE so that a failure does not print the whole binary content.
  EXPECT_TRUE(ler_texto(reelora() / "grande.mp4") == grande);

  constexpr int N = 8;
  std::vector<std::thread> threads;
  // Sized in advance, so each thread writes to its own element and no lock is needed.
  std::vector<std::string> caminhos(N);
  for (int i = 0; i < N; ++i) {
    threads.emplace_back([&, i] {
      // Length and letter both depend on the thread, so a file mixing two uploads, or ending
      // short, cannot match.
      const std::string corpo(100000 + i, static_cast<char>('a' + i));
      const Resposta ri = ler_resposta(trocar(porta(), salvar_pedido("?nome=mesmo.mp4&abrir=0", corpo)));
      // A failed save leaves its entry empty, which the main thread reports after the join.
      if (ri.status == 200) caminhos[i] = Json::parse(ri.corpo)["caminho"];
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distintos(caminhos.begin(), caminhos.end());
  // All eight asked for the same name at once. Eight different paths show that choosing a free
  // name and taking it cannot be split by another request.
  EXPECT_EQ(distintos.size(), static_cast<std::size_t>(N));
  for (int i = 0; i < N; ++i) {
    ASSERT_FALSE(caminhos[i].empty()) << i;
    EXPECT_TRUE(ler_texto(caminhos[i]) == std::string(100000 + i, static_cast<char>('a' + i))) << caminhos[i];
  }
}

TEST_F(Servico, ProgressShowsTheSixFieldsWithEscapedText) {
  gravar_texto(ctl / "erro.txt", "ERROR: Video unavailable");
  // The information call succeeds and the download fails, so the record holds a title and a
  // duration together with an error.
  falso("[info]\n"
        "saida {\"title\": \"V\\u00eddeo \\ud83c\\udfac\", \"duration\": 3.5}\n"
        "[baixar]\n"
        "erro-de erro.txt\n"
        "sair 1\n");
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
  // This job is known but never runs, which separates 409, not ready yet, from the 404 given for
  // an unknown id.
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
  // An absent or empty "qual" means the picture. Any other value that is not exactly "video" gives
  // the sound, so "Video" with a capital does too.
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
  const fs::path video = caminho_do_texto((*baixador::_trabalho(tid))["video"].get<std::string>());
  std::string grande(3 * baixador::BLOCO + 12345, '\0');
  for (std::size_t i = 0; i < grande.size(); ++i) grande[i] = static_cast<char>((i * 7919) >> 5);
  // The finished file is replaced on disk without telling the job, so the length checked below has
  // to come from the file as it is when requested.
  gravar_texto(video, grande);
  r = pedir("GET", "/arquivo?id=" + tid);
  EXPECT_EQ(r.cabecalho("Content-Length"), std::to_string(grande.size()));
  EXPECT_TRUE(r.corpo == grande);

  // A file gone before it is sent: the connection closes without an answer.
  fs::remove(video);
  EXPECT_EQ(trocar(porta(), montar("GET", "/arquivo?id=" + tid, ORIGEM)), "");
  // The service must outlive the request it could not answer.
  EXPECT_EQ(pedir("GET", "/status").status, 200);
}

TEST_F(Servico, BaixarJudgesTheLinkOnAtMost4096Bytes) {
  // Jobs that the accepted links start fail at once.
  falso("erro ERROR: sem rede\nsair 1\n");
  const std::string valido = "https://youtu.be/abc123";
  // Valid JSON padded with blanks to exactly 4096 bytes, then junk. It is accepted only if reading
  // stops at the limit, because the full body is not valid JSON.
  std::string cabe = "{\"url\": \"" + valido + "\"}";
  cabe += std::string(4096 - cabe.size(), ' ') + "lixo que passa do limite";
  // The opposite case: the full body is valid, but byte 4096 falls inside the long "pad" text, so
  // what is read is an unfinished string and must be refused.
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
      // Parsing without exceptions turns bad input into a value that is not an object, so the next
      // check reports it along with the case's name.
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
  // The second recorded call belongs to the link sent with blanks around it. The text after the
  // final "--" must be the link alone.
  EXPECT_EQ(ler_texto(ctl / "args-2").substr(ler_texto(ctl / "args-2").rfind("--\n")), "--\n" + valido + "\n");
}

TEST_F(Servico, SaveOpensTheFolderUnlessAskedNotTo) {
  // The order fixes the file names: the two saves that must not open anything come first and take
  // "reelora.mp4" and "reelora (2).mp4".
  const char* consultas[] = {"?abrir=0", "?abrir=sim", "?abrir=1", "", "?abrir="};
  for (const char* consulta : consultas) {
    ASSERT_EQ(ler_resposta(trocar(porta(), salvar_pedido(consulta, "x"))).status, 200) << consulta;
  }
  // The three saves whose "abrir" is "1", absent or empty (the third to the
  // fifth, "reelora (3).mp4" and on) open the folder; "0" and "sim" do not.
  // The file managers start apart, so their records may come in any order.
  std::vector<std::string> esperado;
  for (const char* nome : {"reelora (3).mp4", "reelora (4).mp4", "reelora (5).mp4"}) {
#ifdef _WIN32
    // Explorer shows the folder with the new file selected.
    esperado.push_back("/select,");
    esperado.push_back(texto_do_caminho(reelora() / caminho_do_texto(nome)));
#else
    // The desktop's opener shows the folder itself.
    (void)nome;
    esperado.push_back(reelora().string());
#endif
  }
  // Reads the record again on each call, because the openers run as separate processes and may
  // still be adding to it.
  auto linhas = [&] {
    std::vector<std::string> r;
    std::istringstream texto(ler_texto(ctl / "aberto"));
    for (std::string l; std::getline(texto, l);) r.push_back(l);
    return r;
  };
  ASSERT_TRUE(ate([&] { return linhas().size() >= esperado.size(); })) << ler_texto(ctl / "aberto");
  // A moment for a stray fourth open to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto obtido = linhas();
  // Both lists are sorted, since the openers finish in no fixed order; the comparison still counts
  // repeated lines.
  std::sort(obtido.begin(), obtido.end());
  std::sort(esperado.begin(), esperado.end());
  EXPECT_EQ(obtido, esperado);
}

// ---------------------------------------------------------------------------
// The service's own port

TEST_F(Baixador, TheProgramServesOn5550OrRunsOnWithoutIt) {
  segurar_a_pagina();
  // The program opens its page in the browser: the stand-in takes it.
  teste::AbridorFalso abridor(bin, ctl / "aberto");
  const fs::path programa = teste::pasta_dos_binarios() / teste::programa("zavudiv");
  // The program inherits home and PATH as the fixture set them; the data
  // folder, whose name is not ASCII, goes as an extra value in UTF-8, as it
  // would reach any child the tests start.
  const std::map<std::string, std::string> ambiente = {{"LOCALAPPDATA", texto_do_caminho(local)}};
  {
    // Taken: the program starts all the same, with the warning in its log.
    std::unique_ptr<teste::PortaOcupada> outro;
    // The port number is fixed and may still be in use when the test begins, so taking it is
    // retried until it works.
    ASSERT_TRUE(ate(
        [&] {
          outro = std::make_unique<teste::PortaOcupada>(baixador::PORTA);
          return outro->ok();
        },
        60));
    // Port 0 lets the system choose the panel's own port. The service's port stays fixed, which is
    // why it can clash with the socket held above.
    teste::Processo zavudiv(programa, {"--browser", "--port", "0"}, ambiente, raiz_teste);
    ASSERT_TRUE(zavudiv.esperar_saida("Zavudiv em http://127.0.0.1:", 20)) << zavudiv.erros();
    // Polled, because the panel's address may be printed before the service's warning reaches the
    // log.
    EXPECT_TRUE(ate([&] { return log().find("baixador nao abriu na porta 5550") != std::string::npos; }, 10))
        << log() << zavudiv.saida() << zavudiv.erros();
    // The program is stopped inside the block; leaving the block then releases the held port for
    // the second half.
    zavudiv.sinal(SIGTERM);
    zavudiv.esperar(10);
  }
  // Free: the service answers there.
  const bool serviu = com_o_servico_na_porta(raiz_teste, ambiente, [&](teste::Processo& zavudiv) {
    const Resposta r = ler_resposta(trocar(baixador::PORTA, montar("GET", "/status", "http://localhost:8797")));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.cabecalho("Access-Control-Allow-Origin"), "http://localhost:8797");
    EXPECT_EQ(r.corpo, "{\"ok\": true, \"versao\": \"0.2.10\"}");
    zavudiv.sinal(SIGTERM);
    zavudiv.esperar(10);
  });
  // The checks above run in a callback, so without this one a service that never came up would
  // pass unnoticed.
  EXPECT_TRUE(serviu) << log();
}

#ifdef _WIN32
// Windows runs yt-dlp in a job object that ends with the program's last
// handle to it: a program ended outright takes its download along. (Linux's
// test of the same, with SIGKILL, is in baixador_linux_test.cpp.)
TEST_F(Baixador, YtDlpEndsWithTheProgramWhenTheProgramIsEndedOutright) {
  segurar_a_pagina();
  teste::AbridorFalso abridor(bin, ctl / "aberto");
  // The fake writes its process id to a file and then sleeps for 120 seconds, far longer than the
  // waits below, so it cannot end by itself while the test is watching.
  falso("[info]\npid pid-info\ndormir 120\n");
  const bool serviu = com_o_servico_na_porta(raiz_teste, {}, [&](teste::Processo& zavudiv) {
    const Resposta r = ler_resposta(trocar(
        baixador::PORTA, montar("POST", "/baixar", ORIGEM, std::string("{\"url\": \"") + LINK + "\"}")));
    ASSERT_EQ(r.status, 200) << r.corpo;
    // The file can exist before the number is in it, so its size is checked too.
    ASSERT_TRUE(ate([&] { return fs::exists(ctl / "pid-info") && fs::file_size(ctl / "pid-info") > 0; }, 20));
    const auto pid = static_cast<DWORD>(std::stoul(ler_texto(ctl / "pid-info")));
    // Opened while yt-dlp is still running. The open handle keeps the process object alive, so a
    // process id reused by Windows cannot mislead the later wait.
    const HANDLE ytdlp = OpenProcess(SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(ytdlp, nullptr) << pid;
    // A wait of zero only asks for the present state, and a timeout means still running. Without
    // this check an early end of yt-dlp would look like success.
    EXPECT_EQ(WaitForSingleObject(ytdlp, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "yt-dlp ended too soon";
    // Windows has no signals: this ends the program at once.
    zavudiv.sinal(SIGTERM);
    zavudiv.esperar(10);
    // Ten seconds is well short of the fake's sleep, so an end within that time comes from the
    // program's own end.
    EXPECT_EQ(WaitForSingleObject(ytdlp, 10000), static_cast<DWORD>(WAIT_OBJECT_0))
        << "yt-dlp " << pid << " outlived the program";
    CloseHandle(ytdlp);
  });
  EXPECT_TRUE(serviu) << log();
}
#endif

TEST_F(Baixador, APortHeldByAnotherSocketLeavesAWarningAndNoService) {
  // With SO_REUSEPORT a system may let two sockets share a port and divide the connections between
  // them. Both ways of holding the port must therefore keep the service out.
  for (bool reuseport : {false, true}) {
    std::unique_ptr<teste::PortaOcupada> outro;
    ASSERT_TRUE(ate(
        [&] {
          outro = std::make_unique<teste::PortaOcupada>(baixador::PORTA, reuseport);
          return outro->ok();
        },
        60));
    // The log is set up again before the service starts, because the warning checked below is
    // written to it.
    registro_log::_reiniciar_para_testes();
    registro_log::preparar();
    baixador::iniciar();
    // Read at once and without polling, so the attempt to open the port must be over, and logged,
    // when iniciar returns.
    EXPECT_NE(log().find("baixador nao abriu na porta 5550: "), std::string::npos) << log();
    EXPECT_EQ(log().find("baixador do Reelora na porta"), std::string::npos);
    // Every connection still reaches the other socket alone.
    EXPECT_TRUE(outro->atende_sozinha()) << reuseport;
  }
}

}  // namespace
}  // namespace zavudiv
