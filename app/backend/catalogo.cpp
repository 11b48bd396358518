#include "catalogo.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "auth_client.h"
#include "plataforma/caminho.h"
#include "plataforma/plataforma.h"
#include "registro_log.h"
#include "relogio.h"

namespace zavudiv::catalogo {

namespace {

constexpr const char* LOGGER = "zavudiv";

// The last list the account server returned, with the monotonic time taken
// before it was asked. The list is shared with callers and never changed
// after it is stored: a new answer replaces the pointer.
struct Memoria {
  double tempo = 0.0;
  std::shared_ptr<const Json> lista;
};

std::mutex _memoria_trava;
std::optional<Memoria> _memoria;
// Counts calls of esquecer_memoria. An answer that was asked for before the
// memory was dropped (for example before a sign-out or a sign-in as someone
// else) belongs to the old session and must not be kept.
std::uint64_t _geracao = 0;

// The question to the account server that is under way. When the memory runs
// out while the page is busy, every request would otherwise ask the server
// and rewrite the offline copy at the same time (64 at once under load, with
// answers held up for seconds); those that come while one is asking wait for
// its answer and share it. Only callers of the same generation share.
struct Pergunta {
  std::uint64_t geracao = 0;
  bool respondida = false;
  std::shared_ptr<const Json> lista;  // null: the server gave nothing usable
};
std::shared_ptr<Pergunta> _em_curso;
std::condition_variable _respondida;

std::mutex trava_local;
fs::path catalogo_local_de_teste;

const Json& vazio() {
  static const Json objeto = Json::object();
  return objeto;
}

// A member of an object, or null when `valor` is not an object or lacks it.
const Json& membro(const Json& valor, const char* chave) {
  static const Json nulo;
  if (!valor.is_object()) return nulo;
  auto it = valor.find(chave);
  return it == valor.end() ? nulo : *it;
}

std::string texto_ou_vazio(const Json& valor) { return valor.is_string() ? valor.get<std::string>() : std::string(); }

bool sem_valor(const Json& valor) { return valor.is_null() || (valor.is_string() && valor.get_ref<const std::string&>().empty()); }

// A regular file (or a link to one). A folder, a missing path or a path that
// cannot be examined (a drive that is not ready) all count as absent.
bool e_arquivo(const fs::path& caminho) {
  if (caminho.empty()) return false;
  std::error_code erro;
  return fs::is_regular_file(caminho, erro);
}

// The registry record of an app: an empty object when there is none, or when
// what is stored under the id is not a record.
const Json& registro_do_app(const std::string& app_id, const Json& registro) {
  if (app_id.empty() || !registro.is_object()) return vazio();
  auto it = registro.find(app_id);
  if (it == registro.end() || !it->is_object()) return vazio();
  return *it;
}

std::optional<fs::path> _procurar_instalacao_existente(const Json& app) {
  const Json& candidatos = membro(app, "instalacoes_existentes");
  auto testar = [](const Json& candidato) -> std::optional<fs::path> {
    if (!candidato.is_string()) return std::nullopt;
    fs::path caminho = expandir(candidato.get<std::string>());
    if (e_arquivo(caminho)) return caminho;
    return std::nullopt;
  };
  // A single path given as text is taken as a list of one.
  if (candidatos.is_string()) return testar(candidatos);
  if (!candidatos.is_array()) return std::nullopt;
  for (const Json& candidato : candidatos) {
    if (auto achado = testar(candidato)) return achado;
  }
  return std::nullopt;
}

std::optional<Json> pedir_ao_servidor() {
  std::optional<Json> lista;
  try {
    lista = auth_client::biblioteca_remota();
  } catch (const std::exception&) {
    // The client answers null for every network failure and refusal; anything
    // else it throws is an answer it could not make sense of. The stored
    // copies still serve. The text is not logged: it may quote the answer.
    registro_log::aviso(LOGGER, "biblioteca: resposta inesperada do servidor da conta; usando a copia guardada");
    return std::nullopt;
  }
  if (lista && !lista->is_array()) {
    registro_log::aviso(LOGGER, "biblioteca: o servidor da conta mandou uma lista que nao e uma lista; usando a copia guardada");
    return std::nullopt;
  }
  return lista;
}

void gravar_cache(const Json& lista) {
  try {
    Json conteudo = Json::object();
    conteudo["apps"] = lista;
    config::_gravar_json(catalogo_cache_path(), conteudo);
  } catch (const std::exception& e) {
    // The list is still served from memory; only the offline copy is older.
    registro_log::aviso(LOGGER, registro_log::fmt("biblioteca: nao consegui gravar o cache (%s)", e.what()));
  }
}

std::optional<Json> ler_cache() {
  try {
    return _do_arquivo(catalogo_cache_path());
  } catch (const std::exception&) {
    // Without a data folder there is no cache; the development file remains.
    return std::nullopt;
  }
}

}  // namespace

fs::path catalogo_cache_path() { return config::dados_dir() / "catalogo-cache.json"; }

fs::path catalogo_local_path() {
  {
    std::lock_guard<std::mutex> guarda(trava_local);
    if (!catalogo_local_de_teste.empty()) return catalogo_local_de_teste;
  }
  return config::raiz() / "catalogo.json";
}

void _usar_catalogo_local(const fs::path& caminho) {
  std::lock_guard<std::mutex> guarda(trava_local);
  catalogo_local_de_teste = caminho;
}

std::optional<Json> _do_arquivo(const fs::path& caminho) {
  Json valor = config::_ler_json(caminho, Json());
  if (valor.is_object()) {
    auto it = valor.find("apps");
    if (it == valor.end()) return std::nullopt;
    Json apps = std::move(*it);
    valor = std::move(apps);
  }
  if (!valor.is_array()) return std::nullopt;
  return valor;
}

namespace {

// Where the last list this thread got came from, for the route that just
// asked for it on the same thread (see `fonte_da_lista`).
thread_local Json fonte_desta_thread = Json{{"origem", "conta"}, {"desde", nullptr}};

void marcar_fonte(const char* origem, const Json& desde = Json()) {
  fonte_desta_thread = Json{{"origem", origem}, {"desde", desde}};
}

// When the kept copy was written, which is when the account server last
// answered, in seconds since the epoch; null when it cannot be read.
Json quando_foi_gravada(const fs::path& arquivo) {
  std::error_code erro;
  const auto quando = fs::last_write_time(arquivo, erro);
  if (erro) return Json();
  const auto sistema = std::chrono::file_clock::to_sys(quando);
  return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(sistema.time_since_epoch()).count());
}

}  // namespace

Json fonte_da_lista() { return fonte_desta_thread; }

std::shared_ptr<const Json> carregar_apps() {
  marcar_fonte("conta");
  const double t = relogio::monotonico();
  std::uint64_t geracao;
  std::shared_ptr<Pergunta> pergunta;
  bool minha = false;
  {
    std::unique_lock<std::mutex> guarda(_memoria_trava);
    if (_memoria && t - _memoria->tempo < SEGUNDOS_EM_MEMORIA) return _memoria->lista;
    geracao = _geracao;
    if (_em_curso && _em_curso->geracao == geracao) {
      pergunta = _em_curso;
      _respondida.wait(guarda, [&] { return pergunta->respondida; });
    } else {
      pergunta = std::make_shared<Pergunta>();
      pergunta->geracao = geracao;
      _em_curso = pergunta;
      minha = true;
    }
  }

  if (minha) {
    // Hands the answer to the callers that wait for it, and keeps it when the
    // session is still the one it was asked for. True when kept.
    auto responder = [&](std::shared_ptr<const Json> lista) {
      bool atual;
      {
        std::lock_guard<std::mutex> guarda(_memoria_trava);
        atual = geracao == _geracao;
        if (atual && lista) _memoria = Memoria{t, lista};
        pergunta->lista = std::move(lista);
        pergunta->respondida = true;
        if (_em_curso == pergunta) _em_curso.reset();
      }
      _respondida.notify_all();
      return atual;
    };
    std::shared_ptr<const Json> lista;
    try {
      // The server call may wait for up to its time-out: never under the lock.
      if (std::optional<Json> remota = pedir_ao_servidor()) lista = std::make_shared<const Json>(std::move(*remota));
    } catch (...) {
      responder(nullptr);  // nobody may wait for an answer that never comes
      throw;
    }
    if (responder(lista) && lista) gravar_cache(*lista);
  }
  if (pergunta->lista) return pergunta->lista;

  if (auto cache = ler_cache()) {
    marcar_fonte("copia", quando_foi_gravada(catalogo_cache_path()));
    return std::make_shared<const Json>(std::move(*cache));
  }
  if (auto local = _do_arquivo(catalogo_local_path())) {
    marcar_fonte("local");
    return std::make_shared<const Json>(std::move(*local));
  }
  registro_log::aviso(LOGGER, "biblioteca: sem resposta do servidor, sem cache e sem catalogo local");
  throw ZavudivError(MSG_SEM_BIBLIOTECA);
}

void esquecer_memoria() {
  std::lock_guard<std::mutex> guarda(_memoria_trava);
  _memoria.reset();
  ++_geracao;
}

fs::path expandir(const std::string& texto) {
  if (texto.empty()) return fs::path();

  std::string resultado;
  std::size_t inicio = 0;
  if (texto[0] == '~' && (texto.size() == 1 || texto[1] == '/' || texto[1] == fs::path::preferred_separator)) {
    resultado = plataforma::texto_do_caminho(plataforma::pasta_pessoal());
    inicio = 1;
  }

  // Windows-style %NAME%: one pass, values are not expanded again.
  for (std::size_t i = inicio; i < texto.size();) {
    if (texto[i] != '%') {
      resultado += texto[i++];
      continue;
    }
    std::size_t fim = texto.find('%', i + 1);
    if (fim == std::string::npos) {
      resultado.append(texto, i, std::string::npos);
      break;
    }
    const std::string nome = texto.substr(i + 1, fim - i - 1);
    std::optional<std::string> valor;
    if (!nome.empty()) valor = plataforma::variavel(nome.c_str());
    if (valor) {
      resultado += *valor;
    } else {
      resultado.append(texto, i, fim - i + 1);
    }
    i = fim + 1;
  }

  fs::path caminho = plataforma::caminho_do_texto(resultado);
  if (caminho.is_relative()) caminho = config::raiz() / caminho;
  return caminho;
}

std::optional<fs::path> executavel_instalado(const std::string& app_id, const Json& app, const Json& registro) {
  const Json& registro_app = registro_do_app(app_id, registro);
  const std::string gravado = texto_ou_vazio(membro(registro_app, "caminho"));
  if (!gravado.empty() && e_arquivo(plataforma::caminho_do_texto(gravado))) return plataforma::caminho_do_texto(gravado);
  return _procurar_instalacao_existente(app);
}

Json estado_do_app(const Json& app, const Json& registro) {
  const Json& entrada = app.is_object() ? app : vazio();
  const std::string app_id = texto_ou_vazio(membro(entrada, "id"));
  const Json& registro_app = registro_do_app(app_id, registro);
  const std::optional<fs::path> executavel = executavel_instalado(app_id, entrada, registro);

  const Json& origem = membro(entrada, "origem");
  const Json& tipo = membro(origem, "tipo");
  const bool tem_caminho_gravado = !texto_ou_vazio(membro(registro_app, "caminho")).empty();

  const Json& versao_do_catalogo = membro(entrada, "versao");
  const Json& versao_gravada = membro(registro_app, "versao");
  const Json& versao_do_registro = sem_valor(versao_gravada) ? versao_do_catalogo : versao_gravada;

  const char* estado;
  bool e_externo = false;
  if (executavel && tem_caminho_gravado) {
    estado = versao_do_registro == versao_do_catalogo ? INSTALADO : ATUALIZACAO;
  } else if (executavel) {
    estado = INSTALADO;
    e_externo = true;
  } else if (sem_valor(tipo) || tipo == INDISPONIVEL) {
    estado = INDISPONIVEL;
  } else {
    estado = DISPONIVEL;
  }

  // Only a text can be shown as a reason; anything else reads as none.
  const Json& motivo = membro(origem, "motivo");

  Json resultado = entrada;
  resultado["estado"] = estado;
  resultado["versao_instalada"] = membro(registro_app, "versao");
  resultado["caminho"] = executavel ? Json(plataforma::texto_do_caminho(*executavel)) : Json();
  resultado["externo"] = e_externo;
  resultado["indisponivel_motivo"] = motivo.is_string() ? motivo : Json();
  return resultado;
}

bool externo(const Json& app) {
  if (!app.is_object()) return false;
  const auto it = app.find("externo");
  return it != app.end() && it->is_boolean() && it->get<bool>();
}

Json biblioteca() {
  const Json registro = config::ler_registro();
  const std::shared_ptr<const Json> lista = carregar_apps();
  Json resultado = Json::array();
  for (const Json& app : *lista) resultado.push_back(estado_do_app(app, registro));
  return resultado;
}

Json buscar(const std::string& app_id) {
  const Json registro = config::ler_registro();
  const std::shared_ptr<const Json> lista = carregar_apps();
  if (!app_id.empty()) {
    for (const Json& app : *lista) {
      const Json& id = membro(app, "id");
      if (id.is_string() && id.get_ref<const std::string&>() == app_id) return estado_do_app(app, registro);
    }
  }
  throw ZavudivError(config::MSG_APP_NAO_ENCONTRADO);
}

Json so_no_registro(const Json& apps, const Json& registro) {
  Json resultado = Json::array();
  if (!registro.is_object()) return resultado;
  std::set<std::string> listados;
  if (apps.is_array()) {
    for (const Json& app : apps) {
      const Json& id = membro(app, "id");
      if (id.is_string()) listados.insert(id.get<std::string>());
    }
  }
  for (auto it = registro.begin(); it != registro.end(); ++it) {
    if (!it->is_object() || listados.count(it.key()) || !config::id_seguro(it.key())) continue;
    const Json& caminho = membro(*it, "caminho");
    const Json& versao = membro(*it, "versao");
    const Json& instalado_em = membro(*it, "instalado_em");
    const Json& nome = membro(*it, "nome");
    resultado.push_back(Json{{"id", it.key()},
                             {"nome", nome.is_string() && !nome.get_ref<const std::string&>().empty() ? nome : Json()},
                             {"versao", versao.is_string() ? versao : Json()},
                             {"caminho", caminho.is_string() ? caminho : Json()},
                             {"instalado_em", instalado_em.is_number() ? instalado_em : Json()}});
  }
  return resultado;
}

std::optional<Json> registro_do_instalado(const std::string& app_id) {
  if (!config::id_seguro(app_id)) return std::nullopt;
  const Json registro = config::ler_registro();
  auto it = registro.find(app_id);
  if (it == registro.end() || !it->is_object()) return std::nullopt;
  return *it;
}

}  // namespace zavudiv::catalogo
