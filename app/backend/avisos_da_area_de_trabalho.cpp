#include "avisos_da_area_de_trabalho.h"

#if defined(__linux__)
#include <pthread.h>
#endif

#include <chrono>
#include <exception>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "auth_client.h"
#include "catalogo.h"
#include "config.h"
#include "http_cliente.h"
#include "loja.h"
#include "plataforma/caminho.h"
#include "plataforma/leitura.h"
#include "plataforma/plataforma.h"
#include "plataforma/processos.h"
#include "plataforma/saida.h"
#include "registro_log.h"

namespace zavudiv::avisos_da_area_de_trabalho {

namespace {

constexpr const char* LOGGER = "zavudiv";

std::string texto_de(const Json& item, const char* chave) {
  auto it = item.find(chave);
  if (it == item.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// The identities already notified, or nullopt when the file is missing or
// damaged (which makes this a first check).
std::optional<std::set<std::string>> ler_avisados() {
  std::string texto;
  if (!plataforma::ler_arquivo(avisados_path(), texto)) return std::nullopt;
  const Json lido = http_cliente::ler_json(texto);
  if (!lido.is_array()) return std::nullopt;
  std::set<std::string> vistos;
  for (const auto& id : lido) {
    if (id.is_string()) vistos.insert(id.get<std::string>());
  }
  return vistos;
}

void laco() {
  std::this_thread::sleep_for(std::chrono::seconds(ESPERA_INICIAL));
  for (;;) {
    try {
      verificar();
    } catch (const std::exception& e) {
      registro_log::aviso(LOGGER, registro_log::fmt("verificacao de novidades falhou: %s", e.what()));
    } catch (...) {
      registro_log::aviso(LOGGER, "verificacao de novidades falhou: erro desconhecido");
    }
    std::this_thread::sleep_for(std::chrono::seconds(INTERVALO));
  }
}

}  // namespace

fs::path avisados_path() { return config::dados_dir() / "avisados.json"; }

void iniciar() {
  try {
    std::thread fio(laco);
#if defined(__linux__)
    pthread_setname_np(fio.native_handle(), "avisos");
#endif
    fio.detach();
  } catch (const std::exception& e) {
    // Notices are a convenience: without a thread for them the program runs on.
    registro_log::aviso(LOGGER, registro_log::fmt("avisos nao iniciados: %s", e.what()));
  }
}

std::string id_novidade(const Json& item) { return texto_de(item, "data") + "|" + texto_de(item, "titulo"); }

Json _da_conta(const Json& itens) {
  std::set<std::string> ids;
  try {
    // Held here: the list lives only as long as someone holds it.
    const auto apps = catalogo::carregar_apps();
    for (const auto& app : *apps) {
      if (app.is_object() && app.contains("id") && app["id"].is_string()) ids.insert(app["id"].get<std::string>());
    }
  } catch (const std::exception&) {
    // No library: only the store's apps and the general items count.
  }
  try {
    for (const auto& item : loja::itens()) {
      if (item.is_object() && item.contains("id") && item["id"].is_string()) {
        ids.insert(item["id"].get<std::string>());
      }
    }
  } catch (const std::exception&) {
  }
  Json saida = Json::array();
  if (!itens.is_array()) return saida;
  for (const auto& item : itens) {
    if (!item.is_object()) continue;
    auto app = item.find("app");
    const bool geral = app == item.end() || app->is_null() || (app->is_string() && app->get_ref<const std::string&>().empty());
    if (geral || (app->is_string() && ids.count(app->get<std::string>()) > 0)) saida.push_back(item);
  }
  return saida;
}

int verificar() {
  const Json estado = auth_client::estado();
  const auto email = estado.find("email");
  if (email == estado.end() || !email->is_string() || email->get_ref<const std::string&>().empty()) return 0;

  const Json itens = _da_conta(loja::novidades());
  if (itens.empty()) return 0;

  const auto lidos = ler_avisados();
  const bool primeira = !lidos.has_value();
  std::set<std::string> vistos = lidos.value_or(std::set<std::string>{});

  std::vector<const Json*> novos;
  std::set<std::string> novos_ids;
  for (const auto& item : itens) {
    const std::string id = id_novidade(item);
    // Two items with the same identity are one notice.
    if (vistos.count(id) == 0 && novos_ids.insert(id).second) novos.push_back(&item);
  }
  // Every item is marked before any notice is shown: a notice that fails is
  // not tried again.
  for (const auto& id : novos_ids) vistos.insert(id);
  try {
    Json lista = Json::array();
    for (const auto& id : vistos) lista.push_back(id);  // std::set keeps code-point order of UTF-8
    plataforma::gravar_arquivo_atomico(avisados_path(), lista.dump(2, ' ', true, Json::error_handler_t::replace));
  } catch (const std::exception& e) {
    registro_log::aviso(LOGGER, registro_log::fmt("nao consegui gravar avisados.json: %s", e.what()));
  }
  if (primeira || novos.empty()) return 0;

  const std::size_t mostrar = std::min<std::size_t>(novos.size(), MAXIMO_POR_VEZ);
  for (std::size_t i = 0; i < mostrar; ++i) {
    const Json& item = *novos[i];
    std::string titulo = texto_de(item, "titulo");
    if (!item.contains("titulo")) titulo = "Novidade";
    try {
      _balao("Melvanta \u00B7 " + titulo, texto_de(item, "texto"));
    } catch (const std::exception& e) {
      registro_log::aviso(LOGGER, registro_log::fmt("balao de aviso falhou: %s", e.what()));
    }
  }
  const int total = static_cast<int>(novos.size());
  // On Windows the line keeps the name the support team knows it by.
  registro_log::info(LOGGER, registro_log::fmt(plataforma::e_windows() ? "avisos do Windows: %d novidade(s)"
                                                                       : "avisos na area de trabalho: %d novidade(s)",
                                               total));
  return total;
}

std::string _escapar_xml(const std::string& texto) {
  std::string saida;
  saida.reserve(texto.size());
  for (char c : texto) {
    switch (c) {
      case '&': saida += "&amp;"; break;
      case '<': saida += "&lt;"; break;
      case '>': saida += "&gt;"; break;
      case '"': saida += "&quot;"; break;
      case '\'': saida += "&apos;"; break;
      default: saida += c;
    }
  }
  return saida;
}

std::string _documento_toast(const std::string& titulo, const std::string& texto) {
  return "<toast><visual><binding template='ToastGeneric'><text>" + _escapar_xml(titulo) + "</text><text>" +
         _escapar_xml(texto) + "</text></binding></visual></toast>";
}

void _balao(const std::string& titulo, const std::string& texto) {
  std::vector<std::string> argumentos;
  plataforma::Desatrelado opcoes;
  opcoes.pasta = config::dados_dir();
  const char* programa = plataforma::e_windows() ? "powershell" : "notify-send";
  const auto caminho = plataforma::procurar_no_path(programa);
  if (!caminho) throw std::runtime_error(std::string(programa) + " nao encontrado no PATH");
  if (plataforma::e_windows()) {
    // The document goes through the environment, never the command line,
    // where any other user could read it.
    opcoes.ambiente_extra["ZAVUDIV_TOAST"] = _documento_toast(titulo, texto);
    argumentos = {plataforma::texto_do_caminho(*caminho), "-NoProfile", "-NonInteractive", "-Command", SCRIPT_POWERSHELL};
  } else {
    // Each text is one argument of its own, with no shell in between, so
    // nothing in a news item can become a command or another option. The
    // notice daemons read the body as markup: escaped, "<novos>" and a bare
    // "&" show as written. The title is plain text to them.
    argumentos = {plataforma::texto_do_caminho(*caminho), "--app-name=Zavudiv", "--", titulo, _escapar_xml(texto)};
    // Run as a helper whose output is read: it never outlives the program,
    // also when the program is killed, nor its 20 s.
    plataforma::ComSaida limites;
    limites.limite_segundos = LIMITE_DO_BALAO;
    const auto fim = plataforma::executar_com_saida(argumentos, [](plataforma::Fluxo, std::string_view) {}, limites);
    if (fim.estourou) throw std::runtime_error(std::string(programa) + " nao terminou em 20 s");
    return;
  }
  plataforma::Processo processo = plataforma::iniciar_desatrelado(argumentos, opcoes);
  if (!processo.esperar(LIMITE_DO_BALAO)) {
    processo.matar();
    processo.esperar(1.0);
    throw std::runtime_error(std::string(programa) + " nao terminou em 20 s");
  }
}

}  // namespace zavudiv::avisos_da_area_de_trabalho
