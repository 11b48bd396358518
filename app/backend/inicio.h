// The start of the program: command line, instance guard, the local API
// server on its background thread, the background services, and the hand-over
// to the main window (or the browser).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zavudiv::inicio {

inline constexpr const char* WINDOW_TITLE = "Zavudiv";
inline constexpr int MIN_LARGURA = 1024;
inline constexpr int MIN_ALTURA = 700;

struct Opcoes {
  bool browser = false;
  int port = 0;
  bool segunda_tentativa = false;
};

// Parses the arguments (without the program name). On "-h"/"--help" or a
// usage error it writes what it must and returns nullopt with `codigo` set to
// the exit code (0 or 2).
std::optional<Opcoes> ler_linha_de_comando(const std::vector<std::string>& argv, int& codigo);

// Builds the application on the calling thread, binds 127.0.0.1:`port` and
// serves it from a background thread; returns without waiting for the
// serving loop. False when the port could not be bound (another program holds
// it): then no thread is started.
bool start_server(int port);

// True as soon as something accepts TCP connections on 127.0.0.1:`port`.
bool wait_until_up(int port, double timeout = 15.0);

bool _single_instance_guard();
bool _single_instance_guard_silencioso();

// The whole start; the result is the process exit code.
int main(const std::vector<std::string>& argv);

// What native mode does once the server answers: open the main window, or
// fall back to the default browser. Yields the exit code (always 0).
int sequencia_da_janela(int port, bool segunda_tentativa);

}  // namespace zavudiv::inicio
