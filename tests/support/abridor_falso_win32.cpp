#include "support/abridor_falso.h"

#include <windows.h>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zavudiv::teste {

namespace {

// The default value of HKEY_CLASSES_ROOT\<chave>, when it has one.
std::optional<std::wstring> ler_padrao(const std::wstring& chave) {
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_CLASSES_ROOT, chave.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring valor(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(valor.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_CLASSES_ROOT, chave.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, valor.data(), &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  valor.resize(wcslen(valor.c_str()));
  return valor;
}

void gravar_padrao(const std::wstring& chave, const std::wstring& valor) {
  const LSTATUS r = RegSetKeyValueW(HKEY_CLASSES_ROOT, chave.c_str(), nullptr, REG_SZ, valor.c_str(),
                                    static_cast<DWORD>((valor.size() + 1) * sizeof(wchar_t)));
  if (r != ERROR_SUCCESS) throw std::runtime_error("nao consegui trocar o abridor de enderecos no registro");
}

constexpr const wchar_t* DDE_DAS_PASTAS = L"Folder\\shell\\open\\ddeexec";
constexpr const wchar_t* DDE_GUARDADO = L"Folder\\shell\\open\\ddeexec-guardado-pelo-teste";

// Moves the key `de` (with everything under it) to `para`, both under
// HKEY_CLASSES_ROOT. False when there is no `de`.
bool guardar_arvore(const wchar_t* de, const wchar_t* para) {
  HKEY origem = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, de, 0, KEY_READ, &origem) != ERROR_SUCCESS) return false;
  HKEY destino = nullptr;
  LSTATUS r = RegCreateKeyExW(HKEY_CLASSES_ROOT, para, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &destino, nullptr);
  if (r == ERROR_SUCCESS) {
    r = RegCopyTreeW(origem, nullptr, destino);
    RegCloseKey(destino);
  }
  RegCloseKey(origem);
  if (r != ERROR_SUCCESS) throw std::runtime_error("nao consegui guardar uma chave do registro");
  RegDeleteTreeW(HKEY_CLASSES_ROOT, de);
  return true;
}

}  // namespace

std::string path_comecando_por(const fs::path& pasta) {
  const char* path = std::getenv("PATH");
  return pasta.string() + SEPARADOR_DO_PATH + (path != nullptr ? path : "");
}

fs::path registrador_de_teste() { return fs::path(ZAVUDIV_TEST_BINARY_DIR) / "tests" / "registrador.exe"; }

// The shell opens web addresses with the command that the classes "http"
// and "https" name, and folders with that of "Folder". Wine's shell first
// asks its own file manager for a folder by a DDE conversation, which
// "Folder\shell\open\ddeexec" names: that key is set aside meanwhile, so
// that the command is what runs. Under Wine (where these tests run) the machine's classes
// are what the shell reads, so the stand-in goes there, for the test's time
// only. (On a real Windows the user's chosen browser would come first.)
AbridorFalso::AbridorFalso(const fs::path& /*pasta*/, const fs::path& registro) {
  const std::wstring comando = L"\"" + registrador_de_teste().wstring() + L"\" \"%1\"";
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> antigos;
  for (const wchar_t* classe : {L"http", L"https", L"Folder"}) {
    const std::wstring chave = std::wstring(classe) + L"\\shell\\open\\command";
    antigos.emplace_back(chave, ler_padrao(chave));
    gravar_padrao(chave, comando);
  }
  const bool dde_guardado = guardar_arvore(DDE_DAS_PASTAS, DDE_GUARDADO);
  SetEnvironmentVariableW(L"ZAVUDIV_TESTE_REGISTRO", registro.wstring().c_str());
  desfazer_ = [antigos, dde_guardado] {
    if (dde_guardado) guardar_arvore(DDE_GUARDADO, DDE_DAS_PASTAS);
    for (const auto& [chave, valor] : antigos) {
      if (valor) {
        gravar_padrao(chave, *valor);
      } else {
        RegDeleteKeyValueW(HKEY_CLASSES_ROOT, chave.c_str(), nullptr);
      }
    }
    SetEnvironmentVariableW(L"ZAVUDIV_TESTE_REGISTRO", nullptr);
  };
}

AbridorFalso::~AbridorFalso() {
  try {
    desfazer_();
  } catch (const std::exception&) {
    // A prefix that refuses the old value back only keeps the stand-in.
  }
}

}  // namespace zavudiv::teste
