// Desktop notices for news the user has not seen on this machine.
#pragma once

namespace zavudiv::avisos_windows {

// Starts the background check of the news list. Never fails.
void iniciar();

}  // namespace zavudiv::avisos_windows
