// The table of contents of a package read from its end, a few byte ranges at
// a time, and the plan that compares it with an installed app folder: which
// files can stay as they are, which entries must be fetched, which files the
// package does not hold. This is what lets an update or a repair fetch only
// what changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zavudiv::zip_indice {

namespace fs = std::filesystem;

// The package cannot be read this way (a directory that does not parse, an
// entry this program does not handle, a local header that disagrees with the
// directory). Whoever uses the index then takes the whole package instead;
// the text is for the log only.
class IndiceInvalido : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Gives exactly `n` bytes of the package from offset `de` (a package served
// in parts is one byte space, the parts one after the other), or throws.
using LerFaixa = std::function<std::string(std::int64_t de, std::int64_t n)>;

inline constexpr std::uint16_t METODO_GUARDADO = 0;
inline constexpr std::uint16_t METODO_DEFLATE = 8;
// How much of the end the first read asks for: the end record with the
// longest comment it can carry, plus the ZIP64 locator before it.
inline constexpr std::int64_t FIM_MAXIMO = 22 + 65535 + 20;
// The most a directory may claim, in bytes and in entries. Far above any app
// (200000 files with names of 100 characters take 28 MiB), low enough that
// a lying end record costs a bounded amount of memory: a package past them
// is simply taken whole.
inline constexpr std::int64_t DIRETORIO_MAXIMO = 32LL * 1048576;
inline constexpr std::int64_t ENTRADAS_MAXIMAS = 200000;
// The directory is fetched and parsed in ranges of at most this much, so
// that what is held at once never follows what the end record claims.
inline constexpr std::int64_t BLOCO_DO_DIRETORIO = 4LL * 1048576;

struct Entrada {
  std::string nome;  // as stored, "/" separated
  std::uint32_t crc32 = 0;
  std::int64_t comprimido = 0;
  std::int64_t tamanho = 0;
  std::uint16_t metodo = 0;
  std::uint16_t flags = 0;
  std::int64_t deslocamento = 0;  // of its local header
  // Where its bytes end in the package: the next local header, or the
  // directory for the last one. [deslocamento, fim) is what a fetch asks for.
  std::int64_t fim = 0;
  unsigned modo = 0;  // Unix mode when the packer stored one, else 0
  bool pasta = false;
};

struct Indice {
  std::int64_t tamanho_do_pacote = 0;
  std::int64_t inicio_do_diretorio = 0;
  std::vector<Entrada> entradas;  // in directory order
};

// Reads the end record (and the ZIP64 one), then the central directory.
// Refuses, with IndiceInvalido, anything that does not parse exactly, a
// directory or an entry count past the limits above or past what the
// package can hold (checked before anything is fetched or reserved),
// encrypted entries, methods other than stored and deflate, names that would
// lead out of the app folder, two entries for one path, and a file whose path
// another entry uses as a folder.
Indice ler_indice(std::int64_t tamanho_do_pacote, const LerFaixa& ler);

// The same from the bytes of the package's end already at hand (`fim` holds
// the last fim.size() bytes): reads more only when the directory starts
// before them.
Indice ler_indice(std::int64_t tamanho_do_pacote, const std::string& fim, const LerFaixa& ler);

// A package served in parts is one byte space: part N (from 1) holds the
// bytes that follow the declared sizes of the parts before it. The pieces of
// [de, de + n) by part: {part number, offset inside the part, length}.
// IndiceInvalido when a size is missing or the range passes the end.
struct Pedaco {
  int parte = 0;
  std::int64_t de = 0;
  std::int64_t n = 0;
};
std::vector<Pedaco> pedacos(const std::vector<std::int64_t>& tamanhos_das_partes, std::int64_t de, std::int64_t n);

// CRC-32 of a whole file, read in blocks; nullopt when it cannot be read.
std::optional<std::uint32_t> crc_do_arquivo(const fs::path& arquivo);
// CRC-32 carried over one more block (start from 0).
std::uint32_t crc_continuar(std::uint32_t crc, const char* dados, std::size_t n);

// One range to fetch: [de, ate) of the package, holding the listed entries
// (indices into Indice::entradas, in offset order) and possibly small gaps.
struct Faixa {
  std::int64_t de = 0;
  std::int64_t ate = 0;
  std::vector<std::size_t> entradas;
};

// Ranges closer than this are fetched as one: a gap this small costs less
// to download than one more request costs in round trips (at 10 MB/s, 128
// KiB is about 13 ms, below the round trip of most links to a server), and
// it bounds the waste at this much per merge.
inline constexpr std::int64_t LACUNA_MAXIMA = 131072;
// A merged range never grows past this (one entry alone may), so that a
// range is a bounded piece of work that can be retried or cancelled.
inline constexpr std::int64_t FAIXA_MAXIMA = 64LL * 1048576;

struct Plano {
  // Entry index -> the file that already holds its bytes (same relative path,
  // regular file, same size and CRC-32), in one of the folders looked at.
  std::vector<std::pair<std::size_t, fs::path>> reusar;
  std::vector<std::size_t> buscar;   // entries to fetch
  std::vector<std::size_t> pastas;   // folder entries, created as they are
  std::vector<fs::path> extras;      // relative paths of files the package does not hold
  std::vector<Faixa> faixas;         // what to fetch, merged
  std::int64_t bytes_a_baixar = 0;   // the sum of the ranges
};

// Compares the index with the folders in `pastas` (the installed app, and
// whatever an interrupted attempt left in the work folder), the first
// matching copy winning. `extras` lists the files of the first folder that no
// entry names. An installed file that matches in size but cannot be read is
// fetched, like a changed one.
Plano planejar(const Indice& indice, const std::vector<fs::path>& pastas);

// The ranges for a set of entries, neighbours merged as above.
std::vector<Faixa> agrupar(const Indice& indice, std::vector<std::size_t> entradas);

// Where entry `e`'s compressed data start in `arquivo`, which holds the
// package's bytes from offset `de` on: its local header is read and checked
// against the directory (signature, name, method). IndiceInvalido when they
// disagree or the header is not all there.
std::int64_t inicio_dos_dados(const Entrada& e, std::istream& arquivo, std::int64_t de);

// Writes entry `e`'s data, read from `arquivo` at `pos`, to `destino`,
// inflating when deflated, and checks the result's size and CRC-32 against
// the directory. IndiceInvalido on any disagreement (the file may then hold
// wrong bytes: the caller deletes it); a failure to write passes through as
// std::system_error. `antes_de_cada_bloco` runs before each block (the cancel
// check).
void gravar_entrada(const Entrada& e, std::istream& arquivo, std::int64_t pos, const fs::path& destino,
                    const std::function<void()>& antes_de_cada_bloco = {});

// True when `nome` (an entry name) stays inside the app folder: the same
// rule as the extraction's, applied to the name alone.
bool nome_seguro(const std::string& nome);

}  // namespace zavudiv::zip_indice
