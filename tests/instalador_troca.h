// The fixture of the folder swap tests: an installed "editor", the new
// folder as the extraction leaves it, and what a user sees after the next
// start. Shared by the tests that run on every system and those that kill
// the swap at each of its steps.
#pragma once

#include <set>
#include <string>
#include <utility>

#include "catalogo.h"
#include "config.h"
#include "instalador.h"
#include "plataforma/arquivos.h"
#include "plataforma/plataforma.h"
#include "support/ambiente.h"

namespace zavudiv::instalador::teste_troca {

using teste::conteudo_de;
using teste::gravar_texto;
using teste::ler_texto;

class TrocaBase : public teste::AmbienteTemporario {
 protected:
  // An installed "editor" at version `versao`, with a registry record.
  void instalar_versao(const std::string& versao) {
    const fs::path pasta = config::dir_do_app("editor");
    gravar_texto(pasta / "bin/editor", "#!/bin/sh\necho " + versao + "\n");
    gravar_texto(pasta / "VERSAO", versao);
    gravar_texto(pasta / "dados-do-usuario.txt", "meus dados");
    config::alterar_registro([&](Json& r) { r["editor"] = entrada(versao); });
  }
  static Json entrada(const std::string& versao) {
    return Json{{"versao", versao},
                {"caminho", (config::dir_do_app("editor") / "bin/editor").string()},
                {"instalado_em", 1700000000}};
  }
  // The complete new folder, as the extraction leaves it.
  fs::path trabalho_com(const std::string& versao) {
    const fs::path t = config::temp_dir() / "editor-novo";
    gravar_texto(t / "bin/editor", "#!/bin/sh\necho " + versao + "\n");
    gravar_texto(t / "VERSAO", versao);
    gravar_texto(t / "dados-do-usuario.txt", "meus dados");
    // Recorded as the install records it, by a run that a kill then ends.
    const auto identidade = plataforma::identidade(t);
    gravar_texto(fs::path(t) += SUFIXO_NOTA_DO_TRABALHO,
                 Json{{"execucao", "execucao-que-caiu"}, {"identidade", identidade.value_or("")}}.dump());
    return t;
  }

  // What a user sees after the next start: the version in the folder, and
  // the one in the registry.
  std::pair<std::string, std::string> depois_de_reiniciar() {
    arrumar_ao_iniciar();
    const fs::path pasta = config::dir_do_app("editor");
    std::string na_pasta = fs::exists(pasta / "VERSAO") ? ler_texto(pasta / "VERSAO") : "(sem pasta)";
    const Json registro = config::ler_registro();
    std::string no_registro = registro.contains("editor") ? registro["editor"]["versao"].get<std::string>()
                                                          : "(sem registro)";
    return {na_pasta, no_registro};
  }
};

inline bool troca_atomica_oferecida(const fs::path& base) {
  fs::create_directories(base / "a");
  fs::create_directories(base / "b");
  const bool ok = plataforma::trocar_pastas(base / "a", base / "b");
  fs::remove_all(base / "a");
  fs::remove_all(base / "b");
  return ok;
}

}  // namespace zavudiv::instalador::teste_troca
