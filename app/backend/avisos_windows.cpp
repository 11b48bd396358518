#include "avisos_windows.h"

namespace zavudiv::avisos_windows {

// The periodic news check is not built yet; starting it does nothing.
void iniciar() {}

}  // namespace zavudiv::avisos_windows
