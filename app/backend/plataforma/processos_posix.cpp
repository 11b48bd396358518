// Linux and macOS implementation of the process facilities of the launcher.
#include "plataforma/processos.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

#include "plataforma/inicio_de_processo_posix.h"

namespace zavudiv::plataforma {

using posix::argv_de;
using posix::conferir;
using posix::Preparo;
using posix::sinais_limpos;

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
// Sends `sinal` to the process's group, the process itself included. Called
// with the state's lock held. Once the process has been reaped its id can be
// given to a new process only after the last member of its group is gone
// (the system keeps a group's id taken while the group lives), so an id in
// use by then means the group is over and the id belongs to a stranger.
bool sinalizar_grupo(const Processo::Estado& estado, int sinal) {
  if (estado.pid <= 0) return false;
  if (estado.terminou) {
    if (::kill(estado.pid, 0) == 0 || errno == EPERM) return false;
    return ::kill(-estado.pid, sinal) == 0;
  }
  if (::kill(-estado.pid, sinal) == 0) return true;
  return ::kill(estado.pid, sinal) == 0;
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

bool Processo::encerrar_grupo(double segundos) {
  if (!estado_) return false;
  bool pedido = false;
  {
    std::lock_guard<std::mutex> guarda(estado_->trava);
    pedido = sinalizar_grupo(*estado_, SIGTERM);
  }
  if (!pedido) return false;
  // Signal 0 reaches nobody and tells whether anyone of the group is left.
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
  while (true) {
    {
      std::lock_guard<std::mutex> guarda(estado_->trava);
      if (!sinalizar_grupo(*estado_, 0)) return true;
    }
    if (std::chrono::steady_clock::now() >= prazo) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard<std::mutex> guarda(estado_->trava);
  sinalizar_grupo(*estado_, SIGKILL);
  return true;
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
  sinais_limpos(p.atributos, POSIX_SPAWN_SETSID);

  std::vector<std::string> args = argumentos;
  std::vector<char*> argv = argv_de(args);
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

namespace {

// `caminho` is `raiz` itself or lies below it, compared by whole components:
// "/apps/app2" is not inside "/apps/app".
bool dentro_de(const std::string& caminho, const std::string& raiz) {
  if (caminho.compare(0, raiz.size(), raiz) != 0) return false;
  return caminho.size() == raiz.size() || raiz.back() == '/' || caminho[raiz.size()] == '/';
}

// The controlling terminal's number from /proc/<pid>/stat (0 for none);
// nullopt when the file cannot be read. The command name, in parentheses,
// may hold spaces and parentheses itself, so the fields are counted after
// the last ")".
std::optional<long> terminal_de(const std::string& proc) {
  std::ifstream arquivo(proc + "/stat");
  const std::string texto((std::istreambuf_iterator<char>(arquivo)), std::istreambuf_iterator<char>());
  const auto fecha = texto.rfind(')');
  if (fecha == std::string::npos) return std::nullopt;
  // After ")": state, ppid, pgrp, session, tty_nr.
  std::size_t pos = fecha + 1;
  for (int campo = 0; campo < 5; ++campo) {
    pos = texto.find_first_not_of(' ', pos);
    if (pos == std::string::npos) return std::nullopt;
    const std::size_t fim = std::min(texto.find(' ', pos), texto.size());
    if (campo == 4) {
      long tty = 0;
      const auto r = std::from_chars(texto.data() + pos, texto.data() + fim, tty);
      if (r.ec != std::errc()) return std::nullopt;
      return tty;
    }
    pos = fim;
  }
  return std::nullopt;
}

std::optional<long> numero(const std::string& nome) {
  long valor = 0;
  const auto r = std::from_chars(nome.data(), nome.data() + nome.size(), valor);
  if (r.ec != std::errc() || r.ptr != nome.data() + nome.size() || valor <= 0) return std::nullopt;
  return valor;
}

}  // namespace

std::vector<long> processos_na_pasta(const fs::path& pasta) {
  std::vector<long> achados;
  std::error_code erro;
  fs::path resolvida = fs::weakly_canonical(fs::absolute(pasta, erro), erro);
  if (erro || resolvida.empty()) return achados;
  std::string raiz = resolvida.string();
  while (raiz.size() > 1 && raiz.back() == '/') raiz.pop_back();
  const long proprio = static_cast<long>(::getpid());
  const uid_t usuario = ::geteuid();
  for (fs::directory_iterator it("/proc", erro), fim; !erro && it != fim; it.increment(erro)) {
    const auto pid = numero(it->path().filename().string());
    if (!pid || *pid == proprio) continue;
    const std::string proc = it->path().string();
    struct stat info {};
    if (::stat(proc.c_str(), &info) != 0 || info.st_uid != usuario) continue;
    // Links that cannot be read (a zombie, a kernel thread, a process that
    // ended meanwhile) match nothing.
    std::error_code e1;
    std::error_code e2;
    const std::string executavel = fs::read_symlink(proc + "/exe", e1).string();
    const std::string pasta_de_trabalho = fs::read_symlink(proc + "/cwd", e2).string();
    if (!e1 && dentro_de(executavel, raiz)) {
      achados.push_back(*pid);
    } else if (!e2 && dentro_de(pasta_de_trabalho, raiz)) {
      const auto tty = terminal_de(proc);
      if (tty && *tty == 0) achados.push_back(*pid);
    }
  }
  return achados;
}

void encerrar_pid(long pid) {
  if (pid <= 1 || pid == static_cast<long>(::getpid())) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

bool iniciar_auxiliar(const std::vector<std::string>& argumentos) {
  if (argumentos.empty() || argumentos[0].empty()) return false;
  std::vector<std::string> comando = argumentos;
  if (comando[0].find('/') == std::string::npos) {
    const auto achado = procurar_no_path(comando[0]);
    if (!achado) return false;
    comando[0] = achado->string();
  }
  try {
    iniciar_desatrelado(comando, Desatrelado{});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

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
