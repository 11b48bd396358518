// Package downloads of the account server (GET of a package URL with the
// session token in "t"). Nothing is served yet: the install work fills this
// in with Range answers, parts and the 401/403/404 refusals.
#include "dev_server.h"

namespace zavudiv::dev_server {

void registrar_pacotes(httplib::Server& servidor, Estado& estado) {
  (void)servidor;
  (void)estado;
}

}  // namespace zavudiv::dev_server
