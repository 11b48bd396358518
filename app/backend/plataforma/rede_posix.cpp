// Linux and macOS implementation of the socket settings.
#include "plataforma/rede.h"

#include <sys/socket.h>

namespace zavudiv::plataforma {

void opcoes_de_escuta(int socket) {
  int sim = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &sim, sizeof sim);
}

}  // namespace zavudiv::plataforma
