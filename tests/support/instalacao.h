// Waiting for the install worker from tests.
#pragma once

#include "instalador.h"

namespace zavudiv::teste {

// Waits, for 30 s at most, until the process's current install has ended (at
// once when there is none) and returns its record. A test failure when it
// does not end in time.
instalador::ProgressoPtr esperar_fim_da_instalacao();

}  // namespace zavudiv::teste
