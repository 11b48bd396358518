// A stand-in for the desktop's opener of web addresses, for the tests that
// check what the program asks the desktop to open. While it lives, every
// address the program opens is appended, one a line, to the file it names,
// and nothing reaches a real browser.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace zavudiv::teste {

namespace fs = std::filesystem;

// What separates the folders of PATH.
#ifdef _WIN32
inline constexpr char SEPARADOR_DO_PATH = ';';
#else
inline constexpr char SEPARADOR_DO_PATH = ':';
#endif

// PATH with `pasta` searched before everything else.
std::string path_comecando_por(const fs::path& pasta);

class AbridorFalso {
 public:
  // `pasta`: a folder of the test's own for the stand-in; `registro`: the
  // file that receives the addresses.
  AbridorFalso(const fs::path& pasta, const fs::path& registro);
  ~AbridorFalso();
  AbridorFalso(const AbridorFalso&) = delete;
  AbridorFalso& operator=(const AbridorFalso&) = delete;

 private:
  std::function<void()> desfazer_;
};

// The stand-in program of the Windows tests (tests/windows/registrador.cpp):
// it appends its arguments to the file named by ZAVUDIV_TESTE_REGISTRO.
fs::path registrador_de_teste();

}  // namespace zavudiv::teste
