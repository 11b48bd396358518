// What every program this system starts has in common, whether it is an app,
// a helper such as xdg-open, or a tool whose output is read: the spawn
// attributes and file actions freed on every path, and signals reset so that
// what the program ignores or blocks never carries over to the child.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <string>
#include <system_error>
#include <vector>

namespace zavudiv::plataforma::posix {

inline void conferir(int r, const char* o_que) {
  if (r != 0) throw std::system_error(r, std::generic_category(), o_que);
}

// The attributes and file actions of one spawn, initialised together and
// destroyed on every path.
struct Preparo {
  posix_spawn_file_actions_t acoes;
  posix_spawnattr_t atributos;
  bool acoes_ok = false;
  bool atributos_ok = false;
  Preparo() {
    conferir(posix_spawn_file_actions_init(&acoes), "posix_spawn_file_actions_init");
    acoes_ok = true;
    conferir(posix_spawnattr_init(&atributos), "posix_spawnattr_init");
    atributos_ok = true;
  }
  ~Preparo() {
    if (acoes_ok) posix_spawn_file_actions_destroy(&acoes);
    if (atributos_ok) posix_spawnattr_destroy(&atributos);
  }
  Preparo(const Preparo&) = delete;
  Preparo& operator=(const Preparo&) = delete;
};

// Every signal at its default and none blocked in the child (the program
// ignores SIGPIPE and some of its threads block SIGTERM), plus `outras`
// spawn flags (a session or a process group of its own).
inline void sinais_limpos(posix_spawnattr_t& atributos, short outras) {
  sigset_t nenhum;
  sigemptyset(&nenhum);
  sigset_t padrao;
  sigemptyset(&padrao);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaddset(&padrao, s);
  }
  conferir(posix_spawnattr_setsigmask(&atributos, &nenhum), "setsigmask");
  conferir(posix_spawnattr_setsigdefault(&atributos, &padrao), "setsigdefault");
  conferir(posix_spawnattr_setflags(&atributos, static_cast<short>(outras | POSIX_SPAWN_SETSIGMASK |
                                                                   POSIX_SPAWN_SETSIGDEF)),
           "setflags");
}

// A null-terminated argument array over `textos`, which must outlive it.
inline std::vector<char*> argv_de(std::vector<std::string>& textos) {
  std::vector<char*> argv;
  argv.reserve(textos.size() + 1);
  for (auto& t : textos) argv.push_back(t.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace zavudiv::plataforma::posix
