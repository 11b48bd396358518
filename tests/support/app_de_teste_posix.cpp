#include "support/app_de_teste.h"

namespace zavudiv::teste {

std::string programa_que_dorme() { return "#!/bin/sh\nexec sleep 300\n"; }

}  // namespace zavudiv::teste
