#include "support/lancador_ambiente.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "auth_client.h"
#include "catalogo.h"
#include "config.h"
#include "janelas.h"
#include "lancador.h"
#include "support/servidores.h"

namespace zavudiv::teste {

void AmbienteDeApps::SetUp() {
  AmbienteTemporario::SetUp();
  // No account server: the library comes from the development catalog.
  setenv("ZAVUDIV_AUTH_URL", ("http://127.0.0.1:" + std::to_string(porta_fechada())).c_str(), 1);
  auth_client::_reler_url_base();
  catalogo_path = raiz_teste / "catalogo.json";
  catalogo::_usar_catalogo_local(catalogo_path);
  publicar();

  bin = raiz_teste / "bin";
  gravar_texto(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + (raiz_teste / "abertos.txt").string() + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  path_antigo_ = path != nullptr ? path : "/usr/bin:/bin";
  setenv("PATH", (bin.string() + ":" + path_antigo_).c_str(), 1);
  // Where the demo apps keep their own data.
  setenv("XDG_DATA_HOME", (raiz_teste / "xdg").c_str(), 1);
  janelas::NATIVA = false;
}

void AmbienteDeApps::TearDown() {
  for (const auto& app_id : usados_) lancador::encerrar(app_id);
  janelas::NATIVA = false;
  janelas::usar_kit(nullptr);
  setenv("PATH", path_antigo_.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  unsetenv("ZAVUDIV_DEMO_PORTA");
  catalogo::_usar_catalogo_local({});
  catalogo::esquecer_memoria();
  unsetenv("ZAVUDIV_AUTH_URL");
  auth_client::_reler_url_base();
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

fs::path demo_compilado(const std::string& id) { return pasta_dos_binarios() / "demo-apps" / id / id; }

fs::path demo_fonte(const std::string& nome) {
  return fs::path(ZAVUDIV_TEST_SOURCE_ROOT) / "tools" / "demo-apps" / nome;
}

std::string pedido_cru(int porta, const std::string& linha_de_pedido) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "";
  timeval limite{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite);
  sockaddr_in endereco{};
  endereco.sin_family = AF_INET;
  endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  endereco.sin_port = htons(static_cast<uint16_t>(porta));
  std::string resposta;
  if (::connect(s, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) == 0) {
    const std::string pedido = linha_de_pedido + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(s, pedido.data(), pedido.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(pedido.size())) {
      char bloco[4096];
      ssize_t n;
      while ((n = ::recv(s, bloco, sizeof bloco, 0)) > 0) resposta.append(bloco, static_cast<std::size_t>(n));
    }
  }
  ::close(s);
  return resposta;
}

int status_de(const std::string& resposta) {
  if (resposta.rfind("HTTP/1.", 0) != 0 || resposta.size() < 12) return 0;
  return std::atoi(resposta.substr(9, 3).c_str());
}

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

}  // namespace zavudiv::teste
