#include "support/lancador_ambiente.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "catalogo.h"
#include "config.h"
#include "janelas.h"
#include "lancador.h"
#include "support/servidores.h"

namespace zavudiv::teste {

void AmbienteDeApps::SetUp() {
  AmbienteTemporario::SetUp();
  // No account server: the library comes from the development catalog.
  sem_servidor_de_contas();
  catalogo_path = raiz_teste / "catalogo.json";
  usar_catalogo(catalogo_path);
  publicar();

  bin = raiz_teste / "bin";
  fs::create_directories(bin);
  const char* path = std::getenv("PATH");
  path_antigo_ = path != nullptr ? path : "/usr/bin:/bin";
  setenv("PATH", path_comecando_por(bin).c_str(), 1);
  abridor_ = std::make_unique<AbridorFalso>(bin, raiz_teste / "abertos.txt");
  // Where the demo apps keep their own data.
  setenv("XDG_DATA_HOME", (raiz_teste / "xdg").string().c_str(), 1);
  janelas::NATIVA = false;
}

void AmbienteDeApps::TearDown() {
  for (const auto& app_id : usados_) lancador::encerrar(app_id);
  janelas::NATIVA = false;
  janelas::usar_kit(nullptr);
  abridor_.reset();
  setenv("PATH", path_antigo_.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  unsetenv("ZAVUDIV_DEMO_PORTA");
  AmbienteTemporario::TearDown();
}

fs::path AmbienteDeApps::instalar(const std::string& app_id, Json entrada, const std::string& executavel,
                                  const std::map<std::string, std::string>& arquivos) {
  const fs::path pasta = config::apps_dir() / app_id;
  for (const auto& [relativo, conteudo] : arquivos) gravar_texto(pasta / relativo, conteudo);
  const fs::path exe = pasta / executavel;
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  registro[app_id] = Json{{"versao", "1"}, {"caminho", exe.string()}, {"instalado_em", 1700000000.0}};
  config::gravar_registro(registro);
  entrada["id"] = app_id;
  entrada["versao"] = "1";
  entrada["executavel"] = executavel;
  if (!entrada.contains("origem")) entrada["origem"] = Json{{"tipo", "pasta"}, {"caminho", "/nao/existe"}};
  listar(entrada);
  return exe;
}

void AmbienteDeApps::listar(const Json& entrada) {
  catalogo.push_back(entrada);
  publicar();
}

void AmbienteDeApps::publicar() {
  gravar_texto(catalogo_path, Json{{"apps", catalogo}}.dump());
  catalogo::esquecer_memoria();
}

std::vector<std::string> AmbienteDeApps::aberturas(std::size_t quantas) {
  std::vector<std::string> linhas;
  esperar_ate(
      [&] {
        linhas.clear();
        std::istringstream texto(ler_texto(raiz_teste / "abertos.txt"));
        for (std::string linha; std::getline(texto, linha);) linhas.push_back(linha);
        return linhas.size() >= quantas;
      },
      10.0);
  return linhas;
}

fs::path demo_compilado(const std::string& id) { return pasta_dos_binarios() / "demo-apps" / id / programa(id); }

fs::path demo_fonte(const std::string& nome) {
  return fs::path(ZAVUDIV_TEST_SOURCE_ROOT) / "tools" / "demo-apps" / nome;
}

#ifdef _WIN32
bool processo_vivo(long pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  // A process that has ended but whose handle someone still holds is signalled.
  const bool vivo = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return vivo;
}
#else
bool processo_vivo(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string linha;
  if (!std::getline(stat, linha)) return false;
  // The state follows the command name, which is in parentheses.
  const auto fecha = linha.rfind(')');
  if (fecha == std::string::npos || fecha + 2 >= linha.size()) return false;
  const char estado = linha[fecha + 2];
  return estado != 'Z' && estado != 'X';
}
#endif

}  // namespace zavudiv::teste
