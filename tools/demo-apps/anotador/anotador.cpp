// Anotador: a plain native app with no window and no panel. It notes each time
// it is opened and closed in a text file of the user's data folder and stays
// running until it is stopped (SIGTERM or SIGINT; on Windows a console's
// Ctrl+C or close, while a forced stop ends it without the closing note), so
// that listing and stopping running apps can be tried with it.
#ifdef _WIN32
#include <windows.h>
#include <process.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
HANDLE evento_de_parar = nullptr;

BOOL WINAPI ao_controle(DWORD) {
  SetEvent(evento_de_parar);
  return TRUE;
}

long id_do_processo() { return static_cast<long>(_getpid()); }
#else
volatile sig_atomic_t parar = 0;

extern "C" void ao_parar(int) { parar = 1; }

long id_do_processo() { return static_cast<long>(getpid()); }
#endif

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
#ifdef _WIN32
  const bool convertida = localtime_s(&local, &agora) == 0;
#else
  const bool convertida = localtime_r(&agora, &local) != nullptr;
#endif
  if (convertida) std::strftime(quando, sizeof quando, "%Y-%m-%d %H:%M:%S", &local);
  std::ofstream saida(arquivo, std::ios::app);
  saida << quando << ' ' << o_que << " (processo " << id_do_processo() << ", pasta " << fs::current_path(erro).string()
        << ")\n";
}

}  // namespace

int main() {
#ifdef _WIN32
  evento_de_parar = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(ao_controle, TRUE);
  anotar("aberto");
  WaitForSingleObject(evento_de_parar, INFINITE);
  anotar("fechado");
  return 0;
#else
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
#endif
}
