// What the program's own process needs from the system before anything else
// runs. One implementation per system (processo_atual_posix.cpp here).
#pragma once

#include <string>
#include <vector>

namespace zavudiv::plataforma {

// Called first thing in main. A peer that hangs up mid-answer must not end
// the program (SIGPIPE is ignored on POSIX); on Windows the sockets are made
// ready and the console takes UTF-8, the encoding of every message.
void preparar_processo();

// The program's arguments, without its own name, in UTF-8. On Windows they
// are read from the system's wide command line: argv holds them in the ANSI
// code page, which cannot hold every path.
std::vector<std::string> argumentos_do_programa(int argc, char** argv);

}  // namespace zavudiv::plataforma
