// A data folder with apps laid out as if installed, a development catalog that
// lists them, and a stand-in for the desktop's opener ("xdg-open") that only
// records what it was asked to open. Shared by the launcher's tests.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "json.h"
#include "support/abridor_falso.h"
#include "support/ambiente.h"
#include "support/servidores.h"

namespace zavudiv::teste {

class AmbienteDeApps : public AmbienteTemporario {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Lays the app's files in its folder under the apps folder, records it in
  // the registry and lists `entrada` (with "id", "versao" and "executavel"
  // filled in) in the catalog. `arquivos`: relative path -> content; the
  // executable named by `executavel` is made executable. Returns the full
  // path of the executable.
  fs::path instalar(const std::string& app_id, Json entrada, const std::string& executavel,
                    const std::map<std::string, std::string>& arquivos);
  // Lists an entry in the catalog without installing anything.
  void listar(const Json& entrada);
  void publicar();

  // The lines the stand-in opener has recorded, once there are at least
  // `quantas` (or after 10 s).
  std::vector<std::string> aberturas(std::size_t quantas = 0);

  // Remembers an app whose processes or server must be stopped afterwards.
  void usar(const std::string& app_id) { usados_.push_back(app_id); }

  fs::path catalogo_path;
  fs::path bin;
  Json catalogo = Json::array();
  Json registro = Json::object();

 private:
  std::string path_antigo_;
  std::unique_ptr<AbridorFalso> abridor_;
  std::vector<std::string> usados_;
};

// Where the built demo programs are.
fs::path demo_compilado(const std::string& id);
fs::path demo_fonte(const std::string& nome);

// True while a process with this id exists and is not a zombie.
bool processo_vivo(long pid);

// Polls `condicao` every 20 ms until it is true or `segundos` pass.
template <class F>
bool esperar_ate(F&& condicao, double segundos);

}  // namespace zavudiv::teste

#include <chrono>
#include <thread>

template <class F>
bool zavudiv::teste::esperar_ate(F&& condicao, double segundos) {
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
  while (!condicao()) {
    if (std::chrono::steady_clock::now() >= prazo) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}
