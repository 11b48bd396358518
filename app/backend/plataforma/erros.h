// What a system error means, where the answer depends on the system's own
// error numbers.
#pragma once

#include <system_error>

namespace zavudiv::plataforma {

// True when `codigo` says the disk has no room left: the volume is full, the
// user is over their quota, or the file grew past what the file system takes.
bool disco_cheio(const std::error_code& codigo);

}  // namespace zavudiv::plataforma
