// Package downloads over real HTTP against an in-process server on loopback.
#include <sys/socket.h>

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

  // Downloads the package from a server that goes quiet: the request went
  // out, so the failure is the system's time-out, never the ZavudivError of a
  // missing connection.
  void baixar_ate_esgotar_o_tempo() {
    try {
      _baixar(servidor.url("app"), alvo, prog, tamanho(), 0, 0);
      ADD_FAILURE() << "o download devia falhar";
    } catch (const ZavudivError& e) {
      ADD_FAILURE() << "o pedido foi enviado; nao e falta de conexao: " << e.what();
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::timed_out);
    }
  }

  ServidorDePacotes servidor;
  std::string pacote;
  fs::path alvo;
  Progresso prog{"app"};
};

TEST_F(Download, ArquivoNovoVemInteiroSemRange) {
  _baixar(servidor.url("app"), alvo, prog, 0, 0, 0);
  EXPECT_EQ(ler_texto(alvo), pacote);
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
  teste::gravar_texto(alvo, pacote.substr(0, tenho));
  _baixar(servidor.url("app"), alvo, prog, tamanho(), 0, 0);
  EXPECT_EQ(ler_texto(alvo), pacote);
  EXPECT_EQ(prog.total.load(), tamanho());  // length + bytes on disk
  EXPECT_EQ(prog.feito.load(), tamanho());
  auto pedidos = servidor.pedidos();
  ASSERT_EQ(pedidos.size(), 1u);
  EXPECT_EQ(pedidos[0].range, "bytes=" + std::to_string(tenho) + "-");
}

TEST_F(Download, ServidorQueIgnoraRangeReescreveDoZero) {
  servidor.ignorar_range = true;
  teste::gravar_texto(alvo, std::string(1000, 'x'));  // bytes that are not the package's
  _baixar(servidor.url("app"), alvo, prog, 0, 0, 0);
  EXPECT_EQ(ler_texto(alvo), pacote);
  EXPECT_EQ(prog.total.load(), tamanho());  // Content-Length alone
  EXPECT_EQ(servidor.pedidos().at(0).range, "bytes=1000-");
}

TEST_F(Download, ArquivoCompletoRecebe416ENaoLeCorpo) {
  teste::gravar_texto(alvo, pacote);
  prog.feito = 777;
  _baixar(servidor.url("app"), alvo, prog, tamanho(), 500, 0);
  EXPECT_EQ(ler_texto(alvo), pacote);
  EXPECT_EQ(prog.total.load(), tamanho());
  EXPECT_EQ(prog.feito.load(), 500 + tamanho());
  ASSERT_EQ(servidor.pedidos().size(), 1u);

  // For a part, total is the whole package's size.
  Progresso parte("app");
  _baixar(servidor.url("app"), alvo, parte, tamanho(), 500, 9 * MiB);
  EXPECT_EQ(parte.total.load(), static_cast<std::int64_t>(9 * MiB));
  EXPECT_EQ(parte.feito.load(), 500 + tamanho());
}

TEST_F(Download, ArquivoCompletoSemTamanhoEsperadoTambemVale) {
  teste::gravar_texto(alvo, pacote);
  _baixar(servidor.url("app"), alvo, prog, 0, 0, 0);
  EXPECT_EQ(prog.total.load(), tamanho());
  EXPECT_EQ(ler_texto(alvo), pacote);
}

TEST_F(Download, Um416ComArquivoMenorQueOEsperadoRecomecaDoZero) {
  servidor.range_sempre_416 = true;
  teste::gravar_texto(alvo, pacote.substr(0, 1000));
  _baixar(servidor.url("app"), alvo, prog, tamanho(), 0, 0);
  EXPECT_EQ(ler_texto(alvo), pacote);
  auto pedidos = servidor.pedidos();
  ASSERT_EQ(pedidos.size(), 2u);
  EXPECT_EQ(pedidos[0].range, "bytes=1000-");
  EXPECT_EQ(pedidos[1].range, "");
}

TEST_F(Download, ServidorQueSempreResponde416RecomecaUmaVezSo) {
  servidor.sempre_416 = true;
  teste::gravar_texto(alvo, pacote.substr(0, 1000));
  try {
    _baixar(servidor.url("app"), alvo, prog, tamanho(), 0, 0);
    FAIL() << "devia falhar";
  } catch (const ZavudivError& e) {
    EXPECT_STREQ(e.what(), "O servidor recusou o download (416). Tente de novo em instantes.");
  }
  EXPECT_EQ(servidor.pedidos().size(), 2u);
}

TEST_F(Download, ArquivoMaiorQueOEsperadoEApagadoAntesDoPedido) {
  teste::gravar_texto(alvo, pacote + "sobra");
  _baixar(servidor.url("app"), alvo, prog, tamanho(), 0, 0);
  EXPECT_EQ(ler_texto(alvo), pacote);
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
  teste::gravar_texto(alvo, pacote.substr(0, 4096));
  for (const auto& [status, mensagem] : casos) {
    servidor.status_forcado = status;
    try {
      _baixar(servidor.url("app"), alvo, prog, tamanho(), 0, 0);
      ADD_FAILURE() << status << " devia falhar";
    } catch (const ZavudivError& e) {
      EXPECT_STREQ(e.what(), mensagem) << status;
    }
    EXPECT_EQ(ler_texto(alvo), pacote.substr(0, 4096)) << status;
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
  teste::gravar_texto(alvo, pacote.substr(0, 2000));
  _baixar(servidor.url("app", "redir"), alvo, prog, tamanho(), 0, 0);
  EXPECT_EQ(ler_texto(alvo), pacote);
  auto pedidos = servidor.pedidos();
  ASSERT_EQ(pedidos.size(), 2u);
  EXPECT_EQ(pedidos[1].caminho, "/pacote/app");
  EXPECT_EQ(pedidos[1].range, "bytes=2000-");
  EXPECT_EQ(pedidos[1].user_agent, std::string("Zavudiv/") + config::VERSAO);
}

TEST_F(Download, ConexaoQueCaiNoMeioGuardaOsBytesEAProximaRetoma) {
  servidor.cair_apos = static_cast<long long>(MiB + 4096);
  EXPECT_THROW(_baixar(servidor.url("app"), alvo, prog, tamanho(), 0, 0), std::system_error);
  const std::string parcial = ler_texto(alvo);
  ASSERT_GT(parcial.size(), 0u);
  ASSERT_LT(parcial.size(), pacote.size());
  EXPECT_EQ(parcial, pacote.substr(0, parcial.size()));

  Progresso segunda("app");
  _baixar(servidor.url("app"), alvo, segunda, tamanho(), 0, 0);
  EXPECT_EQ(ler_texto(alvo), pacote);
  EXPECT_EQ(servidor.pedidos().back().range, "bytes=" + std::to_string(parcial.size()) + "-");
  EXPECT_EQ(segunda.feito.load(), tamanho());
}

TEST_F(Download, ServidorQueTravaEsgotaOTempoEGuardaOsBytes) {
  _definir_timeout_para_testes(1);
  servidor.travar_apos = static_cast<long long>(MiB / 2);
  baixar_ate_esgotar_o_tempo();
  EXPECT_EQ(ler_texto(alvo), pacote.substr(0, MiB / 2));
}

TEST_F(Download, ServidorQueNaoRespondeEFalhaDepoisDoPedido) {
  _definir_timeout_para_testes(1);
  servidor.travar_antes = true;
  teste::gravar_texto(alvo, pacote.substr(0, 100));
  baixar_ate_esgotar_o_tempo();
  EXPECT_EQ(ler_texto(alvo), pacote.substr(0, 100));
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
  EXPECT_EQ(ler_texto(alvo), pacote);
  EXPECT_EQ(servidor.pedidos().back().range, "bytes=" + std::to_string(parcial.size()) + "-");
}

TEST_F(Download, CancelamentoJaPedidoNaoGravaNada) {
  _pedir_cancelamento();
  EXPECT_THROW(_baixar(servidor.url("app"), alvo, prog, 0, 0, 0), Cancelado);
  EXPECT_TRUE(!fs::exists(alvo) || fs::file_size(alvo) == 0u);
  EXPECT_EQ(prog.feito.load(), 0);
}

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
  std::vector<std::string> partes;
  Json lista;
  std::int64_t soma = 0;
};

TEST_F(DownloadEmPartes, TresPartesSaoBaixadasJuntadasEApagadas) {
  _baixar_em_partes(servidor.url("app"), alvo, prog, lista);
  EXPECT_EQ(ler_texto(alvo), partes[0] + partes[1] + partes[2]);
  auto pedidos = servidor.pedidos();
  ASSERT_EQ(pedidos.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pedidos[static_cast<std::size_t>(i)].parte, std::to_string(i + 1));
  EXPECT_EQ(prog.total.load(), soma);
  EXPECT_EQ(prog.feito.load(), soma);
  for (int n = 1; n <= 3; ++n) EXPECT_FALSE(fs::exists(_arquivo_da_parte(alvo, n))) << n;
  EXPECT_FALSE(fs::exists(raiz_teste / "app.zip.juntando"));
}

TEST_F(DownloadEmPartes, ContadoresCobremOPacoteInteiroAoRetomarUmaParte) {
  // Part 1 complete on disk, part 2 partly; part 2's connection drops after
  // a few bytes so its counters can be read where they stood.
  const std::size_t tenho = 1000;
  teste::gravar_texto(_arquivo_da_parte(alvo, 1), partes[0]);
  teste::gravar_texto(_arquivo_da_parte(alvo, 2), partes[1].substr(0, tenho));
  servidor.definir_ao_enviar(nullptr);
  servidor.cair_apos = 5000;  // the first answer that carries a body is part 2's
  EXPECT_THROW(_baixar_em_partes(servidor.url("app"), alvo, prog, lista), std::system_error);
  EXPECT_EQ(prog.total.load(), soma);
  EXPECT_EQ(prog.feito.load(), static_cast<std::int64_t>(partes[0].size() + tenho + 5000));
  auto pedidos = servidor.pedidos();
  ASSERT_EQ(pedidos.size(), 2u);
  EXPECT_EQ(pedidos[0].parte, "1");
  EXPECT_EQ(pedidos[1].parte, "2");
  EXPECT_EQ(pedidos[1].range, "bytes=1000-");
  EXPECT_FALSE(fs::exists(alvo));

  // The next attempt finishes from what is on disk.
  Progresso segunda("app");
  _baixar_em_partes(servidor.url("app"), alvo, segunda, lista);
  EXPECT_EQ(ler_texto(alvo), partes[0] + partes[1] + partes[2]);
  pedidos = servidor.pedidos();
  EXPECT_EQ(pedidos.back().parte, "3");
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

TEST(Sha256, ResumoDeUmArquivo) {
  const fs::path pasta = teste::pasta_unica("zavudiv-sha");
  teste::gravar_texto(pasta / "a", "abc");
  teste::gravar_texto(pasta / "vazio", "");
  EXPECT_EQ(_sha256_do_arquivo(pasta / "a"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(_sha256_do_arquivo(pasta / "vazio"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_THROW(_sha256_do_arquivo(pasta / "nao-ha"), fs::filesystem_error);
  fs::remove_all(pasta);
}

}  // namespace
}  // namespace zavudiv::instalador
