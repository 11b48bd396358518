// Windows implementation of the process facilities of the launcher. Every
// app starts suspended inside a job object of its own and only then runs, so
// that whatever it starts belongs to the job too: stopping the app stops the
// job, children included.
#include "plataforma/processos.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "plataforma/comum_win32.h"

namespace zavudiv::plataforma {

using win32::estreito;
using win32::Handle;
using win32::largo;

namespace win32 {

std::wstring linha_de_comando(const std::vector<std::string>& argumentos) {
  std::wstring linha;
  for (std::size_t i = 0; i < argumentos.size(); ++i) {
    const std::wstring arg = largo(argumentos[i]);
    if (i > 0) linha += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      linha += arg;
      continue;
    }
    linha += L'"';
    std::size_t barras = 0;
    for (wchar_t c : arg) {
      if (c == L'\\') {
        ++barras;
        continue;
      }
      if (c == L'"') {
        // Backslashes before a quote are doubled, and the quote escaped.
        linha.append(barras * 2 + 1, L'\\');
      } else {
        linha.append(barras, L'\\');
      }
      barras = 0;
      linha += c;
    }
    // Backslashes before the closing quote are doubled, so that the last
    // one does not escape it.
    linha.append(barras * 2, L'\\');
    linha += L'"';
  }
  return linha;
}

namespace {

// The user SID of a token, copied out.
std::vector<unsigned char> usuario_do_token(HANDLE token) {
  DWORD tamanho = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &tamanho);
  if (tamanho == 0) return {};
  std::vector<unsigned char> dados(tamanho);
  if (!GetTokenInformation(token, TokenUser, dados.data(), tamanho, &tamanho)) return {};
  const auto* usuario = reinterpret_cast<const TOKEN_USER*>(dados.data());
  const DWORD n = GetLengthSid(usuario->User.Sid);
  const auto* sid = static_cast<const unsigned char*>(usuario->User.Sid);
  return std::vector<unsigned char>(sid, sid + n);
}

std::vector<unsigned char> usuario_do_processo(HANDLE processo) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(processo, TOKEN_QUERY, &token)) return {};
  Handle t(token);
  return usuario_do_token(token);
}

}  // namespace

bool processo_do_mesmo_usuario(DWORD pid) {
  static const std::vector<unsigned char> eu = usuario_do_processo(GetCurrentProcess());
  if (eu.empty() || pid == 0) return false;
  Handle processo(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!processo.valido()) return false;
  const auto dele = usuario_do_processo(processo.h);
  return !dele.empty() && dele == eu;
}

}  // namespace win32

struct Processo::Estado {
  DWORD pid = 0;
  HANDLE processo = nullptr;
  HANDLE trabalho = nullptr;  // the job; null when the system refused one
  ~Estado() {
    if (processo != nullptr) CloseHandle(processo);
    if (trabalho != nullptr) CloseHandle(trabalho);
  }
};

namespace {

struct Pedido {
  DWORD pid;
  bool enviado = false;
};

BOOL CALLBACK pedir_para_fechar(HWND janela, LPARAM dados) {
  auto* pedido = reinterpret_cast<Pedido*>(dados);
  DWORD dono = 0;
  GetWindowThreadProcessId(janela, &dono);
  if (dono == pedido->pid && PostMessageW(janela, WM_CLOSE, 0, 0)) pedido->enviado = true;
  return TRUE;
}

// Windows has no SIGTERM: the polite request is a WM_CLOSE to each of the
// process's top-level windows, as when the user closes them. A process
// without a window cannot be asked.
bool pedir_fechamento(DWORD pid) {
  Pedido pedido{pid};
  EnumWindows(pedir_para_fechar, reinterpret_cast<LPARAM>(&pedido));
  return pedido.enviado;
}

bool terminou(HANDLE processo) { return processo == nullptr || WaitForSingleObject(processo, 0) == WAIT_OBJECT_0; }

// Ids of the processes still in the job.
std::vector<DWORD> membros(HANDLE trabalho) {
  std::vector<unsigned char> dados(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 1024 * sizeof(ULONG_PTR));
  auto* lista = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(dados.data());
  lista->NumberOfAssignedProcesses = 1024;
  if (!QueryInformationJobObject(trabalho, JobObjectBasicProcessIdList, lista, static_cast<DWORD>(dados.size()),
                                 nullptr)) {
    return {};
  }
  std::vector<DWORD> ids;
  for (DWORD i = 0; i < lista->NumberOfProcessIdsInList; ++i) ids.push_back(static_cast<DWORD>(lista->ProcessIdList[i]));
  return ids;
}

DWORD ativos(HANDLE trabalho) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!QueryInformationJobObject(trabalho, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) return 0;
  return info.ActiveProcesses;
}

// The program's environment with the extras added or replaced (names
// compared without regard to case, as Windows does), as the block that
// CreateProcessW takes.
std::wstring bloco_de_ambiente(const std::map<std::string, std::string>& extras) {
  std::vector<std::wstring> nomes_extras;
  for (const auto& [nome, valor] : extras) nomes_extras.push_back(largo(nome));
  std::wstring bloco;
  if (wchar_t* atual = GetEnvironmentStringsW(); atual != nullptr) {
    for (const wchar_t* p = atual; *p != L'\0'; p += wcslen(p) + 1) {
      const std::wstring par(p);
      // "=C:" and the like (the current folder of each drive) start with "=".
      const auto igual = par.find(L'=', 1);
      const std::wstring nome = par.substr(0, igual);
      const bool trocado = std::any_of(nomes_extras.begin(), nomes_extras.end(), [&](const std::wstring& n) {
        return CompareStringOrdinal(n.c_str(), static_cast<int>(n.size()), nome.c_str(), static_cast<int>(nome.size()),
                                    TRUE) == CSTR_EQUAL;
      });
      if (!trocado) bloco += par + L'\0';
    }
    FreeEnvironmentStringsW(atual);
  }
  for (const auto& [nome, valor] : extras) bloco += largo(nome) + L'=' + largo(valor) + L'\0';
  bloco += L'\0';
  return bloco;
}

[[noreturn]] void falhar_ao_iniciar(DWORD erro) {
  throw std::system_error(win32::errno_de(erro), std::generic_category(), "CreateProcessW");
}

}  // namespace

Processo::Processo(std::shared_ptr<Estado> estado) : estado_(std::move(estado)) {}

long Processo::pid() const { return estado_ ? static_cast<long>(estado_->pid) : -1; }

bool Processo::em_execucao() const { return estado_ && !terminou(estado_->processo); }

bool Processo::terminar() {
  if (!estado_ || terminou(estado_->processo)) return false;
  return pedir_fechamento(estado_->pid);
}

bool Processo::matar() {
  if (!estado_ || terminou(estado_->processo)) return false;
  return TerminateProcess(estado_->processo, 1) != 0;
}

bool Processo::esperar(double segundos) {
  if (!estado_ || estado_->processo == nullptr) return true;
  const double ms = segundos * 1000.0;
  const DWORD espera = ms <= 0 ? 0 : ms >= 4e9 ? INFINITE - 1 : static_cast<DWORD>(ms);
  return WaitForSingleObject(estado_->processo, espera) == WAIT_OBJECT_0;
}

bool Processo::encerrar_grupo(double segundos) {
  if (!estado_) return false;
  HANDLE trabalho = estado_->trabalho;
  if (trabalho == nullptr) {
    // No job: the process alone, asked first and then ended.
    if (terminou(estado_->processo)) return false;
    if (!pedir_fechamento(estado_->pid) || !esperar(segundos)) TerminateProcess(estado_->processo, 1);
    return true;
  }
  const auto ids = membros(trabalho);
  if (ids.empty() && ativos(trabalho) == 0) return false;
  // The request goes to windows: when none of the job's processes has one,
  // nothing can hear it, and waiting would only delay the end.
  bool pedido = false;
  for (DWORD id : ids) pedido = pedir_fechamento(id) || pedido;
  if (!pedido) {
    TerminateJobObject(trabalho, 1);
    return true;
  }
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
  while (ativos(trabalho) > 0 && std::chrono::steady_clock::now() < prazo) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ativos(trabalho) > 0) TerminateJobObject(trabalho, 1);
  return true;
}

Processo iniciar_desatrelado(const std::vector<std::string>& argumentos, const Desatrelado& opcoes) {
  if (argumentos.empty() || argumentos[0].empty()) falhar_ao_iniciar(ERROR_FILE_NOT_FOUND);
  const std::wstring programa = largo(argumentos[0]);
  std::wstring linha = win32::linha_de_comando(argumentos);
  std::wstring ambiente = bloco_de_ambiente(opcoes.ambiente_extra);
  const std::wstring pasta = opcoes.pasta.empty() ? std::wstring() : opcoes.pasta.wstring();

  // The null device on the three standard streams, and nothing else of the
  // program: the handle list names the only handles the child inherits, so
  // a listening socket or the log never stays open in an app.
  SECURITY_ATTRIBUTES herdavel{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nulo_entrada(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &herdavel, OPEN_EXISTING,
                                  0, nullptr));
  Handle nulo_saida(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &herdavel, OPEN_EXISTING,
                                0, nullptr));
  if (!nulo_entrada.valido() || !nulo_saida.valido()) falhar_ao_iniciar(GetLastError());
  HANDLE herdados[2] = {nulo_entrada.h, nulo_saida.h};

  SIZE_T tamanho = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &tamanho);
  std::vector<unsigned char> memoria(tamanho);
  auto* atributos = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memoria.data());
  if (!InitializeProcThreadAttributeList(atributos, 1, 0, &tamanho)) falhar_ao_iniciar(GetLastError());
  struct Lista {
    LPPROC_THREAD_ATTRIBUTE_LIST l;
    ~Lista() { DeleteProcThreadAttributeList(l); }
  } lista{atributos};
  if (!UpdateProcThreadAttribute(atributos, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, herdados, sizeof herdados, nullptr,
                                 nullptr)) {
    falhar_ao_iniciar(GetLastError());
  }

  STARTUPINFOEXW inicio{};
  inicio.StartupInfo.cb = sizeof inicio;
  inicio.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  inicio.StartupInfo.hStdInput = nulo_entrada.h;
  inicio.StartupInfo.hStdOutput = nulo_saida.h;
  inicio.StartupInfo.hStdError = nulo_saida.h;
  inicio.lpAttributeList = atributos;

  PROCESS_INFORMATION info{};
  const DWORD bandeiras = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                          EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
  if (!CreateProcessW(programa.c_str(), linha.data(), nullptr, nullptr, TRUE, bandeiras, ambiente.data(),
                      pasta.empty() ? nullptr : pasta.c_str(), &inicio.StartupInfo, &info)) {
    falhar_ao_iniciar(GetLastError());
  }
  auto estado = std::make_shared<Processo::Estado>();
  estado->pid = info.dwProcessId;
  estado->processo = info.hProcess;
  // Not killed when the program ends: the app outlives it, and so does
  // the job while anything runs in it.
  HANDLE trabalho = CreateJobObjectW(nullptr, nullptr);
  if (trabalho != nullptr && AssignProcessToJobObject(trabalho, info.hProcess)) {
    estado->trabalho = trabalho;
  } else if (trabalho != nullptr) {
    CloseHandle(trabalho);
  }
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  return Processo(estado);
}

std::vector<long> processos_na_pasta(const fs::path& pasta) {
  std::vector<long> achados;
  std::error_code erro;
  fs::path absoluta = fs::absolute(pasta, erro);
  if (erro || absoluta.empty()) return achados;
  std::wstring raiz = absoluta.make_preferred().wstring();
  while (raiz.size() > 3 && (raiz.back() == L'\\' || raiz.back() == L'/')) raiz.pop_back();
  CharLowerBuffW(raiz.data(), static_cast<DWORD>(raiz.size()));

  Handle foto(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!foto.valido()) return achados;
  PROCESSENTRY32W entrada{};
  entrada.dwSize = sizeof entrada;
  if (!Process32FirstW(foto.h, &entrada)) return achados;
  const DWORD proprio = GetCurrentProcessId();
  std::vector<wchar_t> imagem(32768);
  do {
    const DWORD pid = entrada.th32ProcessID;
    if (pid <= 4 || pid == proprio) continue;
    Handle processo(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!processo.valido()) continue;
    DWORD tamanho = static_cast<DWORD>(imagem.size());
    if (!QueryFullProcessImageNameW(processo.h, 0, imagem.data(), &tamanho)) continue;
    std::wstring caminho(imagem.data(), tamanho);
    CharLowerBuffW(caminho.data(), static_cast<DWORD>(caminho.size()));
    // Inside by whole components: "...\apps\app2" is not in "...\apps\app".
    const bool dentro = caminho.size() > raiz.size() && caminho.compare(0, raiz.size(), raiz) == 0 &&
                        (caminho[raiz.size()] == L'\\' || caminho[raiz.size()] == L'/' || raiz.back() == L'\\');
    if (dentro && win32::processo_do_mesmo_usuario(pid)) achados.push_back(static_cast<long>(pid));
  } while (Process32NextW(foto.h, &entrada));
  return achados;
}

void encerrar_pid(long pid) {
  if (pid <= 4 || static_cast<DWORD>(pid) == GetCurrentProcessId()) return;
  Handle processo(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  if (!processo.valido()) return;
  TerminateProcess(processo.h, 0);
}

bool iniciar_auxiliar(const std::vector<std::string>& argumentos) {
  if (argumentos.empty() || argumentos[0].empty()) return false;
  std::vector<std::string> comando = argumentos;
  if (comando[0].find_first_of("/\\") == std::string::npos) {
    const auto achado = procurar_no_path(comando[0]);
    if (!achado) return false;
    comando[0] = estreito(achado->wstring());
  }
  try {
    iniciar_desatrelado(comando, Desatrelado{});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<fs::path> procurar_no_path(const std::string& nome) {
  if (nome.empty() || nome.find_first_of("/\\:") != std::string::npos) return std::nullopt;
  const auto path = [] {
    const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring v(n, L'\0');
    v.resize(GetEnvironmentVariableW(L"PATH", v.data(), n));
    return v;
  }();
  std::vector<std::wstring> extensoes;
  {
    wchar_t buffer[1024];
    const DWORD n = GetEnvironmentVariableW(L"PATHEXT", buffer, 1024);
    std::wstring texto = n > 0 && n < 1024 ? std::wstring(buffer, n) : std::wstring(L".COM;.EXE;.BAT;.CMD");
    for (std::size_t i = 0; i <= texto.size();) {
      const std::size_t fim = std::min(texto.find(L';', i), texto.size());
      if (fim > i) extensoes.push_back(texto.substr(i, fim - i));
      i = fim + 1;
    }
  }
  const std::wstring n = largo(nome);
  const bool tem_extensao = fs::path(n).has_extension();
  for (std::size_t i = 0; i <= path.size();) {
    const std::size_t fim = std::min(path.find(L';', i), path.size());
    std::wstring pasta = path.substr(i, fim - i);
    i = fim + 1;
    pasta.erase(std::remove(pasta.begin(), pasta.end(), L'"'), pasta.end());
    if (pasta.empty()) continue;
    std::vector<fs::path> candidatos;
    if (tem_extensao) candidatos.push_back(fs::path(pasta) / n);
    for (const auto& ext : extensoes) candidatos.push_back(fs::path(pasta) / (n + ext));
    for (const auto& candidato : candidatos) {
      std::error_code erro;
      if (fs::is_regular_file(candidato, erro)) {
        fs::path completo = fs::absolute(candidato, erro);
        return erro ? candidato : completo;
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> nomes_do_python() { return {"pythonw", "python"}; }

}  // namespace zavudiv::plataforma
