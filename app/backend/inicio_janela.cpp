// The second half of a native start: the main window, and what happens when
// it cannot open (a report to the account server, one relaunch of the
// program, and at last the default browser).
#include <cxxabi.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <utility>

#include "auth_client.h"
#include "avisos_da_area_de_trabalho.h"
#include "config.h"
#include "http_cliente.h"
#include "inicio.h"
#include "janelas.h"
#include "modulo_janela.h"
#include "plataforma/caminho.h"
#include "plataforma/janela_nativa.h"
#include "plataforma/plataforma.h"
#include "plataforma/processos.h"
#include "registro_log.h"

namespace zavudiv::inicio {

namespace {

namespace fs = std::filesystem;
using config::APP_NOME;
using config::VERSAO;

constexpr const char* LOGGER = "zavudiv";

std::mutex trava_dos_ajustes;
AjustesDeTeste ajustes_atuais;

AjustesDeTeste ajustes() {
  std::lock_guard<std::mutex> g(trava_dos_ajustes);
  return ajustes_atuais;
}

// The first `n` characters (not bytes) of UTF-8 text.
std::string primeiros(const std::string& texto, std::size_t n) {
  std::size_t i = 0, contados = 0;
  while (i < texto.size() && contados < n) {
    ++i;
    while (i < texto.size() && (static_cast<unsigned char>(texto[i]) & 0xC0) == 0x80) ++i;
    ++contados;
  }
  return texto.substr(0, i);
}

// The last `n` characters (not bytes) of UTF-8 text.
std::string ultimos(const std::string& texto, std::size_t n) {
  std::size_t i = texto.size(), contados = 0;
  while (i > 0 && contados < n) {
    --i;
    while (i > 0 && (static_cast<unsigned char>(texto[i]) & 0xC0) == 0x80) --i;
    ++contados;
  }
  return texto.substr(i);
}

// The error type's own name, without its namespaces, as the user and the
// support team read it.
std::string nome_do_tipo(const std::exception& e) {
  int status = 0;
  char* legivel = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string nome = status == 0 && legivel != nullptr ? legivel : typeid(e).name();
  std::free(legivel);
  if (auto fim = nome.rfind("::"); fim != std::string::npos) nome = nome.substr(fim + 2);
  return nome;
}

Falha falha_de(const std::exception& e, const std::string& etapa) {
  Falha f;
  f.tipo = nome_do_tipo(e);
  f.mensagem = e.what();
  f.diagnostico = "janela principal, etapa: " + etapa + "\n" + f.tipo + ": " + f.mensagem;
  return f;
}

// POSTs a JSON body through the program's one HTTP client and reads the
// answer, which nobody looks at. Throws when no answer came or the answer is
// an error.
void postar_json(const std::string& url, const std::string& corpo, long segundos) {
  http_cliente::Pedido pedido;
  pedido.url = url;
  pedido.corpo = corpo;
  pedido.cabecalhos = {"Content-Type: application/json", std::string("User-Agent: ") + APP_NOME + "/" + VERSAO};
  pedido.limite_de_conexao = segundos;
  pedido.limite_sem_progresso = segundos;
  pedido.maximo_do_corpo = 64 * 1024;
  // The body carries the session token: it goes to this address only.
  pedido.seguir_redirecionamentos = false;
  const auto resposta = http_cliente::executar(pedido);
  if (resposta.status >= 400) throw std::runtime_error("o servidor respondeu " + std::to_string(resposta.status));
}

// The main window while it is open, for a later start that asks for it.
std::mutex trava_da_principal;
std::shared_ptr<janelas::Janela> janela_principal;

void guardar_principal(std::shared_ptr<janelas::Janela> janela) {
  std::lock_guard<std::mutex> g(trava_da_principal);
  janela_principal = std::move(janela);
}

fs::path caminho_do_modulo() {
  auto a = ajustes();
  return a.modulo_de_janela.empty() ? modulo_janela::caminho_padrao() : a.modulo_de_janela;
}

// Opens the main window and runs the loop until the user closes it. Throws
// when the window cannot be had; `etapa` tells how far it got.
void abrir_janela_principal(const std::string& endereco, std::string& etapa) {
  etapa = "carregar o modulo de janela";
  auto kit = modulo_janela::Kit::carregar(caminho_do_modulo());
  etapa = "iniciar o kit de janelas";
  // Downloads, storage and private mode are settings of the toolkit's
  // context, which must exist before the first window.
  kit->iniciar(config::dados_dir() / "janelas");
  // App windows keep their storage apart, each in a folder of its own.
  janelas::usar_kit(kit, plataforma::texto_do_caminho(config::dados_dir() / "janelas" / "apps"));
  etapa = "ligar as janelas de apps";
  janelas::NATIVA = true;
  etapa = "filtrar o log do kit";
  kit->filtrar_log(RUIDO_DO_LOG);
  etapa = "criar a janela principal";
  auto ao_carregar = ajustes().ao_carregar_janela;
  auto principal = kit->criar_principal(WINDOW_TITLE, endereco, "", LARGURA_DA_JANELA, ALTURA_DA_JANELA, MIN_LARGURA,
                              MIN_ALTURA, nullptr, ao_carregar);
  registro_log::info(LOGGER, "janela nativa aberta");
  guardar_principal(principal);
  etapa = "rodar o laco de janelas";
  try {
    kit->rodar(*principal);
  } catch (...) {
    guardar_principal(nullptr);
    throw;
  }
  guardar_principal(nullptr);
}

}  // namespace

void _ajustar_para_testes(AjustesDeTeste novos) {
  std::lock_guard<std::mutex> g(trava_dos_ajustes);
  ajustes_atuais = std::move(novos);
}

bool _apresentar_janela_principal() {
  std::shared_ptr<janelas::Janela> janela;
  {
    std::lock_guard<std::mutex> g(trava_da_principal);
    janela = janela_principal;
  }
  if (!janela || !janela->aberta()) return false;
  try {
    janela->restaurar();
  } catch (...) {
    // A window that is not minimised may refuse; showing it is what counts.
  }
  try {
    janela->mostrar();
    return true;
  } catch (...) {
    return false;
  }
}

bool _webview2_instalado() {
  if (!plataforma::usa_webview2()) return true;
  for (const auto& versao : plataforma::versoes_webview2()) {
    if (!versao.empty() && versao != "0.0.0.0") return true;
  }
  return false;
}

std::string _versao_webview2() {
  if (!plataforma::usa_webview2()) return "-";
  auto versoes = plataforma::versoes_webview2();
  return versoes.empty() ? "ausente" : versoes.front();
}

void _garantir_webview2(bool forcar) {
  // Where the window is not drawn by WebView2 there is nothing to install.
  if (!plataforma::usa_webview2()) return;
  if (_webview2_instalado() && !forcar) return;
  registro_log::aviso(LOGGER, "WebView2 ausente: instalando o runtime oficial da Microsoft");
  try {
    plataforma::instalar_webview2();
    registro_log::info(LOGGER, registro_log::fmt("instalador do WebView2 terminou; instalado agora: %s",
                                                 _webview2_instalado() ? "True" : "False"));
  } catch (const std::exception& e) {
    registro_log::aviso(LOGGER, registro_log::fmt("nao consegui instalar o WebView2 (%s: %s)",
                                                  nome_do_tipo(e).c_str(), e.what()));
  }
}

namespace fs = std::filesystem;

void _liberar_marca_de_internet() {
  if (!plataforma::e_windows() || !plataforma::empacotado()) return;
  try {
    static const char* const EXTENSOES[] = {".dll", ".exe", ".config", ".json", ".pyd"};
    auto marcavel = [](const fs::path& p) {
      std::string ext = p.extension().string();
      for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (const char* e : EXTENSOES) {
        if (ext == e) return true;
      }
      return false;
    };
    const fs::path exe = plataforma::executavel();
    int tirados = 0;
    if (marcavel(exe) && plataforma::apagar_marca_de_internet(exe)) ++tirados;
    std::error_code erro;
    for (fs::recursive_directory_iterator it(exe.parent_path() / "_internal", erro), fim; !erro && it != fim;
         it.increment(erro)) {
      if (marcavel(it->path()) && plataforma::apagar_marca_de_internet(it->path())) ++tirados;
    }
    if (tirados > 0) registro_log::info(LOGGER, registro_log::fmt("marca de internet tirada de %d arquivos", tirados));
  } catch (const std::exception&) {
    // Best effort: a file that keeps its mark shows up as a window failure.
  }
}

Json _corpo_do_relatorio(const Falha& falha, int tentativa) {
  std::string token;
  try {
    token = auth_client::token().value_or("");
  } catch (...) {
    token.clear();
  }
  const std::string sistema = plataforma::sistema_e_versao();
  std::string pasta;
  try {
    pasta = plataforma::executavel().parent_path().string();
  } catch (const std::exception&) {
    pasta = plataforma::pasta_do_executavel().string();
  }
  Json corpo = Json::object();
  corpo["mensagem"] = "Janela do programa nao abriu: " + falha.tipo + ": " + primeiros(falha.mensagem, 300);
  corpo["detalhes"] = "tentativa " + std::to_string(tentativa) + " | Zavudiv " + VERSAO + " | " + sistema +
                      " | WebView2 " + _versao_webview2() + " | pasta " + pasta + " | " +
                      ultimos(falha.diagnostico, 2200);
  corpo["aparelho"] = sistema;
  corpo["token"] = token;
  return corpo;
}

void _relatar_falha_janela(const Falha& falha, int tentativa) {
  try {
    // The account server in use, the one that issued the session token the
    // report carries: a token never goes to another server.
    const std::string destino = auth_client::URL_BASE() + CAMINHO_DO_RELATORIO;
    // Text that is not valid UTF-8 (a system message) is sent with
    // replacement characters rather than not at all.
    const std::string corpo = _corpo_do_relatorio(falha, tentativa).dump(-1, ' ', false, Json::error_handler_t::replace);
    postar_json(destino, corpo, SEGUNDOS_DO_RELATORIO);
  } catch (const std::exception& e) {
    registro_log::aviso(LOGGER, registro_log::fmt("nao consegui mandar o relatorio da janela: %s", e.what()));
  }
}

bool _abrir_de_novo() {
  try {
    auto a = ajustes();
    const fs::path exe = a.executavel.empty() ? plataforma::executavel() : a.executavel;
    // The second attempt replaces this process: on Linux in place, with the
    // same terminal, streams and process id, so the user sees its address
    // and Ctrl+C reaches it; elsewhere as a child, after which this process
    // ends. Either way the instance guard goes over with it and this run's
    // servers end before the new run serves, so one program at a time
    // answers. Logged first, since a replacement that works never comes
    // back.
    if (!fs::is_regular_file(exe)) {
      throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), plataforma::texto_do_caminho(exe));
    }
    registro_log::info(LOGGER, "reaberto para a segunda tentativa da janela");
    plataforma::reiniciar_no_lugar(exe, _argumentos_da_segunda_tentativa());
  } catch (const std::exception& e) {
    registro_log::aviso(LOGGER, registro_log::fmt("nao consegui reabrir: %s", e.what()));
  }
  return false;
}

std::string _texto_da_caixa(const std::string& endereco, const std::string& motivo, bool windows,
                            bool webview2_ausente) {
  const std::string como_usar =
      !windows ? "Para usar na janela do programa: instale o WebKitGTK (pacote \"libwebkit2gtk-4.1-0\") e abra a "
                 "Zavudiv de novo."
      : webview2_ausente
          ? "Para usar na janela do programa: instale o \"Microsoft Edge WebView2\" (site da Microsoft) e abra a "
            "Zavudiv de novo."
          : "Para usar na janela do programa: abra a Zavudiv de novo.";
  return "A janela do programa não abriu neste computador, então a Zavudiv abriu no seu navegador.\n\n" + endereco +
         "\n\nDeixe esta janela aberta enquanto estiver usando. Fechar aqui encerra a Zavudiv.\n\n" + como_usar +
         " Se continuar, mande um print desta mensagem para o suporte.\n\nMotivo: " + motivo;
}

namespace {

// Where a system without a box of its own shows why the window did not open,
// so that a user who started the program from a menu, with no terminal,
// learns it too: the window module's message box when the module loads and
// the toolkit reaches the screen, else a desktop notice (standard error has
// the line already). True once the user has seen the box and closed it.
bool mostrar_motivo(const std::string& texto, const std::string& endereco) {
  try {
    auto kit = modulo_janela::Kit::carregar(caminho_do_modulo());
    kit->caixa("Zavudiv", texto);
    registro_log::info(LOGGER, "caixa de aviso fechada: encerrando o servidor local");
    return true;
  } catch (const std::exception& e) {
    registro_log::aviso(LOGGER, registro_log::fmt("caixa de aviso indisponivel: %s", e.what()));
  }
  try {
    avisos_da_area_de_trabalho::_balao("Zavudiv abriu no navegador",
                                        "A janela do programa não abriu. Use a Zavudiv em " + endereco);
  } catch (const std::exception& e) {
    registro_log::aviso(LOGGER, registro_log::fmt("aviso na area de trabalho indisponivel: %s", e.what()));
  }
  return false;
}

}  // namespace

int sequencia_da_janela(int port, bool segunda_tentativa) {
  _liberar_marca_de_internet();
  const std::string endereco = registro_log::fmt("http://127.0.0.1:%d/", port);
  _garantir_webview2(false);

  std::string etapa;
  Falha falha;
  try {
    abrir_janela_principal(endereco, etapa);
    registro_log::info(LOGGER, "janela nativa fechada pelo usuario");
    return 0;
  } catch (const std::exception& e) {
    falha = falha_de(e, etapa);
  } catch (...) {
    falha = Falha{"Erro", "falha sem descricao", "janela principal, etapa: " + etapa};
  }

  try {
    janelas::NATIVA = false;
    janelas::usar_kit(nullptr);
  } catch (...) {
    // Nothing can be opened in a window any more; the flag is all that counts.
  }
  registro_log::aviso(LOGGER, registro_log::fmt("janela nativa indisponivel (%s: %s); caindo para o navegador",
                                                falha.tipo.c_str(), falha.mensagem.c_str()));
  std::fprintf(stderr, "Janela nativa indisponivel (%s). Abrindo no navegador.\n", falha.tipo.c_str());
  std::fflush(stderr);
  _relatar_falha_janela(falha, segunda_tentativa ? 2 : 1);
  const std::string motivo = falha.tipo + ": " + primeiros(falha.mensagem, 160);

  if (!segunda_tentativa) {
    _garantir_webview2(true);
    // Comes back only when the relaunch could not be made.
    if (_abrir_de_novo()) return 0;
  }

  plataforma::abrir_no_navegador(endereco);
  if (plataforma::e_windows()) {
    plataforma::caixa_de_informacao("Zavudiv", _texto_da_caixa(endereco, motivo, true, !_webview2_instalado()));
    registro_log::info(LOGGER, "caixa de aviso fechada: encerrando o servidor local");
    return 0;
  }
  plataforma::preparar_interrupcao();
  std::printf("Zavudiv aberta no seu navegador: %s\n", endereco.c_str());
  std::fflush(stdout);
  // The box waits for the user on a thread of its own, so that Ctrl+C still
  // ends the program at once; closing the box ends it as Ctrl+C does.
  std::thread([texto = _texto_da_caixa(endereco, motivo, false), endereco] {
    if (mostrar_motivo(texto, endereco)) plataforma::interromper();
  }).detach();
  plataforma::esperar_interrupcao();
  return 0;
}

}  // namespace zavudiv::inicio
