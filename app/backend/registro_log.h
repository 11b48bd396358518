// The run log: one small rotating text file in the data folder, so that a
// problem on a machine nobody can look at can still be traced. Never write a
// password, a token or an e-mail address here.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace zavudiv::registro_log {

namespace fs = std::filesystem;

inline constexpr std::uintmax_t LIMITE_BYTES = 524288;
inline constexpr int COPIAS = 1;

enum class Nivel { info, aviso, erro };

fs::path caminho();

// Turns file logging on for the whole process and writes the banner. A second
// call does nothing. Never fails: without a usable file the program simply
// runs without a log.
void preparar();

// The nearest folder that exists, starting with `pasta` itself; `pasta` when
// none of its ancestors exists either.
fs::path _existente(const fs::path& pasta);

// Writes one line (and `detalhe` on the following lines, for errors). Lines
// written before `preparar` are dropped. Never throws.
void escrever(Nivel nivel, std::string_view logger, std::string_view mensagem,
              std::string_view detalhe = {});

inline void info(std::string_view logger, std::string_view mensagem) {
  escrever(Nivel::info, logger, mensagem);
}
inline void aviso(std::string_view logger, std::string_view mensagem) {
  escrever(Nivel::aviso, logger, mensagem);
}
inline void erro(std::string_view logger, std::string_view mensagem, std::string_view detalhe = {}) {
  escrever(Nivel::erro, logger, mensagem, detalhe);
}

// The kind of a failure as a log line names it: the plain name of its type
// as the source writes it ("std::runtime_error", "zavudiv::ZavudivError"),
// not the compiler's coded form of it ("St13runtime_error"). Library-internal
// version namespaces ("__cxx11") are left out.
std::string tipo_de(const std::exception& e);

// printf-style formatting for log lines and messages. On Windows the
// formatting is mingw's own C99 one (%zu, %lld), which the compiler checks
// as "gnu_printf"; plain "printf" there means the old system runtime's rules.
#if defined(__MINGW32__)
std::string fmt(const char* formato, ...) __attribute__((format(gnu_printf, 1, 2)));
#else
std::string fmt(const char* formato, ...) __attribute__((format(printf, 1, 2)));
#endif

// Tests only: closes the file and forgets `preparar`, so the next call
// prepares again (for example after the data folder changed).
void _reiniciar_para_testes();

}  // namespace zavudiv::registro_log
