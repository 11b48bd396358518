// Package downloads over real HTTP against an in-process server on loopback.

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "config.h"
#include "instalador.h"
#include "instalador_servidor_falso.h"
#include "server/server.h"
#include "support/ambiente.h"

namespace zavudiv::instalador {
namespace {

using teste::bytes_de_teste;
using teste::ler_texto;
using teste::ServidorDePacotes;

constexpr std::size_t MiB = 1048576;

class Download : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    _limpar_cancelamento();
    _definir_timeout_para_testes(0);
    pacote = bytes_de_teste(3 * MiB + 12345);
    servidor.publicar("app", pacote);
    alvo = raiz_teste / "app.zip";
  }
  void TearDown() override {
    _limpar_cancelamento();
    _definir_timeout_para_testes(0);
    AmbienteTemporario::TearDown();
  }

  std::int64_t tamanho() const { return static_cast<std::int64_t>(pacote.size()); }

  // Bytes that an earlier attempt at the same url (and no version) left.
  void deixar_parcial(const std::string& bytes, const std::string& url = "") {
    _vincular_origem(alvo, url.empty() ? servidor.url("app") : url, Json());
    teste::gravar_texto(alvo, bytes);
  }

  // The message of the ZavudivError that `baixar` raises; "" when it raises
  // nothing or something else.
  template <typename F>
  static std::string mensagem_de(F baixar) {
    try {
      baixar();
    } catch (const ZavudivError& e) {
      return e.what();
    } catch (const std::exception& e) {
      return std::string("outra falha: ") + e.what();
    }
    return "";
  }

  ServidorDePacotes servidor;
  std::string pacote;
  fs::path alvo;
  Progresso prog{"app"};
};

TEST_F(Download, ArquivoNovoVemInteiroSemRange) {
  _baixar(servidor.url("app"), alvo, prog, 0, 0, 0);
  EXPECT_TRUE(ler_texto(alvo) == pacote);
  EXPECT_EQ(prog.total.load(), tamanho());
  EXPECT_EQ(prog.feito.load(), tamanho());
  auto pedidos = servidor.pedidos();
  ASSERT_EQ(pedidos.size(), 1u);
  EXPECT_EQ(pedidos[0].range, "");
  EXPECT_EQ(pedidos[0].user_agent, std::string("Zavudiv/") + config::VERSAO);
  EXPECT_EQ(pedidos[0].t, "tok");
}

TEST_F(Download, ArquivoParcialRetomaCom206) {
  const std::size_t tenho = MiB + MiB / 2 + 3;
  deixar_parcial(pacote.substr(0, tenho));
  _baixar(servidor.url("app"), alvo, prog, tamanho(), 0, 0);
  EXPECT_TRUE(ler_texto(alvo) == pacote);
  EXPECT_EQ(prog.total.load(), tamanho());  // length + bytes on disk
  EXPECT_EQ(prog.feito.load(), tamanho());
  auto pedidos = servidor.pedidos();
  ASSERT_EQ(pedidos.size(), 1u);
  EXPECT_EQ(pedidos[0].range, "bytes=" + std::to_string(tenho) + "-");
}

TEST_F(Download, ServidorQueIgnoraRangeReescreveDoZero) {
  servidor.ignorar_range = true;
  deixar_parcial(std::string(1000, 'x'));  // bytes that are not the package's
  _baixar(servidor.url("app"), alvo, prog, 0, 0, 0);
  EXPECT_TRUE(ler_texto(alvo) == pacote);
  EXPECT_EQ(prog.total.load(), tamanho());  // Content-Length alone
  EXPECT_EQ(servidor.pedidos().at(0).range, "bytes=1000-");
}

TEST_F(Download, ArquivoCompletoRecebe416ENaoLeCorpo) {
  deixar_parcial(pacote);
  prog.feito = 777;
  _baixar(servidor.url("app"), alvo, prog, tamanho(), 500, 0);
  EXPECT_TRUE(ler_texto(alvo) == pacote);
  EXPECT_EQ(prog.total.load(), tamanho());
  EXPECT_EQ(prog.feito.load(), 500 + tamanho());
  ASSERT_EQ(servidor.pedidos().size(), 1u);

  // For a part, total is the whole package's size.
  Progresso parte("app");
  _baixar(servidor.url("app"), alvo, parte, tamanho(), 500, 9 * MiB);
  EXPECT_EQ(parte.total.load(), static_cast<std::int64_t>(9 * MiB));
  EXPECT_EQ(parte.feito.load(), 500 + tamanho());
}

TEST_F(Download, ArquivoCompletoSemTamanhoEsperadoValePeloTotalQueO416Declara) {
  deixar_parcial(pacote);  // the server answers 416 with "bytes */<size>"
  _baixar(servidor.url("app"), alvo, prog, 0, 0, 0);
  EXPECT_EQ(prog.total.load(), tamanho());
  EXPECT_TRUE(ler_texto(alvo) == pacote);
  EXPECT_EQ(servidor.pedidos().size(), 1u);
}

TEST_F(Download, Um416ComArquivoMenorQueOEsperadoRecomecaDoZero) {
  servidor.range_sempre_416 = true;
  deixar_parcial(pacote.substr(0, 1000));
  _baixar(servidor.url("app"), alvo, prog, tamanho(), 0, 0);
  EXPECT_TRUE(ler_texto(alvo) == pacote);
  auto pedidos = servidor.pedidos();
  ASSERT_EQ(pedidos.size(), 2u);
  EXPECT_EQ(pedidos[0].range, "bytes=1000-");
  EXPECT_EQ(pedidos[1].range, "");
}

TEST_F(Download, ServidorQueSempreResponde416RecomecaUmaVezSo) {
  servidor.sempre_416 = true;
  deixar_parcial(pacote.substr(0, 1000));
  try {
    _baixar(servidor.url("app"), alvo, prog, tamanho(), 0, 0);
    FAIL() << "devia falhar";
  } catch (const ZavudivError& e) {
    EXPECT_STREQ(e.what(), "O servidor recusou o download (416). Tente de novo em instantes.");
  }
  EXPECT_EQ(servidor.pedidos().size(), 2u);
}

TEST_F(Download, ArquivoMaiorQueOEsperadoEApagadoAntesDoPedido) {
  deixar_parcial(pacote + "sobra");
  _baixar(servidor.url("app"), alvo, prog, tamanho(), 0, 0);
  EXPECT_TRUE(ler_texto(alvo) == pacote);
  EXPECT_EQ(servidor.pedidos().at(0).range, "");
}

TEST_F(Download, StatusDeRecusaViramMensagensEPreservamOParcial) {
  const std::pair<int, const char*> casos[] = {
      {401, "Sua sessão expirou. Clique em Sair e entre de novo para instalar este aplicativo."},
      {403, "Sua conta não tem acesso a este aplicativo."},
      {404, "O pacote deste aplicativo não está publicado no servidor."},
      {500, "O servidor recusou o download (500). Tente de novo em instantes."},
      {503, "O servidor recusou o download (503). Tente de novo em instantes."},
  };
  deixar_parcial(pacote.substr(0, 4096));
  for (const auto& [status, mensagem] : casos) {
    servidor.status_forcado = status;
    try {
      _baixar(servidor.url("app"), alvo, prog, tamanho(), 0, 0);
      ADD_FAILURE() << status << " devia falhar";
    } catch (const ZavudivError& e) {
      EXPECT_STREQ(e.what(), mensagem) << status;
    }
    EXPECT_TRUE(ler_texto(alvo) == pacote.substr(0, 4096)) << status;
  }
}

TEST_F(Download, PacoteQueNaoExisteNoServidorE404) {
  try {
    _baixar(servidor.url("outro"), alvo, prog, 0, 0, 0);
    FAIL();
  } catch (const ZavudivError& e) {
    EXPECT_STREQ(e.what(), "O pacote deste aplicativo não está publicado no servidor.");
  }
  EXPECT_FALSE(fs::exists(alvo));
}

TEST_F(Download, ServidorInalcancavelESemConexao) {
  const int porta = server::free_port();  // nothing listens there
  try {
    _baixar("http://127.0.0.1:" + std::to_string(porta) + "/pacote/app?t=x", alvo, prog, 0, 0, 0);
    FAIL();
  } catch (const ZavudivError& e) {
    EXPECT_STREQ(e.what(), MSG_SEM_CONEXAO);
  }
}

TEST_F(Download, RedirecionamentoLevaOsMesmosCabecalhos) {
  deixar_parcial(pacote.substr(0, 2000), servidor.url("app", "redir"));
  _baixar(servidor.url("app", "redir"), alvo, prog, tamanho(), 0, 0);
  EXPECT_TRUE(ler_texto(alvo) == pacote);
  auto pedidos = servidor.pedidos();
  ASSERT_EQ(pedidos.size(), 2u);
  EXPECT_EQ(pedidos[1].caminho, "/pacote/app");
  EXPECT_EQ(pedidos[1].range, "bytes=2000-");
  EXPECT_EQ(pedidos[1].user_agent, std::string("Zavudiv/") + config::VERSAO);
}

TEST_F(Download, ConexaoQueCaiNoMeioGuardaOsBytesEAProximaRetoma) {
  servidor.cair_apos = static_cast<long long>(MiB + 4096);
  EXPECT_EQ(mensagem_de([&] { _baixar(servidor.url("app"), alvo, prog, tamanho(), 0, 0); }), MSG_SEM_CONEXAO);
  const std::string parcial = ler_texto(alvo);
  ASSERT_GT(parcial.size(), 0u);
  ASSERT_LT(parcial.size(), pacote.size());
  EXPECT_TRUE(parcial == pacote.substr(0, parcial.size()));

  Progresso segunda("app");
  _baixar(servidor.url("app"), alvo, segunda, tamanho(), 0, 0);
  EXPECT_TRUE(ler_texto(alvo) == pacote);
  EXPECT_EQ(servidor.pedidos().back().range, "bytes=" + std::to_string(parcial.size()) + "-");
  EXPECT_EQ(segunda.feito.load(), tamanho());
}

// A connection that goes quiet or is cut after the request went out is told
// as a missing connection, never as a disk failure, and what came stays on
// disk for the next attempt.
TEST_F(Download, ConexaoParadaOuCortadaEFaltaDeConexaoEGuardaOsBytes) {
  struct Caso {
    const char* nome;
    std::function<void(ServidorDePacotes&)> armar;
    std::size_t no_disco;  // bytes expected on disk afterwards
  };
  const std::size_t ja_tinha = 100;
  const Caso casos[] = {
      {"para no meio do corpo", [](ServidorDePacotes& s) { s.travar_apos = static_cast<long long>(MiB / 2); },
       ja_tinha + MiB / 2},
      {"nunca responde", [](ServidorDePacotes& s) { s.travar_antes = true; }, ja_tinha},
      {"corta no meio do corpo", [](ServidorDePacotes& s) { s.cair_apos = 70000; }, ja_tinha + 70000},
  };
  _definir_timeout_para_testes(1);
  for (const auto& caso : casos) {
    fs::remove(alvo);
    deixar_parcial(pacote.substr(0, ja_tinha));
    caso.armar(servidor);
    Progresso p("app");
    EXPECT_EQ(mensagem_de([&] { _baixar(servidor.url("app"), alvo, p, tamanho(), 0, 0); }), MSG_SEM_CONEXAO)
        << caso.nome;
    EXPECT_TRUE(ler_texto(alvo) == pacote.substr(0, caso.no_disco)) << caso.nome << ": " << fs::file_size(alvo);
  }
}

TEST_F(Download, CancelamentoParaNoProximoBlocoEAProximaRetoma) {
  // The server slows down after 1 MiB; the request to stop comes once the
  // first block is on disk, while the body still flows.
  servidor.definir_ao_enviar([](long long enviados) {
    if (enviados > static_cast<long long>(MiB)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  std::thread vigia([this] {
    for (int i = 0; i < 2000 && prog.feito.load() < static_cast<std::int64_t>(MiB); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    _pedir_cancelamento();
  });
  EXPECT_THROW(_baixar(servidor.url("app"), alvo, prog, tamanho(), 0, 0), Cancelado);
  vigia.join();
  const std::string parcial = ler_texto(alvo);
  EXPECT_GE(parcial.size(), MiB);
  EXPECT_LT(parcial.size(), pacote.size());
  EXPECT_EQ(parcial, pacote.substr(0, parcial.size()));
  EXPECT_EQ(prog.feito.load(), static_cast<std::int64_t>(parcial.size()));

  servidor.definir_ao_enviar(nullptr);
  _limpar_cancelamento();
  _baixar(servidor.url("app"), alvo, prog, tamanho(), 0, 0);
  EXPECT_TRUE(ler_texto(alvo) == pacote);
  EXPECT_EQ(servidor.pedidos().back().range, "bytes=" + std::to_string(parcial.size()) + "-");
}

TEST_F(Download, CancelamentoJaPedidoNaoGravaNada) {
  _pedir_cancelamento();
  EXPECT_THROW(_baixar(servidor.url("app"), alvo, prog, 0, 0, 0), Cancelado);
  EXPECT_TRUE(!fs::exists(alvo) || fs::file_size(alvo) == 0u);
  EXPECT_EQ(prog.feito.load(), 0);
}

// --- Where a partial package came from ---

TEST_F(Download, BytesDeOutraOrigemNaoSaoRetomados) {
  // Bytes that look like a good start but belong to something else: a resume
  // would append the rest of this package to them.
  const std::string velho = bytes_de_teste(MiB, 99);
  struct Caso {
    const char* nome;
    std::function<void()> deixar;
    Json versao;
  };
  const std::string url = servidor.url("app");
  const Caso casos[] = {
      {"outra url", [&] { _vincular_origem(alvo, servidor.url("antigo"), "2.0"); }, "2.0"},
      {"outra versao", [&] { _vincular_origem(alvo, url, "1.0"); }, "2.0"},
      {"versao de outro tipo", [&] { _vincular_origem(alvo, url, "2"); }, 2},
      {"sem registro de origem", [] {}, "2.0"},
      {"registro danificado", [&] { teste::gravar_texto(raiz_teste / "app.zip.origem", "{\"url\": "); }, "2.0"},
  };
  for (const auto& caso : casos) {
    _apagar_pacote(alvo);
    caso.deixar();
    teste::gravar_texto(alvo, velho);
    const auto antes = servidor.pedidos().size();
    Progresso p("app");
    _baixar(url, alvo, p, tamanho(), 0, 0, caso.versao);
    EXPECT_TRUE(ler_texto(alvo) == pacote) << caso.nome;
    ASSERT_EQ(servidor.pedidos().size(), antes + 1) << caso.nome;
    EXPECT_EQ(servidor.pedidos().back().range, "") << caso.nome;
    const Json origem = Json::parse(ler_texto(raiz_teste / "app.zip.origem"));
    EXPECT_EQ(origem["versao"], caso.versao) << caso.nome;
  }
}

TEST_F(Download, MesmaOrigemRetomaMesmoComOutroTokenQueNaoVaiParaODisco) {
  // The same package asked for after signing in again: only the token in
  // the query changed.
  _vincular_origem(alvo, servidor.url("app"), "2.0");
  teste::gravar_texto(alvo, pacote.substr(0, 5000));
  std::string url = servidor.url("app");
  url.replace(url.find("t=tok"), 5, "t=segredo-novo");
  _baixar(url, alvo, prog, tamanho(), 0, 0, "2.0");
  EXPECT_TRUE(ler_texto(alvo) == pacote);
  EXPECT_EQ(servidor.pedidos().back().range, "bytes=5000-");
  EXPECT_EQ(servidor.pedidos().back().t, "segredo-novo");
  const std::string lado = ler_texto(raiz_teste / "app.zip.origem");
  EXPECT_EQ(lado.find("segredo"), std::string::npos) << lado;
  EXPECT_EQ(lado.find("tok"), std::string::npos) << lado;
  EXPECT_EQ(Json::parse(lado)["url"], "http://127.0.0.1:" + std::to_string(servidor.porta()) + "/pacote/app");
}

TEST_F(Download, ApagarPacoteLevaSoOQueEDoPacote) {
  const fs::path pasta = raiz_teste;
  const char* do_pacote[] = {"app.zip", "app.zip.origem", "app.zip.juntando", "app.zip.p01", "app.zip.p02",
                             "app.zip.p100"};
  const char* alheios[] = {"app.zip.zip", "app.zip.p1", "app.zip.p01x", "app.zip.pxx", "app2.zip.p01",
                           "app.zip.origem.txt", "outro.zip", "app-novo/dado"};
  for (const char* nome : do_pacote) teste::gravar_texto(pasta / nome, "x");
  for (const char* nome : alheios) teste::gravar_texto(pasta / nome, "x");
  EXPECT_FALSE(_apagar_pacote(alvo));
  for (const char* nome : do_pacote) EXPECT_FALSE(fs::exists(pasta / nome)) << nome;
  for (const char* nome : alheios) EXPECT_TRUE(fs::exists(pasta / nome)) << nome;
  // Nothing left to delete is no failure, not even a missing folder.
  EXPECT_FALSE(_apagar_pacote(alvo));
  EXPECT_FALSE(_apagar_pacote(raiz_teste / "nao-ha" / "app.zip"));
}

// --- Ranges ---

// A 206 counts only for the range asked for; anything else starts again
// from zero, once.
TEST_F(Download, Um206ForaDaFaixaPedidaRecomecaDoZero) {
  struct Caso {
    const char* nome;
    std::size_t no_disco;    // bytes of an earlier attempt
    long long faixa_falsa;   // where the lying 206 starts (-1: where asked)
    bool sem_content_range;
  };
  const Caso casos[] = {
      {"206 do inicio a um pedido de retomada", 1000, 0, false},
      {"206 de outro ponto a um pedido de retomada", 1000, 5000, false},
      {"206 a um pedido sem Range", 0, 500000, false},
      {"206 sem Content-Range", 1000, -1, true},
  };
  for (const auto& caso : casos) {
    fs::remove(alvo);
    if (caso.no_disco > 0) deixar_parcial(pacote.substr(0, caso.no_disco));
    servidor.mentiras = 1;
    servidor.faixa_falsa_de = caso.faixa_falsa;
    servidor.omitir_content_range = caso.sem_content_range;
    const auto antes = servidor.pedidos().size();
    Progresso p("app");
    _baixar(servidor.url("app"), alvo, p, tamanho(), 0, 0);
    EXPECT_TRUE(ler_texto(alvo) == pacote) << caso.nome << ": " << fs::file_size(alvo);
    const auto pedidos = servidor.pedidos();
    ASSERT_EQ(pedidos.size(), antes + 2) << caso.nome;
    EXPECT_EQ(pedidos.back().range, "") << caso.nome;
    EXPECT_EQ(p.feito.load(), tamanho()) << caso.nome;
  }
}

// Some caches answer every request, one without "Range" included, with a
// 206 of a slice of the file. Each slice is kept and the rest is asked for
// from where it ends, until the total the answers declare.
TEST_F(Download, Um206MaisCurtoQueOArquivoContinuaDeOndeParou) {
  struct Caso {
    const char* nome;
    std::int64_t esperado;  // the catalog's size, 0 when it gives none
    std::size_t no_disco;
  };
  const Caso casos[] = {
      {"pedido sem Range, tamanho no catalogo", tamanho(), 0},
      {"pedido sem Range, sem tamanho no catalogo", 0, 0},
      {"retomada, tamanho no catalogo", tamanho(), 1000},
  };
  const long long fatia = static_cast<long long>(MiB);
  servidor.fatia_maxima = fatia;
  for (const auto& caso : casos) {
    fs::remove(alvo);
    if (caso.no_disco > 0) deixar_parcial(pacote.substr(0, caso.no_disco));
    const auto antes = servidor.pedidos().size();
    Progresso p("app");
    EXPECT_EQ(mensagem_de([&] { _baixar(servidor.url("app"), alvo, p, caso.esperado, 0, 0); }), "") << caso.nome;
    EXPECT_TRUE(ler_texto(alvo) == pacote) << caso.nome;
    const auto pedidos = servidor.pedidos();
    const std::size_t fatias = (pacote.size() - caso.no_disco + static_cast<std::size_t>(fatia) - 1) /
                               static_cast<std::size_t>(fatia);
    ASSERT_EQ(pedidos.size(), antes + fatias) << caso.nome;
    // Every later request asks from where the file on disk ends.
    for (std::size_t i = antes + 1; i < pedidos.size(); ++i) {
      EXPECT_EQ(pedidos[i].range, "bytes=" + std::to_string(caso.no_disco + (i - antes) * static_cast<std::size_t>(fatia)) + "-")
          << caso.nome;
    }
    EXPECT_EQ(p.total.load(), tamanho()) << caso.nome;
    EXPECT_EQ(p.feito.load(), tamanho()) << caso.nome;
  }
}

// A slice that declares a total other than the catalog's is not this package.
TEST_F(Download, Um206QueDeclaraOutroTotalNaoEOPacote) {
  servidor.fatia_maxima = static_cast<long long>(MiB);
  EXPECT_EQ(mensagem_de([&] { _baixar(servidor.url("app"), alvo, prog, tamanho() - 10, 0, 0); }),
            MSG_MAIOR_QUE_O_ESPERADO);
  EXPECT_FALSE(fs::exists(alvo));
}

TEST_F(Download, ServidorQueSempreMandaOutraFaixaFalhaSemGravarNada) {
  deixar_parcial(pacote.substr(0, 1000));
  servidor.mentiras = 100;
  servidor.faixa_falsa_de = 5000;  // neither where the partial ends nor 0
  EXPECT_EQ(mensagem_de([&] { _baixar(servidor.url("app"), alvo, prog, tamanho(), 0, 0); }), MSG_FAIXA_ERRADA);
  EXPECT_EQ(servidor.pedidos().size(), 2u);
  // The partial was dropped for the restart, and the second lie wrote nothing.
  EXPECT_TRUE(!fs::exists(alvo) || fs::file_size(alvo) == 0u);
}

// A 416 means "complete" only when the size on disk is known to be the
// whole file's; otherwise the file is fetched again from zero.
TEST_F(Download, Um416SoValeParaUmArquivoSabidamenteCompleto) {
  struct Caso {
    const char* nome;
    std::size_t no_disco;
    std::int64_t esperado;
    long long total_no_416;  // -1: the 416 declares no total
    bool completo;
  };
  const std::int64_t todo = tamanho();
  const Caso casos[] = {
      {"tamanho do catalogo confere", pacote.size(), todo, -1, true},
      {"sem tamanho no catalogo nem no 416", 1000, 0, -1, false},
      {"sem tamanho no catalogo, 416 declara outro total", 1000, 0, todo, false},
      {"sem tamanho no catalogo, 416 declara o total do disco", pacote.size(), 0, todo, true},
      {"tamanho do catalogo diferente do disco", 1000, todo, 1000, false},
  };
  servidor.range_sempre_416 = true;
  for (const auto& caso : casos) {
    fs::remove(alvo);
    deixar_parcial(pacote.substr(0, caso.no_disco));
    servidor.total_no_416 = caso.total_no_416;
    const auto antes = servidor.pedidos().size();
    Progresso p("app");
    _baixar(servidor.url("app"), alvo, p, caso.esperado, 0, 0);
    EXPECT_TRUE(ler_texto(alvo) == pacote) << caso.nome;
    const auto pedidos = servidor.pedidos();
    EXPECT_EQ(pedidos.size(), antes + (caso.completo ? 1 : 2)) << caso.nome;
    EXPECT_EQ(pedidos.back().range, caso.completo ? "bytes=" + std::to_string(caso.no_disco) + "-" : "")
        << caso.nome;
    EXPECT_EQ(p.total.load(), todo) << caso.nome;
    EXPECT_EQ(p.feito.load(), todo) << caso.nome;
  }
}

// --- Bounds ---

TEST_F(Download, DownloadParaNoTamanhoEsperadoEApagaOQueVeio) {
  struct Caso {
    const char* nome;
    std::function<void(ServidorDePacotes&)> armar;
    std::size_t no_disco;
  };
  const Caso casos[] = {
      {"corpo maior que o tamanho do catalogo", [](ServidorDePacotes& s) { s.bytes_a_mais = 2 * MiB; }, 0},
      {"retomada de um arquivo maior que o do catalogo", [](ServidorDePacotes& s) { s.bytes_a_mais = 10; }, 4000},
      {"corpo sem tamanho que passa do catalogo",
       [](ServidorDePacotes& s) { s.corpo_sem_tamanho = static_cast<long long>(16 * MiB); }, 0},
  };
  for (const auto& caso : casos) {
    fs::remove(alvo);
    if (caso.no_disco > 0) deixar_parcial(pacote.substr(0, caso.no_disco));
    caso.armar(servidor);
    Progresso p("app");
    EXPECT_EQ(mensagem_de([&] { _baixar(servidor.url("app"), alvo, p, tamanho(), 0, 0); }),
              MSG_MAIOR_QUE_O_ESPERADO)
        << caso.nome;
    // The bytes are not this package: nothing is left to resume.
    EXPECT_FALSE(fs::exists(alvo)) << caso.nome;
    EXPECT_LE(p.feito.load(), tamanho()) << caso.nome;
    servidor.bytes_a_mais = 0;
    servidor.corpo_sem_tamanho = -1;
  }
}

TEST_F(Download, SemTamanhoNoCatalogoOLimiteEOContentLength) {
  // The announced length is the bound; the whole of it is accepted.
  servidor.bytes_a_mais = 10;
  _baixar(servidor.url("app"), alvo, prog, 0, 0, 0);
  EXPECT_TRUE(ler_texto(alvo) == pacote + std::string(10, 'z'));
  EXPECT_EQ(prog.total.load(), tamanho() + 10);
}

// --- Sizes that do not fit ---

TEST_F(Download, TamanhosAbsurdosNaoDaoVolta) {
  constexpr std::int64_t maximo = std::numeric_limits<std::int64_t>::max();
  // Expected size and earlier parts at the largest value: the counters stop
  // there instead of turning negative.
  _baixar(servidor.url("app"), alvo, prog, maximo, maximo, 0);
  EXPECT_TRUE(ler_texto(alvo) == pacote);
  EXPECT_EQ(prog.feito.load(), maximo);
  EXPECT_EQ(prog.total.load(), tamanho());
  EXPECT_EQ(prog.percentual(), 99);

  // A negative size counts as none.
  fs::remove(alvo);
  Progresso negativo("app");
  _baixar(servidor.url("app"), alvo, negativo, -5, -7, -9);
  EXPECT_TRUE(ler_texto(alvo) == pacote);
  EXPECT_EQ(negativo.total.load(), tamanho());
  EXPECT_EQ(negativo.feito.load(), tamanho());
}

// --- Progress as bytes arrive ---

TEST_F(Download, FeitoAndaAntesDeCompletarUmBloco) {
  // A package smaller than one block: the server holds the rest back until
  // the record shows the first piece, or gives up after a while.
  const std::string pequeno = bytes_de_teste(106 * 1024, 5);
  servidor.publicar("pequeno", pequeno);
  std::atomic<std::int64_t> visto{-1};
  std::atomic<int> percentual_visto{-1};
  servidor.definir_ao_enviar([&](long long enviados) {
    if (enviados != 65536) return;
    for (int i = 0; i < 2500 && prog.feito.load() < 65536; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    visto = prog.feito.load();
    percentual_visto = prog.percentual();
  });
  _baixar(servidor.url("pequeno"), alvo, prog, static_cast<std::int64_t>(pequeno.size()), 0, 0);
  EXPECT_EQ(visto.load(), 65536);
  EXPECT_EQ(percentual_visto.load(), 60);  // 65536 * 100 / 108544
  EXPECT_EQ(prog.feito.load(), static_cast<std::int64_t>(pequeno.size()));
  EXPECT_TRUE(ler_texto(alvo) == pequeno);
}

// What an interrupted download keeps, as the library shows it: only bytes
// that the next install of that app would resume, with when they go.
TEST_F(Download, GuardadoDizOQueAProximaInstalacaoRetomaEAteQuando) {
  const fs::path pacote = config::temp_dir() / "guardado.zip";
  const std::string url = "http://127.0.0.1:9/pacotes/guardado.zip";
  Json app = {{"id", "guardado"},
              {"versao", "2.0"},
              {"tamanho_download", 5000},
              {"origem", {{"tipo", "url"}, {"url", url}}}};
  EXPECT_TRUE(download_guardado(app).is_null());

  // Recorded as the install records it: the url with its session token.
  _vincular_origem(pacote, url + "?t=segredo", Json("2.0"));
  teste::gravar_texto(pacote, std::string(1200, 'x'));
  const auto tocado = fs::file_time_type::clock::now() - std::chrono::hours(30);
  fs::last_write_time(pacote, tocado);
  const auto segundos = [](fs::file_time_type t) {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(t).time_since_epoch())
        .count();
  };
  EXPECT_EQ(download_guardado(app), (Json{{"feito", 1200},
                                         {"total", 5000},
                                         {"versao", "2.0"},
                                         {"guardado_ate", segundos(tocado) + 7 * 24 * 3600}}));

  // In parts: all of them count, and the newest one dates the keep.
  fs::remove(pacote);
  teste::gravar_texto(_arquivo_da_parte(pacote, 1), std::string(3000, 'a'));
  teste::gravar_texto(_arquivo_da_parte(pacote, 2), std::string(500, 'b'));
  teste::gravar_texto(config::temp_dir() / "guardado.zip.pxx", std::string(900, 'c'));  // not a part
  const auto recente = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(_arquivo_da_parte(pacote, 1), tocado);
  fs::last_write_time(_arquivo_da_parte(pacote, 2), recente);
  app["partes"] = Json::array({{{"tamanho", 3000}}, {{"tamanho", 4000}}});
  Json g = download_guardado(app);
  EXPECT_EQ(g["feito"], 3500);
  EXPECT_EQ(g["total"], 7000);
  EXPECT_EQ(g["guardado_ate"], segundos(recente) + 7 * 24 * 3600);

  // Never more than the whole, and a whole that nobody knows is null.
  teste::gravar_texto(_arquivo_da_parte(pacote, 2), std::string(9000, 'b'));
  EXPECT_EQ(download_guardado(app)["feito"], 7000);
  app.erase("partes");
  app.erase("tamanho_download");
  g = download_guardado(app);
  EXPECT_EQ(g["feito"], 12000);
  EXPECT_TRUE(g["total"].is_null());

  // What the next install would delete instead of resuming is not kept.
  struct Caso {
    const char* nome;
    Json app;
  } casos[] = {
      {"another version", Json{{"id", "guardado"}, {"versao", "2.1"}, {"origem", {{"tipo", "url"}, {"url", url}}}}},
      {"no version", Json{{"id", "guardado"}, {"origem", {{"tipo", "url"}, {"url", url}}}}},
      {"another address", Json{{"id", "guardado"}, {"versao", "2.0"}, {"origem", {{"tipo", "url"}, {"url", url + "?v=2"}}}}},
      {"a local folder", Json{{"id", "guardado"}, {"versao", "2.0"}, {"origem", {{"tipo", "pasta"}, {"url", url}}}}},
      {"an id that is no name", Json{{"id", "../guardado"}, {"versao", "2.0"}, {"origem", {{"tipo", "url"}, {"url", url}}}}},
      {"no entry", Json()},
  };
  for (const auto& c : casos) EXPECT_TRUE(download_guardado(c.app).is_null()) << c.nome;
  fs::remove(config::temp_dir() / "guardado.zip.origem");
  EXPECT_TRUE(download_guardado(Json{{"id", "guardado"}, {"versao", "2.0"}, {"origem", {{"tipo", "url"}, {"url", url}}}})
                  .is_null());
}

#ifndef _WIN32
// The record of where kept bytes came from is read at every library answer:
// only as the program's own small plain file. A link (to a record that
// would match, or to a device without end), a named pipe (whose reader would
// wait for a writer for good) or an oversized file counts as no record.
TEST_F(Download, GuardadoLeOOrigemSoComoArquivoProprioPequeno) {
  const fs::path pacote = config::temp_dir() / "guardado.zip";
  const fs::path lado = config::temp_dir() / "guardado.zip.origem";
  const std::string url = "http://127.0.0.1:9/pacotes/guardado.zip";
  const Json app = {{"id", "guardado"}, {"versao", "2.0"}, {"origem", {{"tipo", "url"}, {"url", url}}}};
  _vincular_origem(pacote, url, Json("2.0"));
  teste::gravar_texto(pacote, std::string(1200, 'x'));
  const std::string registro = ler_texto(lado);
  ASSERT_EQ(download_guardado(app)["feito"], 1200);  // the plain record counts

  const fs::path alheio = raiz_teste / "registro-alheio.json";
  teste::gravar_texto(alheio, registro);
  struct Caso {
    const char* nome;
    std::function<void()> plantar;
  };
  const Caso casos[] = {
      {"link para um registro igual", [&] { fs::create_symlink(alheio, lado); }},
      {"registro grande demais", [&] { teste::gravar_texto(lado, registro + std::string(70000, ' ')); }},
      {"pasta", [&] { fs::create_directory(lado); }},
      {"pipe com nome", [&] { ASSERT_EQ(::mkfifo(lado.c_str(), 0600), 0); }},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    fs::remove_all(lado);
    c.plantar();
    // Held open here for reading and writing, a pipe never makes its
    // opener wait but has no end to read; once let go, a reader stuck on
    // it sees its end and returns.
    const int mantido = ::open(lado.c_str(), O_RDWR | O_NONBLOCK);
    const bool pipe = fs::is_fifo(fs::symlink_status(lado));
    auto lido = std::async(std::launch::async, [&] { return download_guardado(app); });
    if (lido.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "a leitura ficou presa em " << c.nome;
    }
    if (mantido >= 0) ::close(mantido);
    EXPECT_TRUE(lido.get().is_null());
    EXPECT_EQ(pipe, std::string(c.nome) == "pipe com nome");
  }
  fs::remove_all(lado);
  teste::gravar_texto(lado, registro);
  EXPECT_EQ(download_guardado(app)["feito"], 1200);
}
#endif

TEST(NomeDaParte, DoisDigitosNoMinimo) {
  const fs::path alvo = "/tmp/x/app.zip";
  EXPECT_EQ(_arquivo_da_parte(alvo, 1), fs::path("/tmp/x/app.zip.p01"));
  EXPECT_EQ(_arquivo_da_parte(alvo, 12), fs::path("/tmp/x/app.zip.p12"));
  EXPECT_EQ(_arquivo_da_parte(alvo, 100), fs::path("/tmp/x/app.zip.p100"));
}

class DownloadEmPartes : public Download {
 protected:
  void SetUp() override {
    Download::SetUp();
    partes = {bytes_de_teste(MiB + 10, 1), bytes_de_teste(2 * MiB + 20, 2), bytes_de_teste(300, 3)};
    for (int i = 0; i < 3; ++i) servidor.publicar_parte("app", i + 1, partes[static_cast<std::size_t>(i)]);
    lista = Json::array();
    for (const auto& p : partes) lista.push_back({{"tamanho", p.size()}});
    soma = static_cast<std::int64_t>(partes[0].size() + partes[1].size() + partes[2].size());
  }
  // The download on a thread of its own, for a test that stops it on the
  // way; `cancelado` tells whether it ended by the user's cancel.
  std::thread em_fundo(std::atomic<bool>& cancelado) {
    return std::thread([this, &cancelado] {
      try {
        _baixar_em_partes(servidor.url("app"), alvo, prog, lista);
      } catch (const Cancelado&) {
        cancelado = true;
      } catch (...) {
      }
    });
  }

  std::vector<std::string> partes;
  Json lista;
  std::int64_t soma = 0;
};

TEST_F(DownloadEmPartes, TresPartesSaoBaixadasJuntadasEApagadas) {
  _baixar_em_partes(servidor.url("app"), alvo, prog, lista);
  EXPECT_EQ(ler_texto(alvo), partes[0] + partes[1] + partes[2]);
  std::multiset<std::string> pedidas;
  for (const auto& p : servidor.pedidos()) pedidas.insert(p.parte);
  EXPECT_EQ(pedidas, (std::multiset<std::string>{"1", "2", "3"}));
  EXPECT_EQ(prog.total.load(), soma);
  EXPECT_EQ(prog.feito.load(), soma);
  for (int n = 1; n <= 3; ++n) EXPECT_FALSE(fs::exists(_arquivo_da_parte(alvo, n))) << n;
  EXPECT_FALSE(fs::exists(raiz_teste / "app.zip.juntando"));
}

// Waits for `condicao` a millisecond at a time, for at most `limite`.
template <typename F>
bool esperar_ate(F condicao, std::chrono::milliseconds limite = std::chrono::seconds(10)) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  while (!condicao()) {
    if (std::chrono::steady_clock::now() > fim) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The server's byte count once every answer of an earlier attempt has ended,
// so that what those answers still send is not counted as the next one's.
long long enviados_ate_agora(ServidorDePacotes& servidor) {
  EXPECT_TRUE(esperar_ate([&] { return servidor.respostas_vivas.load() == 0; })) << "an answer never ended";
  return servidor.bytes_enviados.load();
}

// Each part's "Range" as the fake server saw it, in the requests from `desde` on.
std::map<std::string, std::string> faixas_por_parte(const std::vector<ServidorDePacotes::Pedido>& pedidos,
                                                    std::size_t desde = 0) {
  std::map<std::string, std::string> faixas;
  for (std::size_t k = desde; k < pedidos.size(); ++k) faixas[pedidos[k].parte] = pedidos[k].range;
  return faixas;
}

TEST_F(DownloadEmPartes, ContadoresCobremOPacoteInteiroAoRetomarUmaParte) {
  // Parts 1 and 3 complete on disk, part 2 partly; part 2's connection drops
  // after a few bytes so the counters can be read where they stood.
  const std::size_t tenho = 1000;
  _vincular_origem(alvo, servidor.url("app"), Json());
  teste::gravar_texto(_arquivo_da_parte(alvo, 1), partes[0]);
  teste::gravar_texto(_arquivo_da_parte(alvo, 2), partes[1].substr(0, tenho));
  teste::gravar_texto(_arquivo_da_parte(alvo, 3), partes[2]);
  servidor.so_a_parte = 2;
  servidor.cair_apos = 5000;
  // Part 2 is cut only once every part has asked, so that the failure does
  // not stop a request before it goes out.
  servidor.definir_ao_enviar([this](long long) { esperar_ate([this] { return servidor.pedidos().size() >= 3; }); });
  EXPECT_EQ(mensagem_de([&] { _baixar_em_partes(servidor.url("app"), alvo, prog, lista); }), MSG_SEM_CONEXAO);
  EXPECT_EQ(prog.total.load(), soma);
  EXPECT_EQ(prog.feito.load(), static_cast<std::int64_t>(partes[0].size() + tenho + 5000 + partes[2].size()));
  EXPECT_EQ(servidor.pedidos().size(), 3u);
  EXPECT_EQ(faixas_por_parte(servidor.pedidos()),
            (std::map<std::string, std::string>{{"1", "bytes=" + std::to_string(partes[0].size()) + "-"},
                                                {"2", "bytes=1000-"},
                                                {"3", "bytes=" + std::to_string(partes[2].size()) + "-"}}));
  EXPECT_FALSE(fs::exists(alvo));
  EXPECT_TRUE(ler_texto(_arquivo_da_parte(alvo, 2)) == partes[1].substr(0, tenho + 5000));

  // The next attempt finishes from what is on disk.
  servidor.definir_ao_enviar(nullptr);
  Progresso segunda("app");
  _baixar_em_partes(servidor.url("app"), alvo, segunda, lista);
  EXPECT_EQ(ler_texto(alvo), partes[0] + partes[1] + partes[2]);
  EXPECT_EQ(faixas_por_parte(servidor.pedidos(), 3)["2"], "bytes=6000-");
  EXPECT_EQ(segunda.feito.load(), soma);
}

TEST_F(DownloadEmPartes, JuntarSubstituiUmPacoteAntigo) {
  teste::gravar_texto(alvo, "pacote velho de outra versao");
  _baixar_em_partes(servidor.url("app"), alvo, prog, lista);
  EXPECT_EQ(ler_texto(alvo), partes[0] + partes[1] + partes[2]);
}

TEST_F(DownloadEmPartes, ParteRecusadaParaSemJuntar) {
  servidor.status_forcado = 403;
  EXPECT_THROW(_baixar_em_partes(servidor.url("app"), alvo, prog, lista), ZavudivError);
  EXPECT_FALSE(fs::exists(alvo));
  EXPECT_FALSE(fs::exists(raiz_teste / "app.zip.juntando"));
}

TEST_F(DownloadEmPartes, PartesDeOutraVersaoSaoDescartadas) {
  // Part 1 complete and part 2 started, by the earlier version: the sizes
  // match, so a 416 would take the old part 1 as this version's.
  _vincular_origem(alvo, servidor.url("app"), "1.0");
  teste::gravar_texto(_arquivo_da_parte(alvo, 1), bytes_de_teste(partes[0].size(), 41));
  teste::gravar_texto(_arquivo_da_parte(alvo, 2), bytes_de_teste(3000, 42));
  teste::gravar_texto(raiz_teste / "app.zip.p07", "parte de uma divisao antiga");
  _baixar_em_partes(servidor.url("app"), alvo, prog, lista, "2.0");
  EXPECT_TRUE(ler_texto(alvo) == partes[0] + partes[1] + partes[2]);
  const auto pedidos = servidor.pedidos();
  ASSERT_EQ(pedidos.size(), 3u);
  for (const auto& pedido : pedidos) EXPECT_EQ(pedido.range, "") << pedido.parte;
  EXPECT_FALSE(fs::exists(raiz_teste / "app.zip.p07"));
}

TEST_F(DownloadEmPartes, ParteMaiorQueSeuTamanhoParaSemJuntar) {
  // Every part is one byte too long: whichever answer comes first, none of
  // those bytes is kept, and no part is asked for twice.
  servidor.bytes_a_mais = 1;
  EXPECT_EQ(mensagem_de([&] { _baixar_em_partes(servidor.url("app"), alvo, prog, lista); }),
            MSG_MAIOR_QUE_O_ESPERADO);
  EXPECT_FALSE(fs::exists(alvo));
  for (int n = 1; n <= 3; ++n) EXPECT_FALSE(fs::exists(_arquivo_da_parte(alvo, n))) << n;
  std::set<std::string> pedidas;
  for (const auto& p : servidor.pedidos()) EXPECT_TRUE(pedidas.insert(p.parte).second) << p.parte;
}

TEST_F(DownloadEmPartes, SomaDeTamanhosAbsurdosSatura) {
  constexpr std::int64_t maximo = std::numeric_limits<std::int64_t>::max();
  // Two parts that declare the largest size: their sum, and the bytes
  // before the second, stop at the largest value.
  Json enormes = Json::array({{{"tamanho", maximo}}, {{"tamanho", maximo}}, {{"tamanho", -3}}});
  _baixar_em_partes(servidor.url("app"), alvo, prog, enormes);
  EXPECT_TRUE(ler_texto(alvo) == partes[0] + partes[1] + partes[2]);
  EXPECT_EQ(prog.total.load(), maximo);
  EXPECT_EQ(prog.feito.load(), maximo);
  EXPECT_EQ(prog.percentual(), 99);
}

// Holds the fake server's senders until it is opened. A hold runs out after
// ten seconds, so that a download that does not stop cannot hang the test;
// one that ran out is counted.
struct Portao {
  std::mutex trava;
  std::condition_variable cv;
  bool aberto = false;
  std::atomic<int> segurados{0};
  std::atomic<int> esgotados{0};
  void abrir() {
    {
      std::lock_guard<std::mutex> g(trava);
      aberto = true;
    }
    cv.notify_all();
  }
  void segurar() {
    ++segurados;
    std::unique_lock<std::mutex> g(trava);
    if (!cv.wait_for(g, std::chrono::seconds(10), [this] { return aberto; })) ++esgotados;
  }
};

// Reads the progress counters over and over while a download runs, as the
// page does, and counts the readings where the bar went back or past the
// total.
class VigiaDoProgresso {
 public:
  explicit VigiaDoProgresso(const Progresso& prog) : prog_(prog), fio_([this] { vigiar(); }) {}
  ~VigiaDoProgresso() { parar(); }
  void parar() {
    fim_ = true;
    if (fio_.joinable()) fio_.join();
  }
  int recuos() const { return recuos_.load(); }
  int excessos() const { return excessos_.load(); }
  long leituras() const { return leituras_.load(); }

 private:
  void vigiar() {
    std::int64_t anterior = 0;
    while (!fim_.load()) {
      // feito first: the total it is measured against was set before it.
      const std::int64_t feito = prog_.feito.load();
      const std::int64_t total = prog_.total.load();
      if (feito < anterior) ++recuos_;
      if (total > 0 && feito > total) ++excessos_;
      anterior = feito;
      ++leituras_;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  const Progresso& prog_;
  std::atomic<bool> fim_{false};
  std::atomic<int> recuos_{0};
  std::atomic<int> excessos_{0};
  std::atomic<long> leituras_{0};
  std::thread fio_;
};

std::string ler_se_houver(const fs::path& arquivo) { return fs::exists(arquivo) ? ler_texto(arquivo) : std::string(); }

bool comeca_com(const std::string& inteiro, const std::string& inicio) {
  return inicio.size() <= inteiro.size() && inteiro.compare(0, inicio.size(), inicio) == 0;
}

TEST_F(DownloadEmPartes, SeveralPartsAreInFlightAtOnceButNoMoreThanTheConnections) {
  std::vector<std::string> seis;
  Json tamanhos = Json::array();
  std::string inteiro;
  for (int i = 0; i < 6; ++i) {
    seis.push_back(bytes_de_teste(200000 + 1000 * static_cast<std::size_t>(i), 50 + static_cast<unsigned>(i)));
    servidor.publicar_parte("seis", i + 1, seis.back());
    tamanhos.push_back({{"tamanho", seis.back().size()}});
    inteiro += seis.back();
  }
  // Each request waits, unanswered, until as many as the connections have
  // come: a download that fetched one part at a time would leave each wait
  // to run out.
  servidor.segurar_ate_chegarem(static_cast<int>(CONEXOES_PARALELAS));
  const fs::path destino = raiz_teste / "seis.zip";
  _baixar_em_partes(servidor.url("seis"), destino, prog, tamanhos);
  EXPECT_TRUE(ler_texto(destino) == inteiro);
  EXPECT_EQ(servidor.esperas_esgotadas.load(), 0);
  EXPECT_EQ(servidor.maximo_em_curso.load(), static_cast<int>(CONEXOES_PARALELAS));
  std::multiset<std::string> pedidas;
  for (const auto& p : servidor.pedidos()) pedidas.insert(p.parte);
  EXPECT_EQ(pedidas, (std::multiset<std::string>{"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(prog.total.load(), static_cast<std::int64_t>(inteiro.size()));
  EXPECT_EQ(prog.feito.load(), static_cast<std::int64_t>(inteiro.size()));
  for (int n = 1; n <= 6; ++n) EXPECT_FALSE(fs::exists(_arquivo_da_parte(destino, n))) << n;
}

TEST_F(DownloadEmPartes, ProgressCountsTheBytesOfEveryPartAsTheyArriveOnlyForward) {
  // Part 2 stops sending after its first 64 KiB while the others finish:
  // the bar must then show exactly the bytes that came, no more.
  servidor.so_a_parte = 2;
  servidor.travar_apos = 65536;
  auto vigia = std::make_unique<VigiaDoProgresso>(prog);
  std::atomic<bool> cancelado{false};
  std::thread baixando = em_fundo(cancelado);
  const std::int64_t chegaram = static_cast<std::int64_t>(partes[0].size() + partes[2].size()) + 65536;
  EXPECT_TRUE(esperar_ate([&] { return prog.feito.load() >= chegaram; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(prog.feito.load(), chegaram);
  EXPECT_EQ(prog.total.load(), soma);
  _pedir_cancelamento();
  baixando.join();
  _limpar_cancelamento();
  EXPECT_TRUE(cancelado.load());
  vigia->parar();
  EXPECT_GT(vigia->leituras(), 0);
  EXPECT_EQ(vigia->recuos(), 0);
  EXPECT_EQ(vigia->excessos(), 0);
  EXPECT_TRUE(ler_texto(_arquivo_da_parte(alvo, 1)) == partes[0]);
  EXPECT_TRUE(ler_texto(_arquivo_da_parte(alvo, 2)) == partes[1].substr(0, 65536));
  EXPECT_TRUE(ler_texto(_arquivo_da_parte(alvo, 3)) == partes[2]);

  // The next attempt starts the bar where the files stand and fills it
  // exactly, with only the missing bytes fetched.
  servidor.so_a_parte = 0;
  const long long antes = enviados_ate_agora(servidor);
  Progresso segunda("app");
  vigia = std::make_unique<VigiaDoProgresso>(segunda);
  _baixar_em_partes(servidor.url("app"), alvo, segunda, lista);
  vigia->parar();
  EXPECT_TRUE(ler_texto(alvo) == partes[0] + partes[1] + partes[2]);
  EXPECT_EQ(enviados_ate_agora(servidor) - antes, static_cast<long long>(partes[1].size()) - 65536);
  EXPECT_EQ(segunda.total.load(), soma);
  EXPECT_EQ(segunda.feito.load(), soma);
  EXPECT_EQ(vigia->recuos(), 0);
  EXPECT_EQ(vigia->excessos(), 0);
}

TEST_F(DownloadEmPartes, APartThatStartsOverNeitherMovesTheBarBackNorCountsItsBytesTwice) {
  // Part 1 whole and part 2 half on disk, from a server that now ignores
  // ranges: both come again from their first byte, and part 2 stops
  // sending after 64 KiB.
  _vincular_origem(alvo, servidor.url("app"), Json());
  teste::gravar_texto(_arquivo_da_parte(alvo, 1), partes[0]);
  teste::gravar_texto(_arquivo_da_parte(alvo, 2), partes[1].substr(0, MiB));
  servidor.ignorar_range = true;
  servidor.so_a_parte = 2;
  servidor.travar_apos = 65536;
  auto vigia = std::make_unique<VigiaDoProgresso>(prog);
  std::atomic<bool> cancelado{false};
  std::thread baixando = em_fundo(cancelado);
  // Part 1 came again whole, part 2 has fewer bytes than it had, part 3 is
  // new: the bar holds the most each part ever had.
  const long long enviados = static_cast<long long>(partes[0].size() + partes[2].size()) + 65536;
  const std::int64_t mostrado = static_cast<std::int64_t>(partes[0].size() + MiB + partes[2].size());
  EXPECT_TRUE(esperar_ate([&] { return servidor.bytes_enviados.load() >= enviados && prog.feito.load() >= mostrado; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(prog.feito.load(), mostrado);
  _pedir_cancelamento();
  baixando.join();
  _limpar_cancelamento();
  EXPECT_TRUE(cancelado.load());
  vigia->parar();
  EXPECT_GT(vigia->leituras(), 0);
  EXPECT_EQ(vigia->recuos(), 0);
  EXPECT_EQ(vigia->excessos(), 0);
  EXPECT_TRUE(ler_texto(_arquivo_da_parte(alvo, 2)) == partes[1].substr(0, 65536));
}

TEST_F(DownloadEmPartes, APartCutShortResumesFromItsFileAndTheFinishedPartsStay) {
  // Two parts of one chunk each, and a large one whose connection drops
  // once the two small ones are in.
  const std::vector<std::string> p = {bytes_de_teste(3000, 61), bytes_de_teste(MiB, 62), bytes_de_teste(5000, 63)};
  Json tamanhos = Json::array();
  for (int i = 0; i < 3; ++i) {
    servidor.publicar_parte("corte", i + 1, p[static_cast<std::size_t>(i)]);
    tamanhos.push_back({{"tamanho", p[static_cast<std::size_t>(i)].size()}});
  }
  const fs::path destino = raiz_teste / "corte.zip";
  servidor.definir_ao_enviar([this](long long enviados) {
    if (enviados == 65536) esperar_ate([this] { return prog.feito.load() >= 8000 + 65536; });
  });
  servidor.so_a_parte = 2;
  servidor.cair_apos = 300000;
  EXPECT_EQ(mensagem_de([&] { _baixar_em_partes(servidor.url("corte"), destino, prog, tamanhos); }),
            MSG_SEM_CONEXAO);
  EXPECT_FALSE(fs::exists(destino));
  EXPECT_TRUE(ler_texto(_arquivo_da_parte(destino, 1)) == p[0]);
  EXPECT_TRUE(ler_texto(_arquivo_da_parte(destino, 2)) == p[1].substr(0, 300000));
  EXPECT_TRUE(ler_texto(_arquivo_da_parte(destino, 3)) == p[2]);

  servidor.definir_ao_enviar(nullptr);
  const auto primeira = servidor.pedidos().size();
  const long long antes = enviados_ate_agora(servidor);
  Progresso segunda("corte");
  _baixar_em_partes(servidor.url("corte"), destino, segunda, tamanhos);
  EXPECT_TRUE(ler_texto(destino) == p[0] + p[1] + p[2]);
  EXPECT_EQ(faixas_por_parte(servidor.pedidos(), primeira),
            (std::map<std::string, std::string>{{"1", "bytes=3000-"}, {"2", "bytes=300000-"}, {"3", "bytes=5000-"}}));
  EXPECT_EQ(enviados_ate_agora(servidor) - antes, static_cast<long long>(MiB) - 300000);
  EXPECT_EQ(segunda.feito.load(), static_cast<std::int64_t>(MiB + 8000));
}

TEST_F(DownloadEmPartes, OnePartFailingStopsTheOthersWithItsOwnMessageAndKeepsTheirBytes) {
  struct Caso {
    const char* nome;
    std::function<void()> ligar;
    std::string mensagem;
    std::size_t sobra_da_parte;  // bytes part 2's file holds afterwards
  };
  const std::vector<Caso> casos = {
      {"recusada", [&] { servidor.status_forcado = 403; }, "Sua conta não tem acesso a este aplicativo.", 0},
      {"maior que seu tamanho", [&] { servidor.bytes_a_mais = 1; }, MSG_MAIOR_QUE_O_ESPERADO, 0},
      {"outra faixa duas vezes",
       [&] {
         servidor.mentiras = 2;
         servidor.faixa_falsa_de = 5;
       },
       MSG_FAIXA_ERRADA, 0},
      {"cortada", [&] { servidor.cair_apos = 1000; }, MSG_SEM_CONEXAO, 1000},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    ASSERT_FALSE(_apagar_pacote(alvo));
    // Part 1 (and part 2, for the failures that send a body) is held by the
    // server after its first 64 KiB, until the download has returned.
    auto portao = std::make_shared<Portao>();
    servidor.definir_ao_enviar([portao](long long enviados) {
      if (enviados == 65536) portao->segurar();
    });
    servidor.so_a_parte = 2;
    c.ligar();
    const std::string mensagem =
        mensagem_de([&] { _baixar_em_partes(servidor.url("app"), alvo, prog, lista); });
    portao->abrir();
    EXPECT_EQ(mensagem, c.mensagem);
    // Stopped by the failure, not after the server's hold ran out.
    EXPECT_EQ(portao->esgotados.load(), 0);
    EXPECT_FALSE(fs::exists(alvo));
    EXPECT_FALSE(fs::exists(raiz_teste / "app.zip.juntando"));
    const std::string um = ler_se_houver(_arquivo_da_parte(alvo, 1));
    EXPECT_LT(um.size(), partes[0].size());
    EXPECT_TRUE(comeca_com(partes[0], um));
    EXPECT_TRUE(ler_se_houver(_arquivo_da_parte(alvo, 2)) == partes[1].substr(0, c.sobra_da_parte));
    EXPECT_TRUE(comeca_com(partes[2], ler_se_houver(_arquivo_da_parte(alvo, 3))));

    // Once the server behaves, the next attempt fetches only what is missing.
    servidor.so_a_parte = 0;
    servidor.status_forcado = 0;
    servidor.bytes_a_mais = 0;
    servidor.mentiras = 0;
    servidor.faixa_falsa_de = -1;
    servidor.cair_apos = -1;
    servidor.definir_ao_enviar(nullptr);
    std::int64_t no_disco = 0;
    for (int n = 1; n <= 3; ++n) {
      no_disco += static_cast<std::int64_t>(ler_se_houver(_arquivo_da_parte(alvo, n)).size());
    }
    const long long antes = enviados_ate_agora(servidor);
    Progresso segunda("app");
    _baixar_em_partes(servidor.url("app"), alvo, segunda, lista);
    EXPECT_TRUE(ler_texto(alvo) == partes[0] + partes[1] + partes[2]);
    EXPECT_EQ(enviados_ate_agora(servidor) - antes, soma - no_disco);
  }
}

TEST_F(DownloadEmPartes, CancelStopsEveryPartInFlightAndTheNextAttemptResumesEachOne) {
  const std::vector<std::string> p = {bytes_de_teste(300000, 71), bytes_de_teste(310000, 72),
                                      bytes_de_teste(320000, 73)};
  Json tamanhos = Json::array();
  for (int i = 0; i < 3; ++i) {
    servidor.publicar_parte("tres", i + 1, p[static_cast<std::size_t>(i)]);
    tamanhos.push_back({{"tamanho", p[static_cast<std::size_t>(i)].size()}});
  }
  const fs::path destino = raiz_teste / "tres.zip";
  // Every part is held by the server after its first 64 KiB; once all
  // three are held at once, the user cancels.
  auto portao = std::make_shared<Portao>();
  servidor.definir_ao_enviar([portao](long long enviados) {
    if (enviados == 65536) portao->segurar();
  });
  std::thread usuario([&] {
    esperar_ate([&] { return portao->segurados.load() == 3; });
    _pedir_cancelamento();
  });
  EXPECT_THROW(_baixar_em_partes(servidor.url("tres"), destino, prog, tamanhos), Cancelado);
  portao->abrir();
  usuario.join();
  _limpar_cancelamento();
  EXPECT_EQ(portao->segurados.load(), 3);
  EXPECT_EQ(portao->esgotados.load(), 0);
  EXPECT_FALSE(fs::exists(destino));
  std::int64_t no_disco = 0;
  std::map<std::string, std::string> esperadas;
  for (int n = 1; n <= 3; ++n) {
    const std::string tem = ler_se_houver(_arquivo_da_parte(destino, n));
    EXPECT_LE(tem.size(), 65536u) << n;
    EXPECT_TRUE(comeca_com(p[static_cast<std::size_t>(n - 1)], tem)) << n;
    no_disco += static_cast<std::int64_t>(tem.size());
    esperadas[std::to_string(n)] = tem.empty() ? "" : "bytes=" + std::to_string(tem.size()) + "-";
  }

  servidor.definir_ao_enviar(nullptr);
  const auto primeira = servidor.pedidos().size();
  const long long antes = enviados_ate_agora(servidor);
  Progresso segunda("tres");
  _baixar_em_partes(servidor.url("tres"), destino, segunda, tamanhos);
  EXPECT_TRUE(ler_texto(destino) == p[0] + p[1] + p[2]);
  EXPECT_EQ(faixas_por_parte(servidor.pedidos(), primeira), esperadas);
  EXPECT_EQ(enviados_ate_agora(servidor) - antes, static_cast<long long>(930000) - no_disco);
}

TEST_F(DownloadEmPartes, TheTotalRateCapHoldsEveryPart) {
  // A cap high enough not to slow the test: what matters is that every
  // byte of every part went through it.
  instalador::_gravar_preferencia(config::PREF_LIMITE_DOWNLOAD, 64 * 1024);
  const auto antes = _bytes_sob_limite_de_taxa();
  _baixar_em_partes(servidor.url("app"), alvo, prog, lista);
  EXPECT_TRUE(ler_texto(alvo) == partes[0] + partes[1] + partes[2]);
  EXPECT_EQ(_bytes_sob_limite_de_taxa() - antes, soma);
}

TEST(Sha256, ResumoDeUmArquivo) {
  const fs::path pasta = teste::pasta_unica("zavudiv-sha");
  teste::gravar_texto(pasta / "a", "abc");
  teste::gravar_texto(pasta / "vazio", "");
  EXPECT_EQ(_sha256_do_arquivo(pasta / "a"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(_sha256_do_arquivo(pasta / "vazio"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_THROW(_sha256_do_arquivo(pasta / "nao-ha"), fs::filesystem_error);
  fs::remove_all(pasta);
}

// --- Large packages by ranges over several connections ---

class DownloadPorFaixas : public Download {
 protected:
  void SetUp() override {
    Download::SetUp();
    // Four pieces, one per connection.
    grande = bytes_de_teste(3 * static_cast<std::size_t>(PEDACO_PARALELO) + 654321, 9);
    servidor.publicar("grande", grande);
    alvo = raiz_teste / "grande.zip";
  }
  std::int64_t n() const { return static_cast<std::int64_t>(grande.size()); }
  std::string faixa(std::int64_t i) const {
    const std::int64_t pedaco = _tamanho_do_pedaco(n());
    const std::int64_t de = i * pedaco;
    const std::int64_t ate = std::min(de + pedaco, n()) - 1;
    return "bytes=" + std::to_string(de) + "-" + std::to_string(ate);
  }
  fs::path registro() const { return alvo.parent_path() / "grande.zip.pedacos"; }
  // The range that fetches piece `i` from its byte `desde` on.
  std::string resto(std::int64_t i, std::int64_t desde) const {
    const std::int64_t pedaco = _tamanho_do_pedaco(n());
    const std::int64_t de = i * pedaco + desde;
    const std::int64_t ate = std::min(i * pedaco + pedaco, n()) - 1;
    return "bytes=" + std::to_string(de) + "-" + std::to_string(ate);
  }
  // Unfinished pieces as the record beside the package keeps them.
  std::map<std::int64_t, std::int64_t> parciais_do_registro() const {
    std::map<std::int64_t, std::int64_t> r;
    const Json lido = config::_ler_json(registro(), Json());
    if (lido.is_object() && lido.contains("parciais")) {
      for (const auto& par : lido["parciais"]) r[par.at(0).get<std::int64_t>()] = par.at(1).get<std::int64_t>();
    }
    return r;
  }
  // A download by ranges of version `versao` into `alvo`, cancelled once
  // `pronto` holds.
  void pausar(const Json& versao, const std::function<bool()>& pronto) {
    servidor.definir_ao_enviar([](long long) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    std::thread vigia([&] {
      for (int i = 0; i < 20000 && !pronto(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      _pedir_cancelamento();
    });
    EXPECT_THROW(_baixar(servidor.url("grande"), alvo, prog, n(), 0, 0, versao), Cancelado);
    vigia.join();
    _limpar_cancelamento();
    servidor.definir_ao_enviar(nullptr);
  }
  // The library entry whose package that download is.
  Json app_grande(const Json& tamanho) const {
    return Json{{"id", "grande"},
                {"versao", "3.1"},
                {"tamanho_download", tamanho},
                {"origem", {{"tipo", "url"}, {"url", servidor.url("grande")}}}};
  }
  std::string grande;
};

// Pieces never pass PEDACO_PARALELO, cover the package, and come in a whole
// number of rounds of CONEXOES_PARALELAS nearly equal pieces.
TEST(TamanhoDoPedaco, EveryConnectionGetsTheSameNumberOfPiecesOfAtMostTheLimit) {
  const std::int64_t mib = 1048576;
  const std::int64_t casos[] = {LIMIAR_PARALELO + 1, 32 * mib,      32 * mib + 1, 200 * mib,
                                200 * mib + 7,       1000 * mib - 3, 5LL * 1024 * mib};
  for (const std::int64_t tamanho : casos) {
    SCOPED_TRACE(tamanho);
    const std::int64_t pedaco = _tamanho_do_pedaco(tamanho);
    ASSERT_GT(pedaco, 0);
    EXPECT_LE(pedaco, PEDACO_PARALELO);
    const std::int64_t pecas = (tamanho + pedaco - 1) / pedaco;
    EXPECT_EQ(pecas % static_cast<std::int64_t>(CONEXOES_PARALELAS), 0);
    // The last piece is short by less than one byte per piece.
    const std::int64_t ultima = tamanho - (pecas - 1) * pedaco;
    EXPECT_GT(ultima, pedaco - pecas);
  }
  EXPECT_EQ(_tamanho_do_pedaco(200 * mib), (200 * mib + 27) / 28);  // 7 rounds of 4
  EXPECT_EQ(_tamanho_do_pedaco(32 * mib), 8 * mib);          // 1 round of 4
}

TEST_F(DownloadPorFaixas, ALargePackageComesInPiecesWrittenAtTheirOffsets) {
  _baixar(servidor.url("grande"), alvo, prog, n(), 0, 0);
  EXPECT_TRUE(ler_texto(alvo) == grande);
  std::set<std::string> pedidas;
  for (const auto& p : servidor.pedidos()) pedidas.insert(p.range);
  EXPECT_EQ(pedidas, (std::set<std::string>{faixa(0), faixa(1), faixa(2), faixa(3)}));
  EXPECT_EQ(servidor.pedidos().size(), 4u);
  EXPECT_EQ(prog.total.load(), n());
  EXPECT_EQ(prog.feito.load(), n());
  EXPECT_FALSE(fs::exists(registro()));

  // At the threshold or without a known size, the single stream as always.
  fs::remove(alvo);
  const std::string limiar = bytes_de_teste(static_cast<std::size_t>(LIMIAR_PARALELO), 3);
  servidor.publicar("limiar", limiar);
  const auto antes = servidor.pedidos().size();
  _baixar(servidor.url("limiar"), raiz_teste / "limiar.zip", prog, LIMIAR_PARALELO, 0, 0);
  EXPECT_TRUE(ler_texto(raiz_teste / "limiar.zip") == limiar);
  ASSERT_EQ(servidor.pedidos().size(), antes + 1);
  EXPECT_EQ(servidor.pedidos().back().range, "");
}

TEST_F(DownloadPorFaixas, AServerThatIgnoresRangesGetsTheSingleStream) {
  servidor.ignorar_range = true;
  _baixar(servidor.url("grande"), alvo, prog, n(), 0, 0);
  EXPECT_TRUE(ler_texto(alvo) == grande);
  EXPECT_EQ(servidor.pedidos().back().range, "");
  EXPECT_EQ(prog.feito.load(), n());
  EXPECT_FALSE(fs::exists(registro()));
}

TEST_F(DownloadPorFaixas, ARefusalStopsTheDownloadWithItsMessage) {
  servidor.status_forcado = 403;
  EXPECT_EQ(mensagem_de([&] { _baixar(servidor.url("grande"), alvo, prog, n(), 0, 0); }),
            "Sua conta não tem acesso a este aplicativo.");
  // A server whose package is shorter than the catalog says answers the
  // last ranges with 416: the single stream takes over and its own checks
  // decide.
  servidor.status_forcado = 0;
  servidor.publicar("grande", grande.substr(0, static_cast<std::size_t>(2 * PEDACO_PARALELO)));
  _baixar(servidor.url("grande"), alvo, prog, n(), 0, 0);
  EXPECT_TRUE(ler_texto(alvo) == grande.substr(0, static_cast<std::size_t>(2 * PEDACO_PARALELO)));
  EXPECT_EQ(servidor.pedidos().back().range, "");
}

TEST_F(DownloadPorFaixas, AStopBetweenPiecesResumesOnlyThePiecesNotDone) {
  // Slow enough that the pieces are still under way when the first ends.
  servidor.definir_ao_enviar([](long long) { std::this_thread::sleep_for(std::chrono::milliseconds(3)); });
  const auto antes = _pedacos_baixados();
  std::thread vigia([&] {
    for (int i = 0; i < 20000 && _pedacos_baixados() == antes; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    _pedir_cancelamento();
  });
  EXPECT_THROW(_baixar(servidor.url("grande"), alvo, prog, n(), 0, 0), Cancelado);
  vigia.join();
  _limpar_cancelamento();

  const Json lido = config::_ler_json(registro(), Json());
  ASSERT_TRUE(lido.is_object());
  std::set<std::int64_t> feitos;
  for (const auto& i : lido["feitos"]) feitos.insert(i.get<std::int64_t>());
  ASSERT_FALSE(feitos.empty());
  ASSERT_LT(feitos.size(), 4u);
  const std::map<std::int64_t, std::int64_t> parciais = parciais_do_registro();

  servidor.definir_ao_enviar(nullptr);
  const auto primeira_rodada = servidor.pedidos().size();
  Progresso segunda("grande");
  _baixar(servidor.url("grande"), alvo, segunda, n(), 0, 0);
  EXPECT_TRUE(ler_texto(alvo) == grande);
  // The second run asked for exactly what the record did not hold: the
  // pieces not done, each from the bytes it kept.
  std::set<std::string> pedidas;
  const auto pedidos = servidor.pedidos();
  for (std::size_t k = primeira_rodada; k < pedidos.size(); ++k) pedidas.insert(pedidos[k].range);
  std::set<std::string> esperadas;
  for (std::int64_t i = 0; i < 4; ++i) {
    if (!feitos.count(i)) esperadas.insert(resto(i, parciais.count(i) ? parciais.at(i) : 0));
  }
  EXPECT_EQ(pedidas, esperadas);
  EXPECT_EQ(pedidos.size() - primeira_rodada, esperadas.size());
  EXPECT_EQ(segunda.feito.load(), n());
  EXPECT_FALSE(fs::exists(registro()));
}

// A pause long before any piece ends: what arrived stays on disk, the record
// says how far each piece got, the library counts it, and the resume asks
// only for the rest of each piece.
TEST_F(DownloadPorFaixas, AStopBeforeAnyPieceEndsKeepsTheBytesThatArrived) {
  alvo = config::temp_dir() / "grande.zip";
  // 2 MiB of the four pieces together, each over 6 MiB long.
  pausar(Json("3.1"), [&] { return prog.feito.load() >= 2 * static_cast<std::int64_t>(MiB); });
  const Json lido = config::_ler_json(registro(), Json());
  ASSERT_TRUE(lido.is_object());
  ASSERT_TRUE(lido["feitos"].empty()) << "a piece ended before the stop: " << lido.dump();
  const auto parciais = parciais_do_registro();
  ASSERT_FALSE(parciais.empty());
  const std::int64_t pedaco = _tamanho_do_pedaco(n());
  const std::string no_disco = ler_texto(alvo);
  std::int64_t soma = 0;
  for (const auto& [i, k] : parciais) {
    SCOPED_TRACE(i);
    ASSERT_GT(k, 0);
    ASSERT_LT(k, pedaco);
    ASSERT_GE(static_cast<std::int64_t>(no_disco.size()), i * pedaco + k);
    // Every byte the record claims is the package's own, in its place.
    EXPECT_EQ(no_disco.compare(static_cast<std::size_t>(i * pedaco), static_cast<std::size_t>(k), grande,
                               static_cast<std::size_t>(i * pedaco), static_cast<std::size_t>(k)),
              0);
    soma += k;
  }
  EXPECT_GE(soma, 2 * static_cast<std::int64_t>(MiB));

  const Json guardado = download_guardado(app_grande(n()));
  ASSERT_TRUE(guardado.is_object());
  EXPECT_EQ(guardado["feito"], soma);
  EXPECT_EQ(guardado["total"], n());

  const auto antes = servidor.pedidos().size();
  Progresso segunda("grande");
  _baixar(servidor.url("grande"), alvo, segunda, n(), 0, 0, Json("3.1"));
  EXPECT_TRUE(ler_texto(alvo) == grande);
  std::set<std::string> pedidas;
  const auto pedidos = servidor.pedidos();
  for (std::size_t k = antes; k < pedidos.size(); ++k) pedidas.insert(pedidos[k].range);
  std::set<std::string> esperadas;
  for (std::int64_t i = 0; i < 4; ++i) esperadas.insert(resto(i, parciais.count(i) ? parciais.at(i) : 0));
  EXPECT_EQ(pedidas, esperadas);
  EXPECT_EQ(segunda.feito.load(), n());
  EXPECT_FALSE(fs::exists(registro()));
}

// The library reads the kept download of every app at every answer: a
// catalog size that disagrees with the record (absurdly large ones first)
// is compared, never used to size a layout, and what the next install would
// drop shows as nothing kept.
TEST_F(DownloadPorFaixas, ACatalogSizeThatDisagreesWithAPausedDownloadKeepsNothingAndSizesNothing) {
  alvo = config::temp_dir() / "grande.zip";
  const auto antes_da_pausa = _pedacos_baixados();
  pausar(Json("3.1"), [&] { return _pedacos_baixados() > antes_da_pausa; });
  ASSERT_TRUE(fs::exists(registro()));
  const Json certo = download_guardado(app_grande(n()));
  ASSERT_TRUE(certo.is_object());
  const std::int64_t casos[] = {1LL << 56, 1LL << 62, std::numeric_limits<std::int64_t>::max(), n() + 1, n() - 1,
                                LIMIAR_PARALELO, 5000};
  for (const std::int64_t tamanho : casos) {
    SCOPED_TRACE(tamanho);
    EXPECT_TRUE(download_guardado(app_grande(tamanho)).is_null());
  }
  // Reading left everything in place.
  EXPECT_EQ(download_guardado(app_grande(n())), certo);

  // A catalog that now gives no size sends the install to the single
  // stream: the bytes placed by ranges have gaps, so it starts over instead
  // of appending after them.
  const auto antes = servidor.pedidos().size();
  Progresso outra("grande");
  _baixar(servidor.url("grande"), alvo, outra, 0, 0, 0, Json("3.1"));
  ASSERT_EQ(servidor.pedidos().size(), antes + 1);
  EXPECT_EQ(servidor.pedidos().back().range, "");
  EXPECT_TRUE(ler_texto(alvo) == grande);
  EXPECT_FALSE(fs::exists(registro()));
}

TEST_F(DownloadPorFaixas, ASingleStreamPartialKeepsItsWholePiecesAndADamagedRecordKeepsNothing) {
  // A single stream that stopped past the first piece: that piece stays.
  _vincular_origem(alvo, servidor.url("grande"), Json());
  teste::gravar_texto(alvo, grande.substr(0, static_cast<std::size_t>(PEDACO_PARALELO) + 100));
  _baixar(servidor.url("grande"), alvo, prog, n(), 0, 0);
  EXPECT_TRUE(ler_texto(alvo) == grande);
  std::set<std::string> pedidas;
  for (const auto& p : servidor.pedidos()) pedidas.insert(p.range);
  EXPECT_EQ(pedidas, (std::set<std::string>{faixa(1), faixa(2), faixa(3)}));

  // Bytes out of order under a record that cannot be read: all refetched.
  fs::remove(alvo);
  _vincular_origem(alvo, servidor.url("grande"), Json());
  teste::gravar_texto(alvo, std::string(static_cast<std::size_t>(2 * PEDACO_PARALELO), 'x'));
  teste::gravar_texto(registro(), "{\"tamanho\": ");
  const auto antes = servidor.pedidos().size();
  _baixar(servidor.url("grande"), alvo, prog, n(), 0, 0);
  EXPECT_TRUE(ler_texto(alvo) == grande);
  EXPECT_EQ(servidor.pedidos().size() - antes, 4u);
}

TEST_F(DownloadPorFaixas, TheTotalRateCapHoldsEveryConnection) {
  // A cap high enough not to slow the test: what matters is that every
  // byte of every connection went through it.
  instalador::_gravar_preferencia(config::PREF_LIMITE_DOWNLOAD, 4 * 1024 * 1024);
  const auto antes = _bytes_sob_limite_de_taxa();
  _baixar(servidor.url("grande"), alvo, prog, n(), 0, 0);
  EXPECT_TRUE(ler_texto(alvo) == grande);
  EXPECT_EQ(_bytes_sob_limite_de_taxa() - antes, n());
  EXPECT_EQ(servidor.pedidos().size(), 4u);

  // Back to no cap: nothing more is counted.
  instalador::_gravar_preferencia(config::PREF_LIMITE_DOWNLOAD, 0);
  fs::remove(alvo);
  const auto depois = _bytes_sob_limite_de_taxa();
  _baixar(servidor.url("grande"), alvo, prog, n(), 0, 0);
  EXPECT_EQ(_bytes_sob_limite_de_taxa(), depois);
}

TEST_F(DownloadPorFaixas, TheCapPreferenceReadsAsZeroUnlessItIsASensibleWholeNumber) {
  EXPECT_EQ(config::limite_de_download_kbps(), 0);  // no preferences file
  struct Caso {
    Json valor;
    std::int64_t lido;
  };
  const Caso casos[] = {{Json(512), 512},
                        {Json(0), 0},
                        {Json(-5), 0},
                        {Json(1.5), 0},
                        {Json("100"), 0},
                        {Json(nullptr), 0},
                        {Json(config::LIMITE_DOWNLOAD_MAXIMO), config::LIMITE_DOWNLOAD_MAXIMO},
                        {Json(config::LIMITE_DOWNLOAD_MAXIMO + 1), 0},
                        {Json(18446744073709551615ull), 0}};
  for (const auto& c : casos) {
    instalador::_gravar_preferencia(config::PREF_LIMITE_DOWNLOAD, c.valor);
    EXPECT_EQ(config::limite_de_download_kbps(), c.lido) << c.valor.dump();
  }
  // A damaged preferences file reads as no cap.
  teste::gravar_texto(config::preferencias_path(), "{\"limite_download_kbps\": 5");
  EXPECT_EQ(config::limite_de_download_kbps(), 0);
}

}  // namespace
}  // namespace zavudiv::instalador
