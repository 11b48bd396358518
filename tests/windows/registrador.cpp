// A stand-in for the programs that the Windows build hands work to (the
// shell's handler of web addresses, PowerShell for notices): it appends what
// it was given to the file named by ZAVUDIV_TESTE_REGISTRO, in UTF-8, so that
// a test reads what the program asked for. One line per argument; then, when
// ZAVUDIV_TOAST is set (a notice's document goes through the environment),
// the line "toast:" followed by it; then the line held by
// ZAVUDIV_TESTE_FIM, when that is set.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* texto) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, texto, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string saida(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, texto, -1, saida.data(), n, nullptr, nullptr);
  saida.pop_back();
  return saida;
}

std::wstring variavel(const wchar_t* nome, bool& existe) {
  const DWORD n = GetEnvironmentVariableW(nome, nullptr, 0);
  existe = n > 0;
  if (n == 0) return std::wstring();
  std::wstring valor(n, L'\0');
  const DWORD lidos = GetEnvironmentVariableW(nome, valor.data(), n);
  valor.resize(lidos);
  return valor;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 2;
  bool tem_registro = false;
  const std::wstring registro = variavel(L"ZAVUDIV_TESTE_REGISTRO", tem_registro);
  if (!tem_registro) return 3;
  std::string texto;
  for (int i = 1; i < argc; ++i) texto += utf8(argv[i]) + "\n";
  bool tem_toast = false;
  const std::wstring toast = variavel(L"ZAVUDIV_TOAST", tem_toast);
  if (tem_toast) texto += "toast:" + utf8(toast.c_str()) + "\n";
  bool tem_fim = false;
  const std::wstring fim = variavel(L"ZAVUDIV_TESTE_FIM", tem_fim);
  if (tem_fim) texto += utf8(fim.c_str()) + "\n";
  // Appends as one write, so that two stand-ins at once never mix lines.
  HANDLE h = CreateFileW(registro.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  for (int tentativa = 0; h == INVALID_HANDLE_VALUE && tentativa < 50; ++tentativa) {
    Sleep(20);
    h = CreateFileW(registro.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return 4;
  DWORD escritos = 0;
  const BOOL ok = WriteFile(h, texto.data(), static_cast<DWORD>(texto.size()), &escritos, nullptr);
  CloseHandle(h);
  LocalFree(argv);
  return ok ? 0 : 5;
}
