// The loopback video service for the maker's web panel.
#pragma once

namespace zavudiv::baixador {

// Starts the service on its own background thread. Never fails.
void iniciar();

}  // namespace zavudiv::baixador
