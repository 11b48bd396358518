// Anotador: a plain native app with no window and no panel. It notes each time
// it is opened and closed in a text file of the user's data folder and stays
// running until it is stopped (SIGTERM or SIGINT), so that listing and
// stopping running apps can be tried with it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

volatile sig_atomic_t parar = 0;

extern "C" void ao_parar(int) { parar = 1; }

fs::path arquivo_de_registro() {
  fs::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = fs::path(home) / ".local" / "share";
  } else {
    base = fs::temp_directory_path();
  }
  return base / "zavudiv-anotador" / "aberturas.txt";
}

void anotar(const char* o_que) {
  const fs::path arquivo = arquivo_de_registro();
  std::error_code erro;
  fs::create_directories(arquivo.parent_path(), erro);
  char quando[64] = "";
  const std::time_t agora = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&agora, &local) != nullptr) std::strftime(quando, sizeof quando, "%Y-%m-%d %H:%M:%S", &local);
  std::ofstream saida(arquivo, std::ios::app);
  saida << quando << ' ' << o_que << " (processo " << getpid() << ", pasta " << fs::current_path(erro).string()
        << ")\n";
}

}  // namespace

int main() {
  struct sigaction acao {};
  acao.sa_handler = ao_parar;
  sigemptyset(&acao.sa_mask);
  sigaction(SIGTERM, &acao, nullptr);
  sigaction(SIGINT, &acao, nullptr);

  // The signals stay blocked except inside sigsuspend, so one that arrives
  // between the test and the wait is not lost.
  sigset_t bloqueados, antes;
  sigemptyset(&bloqueados);
  sigaddset(&bloqueados, SIGTERM);
  sigaddset(&bloqueados, SIGINT);
  sigprocmask(SIG_BLOCK, &bloqueados, &antes);

  anotar("aberto");
  while (!parar) sigsuspend(&antes);
  anotar("fechado");
  return 0;
}
