// Windows implementation of the platform layer.
#include "plataforma/plataforma.h"

#include <windows.h>
#include <bcrypt.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "plataforma/comum_win32.h"
#include "plataforma/processos.h"

namespace zavudiv::plataforma {

using win32::estreito;
using win32::Handle;
using win32::largo;
using win32::longo;

namespace {

std::mutex trava_injetor;
InjetorDeFalhas injetor_atual;

int falha_injetada(std::string_view operacao, const fs::path& caminho) {
  std::lock_guard<std::mutex> guarda(trava_injetor);
  if (!injetor_atual) return 0;
  return injetor_atual(operacao, caminho);
}

// An injected errno, thrown the way the real failures are.
[[noreturn]] void falhar_injetado(const char* o_que, const fs::path& caminho, int erro) {
  throw fs::filesystem_error(o_que, caminho, std::error_code(erro, std::generic_category()));
}

// Set by the console's control handler, waited on by esperar_interrupcao.
HANDLE evento_de_interrupcao() {
  static HANDLE evento = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return evento;
}

BOOL WINAPI ao_interromper(DWORD tipo) {
  if (tipo == CTRL_C_EVENT || tipo == CTRL_BREAK_EVENT || tipo == CTRL_CLOSE_EVENT) {
    SetEvent(evento_de_interrupcao());
    return TRUE;
  }
  return FALSE;
}

// Runs a shell verb on `alvo`. The shell may hand the work to extensions
// that need COM on the calling thread.
bool executar_no_shell(const std::wstring& alvo) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", alvo.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) CoUninitialize();
  return r > 32;
}

// A replacement refused with "access denied" is, more often than not, a
// target that another program holds open without sharing its deletion: the
// system says so plainly when asked for the target's deletion right alone.
DWORD causa_da_recusa(const std::wstring& alvo, DWORD erro) {
  if (erro != ERROR_ACCESS_DENIED) return erro;
  HANDLE h = CreateFileW(alvo.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION ? ERROR_SHARING_VIOLATION : erro;
  CloseHandle(h);
  return erro;
}

// Writes `conteudo` to the open file and moves it over `alvo`; the
// temporary file is gone on any failure.
void concluir_gravacao(HANDLE arquivo, const fs::path& temporario, const fs::path& alvo, std::string_view conteudo) {
  Handle h(arquivo);
  const std::wstring nome_temporario = longo(temporario);
  auto desistir = [&](const char* o_que, DWORD erro) {
    h.fechar();
    DeleteFileW(nome_temporario.c_str());
    win32::falhar(o_que, alvo, erro);
  };
  auto desistir_injetado = [&](const char* o_que, int erro) {
    h.fechar();
    DeleteFileW(nome_temporario.c_str());
    falhar_injetado(o_que, alvo, erro);
  };
  const char* dados = conteudo.data();
  std::size_t faltam = conteudo.size();
  while (faltam > 0) {
    if (int e = falha_injetada("escrever", alvo); e != 0) desistir_injetado("write", e);
    const DWORD parte = faltam > (1u << 30) ? (1u << 30) : static_cast<DWORD>(faltam);
    DWORD escritos = 0;
    if (!WriteFile(h.h, dados, parte, &escritos, nullptr)) desistir("WriteFile", GetLastError());
    dados += escritos;
    faltam -= escritos;
  }
  if (int e = falha_injetada("fsync", alvo); e != 0) desistir_injetado("fsync", e);
  if (!FlushFileBuffers(h.h)) desistir("FlushFileBuffers", GetLastError());
  h.fechar();
  if (int e = falha_injetada("renomear", alvo); e != 0) {
    DeleteFileW(nome_temporario.c_str());
    falhar_injetado("rename", alvo, e);
  }
  const std::wstring nome_alvo = longo(alvo);
  // A reader that holds the old file open without sharing deletion (a
  // scanner, an editor) blocks the replacement for a moment.
  const DWORD erro = win32::com_paciencia([&]() -> DWORD {
    return MoveFileExW(nome_temporario.c_str(), nome_alvo.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : GetLastError();
  });
  if (erro != 0) {
    DeleteFileW(nome_temporario.c_str());
    win32::falhar("MoveFileExW", alvo, causa_da_recusa(nome_alvo, erro));
  }
}

HANDLE criar_temporario(const fs::path& caminho, DWORD disposicao) {
  return CreateFileW(longo(caminho).c_str(), GENERIC_WRITE, 0, nullptr, disposicao,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

const char* identificador() { return "win32"; }

bool e_windows() { return true; }

bool e_macos() { return false; }

const char* exemplo_de_pasta_completa() { return "D:\\Zavudiv"; }

const char* onde_remover_programas() { return "painel de aplicativos do Windows"; }

std::optional<std::string> variavel(const char* nome) {
  const std::wstring n = largo(nome);
  SetLastError(0);
  DWORD tamanho = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (tamanho == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring valor(tamanho, L'\0');
  tamanho = GetEnvironmentVariableW(n.c_str(), valor.data(), tamanho);
  valor.resize(tamanho);
  return estreito(valor);
}

// USERPROFILE is what the system sets for every session; HOME only where a
// user or a tool chose to.
fs::path pasta_pessoal() {
  for (const char* nome : {"USERPROFILE", "HOME"}) {
    if (auto v = variavel(nome); v && !v->empty()) return fs::path(largo(*v));
  }
  wchar_t caminho[MAX_PATH];
  if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, caminho))) {
    return fs::path(caminho);
  }
  return fs::path("C:\\");
}

// The roaming application data folder, the system's place for settings.
fs::path pasta_de_configuracao() {
  if (auto v = variavel("APPDATA"); v && !v->empty() && fs::path(largo(*v)).is_absolute()) return fs::path(largo(*v));
  return pasta_pessoal() / "AppData" / "Roaming";
}

fs::path pasta_do_executavel() {
  std::wstring nome(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, nome.data(), static_cast<DWORD>(nome.size()));
    if (n == 0) return fs::current_path();
    if (n < nome.size()) {
      nome.resize(n);
      return fs::path(nome).parent_path();
    }
    nome.resize(nome.size() * 2);
  }
}

std::uintmax_t espaco_livre(const fs::path& pasta) {
  ULARGE_INTEGER livres{};
  std::wstring nome = pasta.wstring();
  if (!nome.empty() && nome.back() != L'\\' && nome.back() != L'/') nome += L'\\';
  // Free bytes this user may fill (quotas included), not the volume's total.
  if (!GetDiskFreeSpaceExW(nome.c_str(), &livres, nullptr, nullptr)) {
    win32::falhar("GetDiskFreeSpaceExW", pasta, GetLastError());
  }
  return static_cast<std::uintmax_t>(livres.QuadPart);
}

// Only web addresses and absolute folders reach the shell: anything else
// could name a program for it to run.
bool abrir_no_navegador(const std::string& endereco) {
  if (!endereco_web(endereco)) return false;
  return executar_no_shell(largo(endereco));
}

bool abrir_pasta_no_gerenciador(const fs::path& pasta) {
  std::error_code erro;
  const fs::path absoluta = fs::absolute(pasta, erro);
  if (erro || pasta.empty() || !absoluta.is_absolute() || !fs::is_directory(absoluta, erro)) return false;
  return executar_no_shell(absoluta.wstring());
}

bool mostrar_arquivo_no_gerenciador(const fs::path& arquivo) {
  // explorer is found through the search path like any helper.
  return iniciar_auxiliar({std::string("explorer"), std::string("/select,"), estreito(arquivo.wstring())});
}

void gravar_arquivo_atomico(const fs::path& alvo, std::string_view conteudo) {
  fs::path pasta = alvo.parent_path();
  if (pasta.empty()) pasta = ".";
  if (int e = falha_injetada("abrir", alvo); e != 0) falhar_injetado("abrir", alvo, e);
  // A random part in the name, created only if new: no other writer in
  // this folder can share it.
  for (int tentativa = 0; tentativa < 16; ++tentativa) {
    unsigned char aleatorio[6];
    bytes_aleatorios(aleatorio, sizeof aleatorio);
    std::string sufixo;
    for (unsigned char b : aleatorio) sufixo += "0123456789abcdefghijklmnopqrstuv"[b & 31];
    const fs::path temporario = pasta / (alvo.filename().wstring() + largo("." + sufixo + ".tmp"));
    HANDLE h = criar_temporario(temporario, CREATE_NEW);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD erro = GetLastError();
      if (erro == ERROR_FILE_EXISTS || erro == ERROR_ALREADY_EXISTS) continue;
      win32::falhar("CreateFileW", alvo, erro);
    }
    concluir_gravacao(h, temporario, alvo, conteudo);
    return;
  }
  win32::falhar("CreateFileW", alvo, ERROR_FILE_EXISTS);
}

void gravar_arquivo_atomico(const fs::path& alvo, std::string_view conteudo, const fs::path& temporario) {
  if (int e = falha_injetada("abrir", alvo); e != 0) falhar_injetado("abrir", alvo, e);
  // FILE_FLAG_OPEN_REPARSE_POINT: a link planted under the temporary name
  // is replaced, never followed.
  HANDLE h = criar_temporario(temporario, CREATE_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) win32::falhar("CreateFileW", temporario, GetLastError());
  concluir_gravacao(h, temporario, alvo, conteudo);
}

int _falha_injetada(std::string_view operacao, const fs::path& caminho) {
  return falha_injetada(operacao, caminho);
}

void definir_injetor_de_falhas(InjetorDeFalhas injetor) {
  std::lock_guard<std::mutex> guarda(trava_injetor);
  injetor_atual = std::move(injetor);
}

void bytes_aleatorios(unsigned char* buffer, std::size_t tamanho) {
  while (tamanho > 0) {
    const ULONG parte = tamanho > 0x10000000u ? 0x10000000u : static_cast<ULONG>(tamanho);
    if (BCryptGenRandom(nullptr, buffer, parte, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
      throw std::runtime_error("fonte aleatoria segura indisponivel");
    }
    buffer += parte;
    tamanho -= parte;
  }
}

void preparar_interrupcao() {
  evento_de_interrupcao();
  SetConsoleCtrlHandler(ao_interromper, TRUE);
}

void interromper() { SetEvent(evento_de_interrupcao()); }

void esperar_interrupcao() {
  HANDLE evento = evento_de_interrupcao();
  preparar_interrupcao();
  while (WaitForSingleObject(evento, INFINITE) != WAIT_OBJECT_0) {
    if (evento == nullptr) Sleep(1000);
  }
}

}  // namespace zavudiv::plataforma
