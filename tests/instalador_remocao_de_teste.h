// The fixtures of the removal and apps-folder move tests: a data folder with
// apps laid out as installed, and a move with three apps ready to be cut
// short. Shared by the tests that run on every system and those that need
// Linux to kill a move or mount a second disk.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogo.h"
#include "config.h"
#include "instalador.h"
#include "plataforma/arquivos.h"
#include "plataforma/caminho.h"
#include "plataforma/plataforma.h"
#include "registro_log.h"
#include "support/lancador_ambiente.h"

namespace zavudiv::instalador::teste_remocao {

using registro_log::fmt;
using teste::conteudo_de;
using teste::gravar_texto;
using teste::ler_texto;

// A path as the program writes it in its messages, records and results:
// UTF-8 on every system.
inline std::string texto(const fs::path& p) { return plataforma::texto_do_caminho(p); }

inline bool existe(const fs::path& p) {
  std::error_code e;
  return fs::exists(fs::symlink_status(p, e));
}

inline std::string estado_de(const Json& biblioteca, const std::string& id) {
  for (const auto& app : biblioteca) {
    if (app["id"] == id) return app["estado"].get<std::string>();
  }
  return "(ausente)";
}

class RemocaoBase : public teste::AmbienteDeApps {
 protected:
  // An app laid out in the apps folder with a nested file and an executable.
  fs::path app(const std::string& id, const std::string& conteudo = "dados") {
    return instalar(id, Json{{"nome", id}}, "bin/" + id, {{"bin/" + id, "#!/bin/sh\n"}, {"dados/a.txt", conteudo}});
  }
  Json registro_gravado() { return config::_ler_json(config::registro_path(), Json::object()); }
  bool tem_preferencias() { return existe(config::preferencias_path()); }
};

class MudancaBase : public RemocaoBase {
 protected:
  std::string mensagem_de(const std::string& caminho) {
    return teste::mensagem_de([&] { escolher_raiz(caminho); });
  }
};

// Makes every rename fail as it does between two file systems.
inline void como_outro_disco(std::function<int(std::string_view, const fs::path&)> alem = nullptr) {
  plataforma::definir_injetor_de_falhas([alem](std::string_view op, const fs::path& p) {
    if (op == "mover") return EXDEV;
    return alem ? alem(op, p) : 0;
  });
}

// Three installed apps and the installer's leftovers, about to move to
// "disco/Zavudiv"; after a move cut short, whether everything agrees again.
class MudancaInterrompidaBase : public MudancaBase {
 protected:
  void SetUp() override {
    MudancaBase::SetUp();
    velho = config::raiz_instalacao();
    novo = raiz_teste / "disco" / "Zavudiv";
    for (const auto& [id, conteudo] : conteudos) app(id, conteudo);
    // The installer's leftovers in the old temporary folder.
    gravar_texto(velho / "temp" / "alfa.zip", "parcial");
    gravar_texto(velho / "temp" / "beta-novo" / "x", "meio");
    antes = registro_gravado();
  }

  // Folders, preference and registry agree: every app whole at one place.
  void conferir_um_lado(bool no_novo, const std::string& caso) {
    const fs::path aqui = (no_novo ? novo : velho) / "apps";
    const fs::path la = (no_novo ? velho : novo) / "apps";
    for (const auto& [id, conteudo] : conteudos) {
      EXPECT_EQ(conteudo_de(aqui / id), (std::set<std::string>{"bin", "bin/" + id, "dados", "dados/a.txt"}))
          << caso << " " << id;
      EXPECT_EQ(ler_texto(aqui / id / "dados" / "a.txt"), conteudo) << caso << " " << id;
      EXPECT_FALSE(existe(la / id)) << caso << " " << id;
    }
    EXPECT_FALSE(existe(diario_da_mudanca_path())) << caso;
    if (no_novo) {
      EXPECT_EQ(config::ler_preferencias()["pasta_apps"], texto(novo)) << caso;
      for (const auto& [id, conteudo] : conteudos) {
        EXPECT_EQ(registro_gravado()[id]["caminho"], texto(aqui / id / "bin" / id)) << caso;
      }
      EXPECT_FALSE(existe(velho / "temp")) << caso;
    } else {
      EXPECT_FALSE(config::ler_preferencias().contains("pasta_apps")) << caso;
      EXPECT_EQ(registro_gravado(), antes) << caso;
    }
    catalogo::esquecer_memoria();
    const Json biblioteca = catalogo::biblioteca();
    for (const auto& [id, conteudo] : conteudos) EXPECT_EQ(estado_de(biblioteca, id), catalogo::INSTALADO) << caso;
  }

  const std::vector<std::pair<std::string, std::string>> conteudos = {
      {"alfa", "a"}, {"beta", std::string(5000, 'b')}, {"gama", "g"}};
  fs::path velho, novo;
  Json antes;
};

}  // namespace zavudiv::instalador::teste_remocao
