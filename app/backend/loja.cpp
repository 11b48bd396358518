#include "loja.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>

#include "config.h"
#include "plataforma/plataforma.h"
#include "relogio.h"

namespace zavudiv::loja {

namespace {

// Orders each read-modify-write of the module's small files, so that two
// marks made at the same time never lose one another.
std::mutex _trava;

// The number a recents value stands for: a JSON number, or a text that is a
// whole decimal number (surrounding blanks allowed). nullopt otherwise.
std::optional<double> numero(const Json& valor) {
  if (valor.is_number()) return valor.get<double>();
  if (!valor.is_string()) return std::nullopt;
  const std::string& texto = valor.get_ref<const std::string&>();
  const char* inicio = texto.c_str();
  char* fim = nullptr;
  const double n = std::strtod(inicio, &fim);
  if (fim == inicio || !std::isfinite(n)) return std::nullopt;
  while (*fim != '\0' && std::isspace(static_cast<unsigned char>(*fim))) ++fim;
  if (*fim != '\0' || fim != inicio + texto.size()) return std::nullopt;
  return n;
}

}  // namespace

fs::path recentes_path() { return config::dados_dir() / "recentes.json"; }

Json recentes() {
  Json lido;
  try {
    lido = config::_ler_json(recentes_path(), Json::object());
  } catch (const std::exception&) {
    return Json::object();
  }
  if (!lido.is_object()) return Json::object();
  Json resultado = Json::object();
  for (auto it = lido.begin(); it != lido.end(); ++it) {
    auto n = numero(it.value());
    if (!n) return Json::object();
    resultado[it.key()] = *n;
  }
  return resultado;
}

void marcar_aberto(const std::string& app_id) {
  if (app_id.empty()) return;
  try {
    std::lock_guard<std::mutex> guarda(_trava);
    Json dados = recentes();
    dados[app_id] = relogio::agora();
    // Non-ASCII characters as \u escapes, as the file has always held them.
    plataforma::gravar_arquivo_atomico(recentes_path(), dados.dump(2, ' ', true, Json::error_handler_t::replace));
  } catch (const std::exception&) {
    // The recents are a convenience of the library screen: a file that cannot
    // be written stays as it was.
  }
}

}  // namespace zavudiv::loja
