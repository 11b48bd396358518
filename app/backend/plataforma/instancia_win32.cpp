// One program per user on Windows: a named mutex of the user's session for
// the data folder, a named pipe through which a later start reaches the
// running program, the relaunch as a child that takes the guard along and
// serves only once this process is gone, and file locks between processes.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cwchar>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "plataforma/comum_win32.h"
#include "plataforma/cripto.h"
#include "plataforma/plataforma.h"

namespace zavudiv::plataforma {

using win32::estreito;
using win32::Handle;
using win32::largo;

namespace {

// The relaunched child finds the guard's handle under this name, and the
// handle of the run it replaces under the next.
constexpr wchar_t VARIAVEL_HERDADA[] = L"ZAVUDIV_INSTANCIA_HANDLE";
constexpr wchar_t VARIAVEL_ANTERIOR[] = L"ZAVUDIV_PROCESSO_ANTERIOR";
constexpr std::size_t MAXIMO_DO_PEDIDO = 512;
constexpr int MAXIMO_DE_ATENDIMENTOS = 4;
// A request line must be whole within this time, however it trickles in.
constexpr double SEGUNDOS_PARA_O_PEDIDO = 2.0;

std::mutex trava_guarda;
HANDLE guarda = nullptr;
// The run this one replaced, until it has ended: its servers and channel
// end with it, and this run serves only after that.
HANDLE anterior = nullptr;
std::atomic<int> atendimentos{0};

// The data folder as a short name for the session's objects: one guard per
// folder, as the flock of the other systems, whatever case or form the path
// is written in.
std::wstring nome_da_pasta(const fs::path& dados) {
  std::error_code erro;
  std::wstring p = fs::absolute(dados, erro).lexically_normal().wstring();
  while (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
  CharLowerBuffW(p.data(), static_cast<DWORD>(p.size()));
  const Resumo r = sha256(estreito(p));
  static const wchar_t* hex = L"0123456789abcdef";
  std::wstring nome;
  for (std::size_t i = 0; i < 16; ++i) {
    nome += hex[r[i] >> 4];
    nome += hex[r[i] & 15];
  }
  return nome;
}

// "Local\": the user's own session, so that another account on the same
// computer neither blocks this one nor is blocked by it.
std::wstring nome_do_mutex(const fs::path& dados) { return L"Local\\ZavudivSingleInstance-" + nome_da_pasta(dados); }

std::wstring nome_do_canal(const fs::path& dados) { return L"\\\\.\\pipe\\zavudiv-canal-" + nome_da_pasta(dados); }

// A handle number from the environment (set by the relaunch), which is
// removed from it at once.
HANDLE handle_da_variavel(const wchar_t* nome) {
  wchar_t texto[32];
  const DWORD n = GetEnvironmentVariableW(nome, texto, 32);
  SetEnvironmentVariableW(nome, nullptr);
  if (n == 0 || n >= 32) return nullptr;
  wchar_t* fim = nullptr;
  const unsigned long long valor = std::wcstoull(texto, &fim, 10);
  if (fim == texto || *fim != L'\0' || valor == 0) return nullptr;
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(valor));
  DWORD bandeiras = 0;
  if (!GetHandleInformation(h, &bandeiras)) return nullptr;
  SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  return h;
}

// True when `h` is a handle of the guard's own mutex. A number in the
// environment could name any handle the process was given (a console, a
// file); only the relaunch passes the mutex itself.
bool e_o_mutex(HANDLE h, const fs::path& dados) {
  HANDLE pelo_nome = OpenMutexW(SYNCHRONIZE, FALSE, nome_do_mutex(dados).c_str());
  if (pelo_nome == nullptr) return false;
  Handle fechar(pelo_nome);
  using Comparar = BOOL(WINAPI*)(HANDLE, HANDLE);
  HMODULE base = GetModuleHandleW(L"kernelbase.dll");
  auto comparar = base != nullptr ? reinterpret_cast<Comparar>(
                                        reinterpret_cast<void*>(GetProcAddress(base, "CompareObjectHandles")))
                                  : nullptr;
  // Systems before Windows 10 cannot compare: the mutex existing, with a
  // live handle handed over, is all that can be checked there.
  return comparar == nullptr || comparar(h, pelo_nome) != FALSE;
}

bool tomar_guarda(const fs::path& dados) {
  std::lock_guard<std::mutex> g(trava_guarda);
  if (guarda == nullptr) {
    HANDLE herdada = handle_da_variavel(VARIAVEL_HERDADA);
    HANDLE processo = handle_da_variavel(VARIAVEL_ANTERIOR);
    if (herdada != nullptr && e_o_mutex(herdada, dados)) {
      guarda = herdada;
      anterior = processo;
    } else {
      // Numbers that name some other handle are left alone: not ours to close.
      const std::wstring nome = nome_do_mutex(dados);
      HANDLE mutex = CreateMutexW(nullptr, FALSE, nome.c_str());
      if (mutex == nullptr) {
        const DWORD erro = GetLastError();
        // Held by a run this user cannot open: another program all the same.
        if (erro == ERROR_ACCESS_DENIED) return false;
        // Anything else (the name taken by an object of another kind) says
        // nothing about another program: the start must not go on.
        throw std::system_error(win32::errno_de(erro), std::generic_category(),
                                "CreateMutexW " + estreito(nome));
      }
      if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return false;
      }
      // Never closed: the claim lasts as long as the process.
      guarda = mutex;
    }
  }
  if (anterior != nullptr) {
    if (WaitForSingleObject(anterior, 0) != WAIT_OBJECT_0) return false;
    CloseHandle(anterior);
    anterior = nullptr;
  }
  return true;
}

// A security descriptor that lets only this user (and the system) open the
// pipe.
struct SoOUsuario {
  PSECURITY_DESCRIPTOR descritor = nullptr;
  SECURITY_ATTRIBUTES atributos{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  bool ok = false;
  SoOUsuario() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    Handle t(token);
    DWORD tamanho = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &tamanho);
    std::vector<unsigned char> dados(tamanho);
    if (tamanho == 0 || !GetTokenInformation(token, TokenUser, dados.data(), tamanho, &tamanho)) return;
    LPWSTR sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(dados.data())->User.Sid, &sid)) return;
    const std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")(A;;GA;;;SY)";
    LocalFree(sid);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descritor, nullptr)) {
      return;
    }
    atributos.lpSecurityDescriptor = descritor;
    ok = true;
  }
  ~SoOUsuario() {
    if (descritor != nullptr) LocalFree(descritor);
  }
};

// Reads up to the first "\n" (not kept); false when none came in time.
bool ler_linha(HANDLE canal, std::string& linha) {
  linha.clear();
  char c;
  while (linha.size() < MAXIMO_DO_PEDIDO) {
    DWORD lidos = 0;
    if (!ReadFile(canal, &c, 1, &lidos, nullptr) || lidos == 0) return !linha.empty();
    if (c == '\n') return true;
    linha.push_back(c);
  }
  return false;
}

bool escrever_tudo(HANDLE canal, const std::string& texto) {
  DWORD escritos = 0;
  return WriteFile(canal, texto.data(), static_cast<DWORD>(texto.size()), &escritos, nullptr) &&
         escritos == texto.size();
}

// Runs `passo` on a thread of its own and gives up after `segundos`,
// cancelling the blocked call.
template <class F>
bool com_prazo(HANDLE canal, double segundos, F&& passo) {
  std::atomic<bool> pronto{false};
  bool ok = false;
  std::thread t([&] {
    ok = passo();
    pronto = true;
  });
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
  while (!pronto && std::chrono::steady_clock::now() < prazo) Sleep(10);
  if (!pronto) CancelIoEx(canal, nullptr);
  t.join();
  return ok && pronto;
}

void atender_conexao(HANDLE canal, const std::function<std::string(const std::string&)>& atender) {
  ULONG cliente = 0;
  std::string pedido;
  // A sender that trickles its line in a byte at a time is cut off, so a
  // few such senders cannot keep the later starts out.
  if (GetNamedPipeClientProcessId(canal, &cliente) && win32::processo_do_mesmo_usuario(cliente) &&
      com_prazo(canal, SEGUNDOS_PARA_O_PEDIDO, [&] { return ler_linha(canal, pedido); })) {
    std::string resposta;
    try {
      resposta = atender(pedido);
    } catch (...) {
      resposta.clear();
    }
    for (char& ch : resposta) {
      if (ch == '\n' || ch == '\r') ch = ' ';
    }
    com_prazo(canal, SEGUNDOS_PARA_O_PEDIDO, [&] { return escrever_tudo(canal, resposta + "\n") && FlushFileBuffers(canal); });
  }
  DisconnectNamedPipe(canal);
  CloseHandle(canal);
}

}  // namespace

bool instancia_unica(const fs::path& dados) { return tomar_guarda(dados); }

bool instancia_unica_silenciosa(const fs::path& dados) { return tomar_guarda(dados); }

bool ouvir_outras_partidas(const fs::path& dados, std::function<std::string(const std::string& pedido)> atender) {
  auto seguranca = std::make_shared<SoOUsuario>();
  if (!seguranca->ok) return false;
  const std::wstring nome = nome_do_canal(dados);
  auto criar = [nome, seguranca](bool primeiro) {
    return CreateNamedPipeW(nome.c_str(),
                            PIPE_ACCESS_DUPLEX | (primeiro ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, 4096, 4096, 2000, &seguranca->atributos);
  };
  // The first instance of the name is ours, or the name is someone else's.
  HANDLE primeiro = criar(true);
  if (primeiro == INVALID_HANDLE_VALUE) return false;
  std::thread([primeiro, criar, atender = std::move(atender)] {
    HANDLE canal = primeiro;
    while (true) {
      if (canal == INVALID_HANDLE_VALUE) {
        Sleep(100);
        canal = criar(false);
        continue;
      }
      const bool ligado = ConnectNamedPipe(canal, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
      if (!ligado) {
        CloseHandle(canal);
        canal = criar(false);
        continue;
      }
      // Presenting the window may wait; a few requests at once are served,
      // the rest are dropped rather than queued forever.
      if (atendimentos.fetch_add(1) >= MAXIMO_DE_ATENDIMENTOS) {
        atendimentos.fetch_sub(1);
        DisconnectNamedPipe(canal);
        CloseHandle(canal);
      } else {
        std::thread([canal, &atender] {
          atender_conexao(canal, atender);
          atendimentos.fetch_sub(1);
        }).detach();
      }
      canal = criar(false);
    }
  }).detach();
  return true;
}

namespace {

// One request over the pipe, all of it before `prazo`; nullopt when no
// answer came.
std::optional<std::string> pedir_uma_vez(const std::wstring& nome, const std::string& pedido,
                                         std::chrono::steady_clock::time_point prazo) {
  HANDLE canal = INVALID_HANDLE_VALUE;
  while (true) {
    canal = CreateFileW(nome.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (canal != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) break;
    if (std::chrono::steady_clock::now() >= prazo) return std::nullopt;
    WaitNamedPipeW(nome.c_str(), 100);
  }
  if (canal == INVALID_HANDLE_VALUE) return std::nullopt;
  Handle c(canal);
  // The other end must be this user's program, not a stranger that took
  // the name first.
  ULONG servidor = 0;
  if (!GetNamedPipeServerProcessId(canal, &servidor) || !win32::processo_do_mesmo_usuario(servidor)) {
    return std::nullopt;
  }
  const double resto = std::chrono::duration<double>(prazo - std::chrono::steady_clock::now()).count();
  std::string linha;
  const bool ok = com_prazo(canal, resto > 0 ? resto : 0.0,
                            [&] { return escrever_tudo(canal, pedido + "\n") && ler_linha(canal, linha); });
  if (!ok) return std::nullopt;
  return linha;
}

}  // namespace

std::optional<std::string> pedir_a_instancia(const fs::path& dados, const std::string& pedido, double segundos) {
  const std::wstring nome = nome_do_canal(dados);
  const auto prazo = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(segundos));
  // Asked again until the time is up: the running program may be between
  // two runs of itself (the relaunch), or busy with other requests.
  while (true) {
    if (auto resposta = pedir_uma_vez(nome, pedido, prazo)) return resposta;
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(100) >= prazo) return std::nullopt;
    Sleep(100);
  }
}

bool usar_pasta_de_trabalho(const fs::path& pasta, const std::function<void()>& se_for_a_unica) {
  // A link or a folder put under the name is never followed or used.
  HANDLE h = CreateFileW(win32::longo(pasta / L"zavudiv.em-uso").c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    CloseHandle(h);
    return false;
  }
  OVERLAPPED inicio{};
  const bool so_esta =
      LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &inicio) != FALSE;
  if (so_esta) {
    se_for_a_unica();
    UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &inicio);
  }
  // Held shared until the process ends (the handle is never closed): each
  // running program's mark keeps the others from clearing the folder under
  // it.
  OVERLAPPED compartilhada{};
  LockFileEx(h, 0, 0, MAXDWORD, MAXDWORD, &compartilhada);
  return so_esta;
}

void reiniciar_no_lugar(const fs::path& executavel, const std::vector<std::string>& argumentos) {
  // Windows cannot replace a running program: a child takes its place,
  // with the console, the standard streams and the guard (whose handle it
  // finds in the environment), and this process ends at once.
  HANDLE h = nullptr;
  {
    std::lock_guard<std::mutex> g(trava_guarda);
    h = guarda;
  }
  std::vector<HANDLE> herdados;
  HANDLE este = nullptr;
  if (h != nullptr) {
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetEnvironmentVariableW(VARIAVEL_HERDADA, std::to_wstring(reinterpret_cast<std::uintptr_t>(h)).c_str());
    herdados.push_back(h);
    // The child waits on this process to be gone before it serves: the
    // ports and the pipe are free by then.
    if (DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &este, SYNCHRONIZE, TRUE, 0)) {
      SetEnvironmentVariableW(VARIAVEL_ANTERIOR, std::to_wstring(reinterpret_cast<std::uintptr_t>(este)).c_str());
      herdados.push_back(este);
    } else {
      este = nullptr;
    }
  }
  for (DWORD qual : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE s = GetStdHandle(qual);
    if (s != nullptr && s != INVALID_HANDLE_VALUE &&
        std::find(herdados.begin(), herdados.end(), s) == herdados.end()) {
      SetHandleInformation(s, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
      herdados.push_back(s);
    }
  }
  // Only these are inherited: the listening sockets above all stay here,
  // or the new run could not bind its port.
  SIZE_T tamanho = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &tamanho);
  std::vector<unsigned char> memoria(tamanho);
  auto* atributos = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memoria.data());
  DWORD erro = 0;
  if (!InitializeProcThreadAttributeList(atributos, 1, 0, &tamanho) ||
      (!herdados.empty() && !UpdateProcThreadAttribute(atributos, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                       herdados.data(), herdados.size() * sizeof(HANDLE), nullptr,
                                                       nullptr))) {
    erro = GetLastError();
  }
  if (erro == 0) {
    std::vector<std::string> todos = {estreito(executavel.wstring())};
    todos.insert(todos.end(), argumentos.begin(), argumentos.end());
    std::wstring linha = win32::linha_de_comando(todos);
    STARTUPINFOEXW inicio{};
    inicio.StartupInfo.cb = sizeof inicio;
    inicio.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    inicio.StartupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    inicio.StartupInfo.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    inicio.StartupInfo.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    inicio.lpAttributeList = atributos;
    PROCESS_INFORMATION info{};
    std::fflush(stdout);
    std::fflush(stderr);
    const BOOL criado =
        CreateProcessW(executavel.wstring().c_str(), linha.data(), nullptr, nullptr, !herdados.empty(),
                       EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                       &inicio.StartupInfo, &info);
    if (!criado) erro = GetLastError();
    DeleteProcThreadAttributeList(atributos);
    if (criado) {
      // This run ends here, and with it its local server, the video
      // service and the pipe: the child is the one program from now on.
      CloseHandle(info.hThread);
      CloseHandle(info.hProcess);
      std::fflush(stdout);
      std::fflush(stderr);
      ExitProcess(0);
    }
  }
  SetEnvironmentVariableW(VARIAVEL_HERDADA, nullptr);
  SetEnvironmentVariableW(VARIAVEL_ANTERIOR, nullptr);
  if (este != nullptr) CloseHandle(este);
  if (h != nullptr) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  throw std::system_error(win32::errno_de(erro), std::generic_category(), "CreateProcessW");
}

TravaDeArquivo::TravaDeArquivo(const fs::path& arquivo) : alca_(-1) {
  HANDLE h = CreateFileW(win32::longo(arquivo).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) win32::falhar("CreateFileW", arquivo, GetLastError());
  OVERLAPPED inicio{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &inicio)) {
    const DWORD erro = GetLastError();
    CloseHandle(h);
    win32::falhar("LockFileEx", arquivo, erro);
  }
  alca_ = reinterpret_cast<std::intptr_t>(h);
}

TravaDeArquivo::~TravaDeArquivo() {
  // Closing the handle drops the lock.
  if (alca_ != -1) CloseHandle(reinterpret_cast<HANDLE>(alca_));
}

}  // namespace zavudiv::plataforma
