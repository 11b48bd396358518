#include "support/processo.h"

#include <windows.h>

#include <chrono>
#include <cwctype>
#include <map>
#include <stdexcept>
#include <thread>

#include "plataforma/caminho.h"
#include "support/ambiente.h"

namespace zavudiv::teste {

namespace {

// Arguments and values are UTF-8 text, as everywhere in the program; a path
// made straight from the string would read them in the code page.
std::wstring largo(const std::string& texto) { return plataforma::caminho_do_texto(texto).wstring(); }

// One argument as CommandLineToArgvW and the C runtime read it back:
// quoted, with backslashes doubled only where they precede a quote.
void acrescentar_argumento(std::wstring& linha, const std::wstring& argumento) {
  if (!linha.empty()) linha.push_back(L' ');
  if (!argumento.empty() && argumento.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    linha += argumento;
    return;
  }
  linha.push_back(L'"');
  std::size_t barras = 0;
  for (wchar_t c : argumento) {
    if (c == L'\\') {
      ++barras;
      continue;
    }
    if (c == L'"') linha.append(barras * 2 + 1, L'\\');
    else linha.append(barras, L'\\');
    barras = 0;
    linha.push_back(c);
  }
  linha.append(barras * 2, L'\\');
  linha.push_back(L'"');
}

std::wstring maiusculas(std::wstring nome) {
  for (auto& c : nome) c = static_cast<wchar_t>(std::towupper(c));
  return nome;
}

HANDLE herdavel(const std::filesystem::path& caminho, DWORD acesso, DWORD criacao) {
  SECURITY_ATTRIBUTES herdar{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(caminho.wstring().c_str(), acesso, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     &herdar, criacao, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Processo::Processo(const std::filesystem::path& programa, const std::vector<std::string>& argumentos,
                   const std::map<std::string, std::string>& ambiente, const std::filesystem::path& pasta) {
  static int contador = 0;
  const std::string sufixo = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++contador);
  saida_ = pasta / ("saida-" + sufixo + ".txt");
  erros_ = pasta / ("erros-" + sufixo + ".txt");

  // The tests name the programs as on Linux; here they end in ".exe".
  std::filesystem::path executavel = programa;
  if (!executavel.has_extension()) executavel += ".exe";

  // The test's own environment with `ambiente` over it. Names are compared
  // without case, as Windows does.
  std::map<std::wstring, std::wstring> variaveis;
  if (wchar_t* bloco = GetEnvironmentStringsW(); bloco != nullptr) {
    for (const wchar_t* v = bloco; *v != L'\0'; v += std::wcslen(v) + 1) {
      const std::wstring par(v);
      const auto igual = par.find(L'=', 1);
      if (igual != std::wstring::npos) variaveis[maiusculas(par.substr(0, igual))] = par;
    }
    FreeEnvironmentStringsW(bloco);
  }
  for (const auto& [nome, valor] : ambiente) variaveis[maiusculas(largo(nome))] = largo(nome) + L"=" + largo(valor);
  std::wstring bloco;
  for (const auto& [chave, par] : variaveis) {
    bloco += par;
    bloco.push_back(L'\0');
  }
  bloco.push_back(L'\0');

  std::wstring linha;
  acrescentar_argumento(linha, executavel.wstring());
  for (const auto& a : argumentos) acrescentar_argumento(linha, largo(a));

  HANDLE nulo = herdavel("NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE saida = herdavel(saida_, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE erros = herdavel(erros_, GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW inicio{};
  inicio.cb = sizeof inicio;
  inicio.dwFlags = STARTF_USESTDHANDLES;
  inicio.hStdInput = nulo;
  inicio.hStdOutput = saida;
  inicio.hStdError = erros;
  PROCESS_INFORMATION info{};
  const bool iniciado = nulo != INVALID_HANDLE_VALUE && saida != INVALID_HANDLE_VALUE &&
                        erros != INVALID_HANDLE_VALUE &&
                        CreateProcessW(executavel.wstring().c_str(), linha.data(), nullptr, nullptr, TRUE,
                                       CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, bloco.data(), nullptr, &inicio,
                                       &info) != 0;
  for (HANDLE h : {nulo, saida, erros}) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  if (!iniciado) throw std::runtime_error("nao consegui iniciar " + executavel.string());
  CloseHandle(info.hThread);
  processo_ = info.hProcess;
  pid_ = static_cast<pid_t>(info.dwProcessId);
}

Processo::~Processo() {
  if (processo_ == nullptr) return;
  if (!terminou_) {
    TerminateProcess(processo_, 137);
    WaitForSingleObject(processo_, 10000);
  }
  CloseHandle(processo_);
}

bool Processo::esperar_saida(const std::string& texto, double segundos) {
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
  while (std::chrono::steady_clock::now() < prazo) {
    if (saida().find(texto) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return saida().find(texto) != std::string::npos;
}

void Processo::sinal(int numero) {
  if (!terminou_ && processo_ != nullptr) TerminateProcess(processo_, static_cast<UINT>(128 + numero));
}

std::optional<int> Processo::esperar(double segundos) {
  const auto ms = static_cast<DWORD>(segundos * 1000);
  if (WaitForSingleObject(processo_, ms) != WAIT_OBJECT_0) return std::nullopt;
  terminou_ = true;
  DWORD codigo = 0;
  if (GetExitCodeProcess(processo_, &codigo) == 0) return -1;
  return static_cast<int>(codigo);
}

std::string Processo::saida() const { return ler_texto(saida_); }
std::string Processo::erros() const { return ler_texto(erros_); }

}  // namespace zavudiv::teste
