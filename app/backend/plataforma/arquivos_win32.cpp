// Windows implementation of the folder operations. Every path goes through
// its long form, so that an app with deep folders is deleted and moved like
// any other; read-only entries lose that mark before they are deleted; a
// file held open by another program is waited for briefly.
#include "plataforma/arquivos.h"

#include <windows.h>

#include <cerrno>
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
