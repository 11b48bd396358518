// Secrets at rest: bytes that only the current user on this machine can read
// back. The session token is the one user; it never reaches the disk in plain
// text.
//
// On Windows this is the data protection API of the current user. Elsewhere
// the bytes are sealed with AES-256-GCM under a 32-byte key of the user's own,
// kept in the user's configuration folder (never in the program's data
// folder, so that copying the data folder does not carry the key along).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zavudiv::plataforma {

// Seals `dados`; the result is an opaque blob (raw bytes). Creates the user's
// key on first use. Throws std::runtime_error when the key cannot be made or
// read, or sealing fails.
std::string proteger(std::string_view dados);

// Opens a blob made by `proteger`. nullopt for a blob made under another key
// (another user or machine), a damaged or truncated blob, or a missing key.
// Never creates a key.
std::optional<std::string> revelar(std::string_view blob);

// Where the per-user key lives: the configuration folder + "zavudiv".
std::filesystem::path arquivo_da_chave_de_sessao();

}  // namespace zavudiv::plataforma
