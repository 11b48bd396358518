// Windows implementation of the folder operations. Every path goes through
// its long form, so that an app with deep folders is deleted and moved like
// any other; read-only entries lose that mark before they are deleted; a
// file held open by another program is waited for briefly.
#include "plataforma/arquivos.h"

#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "plataforma/comum_win32.h"
#include "plataforma/plataforma.h"

namespace zavudiv::plataforma {

using win32::Handle;
using win32::longo;

namespace {

[[noreturn]] void falhar_injetado(const char* o_que, const fs::path& de, const fs::path& para, int erro) {
  throw fs::filesystem_error(o_que, de, para, std::error_code(erro, std::generic_category()));
}

// The path as the rest of the program writes it, without the long-form
// prefix: the fault hooks compare paths.
fs::path curto(const std::wstring& p) {
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) return fs::path(L"\\\\" + p.substr(8));
  if (p.rfind(L"\\\\?\\", 0) == 0) return fs::path(p.substr(4));
  return fs::path(p);
}

// The names inside a folder, read before anything in it changes.
std::vector<std::wstring> conteudo(const std::wstring& pasta, DWORD& erro) {
  std::vector<std::wstring> nomes;
  WIN32_FIND_DATAW dados;
  HANDLE busca = FindFirstFileExW((pasta + L"\\*").c_str(), FindExInfoBasic, &dados, FindExSearchNameMatch, nullptr,
                                  FIND_FIRST_EX_LARGE_FETCH);
  erro = 0;
  if (busca == INVALID_HANDLE_VALUE) {
    erro = GetLastError();
    if (erro == ERROR_FILE_NOT_FOUND) erro = 0;
    return nomes;
  }
  do {
    const std::wstring nome = dados.cFileName;
    if (nome != L"." && nome != L"..") nomes.push_back(nome);
  } while (FindNextFileW(busca, &dados));
  if (GetLastError() != ERROR_NO_MORE_FILES) erro = GetLastError();
  FindClose(busca);
  return nomes;
}

// A link or junction is removed as itself, never followed.
bool e_pasta_de_verdade(DWORD atributos) {
  return (atributos & FILE_ATTRIBUTE_DIRECTORY) != 0 && (atributos & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

void apagar_entrada(const std::wstring& caminho, bool& tudo) {
  const DWORD atributos = GetFileAttributesW(caminho.c_str());
  if (atributos == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) tudo = false;
    return;
  }
  if (e_pasta_de_verdade(atributos)) {
    DWORD erro = 0;
    const auto nomes = conteudo(caminho, erro);
    if (erro != 0) tudo = false;
    for (const auto& nome : nomes) apagar_entrada(caminho + L"\\" + nome, tudo);
  }
  if (_falha_injetada("apagar", curto(caminho)) != 0) {
    tudo = false;
    return;
  }
  // A read-only file or folder cannot be deleted until the mark is gone.
  if ((atributos & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesW(caminho.c_str(), atributos & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  const bool pasta = (atributos & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const DWORD erro = win32::com_paciencia([&]() -> DWORD {
    const BOOL ok = pasta ? RemoveDirectoryW(caminho.c_str()) : DeleteFileW(caminho.c_str());
    return ok ? 0 : GetLastError();
  });
  if (erro != 0 && erro != ERROR_FILE_NOT_FOUND && erro != ERROR_PATH_NOT_FOUND) tudo = false;
}

// Copies one file's bytes, written through to the disk, then its times and
// attributes (read-only last, or the copy could not be finished).
void copiar_arquivo(const std::wstring& de, const std::wstring& para, const fs::path& origem, const fs::path& destino) {
  if (int e = _falha_injetada("copiar", origem); e != 0) falhar_injetado("copy_file", origem, destino, e);
  Handle entrada(CreateFileW(de.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!entrada.valido()) win32::falhar("CreateFileW", origem, destino, GetLastError());
  Handle saida(CreateFileW(para.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!saida.valido()) win32::falhar("CreateFileW", origem, destino, GetLastError());
  std::vector<char> bloco(1 << 20);
  while (true) {
    DWORD lidos = 0;
    if (!ReadFile(entrada.h, bloco.data(), static_cast<DWORD>(bloco.size()), &lidos, nullptr)) {
      win32::falhar("ReadFile", origem, destino, GetLastError());
    }
    if (lidos == 0) break;
    DWORD escritos = 0;
    if (!WriteFile(saida.h, bloco.data(), lidos, &escritos, nullptr) || escritos != lidos) {
      win32::falhar("WriteFile", origem, destino, GetLastError());
    }
  }
  FILETIME criacao;
  FILETIME acesso;
  FILETIME escrita;
  if (GetFileTime(entrada.h, &criacao, &acesso, &escrita)) SetFileTime(saida.h, &criacao, &acesso, &escrita);
  if (!FlushFileBuffers(saida.h)) win32::falhar("FlushFileBuffers", origem, destino, GetLastError());
  saida.fechar();
  const DWORD atributos = GetFileAttributesW(de.c_str());
  if (atributos != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(para.c_str(), atributos);
}

void copiar_entrada(const std::wstring& de, const std::wstring& para, const fs::path& origem, const fs::path& destino) {
  const DWORD atributos = GetFileAttributesW(de.c_str());
  if (atributos == INVALID_FILE_ATTRIBUTES) win32::falhar("GetFileAttributesW", origem, destino, GetLastError());
  if ((atributos & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // Carried as the link it is.
    std::error_code erro;
    const fs::path alvo = fs::read_symlink(fs::path(de), erro);
    if (erro) throw fs::filesystem_error("read_symlink", origem, destino, erro);
    if ((atributos & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      fs::create_directory_symlink(alvo, fs::path(para));
    } else {
      fs::create_symlink(alvo, fs::path(para));
    }
    return;
  }
  if ((atributos & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (!CreateDirectoryW(para.c_str(), nullptr)) win32::falhar("CreateDirectoryW", origem, destino, GetLastError());
    DWORD erro = 0;
    const auto nomes = conteudo(de, erro);
    if (erro != 0) win32::falhar("FindFirstFileExW", origem, destino, erro);
    for (const auto& nome : nomes) {
      copiar_entrada(de + L"\\" + nome, para + L"\\" + nome, curto(de + L"\\" + nome), curto(para + L"\\" + nome));
    }
    SetFileAttributesW(para.c_str(), atributos);
    return;
  }
  copiar_arquivo(de, para, origem, destino);
}

}  // namespace

bool apagar_arvore(const fs::path& pasta) {
  bool tudo = true;
  try {
    apagar_entrada(longo(pasta), tudo);
  } catch (const std::exception&) {
    return false;
  }
  return tudo;
}

bool mover_pasta(const fs::path& origem, const fs::path& destino) {
  const std::wstring de = longo(origem);
  const std::wstring para = longo(destino);
  if (int e = _falha_injetada("mover", origem); e != 0) {
    if (e != EXDEV) falhar_injetado("rename", origem, destino, e);
  } else {
    // An empty folder in the way may be replaced, as a rename does elsewhere.
    const DWORD atributos = GetFileAttributesW(para.c_str());
    if (atributos != INVALID_FILE_ATTRIBUTES && e_pasta_de_verdade(atributos)) RemoveDirectoryW(para.c_str());
    const DWORD erro = win32::com_paciencia(
        [&]() -> DWORD { return MoveFileExW(de.c_str(), para.c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : GetLastError(); });
    if (erro == 0) return true;
    if (erro != ERROR_NOT_SAME_DEVICE) win32::falhar("MoveFileExW", origem, destino, erro);
  }
  // Another disk: copy, each file written through, then delete the source.
  if (GetFileAttributesW(para.c_str()) != INVALID_FILE_ATTRIBUTES) {
    DWORD erro = 0;
    if (!conteudo(para, erro).empty() || erro != 0) win32::falhar("MoveFileExW", origem, destino, ERROR_DIR_NOT_EMPTY);
    RemoveDirectoryW(para.c_str());
  }
  try {
    copiar_entrada(de, para, origem, destino);
  } catch (...) {
    apagar_arvore(destino);
    throw;
  }
  return apagar_arvore(origem);
}

// Windows has no atomic exchange of two names: the caller's two renames do.
bool trocar_pastas(const fs::path& a, const fs::path& b) {
  const int erro = _falha_injetada("trocar", a);
  if (erro == 0 || erro == EINVAL || erro == ENOSYS) return false;
  falhar_injetado("trocar", a, b, erro);
}

void renomear(const fs::path& origem, const fs::path& destino) {
  if (int e = _falha_injetada("renomear_pasta", origem); e != 0) falhar_injetado("rename", origem, destino, e);
  const std::wstring de = longo(origem);
  const std::wstring para = longo(destino);
  const DWORD erro = win32::com_paciencia(
      [&]() -> DWORD { return MoveFileExW(de.c_str(), para.c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : GetLastError(); });
  if (erro != 0) win32::falhar("MoveFileExW", origem, destino, erro);
}

std::optional<std::string> identidade(const fs::path& caminho) {
  // No access asked: only the file's identity is read, and a link is named
  // as itself.
  Handle h(CreateFileW(longo(caminho).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valido()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.h, &info)) return std::nullopt;
  const unsigned long long indice =
      (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(indice);
}

}  // namespace zavudiv::plataforma

namespace zavudiv::plataforma {

namespace {

// The SIDs a file of this user may be owned by: the user's own, and the
// owner the user's token gives to what it creates (an elevated
// administrator's files belong to the Administrators group).
struct SidsDoUsuario {
  std::vector<unsigned char> usuario;
  std::vector<unsigned char> dono_padrao;
};

std::vector<unsigned char> copia_do_sid(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return {};
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + GetLengthSid(sid));
}

const SidsDoUsuario& sids_do_usuario() {
  static const SidsDoUsuario sids = [] {
    SidsDoUsuario r;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return r;
    Handle t(token);
    DWORD tamanho = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &tamanho);
    std::vector<unsigned char> dados(tamanho);
    if (tamanho > 0 && GetTokenInformation(token, TokenUser, dados.data(), tamanho, &tamanho)) {
      r.usuario = copia_do_sid(reinterpret_cast<const TOKEN_USER*>(dados.data())->User.Sid);
    }
    tamanho = 0;
    GetTokenInformation(token, TokenOwner, nullptr, 0, &tamanho);
    dados.assign(tamanho, 0);
    if (tamanho > 0 && GetTokenInformation(token, TokenOwner, dados.data(), tamanho, &tamanho)) {
      r.dono_padrao = copia_do_sid(reinterpret_cast<const TOKEN_OWNER*>(dados.data())->Owner);
    }
    return r;
  }();
  return sids;
}

bool mesmo_sid(PSID sid, const std::vector<unsigned char>& outro) {
  return !outro.empty() && sid != nullptr && IsValidSid(sid) && GetLengthSid(sid) == outro.size() &&
         std::equal(outro.begin(), outro.end(), static_cast<const unsigned char*>(sid));
}

bool do_usuario(PSID sid) {
  const auto& eu = sids_do_usuario();
  return mesmo_sid(sid, eu.usuario) || mesmo_sid(sid, eu.dono_padrao);
}

// The system itself: the local system account, the administrators (root's
// counterpart) and the installer service that owns the system's folders.
bool do_sistema(PSID sid) {
  if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return true;
  static const std::vector<unsigned char> instalador = [] {
    PSID s = nullptr;
    std::vector<unsigned char> r;
    if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &s)) {
      r = copia_do_sid(s);
      LocalFree(s);
    }
    return r;
  }();
  return mesmo_sid(sid, instalador);
}

// Every account of the computer, or every one that signs in.
bool qualquer_conta(PSID sid) {
  return IsWellKnownSid(sid, WinWorldSid) || IsWellKnownSid(sid, WinAuthenticatedUserSid) ||
         IsWellKnownSid(sid, WinBuiltinUsersSid) || IsWellKnownSid(sid, WinInteractiveSid) ||
         IsWellKnownSid(sid, WinAnonymousSid);
}

// The owner of an open file or folder; empty when it cannot be read.
std::vector<unsigned char> dono_de(HANDLE h) {
  PSID dono = nullptr;
  PSECURITY_DESCRIPTOR descritor = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &dono, nullptr, nullptr, nullptr,
                      &descritor) != ERROR_SUCCESS) {
    return {};
  }
  auto r = copia_do_sid(dono);
  LocalFree(descritor);
  return r;
}

// Why the open entry is not a file that abrir_para_gravar takes: ELOOP for a
// link (a symbolic link or junction), EPERM for anything but a plain file of
// this user with one name; 0 when it is one; a system error otherwise.
int recusa(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return win32::errno_de(GetLastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return ELOOP;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || GetFileType(h) != FILE_TYPE_DISK) return EPERM;
  if (info.nNumberOfLinks != 1) return EPERM;
  auto dono = dono_de(h);
  if (dono.empty() || !do_usuario(dono.data())) return EPERM;
  return 0;
}

[[noreturn]] void falhar_com(const char* o_que, const fs::path& caminho, int erro) {
  throw fs::filesystem_error(o_que, caminho, std::error_code(erro, std::generic_category()));
}

}  // namespace

std::FILE* abrir_para_gravar(const fs::path& caminho, bool acrescentar) {
  if (int erro = _falha_injetada("abrir_sem_link", caminho); erro != 0) falhar_com("open", caminho, erro);
  // The entry itself is opened, never what a link leads to. The file takes
  // the rights of its folder (in the user's profile, the user's alone).
  // Not inherited by programs started later.
  const std::wstring nome = longo(caminho);
  Handle h;
  const DWORD erro_do_sistema = win32::com_paciencia([&]() -> DWORD {
    h.h = CreateFileW(nome.c_str(), GENERIC_WRITE | READ_CONTROL | FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return h.valido() ? 0 : GetLastError();
  });
  if (erro_do_sistema != 0) win32::falhar("CreateFileW", caminho, erro_do_sistema);
  if (const int erro = recusa(h.h); erro != 0) falhar_com("open", caminho, erro);
  // Emptied only now: emptying at the open would have emptied whatever the
  // name led to before it was looked at.
  if (!acrescentar) {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h.h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h.h)) {
      win32::falhar("SetEndOfFile", caminho, GetLastError());
    }
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.h), _O_BINARY | (acrescentar ? _O_APPEND : 0));
  if (fd < 0) falhar_com("_open_osfhandle", caminho, EMFILE);
  h.h = nullptr;  // the descriptor owns it now
  std::FILE* f = _fdopen(fd, acrescentar ? "ab" : "wb");
  if (f == nullptr) {
    const int erro = errno;
    _close(fd);
    falhar_com("_fdopen", caminho, erro);
  }
  return f;
}

bool arquivo_proprio(const fs::path& caminho) {
  Handle h(CreateFileW(longo(caminho).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return h.valido() && recusa(h.h) == 0;
}

std::optional<std::string> alteravel_por_outros(const fs::path& pasta) {
  Handle h(CreateFileW(longo(pasta).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valido()) return std::nullopt;
  PSID dono = nullptr;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descritor = nullptr;
  if (GetSecurityInfo(h.h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &dono, nullptr,
                      &acl, nullptr, &descritor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::optional<std::string> motivo;
  if (dono != nullptr && !do_usuario(dono) && !do_sistema(dono)) {
    motivo = "ela pertence a outra conta";
  } else if (acl == nullptr) {
    // No list of rights at all: everyone may do everything.
    motivo = "qualquer conta pode gravar nela";
  } else {
    // Rights that create, rename or delete entries inside, or that let
    // their holder give itself those (rights over the rights, the owner).
    constexpr ACCESS_MASK MUDA_O_CONTEUDO = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | WRITE_DAC |
                                            WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    // What an entry inherits lets its holder delete or rename that entry.
    constexpr ACCESS_MASK MUDA_O_HERDEIRO = DELETE | FILE_WRITE_DATA | FILE_APPEND_DATA;
    for (DWORD i = 0; i < acl->AceCount && !motivo; ++i) {
      void* ace = nullptr;
      if (!GetAce(acl, i, &ace)) continue;
      const auto* cabecalho = static_cast<const ACE_HEADER*>(ace);
      if (cabecalho->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      const auto* permitido = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
      const bool herdado = (cabecalho->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) != 0;
      const ACCESS_MASK perigosos = MUDA_O_CONTEUDO | (herdado ? MUDA_O_HERDEIRO : 0);
      if ((permitido->Mask & perigosos) == 0) continue;
      auto* sid = const_cast<DWORD*>(&permitido->SidStart);
      // The creator's own rights go to whoever creates an entry: that
      // account's own entry, not this user's.
      if (do_usuario(sid) || do_sistema(sid) || IsWellKnownSid(sid, WinCreatorOwnerSid)) continue;
      motivo = qualquer_conta(sid) ? "qualquer conta pode gravar nela" : "outras contas podem gravar nela";
    }
  }
  LocalFree(descritor);
  return motivo;
}

}  // namespace zavudiv::plataforma
