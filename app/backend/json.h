// JSON as the program uses it: members keep the order in which they were
// written, because several stored formats and answers depend on that order.
#pragma once

#include <nlohmann/json.hpp>

namespace zavudiv {
using Json = nlohmann::ordered_json;
}
