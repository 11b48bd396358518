// Linux and macOS implementation of the process facilities of the launcher.
#include "plataforma/processos.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace zavudiv::plataforma {

// What the reaper thread and the handles share. `terminou` is set while the
// ended process is still a zombie (its id cannot be reused yet), and the
// zombie is reaped under the same lock, so a signal sent under the lock never
// reaches another process that took the id afterwards.
struct Processo::Estado {
  pid_t pid = -1;
  std::mutex trava;
  std::condition_variable acabou;
  bool terminou = false;
};

namespace {

// Waits for the child to end, marks it, then reaps it.
void vigiar(std::shared_ptr<Processo::Estado> estado) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(estado->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> guarda(estado->trava);
    estado->terminou = true;
    int status = 0;
    while (::waitpid(estado->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  estado->acabou.notify_all();
}

// The environment of the child: the program's own, with the extras added or
// replaced.
std::vector<std::string> ambiente_do_filho(const std::map<std::string, std::string>& extras) {
  std::vector<std::string> textos;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string par(*e);
    const auto igual = par.find('=');
    if (igual != std::string::npos && extras.count(par.substr(0, igual)) > 0) continue;
    textos.push_back(std::move(par));
  }
  for (const auto& [nome, valor] : extras) textos.push_back(nome + "=" + valor);
  return textos;
}

// Owns the spawn attributes for the duration of one start.
struct Preparo {
  posix_spawn_file_actions_t acoes;
  posix_spawnattr_t atributos;
  bool acoes_ok = false;
  bool atributos_ok = false;
  ~Preparo() {
    if (acoes_ok) posix_spawn_file_actions_destroy(&acoes);
    if (atributos_ok) posix_spawnattr_destroy(&atributos);
  }
};

void conferir(int r, const char* o_que) {
  if (r != 0) throw std::system_error(r, std::generic_category(), o_que);
}

}  // namespace

Processo::Processo(std::shared_ptr<Estado> estado) : estado_(std::move(estado)) {}

long Processo::pid() const { return estado_ ? static_cast<long>(estado_->pid) : -1; }

bool Processo::em_execucao() const {
  if (!estado_) return false;
  std::lock_guard<std::mutex> guarda(estado_->trava);
  return !estado_->terminou;
}

bool Processo::terminar() {
  if (!estado_) return false;
  std::lock_guard<std::mutex> guarda(estado_->trava);
  if (estado_->terminou) return false;
  return ::kill(estado_->pid, SIGTERM) == 0;
}

bool Processo::matar() {
  if (!estado_) return false;
  std::lock_guard<std::mutex> guarda(estado_->trava);
  if (estado_->terminou) return false;
  return ::kill(estado_->pid, SIGKILL) == 0;
}

bool Processo::esperar(double segundos) {
  if (!estado_) return true;
  std::unique_lock<std::mutex> guarda(estado_->trava);
  return estado_->acabou.wait_for(guarda, std::chrono::duration<double>(segundos),
                                  [this] { return estado_->terminou; });
}

Processo iniciar_desatrelado(const std::vector<std::string>& argumentos, const Desatrelado& opcoes) {
  if (argumentos.empty() || argumentos[0].empty()) {
    throw std::system_error(ENOENT, std::generic_category(), "posix_spawn");
  }
  Preparo p;
  conferir(posix_spawn_file_actions_init(&p.acoes), "posix_spawn_file_actions_init");
  p.acoes_ok = true;
  conferir(posix_spawnattr_init(&p.atributos), "posix_spawnattr_init");
  p.atributos_ok = true;

  // Nothing of the program reaches the app but the null device: not the
  // local API's sockets, not the log file. A socket left open in the app
  // would keep the program's port taken after the program has ended.
  conferir(posix_spawn_file_actions_addopen(&p.acoes, 0, "/dev/null", O_RDONLY, 0), "addopen");
  conferir(posix_spawn_file_actions_addopen(&p.acoes, 1, "/dev/null", O_WRONLY, 0), "addopen");
  conferir(posix_spawn_file_actions_addopen(&p.acoes, 2, "/dev/null", O_WRONLY, 0), "addopen");
  conferir(posix_spawn_file_actions_addclosefrom_np(&p.acoes, 3), "addclosefrom");
  if (!opcoes.pasta.empty()) {
    conferir(posix_spawn_file_actions_addchdir_np(&p.acoes, opcoes.pasta.c_str()), "addchdir");
  }

  // A session of its own, every signal at its default and none blocked: the
  // program ignores SIGPIPE and some of its threads block SIGTERM, and
  // neither must carry over to the app.
  sigset_t nenhum;
  sigemptyset(&nenhum);
  sigset_t padrao;
  sigemptyset(&padrao);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaddset(&padrao, s);
  }
  conferir(posix_spawnattr_setsigmask(&p.atributos, &nenhum), "setsigmask");
  conferir(posix_spawnattr_setsigdefault(&p.atributos, &padrao), "setsigdefault");
  conferir(posix_spawnattr_setflags(&p.atributos,
                                    POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
           "setflags");

  std::vector<std::string> args = argumentos;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = ambiente_do_filho(opcoes.ambiente_extra);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto estado = std::make_shared<Processo::Estado>();
  pid_t pid = -1;
  conferir(posix_spawn(&pid, argv[0], &p.acoes, &p.atributos, argv.data(), envp.data()), "posix_spawn");
  estado->pid = pid;
  std::thread(vigiar, estado).detach();
  return Processo(estado);
}

std::vector<long> processos_na_pasta(const fs::path&) { return {}; }

void encerrar_pid(long) {}

std::optional<fs::path> procurar_no_path(const std::string& nome) {
  if (nome.empty() || nome.find('/') != std::string::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  const std::string texto(path);
  std::size_t inicio = 0;
  while (inicio <= texto.size()) {
    std::size_t fim = texto.find(':', inicio);
    if (fim == std::string::npos) fim = texto.size();
    // An empty entry means the current folder, as the shell reads it.
    const fs::path pasta = fim == inicio ? fs::path(".") : fs::path(texto.substr(inicio, fim - inicio));
    const fs::path candidato = pasta / nome;
    std::error_code erro;
    if (fs::is_regular_file(candidato, erro) && ::access(candidato.c_str(), X_OK) == 0) {
      fs::path completo = fs::absolute(candidato, erro);
      return erro ? candidato : completo;
    }
    inicio = fim + 1;
  }
  return std::nullopt;
}

std::vector<std::string> nomes_do_python() {
  // Debian and others ship no "python" command, only "python3".
  return {"pythonw", "python", "python3"};
}

}  // namespace zavudiv::plataforma
