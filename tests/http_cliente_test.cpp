// The shared HTTP client against real loopback peers: limits that cut a
// stalled exchange but never a slow live one, size limits, cancellation,
// streaming to a file, and JSON nested beyond reason.
#include "http_cliente.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/ambiente.h"
#include "support/servidores.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;
using http_cliente::Falha;
using http_cliente::Pedido;
using http_cliente::SemResposta;

// The failure kind `f` throws, or nullopt when it returns.
template <class F>
std::optional<Falha> falha_de(F&& f) {
  try {
    f();
  } catch (const SemResposta& e) {
    return e.falha();
  }
  return std::nullopt;
}

class HttpCliente : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    // `pedacos` pieces of one byte, `pausa_ms` apart: alive, but slow.
    s.http().Get("/lento", [this](const httplib::Request&, httplib::Response& r) {
      r.set_chunked_content_provider("text/plain", [this](size_t i, httplib::DataSink& sink) {
        if (i >= static_cast<size_t>(pedacos)) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pausa_ms));
        sink.write("x", 1);
        return true;
      });
    });
    // Headers and a first piece, then nothing until the client gives up.
    s.http().Get("/parado", [this](const httplib::Request&, httplib::Response& r) {
      r.set_chunked_content_provider("text/plain", [this](size_t i, httplib::DataSink& sink) {
        if (i == 0) {
          sink.write("inicio", 6);
          return true;
        }
        for (int n = 0; n < 200 && !parar.load(); ++n) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return false;
      });
    });
    s.get("/grande", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(std::string(5000, 'g'), "text/plain");
    });
    s.get("/erro", [](const httplib::Request&, httplib::Response& r) {
      r.status = 418;
      r.set_content(R"({"erro": "bule"})", "application/json");
    });
    s.get("/dados", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(dados, "application/octet-stream");
    });
    // Holds each answer a while and records how many were held at once.
    s.get("/espera", [this](const httplib::Request&, httplib::Response& r) {
      const int agora = ++em_voo;
      int visto = max_em_voo.load();
      while (agora > visto && !max_em_voo.compare_exchange_weak(visto, agora)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      --em_voo;
      r.set_content("ok", "text/plain");
    });
    // Which connection each request came on (its peer port).
    s.get("/porta", [this](const httplib::Request& q, httplib::Response& r) {
      {
        std::lock_guard<std::mutex> g(trava_portas);
        portas.insert(q.remote_port);
      }
      r.set_content("ok", "text/plain");
    });
    s.get("/desvio", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/grande"); });
    s.post("/eco", [](const httplib::Request& q, httplib::Response& r) {
      r.set_content(q.get_header_value("Content-Type") + "|" + q.get_header_value("X-A") + "|" + q.body,
                    "text/plain");
    });
    s.iniciar();
  }
  void TearDown() override {
    parar = true;
    AmbienteTemporario::TearDown();
  }
  Pedido pedido(const std::string& caminho) {
    Pedido p;
    p.url = s.url() + caminho;
    p.limite_de_conexao = 2;
    p.limite_sem_progresso = 2;
    return p;
  }

  teste::ServidorFalso s;
  // Not a repeating pattern, so that a range shifted by a byte shows.
  const std::string dados = [] {
    std::string d(100 * 1024, '\0');
    unsigned x = 12345;
    for (auto& c : d) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    return d;
  }();
  std::mutex trava_portas;
  std::set<int> portas;
  std::atomic<int> em_voo{0};
  std::atomic<int> max_em_voo{0};
  int pedacos = 0;
  int pausa_ms = 0;
  std::atomic<bool> parar{false};
};

TEST_F(HttpCliente, ASlowButLiveAnswerIsReadLongerThanEveryLimit) {
  pedacos = 6;
  pausa_ms = 900;
  const auto r = http_cliente::executar(pedido("/lento"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.corpo, "xxxxxx");  // about 5.4 s in all, with limits of 2 s
}

TEST_F(HttpCliente, AnAnswerThatStopsIsGivenUpAfterTheNoProgressLimit) {
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_EQ(falha_de([&] { http_cliente::executar(pedido("/parado")); }), Falha::sem_progresso);
  const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  EXPECT_GE(segundos, 1.5);
  EXPECT_LT(segundos, 9.0);

  teste::PeerTcp mudo(teste::PeerTcp::Modo::mudo);
  Pedido p = pedido("");
  p.url = mudo.url() + "/";
  EXPECT_EQ(falha_de([&] { http_cliente::executar(p); }), Falha::sem_progresso);
}

TEST_F(HttpCliente, TransportFailuresAreNoAnswerAndErrorStatusesAreAnswers) {
  Pedido p = pedido("");
  p.url = "http://127.0.0.1:" + std::to_string(teste::porta_fechada()) + "/";
  EXPECT_EQ(falha_de([&] { http_cliente::executar(p); }), Falha::conexao);
  teste::PeerTcp reseta(teste::PeerTcp::Modo::reseta);
  p.url = reseta.url() + "/";
  EXPECT_EQ(falha_de([&] { http_cliente::executar(p); }), Falha::conexao);
  p.url = "ftp://127.0.0.1/";
  EXPECT_EQ(falha_de([&] { http_cliente::executar(p); }), Falha::conexao);

  const auto r = http_cliente::executar(pedido("/erro"));
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.corpo, R"({"erro": "bule"})");
}

TEST_F(HttpCliente, BodiesHeadersRedirectsAndTheSizeLimit) {
  Pedido p = pedido("/eco");
  p.corpo = R"({"a": 1})";
  p.cabecalhos = {"Content-Type: application/json", "X-A: b"};
  EXPECT_EQ(http_cliente::executar(p).corpo, R"(application/json|b|{"a": 1})");

  EXPECT_EQ(http_cliente::executar(pedido("/desvio")).status, 302);
  Pedido segue = pedido("/desvio");
  segue.seguir_redirecionamentos = true;
  EXPECT_EQ(http_cliente::executar(segue).corpo.size(), 5000u);

  Pedido pequeno = pedido("/grande");
  pequeno.maximo_do_corpo = 4999;
  EXPECT_EQ(falha_de([&] { http_cliente::executar(pequeno); }), Falha::grande_demais);
  pequeno.maximo_do_corpo = 5000;
  EXPECT_EQ(http_cliente::executar(pequeno).corpo.size(), 5000u);
}

TEST_F(HttpCliente, CancelStopsATransferUnderWay) {
  pedacos = 1000;
  pausa_ms = 20;
  std::atomic<bool> cancelar{false};
  Pedido p = pedido("/lento");
  std::size_t recebidos = 0;
  p.receptor = [&](std::string_view pedaco) {
    recebidos += pedaco.size();
    if (recebidos >= 3) cancelar = true;
    return true;
  };
  p.cancelar = [&] { return cancelar.load(); };
  EXPECT_EQ(falha_de([&] { http_cliente::executar(p); }), Falha::cancelado);
  EXPECT_LT(recebidos, 1000u);
}

TEST_F(HttpCliente, StreamingToAFile) {
  const fs::path destino = raiz_teste / "baixado.bin";
  auto r = http_cliente::baixar_para_arquivo(pedido("/grande"), destino);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(teste::ler_texto(destino), std::string(5000, 'g'));

  // An error answer is not written over the file; its body is returned.
  r = http_cliente::baixar_para_arquivo(pedido("/erro"), destino);
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.corpo, R"({"erro": "bule"})");
  EXPECT_EQ(teste::ler_texto(destino), std::string(5000, 'g'));

  // A destination that cannot be written stops the transfer.
  EXPECT_EQ(falha_de([&] { http_cliente::baixar_para_arquivo(pedido("/grande"), raiz_teste / "nao" / "existe"); }),
            Falha::escrita);
}

TEST(LerJson, DeepNestingIsNotJson) {
  const int limite = static_cast<int>(PROFUNDIDADE_MAXIMA);
  auto aninhado = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_FALSE(http_cliente::ler_json(aninhado(limite)).is_discarded());
  EXPECT_TRUE(http_cliente::ler_json(aninhado(limite + 1)).is_discarded());
  EXPECT_TRUE(http_cliente::ler_json(aninhado(100000)).is_discarded());
  EXPECT_TRUE(http_cliente::ler_json("{\"a\": " + aninhado(100000) + "}").is_discarded());
  EXPECT_TRUE(http_cliente::ler_json("{quebrado").is_discarded());
  EXPECT_TRUE(http_cliente::ler_json("").is_discarded());
  EXPECT_EQ(http_cliente::ler_json(R"({"a": [1, {"b": 2}]})"), (Json{{"a", Json::array({1, Json{{"b", 2}}})}}));
}

}  // namespace
}  // namespace zavudiv

namespace zavudiv {
namespace {

class HttpClienteFaixas : public HttpCliente {};

TEST_F(HttpClienteFaixas, AClosedRangeBringsExactlyThoseBytes) {
  struct Caso {
    std::optional<long long> de;
    std::optional<long long> ate;
    long status;
    std::size_t inicio;
    std::size_t tamanho;
  };
  const std::size_t n = dados.size();
  const Caso casos[] = {
      {10, 19, 206, 10, 10},                       // a piece in the middle
      {std::nullopt, 4, 206, 0, 5},                // from the start
      {0, 0, 206, 0, 1},                           // one byte
      {static_cast<long long>(n) - 3, static_cast<long long>(n) + 50, 206, n - 3, 3},  // past the end: cut at it
      {5, std::nullopt, 206, 5, n - 5},            // the open range of a resume
      {std::nullopt, std::nullopt, 200, 0, n},     // no range at all
  };
  for (const auto& c : casos) {
    Pedido p = pedido("/dados");
    p.a_partir_de = c.de;
    p.ate = c.ate;
    const auto r = http_cliente::executar(p);
    EXPECT_EQ(r.status, c.status) << c.inicio << "+" << c.tamanho;
    EXPECT_TRUE(r.corpo == dados.substr(c.inicio, c.tamanho)) << c.inicio << "+" << c.tamanho;
  }
  // A range that starts past the end is refused by the server, and that is
  // an answer, not a failure.
  Pedido fora = pedido("/dados");
  fora.a_partir_de = static_cast<long long>(n) + 10;
  fora.ate = static_cast<long long>(n) + 20;
  EXPECT_EQ(http_cliente::executar(fora).status, 416);
}

TEST_F(HttpClienteFaixas, AnErrorBodyCanBeLeftUnread) {
  Pedido p = pedido("/erro");
  p.ignorar_corpo_de_erro = true;
  std::size_t recebidos = 0;
  p.receptor = [&](std::string_view pedaco) {
    recebidos += pedaco.size();
    return true;
  };
  const auto r = http_cliente::executar(p);
  EXPECT_EQ(r.status, 418);
  EXPECT_TRUE(r.corpo.empty());
  EXPECT_EQ(recebidos, 0u);
}

TEST_F(HttpClienteFaixas, SeveralRangesAtOnceComeBackInOrderWithTheirOwnFailures) {
  std::vector<Pedido> pedidos;
  const long long pedaco = 16 * 1024;
  std::vector<std::string> recebido(7);
  for (long long i = 0; i < 7; ++i) {
    Pedido p = pedido("/dados");
    p.a_partir_de = i * pedaco;
    p.ate = std::min<long long>((i + 1) * pedaco, static_cast<long long>(dados.size())) - 1;
    p.receptor = [&recebido, i](std::string_view v) {
      recebido[static_cast<std::size_t>(i)].append(v);
      return true;
    };
    pedidos.push_back(std::move(p));
  }
  // One of them goes nowhere: only that one fails.
  pedidos[3].url = "http://127.0.0.1:" + std::to_string(teste::porta_fechada()) + "/dados";
  const auto resultados = http_cliente::executar_juntos(pedidos, 3);
  ASSERT_EQ(resultados.size(), pedidos.size());
  std::string juntos;
  for (std::size_t i = 0; i < resultados.size(); ++i) {
    if (i == 3) {
      EXPECT_FALSE(resultados[i].resposta.has_value());
      ASSERT_NE(resultados[i].falha, nullptr);
      EXPECT_EQ(falha_de([&] { std::rethrow_exception(resultados[i].falha); }), Falha::conexao);
      juntos += dados.substr(3 * pedaco, pedaco);
      continue;
    }
    ASSERT_TRUE(resultados[i].resposta.has_value()) << i;
    EXPECT_EQ(resultados[i].resposta->status, 206);
    juntos += recebido[i];
  }
  EXPECT_TRUE(juntos == dados);
}

TEST_F(HttpClienteFaixas, NoMoreThanTheGivenNumberRunAtOnce) {
  std::vector<Pedido> pedidos(6, pedido("/espera"));
  const auto resultados = http_cliente::executar_juntos(pedidos, 3);
  for (const auto& r : resultados) {
    ASSERT_TRUE(r.resposta.has_value());
    EXPECT_EQ(r.resposta->corpo, "ok");
  }
  EXPECT_LE(max_em_voo.load(), 3);
  EXPECT_GE(max_em_voo.load(), 2);  // they did overlap
  EXPECT_TRUE(http_cliente::executar_juntos({}, 4).empty());
}

// Each worker keeps its connection from one request to the next: a
// download in many pieces does not pay a new connection for each.
TEST_F(HttpClienteFaixas, RequestsRunTogetherReuseTheirWorkersConnections) {
  std::vector<Pedido> pedidos(12, pedido("/porta"));
  const auto resultados = http_cliente::executar_juntos(pedidos, 3);
  for (const auto& r : resultados) {
    ASSERT_TRUE(r.resposta.has_value());
    EXPECT_EQ(r.resposta->corpo, "ok");
  }
  std::lock_guard<std::mutex> g(trava_portas);
  EXPECT_GE(portas.size(), 1u);
  EXPECT_LE(portas.size(), 3u);
}

// A request on a kept connection is still given up when its answer stops
// (by the client's no-progress limit, before the server gives up itself),
// and a request after a failed one on the same worker still goes through.
TEST_F(HttpClienteFaixas, AKeptConnectionStillHasItsLimits) {
  std::vector<Pedido> pedidos = {pedido("/grande"), pedido("/parado"), pedido("/grande")};
  const auto resultados = http_cliente::executar_juntos(pedidos, 1);
  ASSERT_EQ(resultados.size(), 3u);
  ASSERT_TRUE(resultados[0].resposta.has_value());
  EXPECT_EQ(resultados[0].resposta->corpo, std::string(5000, 'g'));
  ASSERT_NE(resultados[1].falha, nullptr);
  EXPECT_EQ(falha_de([&] { std::rethrow_exception(resultados[1].falha); }), Falha::sem_progresso);
  ASSERT_TRUE(resultados[2].resposta.has_value());
  EXPECT_EQ(resultados[2].resposta->corpo, std::string(5000, 'g'));
}

TEST_F(HttpClienteFaixas, ARateCapIsSharedByEveryConnectionThatHoldsIt) {
  auto limite = std::make_shared<http_cliente::LimiteDeTaxa>(400 * 1024);
  std::vector<Pedido> pedidos(3, pedido("/dados"));
  for (auto& p : pedidos) {
    p.limite_de_taxa = limite;
    p.tamanho_do_buffer = 16 * 1024;
  }
  const auto resultados = http_cliente::executar_juntos(pedidos, 3);
  for (const auto& r : resultados) {
    ASSERT_TRUE(r.resposta.has_value());
    EXPECT_TRUE(r.resposta->corpo == dados);
  }
  // Every byte of all three went through the one cap, and the cap made them
  // wait: 300 KiB at 400 KiB/s cannot pass in one go.
  EXPECT_EQ(limite->bytes_contados(), static_cast<std::int64_t>(3 * dados.size()));
  EXPECT_GT(limite->esperas(), 0);

  // No cap: nothing is counted and nothing waits.
  auto livre = std::make_shared<http_cliente::LimiteDeTaxa>(0);
  Pedido p = pedido("/dados");
  p.limite_de_taxa = livre;
  EXPECT_TRUE(http_cliente::executar(p).corpo == dados);
  EXPECT_EQ(livre->bytes_contados(), 0);
  EXPECT_EQ(livre->esperas(), 0);
}

TEST_F(HttpClienteFaixas, ACancelEndsAWaitForTheRateCap) {
  // 1 KiB/s: the first pieces would take minutes.
  auto limite = std::make_shared<http_cliente::LimiteDeTaxa>(1024);
  std::atomic<bool> cancelar{false};
  Pedido p = pedido("/dados");
  p.limite_de_taxa = limite;
  p.tamanho_do_buffer = 16 * 1024;
  p.cancelar = [&] { return cancelar.load(); };
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancelar = true;
  });
  EXPECT_EQ(falha_de([&] { http_cliente::executar(p); }), Falha::cancelado);
  t.join();
}

}  // namespace
}  // namespace zavudiv
