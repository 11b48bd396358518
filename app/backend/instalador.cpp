// The install progress record, the current install and the cancel event.
#include "instalador.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <vector>
#include <thread>
#include <typeinfo>

#include "auth_client.h"
#include "catalogo.h"
#include "config.h"
#include "config_protecao.h"
#include "plataforma/caminho.h"
#include "plataforma/arquivos.h"
#include "plataforma/erros.h"
#include "plataforma/plataforma.h"
#include "registro_log.h"
#include "relogio.h"

namespace zavudiv::instalador {

namespace {

std::mutex _lock;      // guards _atual only
ProgressoPtr _atual;   // current or last install; null before the first
std::atomic<bool> _cancelar{false};
bool _movendo = false;  // guarded by _lock: a move of the apps folder runs
std::string _removendo;  // guarded by _lock: the app being removed, if any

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
  // One reading of the end for the whole record: read twice, a poll taken as
  // the install ends could say "concluido" with 99% (or 100% before the end).
  // The end is set after the last stage, so the stage read after it agrees.
  const bool fim = concluido.load();
  Json j = Json::object();
  j["app_id"] = app_id_;
  j["etapa"] = etapa();
  j["percentual"] = fim ? 100 : std::min(percentual(), 99);
  j["total"] = total.load();
  j["feito"] = feito.load();
  const auto e = erro();
  j["erro"] = e ? Json(*e) : Json(nullptr);
  j["concluido"] = fim;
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
  // Set under the lock that the worker takes to clear it at its end, so a
  // request meant for an install that has just ended can never outlive it
  // and stop the next one.
  std::lock_guard<std::mutex> guarda(_lock);
  if (_terminou(_atual)) return false;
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

bool _comecar_remocao(const std::string& app_id) {
  std::lock_guard<std::mutex> guarda(_lock);
  if (!_terminou(_atual) && _atual->app_id() == app_id) return false;
  _removendo = app_id;
  return true;
}

void _terminar_remocao() {
  std::lock_guard<std::mutex> guarda(_lock);
  _removendo.clear();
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

std::int64_t _somar_tamanhos(std::int64_t a, std::int64_t b) {
  std::int64_t soma = 0;
  if (__builtin_add_overflow(a, b, &soma)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return soma;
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

// The executable inside the new folder, or nullopt when the catalog names
// one that would lie outside it: the registry keeps this path and the
// launcher runs it.
std::optional<fs::path> executavel_em(const fs::path& pasta, const std::string& executavel) {
  if (executavel.empty()) return std::nullopt;
  const fs::path relativo = plataforma::caminho_do_texto(executavel).lexically_normal();
  if (relativo.is_absolute() || relativo.empty() || *relativo.begin() == "..") return std::nullopt;
  return pasta / relativo;
}

// Deletes what it can and ignores the rest: these are work folders, and a
// leftover only costs room until the next install clears it.
// A work folder takes its record along: the record describes that folder.
void apagar_pasta(const fs::path& pasta) {
  plataforma::apagar_arvore(pasta);
  const std::string nome = pasta.filename().string();
  const std::string sufixo = SUFIXO_TRABALHO;
  if (nome.size() > sufixo.size() && nome.compare(nome.size() - sufixo.size(), sufixo.size(), sufixo) == 0) {
    std::error_code e;
    if (!fs::exists(fs::symlink_status(pasta, e))) fs::remove(plataforma::com_sufixo(pasta, SUFIXO_NOTA_DO_TRABALHO), e);
  }
}

bool disco_cheio(const std::error_code& codigo) { return plataforma::disco_cheio(codigo); }

// A disk that filled up during an install must not stay full of it: the
// work folder, the package with its parts and join file all go, wherever the
// failure came (download, join, extraction, swap, registry). Resuming would
// save a download, but would keep the user's disk full until the next try;
// the next install starts again from zero, once there is room.
void sem_sobras_no_disco_cheio(const std::string& id) {
  if (!config::id_seguro(id)) return;
  try {
    const fs::path temp = config::temp_dir();
    apagar_pasta(temp / (id + SUFIXO_TRABALHO));
    _apagar_pacote(temp / (id + SUFIXO_PACOTE));
    // The ranges of an update by pieces, which the full disk cut short.
    std::error_code erro;
    fs::remove(temp / (id + SUFIXO_PACOTE + ".faixa"), erro);
  } catch (const std::exception&) {
  }
}

bool acesso_negado(const std::error_code& codigo) {
  return codigo == std::errc::permission_denied || codigo == std::errc::operation_not_permitted ||
         codigo == std::errc::text_file_busy || codigo == std::errc::device_or_resource_busy;
}

}  // namespace

namespace {

// The refusals that depend on what runs now. Called with _lock held.
void conferir_o_que_roda(const std::string& app_id) {
  if (!_terminou(_atual)) throw ZavudivError(MSG_EM_ANDAMENTO);
  // The move carries the apps folder away and rewrites the registry; an
  // install in the middle of it would land in the old place.
  if (_movendo) throw ZavudivError(MSG_MUDANDO_PASTA);
  // Its folder is being deleted; the install would be half undone.
  if (!_removendo.empty() && _removendo == app_id) throw ZavudivError(MSG_REMOVENDO);
}

}  // namespace

Json conferir_inicio(const std::string& app_id) {
  // The id names a folder that is deleted whole later: only a plain path
  // component may ever reach the file system.
  if (!config::id_seguro(app_id)) throw ZavudivError(config::MSG_APP_NAO_ENCONTRADO);
  Json app = catalogo::buscar(app_id);
  if (texto_de(app, "estado") == catalogo::INDISPONIVEL) {
    const std::string motivo = texto_de(app, "indisponivel_motivo");
    throw ZavudivError(motivo.empty() ? MSG_INDISPONIVEL : motivo);
  }
  std::lock_guard<std::mutex> guarda(_lock);
  conferir_o_que_roda(app_id);
  return app;
}

namespace {

// Starts the install worker on `app`, whose checks have passed.
ProgressoPtr comecar(Json app, const std::string& app_id) {
  ProgressoPtr novo;
  {
    std::lock_guard<std::mutex> guarda(_lock);
    // Again under the lock that starts it: another request may have started
    // an install, a move or a removal since.
    conferir_o_que_roda(app_id);
    novo = std::make_shared<Progresso>(app_id);
    _atual = novo;
    // Cleared together with the new record: a cancel of this install that
    // comes right after must not be wiped out.
    _cancelar.store(false);
  }
  std::thread([app = std::move(app), novo] { _thread(app, novo); }).detach();
  return novo;
}

}  // namespace

ProgressoPtr iniciar(const std::string& app_id) { return comecar(conferir_inicio(app_id), app_id); }

ProgressoPtr reparar(const std::string& app_id) {
  return comecar(_app_para_reparo(app_id, conferir_inicio(app_id)), app_id);
}

Json _partes(const Json& app) {
  auto it = app.find("partes");
  if (it == app.end()) return Json::array();
  if (it->is_array()) return *it;
  if (it->is_string()) {
    Json lido = ler_json(it->get<std::string>(), false);
    if (!lido.is_discarded() && lido.is_array()) return lido;
  }
  return Json::array();
}

void _instalar(const Json& app, const ProgressoPtr& prog) {
  const std::string id = texto_de(app, "id");
  if (!config::id_seguro(id)) throw ZavudivError(config::MSG_APP_NAO_ENCONTRADO);
  const Json origem = origem_de(app);
  const std::string tipo = texto_de(origem, "tipo");

  // Nothing is fetched or written into an install root that another account
  // could change, nor over a folder of the user's that carries the app's name.
  config::conferir_raiz_protegida();
  _conferir_lugar_do_app(id, texto_de(app, "executavel"));

  _conferir_espaco(app);

  const fs::path temp = config::temp_dir();
  const fs::path trabalho = temp / (id + SUFIXO_TRABALHO);
  const fs::path pacote = temp / (id + SUFIXO_PACOTE);

  // An update assembled from the installed files keeps what an interrupted
  // attempt left in the work folder: each file there is taken only when it
  // holds its entry's exact bytes.
  const bool reparo = app.value("_reparar", false);
  const bool por_faixas = tipo == "url" && _pode_montar_por_faixas(app);
  if (tipo == "url" && !texto_de(app, "sha256").empty()) {
    // A digest covers the package's bytes as a whole; ranges fetch only
    // some of them, so nothing they bring could be checked against it.
    registro_log::info(LOGGER, fmt("%s: o catalogo da o sha256 do pacote; baixando o pacote inteiro para conferi-lo",
                                   id.c_str()));
  }
  _preparar_trabalho(trabalho, por_faixas);

  // The archive is checked against what it declares, then extracted. What
  // it holds is refused as a whole: the downloaded package goes with it, so
  // that the next install fetches a fresh one instead of failing on the
  // same bytes; a local archive is the user's file and stays.
  auto extrair = [&](const fs::path& arquivo, bool baixado) {
    try {
      _conferir_espaco_do_pacote(app, _tamanho_declarado(arquivo));
      _extrair_zip(arquivo, trabalho, *prog);
    } catch (const PacoteInvalido& e) {
      registro_log::aviso(LOGGER, fmt("%s: pacote recusado: %s", id.c_str(), e.what()));
      apagar_pasta(trabalho);
      if (baixado) _apagar_pacote(pacote);
      throw ZavudivError(MSG_CORROMPIDO);
    } catch (const ZavudivError&) {
      apagar_pasta(trabalho);
      if (baixado) _apagar_pacote(pacote);
      throw;
    } catch (const std::system_error& e) {
      // A full disk must not stay full of this install's leftovers.
      if (disco_cheio(e.code())) {
        apagar_pasta(trabalho);
        if (baixado) _apagar_pacote(pacote);
      }
      throw;
    }
  };

  if (tipo == "pasta") {
    try {
      _copiar_pasta(catalogo::expandir(texto_de(origem, "caminho")), trabalho, *prog);
    } catch (const std::system_error& e) {
      if (disco_cheio(e.code())) apagar_pasta(trabalho);
      throw;
    }
  } else if (tipo == "zip") {
    extrair(catalogo::expandir(texto_de(origem, "caminho")), false);
  } else if (tipo == "url") {
    prog->definir_etapa(ETAPA_BAIXANDO);
    // A repair's address comes from the registry: the token goes along only
    // to a host the current catalog names.
    const std::string url = reparo && app.value("_sem_token", false) ? texto_de(origem, "url")
                                                           : auth_client::url_do_pacote(texto_de(origem, "url"));
    if (por_faixas) {
      registro_log::info(LOGGER, fmt("%s: sem sha256 no catalogo; tentando montar por trechos", id.c_str()));
    }
    const bool montado =
        por_faixas && _montar_por_faixas(app, url, config::dir_do_app(id), trabalho, *prog, reparo);
    if (por_faixas && !montado) {
      // The shortcut could not be trusted: the whole package, from a clean
      // work folder.
      _preparar_trabalho(trabalho, false);
      prog->definir_etapa(ETAPA_BAIXANDO);
    }
    if (!montado) {
      const Json partes = _partes(app);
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
          apagar_pasta(trabalho);
          _apagar_pacote(pacote);
          throw ZavudivError(MSG_CORROMPIDO);
        }
      }
      extrair(pacote, true);
      if (const auto erro = _apagar_pacote(pacote)) throw fs::filesystem_error("apagar", pacote, erro);
    }
  } else {
    const std::string motivo = texto_de(origem, "motivo");
    throw ZavudivError(motivo.empty() ? MSG_INDISPONIVEL : motivo);
  }

  // A repair looks for the executable where it will run from: the installed
  // folder keeps every entry that was not damaged.
  std::error_code erro;
  if (!reparo) {
    const auto executavel = executavel_em(trabalho, texto_de(app, "executavel"));
    if (!executavel || !fs::is_regular_file(*executavel, erro)) throw ZavudivError(MSG_SEM_EXECUTAVEL);
  }

  prog->definir_etapa(ETAPA_FINALIZANDO);
  // Again just before the swap: the download may have taken long enough for
  // the user to put something there.
  _conferir_lugar_do_app(id, texto_de(app, "executavel"));
  auto versao = app.find("versao");
  Json entrada{
      {"versao", versao == app.end() ? Json(nullptr) : *versao},
      {"caminho", plataforma::texto_do_caminho(config::dir_do_app(id) / plataforma::caminho_do_texto(texto_de(app, "executavel")))},
      {"instalado_em", static_cast<std::int64_t>(std::floor(relogio::agora()))},
  };
  // The name the app had when installed: once the account stops listing
  // it, this is all that still says what the folder is.
  const std::string nome = texto_de(app, "nome");
  if (!nome.empty()) entrada["nome"] = nome;
  // How it runs, so that it can still be opened from its record then.
  for (const char* chave : {"tipo", "interpretador"}) {
    const std::string valor = texto_de(app, chave);
    if (!valor.empty()) entrada[chave] = valor;
  }
  if (auto porta = app.find("porta"); porta != app.end() && (porta->is_number() || porta->is_string())) {
    entrada["porta"] = *porta;
  }
  // Where this version's package is, so that its files can be verified and
  // repaired later even once the catalog offers another version.
  if (const Json pacote_do_app = _pacote_do_registro(app); !pacote_do_app.is_null()) entrada["pacote"] = pacote_do_app;
  if (reparo) {
    // The package's own entries go back in place one by one; whatever the
    // package did not ship (the app's links, pipes, sockets, its data) is
    // left exactly as it is.
    const fs::path pasta_do_app = config::dir_do_app(id);
    _repor_no_lugar(pasta_do_app, trabalho);
    const auto no_lugar = executavel_em(pasta_do_app, texto_de(app, "executavel"));
    if (!no_lugar || !fs::is_regular_file(fs::symlink_status(*no_lugar, erro))) throw ZavudivError(MSG_SEM_EXECUTAVEL);
    config::alterar_registro([&](Json& registro) { registro[id] = entrada; });
    apagar_pasta(trabalho);
  } else {
    _colocar_no_lugar(id, trabalho, entrada);
  }

  prog->definir_etapa(ETAPA_PRONTO);
  prog->concluido = true;
}

void _colocar_no_lugar(const std::string& id, const fs::path& trabalho, const Json& entrada) {
  const fs::path temp = config::temp_dir();
  const fs::path anterior = temp / (id + SUFIXO_ANTERIOR);
  const fs::path diario = temp / (id + SUFIXO_DIARIO);
  const fs::path pasta_do_app = config::dir_do_app(id);

  // Only a folder of ours goes to the app's place: a link put under the
  // work folder's name would make the app's place lead elsewhere.
  std::error_code estado_erro;
  if (!fs::is_directory(fs::symlink_status(trabalho, estado_erro))) throw ZavudivError(MSG_TRABALHO_SUMIU);
  // The note names the new folder by its identity, which a rename keeps:
  // after a kill, the start-up finds out whether the app's place already
  // holds it, and gives the registry the record that matches the folder.
  const auto nova = plataforma::identidade(trabalho);
  if (!nova) throw fs::filesystem_error("identidade", trabalho, std::make_error_code(std::errc::io_error));
  apagar_pasta(anterior);
  // The installed folder's identity too: whatever ends up under the previous
  // folder's name is deleted later only when it is that folder.
  Json nota{{"identidade", *nova}, {"registro", entrada}};
  if (auto atual = plataforma::identidade(pasta_do_app)) nota["anterior"] = *atual;
  plataforma::gravar_arquivo_atomico(diario, texto_guardado(nota));
  auto sem_diario = [&] {
    std::error_code e;
    fs::remove(diario, e);
  };

  std::error_code erro;
  const bool havia = fs::exists(fs::symlink_status(pasta_do_app, erro));
  // Where the exchange is offered, the app's place never stands empty.
  bool trocou = false;
  try {
    if (havia) {
      trocou = plataforma::trocar_pastas(trabalho, pasta_do_app);
      if (trocou) {
        // The old version now sits under the work folder's name.
        try {
          plataforma::renomear(trabalho, anterior);
        } catch (const std::exception&) {
          apagar_pasta(trabalho);
        }
      } else {
        plataforma::renomear(pasta_do_app, anterior);
        try {
          plataforma::renomear(trabalho, pasta_do_app);
        } catch (...) {
          // Put the installed version back rather than leave no app at all.
          try {
            plataforma::renomear(anterior, pasta_do_app);
          } catch (const std::exception&) {
          }
          throw;
        }
      }
    } else {
      plataforma::renomear(trabalho, pasta_do_app);
    }
  } catch (...) {
    sem_diario();
    throw;
  }

  try {
    config::alterar_registro([&](Json& registro) { registro[id] = entrada; });
  } catch (...) {
    // The registry still names the installed version: the folder goes back
    // to it, so that both keep telling the same story. Should that fail too,
    // the note stays and the next start gives the registry the new record.
    try {
      if (havia) {
        if (!plataforma::trocar_pastas(anterior, pasta_do_app)) {
          plataforma::renomear(pasta_do_app, trabalho);
          plataforma::renomear(anterior, pasta_do_app);
        }
      } else {
        plataforma::renomear(pasta_do_app, trabalho);
      }
      // The installed version is back in place; the new one, now under the
      // work or the previous folder's name, is of no further use and would
      // only hold the space (the next install extracts afresh). The note
      // goes last: until then it vouches for what is being deleted.
      apagar_pasta(anterior);
      apagar_pasta(trabalho);
      sem_diario();
    } catch (const std::exception& e) {
      registro_log::aviso(LOGGER, fmt("%s: nao consegui desfazer a troca: %s", id.c_str(), e.what()));
    }
    throw;
  }
  apagar_pasta(anterior);
  apagar_pasta(trabalho);
  sem_diario();
  // The work folder is the app's folder now: its record has served.
  std::error_code e;
  fs::remove(plataforma::com_sufixo(trabalho, SUFIXO_NOTA_DO_TRABALHO), e);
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
        apagar_pasta(config::temp_dir() / (id + SUFIXO_TRABALHO));
      } catch (const std::exception&) {
      }
    }
  } catch (const ZavudivError& e) {
    erro = e.what();
  } catch (const std::system_error& e) {
    if (disco_cheio(e.code())) sem_sobras_no_disco_cheio(id);
    if (acesso_negado(e.code())) {
      erro = MSG_APP_ABERTO;
    } else if (e.code() == std::errc::filename_too_long) {
      // The system's own words ("File name too long") would blame the user.
      erro = MSG_NOME_LONGO_DEMAIS;
    } else {
      std::string descricao = e.code().message();
      if (descricao.empty()) descricao = e.what();
      erro = fmt("Falha ao gravar no disco: %s.", descricao.c_str());
    }
  } catch (const std::exception& e) {
    registro_log::erro(LOGGER, fmt("falha inesperada instalando %s", id.c_str()),
                       registro_log::tipo_de(e) + ": " + e.what());
    erro = MSG_GENERICA;
  } catch (...) {
    registro_log::erro(LOGGER, fmt("falha inesperada instalando %s", id.c_str()), "falha sem descricao");
    erro = MSG_GENERICA;
  }

  {
    std::lock_guard<std::mutex> guarda(_lock);
    // A newer install owns the event once it has replaced this record.
    if (_atual == prog || _atual == nullptr) _cancelar.store(false);
    // Shown under the same lock, so that no cancel can slip in between the
    // clearing and the end and be left set for nobody.
    if (foi_cancelado) prog->cancelado = true;
    if (erro) prog->definir_erro(*erro);
  }

  const double segundos = relogio::agora() - inicio;
  if (const auto erro = prog->erro()) {
    registro_log::aviso(LOGGER, fmt("%s falhou em %.0fs: %s", id.c_str(), segundos, erro->c_str()));
  } else if (prog->cancelado.load()) {
    registro_log::info(LOGGER, fmt("%s cancelado pelo usuario", id.c_str()));
  } else {
    registro_log::info(LOGGER, fmt("%s instalado em %.0fs", id.c_str(), segundos));
  }
}

namespace {

bool termina_com(const std::string& texto, const std::string& fim) {
  return texto.size() > fim.size() && texto.compare(texto.size() - fim.size(), fim.size(), fim) == 0;
}

// The app id in front of `sufixo`, when `nome` is one of the program's names
// for that kind of entry.
std::optional<std::string> id_antes_de(const std::string& nome, const std::string& sufixo) {
  if (!termina_com(nome, sufixo)) return std::nullopt;
  std::string id = nome.substr(0, nome.size() - sufixo.size());
  if (!config::id_seguro(id)) return std::nullopt;
  return id;
}

// A package ("<id>.zip") or a file kept beside one ("<id>.zip.p01",
// "<id>.zip.juntando", ...).
bool nome_de_pacote(const std::string& nome) {
  const std::string sufixo = SUFIXO_PACOTE;
  if (id_antes_de(nome, sufixo)) return true;
  for (std::size_t pos = nome.find(sufixo); pos != std::string::npos; pos = nome.find(sufixo, pos + 1)) {
    const std::size_t depois = pos + sufixo.size();
    if (depois < nome.size() && nome[depois] == '.' && pos > 0 && config::id_seguro(nome.substr(0, pos))) return true;
  }
  return false;
}

// "<id>.troca.XXXXXX.tmp": the temporary file of a swap note's atomic write.
bool nota_pela_metade(const std::string& nome) {
  const std::string meio = std::string(SUFIXO_DIARIO) + ".";
  const std::string fim = ".tmp";
  const std::size_t pos = nome.rfind(meio);
  if (pos == std::string::npos || !config::id_seguro(nome.substr(0, pos))) return false;
  const std::string resto = nome.substr(pos + meio.size());
  if (resto.size() != 6 + fim.size() || !termina_com(resto, fim)) return false;
  for (std::size_t i = 0; i < 6; ++i) {
    if (!std::isalnum(static_cast<unsigned char>(resto[i]))) return false;
  }
  return true;
}

bool tem_registro(const std::string& id) {
  const Json registro = config::_ler_json(config::registro_path(), Json::object());
  return registro.is_object() && registro.contains(id);
}

std::vector<fs::path> entradas_de(const fs::path& pasta) {
  std::vector<fs::path> nomes;
  std::error_code erro;
  for (fs::directory_iterator it(pasta, erro), fim; !erro && it != fim; it.increment(erro)) {
    nomes.push_back(it->path());
  }
  return nomes;
}

// The app id of a package or of a file kept beside one.
std::optional<std::string> id_do_pacote(const std::string& nome) {
  const std::string sufixo = SUFIXO_PACOTE;
  if (auto id = id_antes_de(nome, sufixo)) return id;
  for (std::size_t pos = nome.find(sufixo); pos != std::string::npos; pos = nome.find(sufixo, pos + 1)) {
    const std::size_t depois = pos + sufixo.size();
    if (depois < nome.size() && nome[depois] == '.' && pos > 0 && config::id_seguro(nome.substr(0, pos))) {
      return nome.substr(0, pos);
    }
  }
  return std::nullopt;
}

// True when the program recorded `trabalho` as a work folder of an earlier
// run and it is still that very folder.
bool trabalho_anotado_de_outra_execucao(const fs::path& trabalho) {
  const Json nota = config::_ler_json(plataforma::com_sufixo(trabalho, SUFIXO_NOTA_DO_TRABALHO), Json());
  if (!nota.is_object()) return false;
  const std::string identidade = texto_de(nota, "identidade");
  if (identidade.empty() || plataforma::identidade(trabalho) != identidade) return false;
  return texto_de(nota, "execucao") != _execucao();
}

}  // namespace

const std::string& _execucao() {
  static const std::string id = [] {
    unsigned char bytes[8];
    plataforma::bytes_aleatorios(bytes, sizeof bytes);
    static const char* const HEX = "0123456789abcdef";
    std::string texto;
    for (unsigned char b : bytes) {
      texto += HEX[b >> 4];
      texto += HEX[b & 15];
    }
    return texto;
  }();
  return id;
}

void _anotar_trabalho(const fs::path& trabalho) {
  const auto identidade = plataforma::identidade(trabalho);
  if (!identidade) throw fs::filesystem_error("identidade", trabalho, std::make_error_code(std::errc::io_error));
  plataforma::gravar_arquivo_atomico(plataforma::com_sufixo(trabalho, SUFIXO_NOTA_DO_TRABALHO),
                                     Json{{"execucao", _execucao()}, {"identidade", *identidade}}.dump());
}

namespace {

// True when `trabalho` is the very folder the program recorded as its work
// folder (by any run): a folder put there by someone else has another
// identity, or no record at all.
bool trabalho_anotado(const fs::path& trabalho) {
  const Json nota = config::_ler_json(plataforma::com_sufixo(trabalho, SUFIXO_NOTA_DO_TRABALHO), Json());
  if (!nota.is_object()) return false;
  const std::string identidade = texto_de(nota, "identidade");
  return !identidade.empty() && plataforma::identidade(trabalho) == identidade;
}

// Removes from a kept work folder whatever is not a plain folder or a plain
// file with one name: links (to files or to folders), pipes, sockets, and
// files that share their data with another name. None of them is written by
// the program, and each could carry a later write elsewhere. Never follows
// a link: each entry is looked at as itself.
void tirar_o_que_nao_e_nosso(const fs::path& pasta) {
  std::error_code erro;
  std::vector<fs::path> nomes;
  for (fs::directory_iterator it(pasta, erro), fim; !erro && it != fim; it.increment(erro)) nomes.push_back(it->path());
  if (erro) throw fs::filesystem_error("directory_iterator", pasta, erro);
  for (const fs::path& p : nomes) {
    const fs::file_status estado = fs::symlink_status(p, erro);
    if (erro) throw fs::filesystem_error("status", p, erro);
    if (fs::is_directory(estado)) {
      tirar_o_que_nao_e_nosso(p);
    } else if (!fs::is_regular_file(estado) || fs::hard_link_count(p, erro) != 1 || erro) {
      fs::remove(p);
    }
  }
}

}  // namespace

void _preparar_trabalho(const fs::path& trabalho, bool manter_conteudo) {
  std::error_code erro;
  const fs::file_status estado = fs::symlink_status(trabalho, erro);
  // Kept only when it is a real folder the program made: a link there is
  // removed as a link (apagar_arvore never walks through one), and so is a
  // folder the program never recorded.
  if (!manter_conteudo || !fs::is_directory(estado) || !trabalho_anotado(trabalho)) apagar_pasta(trabalho);
  fs::create_directories(trabalho.parent_path());
  fs::create_directory(trabalho, erro);
  if (erro && erro != std::errc::file_exists) throw fs::filesystem_error("create_directory", trabalho, erro);
  // Something may have taken the name between the deletion and the
  // creation: the install stops rather than write through it.
  if (!fs::is_directory(fs::symlink_status(trabalho, erro))) {
    throw fs::filesystem_error("create_directory", trabalho, std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  tirar_o_que_nao_e_nosso(trabalho);
  _anotar_trabalho(trabalho);
}

void _criar_pastas_sem_links(const fs::path& base, const fs::path& pasta) {
  const fs::path relativo = pasta.lexically_relative(base);
  if (relativo.empty() || *relativo.begin() == "..") {
    throw fs::filesystem_error("create_directory", pasta, std::make_error_code(std::errc::invalid_argument));
  }
  std::vector<fs::path> passos{base};
  fs::path atual = base;
  for (const fs::path& parte : relativo) {
    if (parte == ".") continue;
    atual /= parte;
    passos.push_back(atual);
  }
  for (const fs::path& p : passos) {
    std::error_code erro;
    const fs::file_status estado = fs::symlink_status(p, erro);
    // symlink_status: a link to a folder is a link here, never a folder.
    if (fs::is_directory(estado)) continue;
    // A link, a file or a pipe where the package has a folder: removed as
    // what it is, and a real folder made in its place.
    if (fs::exists(estado)) fs::remove(p);
    fs::create_directory(p);
    if (!fs::is_directory(fs::symlink_status(p, erro))) {
      throw fs::filesystem_error("create_directory", p, std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
  }
}

void _repor_no_lugar(const fs::path& instalado, const fs::path& trabalho) {
  _criar_pastas_sem_links(instalado.parent_path(), instalado);
  std::function<void(const fs::path&)> repor = [&](const fs::path& pasta) {
    std::error_code erro;
    std::vector<fs::path> nomes;
    for (fs::directory_iterator it(pasta, erro), fim; !erro && it != fim; it.increment(erro)) nomes.push_back(it->path());
    if (erro) throw fs::filesystem_error("directory_iterator", pasta, erro);
    for (const fs::path& p : nomes) {
      _checar_cancelamento();
      const fs::path alvo = instalado / p.lexically_relative(trabalho);
      const fs::file_status estado = fs::symlink_status(p, erro);
      if (fs::is_directory(estado)) {
        _criar_pastas_sem_links(instalado, alvo);
        repor(p);
      } else if (fs::is_regular_file(estado)) {
        _criar_pastas_sem_links(instalado, alvo.parent_path());
        // A folder where the package has a file gives way; a link or a file
        // there is replaced by the rename itself, which never follows it.
        if (fs::is_directory(fs::symlink_status(alvo, erro))) plataforma::apagar_arvore(alvo);
        try {
          plataforma::renomear(p, alvo);
        } catch (const fs::filesystem_error&) {
          // Windows renames nothing over an existing file: the damaged one
          // (or a link, removed as itself) goes first.
          if (!fs::exists(fs::symlink_status(alvo, erro))) throw;
          fs::remove(alvo);
          plataforma::renomear(p, alvo);
        }
      }
    }
  };
  repor(trabalho);
}

void _recuperar_trocas() {
  const fs::path temp = config::temp_dir();
  for (const fs::path& p : entradas_de(temp)) {
    const auto id = id_antes_de(p.filename().string(), SUFIXO_DIARIO);
    if (!id) continue;
    const Json nota = config::_ler_json(p, Json::object());
    const std::string identidade = texto_de(nota, "identidade");
    const auto aqui = plataforma::identidade(config::dir_do_app(*id));
    if (!identidade.empty() && aqui == identidade && nota.contains("registro") && nota["registro"].is_object()) {
      // The new folder reached the app's place before the kill: the registry
      // follows the folder.
      config::alterar_registro([&](Json& registro) { registro[*id] = nota["registro"]; });
      registro_log::info(LOGGER, fmt("%s: a troca interrompida foi concluida (registro atualizado)", id->c_str()));
    }
    // The previous folder this note vouches for goes once its app is in
    // place again (or removed); otherwise it is the only copy and is put
    // back below.
    const std::string anterior = texto_de(nota, "anterior");
    const fs::path pasta_anterior = temp / (*id + SUFIXO_ANTERIOR);
    std::error_code erro;
    const bool no_lugar = fs::exists(fs::symlink_status(config::dir_do_app(*id), erro)) && !erro;
    if (!anterior.empty() && plataforma::identidade(pasta_anterior) == anterior) {
      if (no_lugar || !tem_registro(*id)) {
        if (plataforma::apagar_arvore(pasta_anterior)) {
          registro_log::info(LOGGER, fmt("sobra apagada ao iniciar: %s", plataforma::texto_do_caminho(pasta_anterior).c_str()));
        }
      }
    }
    // A work folder under the note's new identity is the new version that
    // never reached its place: the program's own, it goes.
    // So is the installed version the exchange left under the work folder's
    // name, once the app's place holds the new one.
    const fs::path trabalho = temp / (*id + SUFIXO_TRABALHO);
    const auto no_trabalho = plataforma::identidade(trabalho);
    if (no_trabalho && ((!identidade.empty() && *no_trabalho == identidade) ||
                        (!anterior.empty() && *no_trabalho == anterior && no_lugar))) {
      plataforma::apagar_arvore(trabalho);
    }
    fs::remove(p, erro);
  }
  for (const fs::path& p : entradas_de(temp)) {
    const auto id = id_antes_de(p.filename().string(), SUFIXO_ANTERIOR);
    if (!id) continue;
    std::error_code erro;
    if (!fs::is_directory(fs::symlink_status(p, erro))) continue;
    const fs::path pasta_do_app = config::dir_do_app(*id);
    const fs::file_status estado = fs::symlink_status(pasta_do_app, erro);
    if (estado.type() != fs::file_type::not_found) continue;  // there, or it cannot be told
    // Without a record the app was removed: nothing to bring back.
    if (!tem_registro(*id)) continue;
    // A kill between the two renames of a swap: the installed version goes
    // back to its place, where the registry says it is.
    try {
      plataforma::renomear(p, pasta_do_app);
      registro_log::info(LOGGER, fmt("%s: a versao anterior voltou para o lugar", id->c_str()));
    } catch (const std::exception& e) {
      registro_log::aviso(LOGGER, fmt("%s: nao consegui devolver a versao anterior: %s", id->c_str(), e.what()));
    }
  }
}

void _limpar_sobras(fs::file_time_type antes_de) {
  const fs::path temp = config::temp_dir();
  const auto prazo = antes_de - std::chrono::hours(24 * DIAS_PARA_RETOMAR);
  auto tem_origem = [&](const std::string& pacote) {
    std::error_code e;
    return fs::is_regular_file(fs::symlink_status(temp / (pacote + ".origem"), e));
  };
  for (const fs::path& p : entradas_de(temp)) {
    const std::string nome = p.filename().string();
    std::error_code erro;
    const bool pasta = fs::is_directory(fs::symlink_status(p, erro));
    bool apagar = false;
    if (pasta && id_antes_de(nome, SUFIXO_TRABALHO)) {
      // Judged by the program's record of it, never by the folder's time
      // (which does not change while files go into its subfolders).
      apagar = trabalho_anotado_de_outra_execucao(p) || fs::is_empty(p, erro);
    } else if (!pasta && nota_pela_metade(nome)) {
      apagar = true;  // the swap note's own write was cut short
    } else if (!pasta && id_antes_de(nome, std::string(SUFIXO_PACOTE) + ".faixa")) {
      apagar = true;  // a range an update was fetching is never resumed
    } else if (!pasta && nome_de_pacote(nome)) {
      const auto id = id_do_pacote(nome);
      // Only beside the side file the download writes first: a user's
      // "good.zip" has none.
      if (!id || !tem_origem(*id + SUFIXO_PACOTE)) continue;
      if (termina_com(nome, std::string(SUFIXO_PACOTE) + ".juntando")) {
        apagar = true;  // a join cut short is never resumed
      } else if (!termina_com(nome, ".origem")) {
        const auto quando = fs::last_write_time(p, erro);
        apagar = !erro && quando < prazo;
      }
    }
    if (!apagar) continue;
    if (plataforma::apagar_arvore(p)) {
      registro_log::info(LOGGER, fmt("sobra apagada ao iniciar: %s", plataforma::texto_do_caminho(p).c_str()));
    } else {
      registro_log::aviso(LOGGER, fmt("nao consegui apagar a sobra %s", plataforma::texto_do_caminho(p).c_str()));
    }
  }
  // Side files left without what they describe: the records of work folders
  // gone, and ".origem" files whose package and parts are all gone.
  for (const fs::path& p : entradas_de(temp)) {
    const std::string nome = p.filename().string();
    std::error_code erro;
    if (fs::is_directory(fs::symlink_status(p, erro))) continue;
    const std::string sufixo_nota = std::string(SUFIXO_TRABALHO) + SUFIXO_NOTA_DO_TRABALHO;
    if (id_antes_de(nome, sufixo_nota)) {
      const fs::path trabalho =
          temp / plataforma::caminho_do_texto(nome.substr(0, nome.size() - std::string(SUFIXO_NOTA_DO_TRABALHO).size()));
      const Json nota = config::_ler_json(p, Json());
      if (nota.is_object() && nota.contains("identidade") && !fs::exists(fs::symlink_status(trabalho, erro))) {
        fs::remove(p, erro);
      }
    } else if (auto id = id_antes_de(nome, std::string(SUFIXO_PACOTE) + ".origem")) {
      bool resta = false;
      for (const fs::path& outro : entradas_de(temp)) {
        const std::string n = outro.filename().string();
        if (n != nome && n.rfind(*id + SUFIXO_PACOTE, 0) == 0 && id_do_pacote(n) == id) resta = true;
      }
      const auto quando = fs::last_write_time(p, erro);
      if (!resta && !erro && quando < prazo) fs::remove(p, erro);
    }
  }
}

void arrumar_ao_iniciar() {
  const auto inicio = fs::file_time_type::clock::now();
  try {
    const int n = config::limpar_temporarios_de_estado(inicio);
    if (n > 0) registro_log::info(LOGGER, fmt("%d arquivo(s) .tmp de gravacoes interrompidas apagado(s)", n));
  } catch (const std::exception& e) {
    registro_log::aviso(LOGGER, fmt("limpeza dos arquivos .tmp falhou: %s", e.what()));
  }
  try {
    _recuperar_trocas();
  } catch (const std::exception& e) {
    registro_log::aviso(LOGGER, fmt("recuperacao das trocas falhou: %s", e.what()));
  }
  try {
    _limpar_sobras(inicio);
  } catch (const std::exception& e) {
    registro_log::aviso(LOGGER, fmt("limpeza da pasta temporaria falhou: %s", e.what()));
  }
}

}  // namespace zavudiv::instalador
