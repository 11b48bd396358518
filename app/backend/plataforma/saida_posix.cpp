// Linux and macOS implementation of programs run for their output.
#include "plataforma/saida.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <system_error>

extern char** environ;

#include "plataforma/inicio_de_processo_posix.h"

namespace zavudiv::plataforma {

using posix::argv_de;

namespace {

// The read ends of the two pipes, closed on every path.
struct Tubos {
  int saida[2] = {-1, -1};
  int erros[2] = {-1, -1};
  ~Tubos() {
    for (int fd : {saida[0], saida[1], erros[0], erros[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Kills and reaps the child unless it was already reaped: whatever way the
// reading ends (an exception included), no child is left running or unreaped.
struct Filho {
  pid_t pid = -1;
  bool colhido = false;
  int status = 0;
  void matar() {
    if (pid <= 0 || colhido) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  void colher() {
    if (pid <= 0 || colhido) return;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    colhido = true;
  }
  ~Filho() {
    matar();
    colher();
  }
};

// Splits one stream into lines, keeping at most `maxima` bytes of each.
class Linhas {
 public:
  Linhas(Fluxo fluxo, std::size_t maxima) : fluxo_(fluxo), maxima_(maxima) {}
  void receber(const char* dados, std::size_t n, const std::function<void(Fluxo, std::string_view)>& linha) {
    for (std::size_t i = 0; i < n; ++i) {
      const char c = dados[i];
      if (c == '\n') {
        if (!atual_.empty() && atual_.back() == '\r') atual_.pop_back();
        linha(fluxo_, atual_);
        atual_.clear();
        pendente_ = false;
        continue;
      }
      pendente_ = true;
      if (atual_.size() < maxima_) atual_.push_back(c);
    }
  }
  void terminar(const std::function<void(Fluxo, std::string_view)>& linha) {
    if (pendente_) linha(fluxo_, atual_);
    atual_.clear();
    pendente_ = false;
  }

 private:
  Fluxo fluxo_;
  std::size_t maxima_;
  std::string atual_;
  bool pendente_ = false;
};

// Starts argv[0] with `saida` and `erros` as its standard output and error.
// The child ends with the program, also when the program is killed (a
// SIGKILL that no handler of the program sees): the system sends it SIGKILL
// once the thread that started it is gone, and that thread waits for it.
// posix_spawn offers no such setting, hence fork and exec, with only calls
// that are safe between the two in a program with threads.
pid_t comecar(std::vector<char*>& argv, int saida, int erros) {
  // Tells the parent why exec failed; closed by a successful exec.
  int aviso[2];
  if (::pipe2(aviso, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  const int nulo = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nulo < 0) {
    const int erro = errno;
    ::close(aviso[0]);
    ::close(aviso[1]);
    throw std::system_error(erro, std::generic_category(), "/dev/null");
  }
  const pid_t pai = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
#if defined(__linux__)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    // The program may have ended between the fork and the line above.
    if (::getppid() != pai) ::_exit(127);
    ::setpgid(0, 0);
    // The program ignores SIGPIPE and some of its threads block signals;
    // neither must carry over.
    struct sigaction padrao {};
    padrao.sa_handler = SIG_DFL;
    for (int sinal = 1; sinal < NSIG; ++sinal) {
      if (sinal != SIGKILL && sinal != SIGSTOP) ::sigaction(sinal, &padrao, nullptr);
    }
    sigset_t nenhum;
    sigemptyset(&nenhum);
    ::sigprocmask(SIG_SETMASK, &nenhum, nullptr);
    int erro = 0;
    if (::dup2(nulo, 0) < 0 || ::dup2(saida, 1) < 0 || ::dup2(erros, 2) < 0) erro = errno;
    if (erro == 0) {
      // Nothing else of the program: not its listening sockets, not the log.
      if (aviso[1] > 3) ::close_range(3, static_cast<unsigned>(aviso[1]) - 1, 0);
      ::close_range(static_cast<unsigned>(aviso[1]) + 1, ~0u, 0);
      ::execv(argv[0], argv.data());
      erro = errno;
    }
    while (::write(aviso[1], &erro, sizeof erro) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  const int erro_do_fork = errno;
  ::close(nulo);
  ::close(aviso[1]);
  if (pid < 0) {
    ::close(aviso[0]);
    throw std::system_error(erro_do_fork, std::generic_category(), "fork");
  }
  ::setpgid(pid, pid);
  int erro_do_filho = 0;
  ssize_t lido;
  while ((lido = ::read(aviso[0], &erro_do_filho, sizeof erro_do_filho)) < 0 && errno == EINTR) {
  }
  ::close(aviso[0]);
  if (lido == static_cast<ssize_t>(sizeof erro_do_filho)) {
    int estado = 0;
    while (::waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
    }
    throw std::system_error(erro_do_filho, std::generic_category(), "exec");
  }
  return pid;
}

}  // namespace

FimDoPrograma executar_com_saida(const std::vector<std::string>& argumentos,
                                 const std::function<void(Fluxo, std::string_view)>& linha,
                                 const ComSaida& opcoes) {
  if (argumentos.empty() || argumentos[0].empty()) {
    throw std::system_error(ENOENT, std::generic_category(), "exec");
  }
  Tubos tubos;
  // Close-on-exec, so that a program another thread starts at the same
  // moment never holds a write end open (the reader would wait forever).
  if (::pipe2(tubos.saida, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  if (::pipe2(tubos.erros, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");

  std::vector<std::string> args = argumentos;
  std::vector<char*> argv = argv_de(args);

  Filho filho;
  filho.pid = comecar(argv, tubos.saida[1], tubos.erros[1]);
  ::close(tubos.saida[1]);
  tubos.saida[1] = -1;
  ::close(tubos.erros[1]);
  tubos.erros[1] = -1;

  using Relogio = std::chrono::steady_clock;
  const auto inicio = Relogio::now();
  auto ultimo_byte = inicio;
  Linhas linhas_saida(Fluxo::saida, opcoes.linha_maxima);
  Linhas linhas_erros(Fluxo::erros, opcoes.linha_maxima);
  std::unique_ptr<char[]> bloco(new char[65536]);
  bool aberto[2] = {true, true};
  const int fds[2] = {tubos.saida[0], tubos.erros[0]};
  FimDoPrograma fim;

  while (aberto[0] || aberto[1]) {
    // Milliseconds until the nearer limit; -1 waits without one.
    int espera = -1;
    const auto agora = Relogio::now();
    auto restante = [&](Relogio::time_point desde, double limite) {
      const double ms = limite * 1000.0 - std::chrono::duration<double, std::milli>(agora - desde).count();
      return ms < 0 ? 0 : static_cast<int>(ms) + 1;
    };
    if (opcoes.limite_segundos > 0) espera = restante(inicio, opcoes.limite_segundos);
    if (opcoes.limite_silencio > 0) {
      const int s = restante(ultimo_byte, opcoes.limite_silencio);
      espera = espera < 0 ? s : std::min(espera, s);
    }
    const bool passou =
        (opcoes.limite_segundos > 0 &&
         agora - inicio >= std::chrono::duration<double>(opcoes.limite_segundos)) ||
        (opcoes.limite_silencio > 0 &&
         agora - ultimo_byte >= std::chrono::duration<double>(opcoes.limite_silencio));
    if (passou) {
      fim.estourou = true;
      filho.matar();
      break;
    }
    pollfd p[2];
    nfds_t n = 0;
    int qual[2];
    for (int i = 0; i < 2; ++i) {
      if (!aberto[i]) continue;
      p[n] = pollfd{fds[i], POLLIN, 0};
      qual[n] = i;
      ++n;
    }
    const int r = ::poll(p, n, espera);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      const int i = qual[k];
      const ssize_t lido = ::read(fds[i], bloco.get(), 65536);
      if (lido < 0 && errno == EINTR) continue;
      if (lido <= 0) {
        aberto[i] = false;
        (i == 0 ? linhas_saida : linhas_erros).terminar(linha);
        continue;
      }
      ultimo_byte = Relogio::now();
      (i == 0 ? linhas_saida : linhas_erros).receber(bloco.get(), static_cast<std::size_t>(lido), linha);
    }
  }

  filho.colher();
  if (WIFEXITED(filho.status)) {
    fim.codigo = WEXITSTATUS(filho.status);
  } else if (WIFSIGNALED(filho.status)) {
    fim.codigo = 128 + WTERMSIG(filho.status);
  }
  return fim;
}

}  // namespace zavudiv::plataforma
