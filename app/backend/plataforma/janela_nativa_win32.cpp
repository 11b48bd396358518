// Windows implementation of what the native window's start needs.
#include "plataforma/janela_nativa.h"

#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "http_cliente.h"
#include "plataforma/caminho.h"
#include "plataforma/comum_win32.h"
#include "plataforma/plataforma.h"
#include "plataforma/processos.h"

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

namespace {

std::wstring nome_comum(PCCERT_CONTEXT certificado) {
  wchar_t nome[256] = L"";
  CertGetNameStringW(certificado, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), nome, 256);
  return nome;
}

bool na_raiz_do_sistema(PCCERT_CONTEXT certificado) {
  HCERTSTORE raizes = CertOpenSystemStoreW(0, L"ROOT");
  if (raizes == nullptr) return false;
  PCCERT_CONTEXT achado = CertFindCertificateInStore(raizes, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                     CERT_FIND_EXISTING, certificado, nullptr);
  if (achado != nullptr) CertFreeCertificateContext(achado);
  CertCloseStore(raizes, 0);
  return achado != nullptr;
}

// Why the signer kept under `estado` is not Microsoft; empty when it is: a
// signing certificate issued to "Microsoft Corporation", on a chain without
// faults up to one of Microsoft's own roots in the system's root store. The
// system's verdict alone is not taken: a trust provider that lets a
// self-made root through (Wine's does) would then run anything that names
// itself Microsoft.
std::string motivo_do_signatario(HANDLE estado) {
  CRYPT_PROVIDER_DATA* dados = WTHelperProvDataFromStateData(estado);
  CRYPT_PROVIDER_SGNR* signatario = dados != nullptr ? WTHelperGetProvSignerFromChain(dados, 0, FALSE, 0) : nullptr;
  CRYPT_PROVIDER_CERT* certificado = signatario != nullptr ? WTHelperGetProvCertFromChain(signatario, 0) : nullptr;
  if (certificado == nullptr || certificado->pCert == nullptr) return "assinatura sem certificado de quem assinou";
  const std::wstring nome = nome_comum(certificado->pCert);
  if (nome != L"Microsoft Corporation") return "assinado por \"" + estreito(nome) + "\", nao pela Microsoft Corporation";
  const CERT_CHAIN_CONTEXT* cadeia = signatario->pChainContext;
  if (cadeia == nullptr || cadeia->cChain == 0 || cadeia->rgpChain[0]->cElement == 0) {
    return "assinatura sem cadeia de certificados";
  }
  if (cadeia->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) {
    char codigo[16];
    std::snprintf(codigo, sizeof codigo, "0x%08lX", static_cast<unsigned long>(cadeia->TrustStatus.dwErrorStatus));
    return std::string("cadeia de certificados nao confiavel (") + codigo + ")";
  }
  const CERT_SIMPLE_CHAIN* simples = cadeia->rgpChain[0];
  PCCERT_CONTEXT raiz = simples->rgpElement[simples->cElement - 1]->pCertContext;
  const std::wstring nome_da_raiz = nome_comum(raiz);
  if (nome_da_raiz.rfind(L"Microsoft Root Certificate Authority", 0) != 0 || !na_raiz_do_sistema(raiz)) {
    return "a cadeia nao termina numa raiz da Microsoft do sistema (raiz: \"" + estreito(nome_da_raiz) + "\")";
  }
  return "";
}

// Checks the file behind `arquivo` (an open handle, so that what is checked
// is what is run).
std::string motivo_sem_assinatura(const fs::path& caminho, HANDLE arquivo) {
  const std::wstring nome = win32::longo(caminho);
  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof info;
  info.pcwszFilePath = nome.c_str();
  info.hFile = arquivo;
  WINTRUST_DATA dados{};
  dados.cbStruct = sizeof dados;
  dados.dwUIChoice = WTD_UI_NONE;
  // The signature and its chain to a trusted root; revocation would need the
  // network a second time, while the start waits.
  dados.fdwRevocationChecks = WTD_REVOKE_NONE;
  dados.dwUnionChoice = WTD_CHOICE_FILE;
  dados.pFile = &info;
  dados.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID acao = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG resultado = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &acao, &dados);
  std::string motivo;
  if (resultado != ERROR_SUCCESS) {
    char codigo[16];
    std::snprintf(codigo, sizeof codigo, "0x%08lX", static_cast<unsigned long>(resultado));
    motivo = std::string("assinatura ausente ou invalida (") + codigo + ")";
  } else {
    motivo = motivo_do_signatario(dados.hWVTStateData);
  }
  dados.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &acao, &dados);
  return motivo;
}

// The file opened for reading, and no one may change, replace or delete it
// while the handle is held: from its check until it has started.
HANDLE abrir_sem_mudancas(const fs::path& caminho) {
  return CreateFileW(win32::longo(caminho).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::string _motivo_sem_assinatura_da_microsoft(const fs::path& arquivo) {
  HANDLE h = abrir_sem_mudancas(arquivo);
  if (h == INVALID_HANDLE_VALUE) return "nao consegui abrir o arquivo: erro " + std::to_string(GetLastError());
  std::string motivo = motivo_sem_assinatura(arquivo, h);
  CloseHandle(h);
  return motivo;
}

void _instalar_webview2_de(const std::string& url, const fs::path& destino, double segundos_do_download) {
  http_cliente::Pedido pedido;
  pedido.url = url;
  // Microsoft's link answers with a redirect to the file itself.
  pedido.seguir_redirecionamentos = true;
  pedido.limite_de_conexao = 15;
  pedido.limite_sem_progresso = 15;
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos_do_download);
  pedido.cancelar = [prazo] { return std::chrono::steady_clock::now() >= prazo; };
  http_cliente::Resposta resposta;
  try {
    resposta = http_cliente::baixar_para_arquivo(pedido, destino);
  } catch (const http_cliente::SemResposta& e) {
    if (e.falha() == http_cliente::Falha::cancelado) {
      throw std::runtime_error("o download do instalador do WebView2 passou do limite de " +
                               std::to_string(static_cast<int>(segundos_do_download)) + " s");
    }
    throw std::runtime_error(std::string("o download do instalador do WebView2 falhou: ") + e.what());
  }
  if (resposta.status < 200 || resposta.status >= 300) {
    throw std::runtime_error("o download do instalador do WebView2 respondeu " + std::to_string(resposta.status));
  }
  HANDLE arquivo = abrir_sem_mudancas(destino);
  if (arquivo == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("nao consegui abrir o instalador do WebView2: erro " + std::to_string(GetLastError()));
  }
  const std::string motivo = motivo_sem_assinatura(destino, arquivo);
  if (!motivo.empty()) {
    CloseHandle(arquivo);
    // Gone, so that nothing runs it later by mistake.
    std::error_code e;
    fs::remove(destino, e);
    throw std::runtime_error("o instalador do WebView2 baixado nao tem a assinatura da Microsoft: " + motivo);
  }
  std::optional<Processo> instalador;
  try {
    instalador = iniciar_desatrelado({texto_do_caminho(destino), "/silent", "/install"}, Desatrelado{});
  } catch (...) {
    CloseHandle(arquivo);
    throw;
  }
  CloseHandle(arquivo);
  // Its exit status says nothing the presence test does not: not read.
  if (!instalador->esperar(SEGUNDOS_DO_INSTALADOR_WEBVIEW2)) {
    instalador->encerrar_grupo(2);
    throw std::runtime_error("o instalador do WebView2 passou de " +
                             std::to_string(static_cast<int>(SEGUNDOS_DO_INSTALADOR_WEBVIEW2)) +
                             " s e foi parado");
  }
}

void instalar_webview2() {
  wchar_t temporaria[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, temporaria);
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("nao sei qual e a pasta temporaria do sistema");
  _instalar_webview2_de(WEBVIEW2_URL, fs::path(std::wstring(temporaria, n)) / L"MicrosoftEdgeWebview2Setup.exe",
                        SEGUNDOS_DO_DOWNLOAD_WEBVIEW2);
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
