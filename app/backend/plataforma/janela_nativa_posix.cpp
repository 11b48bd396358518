/*
 * Gives fixed answers where there is no WebView2: both installer functions end in the same
 * exception, and the signature check returns a reason. The system's version and the executable's
 * path are looked up, through uname and the /proc link.
 */
#include <sys/utsname.h>

#include <cstdio>
#include <stdexcept>

#include "plataforma/janela_nativa.h"

namespace zavudiv::plataforma {

bool usa_webview2() { return false; }

std::vector<std::string> versoes_webview2() { return {}; }

void instalar_webview2() { throw std::runtime_error("o WebView2 so existe no Windows"); }

void _instalar_webview2_de(const std::string&, const fs::path&, double) { instalar_webview2(); }

std::string _motivo_sem_assinatura_da_microsoft(const fs::path&) {
  return "assinaturas Authenticode so sao verificadas no Windows";
}

bool apagar_marca_de_internet(const fs::path&) { return false; }

bool empacotado() { return false; }

std::string sistema_e_versao() {
  struct utsname u {};
  if (uname(&u) != 0) return "desconhecido";
  return std::string(u.sysname) + " " + u.release;
}

fs::path executavel() {
  std::error_code erro;
  // The error_code form keeps filesystem_error from escaping: a missing or unreadable link becomes
  // the runtime_error below.
  fs::path exe = fs::read_symlink("/proc/self/exe", erro);
  if (erro) throw std::runtime_error("nao sei onde esta o executavel: " + erro.message());
  return exe;
}

void caixa_de_informacao(const std::string& titulo, const std::string& texto) {
  std::fprintf(stderr, "%s: %s\n", titulo.c_str(), texto.c_str());
}

}  // namespace zavudiv::plataforma
