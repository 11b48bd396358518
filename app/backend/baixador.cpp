#include "baixador.h"

namespace zavudiv::baixador {

// The video service is not built yet; starting it does nothing.
void iniciar() {}

}  // namespace zavudiv::baixador
