// Removing an app, and moving the apps folder to another place (typically a
// larger disk) with the installed apps in it.
#include <algorithm>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "catalogo.h"
#include "config.h"
#include "instalador.h"
#include "plataforma/arquivos.h"
#include "plataforma/plataforma.h"
#include "registro_log.h"

namespace zavudiv::instalador {

namespace {

using registro_log::fmt;

// Removing and moving both change the apps folder and the registry; one at a
// time, so that a removal never races a move for the same records.
std::mutex _trava_das_pastas;
// Serialises the writers of the preferences file: each reads, changes and
// writes the whole file, and they share one temporary file name.
std::mutex _trava_das_preferencias;

// What a user may paste around a path: blanks of every kind, as a text
// editor or a web page may carry them (no-break spaces included). U+2000 to
// U+200A are checked apart.
constexpr std::string_view BRANCOS[] = {
    " ",        "\t",       "\n",       "\v",       "\f",       "\r",       "\x1c",
    "\x1d",     "\x1e",     "\x1f",     "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};

bool espaco_tipografico(std::string_view c) {
  return c.size() == 3 && c[0] == '\xe2' && c[1] == '\x80' && static_cast<unsigned char>(c[2]) >= 0x80 &&
         static_cast<unsigned char>(c[2]) <= 0x8a;
}

std::size_t branco_no_inicio(std::string_view t) {
  for (auto b : BRANCOS) {
    if (t.substr(0, b.size()) == b) return b.size();
  }
  return espaco_tipografico(t.substr(0, 3)) ? 3 : 0;
}

std::size_t branco_no_fim(std::string_view t) {
  for (auto b : BRANCOS) {
    if (t.size() >= b.size() && t.substr(t.size() - b.size()) == b) return b.size();
  }
  return t.size() >= 3 && espaco_tipografico(t.substr(t.size() - 3)) ? 3 : 0;
}

// The folder as the user meant it: blanks around it, then double quotes at
// either end, go; a leading "~" is the home folder.
std::string limpar(const std::string& digitado) {
  std::string_view t = digitado;
  while (std::size_t n = branco_no_inicio(t)) t.remove_prefix(n);
  while (std::size_t n = branco_no_fim(t)) t.remove_suffix(n);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  std::string texto(t);
  if (texto == "~" || texto.rfind("~/", 0) == 0) {
    texto = plataforma::pasta_pessoal().string() + texto.substr(1);
  }
  return texto;
}

// A folder with links and "." / ".." resolved as far as it exists, and
// without a trailing separator, so that two spellings of it compare equal.
fs::path resolvido(const fs::path& pasta) {
  std::error_code erro;
  fs::path r = fs::weakly_canonical(pasta, erro);
  if (erro) r = fs::absolute(pasta, erro).lexically_normal();
  if (r.has_relative_path() && r.filename().empty()) r = r.parent_path();
  return r;
}

// The part of `caminho` below `base`; nullopt when it does not lie below it.
std::optional<fs::path> abaixo_de(const fs::path& caminho, const fs::path& base) {
  const fs::path resto = caminho.lexically_relative(base);
  if (resto.empty() || resto == "." || *resto.begin() == "..") return std::nullopt;
  return resto;
}

std::string mensagem_do_sistema(const std::system_error& e) {
  std::string descricao = e.code().message();
  return descricao.empty() ? e.what() : descricao;
}

// Creates the folder and shows that a file can be written in it.
void sondar(const fs::path& alvo, const std::string& texto) {
  try {
    fs::create_directories(alvo);
    const fs::path sonda = alvo / ARQUIVO_DE_TESTE;
    plataforma::gravar_arquivo_atomico(sonda, "ok");
    fs::remove(sonda);
  } catch (const std::system_error& e) {
    throw ZavudivError(fmt(MSG_SEM_ESCRITA, texto.c_str(), mensagem_do_sistema(e).c_str()));
  }
}

// Callers hold _trava_das_preferencias.
void gravar_preferencias(const Json& prefs) {
  const fs::path arquivo = config::preferencias_path();
  fs::path temporario = arquivo;
  temporario.replace_extension(".tmp");
  plataforma::gravar_arquivo_atomico(arquivo, config::_texto_json(prefs), temporario);
}

struct Mudanca {
  fs::path de;
  fs::path para;
};

// Carries the moved folders back to where they were, newest first. Nothing
// is deleted to get there: a folder that cannot go back stays where it is and
// the log says where.
void devolver(const std::vector<Mudanca>& feitas) {
  for (auto it = feitas.rbegin(); it != feitas.rend(); ++it) {
    try {
      if (!plataforma::mover_pasta(it->para, it->de)) {
        registro_log::aviso(LOGGER, fmt("%s voltou para %s, mas sobrou parte dele em %s", it->para.c_str(),
                                        it->de.c_str(), it->para.c_str()));
      }
    } catch (const std::exception& e) {
      registro_log::aviso(LOGGER, fmt("nao consegui devolver %s para %s: %s", it->para.c_str(), it->de.c_str(),
                                      e.what()));
    }
  }
}

// The app folders directly inside `apps`, in name order.
std::vector<fs::path> pastas_dos_apps(const fs::path& apps) {
  std::vector<fs::path> pastas;
  for (const auto& entrada : fs::directory_iterator(apps)) {
    std::error_code erro;
    if (entrada.is_directory(erro)) pastas.push_back(entrada.path());
  }
  std::sort(pastas.begin(), pastas.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return pastas;
}

// Every stored record under the old apps folder now points into the new one,
// also records whose files are gone (the registry is read as stored).
Json registro_mudado(const fs::path& apps_antigo_como_gravado, const fs::path& apps_antigo,
                     const fs::path& apps_novo) {
  Json registro = config::_ler_json(config::registro_path(), Json::object());
  if (!registro.is_object()) registro = Json::object();
  for (auto& [id, entrada] : registro.items()) {
    (void)id;
    if (!entrada.is_object()) continue;
    auto c = entrada.find("caminho");
    if (c == entrada.end() || !c->is_string() || c->get_ref<const std::string&>().empty()) continue;
    const fs::path antigo = fs::path(c->get<std::string>()).lexically_normal();
    auto resto = abaixo_de(antigo, apps_antigo_como_gravado);
    if (!resto) resto = abaixo_de(antigo, apps_antigo);
    if (!resto) resto = abaixo_de(resolvido(antigo), apps_antigo);
    if (resto) *c = (apps_novo / *resto).string();
  }
  return registro;
}

// The text of the exception being handled.
std::string descricao_atual() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "falha sem descricao";
  }
}

// Ends the install lock's move bracket however the move ends.
struct FimDaMudanca {
  ~FimDaMudanca() { _terminar_mudanca(); }
};

}  // namespace

void _gravar_preferencia(const std::string& chave, const Json& valor) {
  std::lock_guard<std::mutex> guarda(_trava_das_preferencias);
  Json prefs = config::ler_preferencias();
  prefs[chave] = valor;
  gravar_preferencias(prefs);
}

void desinstalar(const std::string& app_id) {
  const Json app = catalogo::buscar(app_id);
  if (catalogo::externo(app)) throw ZavudivError(MSG_EXTERNO);
  std::lock_guard<std::mutex> guarda(_trava_das_pastas);
  const fs::path pasta = config::dir_do_app(app_id);
  std::error_code erro;
  if (fs::exists(fs::symlink_status(pasta, erro))) {
    plataforma::apagar_arvore(pasta);
    // Only a folder that is certainly gone counts as removed.
    if (fs::symlink_status(pasta, erro).type() != fs::file_type::not_found) {
      registro_log::aviso(LOGGER, fmt("%s: a pasta %s nao saiu por inteiro", app_id.c_str(), pasta.c_str()));
      throw ZavudivError(MSG_NAO_REMOVIDO);
    }
  }
  config::alterar_registro([&](Json& registro) { registro.erase(app_id); });
  registro_log::info(LOGGER, fmt("%s removido", app_id.c_str()));
}

Json escolher_raiz(const std::string& caminho) {
  const std::string texto = limpar(caminho);
  const fs::path alvo(texto);
  if (texto.empty() || !alvo.is_absolute()) throw ZavudivError(MSG_CAMINHO_COMPLETO);
  sondar(alvo, texto);

  std::lock_guard<std::mutex> guarda(_trava_das_pastas);
  if (!_comecar_mudanca()) throw ZavudivError(MSG_INSTALACAO_EM_ANDAMENTO);
  FimDaMudanca fim;

  const fs::path atual_como_gravado = config::raiz_instalacao();
  const fs::path atual = resolvido(atual_como_gravado);
  const fs::path alvo_resolvido = resolvido(alvo);
  if (alvo_resolvido == atual) return Json{{"pasta", texto}, {"movidos", 0}};
  if (abaixo_de(alvo_resolvido, atual)) throw ZavudivError(MSG_DENTRO_DA_ATUAL);

  const fs::path apps_antigo = atual / "apps";
  const fs::path apps_novo = alvo / "apps";
  const Json prefs_antigas = config::ler_preferencias();
  std::vector<Mudanca> feitas;
  bool preferencia_gravada = false;
  try {
    std::error_code erro;
    if (fs::is_directory(apps_antigo, erro)) {
      fs::create_directories(apps_novo);
      for (const fs::path& de : pastas_dos_apps(apps_antigo)) {
        const fs::path para = apps_novo / de.filename();
        // A folder of the same name at the new place gives way to the one
        // that moves, unless the current install root lives inside it.
        if (fs::is_directory(fs::symlink_status(para, erro)) && resolvido(para) != atual &&
            !abaixo_de(atual, resolvido(para))) {
          plataforma::apagar_arvore(para);
        }
        const bool origem_limpa = plataforma::mover_pasta(de, para);
        feitas.push_back({de, para});
        if (!origem_limpa) {
          registro_log::aviso(LOGGER, fmt("%s foi copiado para %s, mas sobrou parte dele na origem", de.c_str(),
                                          para.c_str()));
        }
      }
    }
    _gravar_preferencia("pasta_apps", texto);
    preferencia_gravada = true;
    config::alterar_registro(
        [&](Json& registro) { registro = registro_mudado(atual_como_gravado / "apps", apps_antigo, apps_novo); });
  } catch (...) {
    registro_log::aviso(LOGGER, fmt("a pasta de apps nao mudou para %s: %s", texto.c_str(), descricao_atual().c_str()));
    // Folders, preference and registry must agree again before the failure
    // is shown: the old root stays the install root.
    if (preferencia_gravada) {
      try {
        std::lock_guard<std::mutex> guarda_prefs(_trava_das_preferencias);
        gravar_preferencias(prefs_antigas);
      } catch (const std::exception& volta) {
        registro_log::aviso(LOGGER, fmt("nao consegui restaurar a preferencia pasta_apps: %s", volta.what()));
      }
    }
    devolver(feitas);
    throw;
  }

  plataforma::apagar_arvore(atual / "temp");
  registro_log::info(LOGGER, fmt("pasta de apps agora em %s (%zu movidos)", texto.c_str(), feitas.size()));
  return Json{{"pasta", texto}, {"movidos", feitas.size()}};
}

}  // namespace zavudiv::instalador
