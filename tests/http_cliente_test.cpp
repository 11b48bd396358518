// The shared HTTP client against real loopback peers: limits that cut a
// stalled exchange but never a slow live one, size limits, cancellation,
// streaming to a file, and JSON nested beyond reason.
#include "http_cliente.h"

#include <atomic>
#include <chrono>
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
