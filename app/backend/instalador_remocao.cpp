// Removing an app, and moving the apps folder to another place (typically a
// larger disk) with the installed apps in it.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "catalogo.h"
#include "config.h"
#include "config_protecao.h"
#include "instalador.h"
#include "plataforma/arquivos.h"
#include "plataforma/caminho.h"
#include "plataforma/erros.h"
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

// A separator of the system's paths: "/" everywhere, and "\\" on Windows,
// where users type that one.
bool separador(char c) { return c == '/' || (fs::path::preferred_separator == '\\' && c == '\\'); }

// The folder as the user meant it: blanks around it, then double quotes at
// either end, go; a leading "~" is the home folder.
std::string limpar(const std::string& digitado) {
  std::string_view t = digitado;
  while (std::size_t n = branco_no_inicio(t)) t.remove_prefix(n);
  while (std::size_t n = branco_no_fim(t)) t.remove_suffix(n);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  std::string texto(t);
  if (texto == "~" || (texto.size() > 1 && texto[0] == '~' && separador(texto[1]))) {
    texto = plataforma::texto_do_caminho(plataforma::pasta_pessoal()) + texto.substr(1);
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

// True when the two folders are one, or one holds the other.
bool sobrepostas(const fs::path& a, const fs::path& b) {
  return a == b || abaixo_de(a, b).has_value() || abaixo_de(b, a).has_value();
}

bool existe(const fs::path& caminho) {
  std::error_code erro;
  return fs::symlink_status(caminho, erro).type() != fs::file_type::not_found;
}

// Creates the folder and shows that a file can be written in it. When that
// fails, the folders it created go again: a refused folder leaves nothing.
void sondar(const fs::path& alvo, const std::string& texto) {
  std::vector<fs::path> criadas;  // innermost first
  for (fs::path p = alvo; p.has_relative_path(); p = p.parent_path()) {
    std::error_code erro;
    if (fs::symlink_status(p, erro).type() != fs::file_type::not_found) break;
    criadas.push_back(p);
  }
  try {
    fs::create_directories(alvo);
    const fs::path sonda = alvo / ARQUIVO_DE_TESTE;
    plataforma::gravar_arquivo_atomico(sonda, "ok");
    fs::remove(sonda);
  } catch (const std::system_error& e) {
    for (const auto& p : criadas) {
      std::error_code ignorado;
      fs::remove(p, ignorado);  // only ever an empty folder
    }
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

std::string preferencia_da_raiz() {
  const Json prefs = config::ler_preferencias();
  auto it = prefs.find("pasta_apps");
  return it != prefs.end() && it->is_string() ? it->get<std::string>() : "";
}

Json registro_gravado() {
  Json registro = config::_ler_json(config::registro_path(), Json::object());
  return registro.is_object() ? registro : Json::object();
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
// also records whose files are gone: callers hand over the registry as
// stored, not as a write would keep it.
void mudar_caminhos(Json& registro, const fs::path& apps_antigo_como_gravado, const fs::path& apps_antigo,
                    const fs::path& apps_novo) {
  for (auto& [id, entrada] : registro.items()) {
    (void)id;
    if (!entrada.is_object()) continue;
    auto c = entrada.find("caminho");
    if (c == entrada.end() || !c->is_string() || c->get_ref<const std::string&>().empty()) continue;
    const fs::path antigo = plataforma::caminho_do_texto(c->get_ref<const std::string&>()).lexically_normal();
    auto resto = abaixo_de(antigo, apps_antigo_como_gravado);
    if (!resto) resto = abaixo_de(antigo, apps_antigo);
    if (!resto) resto = abaixo_de(resolvido(antigo), apps_antigo);
    if (resto) *c = plataforma::texto_do_caminho(apps_novo / *resto);
  }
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

struct FimDaRemocao {
  ~FimDaRemocao() { _terminar_remocao(); }
};

// ---- what a move carries, decided before anything moves ----------------

struct Plano {
  std::string texto;
  fs::path alvo;
  fs::path atual_como_gravado;
  fs::path atual;
  bool mesma_raiz = false;
  fs::path apps_antigo;
  fs::path apps_novo;
  std::vector<std::string> pastas;       // the ids whose folders move, in name order
  std::set<std::string> substituir;      // earlier installs at the target that give way
  std::set<std::string> conhecidos;      // ids in the registry or the catalog
  std::map<std::string, std::string> executaveis;  // the catalog's "executavel" by id
};

// The ids the program installs: every record of the registry as stored, and
// every catalog entry, when some catalog can be read.
void juntar_conhecidos(const Json& registro, Plano& p) {
  for (const auto& [id, entrada] : registro.items()) {
    (void)entrada;
    if (config::id_seguro(id)) p.conhecidos.insert(id);
  }
  try {
    const auto apps = catalogo::carregar_apps();
    for (const auto& app : *apps) {
      if (!app.is_object()) continue;
      auto id = app.find("id");
      if (id == app.end() || !id->is_string() || !config::id_seguro(id->get<std::string>())) continue;
      p.conhecidos.insert(id->get<std::string>());
      auto exe = app.find("executavel");
      if (exe != app.end() && exe->is_string()) p.executaveis.emplace(id->get<std::string>(), exe->get<std::string>());
    }
  } catch (const std::exception& e) {
    // Without a catalog, the registry alone says which folders are apps.
    registro_log::aviso(LOGGER, fmt("catalogo indisponivel durante a mudanca: %s", e.what()));
  }
}

std::optional<fs::path> relativo_seguro(const fs::path& caminho) {
  const fs::path r = caminho.lexically_normal();
  if (r.empty() || r.is_absolute() || *r.begin() == ".." || r == ".") return std::nullopt;
  return r;
}

bool instalacao_anterior(const fs::path& pasta, const std::string& id, const Json& registro, const Plano& p) {
  std::string executavel;
  if (auto e = p.executaveis.find(id); e != p.executaveis.end()) executavel = e->second;
  return _instalacao_anterior(pasta, id, registro, {p.atual_como_gravado / "apps" / id, p.apps_antigo / id},
                              executavel);
}

// Every refusal of a move, checked before anything is created, released or
// moved.
Plano planejar(const std::string& caminho) {
  Plano p;
  p.texto = limpar(caminho);
  p.alvo = plataforma::caminho_do_texto(p.texto);
  if (p.texto.empty() || !p.alvo.is_absolute()) throw ZavudivError(MSG_CAMINHO_COMPLETO);
  p.atual_como_gravado = config::raiz_instalacao();
  p.atual = resolvido(p.atual_como_gravado);
  const fs::path alvo_resolvido = resolvido(p.alvo);
  if (alvo_resolvido == p.atual) {
    p.mesma_raiz = true;
    return p;
  }
  if (abaixo_de(alvo_resolvido, p.atual)) throw ZavudivError(MSG_DENTRO_DA_ATUAL);
  p.apps_antigo = p.atual / "apps";
  p.apps_novo = p.alvo / "apps";
  // The new apps and temporary folders must stay clear of the current apps
  // folder: otherwise an app would be moved into itself, or into the old
  // temporary folder that is emptied afterwards.
  const fs::path apps_antigo = resolvido(p.apps_antigo);
  for (const fs::path& nova : {resolvido(p.apps_novo), resolvido(p.alvo / "temp")}) {
    if (sobrepostas(nova, apps_antigo)) throw ZavudivError(MSG_SOBREPOSTA);
  }

  const Json registro = registro_gravado();
  juntar_conhecidos(registro, p);
  std::error_code erro;
  if (!fs::is_directory(p.apps_antigo, erro)) return p;
  for (const fs::path& de : pastas_dos_apps(p.apps_antigo)) {
    const std::string id = de.filename().string();
    // A folder the program did not install stays where it is.
    if (!p.conhecidos.count(id)) continue;
    p.pastas.push_back(id);
    const fs::path para = p.apps_novo / id;
    const fs::file_status estado = fs::symlink_status(para, erro);
    if (estado.type() == fs::file_type::not_found) continue;
    if (fs::is_directory(estado)) {
      if (fs::is_empty(para, erro) && !erro) continue;
      if (instalacao_anterior(para, id, registro, p)) {
        p.substituir.insert(id);
        continue;
      }
    }
    throw ZavudivError(fmt(MSG_PASTA_OCUPADA, plataforma::texto_do_caminho(para).c_str()));
  }
  return p;
}

// ---- the move journal ----------------------------------------------------
//
// Written before the first folder moves and kept up to date around each one,
// so that after a kill the next start knows which folders were on their way
// and which copy of a folder caught half-way is the whole one.

constexpr const char* ETAPA_SUBSTITUINDO = "substituindo";  // deleting an earlier install at the target
constexpr const char* ETAPA_MOVENDO = "movendo";            // old place -> new place
constexpr const char* ETAPA_DEVOLVENDO = "devolvendo";      // new place -> old place

void gravar_diario(const Json& diario) { config::_gravar_json(diario_da_mudanca_path(), diario); }

void apagar_diario() {
  std::error_code erro;
  fs::remove(diario_da_mudanca_path(), erro);
  if (erro) registro_log::aviso(LOGGER, fmt("nao consegui apagar o diario da mudanca: %s", erro.message().c_str()));
}

// Files and folders under `pasta`, links not followed.
std::size_t entradas(const fs::path& pasta) {
  std::size_t n = 0;
  std::error_code erro;
  for (fs::recursive_directory_iterator it(pasta, fs::directory_options::skip_permission_denied, erro), fim;
       !erro && it != fim; it.increment(erro)) {
    ++n;
  }
  return n;
}

// The entries of the installer in `temp` for the known ids go; the folder
// itself goes only when nothing else is left in it.
void limpar_temporarios(const fs::path& temp, const std::set<std::string>& ids) {
  std::vector<fs::path> nossas;
  std::error_code erro;
  for (fs::directory_iterator it(temp, erro), fim; !erro && it != fim; it.increment(erro)) {
    const std::string nome = it->path().filename().string();
    for (const auto& id : ids) {
      if (_entrada_do_instalador(nome, id)) {
        nossas.push_back(it->path());
        break;
      }
    }
  }
  for (const auto& entrada : nossas) plataforma::apagar_arvore(entrada);
  fs::remove(temp, erro);  // fails, as it should, while anything else is in it
}

std::set<std::string> textos(const Json& lista) {
  std::set<std::string> r;
  if (!lista.is_array()) return r;
  for (const auto& t : lista) {
    if (t.is_string()) r.insert(t.get<std::string>());
  }
  return r;
}

std::string texto_de(const Json& objeto, const char* chave) {
  auto it = objeto.find(chave);
  return it != objeto.end() && it->is_string() ? it->get<std::string>() : "";
}

// Settles what a journal describes; true when folders, preference and
// registry agree again (the journal is then gone). Callers hold
// _trava_das_pastas.
bool resolver_diario(const Json& diario) {
  const std::string de_texto = diario.is_object() ? texto_de(diario, "de") : "";
  const std::string de_resolvido = diario.is_object() ? texto_de(diario, "de_resolvido") : "";
  const std::string para_texto = diario.is_object() ? texto_de(diario, "para") : "";
  if (de_texto.empty() || de_resolvido.empty() || para_texto.empty() || !diario["pastas"].is_array()) {
    registro_log::aviso(LOGGER, "diario de mudanca ilegivel; nada foi feito com ele");
    apagar_diario();
    return true;
  }
  const fs::path apps_de = plataforma::caminho_do_texto(de_resolvido) / "apps";
  const fs::path apps_para = plataforma::caminho_do_texto(para_texto) / "apps";
  // The preference is written only once every folder has moved: when it
  // names the new place, the move is finished instead of undone.
  const bool terminar = preferencia_da_raiz() == para_texto;
  const std::set<std::string> feitos = textos(diario["feitos"]);
  const std::string em_curso = texto_de(diario, "atual");
  const std::string etapa = texto_de(diario, "etapa");

  bool em_ordem = true;
  int levados = 0;
  for (const std::string& id : textos(diario["pastas"])) {
    if (!config::id_seguro(id)) continue;
    const fs::path antiga = apps_de / id;
    const fs::path nova = apps_para / id;
    const bool tem_antiga = existe(antiga), tem_nova = existe(nova);
    const bool tocado = id == em_curso || feitos.count(id) > 0;
    if (!tem_antiga && !tem_nova) {
      registro_log::aviso(LOGGER, fmt("mudanca interrompida: %s nao esta em nenhum dos dois lugares", id.c_str()));
      continue;
    }
    // Which copy is whole. A copy between disks only adds entries to the
    // copy and the deletion that follows only removes them from the source,
    // so the side with more entries is the whole one; on a tie the source of
    // that step has lost nothing yet.
    bool nova_inteira;
    if (!tem_antiga || !tem_nova) {
      nova_inteira = tem_nova;
    } else if (id == em_curso && etapa == ETAPA_SUBSTITUINDO) {
      nova_inteira = false;  // the target held an earlier install being deleted
    } else if (id == em_curso && etapa == ETAPA_MOVENDO) {
      nova_inteira = entradas(antiga) < entradas(nova);
    } else if (id == em_curso && etapa == ETAPA_DEVOLVENDO) {
      nova_inteira = !(entradas(nova) < entradas(antiga));
    } else {
      nova_inteira = feitos.count(id) > 0;
    }
    const fs::path& inteira = nova_inteira ? nova : antiga;
    const fs::path& destino = terminar ? nova : antiga;
    const fs::path& outra = terminar ? antiga : nova;
    try {
      if (inteira == destino) {
        // What is left on the other side is a partial copy of this move's,
        // never a folder the move has not touched.
        if (tocado && existe(outra) && !plataforma::apagar_arvore(outra)) em_ordem = false;
        continue;
      }
      if (existe(destino) && !plataforma::apagar_arvore(destino)) {
        em_ordem = false;
        registro_log::aviso(LOGGER, fmt("mudanca interrompida: nao consegui limpar %s", plataforma::texto_do_caminho(destino).c_str()));
        continue;
      }
      if (terminar) fs::create_directories(apps_para);
      if (!plataforma::mover_pasta(inteira, destino)) em_ordem = false;
      ++levados;
    } catch (const std::exception& e) {
      em_ordem = false;
      registro_log::aviso(LOGGER, fmt("mudanca interrompida: nao consegui levar %s para %s: %s", plataforma::texto_do_caminho(inteira).c_str(),
                                      plataforma::texto_do_caminho(destino).c_str(), e.what()));
    }
  }

  if (terminar) {
    try {
      config::alterar_registro(
          [&](Json& registro) {
            registro = registro_gravado();
            mudar_caminhos(registro, plataforma::caminho_do_texto(de_texto) / "apps", apps_de, apps_para);
          });
    } catch (const std::exception& e) {
      em_ordem = false;
      registro_log::aviso(LOGGER, fmt("mudanca interrompida: registro nao gravado: %s", e.what()));
    }
    if (em_ordem) limpar_temporarios(plataforma::caminho_do_texto(de_resolvido) / "temp", textos(diario["conhecidos"]));
  }
  if (terminar) {
    registro_log::info(LOGGER, fmt("mudanca interrompida para %s concluida na partida (%d pasta(s) levadas)",
                                   para_texto.c_str(), levados));
  } else {
    registro_log::info(LOGGER, fmt("mudanca interrompida para %s desfeita na partida (%d pasta(s) de volta em %s)",
                                   para_texto.c_str(), levados, plataforma::texto_do_caminho(apps_de).c_str()));
  }
  if (!em_ordem) {
    registro_log::aviso(LOGGER, "a mudanca interrompida nao se resolveu por inteiro; nova tentativa na proxima partida");
    return false;
  }
  apagar_diario();
  return true;
}

struct Mudanca {
  std::string id;
  fs::path de;
  fs::path para;
};

// Carries the moved folders back to where they were, newest first. Nothing
// is deleted to get there: a folder that cannot go back stays where it is and
// the log says where. True when every folder is back in one piece.
bool devolver(const std::vector<Mudanca>& feitas, Json& diario) {
  bool tudo = true;
  std::vector<std::string> restantes;
  for (const auto& m : feitas) restantes.push_back(m.id);
  for (auto it = feitas.rbegin(); it != feitas.rend(); ++it) {
    diario["feitos"] = restantes;
    diario["atual"] = it->id;
    diario["etapa"] = ETAPA_DEVOLVENDO;
    try {
      gravar_diario(diario);
    } catch (const std::exception& e) {
      tudo = false;
      registro_log::aviso(LOGGER, fmt("diario da mudanca nao gravado: %s", e.what()));
    }
    try {
      if (!plataforma::mover_pasta(it->para, it->de)) {
        tudo = false;
        registro_log::aviso(LOGGER, fmt("%s voltou para %s, mas sobrou parte dele em %s", plataforma::texto_do_caminho(it->para).c_str(),
                                        plataforma::texto_do_caminho(it->de).c_str(), plataforma::texto_do_caminho(it->para).c_str()));
      }
    } catch (const std::exception& e) {
      tudo = false;
      registro_log::aviso(LOGGER, fmt("nao consegui devolver %s para %s: %s", plataforma::texto_do_caminho(it->para).c_str(), plataforma::texto_do_caminho(it->de).c_str(),
                                      e.what()));
    }
    restantes.pop_back();
  }
  return tudo;
}

Json resultado(const std::string& pasta, std::size_t movidos) {
  // "pasta_apps" is the folder the interface shows as the one in use, so the
  // success text can name exactly that.
  std::string apps;
  try {
    apps = plataforma::texto_do_caminho(config::apps_dir());
  } catch (const std::exception&) {
    apps = plataforma::texto_do_caminho(plataforma::caminho_do_texto(pasta) / "apps");
  }
  return Json{{"pasta", pasta}, {"movidos", movidos}, {"pasta_apps", apps}};
}

}  // namespace

bool _instalacao_anterior(const fs::path& pasta, const std::string& id, const Json& registro,
                          const std::vector<fs::path>& bases, const std::string& executavel) {
  std::vector<fs::path> candidatos;
  if (auto r = registro.find(id); r != registro.end() && r->is_object()) {
    auto c = r->find("caminho");
    if (c != r->end() && c->is_string() && !c->get_ref<const std::string&>().empty()) {
      const fs::path exe = plataforma::caminho_do_texto(c->get_ref<const std::string&>()).lexically_normal();
      for (const fs::path& base : bases) {
        if (auto resto = abaixo_de(exe, base)) candidatos.push_back(*resto);
      }
    }
  }
  if (!executavel.empty()) candidatos.push_back(executavel);
  for (const auto& candidato : candidatos) {
    const auto relativo = relativo_seguro(candidato);
    std::error_code erro;
    if (relativo && fs::is_regular_file(fs::symlink_status(pasta / *relativo, erro))) return true;
  }
  return false;
}

void _conferir_lugar_do_app(const std::string& id, const std::string& executavel) {
  const fs::path pasta = config::dir_do_app(id);
  std::error_code erro;
  const fs::file_status estado = fs::symlink_status(pasta, erro);
  if (estado.type() == fs::file_type::not_found) return;
  if (fs::is_directory(estado)) {
    if (fs::is_empty(pasta, erro) && !erro) return;
    const fs::path raiz = config::raiz_instalacao();
    if (_instalacao_anterior(pasta, id, registro_gravado(), {raiz / "apps" / id, resolvido(raiz) / "apps" / id},
                             executavel)) {
      return;
    }
  }
  throw ZavudivError(fmt(MSG_PASTA_OCUPADA, plataforma::texto_do_caminho(pasta).c_str()));
}

fs::path diario_da_mudanca_path() { return config::dados_dir() / "mudanca.json"; }

bool _entrada_do_instalador(const std::string& nome, const std::string& app_id) {
  if (!config::id_seguro(app_id) || nome.size() <= app_id.size() || nome.compare(0, app_id.size(), app_id) != 0) {
    return false;
  }
  std::string resto = nome.substr(app_id.size());
  if (resto == "-novo" || resto == "-antigo" || resto == std::string("-novo") + SUFIXO_NOTA_DO_TRABALHO) return true;
  // A package and each of its parts may carry a side file that says where
  // its bytes came from.
  const std::string origem = ".origem";
  if (resto.size() > origem.size() && resto.compare(resto.size() - origem.size(), origem.size(), origem) == 0) {
    resto.resize(resto.size() - origem.size());
  }
  if (resto == ".zip" || resto == ".zip.juntando" || resto == ".zip.faixa" || resto == ".zip.pedacos") return true;
  // The parts of a package in parts: ".zip.p01", ".zip.p02"...
  const std::string parte = ".zip.p";
  if (resto.size() <= parte.size() || resto.compare(0, parte.size(), parte) != 0) return false;
  return std::all_of(resto.begin() + static_cast<std::ptrdiff_t>(parte.size()), resto.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool retomar_mudanca_interrompida() {
  try {
    std::lock_guard<std::mutex> guarda(_trava_das_pastas);
    if (!existe(diario_da_mudanca_path())) return false;
    registro_log::aviso(LOGGER, "encontrei uma mudanca da pasta de apps interrompida");
    resolver_diario(config::_ler_json(diario_da_mudanca_path(), Json(nullptr)));
    return true;
  } catch (const std::exception& e) {
    registro_log::aviso(LOGGER, fmt("nao consegui retomar a mudanca interrompida: %s", e.what()));
    return true;
  }
}

void _gravar_preferencia(const std::string& chave, const Json& valor) {
  std::lock_guard<std::mutex> guarda(_trava_das_preferencias);
  Json prefs = config::ler_preferencias();
  prefs[chave] = valor;
  gravar_preferencias(prefs);
}

void conferir_remocao(const std::string& app_id) {
  std::optional<Json> app;
  try {
    app = catalogo::buscar(app_id);
  } catch (const ZavudivError&) {
    // An app this program installed stays removable after the account stops
    // listing it: its registry record says the folder is ours.
    if (!catalogo::registro_do_instalado(app_id)) throw;
  }
  if (app && catalogo::externo(*app)) throw ZavudivError(MSG_EXTERNO);
  const ProgressoPtr atual = em_andamento();
  if (!_terminou(atual) && atual->app_id() == app_id) throw ZavudivError(MSG_INSTALACAO_EM_ANDAMENTO);
}

void desinstalar(const std::string& app_id) {
  conferir_remocao(app_id);
  std::lock_guard<std::mutex> guarda(_trava_das_pastas);
  // Checked again under the install lock: from here until the record is
  // gone, no install of this app can start and undo the removal.
  if (!_comecar_remocao(app_id)) throw ZavudivError(MSG_INSTALACAO_EM_ANDAMENTO);
  FimDaRemocao fim;
  const fs::path pasta = config::dir_do_app(app_id);
  std::error_code erro;
  if (fs::exists(fs::symlink_status(pasta, erro))) {
    plataforma::apagar_arvore(pasta);
    // Only a folder that is certainly gone counts as removed.
    if (fs::symlink_status(pasta, erro).type() != fs::file_type::not_found) {
      registro_log::aviso(LOGGER, fmt("%s: a pasta %s nao saiu por inteiro", app_id.c_str(), plataforma::texto_do_caminho(pasta).c_str()));
      throw ZavudivError(MSG_NAO_REMOVIDO);
    }
  }
  config::alterar_registro([&](Json& registro) { registro.erase(app_id); });
  registro_log::info(LOGGER, fmt("%s removido", app_id.c_str()));
}

bool conferir_mudanca(const std::string& caminho) {
  const Plano p = planejar(caminho);
  config::conferir_raiz_protegida(p.alvo);
  sondar(p.alvo, p.texto);
  return !p.mesma_raiz;
}

Json previa_da_mudanca(const std::string& caminho) {
  const Plano p = planejar(caminho);
  // The folders that would move, and how much they hold.
  std::int64_t tamanho = 0;
  if (!p.mesma_raiz) {
    for (const std::string& id : p.pastas) {
      std::error_code erro;
      for (fs::recursive_directory_iterator it(p.apps_antigo / id, fs::directory_options::skip_permission_denied, erro),
           fim;
           !erro && it != fim; it.increment(erro)) {
        std::error_code e;
        if (!fs::is_regular_file(it->symlink_status(e)) || e) continue;
        const auto n = it->file_size(e);
        if (!e) tamanho = _somar_tamanhos(tamanho, static_cast<std::int64_t>(n));
      }
    }
  }
  // The free room where the folder is or will be made: the nearest folder
  // that exists on the way to it.
  Json livre(nullptr);
  fs::path onde = p.alvo;
  std::error_code erro;
  while (!onde.empty() && !fs::is_directory(onde, erro) && onde != onde.parent_path()) onde = onde.parent_path();
  try {
    if (fs::is_directory(onde, erro)) livre = static_cast<std::int64_t>(plataforma::espaco_livre(onde));
  } catch (const std::exception&) {
    livre = nullptr;
  }
  const fs::path apps = p.mesma_raiz ? config::apps_dir() : p.apps_novo;
  return Json{{"pasta", p.texto},
              {"pasta_apps", plataforma::texto_do_caminho(apps)},
              {"mesma", p.mesma_raiz},
              {"quantos", p.mesma_raiz ? 0 : p.pastas.size()},
              {"tamanho", tamanho},
              {"livre", livre}};
}

Json escolher_raiz(const std::string& caminho) {
  std::lock_guard<std::mutex> guarda(_trava_das_pastas);
  if (!_comecar_mudanca()) throw ZavudivError(MSG_INSTALACAO_EM_ANDAMENTO);
  FimDaMudanca fim;
  // A move cut short before is settled first: its journal is the only record
  // of where its folders are.
  if (existe(diario_da_mudanca_path()) &&
      !resolver_diario(config::_ler_json(diario_da_mudanca_path(), Json(nullptr)))) {
    throw ZavudivError(MSG_MUDANCA_PENDENTE);
  }

  const Plano p = planejar(caminho);
  // Apps carried to a folder that another account can change would be that
  // account's to replace.
  config::conferir_raiz_protegida(p.alvo);
  sondar(p.alvo, p.texto);
  if (p.mesma_raiz) return resultado(p.texto, 0);

  const Json prefs_antigas = config::ler_preferencias();
  Json diario = Json{{"de", plataforma::texto_do_caminho(p.atual_como_gravado)},
                     {"de_resolvido", plataforma::texto_do_caminho(p.atual)},
                     {"para", p.texto},
                     {"pastas", p.pastas},
                     {"conhecidos", p.conhecidos},
                     {"feitos", Json::array()},
                     {"atual", nullptr},
                     {"etapa", nullptr}};
  std::vector<Mudanca> feitas;
  bool diario_gravado = false;
  bool preferencia_gravada = false;
  try {
    gravar_diario(diario);
    diario_gravado = true;
    std::error_code erro;
    if (fs::is_directory(p.apps_antigo, erro)) fs::create_directories(p.apps_novo);
    for (const std::string& id : p.pastas) {
      const fs::path de = p.apps_antigo / id;
      const fs::path para = p.apps_novo / id;
      diario["atual"] = id;
      if (p.substituir.count(id)) {
        // An earlier install of this app gives way to the one that moves.
        diario["etapa"] = ETAPA_SUBSTITUINDO;
        gravar_diario(diario);
        plataforma::apagar_arvore(para);
      }
      diario["etapa"] = ETAPA_MOVENDO;
      gravar_diario(diario);
      const bool origem_limpa = plataforma::mover_pasta(de, para);
      feitas.push_back({id, de, para});
      diario["feitos"].push_back(id);
      if (!origem_limpa) {
        registro_log::aviso(LOGGER, fmt("%s foi copiado para %s, mas sobrou parte dele na origem", plataforma::texto_do_caminho(de).c_str(),
                                        plataforma::texto_do_caminho(para).c_str()));
      }
    }
    diario["atual"] = nullptr;
    diario["etapa"] = nullptr;
    gravar_diario(diario);
    _gravar_preferencia("pasta_apps", p.texto);
    preferencia_gravada = true;
    config::alterar_registro(
        [&](Json& registro) {
          registro = registro_gravado();
          mudar_caminhos(registro, p.atual_como_gravado / "apps", p.apps_antigo, p.apps_novo);
        });
  } catch (...) {
    registro_log::aviso(LOGGER, fmt("a pasta de apps nao mudou para %s: %s", p.texto.c_str(),
                                    descricao_atual().c_str()));
    // Folders, preference and registry must agree again before the failure
    // is shown: the old root stays the install root.
    bool em_ordem = true;
    if (preferencia_gravada) {
      try {
        std::lock_guard<std::mutex> guarda_prefs(_trava_das_preferencias);
        gravar_preferencias(prefs_antigas);
      } catch (const std::exception& volta) {
        em_ordem = false;
        registro_log::aviso(LOGGER, fmt("nao consegui restaurar a preferencia pasta_apps: %s", volta.what()));
      }
    }
    if (!devolver(feitas, diario)) em_ordem = false;
    // Whatever could not be put right is tried again at the next start.
    if (diario_gravado && em_ordem) apagar_diario();
    // A target disk too small for the apps is the user's to solve, and the
    // message says which disk it is; a full data disk is told by the caller.
    try {
      throw;
    } catch (const fs::filesystem_error& e) {
      if (plataforma::disco_cheio(e.code()) && (_dentro_de(p.apps_novo, e.path1()) || _dentro_de(p.apps_novo, e.path2()))) {
        throw ZavudivError(fmt(MSG_DESTINO_CHEIO, p.texto.c_str()));
      }
      throw;
    }
  }

  limpar_temporarios(p.atual / "temp", p.conhecidos);
  apagar_diario();
  registro_log::info(LOGGER, fmt("pasta de apps agora em %s (%zu movidos)", p.texto.c_str(), feitas.size()));
  return resultado(p.texto, feitas.size());
}

}  // namespace zavudiv::instalador
