// App windows of the program's own window toolkit.
#pragma once

#include <atomic>

namespace zavudiv::janelas {

// True while windows of the program's own toolkit can be created; set just
// before the main window opens and back to false when it fails.
extern std::atomic<bool> NATIVA;

}  // namespace zavudiv::janelas
