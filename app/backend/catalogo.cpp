#include "catalogo.h"

namespace zavudiv::catalogo {

// The library keeps no memory yet, so there is nothing to drop.
void esquecer_memoria() {}

}  // namespace zavudiv::catalogo
