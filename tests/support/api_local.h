// The local API as the program serves it, on a free loopback port, for tests
// of its routes over real HTTP.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <httplib.h>

#include "json.h"
#include "server/server.h"

namespace zavudiv::teste {

// An answer of the API: its status (0 when none came) and its body read as
// JSON (discarded when it is not JSON).
using Resposta = std::pair<int, Json>;

// Adds to the fixture `Base` the local API, served from SetUp to TearDown,
// and a client that sends the page's token with every request.
template <class Base>
class ComApiLocal : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    porta = server::free_port();
    app = server::create_app(porta);
    fio = std::thread([this] { app->listen("127.0.0.1", porta); });
    for (int i = 0; i < 1000 && !app->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(app->is_running()) << "a API local nao subiu na porta " << porta;
    cliente = std::make_unique<httplib::Client>("127.0.0.1", porta);
    cliente->set_default_headers({{server::CABECALHO_TOKEN, server::TOKEN()}});
    cliente->set_read_timeout(60, 0);
  }
  void TearDown() override {
    if (app) app->stop();
    if (fio.joinable()) fio.join();
    Base::TearDown();
  }

  Resposta get(const std::string& caminho) { return lida(cliente->Get(caminho)); }
  Resposta post(const std::string& caminho, const std::string& corpo = "",
                const std::string& tipo = "application/json") {
    return lida(cliente->Post(caminho, corpo, tipo.c_str()));
  }
  Resposta post(const std::string& caminho, const char* corpo, const std::string& tipo = "application/json") {
    return post(caminho, std::string(corpo), tipo);
  }
  Resposta post(const std::string& caminho, const Json& corpo) { return post(caminho, corpo.dump()); }

  // The value of the Host header that the API accepts.
  std::string host() const { return "127.0.0.1:" + std::to_string(porta); }

  int porta = 0;
  std::unique_ptr<httplib::Server> app;
  std::thread fio;
  std::unique_ptr<httplib::Client> cliente;

 private:
  static Resposta lida(const httplib::Result& r) {
    if (!r) return {0, nullptr};
    return {r->status, Json::parse(r->body, nullptr, false)};
  }
};

}  // namespace zavudiv::teste
