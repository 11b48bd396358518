// Programs run for what they print: their standard output and standard error
// come back line by line while they run, and a program that runs past its time
// is killed together with whatever it started.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zavudiv::plataforma {

enum class Fluxo { saida, erros };

struct ComSaida {
  // Longest run, in seconds; after it the program and every process of its
  // group are killed. 0: no limit.
  double limite_segundos = 0;
  // Longest stretch without a byte on either stream before the same happens.
  // 0: no limit.
  double limite_silencio = 0;
  // Longest line handed over; the rest of a longer line is dropped.
  std::size_t linha_maxima = 65536;
};

struct FimDoPrograma {
  // The exit code; 128 + the signal's number when a signal ended it.
  int codigo = -1;
  // True when it was killed for running past a limit.
  bool estourou = false;
};

// Runs argumentos[0] (a path; the search path is not consulted) with the
// given arguments and waits for it. The child gets the null device as
// standard input, a pipe of its own on each output, no other open file of the
// program, every signal at its default and none blocked, and a process group
// of its own (so a kill reaches its helpers too). The child never outlives
// the program, also when the program is killed outright: on Linux the system
// kills it once the calling thread is gone (a parent-death signal); the
// Windows build puts it in a job object that closes with the program. `linha` is called on the
// calling thread for each line as it arrives (without its "\n"; a last line
// without one is handed over too). When `linha` throws, the program is killed
// and the exception goes on. Throws std::system_error when the program cannot
// be started.
FimDoPrograma executar_com_saida(const std::vector<std::string>& argumentos,
                                 const std::function<void(Fluxo, std::string_view)>& linha,
                                 const ComSaida& opcoes = {});

}  // namespace zavudiv::plataforma
