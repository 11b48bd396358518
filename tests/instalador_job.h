// The fixture of the install job tests: a private data folder, the test's
// own catalog, archives made on the fly and a loopback package server.
// Shared by the tests that run on every system and those that need a small
// disk of their own.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "auth_client.h"
#include "catalogo.h"
#include "config.h"
#include "instalador.h"
#include "instalador_servidor_falso.h"
#include "instalador_zip_de_teste.h"
#include "support/ambiente.h"
#include "support/instalacao.h"

namespace zavudiv::instalador::teste_job {

using teste::conteudo_de;
using teste::criar_zip;
using teste::EntradaDeZip;
using teste::esperar_fim_da_instalacao;
using teste::ler_texto;

inline constexpr std::size_t MiB = 1048576;

class Job : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    _limpar_cancelamento();
    _definir_timeout_para_testes(0);
    // No account server: the library comes from the test's own catalog.
    sem_servidor_de_contas();
    catalogo_path = raiz_teste / "catalogo.json";
    usar_catalogo(catalogo_path);
    apps = Json::array();
  }
  void TearDown() override {
    esperar_fim_da_instalacao();
    _limpar_cancelamento();
    _definir_timeout_para_testes(0);
    AmbienteTemporario::TearDown();
  }

  void publicar_catalogo() {
    teste::gravar_texto(catalogo_path, Json{{"apps", apps}}.dump());
    catalogo::esquecer_memoria();
  }
  void entrar() { auth_client::_gravar(Json{{"email", "x@exemplo.com"}, {"token", "token-de-teste"}}); }

  ProgressoPtr instalar(const std::string& id) {
    iniciar(id);
    return esperar_fim_da_instalacao();
  }

  fs::path zip_do_app(const std::string& nome, const std::vector<EntradaDeZip>& entradas) {
    const fs::path z = raiz_teste / "pacotes" / nome;
    fs::create_directories(z.parent_path());
    criar_zip(z, entradas);
    return z;
  }
  Json app_zip(const std::string& id, const std::string& versao, const fs::path& zip) {
    return Json{{"id", id},
                {"nome", "Editor"},
                {"versao", versao},
                {"executavel", "bin/editor"},
                {"origem", {{"tipo", "zip"}, {"caminho", zip.string()}}}};
  }
  Json app_url(const std::string& id, const std::string& nome_no_servidor) {
    return Json{{"id", id},
                {"nome", "Editor"},
                {"versao", "3.1"},
                {"executavel", "bin/editor"},
                {"origem",
                 {{"tipo", "url"},
                  {"url", "http://127.0.0.1:" + std::to_string(servidor.porta()) + "/pacote/" + nome_no_servidor}}}};
  }
  std::string bytes_de(const fs::path& p) { return ler_texto(p); }

  fs::path catalogo_path;
  Json apps;
  teste::ServidorDePacotes servidor;
};

}  // namespace zavudiv::instalador::teste_job
