// Windows implementation of what the native window's start needs.
#include "plataforma/janela_nativa.h"

#include <windows.h>

#include <stdexcept>

#include "plataforma/comum_win32.h"
#include "plataforma/plataforma.h"

namespace zavudiv::plataforma {

using win32::estreito;
using win32::largo;

namespace {

constexpr wchar_t CHAVE_DO_WEBVIEW2[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// The "pv" text of one client key; nullopt when the key does not open or
// has no such value.
std::optional<std::string> versao_na_chave(HKEY raiz, DWORD visao) {
  HKEY chave = nullptr;
  if (RegOpenKeyExW(raiz, CHAVE_DO_WEBVIEW2, 0, KEY_QUERY_VALUE | visao, &chave) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::optional<std::string> versao;
  DWORD tamanho = 0;
  if (RegGetValueW(chave, nullptr, L"pv", RRF_RT_REG_SZ, nullptr, nullptr, &tamanho) == ERROR_SUCCESS) {
    std::wstring texto(tamanho / sizeof(wchar_t) + 1, L'\0');
    if (RegGetValueW(chave, nullptr, L"pv", RRF_RT_REG_SZ, nullptr, texto.data(), &tamanho) == ERROR_SUCCESS) {
      texto.resize(wcsnlen(texto.c_str(), texto.size()));
      versao = estreito(texto);
    }
  }
  RegCloseKey(chave);
  return versao;
}

}  // namespace

// The Windows window module draws every window with WebView2.
bool usa_webview2() { return true; }

std::vector<std::string> versoes_webview2() {
  std::vector<std::string> versoes;
  const std::pair<HKEY, DWORD> chaves[] = {
      {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY}, {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY}, {HKEY_CURRENT_USER, 0}};
  for (const auto& [raiz, visao] : chaves) {
    if (auto v = versao_na_chave(raiz, visao)) versoes.push_back(*v);
  }
  return versoes;
}

void instalar_webview2() {
  throw std::runtime_error("esta versao nao instala o WebView2 sozinha");
}

bool apagar_marca_de_internet(const fs::path& arquivo) {
  const std::wstring fluxo = win32::longo(arquivo) + L":Zone.Identifier";
  return DeleteFileW(fluxo.c_str()) != 0;
}

// The packaged program keeps its runtime files in "_internal" beside it.
bool empacotado() {
  std::error_code erro;
  return fs::is_directory(pasta_do_executavel() / "_internal", erro);
}

std::string sistema_e_versao() {
  // GetVersionEx answers what the program's manifest claims to support;
  // the kernel's own call gives the real version.
  using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto obter = ntdll != nullptr ? reinterpret_cast<RtlGetVersion>(
                                      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                                : nullptr;
  if (obter == nullptr || obter(&info) != 0) return "Windows";
  return "Windows " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
         std::to_string(info.dwBuildNumber);
}

fs::path executavel() {
  std::wstring nome(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, nome.data(), static_cast<DWORD>(nome.size()));
    if (n == 0) throw std::runtime_error("nao sei onde esta o executavel: erro " + std::to_string(GetLastError()));
    if (n < nome.size()) {
      nome.resize(n);
      return fs::path(nome);
    }
    nome.resize(nome.size() * 2);
  }
}

void caixa_de_informacao(const std::string& titulo, const std::string& texto) {
  // No owner window; 64 is MB_ICONINFORMATION with the single OK button.
  MessageBoxW(nullptr, largo(texto).c_str(), largo(titulo).c_str(), MB_ICONINFORMATION);
}

}  // namespace zavudiv::plataforma
