// The native window of the Windows build, on WebView2: the window module and
// its web-view library load from the build folder; on a machine without the
// WebView2 runtime (Wine is one) a window cannot be made and the reason says
// so; a missing Visual C++ runtime is named in plain words; the presence of
// WebView2 is read from the "pv" values of its client keys; and the real
// program, whose window cannot open, reports, relaunches once and ends in the
// browser with its information box.
//
// The test program doubles as a child process for the Visual C++ case: an
// environment variable, read before main, gives it its part.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "inicio.h"
#include "json.h"
#include "modulo_janela.h"
#include "plataforma/caminho.h"
#include "plataforma/comum_win32.h"
#include "plataforma/janela_nativa.h"
#include "registro_log.h"
#include "support/abridor_falso.h"
#include "support/ambiente.h"
#include "support/lancador_ambiente.h"
#include "support/processo.h"
#include "support/servidores.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;
using plataforma::win32::estreito;
using plataforma::win32::largo;
using teste::esperar_ate;

constexpr wchar_t PAPEL[] = L"ZAVUDIV_TESTE_PAPEL";

constexpr wchar_t MODULO[] = L"ZAVUDIV_TESTE_MODULO";

std::wstring ambiente(const wchar_t* nome) {
  wchar_t valor[4096];
  const DWORD n = GetEnvironmentVariableW(nome, valor, 4096);
  return n > 0 && n < 4096 ? std::wstring(valor, n) : std::wstring();
}

// The part "kit": loads the window module named in the environment and
// starts its toolkit, then prints what came of it. Run with the Visual C++
// runtime switched off.
bool desempenhar_papel() {
  if (ambiente(PAPEL) != L"kit") return false;
  int codigo = 0;
  try {
    auto kit = modulo_janela::Kit::carregar(fs::path(ambiente(MODULO)));
    wchar_t temporaria[MAX_PATH];
    GetTempPathW(MAX_PATH, temporaria);
    kit->iniciar(fs::path(temporaria) / L"zavudiv-kit-sem-runtime");
    std::printf("iniciado\n");
    codigo = 3;
  } catch (const std::exception& e) {
    std::printf("%s\n", e.what());
  }
  std::fflush(stdout);
  ExitProcess(codigo);
}

const bool PAPEL_DESEMPENHADO = desempenhar_papel();

bool sob_o_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::size_t contar(const std::string& texto, const std::string& trecho) {
  std::size_t n = 0;
  for (auto p = texto.find(trecho); p != std::string::npos; p = texto.find(trecho, p + 1)) ++n;
  return n;
}

std::vector<std::string> linhas(const std::string& texto) {
  std::vector<std::string> v;
  std::istringstream in(texto);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    v.push_back(l);
  }
  return v;
}

// ------------------------------------------------------ the WebView2 keys

constexpr wchar_t ID[] = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

struct Chave {
  HKEY raiz;
  std::wstring caminho;
};

// The three client keys, named as Windows shows them, in the order they are
// read.
const Chave CHAVES[] = {
    {HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\") + ID},
    {HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\") + ID},
    {HKEY_CURRENT_USER, std::wstring(L"Software\\Microsoft\\EdgeUpdate\\Clients\\") + ID},
};

void apagar_chaves() {
  for (const auto& c : CHAVES) RegDeleteKeyExW(c.raiz, c.caminho.c_str(), KEY_WOW64_64KEY, 0);
}

void gravar_pv(const Chave& c, const std::wstring& valor) {
  HKEY chave = nullptr;
  ASSERT_EQ(RegCreateKeyExW(c.raiz, c.caminho.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                            &chave, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(chave, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(valor.c_str()),
                           static_cast<DWORD>((valor.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(chave);
}

// Sets the keys' "pv" values for a test (nullopt: no key at all) and takes
// every one of them away afterwards.
class ChavesDoWebView2 {
 public:
  ChavesDoWebView2() { apagar_chaves(); }
  ~ChavesDoWebView2() { apagar_chaves(); }
  ChavesDoWebView2(const ChavesDoWebView2&) = delete;
  ChavesDoWebView2& operator=(const ChavesDoWebView2&) = delete;
  void gravar(const std::optional<std::wstring> (&valores)[3]) {
    apagar_chaves();
    for (int i = 0; i < 3; ++i) {
      if (valores[i]) gravar_pv(CHAVES[i], *valores[i]);
    }
  }
};

TEST(WebView2, PresenceAndVersionComeFromThePvValuesOfTheClientKeysInOrder) {
  ASSERT_TRUE(plataforma::usa_webview2());
  // The keys are written and deleted: never those of a real Windows.
  if (!sob_o_wine()) GTEST_SKIP() << "grava e apaga as chaves do WebView2: so num prefixo do Wine";
  ChavesDoWebView2 chaves;
  struct Caso {
    const char* nome;
    std::optional<std::wstring> valores[3];  // machine 32-bit view, machine, user
    bool presente;
    std::string versao;
  };
  const Caso casos[] = {
      {"nenhuma chave", {std::nullopt, std::nullopt, std::nullopt}, false, "ausente"},
      {"0.0.0.0 em todas", {L"0.0.0.0", L"0.0.0.0", L"0.0.0.0"}, false, "0.0.0.0"},
      {"so a do usuario", {std::nullopt, std::nullopt, L"120.0.2210.91"}, true, "120.0.2210.91"},
      {"so a da maquina (32 bits)", {L"119.0.1", std::nullopt, std::nullopt}, true, "119.0.1"},
      {"so a da maquina", {std::nullopt, L"118.0.5", std::nullopt}, true, "118.0.5"},
      {"vazia e 0.0.0.0 antes da boa", {L"", L"0.0.0.0", L"121.0.7"}, true, ""},
      {"a primeira que tem valor da a versao", {std::nullopt, L"0.0.0.0", L"122.0.1"}, true, "0.0.0.0"},
  };
  for (const auto& c : casos) {
    chaves.gravar(c.valores);
    EXPECT_EQ(inicio::_webview2_instalado(), c.presente) << c.nome;
    EXPECT_EQ(inicio::_versao_webview2(), c.versao) << c.nome;
    // The box advises installing WebView2 only when it is absent.
    const std::string caixa =
        inicio::_texto_da_caixa("http://127.0.0.1:5000/", "x", true, !inicio::_webview2_instalado());
    EXPECT_EQ(caixa.find("instale o \"Microsoft Edge WebView2\"") != std::string::npos, !c.presente)
        << c.nome << ": " << caixa;
    EXPECT_NE(caixa.find("\n\nhttp://127.0.0.1:5000/\n\n"), std::string::npos) << caixa;
    EXPECT_NE(caixa.find("mande um print desta mensagem para o suporte.\n\nMotivo: x"), std::string::npos) << caixa;
  }
}

// ------------------------------------------------------------- the module

class Modulo : public teste::AmbienteTemporario {};

TEST_F(Modulo, LoadsWithItsLibraryAndWithoutTheRuntimeNoWindowIsMadeAndTheReasonSaysSo) {
  const fs::path arquivo = modulo_janela::caminho_padrao();
  ASSERT_EQ(arquivo.filename(), "zavudiv-janela.dll");
  ASSERT_TRUE(fs::exists(arquivo.parent_path() / "libwebview.dll")) << arquivo;
  auto kit = modulo_janela::Kit::carregar(arquivo);
  const fs::path pasta = dados() / "janelas";
  kit->iniciar(pasta);
  EXPECT_TRUE(fs::is_directory(pasta));
  // Only the first start has an effect, and a second one is no failure.
  kit->iniciar(dados() / "outra");
  EXPECT_FALSE(fs::exists(dados() / "outra"));

  if (!sob_o_wine()) GTEST_SKIP() << "so o Wine garante que nao ha runtime do WebView2 aqui";
  ChavesDoWebView2 sem_webview2;
  // The main window, made on this thread before any loop runs.
  const std::string principal = teste::mensagem_de<modulo_janela::JanelaIndisponivel>([&] {
    kit->criar_principal("Zavudiv", "http://127.0.0.1:9/", "", 1180, 800, 1024, 700, nullptr);
  });
  EXPECT_NE(principal.find("nao consegui criar a janela: o WebView2 nao criou a janela: o runtime Microsoft Edge "
                           "WebView2 esta ausente ou nao iniciou"),
            std::string::npos)
      << principal;
  // An app window, asked for from another thread (as a request thread does),
  // with a storage folder of its own, which is made before the attempt.
  const fs::path pasta_do_app = pasta / "apps" / "jogo-ç";
  std::string do_app;
  bool fechou = false;
  std::thread([&] {
    do_app = teste::mensagem_de<modulo_janela::JanelaIndisponivel>([&] {
      kit->criar("Jogo", "http://127.0.0.1:9/", "", 1280, 820, 900, 600,
                 plataforma::texto_do_caminho(pasta_do_app), [&] { fechou = true; });
    });
  }).join();
  EXPECT_EQ(do_app, principal);
  EXPECT_TRUE(fs::is_directory(pasta_do_app));
  EXPECT_FALSE(fechou) << "a window that never existed is never closed";
  // The storage folder is the process's only for the time of a creation: the
  // programs started later must not inherit it.
  EXPECT_EQ(GetEnvironmentVariableW(L"WEBVIEW2_USER_DATA_FOLDER", nullptr, 0), 0u);
}

// Wine's own switch for the libraries of one program (by its file name):
// the Visual C++ runtime is switched off for it while this lives.
class SemRuntimeDoVisualCpp {
 public:
  explicit SemRuntimeDoVisualCpp(const std::wstring& programa)
      : chave_(L"Software\\Wine\\AppDefaults\\" + programa + L"\\DllOverrides") {
    for (const wchar_t* dll : {L"msvcp140", L"vcruntime140", L"vcruntime140_1"}) {
      // An empty value is "disabled".
      EXPECT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, chave_.c_str(), dll, REG_SZ, L"", sizeof(wchar_t)),
                ERROR_SUCCESS);
    }
  }
  ~SemRuntimeDoVisualCpp() {
    RegDeleteTreeW(HKEY_CURRENT_USER, chave_.c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, chave_.c_str());
  }
  SemRuntimeDoVisualCpp(const SemRuntimeDoVisualCpp&) = delete;
  SemRuntimeDoVisualCpp& operator=(const SemRuntimeDoVisualCpp&) = delete;

 private:
  std::wstring chave_;
};

TEST(ModuloSemRuntime, AMissingVisualCppRuntimeIsNamedWithWhatToInstall) {
  if (!sob_o_wine()) GTEST_SKIP() << "so o Wine deixa desligar o runtime do Visual C++ de um programa";
  const fs::path pasta = teste::pasta_unica("zavudiv-sem-runtime");
  // Copies of this program under two names: the runtime is switched off
  // for the second only.
  const fs::path com = pasta / "kit-com-runtime.exe";
  const fs::path sem = pasta / "kit-sem-runtime.exe";
  fs::copy_file(plataforma::executavel(), com);
  fs::copy_file(plataforma::executavel(), sem);
  SemRuntimeDoVisualCpp desligado(sem.filename().wstring());
  const std::map<std::string, std::string> ambiente = {
      {"ZAVUDIV_TESTE_PAPEL", "kit"},
      {"ZAVUDIV_TESTE_MODULO", plataforma::texto_do_caminho(modulo_janela::caminho_padrao())}};
  // Only the second fails, and it names the piece that is missing and what
  // to install.
  for (const fs::path& programa : {com, sem}) {
    teste::Processo filho(programa, {}, ambiente, pasta);
    ASSERT_TRUE(filho.esperar(60).has_value());
    const std::string saida = filho.saida();
    if (programa == com) {
      EXPECT_EQ(saida, "iniciado\r\n") << saida << filho.erros();
    } else {
      EXPECT_EQ(saida, "falta neste computador o runtime do Visual C++ (MSVCP140.dll): instale o Microsoft "
                       "Visual C++ Redistributable (x64), do site da Microsoft\r\n")
          << saida << filho.erros();
    }
  }
  std::error_code e;
  fs::remove_all(pasta, e);
}

// ------------------------------------------------ the WebView2 bootstrapper

// Serves each file under its own path; the bodies are read once, up front.
void servir_arquivo(teste::ServidorFalso& servidor, const std::string& caminho, const fs::path& arquivo) {
  const std::string corpo = teste::ler_texto(arquivo);
  servidor.get(caminho, [corpo](const httplib::Request&, httplib::Response& r) {
    r.set_content(corpo, "application/octet-stream");
  });
}

class Instalador : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    // What the stand-in writes when it runs: nothing may ever be there.
    registro = raiz_teste / "rodou.txt";
    SetEnvironmentVariableW(L"ZAVUDIV_TESTE_REGISTRO", registro.wstring().c_str());
    destino = raiz_teste / "MicrosoftEdgeWebview2Setup.exe";
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"ZAVUDIV_TESTE_REGISTRO", nullptr);
    AmbienteTemporario::TearDown();
  }
  fs::path registro, destino;
};

TEST_F(Instalador, ABootstrapperWithoutAValidMicrosoftSignatureIsNeverRun) {
  const fs::path assinado = fs::path(ZAVUDIV_TEST_BINARY_DIR) / "tests" / "assinado-por-outro.exe";
  ASSERT_TRUE(fs::exists(assinado)) << "falta " << assinado << ": rode bash scripts/setup-windows (openssl, osslsigncode)";
  struct Caso {
    const char* nome;
    fs::path arquivo;
  };
  const Caso casos[] = {
      {"sem assinatura", teste::registrador_de_teste()},
      {"assinado por um certificado descartavel em nome da Microsoft Corporation", assinado},
  };
  teste::ServidorFalso servidor;
  for (std::size_t i = 0; i < std::size(casos); ++i) servir_arquivo(servidor, "/b" + std::to_string(i), casos[i].arquivo);
  servidor.iniciar();
  for (std::size_t i = 0; i < std::size(casos); ++i) {
    const auto& c = casos[i];
    EXPECT_NE(plataforma::_motivo_sem_assinatura_da_microsoft(c.arquivo), "") << c.nome;
    // A file of that name is there already: it is replaced.
    teste::gravar_texto(destino, "antigo");
    const std::string erro = teste::mensagem_de<std::runtime_error>(
        [&] { plataforma::_instalar_webview2_de(servidor.url() + "/b" + std::to_string(i), destino, 30); });
    EXPECT_NE(erro.find("o instalador do WebView2 baixado nao tem a assinatura da Microsoft: "), std::string::npos)
        << c.nome << ": " << erro;
    EXPECT_FALSE(fs::exists(destino)) << c.nome << ": a refused file is not left to be run";
  }
  EXPECT_EQ(servidor.pedidos().size(), std::size(casos));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(registro)) << teste::ler_texto(registro);
  // The same file, run, would have said so: the check above can fail.
  teste::Processo direto(assinado, {"/silent", "/install"}, {}, raiz_teste);
  ASSERT_EQ(direto.esperar(30), 0);
  EXPECT_EQ(linhas(teste::ler_texto(registro)), (std::vector<std::string>{"/silent", "/install"}));
}

TEST_F(Instalador, AnErrorAnswerOrADownloadPastItsLimitEndsWithoutRunningAnything) {
  teste::ServidorFalso servidor;
  const std::string corpo = teste::ler_texto(teste::registrador_de_teste());
  servidor.get("/lento", [corpo](const httplib::Request&, httplib::Response& r) {
    std::this_thread::sleep_for(std::chrono::seconds(4));
    r.set_content(corpo, "application/octet-stream");
  });
  servidor.get("/falta", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
  servidor.iniciar();
  struct Caso {
    std::string caminho;
    double limite;
    std::string erro;
  };
  const Caso casos[] = {
      {"/falta", 30, "o download do instalador do WebView2 respondeu 404"},
      {"/lento", 1, "o download do instalador do WebView2 passou do limite de 1 s"},
  };
  for (const auto& c : casos) {
    const std::string erro = teste::mensagem_de<std::runtime_error>(
        [&] { plataforma::_instalar_webview2_de(servidor.url() + c.caminho, destino, c.limite); });
    EXPECT_EQ(erro, c.erro) << c.caminho;
  }
  EXPECT_FALSE(fs::exists(registro));
}

// ----------------------------------------------------- the whole program

// The real program in native mode on a machine without WebView2: its window
// cannot open, so it reports to the account server, tries once more in a new
// process and then opens its page in the browser behind the information box.
class SemWebView2 : public teste::AmbienteTemporario {
 protected:
  std::string log() { return teste::ler_texto(dados() / "zavudiv.log"); }
};

// Waits for the program to end. Where the system shows its information box
// (a desktop is there), the box's text is kept and the box is closed as the
// user would; without one the program goes on by itself.
std::optional<int> esperar_fechando_a_caixa(teste::Processo& programa, std::optional<std::string>& caixa,
                                            double segundos) {
  std::optional<int> codigo;
  esperar_ate(
      [&] {
        codigo = programa.esperar(0.1);
        if (codigo) return true;
        if (HWND janela = FindWindowW(L"#32770", L"Zavudiv"); janela != nullptr) {
          wchar_t lido[4096] = L"";
          GetDlgItemTextW(janela, 0xFFFF, lido, 4096);
          caixa = estreito(lido);
          PostMessageW(janela, WM_COMMAND, IDOK, 0);
        }
        return false;
      },
      segundos);
  return codigo;
}

std::string sem_cr(std::string texto) {
  texto.erase(std::remove(texto.begin(), texto.end(), '\r'), texto.end());
  return texto;
}

TEST_F(SemWebView2, TheProgramReportsRelaunchesOnceAndEndsInTheBrowserWithItsBox) {
  if (!sob_o_wine()) GTEST_SKIP() << "so o Wine garante que nao ha runtime do WebView2 aqui";
  ChavesDoWebView2 sem_webview2;
  teste::ServidorFalso contas;
  contas.responder_post("/auth/erro-pc", 200, "{}");
  contas.iniciar();
  const fs::path abertos = raiz_teste / "abertos.txt";
  teste::AbridorFalso abridor(raiz_teste / "bin", abertos);
  // The bootstrapper's download goes through a proxy on the loopback that
  // drops each connection: nothing leaves this machine, and each attempt is
  // counted.
  teste::PeerTcp proxy(teste::PeerTcp::Modo::reseta);
  std::map<std::string, std::string> ambiente = {
      {"LOCALAPPDATA", plataforma::texto_do_caminho(local)},
      {"ZAVUDIV_AUTH_URL", contas.url()},
      {"ZAVUDIV_TESTE_REGISTRO", plataforma::texto_do_caminho(abertos)},
      {"HTTPS_PROXY", proxy.url()},
      {"HTTP_PROXY", proxy.url()},
      {"NO_PROXY", "127.0.0.1"}};

  teste::Processo programa(teste::pasta_dos_binarios() / teste::programa("zavudiv"), {}, ambiente, raiz_teste);
  std::optional<std::string> caixa;
  const auto codigo = esperar_fechando_a_caixa(programa, caixa, 120);
  ASSERT_TRUE(codigo.has_value()) << programa.erros() << log();
  EXPECT_EQ(*codigo, 0);
  // The first process ends once it has started the second attempt, which
  // goes on alone: the checks below wait for that one to end too.
  esperar_ate([&] { return log().find("caixa de aviso fechada: encerrando o servidor local") != std::string::npos; },
              120);
  esperar_ate([&] { return contar(sem_cr(programa.erros()), "\n") >= 2; }, 30);
  const std::string texto_log = log();

  // Both attempts failed at the window, said so on the same standard error,
  // and were reported with their number.
  EXPECT_EQ(sem_cr(programa.erros()), "Janela nativa indisponivel (JanelaIndisponivel). Abrindo no navegador.\n"
                              "Janela nativa indisponivel (JanelaIndisponivel). Abrindo no navegador.\n");
  const std::string motivo = "JanelaIndisponivel: nao consegui criar a janela: o WebView2 nao criou a janela";
  EXPECT_EQ(contar(texto_log, "janela nativa indisponivel (" + motivo), 2u) << texto_log;
  const auto pedidos = contas.pedidos();
  ASSERT_EQ(pedidos.size(), 2u) << texto_log;
  for (int tentativa = 1; tentativa <= 2; ++tentativa) {
    Json corpo = Json::parse(pedidos[tentativa - 1].corpo);
    EXPECT_EQ(corpo["mensagem"].get<std::string>().rfind("Janela do programa nao abriu: " + motivo, 0), 0u)
        << corpo.dump();
    const std::string detalhes = corpo["detalhes"];
    EXPECT_EQ(detalhes.rfind("tentativa " + std::to_string(tentativa) + " | Zavudiv 0.2.10 | Windows ", 0), 0u)
        << detalhes;
    EXPECT_NE(detalhes.find(" | WebView2 ausente | "), std::string::npos) << detalhes;
  }

  // WebView2 was found absent at each start and its install tried: once
  // unforced and once forced in the first process, once in the second.
  EXPECT_EQ(contar(texto_log, "WebView2 ausente: instalando o runtime oficial da Microsoft"), 3u) << texto_log;
  EXPECT_EQ(contar(texto_log, "nao consegui instalar o WebView2 (runtime_error: o download do instalador do WebView2 "
                              "falhou: "),
            3u)
      << texto_log;
  EXPECT_EQ(proxy.conexoes(), 3);
  EXPECT_EQ(contar(texto_log, "reaberto para a segunda tentativa da janela"), 1u) << texto_log;
  EXPECT_EQ(texto_log.find("janela nativa aberta"), std::string::npos) << texto_log;

  // The second attempt opened its own address in the browser, once. The
  // shell starts the opener on its own time, maybe after the program ended.
  esperar_ate([&] { return teste::ler_texto(abertos).find('\n') != std::string::npos; }, 30);
  const auto aberturas = linhas(teste::ler_texto(abertos));
  ASSERT_EQ(aberturas.size(), 1u) << teste::ler_texto(abertos);
  EXPECT_EQ(aberturas[0].rfind("http://127.0.0.1:", 0), 0u) << aberturas[0];
  // Each attempt chose a port of its own; the page opened is the second's.
  EXPECT_EQ(contar(texto_log, "servidor local na porta "), 2u) << texto_log;
  const std::string porta = aberturas[0].substr(17, aberturas[0].size() - 18);
  EXPECT_NE(texto_log.rfind("servidor local na porta " + porta + "\n"), std::string::npos) << texto_log;
  EXPECT_GT(texto_log.rfind("servidor local na porta " + porta + "\n"), texto_log.find("reaberto para a segunda"));
  EXPECT_EQ(contar(texto_log, "caixa de aviso fechada: encerrando o servidor local"), 1u) << texto_log;
  if (caixa) {
    EXPECT_NE(caixa->find(aberturas[0]), std::string::npos) << *caixa;
    EXPECT_NE(caixa->find("instale o \"Microsoft Edge WebView2\""), std::string::npos) << *caixa;
  }
}

}  // namespace
}  // namespace zavudiv
