// Folder operations that must hold up when they fail half-way: a delete that
// removes whatever it can, and a move that also works between two disks.
#pragma once

#include <filesystem>

namespace zavudiv::plataforma {

namespace fs = std::filesystem;

// Deletes `pasta` with everything in it. An entry that cannot be removed stays
// (and so do the folders above it) while the rest goes. Never throws. True
// when nothing is left, also when there was nothing to begin with. The fault
// hook is asked "apagar" for every entry before it is removed.
bool apagar_arvore(const fs::path& pasta);

// Moves the folder `origem` to `destino`, which must not exist yet (an empty
// folder is allowed, as for a rename).
//
// On one file system this is a single rename. Between file systems it is a
// copy (contents, permission bits, modification times, symbolic links as
// links; sockets and pipes are not carried), flushed to the disk, and only
// then the deletion of the source. When the copy fails, whatever it wrote is
// removed again and the source is untouched.
//
// Failures are thrown as fs::filesystem_error. Returns false when, after a
// complete copy, the source could not be deleted completely: the copy stands
// and the leftovers stay where they were.
//
// Fault hooks: "mover" (the rename, with `origem`) and "copiar" (each file
// copied, with the source file).
bool mover_pasta(const fs::path& origem, const fs::path& destino);

}  // namespace zavudiv::plataforma
