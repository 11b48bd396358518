/*
 * Starts Winsock 2.2, then turns the wide command line into UTF-8 strings, or copies argv when the
 * split fails.
 */
#include "plataforma/processo_atual.h"

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

namespace zavudiv::plataforma {

void preparar_processo() {
  WSADATA dados;
  WSAStartup(MAKEWORD(2, 2), &dados);
  SetConsoleOutputCP(CP_UTF8);
}

std::vector<std::string> argumentos_do_programa(int argc, char** argv) {
  std::vector<std::string> argumentos;
  int n = 0;
  LPWSTR* largos = CommandLineToArgvW(GetCommandLineW(), &n);
  if (largos == nullptr) {
    if (argc > 1) argumentos.assign(argv + 1, argv + argc);
    return argumentos;
  }
  for (int i = 1; i < n; ++i) {
    // Length -1 counts the terminating NUL too: "abc" gives 4, trimmed to 3 below. A failed
    // conversion gives 0 and ends as an empty argument, keeping later positions.
    const int tamanho = WideCharToMultiByte(CP_UTF8, 0, largos[i], -1, nullptr, 0, nullptr, nullptr);
    std::string texto(static_cast<std::size_t>(tamanho > 0 ? tamanho : 1), '\0');
    if (tamanho > 0) WideCharToMultiByte(CP_UTF8, 0, largos[i], -1, texto.data(), tamanho, nullptr, nullptr);
    texto.resize(texto.size() - 1);  // the terminating NUL
    argumentos.push_back(std::move(texto));
  }
  // The array and its strings are one block, freed once.
  LocalFree(largos);
  return argumentos;
}

}  // namespace zavudiv::plataforma
