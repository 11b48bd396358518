// The app library: the account's catalog with each app's state on this machine.
#pragma once

namespace zavudiv::catalogo {

// Drops the in-memory copy of the library, so the next read asks the server.
void esquecer_memoria();

}  // namespace zavudiv::catalogo
