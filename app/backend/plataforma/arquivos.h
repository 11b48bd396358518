// Folder operations that must hold up when they fail half-way: a delete that
// removes whatever it can, and a move that also works between two disks.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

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

// Exchanges the two existing entries `a` and `b` in one atomic step, so that
// no moment exists at which either name is missing. Returns false, having
// changed nothing, when the system or the file system offers no such step
// (the caller then falls back to two renames). Other failures are thrown as
// fs::filesystem_error. Fault hook: "trocar", with `a`; an injected EINVAL
// reads as "not offered".
bool trocar_pastas(const fs::path& a, const fs::path& b);

// A rename of one entry within one file system, as a single step. Failures
// are thrown as fs::filesystem_error. Fault hook: "renomear_pasta", with
// `origem`.
void renomear(const fs::path& origem, const fs::path& destino);

// Names the file-system object at `caminho` (device and inode), the same
// before and after a rename; nullopt when it cannot be read. Lets a step
// that was interrupted find out afterwards which folder ended up where.
std::optional<std::string> identidade(const fs::path& caminho);

}  // namespace zavudiv::plataforma

namespace zavudiv::plataforma {

// Opens `caminho` for writing, never through a link: a symbolic link as its
// last component is refused, and so is anything but a regular file of this
// user with that one name (a second hard link would carry the writes to
// another file of the user's). A missing file is created, readable by the
// user alone. Without `acrescentar` the file is emptied once it has passed
// these checks; with it, writes go to its end. Failures are thrown as
// fs::filesystem_error (ELOOP for a link, EPERM for a file that is not
// this user's own plain file). Fault hook: "abrir_sem_link", with `caminho`.
std::FILE* abrir_para_gravar(const fs::path& caminho, bool acrescentar);

// True when `caminho` is a regular file (not a link to one) of this user
// with a single name: a file that abrir_para_gravar accepts.
bool arquivo_proprio(const fs::path& caminho);

// Why another account of the computer could change what is inside `pasta`:
// it belongs to someone other than this user and root, or accounts other
// than this user may create, rename or delete entries in it (written for
// everyone, or for a group that is not the user's own). nullopt when none
// can, or when the folder cannot be examined (a missing folder is the
// caller's to create). The reason is a short text in plain words.
std::optional<std::string> alteravel_por_outros(const fs::path& pasta);

}  // namespace zavudiv::plataforma
