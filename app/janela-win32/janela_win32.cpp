// The native window module of the Windows build: windows drawn by Microsoft
// Edge WebView2 through libwebview.dll, the small C web-view library that
// travels beside this module. The program opens this module at run time (see
// modulo_janela_api.h), and this module opens libwebview.dll only when the
// toolkit is started, so a machine without the library's own runtime (the
// Visual C++ runtime) or without WebView2 still runs the program: the start
// then says in plain words what is missing and falls back to the browser.
//
// A window of this library belongs to the thread that created it and is
// driven by that thread's message loop. The main window is created on the
// thread that started the toolkit and its loop runs there. Every other window
// (the apps') gets a thread of its own with its own loop, so closing one
// never ends the main loop, and creating one never waits for the main loop.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "modulo_janela_api.h"

namespace {

namespace fs = std::filesystem;

// The library's C interface, declared from its documentation: an opaque
// handle and plain functions. Functions whose result this module does not use
// are declared without one.
using webview_t = void*;
using wv_create = webview_t (*)(int debug, void* janela);
using wv_simples = void (*)(webview_t);
using wv_texto = void (*)(webview_t, const char*);
using wv_set_size = void (*)(webview_t, int largura, int altura, int dica);
using wv_get_window = void* (*)(webview_t);
using wv_dispatch = void (*)(webview_t, void (*)(webview_t, void*), void*);
using wv_bind = void (*)(webview_t, const char*, void (*)(const char*, const char*, void*), void*);
using wv_return = void (*)(webview_t, const char*, int, const char*);

constexpr int DICA_NENHUMA = 0;
constexpr int DICA_MINIMO = 1;

struct Biblioteca {
  wv_create create = nullptr;
  wv_simples destroy = nullptr;
  wv_simples run = nullptr;
  wv_simples terminate = nullptr;
  wv_texto set_title = nullptr;
  wv_set_size set_size = nullptr;
  wv_texto navigate = nullptr;
  wv_texto set_html = nullptr;
  wv_get_window get_window = nullptr;
  wv_dispatch dispatch = nullptr;
  // Only for the first-load notice; a library without them still shows pages.
  wv_texto init = nullptr;
  wv_bind bind = nullptr;
  wv_return retornar = nullptr;
};

// The name of the library beside this module, and the Visual C++ runtime it
// needs (the system does not say which dependency was missing).
constexpr wchar_t ARQUIVO_DA_BIBLIOTECA[] = L"libwebview.dll";
constexpr const wchar_t* RUNTIME_DO_VISUAL_CPP[] = {L"MSVCP140.dll", L"VCRUNTIME140.dll", L"VCRUNTIME140_1.dll"};

// Where WebView2 keeps a window's cookies, storage and cache. The variable is
// process-wide and read when a window is created, so it is set and cleared
// under this lock around each creation, and never leaks into the programs
// the launcher starts.
constexpr wchar_t VARIAVEL_DA_PASTA[] = L"WEBVIEW2_USER_DATA_FOLDER";
std::mutex trava_da_criacao;

std::mutex trava_do_kit;
Biblioteca bib;
bool iniciado = false;
DWORD fio_do_laco = 0;
std::atomic<bool> laco_rodando{false};
std::wstring pasta_principal;

std::wstring largo(const char* texto) {
  if (texto == nullptr || *texto == '\0') return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, texto, -1, nullptr, 0);
  if (n <= 1) return {};
  std::wstring r(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, texto, -1, r.data(), n);
  r.resize(static_cast<std::size_t>(n - 1));
  return r;
}

std::string estreito(const std::wstring& texto) {
  if (texto.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, texto.data(), static_cast<int>(texto.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string r(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, texto.data(), static_cast<int>(texto.size()), r.data(), n, nullptr, nullptr);
  }
  return r;
}

void escrever_erro(char* erro, size_t tamanho, const std::string& texto) {
  if (erro == nullptr || tamanho == 0) return;
  const size_t n = std::min(texto.size(), tamanho - 1);
  std::memcpy(erro, texto.data(), n);
  erro[n] = '\0';
}

std::string mensagem_do_sistema(DWORD codigo) {
  wchar_t* texto = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, codigo, 0, reinterpret_cast<LPWSTR>(&texto), 0, nullptr);
  std::string r = n > 0 ? estreito(std::wstring(texto, n)) : "erro " + std::to_string(codigo);
  if (texto != nullptr) LocalFree(texto);
  while (!r.empty() && (r.back() == '\n' || r.back() == '\r' || r.back() == ' ' || r.back() == '.')) r.pop_back();
  return r;
}

// The folder this module was loaded from: libwebview.dll sits beside it.
fs::path pasta_deste_modulo() {
  HMODULE eu = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&pasta_deste_modulo), &eu);
  std::wstring nome(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(eu, nome.data(), static_cast<DWORD>(nome.size()));
    if (n == 0) return {};
    if (n < nome.size()) {
      nome.resize(n);
      return fs::path(nome).parent_path();
    }
    nome.resize(nome.size() * 2);
  }
}

// The first piece of the Visual C++ runtime that cannot be loaded from where
// the system would look for it (beside the library, then the system's own
// folders); empty when all of it is there.
std::wstring runtime_que_falta(const fs::path& pasta) {
  for (const wchar_t* nome : RUNTIME_DO_VISUAL_CPP) {
    std::error_code e;
    const fs::path local = pasta / nome;
    HMODULE m = fs::exists(local, e)
                    ? LoadLibraryExW(local.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
                                                                 LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)
                    : LoadLibraryExW(nome, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (m == nullptr) return nome;
    FreeLibrary(m);
  }
  return {};
}

template <typename F>
bool simbolo(HMODULE m, const char* nome, F& destino) {
  destino = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, nome)));
  return destino != nullptr;
}

// Loads libwebview.dll from beside this module. Never unloaded: its windows
// and threads live as long as the process.
bool carregar_biblioteca(std::string& erro) {
  const fs::path pasta = pasta_deste_modulo();
  const fs::path arquivo = pasta / ARQUIVO_DA_BIBLIOTECA;
  std::error_code e;
  if (!fs::exists(arquivo, e)) {
    erro = "a biblioteca de janelas libwebview.dll nao esta em " + estreito(pasta.wstring());
    return false;
  }
  HMODULE m = LoadLibraryExW(arquivo.c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (m == nullptr) {
    const DWORD codigo = GetLastError();
    if (const std::wstring falta = runtime_que_falta(pasta); !falta.empty()) {
      erro = "falta neste computador o runtime do Visual C++ (" + estreito(falta) +
             "): instale o Microsoft Visual C++ Redistributable (x64), do site da Microsoft";
    } else {
      erro = "a biblioteca de janelas libwebview.dll nao carregou: " + mensagem_do_sistema(codigo);
    }
    return false;
  }
  Biblioteca b;
  const char* faltando = nullptr;
  if (!simbolo(m, "webview_create", b.create)) faltando = "webview_create";
  if (!simbolo(m, "webview_destroy", b.destroy)) faltando = "webview_destroy";
  if (!simbolo(m, "webview_run", b.run)) faltando = "webview_run";
  if (!simbolo(m, "webview_terminate", b.terminate)) faltando = "webview_terminate";
  if (!simbolo(m, "webview_set_title", b.set_title)) faltando = "webview_set_title";
  if (!simbolo(m, "webview_set_size", b.set_size)) faltando = "webview_set_size";
  if (!simbolo(m, "webview_navigate", b.navigate)) faltando = "webview_navigate";
  if (!simbolo(m, "webview_set_html", b.set_html)) faltando = "webview_set_html";
  if (!simbolo(m, "webview_get_window", b.get_window)) faltando = "webview_get_window";
  if (!simbolo(m, "webview_dispatch", b.dispatch)) faltando = "webview_dispatch";
  if (faltando != nullptr) {
    erro = std::string("a biblioteca de janelas libwebview.dll nao tem a funcao ") + faltando;
    return false;
  }
  simbolo(m, "webview_init", b.init);
  simbolo(m, "webview_bind", b.bind);
  simbolo(m, "webview_return", b.retornar);
  bib = b;
  return true;
}

}  // namespace

struct zj_janela {
  std::mutex trava;
  HWND janela = nullptr;  // NULL once the window has been destroyed
  webview_t vista = nullptr;
  bool carregou = false;
  // The caller's handle and the window's thread each hold one reference.
  std::atomic<int> referencias{2};
  void (*ao_carregar)(void*) = nullptr;
  void (*ao_fechar)(void*) = nullptr;
  void (*liberar)(void*) = nullptr;
  void* dados = nullptr;
};

namespace {

void largar(zj_janela* j) {
  if (--j->referencias == 0) delete j;
}

HWND janela_de(zj_janela* j) {
  std::lock_guard<std::mutex> g(j->trava);
  return j->janela;
}

// Each window ends its own thread's loop when it goes, whichever window it is
// and whatever the library does with the others.
LRESULT CALLBACK ao_receber(HWND janela, UINT mensagem, WPARAM w, LPARAM l, UINT_PTR id, DWORD_PTR dados) {
  if (mensagem == WM_DESTROY) {
    auto* j = reinterpret_cast<zj_janela*>(dados);
    {
      std::lock_guard<std::mutex> g(j->trava);
      j->janela = nullptr;
    }
    PostQuitMessage(0);
  } else if (mensagem == WM_NCDESTROY) {
    RemoveWindowSubclass(janela, ao_receber, id);
  }
  return DefSubclassProc(janela, mensagem, w, l);
}

// The page's "load" event, through a function the library binds into it.
constexpr const char* AVISO_DE_CARGA = "__zavudivCarregou";

void ao_carregar_pagina(const char* id, const char*, void* dados) {
  auto* j = static_cast<zj_janela*>(dados);
  if (bib.retornar != nullptr) bib.retornar(j->vista, id, 0, "null");
  if (j->carregou) return;
  j->carregou = true;
  if (j->ao_carregar != nullptr) j->ao_carregar(j->dados);
}

// Creates a window on the calling thread, whose message loop will drive it.
zj_janela* criar_neste_fio(const zj_opcoes& o, std::string& erro) {
  const std::wstring pasta = o.pasta_de_dados != nullptr && *o.pasta_de_dados != '\0'
                                 ? largo(o.pasta_de_dados)
                                 : pasta_principal;
  std::error_code e;
  fs::create_directories(fs::path(pasta), e);
  if (e) {
    erro = "nao consegui criar a pasta " + estreito(pasta) + ": " + e.message();
    return nullptr;
  }
  webview_t vista = nullptr;
  {
    std::lock_guard<std::mutex> g(trava_da_criacao);
    SetEnvironmentVariableW(VARIAVEL_DA_PASTA, pasta.c_str());
    vista = bib.create(0, nullptr);
    SetEnvironmentVariableW(VARIAVEL_DA_PASTA, nullptr);
  }
  if (vista == nullptr) {
    erro = "o WebView2 nao criou a janela: o runtime Microsoft Edge WebView2 esta ausente ou nao iniciou";
    return nullptr;
  }
  auto* j = new zj_janela;
  j->vista = vista;
  j->janela = static_cast<HWND>(bib.get_window(vista));
  j->ao_carregar = o.ao_carregar;
  j->ao_fechar = o.ao_fechar;
  j->liberar = o.liberar;
  j->dados = o.dados;
  if (j->janela != nullptr) SetWindowSubclass(j->janela, ao_receber, 1, reinterpret_cast<DWORD_PTR>(j));
  bib.set_title(vista, o.titulo != nullptr ? o.titulo : "");
  bib.set_size(vista, o.largura_minima, o.altura_minima, DICA_MINIMO);
  bib.set_size(vista, o.largura, o.altura, DICA_NENHUMA);
  if (o.ao_carregar != nullptr && bib.bind != nullptr && bib.init != nullptr) {
    bib.bind(vista, AVISO_DE_CARGA, ao_carregar_pagina, j);
    bib.init(vista, "window.addEventListener('load', function () { window.__zavudivCarregou(); });");
  }
  if (o.html != nullptr && *o.html != '\0') {
    bib.set_html(vista, o.html);
  } else {
    bib.navigate(vista, o.url != nullptr && *o.url != '\0' ? o.url : "about:blank");
  }
  return j;
}

// Runs the window's loop until it closes, then lets it go.
void rodar_ate_fechar(zj_janela* j) {
  bib.run(j->vista);
  bib.destroy(j->vista);
  {
    std::lock_guard<std::mutex> g(j->trava);
    j->janela = nullptr;
  }
  if (j->ao_fechar != nullptr) j->ao_fechar(j->dados);
  if (j->liberar != nullptr) j->liberar(j->dados);
  largar(j);
}

// What a window's own thread tells the thread that asked for it.
struct Pedido {
  std::mutex trava;
  std::condition_variable pronto;
  bool feito = false;
  zj_janela* janela = nullptr;
  std::string erro;
};

zj_janela* criar_em_fio_proprio(const zj_opcoes& o, std::string& erro) {
  auto pedido = std::make_shared<Pedido>();
  try {
    // `o` is read only until the thread says the window exists, and the
    // caller waits for that.
    std::thread([pedido, &o] {
      std::string falha;
      zj_janela* j = criar_neste_fio(o, falha);
      {
        std::lock_guard<std::mutex> g(pedido->trava);
        pedido->janela = j;
        pedido->erro = falha;
        pedido->feito = true;
      }
      pedido->pronto.notify_all();
      if (j != nullptr) rodar_ate_fechar(j);
    }).detach();
  } catch (const std::exception& e) {
    erro = std::string("nao consegui iniciar o fio da janela: ") + e.what();
    return nullptr;
  }
  std::unique_lock<std::mutex> l(pedido->trava);
  pedido->pronto.wait(l, [&] { return pedido->feito; });
  erro = pedido->erro;
  return pedido->janela;
}

int zj_iniciar(const char* pasta_de_dados, char* erro, size_t tamanho) {
  std::lock_guard<std::mutex> g(trava_do_kit);
  if (iniciado) return 0;
  if (pasta_de_dados == nullptr || *pasta_de_dados == '\0') {
    escrever_erro(erro, tamanho, "pasta de dados das janelas nao informada");
    return 1;
  }
  std::string falha;
  if (!carregar_biblioteca(falha)) {
    escrever_erro(erro, tamanho, falha);
    return 1;
  }
  pasta_principal = largo(pasta_de_dados);
  std::error_code e;
  fs::create_directories(fs::path(pasta_principal), e);
  if (e) {
    escrever_erro(erro, tamanho, "nao consegui criar a pasta " + std::string(pasta_de_dados) + ": " + e.message());
    return 1;
  }
  fio_do_laco = GetCurrentThreadId();
  iniciado = true;
  return 0;
}

// The library keeps no log of its own that could be filtered: WebView2
// reports nothing through it.
void zj_filtrar_log(const char*) {}

zj_janela* zj_criar(const zj_opcoes* opcoes, char* erro, size_t tamanho) {
  if (opcoes == nullptr) {
    escrever_erro(erro, tamanho, "opcoes da janela ausentes");
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> g(trava_do_kit);
    if (!iniciado) {
      escrever_erro(erro, tamanho, "o kit de janelas nao foi iniciado");
      return nullptr;
    }
  }
  std::string falha;
  // The main window: made on the loop's thread before its loop runs, which
  // then drives it. Any other window gets a thread and a loop of its own.
  zj_janela* j = GetCurrentThreadId() == fio_do_laco && !laco_rodando
                     ? criar_neste_fio(*opcoes, falha)
                     : criar_em_fio_proprio(*opcoes, falha);
  if (j == nullptr) escrever_erro(erro, tamanho, falha);
  return j;
}

int zj_aberta(zj_janela* j) {
  if (j == nullptr) return 0;
  HWND h = janela_de(j);
  return h != nullptr && IsWindow(h) ? 1 : 0;
}

int pedir(zj_janela* j, int comando, bool trazer, char* erro, size_t tamanho) {
  HWND h = j != nullptr ? janela_de(j) : nullptr;
  if (h == nullptr || !IsWindow(h)) {
    escrever_erro(erro, tamanho, "a janela ja foi fechada");
    return 1;
  }
  // Asynchronous: the window's own thread does it, and no caller waits on a
  // loop that may be busy.
  ShowWindowAsync(h, comando);
  if (trazer) SetForegroundWindow(h);
  return 0;
}

int zj_restaurar(zj_janela* j, char* erro, size_t tamanho) { return pedir(j, SW_RESTORE, false, erro, tamanho); }

int zj_mostrar(zj_janela* j, char* erro, size_t tamanho) { return pedir(j, SW_SHOW, true, erro, tamanho); }

void zj_fechar(zj_janela* j) {
  if (j == nullptr) return;
  // As the user closes it: the window gets WM_CLOSE on its own thread.
  if (HWND h = janela_de(j); h != nullptr) PostMessageW(h, WM_CLOSE, 0, 0);
}

void zj_soltar(zj_janela* j) {
  if (j != nullptr) largar(j);
}

int zj_rodar(zj_janela* principal, char* erro, size_t tamanho) {
  if (principal == nullptr || !iniciado) {
    escrever_erro(erro, tamanho, "nada para rodar: o kit ou a janela principal faltam");
    return 1;
  }
  if (GetCurrentThreadId() != fio_do_laco) {
    escrever_erro(erro, tamanho, "o laco de janelas so roda no fio que iniciou o kit");
    return 1;
  }
  laco_rodando = true;
  rodar_ate_fechar(principal);
  laco_rodando = false;
  return 0;
}

int zj_caixa(const char* titulo, const char* texto, char* erro, size_t tamanho) {
  // No owner window; an information box with the single OK button.
  if (MessageBoxW(nullptr, largo(texto).c_str(), largo(titulo).c_str(), MB_OK | MB_ICONINFORMATION) == 0) {
    escrever_erro(erro, tamanho, "a caixa de aviso nao abriu: " + mensagem_do_sistema(GetLastError()));
    return 1;
  }
  return 0;
}

const zj_api API = {
    ZAVUDIV_JANELA_VERSAO_DA_API, zj_iniciar, zj_filtrar_log, zj_criar, zj_aberta, zj_restaurar,
    zj_mostrar,                   zj_fechar,  zj_soltar,      zj_rodar,  zj_caixa,
};

}  // namespace

extern "C" __declspec(dllexport) const zj_api* zavudiv_janela_api(void) { return &API; }
