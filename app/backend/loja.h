// The store, the news and the small records of the library screen. For now it
// holds the record of when each app was last opened through the program.
#pragma once

#include <filesystem>
#include <string>

#include "json.h"

namespace zavudiv::loja {

namespace fs = std::filesystem;

// "recentes.json" in the data folder: {app id: seconds since the epoch of the
// app's last opening through the program}. Entries are never removed.
fs::path recentes_path();

// The recents as stored. A missing, unreadable or unparsable file, a document
// that is not an object, or a value that is not a number (a numeric text
// counts as its number) reads as an empty object. Never fails.
Json recentes();

// Records that the app was opened now. An empty id does nothing; a failure to
// write leaves the file as it was. Never fails.
void marcar_aberto(const std::string& app_id);

}  // namespace zavudiv::loja
