// zavudiv-dev-server: the maker's account server and web panel site, played
// on 127.0.0.1 for development runs and tests. See dev_server.h.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth_kdf.h"
#include "dev_server.h"
#include "plataforma/caminho.h"
#include "plataforma/plataforma.h"
#include "plataforma/processo_atual.h"
#include "plataforma/rede.h"
#include "server/server.h"

namespace {

namespace ds = zavudiv::dev_server;
namespace fs = std::filesystem;

constexpr const char* USO =
    "usage: zavudiv-dev-server [-h] [--port N] [--dados DIR] [--validade-do-codigo SEGUNDOS]\n"
    "                          [--taxa-por-conexao KBPS] [--atraso-ms MS] [--versao-nova]\n";
constexpr const char* AJUDA =
    "\n"
    "options:\n"
    "  -h, --help                 show this help message and exit\n"
    "  --port N                   porta em 127.0.0.1 (0 = uma porta livre; padrao 0)\n"
    "  --dados DIR                pasta de dados do servidor (padrao: dev-server-dados ao lado do programa)\n"
    "  --validade-do-codigo S     segundos de validade de um codigo de redefinicao (padrao 900)\n"
    "  --taxa-por-conexao KBPS    KB/s no maximo por resposta de pacote (0 = sem limite; padrao 0,\n"
    "                             ou ZAVUDIV_DEV_TAXA_KBPS)\n"
    "  --atraso-ms MS             espera antes de cada resposta (padrao 0, ou ZAVUDIV_DEV_ATRASO_MS)\n"
    "  --versao-nova              a biblioteca de demonstracao ja lista a versao 1.1.0 dos apps (sem ela,\n"
    "                             POST /dev/versao-nova a publica depois)\n"
    "\n"
    "A conta de demonstracao vem de ZAVUDIV_DEMO_EMAIL e ZAVUDIV_DEMO_SENHA (com padroes).\n";

// Development credentials of this fake local server, not of any real account.
constexpr const char* DEMO_EMAIL = "demo@zavudiv.local";
constexpr const char* DEMO_SENHA = "zavudiv-demo";

struct Opcoes {
  int porta = 0;
  fs::path dados;
  int validade = 900;
  int taxa_kbps = 0;
  int atraso_ms = 0;
  bool versao_nova = false;
};

int erro_de_uso(const std::string& mensagem) {
  std::fputs(USO, stderr);
  std::fprintf(stderr, "zavudiv-dev-server: error: %s\n", mensagem.c_str());
  return 2;
}

bool inteiro(const std::string& texto, int minimo, int maximo, int& valor) {
  if (texto.empty() || texto.size() > 9 || texto.find_first_not_of("0123456789") != std::string::npos) return false;
  const int v = std::stoi(texto);
  if (v < minimo || v > maximo) return false;
  valor = v;
  return true;
}

// Returns the exit code when the program should stop right away.
std::optional<int> ler_opcoes(int argc, char** argv, Opcoes& opcoes) {
  // The environment first, so that the command line wins.
  if (auto v = zavudiv::plataforma::variavel("ZAVUDIV_DEV_TAXA_KBPS")) {
    if (!inteiro(*v, 0, 100000000, opcoes.taxa_kbps)) return erro_de_uso("ZAVUDIV_DEV_TAXA_KBPS: expected KB/s (0 or more)");
  }
  if (auto v = zavudiv::plataforma::variavel("ZAVUDIV_DEV_ATRASO_MS")) {
    if (!inteiro(*v, 0, 600000, opcoes.atraso_ms)) return erro_de_uso("ZAVUDIV_DEV_ATRASO_MS: expected milliseconds");
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto valor = [&](std::string& saida) {
      if (i + 1 >= argc) return false;
      saida = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "-h" || arg == "--help") {
      std::fputs(USO, stdout);
      std::fputs(AJUDA, stdout);
      return 0;
    } else if (arg == "--port") {
      if (!valor(v) || !inteiro(v, 0, 65535, opcoes.porta)) return erro_de_uso("argument --port: expected 0 to 65535");
    } else if (arg == "--dados") {
      if (!valor(v) || v.empty()) return erro_de_uso("argument --dados: expected a folder");
      opcoes.dados = v;
    } else if (arg == "--validade-do-codigo") {
      if (!valor(v) || !inteiro(v, 1, 86400 * 30, opcoes.validade)) {
        return erro_de_uso("argument --validade-do-codigo: expected seconds (1 or more)");
      }
    } else if (arg == "--taxa-por-conexao") {
      if (!valor(v) || !inteiro(v, 0, 100000000, opcoes.taxa_kbps)) {
        return erro_de_uso("argument --taxa-por-conexao: expected KB/s (0 or more)");
      }
    } else if (arg == "--atraso-ms") {
      if (!valor(v) || !inteiro(v, 0, 600000, opcoes.atraso_ms)) {
        return erro_de_uso("argument --atraso-ms: expected milliseconds (0 to 600000)");
      }
    } else if (arg == "--versao-nova") {
      opcoes.versao_nova = true;
    } else {
      return erro_de_uso("unrecognized arguments: " + arg);
    }
  }
  if (opcoes.dados.empty()) opcoes.dados = zavudiv::plataforma::pasta_do_executavel() / "dev-server-dados";
  return std::nullopt;
}

int executar(int argc, char** argv) {
  Opcoes opcoes;
  if (auto codigo = ler_opcoes(argc, argv, opcoes)) return *codigo;

  std::error_code erro;
  fs::create_directories(opcoes.dados, erro);
  if (erro) {
    std::fprintf(stderr, "zavudiv-dev-server: nao consegui criar %s: %s\n",
                 zavudiv::plataforma::texto_do_caminho(opcoes.dados).c_str(),
                 erro.message().c_str());
    return 1;
  }

  auto servidor = std::make_shared<httplib::Server>();
  zavudiv::server::usar_thread_por_pedido(*servidor);
  // "--port N" on a busy port must fail, not share the port with its owner.
  servidor->set_socket_options(zavudiv::plataforma::opcoes_de_escuta);
  // A download by ranges sends many requests on each connection it keeps.
  servidor->set_keep_alive_max_count(1000);
  // Every body this server reads is a small JSON object.
  servidor->set_payload_max_length(1024 * 1024);

  int porta = opcoes.porta;
  if (porta == 0) {
    porta = servidor->bind_to_any_port("127.0.0.1");
  } else if (!servidor->bind_to_port("127.0.0.1", porta)) {
    porta = -1;
  }
  if (porta <= 0) {
    std::fprintf(stderr, "zavudiv-dev-server: nao consegui abrir a porta %d em 127.0.0.1\n", opcoes.porta);
    return 1;
  }

  // Leaked on purpose: handlers refer to it until the process ends.
  auto* estado = new ds::Estado(opcoes.dados, "http://127.0.0.1:" + std::to_string(porta));
  estado->validade_do_codigo = opcoes.validade;
  estado->taxa_por_conexao = static_cast<long long>(opcoes.taxa_kbps) * 1024;
  estado->atraso_ms = opcoes.atraso_ms;
  estado->versao_nova = opcoes.versao_nova;
  const int atraso = opcoes.atraso_ms;
  servidor->set_pre_routing_handler([atraso](const httplib::Request& pedido, httplib::Response&) {
    // A request with neither "Content-Length" nor "Transfer-Encoding" has no
    // body. The library would instead read a POST without them until the
    // peer closes, so "curl -X POST .../dev/versao-nova", which sends no body
    // and waits for the answer, sat through the read time-out and got 400.
    // The request object is the library's own, not a const one.
    if (!pedido.has_header("Content-Length") && !pedido.has_header("Transfer-Encoding")) {
      const_cast<httplib::Request&>(pedido).set_header("Content-Length", "0");
    }
    // The latency of a far server: every answer waits this long first.
    if (atraso > 0) std::this_thread::sleep_for(std::chrono::milliseconds(atraso));
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // The demo account always takes the configured password at start, so the
  // credentials printed below are the ones that work.
  const std::string email = zavudiv::auth_kdf::normalizar_email(
      zavudiv::plataforma::variavel("ZAVUDIV_DEMO_EMAIL").value_or(DEMO_EMAIL));
  const std::string senha = zavudiv::plataforma::variavel("ZAVUDIV_DEMO_SENHA").value_or(DEMO_SENHA);
  estado->contas.definir(email, zavudiv::auth_kdf::derivar_chave(senha, email), false);

  ds::registrar_contas(*servidor, *estado);
  ds::registrar_biblioteca(*servidor, *estado);
  ds::registrar_pacotes(*servidor, *estado);
  ds::registrar_painel(*servidor, *estado);
  ds::registrar_loja(*servidor, *estado);
  ds::registrar_icones(*servidor);

  std::thread([servidor] { servidor->listen_after_bind(); }).detach();

  // The address comes last: whoever waits for it has seen everything else.
  ds::anunciar("conta de demonstracao: " + email + "  senha: " + senha);
  ds::anunciar("dados em " + fs::absolute(opcoes.dados).string());
  if (!opcoes.versao_nova) {
    ds::anunciar("versao " + ds::versao_nova_demo() + " dos apps de demonstracao: curl -X POST " + estado->url_base +
                 "/dev/versao-nova");
  }
  ds::anunciar("zavudiv-dev-server em " + estado->url_base);

  // Until Ctrl+C or SIGTERM (the console's Ctrl+C or close on Windows).
  zavudiv::plataforma::esperar_interrupcao();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  zavudiv::plataforma::preparar_processo();
  int codigo = 1;
  try {
    codigo = executar(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zavudiv-dev-server: %s\n", e.what());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Server threads may still run: end without static destructors under them.
  std::_Exit(codigo);
}
