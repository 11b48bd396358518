// The few POSIX calls that the tests' own code makes and that the Windows C
// runtime names differently. Included ahead of every test source in the
// Windows build, so that the tests keep one text for both systems.
#pragma once

#include <direct.h>
#include <process.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <random>

// Values are UTF-8, as everywhere in the program: the narrow calls would read
// them in the code page of the day, and a folder named "João" would become
// another folder.
inline std::wstring largo_para_teste(const char* texto) {
  const std::filesystem::path p(std::u8string(reinterpret_cast<const char8_t*>(texto)));
  return p.native();
}

inline int setenv(const char* nome, const char* valor, int substituir) {
  if (!substituir && std::getenv(nome) != nullptr) return 0;
  return _wputenv_s(largo_para_teste(nome).c_str(), largo_para_teste(valor).c_str()) == 0 ? 0 : -1;
}

// An empty value removes the variable on Windows.
inline int unsetenv(const char* nome) { return _wputenv_s(largo_para_teste(nome).c_str(), L"") == 0 ? 0 : -1; }

// Replaces the trailing "XXXXXX" of `modelo` and creates that folder.
inline char* mkdtemp(char* modelo) {
  const std::size_t n = std::strlen(modelo);
  if (n < 6 || std::strcmp(modelo + n - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  static const char letras[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device fonte;
  for (int tentativa = 0; tentativa < 100; ++tentativa) {
    for (std::size_t i = n - 6; i < n; ++i) modelo[i] = letras[fonte() % (sizeof letras - 1)];
    if (_mkdir(modelo) == 0) return modelo;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

// Unix modes that the tests store in archives they make: the values are the
// archive format's, whatever system writes them.
#ifndef S_IFLNK
#define S_IFLNK 0120000
#endif
#ifndef S_ISUID
#define S_ISUID 04000
#endif
#ifndef S_ISGID
#define S_ISGID 02000
#endif
#ifndef S_ISVTX
#define S_ISVTX 01000
#endif
