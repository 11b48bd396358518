// Waiting for the install worker from tests.
#pragma once

#include <chrono>

#include "instalador.h"

namespace zavudiv::teste {

// Waits, for `limite` at most, until the process's current install has
// ended (at once when there is none) and returns its record. A test failure
// when it does not end in time.
instalador::ProgressoPtr esperar_fim_da_instalacao(std::chrono::seconds limite = std::chrono::seconds(30));

}  // namespace zavudiv::teste
