// The fixture of the update-by-ranges tests: an "editor" app of thirty
// files, packages made on the fly, and a loopback server that answers
// ranges. Shared by the tests that run on every system and those that need
// to kill a process at a chosen moment.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "auth_client.h"
#include "catalogo.h"
#include "config.h"
#include "instalador.h"
#include "servidor_de_faixas.h"
#include "support/ambiente.h"
#include "support/instalacao.h"
#include "zip_de_teste_delta.h"
#include "zip_indice.h"

namespace zavudiv::instalador::teste_delta {

using teste::ArquivoDeZip;
using teste::esperar_fim_da_instalacao;
using teste::ler_tudo;

using Arquivos = std::map<std::string, std::string>;  // relative path -> content

// Every regular file under `pasta`, with its content.
inline Arquivos arquivos_de(const fs::path& pasta) {
  Arquivos r;
  for (auto it = fs::recursive_directory_iterator(pasta); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) r[it->path().lexically_relative(pasta).generic_string()] = ler_tudo(it->path());
  }
  return r;
}

// Thirty files of an app: text that deflates, bytes that do not (stored).
inline Arquivos versao_base() {
  Arquivos a;
  a["bin/editor"] = "#!/bin/sh\necho v1\n";
  for (int i = 0; i < 15; ++i) a["texto/t" + std::to_string(i) + ".txt"] = teste::conteudo_compressivel(40000, i);
  for (int i = 0; i < 14; ++i) a["dados/d" + std::to_string(i) + ".bin"] = teste::conteudo_aleatorio(30000, 100 + i);
  return a;
}

class Delta : public teste::AmbienteTemporario {
 public:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    _limpar_cancelamento();
    _definir_timeout_das_faixas_para_testes(5);
    sem_servidor_de_contas();
    catalogo_path = raiz_teste / "catalogo.json";
    usar_catalogo(catalogo_path);
    auth_client::_gravar(Json{{"email", "x@exemplo.com"}, {"token", "token-de-teste"}});
  }
  void TearDown() override {
    esperar_fim_da_instalacao();
    _limpar_cancelamento();
    _definir_timeout_das_faixas_para_testes(0);
    AmbienteTemporario::TearDown();
  }

  // The package of version `versao` holding `arquivos`; texts deflated,
  // the rest stored. Returns its bytes.
  std::string empacotar(const std::string& versao, const Arquivos& arquivos) {
    std::vector<ArquivoDeZip> entradas;
    for (const auto& [nome, conteudo] : arquivos) {
      const bool texto = nome.size() > 4 && nome.compare(nome.size() - 4, 4, ".txt") == 0;
      entradas.push_back({nome, conteudo, nome == "bin/editor" ? (S_IFREG | 0755u) : (S_IFREG | 0644u), texto});
    }
    const fs::path z = raiz_teste / ("editor-" + versao + ".zip");
    teste::criar_zip_delta(z, entradas);
    return ler_tudo(z);
  }

  // Publishes the package and makes the catalog offer that version.
  void oferecer(const std::string& versao, const std::string& pacote, Json partes = nullptr) {
    const std::string nome = "editor-" + versao;
    Json app{{"id", "editor"},
             {"nome", "Editor"},
             {"versao", versao},
             {"executavel", "bin/editor"},
             {"origem", {{"tipo", "url"}, {"url", servidor.url(nome)}}}};
    if (partes.is_array()) {
      app["partes"] = partes;
    } else {
      servidor.publicar(nome, pacote);
    }
    teste::gravar_texto(catalogo_path, Json{{"apps", Json::array({app})}}.dump());
    catalogo::esquecer_memoria();
  }

  // Publishes the package in two parts cut at `corte`.
  void oferecer_em_partes(const std::string& versao, const std::string& pacote, std::size_t corte, bool com_tamanhos) {
    const std::string nome = "editor-" + versao;
    servidor.publicar_parte(nome, 1, pacote.substr(0, corte));
    servidor.publicar_parte(nome, 2, pacote.substr(corte));
    Json partes = Json::array();
    partes.push_back(com_tamanhos ? Json{{"tamanho", corte}} : Json::object());
    partes.push_back(com_tamanhos ? Json{{"tamanho", pacote.size() - corte}} : Json::object());
    oferecer(versao, pacote, partes);
  }

  ProgressoPtr instalar() {
    iniciar("editor");
    return esperar_fim_da_instalacao();
  }

  void instalar_ok() {
    auto p = instalar();
    ASSERT_TRUE(p);
    ASSERT_FALSE(p->erro().has_value()) << *p->erro();
    ASSERT_TRUE(p->concluido.load());
  }

  std::string versao_registrada() {
    const Json r = config::ler_registro();
    return r.contains("editor") && r["editor"]["versao"].is_string() ? r["editor"]["versao"].get<std::string>() : "";
  }

  fs::path pasta() const { return config::dir_do_app("editor"); }

  fs::path catalogo_path;
  teste::ServidorDeFaixas servidor;
};

}  // namespace zavudiv::instalador::teste_delta
