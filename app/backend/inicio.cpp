#include "inicio.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "avisos_da_area_de_trabalho.h"
#include "baixador.h"
#include "config.h"
#include "instalador.h"
#include "plataforma/caminho.h"
#include "plataforma/plataforma.h"
#include "plataforma/rede.h"
#include "registro_log.h"
#include "server/server.h"

namespace zavudiv::inicio {

namespace fs = std::filesystem;

namespace {

constexpr const char* USO = "usage: zavudiv [-h] [--browser] [--port PORT]\n";

constexpr const char* AJUDA =
    "\n"
    "options:\n"
    "  -h, --help   show this help message and exit\n"
    "  --browser    Nao abre a janela nativa; apenas sobe o servidor\n"
    "  --port PORT  Porta fixa (padrao: aleatoria)\n";

int erro_de_uso(const std::string& mensagem) {
  std::fputs(USO, stderr);
  std::fprintf(stderr, "zavudiv: error: %s\n", mensagem.c_str());
  return 2;
}

bool ler_porta(const std::string& texto, int& porta) {
  const char* inicio = texto.data();
  const char* fim = texto.data() + texto.size();
  // Blanks around the number are accepted, as a shell user would expect.
  while (inicio < fim && (*inicio == ' ' || *inicio == '\t')) ++inicio;
  while (fim > inicio && (fim[-1] == ' ' || fim[-1] == '\t')) --fim;
  if (inicio < fim && *inicio == '+') ++inicio;
  long valor = 0;
  auto [ptr, ec] = std::from_chars(inicio, fim, valor);
  if (ec != std::errc() || ptr != fim || inicio == fim) return false;
  if (valor < 0 || valor > 65535) return false;
  porta = static_cast<int>(valor);
  return true;
}

void ocioso_ate_interrupcao() { plataforma::esperar_interrupcao(); }

}  // namespace

std::optional<Opcoes> ler_linha_de_comando(const std::vector<std::string>& argv, int& codigo) {
  Opcoes opcoes;
  std::vector<std::string> desconhecidos;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(USO, stdout);
      std::fputs(AJUDA, stdout);
      codigo = 0;
      return std::nullopt;
    }
    if (arg == "--browser") {
      opcoes.browser = true;
    } else if (arg == "--segunda-tentativa") {
      opcoes.segunda_tentativa = true;
    } else if (arg == "--port" || arg.rfind("--port=", 0) == 0) {
      std::string valor;
      if (arg == "--port") {
        if (i + 1 >= argv.size()) {
          codigo = erro_de_uso("argument --port: expected one argument");
          return std::nullopt;
        }
        valor = argv[++i];
      } else {
        valor = arg.substr(7);
      }
      if (!ler_porta(valor, opcoes.port)) {
        codigo = erro_de_uso("argument --port: invalid port value: '" + valor + "' (use 0 to 65535)");
        return std::nullopt;
      }
    } else {
      desconhecidos.push_back(arg);
    }
  }
  if (!desconhecidos.empty()) {
    std::string lista;
    for (const auto& d : desconhecidos) lista += (lista.empty() ? "" : " ") + d;
    codigo = erro_de_uso("unrecognized arguments: " + lista);
    return std::nullopt;
  }
  codigo = 0;
  return opcoes;
}

bool start_server(int port) {
  // The server lives as long as the process; there is no orderly shutdown.
  std::shared_ptr<httplib::Server> app = server::create_app(port);
  // Binding here takes microseconds and lets the first readiness probe
  // succeed.
  if (!app->bind_to_port("127.0.0.1", port)) {
    registro_log::erro("zavudiv", registro_log::fmt("a porta %d ja esta em uso por outro programa", port));
    return false;
  }
  std::thread([app] { app->listen_after_bind(); }).detach();
  return true;
}

bool wait_until_up(int port, double timeout) {
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (std::chrono::steady_clock::now() < prazo) {
    if (plataforma::conecta_local(port, 0.4)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool _single_instance_guard() {
  if (plataforma::instancia_unica(config::dados_dir())) return true;
  // The running program presents its window (or, without one, opens its page
  // in the browser).
  plataforma::pedir_a_instancia(config::dados_dir(), "mostrar", SEGUNDOS_DO_PEDIDO);
  return false;
}

bool _single_instance_guard_silencioso() { return plataforma::instancia_unica_silenciosa(config::dados_dir()); }

namespace {

std::mutex trava_da_abertura;
std::optional<std::chrono::steady_clock::time_point> ultima_abertura;

// A burst of later starts (a menu clicked many times, a script gone wrong)
// opens the page once: another opening starts only when the last one is
// INTERVALO_ENTRE_ABERTURAS old.
void abrir_pagina_uma_vez(const std::string& endereco) {
  {
    std::lock_guard<std::mutex> g(trava_da_abertura);
    const auto agora = std::chrono::steady_clock::now();
    if (ultima_abertura && agora - *ultima_abertura < std::chrono::duration<double>(INTERVALO_ENTRE_ABERTURAS)) {
      return;
    }
    ultima_abertura = agora;
  }
  plataforma::abrir_no_navegador(endereco);
}

}  // namespace

std::string _atender_outra_partida(const std::string& pedido, int port) {
  const std::string endereco = registro_log::fmt("http://127.0.0.1:%d/", port);
  if (pedido == "mostrar") {
    registro_log::info("zavudiv", "outra partida pediu a janela");
    if (!_apresentar_janela_principal()) abrir_pagina_uma_vez(endereco);
  } else if (pedido != "endereco") {
    return "";
  }
  return endereco;
}

namespace {

std::mutex trava_das_opcoes;
Opcoes opcoes_da_partida;

// A browser-mode start that finds another program holding the guard opens
// that program's page in the browser, so that two servers never work on the
// same files.
int ja_aberta_no_navegador() {
  auto endereco = plataforma::pedir_a_instancia(config::dados_dir(), "endereco", SEGUNDOS_DO_PEDIDO);
  std::fputs("A Zavudiv ja esta aberta.\n", stderr);
  if (endereco && endereco->rfind("http://127.0.0.1:", 0) == 0) {
    plataforma::abrir_no_navegador(*endereco);
    std::printf("Zavudiv em %s\n", endereco->c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

std::vector<std::string> _argumentos_da_segunda_tentativa() {
  std::lock_guard<std::mutex> g(trava_das_opcoes);
  std::vector<std::string> argumentos{"--segunda-tentativa"};
  // A port the user fixed stays; a chosen one is chosen again.
  if (opcoes_da_partida.port != 0) {
    argumentos.push_back("--port");
    argumentos.push_back(std::to_string(opcoes_da_partida.port));
  }
  return argumentos;
}

int main(const std::vector<std::string>& argv) {
  int codigo = 0;
  auto opcoes = ler_linha_de_comando(argv, codigo);
  if (!opcoes) return codigo;
  {
    std::lock_guard<std::mutex> g(trava_das_opcoes);
    opcoes_da_partida = *opcoes;
  }

  // One program per user, in every mode: two programs on one data folder
  // would undo each other's installs and moves.
  try {
    if (opcoes->segunda_tentativa) {
      // After the relaunch the guard is already ours, once the run it
      // replaced has let go of its servers; a second attempt that never
      // gets it is a later start like any other, and serves nothing.
      bool tomada = false;
      for (int rodada = 0; rodada < 40 && !tomada; ++rodada) {
        tomada = _single_instance_guard_silencioso();
        if (!tomada) std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      if (!tomada) {
        if (opcoes->browser) return ja_aberta_no_navegador();
        plataforma::pedir_a_instancia(config::dados_dir(), "mostrar", SEGUNDOS_DO_PEDIDO);
        std::fputs("A Zavudiv ja esta aberta.\n", stderr);
        return 0;
      }
    } else if (opcoes->browser) {
      if (!plataforma::instancia_unica(config::dados_dir())) return ja_aberta_no_navegador();
    } else if (!_single_instance_guard()) {
      std::fputs("A Zavudiv ja esta aberta.\n", stderr);
      return 0;
    }
  } catch (const fs::filesystem_error& e) {
    // Without the guard this start cannot tell whether another program
    // works on the same files: it does not run.
    std::fprintf(stderr, "Nao consegui usar a trava da Zavudiv em %s: %s. A Zavudiv nao foi aberta.\n",
                 plataforma::texto_do_caminho(e.path1()).c_str(), e.code().message().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Nao consegui usar a trava da Zavudiv (%s). A Zavudiv nao foi aberta.\n", e.what());
    return 1;
  }

  registro_log::preparar();
  // Only while holding the guard, and before anything reads the install
  // root: a move cut short by a kill is settled first, so that folders,
  // preference and registry agree; then the swaps a kill cut short are
  // finished or undone and the leftovers of earlier runs dropped, unless
  // another running program (of another data folder that shares the
  // install root) may be working in the temporary folder.
  instalador::retomar_mudanca_interrompida();
  try {
    if (!plataforma::usar_pasta_de_trabalho(config::temp_dir(), [] { instalador::arrumar_ao_iniciar(); })) {
      registro_log::aviso("zavudiv", "pasta temporaria em uso por outro programa: limpeza deixada para depois");
    }
  } catch (const std::exception& e) {
    registro_log::aviso("zavudiv", registro_log::fmt("limpeza ao iniciar nao foi feita: %s", e.what()));
  }

  int port = opcoes->port != 0 ? opcoes->port : server::free_port();
  registro_log::info("zavudiv", registro_log::fmt("servidor local na porta %d", port));

  if (opcoes->browser) {
    // A port another program holds would pass the readiness probe with that
    // program's server, and the address printed would not be ours.
    const bool ligado = start_server(port);
    avisos_da_area_de_trabalho::iniciar();
    baixador::iniciar();
    if (!ligado || !wait_until_up(port)) {
      std::fputs("O servidor nao subiu.\n", stderr);
      return 1;
    }
    plataforma::ouvir_outras_partidas(config::dados_dir(),
                                      [port](const std::string& pedido) { return _atender_outra_partida(pedido, port); });
    // Held from before the line that tells how to stop, so that a Ctrl+C
    // right after it ends the program cleanly.
    plataforma::preparar_interrupcao();
    std::printf("Zavudiv em http://127.0.0.1:%d/\n", port);
    std::printf("Ctrl+C para encerrar.\n");
    std::fflush(stdout);
    ocioso_ate_interrupcao();
    return 0;
  }

  server::NATIVE = true;
  if (!start_server(port) || !wait_until_up(port)) {
    std::fputs("O servidor local nao respondeu a tempo.\n", stderr);
    return 1;
  }
  plataforma::ouvir_outras_partidas(config::dados_dir(),
                                    [port](const std::string& pedido) { return _atender_outra_partida(pedido, port); });
  avisos_da_area_de_trabalho::iniciar();
  baixador::iniciar();
  return sequencia_da_janela(port, opcoes->segunda_tentativa);
}

}  // namespace zavudiv::inicio
