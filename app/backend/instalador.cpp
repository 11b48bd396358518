// The install progress record, the current install and the cancel event.
#include "instalador.h"

#include <cmath>
#include <limits>
#include <thread>
#include <typeinfo>

#include "auth_client.h"
#include "catalogo.h"
#include "config.h"
#include "plataforma/arquivos.h"
#include "registro_log.h"
#include "relogio.h"

namespace zavudiv::instalador {

namespace {

std::mutex _lock;      // guards _atual only
ProgressoPtr _atual;   // current or last install; null before the first
std::atomic<bool> _cancelar{false};
bool _movendo = false;  // guarded by _lock: a move of the apps folder runs

}  // namespace

Progresso::Progresso(std::string app_id) : app_id_(std::move(app_id)), etapa_(ETAPA_PREPARANDO) {}

std::string Progresso::etapa() const {
  std::lock_guard<std::mutex> guarda(trava_);
  return etapa_;
}

void Progresso::definir_etapa(const std::string& etapa) {
  std::lock_guard<std::mutex> guarda(trava_);
  etapa_ = etapa;
}

std::optional<std::string> Progresso::erro() const {
  std::lock_guard<std::mutex> guarda(trava_);
  return erro_;
}

void Progresso::definir_erro(const std::string& mensagem) {
  std::lock_guard<std::mutex> guarda(trava_);
  erro_ = mensagem;
}

int Progresso::percentual() const {
  if (concluido.load()) return 100;
  const std::int64_t t = total.load();
  if (t <= 0) return 0;
  const std::int64_t f = feito.load();
  if (f <= 0) return 0;
  // feito * 100 could overflow for absurd sizes; long double keeps it exact
  // enough for a whole percentage.
  const long double p = std::floor(static_cast<long double>(f) * 100.0L / static_cast<long double>(t));
  return p >= 99.0L ? 99 : static_cast<int>(p);
}

Json Progresso::para_json() const {
  Json j = Json::object();
  j["app_id"] = app_id_;
  j["etapa"] = etapa();
  j["percentual"] = percentual();
  j["total"] = total.load();
  j["feito"] = feito.load();
  const auto e = erro();
  j["erro"] = e ? Json(*e) : Json(nullptr);
  j["concluido"] = concluido.load();
  j["cancelado"] = cancelado.load();
  return j;
}

bool _terminou(const ProgressoPtr& progresso) {
  return !progresso || progresso->concluido.load() || progresso->cancelado.load() ||
         progresso->erro().has_value();
}

ProgressoPtr em_andamento() {
  std::lock_guard<std::mutex> guarda(_lock);
  return _atual;
}

bool cancelar() {
  {
    std::lock_guard<std::mutex> guarda(_lock);
    if (_terminou(_atual)) return false;
  }
  _cancelar.store(true);
  return true;
}

bool _comecar_mudanca() {
  std::lock_guard<std::mutex> guarda(_lock);
  if (!_terminou(_atual)) return false;
  _movendo = true;
  return true;
}

void _terminar_mudanca() {
  std::lock_guard<std::mutex> guarda(_lock);
  _movendo = false;
}

bool _cancelamento_pedido() { return _cancelar.load(); }
void _pedir_cancelamento() { _cancelar.store(true); }
void _limpar_cancelamento() { _cancelar.store(false); }

void _checar_cancelamento() {
  if (_cancelar.load()) throw Cancelado();
}

std::int64_t _inteiro(const Json& valor) {
  if (valor.is_number_integer()) return valor.get<std::int64_t>();
  if (valor.is_number_float()) {
    const double d = valor.get<double>();
    if (!std::isfinite(d)) return 0;
    if (d >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return 0;
    if (d <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) return 0;
    return static_cast<std::int64_t>(d);  // toward zero, like int()
  }
  if (valor.is_string()) {
    const std::string& s = valor.get_ref<const std::string&>();
    try {
      std::size_t usados = 0;
      const long long n = std::stoll(s, &usados, 10);
      // Only a whole integer text counts ("12", " 12 "), not "12abc".
      for (std::size_t i = usados; i < s.size(); ++i) {
        if (s[i] != ' ' && s[i] != '\t') return 0;
      }
      return n;
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

std::int64_t _inteiro(const Json& objeto, const char* chave) {
  if (!objeto.is_object()) return 0;
  auto it = objeto.find(chave);
  if (it == objeto.end()) return 0;
  return _inteiro(*it);
}

namespace {

using registro_log::fmt;

std::string texto_de(const Json& objeto, const char* chave) {
  if (!objeto.is_object()) return "";
  auto it = objeto.find(chave);
  if (it == objeto.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

Json origem_de(const Json& app) {
  auto it = app.find("origem");
  if (it == app.end() || !it->is_object()) return Json::object();
  return *it;
}

// "partes" as an array, also when the catalog sends it as JSON text; text
// that is not JSON means one single download.
Json partes_de(const Json& app) {
  auto it = app.find("partes");
  if (it == app.end()) return Json::array();
  if (it->is_array()) return *it;
  if (it->is_string()) {
    Json lido = ler_json(it->get<std::string>(), false);
    if (!lido.is_discarded() && lido.is_array()) return lido;
  }
  return Json::array();
}

// The executable inside the new folder, or nullopt when the catalog names
// one that would lie outside it: the registry keeps this path and the
// launcher runs it.
std::optional<fs::path> executavel_em(const fs::path& pasta, const std::string& executavel) {
  if (executavel.empty()) return std::nullopt;
  const fs::path relativo = fs::path(executavel).lexically_normal();
  if (relativo.is_absolute() || relativo.empty() || *relativo.begin() == "..") return std::nullopt;
  return pasta / relativo;
}

// Deletes what it can and ignores the rest: these are work folders, and a
// leftover only costs room until the next install clears it.
void apagar_pasta(const fs::path& pasta) { plataforma::apagar_arvore(pasta); }

void apagar_arquivo(const fs::path& arquivo) {
  std::error_code erro;
  fs::remove(arquivo, erro);
}

bool acesso_negado(const std::error_code& codigo) {
  return codigo == std::errc::permission_denied || codigo == std::errc::operation_not_permitted ||
         codigo == std::errc::text_file_busy || codigo == std::errc::device_or_resource_busy;
}

}  // namespace

ProgressoPtr iniciar(const std::string& app_id) {
  // The id names a folder that is deleted whole later: only a plain path
  // component may ever reach the file system.
  if (!config::id_seguro(app_id)) throw ZavudivError(config::MSG_APP_NAO_ENCONTRADO);
  Json app = catalogo::buscar(app_id);
  if (texto_de(app, "estado") == catalogo::INDISPONIVEL) {
    const std::string motivo = texto_de(app, "indisponivel_motivo");
    throw ZavudivError(motivo.empty() ? MSG_INDISPONIVEL : motivo);
  }
  ProgressoPtr novo;
  {
    std::lock_guard<std::mutex> guarda(_lock);
    if (!_terminou(_atual)) throw ZavudivError(MSG_EM_ANDAMENTO);
    // The move carries the apps folder away and rewrites the registry; an
    // install in the middle of it would land in the old place.
    if (_movendo) throw ZavudivError(MSG_MUDANDO_PASTA);
    novo = std::make_shared<Progresso>(app_id);
    _atual = novo;
  }
  _cancelar.store(false);
  std::thread([app = std::move(app), novo] { _thread(app, novo); }).detach();
  return novo;
}

void _instalar(const Json& app, const ProgressoPtr& prog) {
  const std::string id = texto_de(app, "id");
  if (!config::id_seguro(id)) throw ZavudivError(config::MSG_APP_NAO_ENCONTRADO);
  const Json origem = origem_de(app);
  const std::string tipo = texto_de(origem, "tipo");

  _conferir_espaco(app);

  const fs::path temp = config::temp_dir();
  const fs::path trabalho = temp / (id + "-novo");
  const fs::path pacote = temp / (id + ".zip");
  const fs::path anterior = temp / (id + "-antigo");
  const fs::path pasta_do_app = config::dir_do_app(id);

  apagar_pasta(trabalho);
  fs::create_directories(trabalho);

  if (tipo == "pasta") {
    _copiar_pasta(catalogo::expandir(texto_de(origem, "caminho")), trabalho, *prog);
  } else if (tipo == "zip") {
    _extrair_zip(catalogo::expandir(texto_de(origem, "caminho")), trabalho, *prog);
  } else if (tipo == "url") {
    prog->definir_etapa(ETAPA_BAIXANDO);
    const std::string url = auth_client::url_do_pacote(texto_de(origem, "url"));
    const Json partes = partes_de(app);
    // Bytes left in temp are resumed only for this same url and version.
    const Json versao = app.contains("versao") ? app["versao"] : Json();
    if (!partes.empty()) {
      _baixar_em_partes(url, pacote, *prog, partes, versao);
    } else {
      _baixar(url, pacote, *prog, _inteiro(app, "tamanho_download"), 0, 0, versao);
    }
    // When the catalog gives the package's digest, a corrupted or foreign
    // file is dropped here instead of being resumed again and again.
    const std::string esperado = texto_de(app, "sha256");
    if (!esperado.empty()) {
      std::string minusculo = esperado;
      for (char& c : minusculo) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (_sha256_do_arquivo(pacote) != minusculo) {
        apagar_arquivo(pacote);
        throw ZavudivError(MSG_CORROMPIDO);
      }
    }
    try {
      _extrair_zip(pacote, trabalho, *prog);
    } catch (const PacoteInvalido&) {
      // A file that is not a zip would be resumed (and fail) forever.
      apagar_arquivo(pacote);
      throw;
    }
    if (const auto erro = _apagar_pacote(pacote)) throw fs::filesystem_error("apagar", pacote, erro);
  } else {
    const std::string motivo = texto_de(origem, "motivo");
    throw ZavudivError(motivo.empty() ? MSG_INDISPONIVEL : motivo);
  }

  const auto executavel = executavel_em(trabalho, texto_de(app, "executavel"));
  std::error_code erro;
  if (!executavel || !fs::is_regular_file(*executavel, erro)) throw ZavudivError(MSG_SEM_EXECUTAVEL);

  prog->definir_etapa(ETAPA_FINALIZANDO);
  // Nothing at the app's place is touched before the new folder is whole;
  // each rename stays within the install root, so each is one atomic step.
  apagar_pasta(anterior);
  const bool havia = fs::exists(pasta_do_app);
  if (havia) fs::rename(pasta_do_app, anterior);
  try {
    fs::rename(trabalho, pasta_do_app);
  } catch (...) {
    // Put the installed version back rather than leave no app at all.
    std::error_code volta;
    if (havia) fs::rename(anterior, pasta_do_app, volta);
    throw;
  }
  apagar_pasta(anterior);

  Json registro = config::ler_registro();
  auto versao = app.find("versao");
  registro[id] = Json{
      {"versao", versao == app.end() ? Json(nullptr) : *versao},
      {"caminho", (pasta_do_app / texto_de(app, "executavel")).string()},
      {"instalado_em", static_cast<std::int64_t>(std::floor(relogio::agora()))},
  };
  config::gravar_registro(registro);

  prog->definir_etapa(ETAPA_PRONTO);
  prog->concluido = true;
}

void _thread(const Json& app, const ProgressoPtr& prog) {
  const double inicio = relogio::agora();
  const std::string id = texto_de(app, "id");
  const auto versao = app.find("versao");
  const std::string versao_txt =
      versao == app.end() ? "None" : (versao->is_string() ? versao->get<std::string>() : versao->dump());
  registro_log::info(LOGGER, fmt("instalando %s (%s) | download %.0f MB, instalado %.0f MB", id.c_str(),
                                 versao_txt.c_str(), static_cast<double>(_inteiro(app, "tamanho_download")) / 1048576.0,
                                 static_cast<double>(_inteiro(app, "tamanho_bytes")) / 1048576.0));
  // The outcome is gathered first and shown only once the cancel event is
  // cleared, so that whoever sees the install end can start the next one
  // without this worker clearing that one's cancel request afterwards.
  bool foi_cancelado = false;
  std::optional<std::string> erro;
  try {
    _instalar(app, prog);
  } catch (const Cancelado&) {
    foi_cancelado = true;
    if (config::id_seguro(id)) {
      try {
        apagar_pasta(config::temp_dir() / (id + "-novo"));
      } catch (const std::exception&) {
      }
    }
  } catch (const ZavudivError& e) {
    erro = e.what();
  } catch (const std::system_error& e) {
    if (acesso_negado(e.code())) {
      erro = MSG_APP_ABERTO;
    } else {
      std::string descricao = e.code().message();
      if (descricao.empty()) descricao = e.what();
      erro = fmt("Falha ao gravar no disco: %s.", descricao.c_str());
    }
  } catch (const std::exception& e) {
    registro_log::erro(LOGGER, fmt("falha inesperada instalando %s", id.c_str()),
                       std::string(typeid(e).name()) + ": " + e.what());
    erro = MSG_GENERICA;
  } catch (...) {
    registro_log::erro(LOGGER, fmt("falha inesperada instalando %s", id.c_str()), "falha sem descricao");
    erro = MSG_GENERICA;
  }

  {
    std::lock_guard<std::mutex> guarda(_lock);
    // A newer install owns the event once it has replaced this record.
    if (_atual == prog || _atual == nullptr) _cancelar.store(false);
  }
  if (foi_cancelado) prog->cancelado = true;
  if (erro) prog->definir_erro(*erro);

  const double segundos = relogio::agora() - inicio;
  if (const auto erro = prog->erro()) {
    registro_log::aviso(LOGGER, fmt("%s falhou em %.0fs: %s", id.c_str(), segundos, erro->c_str()));
  } else if (prog->cancelado.load()) {
    registro_log::info(LOGGER, fmt("%s cancelado pelo usuario", id.c_str()));
  } else {
    registro_log::info(LOGGER, fmt("%s instalado em %.0fs", id.c_str(), segundos));
  }
}

}  // namespace zavudiv::instalador
