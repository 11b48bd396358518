#include "janelas.h"

namespace zavudiv::janelas {

std::atomic<bool> NATIVA{false};

}  // namespace zavudiv::janelas
