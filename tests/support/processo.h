// Starting the program's own executables from tests: arguments, extra
// environment, output captured to files, signals and a bounded wait. One
// implementation per system (processo_posix.cpp, processo_win32.cpp).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zavudiv::teste {

class Processo {
 public:
  // Starts `programa` with `argumentos`; `ambiente` entries are added to (or
  // replace in) the test's own environment. Output goes to files in `pasta`.
  Processo(const std::filesystem::path& programa, const std::vector<std::string>& argumentos,
           const std::map<std::string, std::string>& ambiente, const std::filesystem::path& pasta);
  ~Processo();  // kills the process if it still runs
  Processo(const Processo&) = delete;
  Processo& operator=(const Processo&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until standard output holds `texto` or `segundos` pass.
  bool esperar_saida(const std::string& texto, double segundos);
  // Sends the signal; on Windows, which has none to send, the process is
  // ended at once with the exit code 128 + `numero`, as a shell reports a
  // process that the signal ended.
  void sinal(int numero);
  // Exit code once ended (128 + signal for a signal), nullopt on time-out.
  std::optional<int> esperar(double segundos);
  std::string saida() const;
  std::string erros() const;

 private:
  pid_t pid_ = -1;
  void* processo_ = nullptr;  // the process's handle, on Windows
  bool terminou_ = false;
  std::filesystem::path saida_;
  std::filesystem::path erros_;
};

}  // namespace zavudiv::teste
