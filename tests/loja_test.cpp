// The record of when each app was last opened through the program.
#include "loja.h"

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "plataforma/plataforma.h"
#include "relogio.h"
#include "support/ambiente.h"

namespace zavudiv {
namespace {

class Recentes : public teste::AmbienteTemporario {
 protected:
  std::string arquivo() { return teste::ler_texto(loja::recentes_path()); }
  void gravar(const std::string& texto) { teste::gravar_texto(loja::recentes_path(), texto); }
};

TEST_F(Recentes, OpeningRecordsTheCurrentTimeAndKeepsTheOthers) {
  EXPECT_EQ(loja::recentes(), Json::object());
  const double antes = relogio::agora();
  loja::marcar_aberto("notas");
  const double depois = relogio::agora();
  Json r = loja::recentes();
  ASSERT_TRUE(r["notas"].is_number());
  EXPECT_GE(r["notas"].get<double>(), antes);
  EXPECT_LE(r["notas"].get<double>(), depois);

  relogio::avancar(100.5);
  loja::marcar_aberto("painel");
  loja::marcar_aberto("notas");
  r = loja::recentes();
  EXPECT_EQ(r.size(), 2u);
  EXPECT_GE(r["notas"].get<double>(), antes + 100.5);
  // The time keeps its fraction.
  EXPECT_NE(r["painel"].get<double>(), static_cast<double>(static_cast<long long>(r["painel"].get<double>())));
}

TEST_F(Recentes, EmptyIdWritesNothing) {
  loja::marcar_aberto("");
  EXPECT_FALSE(std::filesystem::exists(loja::recentes_path()));
}

TEST_F(Recentes, NonAsciiIdsAreWrittenAsEscapes) {
  loja::marcar_aberto("cron\u00F4metro");
  EXPECT_NE(arquivo().find("cron\\u00f4metro"), std::string::npos) << arquivo();
  EXPECT_TRUE(loja::recentes().contains("cron\u00F4metro"));
}

TEST_F(Recentes, DamagedFilesReadAsEmptyAndAreReplacedByTheNextMark) {
  struct Caso {
    const char* texto;
    Json esperado;
  };
  const Caso casos[] = {
      {"{\"a\": 10.5, \"b\": \"20\"}", Json{{"a", 10.5}, {"b", 20.0}}},
      {"{\"a\": \" 7 \"}", Json{{"a", 7.0}}},
      {"{\"a\": 10, \"b\": \"ontem\"}", Json::object()},
      {"{\"a\": null}", Json::object()},
      {"{\"a\": true}", Json::object()},
      {"[1, 2]", Json::object()},
      {"12", Json::object()},
      {"{quebrado", Json::object()},
      {"", Json::object()},
  };
  for (const auto& caso : casos) {
    gravar(caso.texto);
    EXPECT_EQ(loja::recentes(), caso.esperado) << caso.texto;
  }
  gravar("{quebrado");
  loja::marcar_aberto("notas");
  const Json r = loja::recentes();
  EXPECT_EQ(r.size(), 1u);
  EXPECT_TRUE(r.contains("notas"));
}

TEST_F(Recentes, MarksMadeAtTheSameTimeAreAllKept) {
  std::vector<std::thread> fios;
  for (int i = 0; i < 16; ++i) fios.emplace_back([i] { loja::marcar_aberto("app-" + std::to_string(i)); });
  for (auto& f : fios) f.join();
  EXPECT_EQ(loja::recentes().size(), 16u);
}

TEST_F(Recentes, AFileThatCannotBeWrittenStaysAsItWas) {
  loja::marcar_aberto("notas");
  const std::string antes = arquivo();
  for (const char* etapa : {"abrir", "escrever", "fsync", "renomear"}) {
    plataforma::definir_injetor_de_falhas([etapa](std::string_view operacao, const std::filesystem::path&) {
      return operacao == etapa ? EIO : 0;
    });
    loja::marcar_aberto("painel");
    EXPECT_EQ(arquivo(), antes) << etapa;
  }
  plataforma::definir_injetor_de_falhas(nullptr);
  loja::marcar_aberto("painel");
  EXPECT_TRUE(loja::recentes().contains("painel"));
}

}  // namespace
}  // namespace zavudiv
