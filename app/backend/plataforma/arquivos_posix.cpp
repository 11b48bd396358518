// Linux and macOS implementation of the folder operations.
#include "plataforma/arquivos.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "plataforma/plataforma.h"

namespace zavudiv::plataforma {

namespace {

[[noreturn]] void falhar(const char* o_que, const fs::path& de, const fs::path& para, int erro) {
  throw fs::filesystem_error(o_que, de, para, std::error_code(erro, std::generic_category()));
}

// The names inside a folder, read before anything in it changes, so that the
// deletion or copy of one entry never disturbs the reading of the others.
std::vector<fs::path> conteudo(const fs::path& pasta, std::error_code& erro) {
  std::vector<fs::path> nomes;
  for (fs::directory_iterator it(pasta, erro), fim; !erro && it != fim; it.increment(erro)) {
    nomes.push_back(it->path());
  }
  return nomes;
}

void apagar_entrada(const fs::path& caminho, bool& tudo) {
  std::error_code erro;
  const fs::file_status estado = fs::symlink_status(caminho, erro);
  if (erro || !fs::exists(estado)) {
    if (erro && erro != std::errc::no_such_file_or_directory) tudo = false;
    return;
  }
  if (fs::is_directory(estado)) {
    const auto nomes = conteudo(caminho, erro);
    if (erro) tudo = false;
    for (const auto& nome : nomes) apagar_entrada(nome, tudo);
  }
  if (_falha_injetada("apagar", caminho) != 0) {
    tudo = false;
    return;
  }
  fs::remove(caminho, erro);
  if (erro && erro != std::errc::no_such_file_or_directory) tudo = false;
}

// The bytes of one regular file into a new one. Written out here rather than
// with fs::copy_file, which reports a full disk in the middle of a copy as
// an input/output error: the caller must be able to tell the user the disk
// is full.
void copiar_arquivo(const fs::path& de, const fs::path& para) {
  const int entrada = ::open(de.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (entrada < 0) falhar("open", de, para, errno);
  const int saida = ::open(para.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (saida < 0) {
    const int erro = errno;
    ::close(entrada);
    falhar("open", de, para, erro);
  }
  std::vector<char> bloco(1 << 20);
  int erro = 0;
  for (;;) {
    const ssize_t lidos = ::read(entrada, bloco.data(), bloco.size());
    if (lidos < 0) {
      if (errno == EINTR) continue;
      erro = errno;
      break;
    }
    if (lidos == 0) break;
    ssize_t escritos = 0;
    while (escritos < lidos) {
      const ssize_t n = ::write(saida, bloco.data() + escritos, static_cast<std::size_t>(lidos - escritos));
      if (n < 0) {
        if (errno == EINTR) continue;
        erro = errno;
        break;
      }
      escritos += n;
    }
    if (erro != 0) break;
  }
  ::close(entrada);
  // A full disk may show only when the data is flushed, at close.
  if (::close(saida) != 0 && erro == 0) erro = errno;
  if (erro != 0) falhar("copy_file", de, para, erro);
}

// Copies one entry; throws on the first failure.
void copiar_entrada(const fs::path& de, const fs::path& para) {
  const fs::file_status estado = fs::symlink_status(de);
  switch (estado.type()) {
    case fs::file_type::symlink:
      // Carried as the link it is, so that a link inside the app keeps
      // pointing where it pointed, relative or not.
      fs::create_symlink(fs::read_symlink(de), para);
      return;
    case fs::file_type::directory: {
      fs::create_directory(para);
      std::error_code erro;
      const auto nomes = conteudo(de, erro);
      if (erro) throw fs::filesystem_error("directory_iterator", de, erro);
      for (const auto& nome : nomes) copiar_entrada(nome, para / nome.filename());
      // Set last, so that a read-only folder still takes its contents first.
      fs::permissions(para, estado.permissions() & fs::perms::all);
      return;
    }
    case fs::file_type::regular: {
      if (int e = _falha_injetada("copiar", de); e != 0) falhar("copy_file", de, para, e);
      copiar_arquivo(de, para);
      // The execute bits matter: the launcher runs these files.
      fs::permissions(para, estado.permissions() & fs::perms::all);
      std::error_code erro;
      fs::last_write_time(para, fs::last_write_time(de), erro);
      return;
    }
    default:
      // Sockets and pipes are made by a running program and hold no data.
      return;
  }
}

// Makes sure the copy is on the disk before its source is deleted.
void gravar_no_disco(const fs::path& pasta) {
  int fd = ::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) falhar("open", pasta, fs::path(), errno);
#if defined(__linux__)
  const int r = ::syncfs(fd);
  const int erro = errno;
  ::close(fd);
  if (r != 0) falhar("syncfs", pasta, fs::path(), erro);
#else
  ::close(fd);
  ::sync();
#endif
}

}  // namespace

bool apagar_arvore(const fs::path& pasta) {
  bool tudo = true;
  try {
    apagar_entrada(pasta, tudo);
  } catch (const std::exception&) {
    // Only an allocation failure can get here; the promise is to never throw.
    return false;
  }
  return tudo;
}

bool mover_pasta(const fs::path& origem, const fs::path& destino) {
  int erro = _falha_injetada("mover", origem);
  if (erro == 0) {
    if (::rename(origem.c_str(), destino.c_str()) == 0) return true;
    erro = errno;
  }
  if (erro != EXDEV) falhar("rename", origem, destino, erro);

  // Another disk: the same rule as for a rename, an empty folder may be
  // replaced and anything else stays.
  std::error_code e;
  if (fs::exists(fs::symlink_status(destino, e))) {
    if (!fs::is_directory(fs::symlink_status(destino, e)) || !fs::is_empty(destino, e) || e) {
      falhar("rename", origem, destino, ENOTEMPTY);
    }
    fs::remove(destino);
  }
  try {
    copiar_entrada(origem, destino);
    // The folder that holds the copy: the copy itself may be a link.
    gravar_no_disco(destino.parent_path().empty() ? fs::path(".") : destino.parent_path());
  } catch (...) {
    apagar_arvore(destino);
    throw;
  }
  return apagar_arvore(origem);
}

bool trocar_pastas(const fs::path& a, const fs::path& b) {
  int erro = _falha_injetada("trocar", a);
#if defined(__linux__) && defined(RENAME_EXCHANGE)
  if (erro == 0) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
    erro = errno;
  }
#else
  if (erro == 0) erro = ENOSYS;
#endif
  // Kernels and file systems without the exchange say so in one of these.
  if (erro == EINVAL || erro == ENOSYS || erro == ENOTSUP) return false;
  falhar("renameat2", a, b, erro);
}

void renomear(const fs::path& origem, const fs::path& destino) {
  int erro = _falha_injetada("renomear_pasta", origem);
  if (erro == 0 && ::rename(origem.c_str(), destino.c_str()) == 0) return;
  if (erro == 0) erro = errno;
  falhar("rename", origem, destino, erro);
}

std::optional<std::string> identidade(const fs::path& caminho) {
  struct stat info {};
  if (::lstat(caminho.c_str(), &info) != 0) return std::nullopt;
  return std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(info.st_ino));
}

std::FILE* abrir_para_gravar(const fs::path& caminho, bool acrescentar) {
  int erro = _falha_injetada("abrir_sem_link", caminho);
  if (erro != 0) falhar("open", caminho, {}, erro);
  // O_NONBLOCK: a named pipe planted under the name must not hold the
  // open forever; it is refused below like any other non-file.
  const int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                                             (acrescentar ? O_APPEND : 0),
                        0600);
  if (fd < 0) falhar("open", caminho, {}, errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    erro = errno;
    ::close(fd);
    falhar("fstat", caminho, {}, erro);
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1) {
    ::close(fd);
    falhar("open", caminho, {}, EPERM);
  }
  // Emptied only now: truncating at the open would have emptied whatever
  // the name led to before it was looked at.
  if (!acrescentar && ::ftruncate(fd, 0) != 0) {
    erro = errno;
    ::close(fd);
    falhar("ftruncate", caminho, {}, erro);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::FILE* f = ::fdopen(fd, acrescentar ? "ab" : "wb");
  if (f == nullptr) {
    erro = errno;
    ::close(fd);
    falhar("fdopen", caminho, {}, erro);
  }
  return f;
}

bool arquivo_proprio(const fs::path& caminho) {
  struct stat info {};
  return ::lstat(caminho.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
         info.st_nlink == 1;
}

namespace {

// The user's own group: the primary group of this user, when no other
// account is named a member of it (the private group each account gets).
bool grupo_so_do_usuario(gid_t grupo) {
  if (grupo != ::getegid()) return false;
  std::vector<char> memoria(16384);
  group g{};
  group* achado = nullptr;
  if (::getgrgid_r(grupo, &g, memoria.data(), memoria.size(), &achado) != 0 || achado == nullptr) return false;
  passwd p{};
  passwd* eu = nullptr;
  std::vector<char> memoria_p(16384);
  const bool tem_nome = ::getpwuid_r(::geteuid(), &p, memoria_p.data(), memoria_p.size(), &eu) == 0 && eu != nullptr;
  for (char** membro = achado->gr_mem; membro != nullptr && *membro != nullptr; ++membro) {
    if (!tem_nome || std::string(*membro) != eu->pw_name) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> alteravel_por_outros(const fs::path& pasta) {
  struct stat info {};
  if (::stat(pasta.c_str(), &info) != 0) return std::nullopt;
  if (info.st_uid != ::geteuid() && info.st_uid != 0) return std::string("ela pertence a outra conta");
  if ((info.st_mode & S_IWOTH) != 0) return std::string("qualquer conta pode gravar nela");
  if ((info.st_mode & S_IWGRP) != 0 && !grupo_so_do_usuario(info.st_gid)) {
    return std::string("contas de outro grupo podem gravar nela");
  }
  return std::nullopt;
}

}  // namespace zavudiv::plataforma
