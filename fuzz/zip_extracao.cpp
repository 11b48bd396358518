// A package is outside input: whatever its bytes, extracting it must write
// only inside the work folder, plant no links and no set-uid bits, write no
// more than the archive declares, and fail only in the ways the install job
// knows how to report.
#include <sys/resource.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <map>
#include <string>

#include "caixa.h"
#include "config.h"
#include "instalador.h"

namespace {

namespace fs = std::filesystem;
namespace inst = zavudiv::instalador;

fs::path pai() { return caixa::raiz() / "zip" / "pai"; }
// The work folder, and a sibling whose name merely begins with the same
// letters: a prefix comparison of paths would let entries land there.
fs::path destino() { return pai() / "app-novo"; }
fs::path irmao() { return pai() / "app-novo2"; }
fs::path pacote() { return caixa::raiz() / "zip" / "pacote.zip"; }

std::set<std::string> antes;

// What lies outside the work folder, in the whole sandbox.
std::set<std::string> fora_do_destino() {
  std::set<std::string> r;
  const std::string prefixo = destino().string() + "/";
  for (const auto& p : caixa::listar(caixa::raiz())) {
    if (p == destino().string() || p.compare(0, prefixo.size(), prefixo) == 0) continue;
    r.insert(p);
  }
  return r;
}

// The declared size of each name, the last entry of a name winning as it
// does on disk. Only names that are plain relative paths are kept.
std::map<std::string, std::uint64_t> arquivos_declarados() {
  std::map<std::string, std::uint64_t> r;
  int codigo = 0;
  zip_t* z = zip_open(pacote().c_str(), ZIP_RDONLY, &codigo);
  if (z == nullptr) return r;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) continue;
    const std::string nome = st.name;
    if (nome.empty() || nome.back() == '/' || nome.front() == '/') continue;
    const fs::path normal = fs::path(nome).lexically_normal();
    bool simples = !normal.empty();
    for (const auto& parte : normal) {
      if (parte == "." || parte == ".." || parte.empty()) simples = false;
    }
    if (!simples) continue;
    r[normal.string()] = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
  }
  zip_discard(z);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  caixa::preparar_ambiente();
  // A package that inflates far beyond its size stops at a file-size limit
  // (the write fails with EFBIG) instead of filling this machine's disk.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limite{64u << 20, 64u << 20};
  ::setrlimit(RLIMIT_FSIZE, &limite);
  inst::_definir_pausa_para_testes([] {});
  fs::create_directories(destino());
  fs::create_directories(irmao());
  caixa::escrever(pai() / "canario.txt", "nao me toque");
  caixa::escrever(irmao() / "dentro.txt", "do irmao");
  caixa::escrever(pacote(), "");
  antes = fora_do_destino();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  caixa::escrever(pacote(), std::string_view(reinterpret_cast<const char*>(dados), tamanho));

  std::int64_t declarado = -1;
  try {
    declarado = inst::_tamanho_declarado(pacote());
    EXIGIR(declarado >= 0, "tamanho declarado negativo: %lld", static_cast<long long>(declarado));
  } catch (const inst::PacoteInvalido&) {
  }

  bool extraiu = false;
  inst::Progresso prog("fuzz");
  try {
    inst::_extrair_zip(pacote(), destino(), prog);
    extraiu = true;
  } catch (const zavudiv::ZavudivError& e) {
    EXIGIR(std::string(e.what()) == inst::MSG_CAMINHOS_INVALIDOS, "mensagem inesperada: %s", e.what());
  } catch (const inst::PacoteInvalido&) {
  } catch (const std::system_error&) {
    // Operating-system failures (a name too long, a write past the size
    // limit) are mapped by the install job.
  } catch (const std::exception& e) {
    caixa::falhar("falha que o instalador nao espera: %s", e.what());
  }

  // Nothing appeared, vanished or changed outside the work folder.
  const auto depois = fora_do_destino();
  for (const auto& p : depois) EXIGIR(antes.count(p) == 1, "apareceu fora da pasta de trabalho: %s", p.c_str());
  for (const auto& p : antes) EXIGIR(depois.count(p) == 1, "sumiu fora da pasta de trabalho: %s", p.c_str());
  EXIGIR(caixa::ler(pai() / "canario.txt") == "nao me toque", "o arquivo vizinho mudou");
  EXIGIR(caixa::ler(irmao() / "dentro.txt") == "do irmao", "o arquivo da pasta irma mudou");

  // Inside: regular files and folders only, no set-uid, set-gid or sticky bit.
  std::uint64_t escritos = 0;
  for (const auto& p : caixa::listar(destino())) {
    struct stat st;
    EXIGIR(::lstat(p.c_str(), &st) == 0, "sumiu durante a conferencia: %s", p.c_str());
    EXIGIR(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode), "entrada que nao e arquivo nem pasta: %s", p.c_str());
    EXIGIR((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) == 0, "bits especiais em %s", p.c_str());
    if (S_ISREG(st.st_mode)) escritos += static_cast<std::uint64_t>(st.st_size);
  }
  EXIGIR(prog.feito.load() >= 0 && prog.feito.load() <= std::max<std::int64_t>(prog.total.load(), 1),
         "progresso %lld de %lld", static_cast<long long>(prog.feito.load()), static_cast<long long>(prog.total.load()));

  if (extraiu) {
    // Whole entries: at the end, all of the total (1 with nothing to write).
    EXIGIR(prog.feito.load() == prog.total.load() || (prog.feito.load() == 0 && prog.total.load() == 1),
           "terminou em %lld de %lld", static_cast<long long>(prog.feito.load()),
           static_cast<long long>(prog.total.load()));
    EXIGIR(declarado >= 0, "extraiu um pacote cujo tamanho nao se le");
    EXIGIR(escritos <= static_cast<std::uint64_t>(declarado), "escreveu %llu bytes, o pacote declara %lld",
           static_cast<unsigned long long>(escritos), static_cast<long long>(declarado));
    // Every file the archive names is there, never larger than it declares.
    // (Smaller is the archive's own lie about a size: what is written is the
    // data the archive holds, checked against its CRC by libzip.)
    for (const auto& [nome, tamanho_declarado] : arquivos_declarados()) {
      struct stat st;
      const fs::path alvo = destino() / nome;
      EXIGIR(::lstat(alvo.c_str(), &st) == 0, "entrada nao extraida: %s", nome.c_str());
      if (S_ISREG(st.st_mode)) {
        EXIGIR(static_cast<std::uint64_t>(st.st_size) <= tamanho_declarado, "%s tem %lld bytes, declara %llu",
               nome.c_str(), static_cast<long long>(st.st_size), static_cast<unsigned long long>(tamanho_declarado));
      }
    }
  }

  std::error_code e;
  fs::remove_all(destino(), e);
  fs::create_directories(destino());
  return 0;
}
