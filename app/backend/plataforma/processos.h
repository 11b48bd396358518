// Processes the program starts for apps, and the few process facilities that
// stopping apps needs. One implementation per system (processos_posix.cpp
// here); the launcher calls these and never asks which system it runs on.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zavudiv::plataforma {

namespace fs = std::filesystem;

// How a started process is detached from the program: a session of its own
// (apart from the program's process group and terminal), and so a process
// group of its own that holds its children too; the null device on its three
// standard streams, no other open file of the program, every signal at its
// default and none blocked; the given working folder (the program's own when
// empty). Extra environment variables are added to (or replace in) the
// program's own environment. Apps and every helper program (the browser and
// folder openers) start this one way.
struct Desatrelado {
  fs::path pasta;
  std::map<std::string, std::string> ambiente_extra;
};

// A process started by iniciar_desatrelado: a handle that can be copied and
// shared. It can be asked whether the process has exited, and the process can
// be asked to end, waited for and killed. The handle never signals another
// process that happens to reuse the id after this one has ended.
class Processo {
 public:
  struct Estado;
  explicit Processo(std::shared_ptr<Estado> estado);

  long pid() const;
  bool em_execucao() const;
  // Asks the process to end (SIGTERM). False when the request could not be
  // made (it has already exited, or the system refused).
  bool terminar();
  // Waits up to `segundos` for the process to exit. True once it has exited.
  bool esperar(double segundos);
  // Ends the process at once (SIGKILL). False when that could not be done.
  bool matar();
  // Stops the process with everything of its process group, children that
  // it started included: SIGTERM to the group, up to `segundos` for the group
  // to empty, then SIGKILL to whatever is left of it (a child that ignores
  // SIGTERM). Also after the process itself has exited, as long as its group
  // lives. True when anything was asked to stop.
  bool encerrar_grupo(double segundos);

 private:
  std::shared_ptr<Estado> estado_;
};

// Starts argumentos[0] (a path; the search path is not consulted) with the
// given arguments, detached. The process keeps running when the program ends;
// it is reaped when it exits, so no zombie is left behind. Throws
// std::system_error carrying the system's error when it cannot start.
Processo iniciar_desatrelado(const std::vector<std::string>& argumentos, const Desatrelado& opcoes);

// Ids of this user's processes that run from inside `pasta` (the folder
// itself or below it, by whole path components): their executable lies
// there, or their working folder does. A process that only has its working
// folder there and holds a terminal is a user's shell, not an app, and is
// left alone. The program itself is never listed.
std::vector<long> processos_na_pasta(const fs::path& pasta);
// Ends the process with this id at once. Ids of the program itself, of init
// and of processes this user may not signal are passed over.
void encerrar_pid(long pid);

// Starts a helper program (a browser or folder opener) the way apps start:
// detached, with nothing of the program but the null device, default signal
// handling; never waited for. `argumentos[0]` is looked up on the search path
// when it holds no "/". False when it cannot be started.
bool iniciar_auxiliar(const std::vector<std::string>& argumentos);

// The full path of the first executable file named `nome` in the directories
// of the search path (PATH), or nullopt.
std::optional<fs::path> procurar_no_path(const std::string& nome);

// The names under which a Python interpreter is looked for on the search
// path, in order of preference.
std::vector<std::string> nomes_do_python();

}  // namespace zavudiv::plataforma
