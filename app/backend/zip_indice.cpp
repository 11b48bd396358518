// Reading a zip archive's central directory through byte ranges, and the
// plan of what an update or a repair can keep and must fetch.
#include "zip_indice.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <system_error>

#include "instalador.h"
#include "plataforma/arquivo_aberto.h"
#include "plataforma/caminho.h"

namespace zavudiv::zip_indice {

namespace {

constexpr std::uint32_t ASSINATURA_FIM = 0x06054b50;
constexpr std::uint32_t ASSINATURA_LOCALIZADOR64 = 0x07064b50;
constexpr std::uint32_t ASSINATURA_FIM64 = 0x06064b50;
constexpr std::uint32_t ASSINATURA_CENTRAL = 0x02014b50;
constexpr std::uint32_t ASSINATURA_LOCAL = 0x04034b50;
constexpr std::size_t TAMANHO_FIM = 22;
constexpr std::size_t TAMANHO_LOCALIZADOR64 = 20;
constexpr std::size_t TAMANHO_FIM64 = 56;
constexpr std::size_t TAMANHO_CENTRAL = 46;
constexpr std::size_t TAMANHO_LOCAL = 30;
constexpr std::uint16_t FLAG_CIFRADO = 0x0001;
constexpr std::uint16_t FLAG_CIFRA_FORTE = 0x0040;
constexpr std::uint16_t FLAG_CABECALHO_MASCARADO = 0x2000;
constexpr std::uint16_t EXTRA_ZIP64 = 0x0001;
constexpr std::uint8_t SISTEMA_UNIX = 3;
constexpr std::size_t BLOCO = 1048576;
constexpr std::int64_t MAXIMO = std::numeric_limits<std::int64_t>::max();

[[noreturn]] void recusar(const std::string& porque) { throw IndiceInvalido(porque); }

std::uint16_t u16(const std::string& b, std::size_t p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[p]) | (static_cast<unsigned char>(b[p + 1]) << 8));
}

std::uint32_t u32(const std::string& b, std::size_t p) {
  return static_cast<std::uint32_t>(u16(b, p)) | (static_cast<std::uint32_t>(u16(b, p + 2)) << 16);
}

std::uint64_t u64(const std::string& b, std::size_t p) {
  return static_cast<std::uint64_t>(u32(b, p)) | (static_cast<std::uint64_t>(u32(b, p + 4)) << 32);
}

// A 64-bit field as a size or offset the rest of the program can add up.
std::int64_t como_tamanho(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2)) recusar("tamanho absurdo");
  return static_cast<std::int64_t>(v);
}

std::string ler_exato(const LerFaixa& ler, std::int64_t de, std::int64_t n) {
  std::string b = ler(de, n);
  if (static_cast<std::int64_t>(b.size()) != n) recusar("leitura curta do pacote");
  return b;
}

struct Fim {
  std::int64_t entradas = 0;
  std::int64_t tamanho_do_diretorio = 0;
  std::int64_t inicio_do_diretorio = 0;
  // Where the records after the directory begin: the directory must end
  // exactly there.
  std::int64_t fim_do_diretorio = 0;
};

// The end record is searched from the end backwards; the first candidate
// whose comment runs exactly to the end of the package is the one.
Fim achar_fim(std::int64_t total, const std::string& cauda) {
  const std::int64_t base = total - static_cast<std::int64_t>(cauda.size());
  if (cauda.size() < TAMANHO_FIM) recusar("pacote curto demais");
  for (std::size_t p = cauda.size() - TAMANHO_FIM + 1; p-- > 0;) {
    if (u32(cauda, p) != ASSINATURA_FIM) continue;
    const std::size_t comentario = u16(cauda, p + 20);
    if (p + TAMANHO_FIM + comentario != cauda.size()) continue;
    Fim f;
    const std::uint16_t disco = u16(cauda, p + 4);
    const std::uint16_t disco_dir = u16(cauda, p + 6);
    const std::uint16_t neste_disco = u16(cauda, p + 8);
    const std::uint16_t entradas = u16(cauda, p + 10);
    const std::uint32_t tamanho = u32(cauda, p + 12);
    const std::uint32_t inicio = u32(cauda, p + 16);
    f.fim_do_diretorio = base + static_cast<std::int64_t>(p);
    const bool zip64 = entradas == 0xffff || neste_disco == 0xffff || tamanho == 0xffffffffu ||
                       inicio == 0xffffffffu || disco == 0xffff || disco_dir == 0xffff;
    if (!zip64) {
      if (disco != 0 || disco_dir != 0 || neste_disco != entradas) recusar("pacote em varios discos");
      f.entradas = entradas;
      f.tamanho_do_diretorio = tamanho;
      f.inicio_do_diretorio = inicio;
      return f;
    }
    // ZIP64: the locator sits right before the end record and points at the
    // ZIP64 end record, which must sit right before the locator.
    if (p < TAMANHO_LOCALIZADOR64) recusar("localizador ZIP64 fora do trecho lido");
    const std::size_t l = p - TAMANHO_LOCALIZADOR64;
    if (u32(cauda, l) != ASSINATURA_LOCALIZADOR64) recusar("localizador ZIP64 ausente");
    if (u32(cauda, l + 4) != 0 || u32(cauda, l + 16) > 1) recusar("pacote em varios discos");
    const std::int64_t pos64 = como_tamanho(u64(cauda, l + 8));
    const std::int64_t pos_localizador = base + static_cast<std::int64_t>(l);
    if (pos64 < base || pos64 > pos_localizador - static_cast<std::int64_t>(TAMANHO_FIM64)) {
      recusar("registro final ZIP64 fora do lugar");
    }
    const std::size_t r = static_cast<std::size_t>(pos64 - base);
    if (u32(cauda, r) != ASSINATURA_FIM64) recusar("registro final ZIP64 ausente");
    // Its own size field counts what follows the first 12 bytes; any
    // extensible data must still end right at the locator. Compared as the
    // unsigned field it is: a size near 2^64 must not wrap into a match.
    if (u64(cauda, r + 4) != static_cast<std::uint64_t>(pos_localizador - pos64 - 12)) {
      recusar("registro final ZIP64 com tamanho errado");
    }
    if (u32(cauda, r + 16) != 0 || u32(cauda, r + 20) != 0 || u64(cauda, r + 24) != u64(cauda, r + 32)) {
      recusar("pacote em varios discos");
    }
    f.entradas = como_tamanho(u64(cauda, r + 32));
    f.tamanho_do_diretorio = como_tamanho(u64(cauda, r + 40));
    f.inicio_do_diretorio = como_tamanho(u64(cauda, r + 48));
    f.fim_do_diretorio = pos64;
    return f;
  }
  recusar("registro final do zip nao encontrado");
}

// The fields of the ZIP64 extra block that stand in for the ones the entry
// marked with all ones, in their fixed order.
void aplicar_zip64(const std::string& extra, bool precisa_tamanho, bool precisa_comprimido, bool precisa_desloc,
                   Entrada& e) {
  std::size_t p = 0;
  while (p + 4 <= extra.size()) {
    const std::uint16_t id = u16(extra, p);
    const std::size_t n = u16(extra, p + 2);
    if (p + 4 + n > extra.size()) recusar("campo extra cortado");
    if (id == EXTRA_ZIP64) {
      std::size_t q = p + 4;
      const std::size_t fim = q + n;
      auto proximo = [&]() -> std::int64_t {
        if (q + 8 > fim) recusar("campo ZIP64 curto");
        const std::int64_t v = como_tamanho(u64(extra, q));
        q += 8;
        return v;
      };
      if (precisa_tamanho) e.tamanho = proximo();
      if (precisa_comprimido) e.comprimido = proximo();
      if (precisa_desloc) e.deslocamento = proximo();
      return;
    }
    p += 4 + n;
  }
  if (precisa_tamanho || precisa_comprimido || precisa_desloc) recusar("campo ZIP64 ausente");
}

// The directory's bytes in order, from the end already at hand and, for
// what lies before it, from ranges of at most BLOCO_DO_DIRETORIO: however
// large the directory, no more than one such block and one entry (at most
// 46 + 3 * 65535 bytes) are held at a time.
class LeitorDoDiretorio {
 public:
  LeitorDoDiretorio(const LerFaixa& ler, const std::string& fim_lido, std::int64_t base, std::int64_t inicio,
                    std::int64_t fim)
      : ler_(ler), fim_lido_(fim_lido), base_(base), inicio_buf_(inicio), fim_(fim) {}

  // Makes sure `n` bytes past the current position are in the buffer; false
  // when the directory ends before them.
  bool garantir(std::size_t n) {
    while (buf_.size() - p_ < n) {
      const std::int64_t de = inicio_buf_ + static_cast<std::int64_t>(buf_.size());
      if (de >= fim_) return false;
      // What was consumed goes before more comes in.
      buf_.erase(0, p_);
      inicio_buf_ += static_cast<std::int64_t>(p_);
      p_ = 0;
      if (de >= base_) {
        const auto desde = static_cast<std::size_t>(de - base_);
        const auto quanto = static_cast<std::size_t>(std::min(fim_ - de, BLOCO_DO_DIRETORIO));
        buf_.append(fim_lido_, desde, quanto);
      } else {
        buf_ += ler_exato(ler_, de, std::min({fim_, base_, de + BLOCO_DO_DIRETORIO}) - de);
      }
    }
    return true;
  }
  // The `n` bytes from the current position, as a string of their own.
  std::string trecho(std::size_t desde, std::size_t n) const { return buf_.substr(p_ + desde, n); }
  void avancar(std::size_t n) { p_ += n; }
  bool no_fim() const { return inicio_buf_ + static_cast<std::int64_t>(p_) == fim_; }

 private:
  const LerFaixa& ler_;
  const std::string& fim_lido_;
  const std::int64_t base_;    // where fim_lido_ starts in the package
  std::int64_t inicio_buf_;    // where buf_ starts in the package
  const std::int64_t fim_;     // where the directory ends
  std::string buf_;
  std::size_t p_ = 0;
};

std::vector<Entrada> ler_diretorio(LeitorDoDiretorio& dir, std::int64_t quantas) {
  std::vector<Entrada> entradas;
  // Only a bounded guess is reserved: the count is the package's word until
  // the entries are there.
  entradas.reserve(static_cast<std::size_t>(std::min<std::int64_t>(quantas, 65536)));
  for (std::int64_t i = 0; i < quantas; ++i) {
    if (!dir.garantir(TAMANHO_CENTRAL)) recusar("diretorio cortado");
    const std::string cab = dir.trecho(0, TAMANHO_CENTRAL);
    if (u32(cab, 0) != ASSINATURA_CENTRAL) recusar("entrada do diretorio sem assinatura");
    Entrada e;
    const std::uint8_t sistema = static_cast<std::uint8_t>(cab[5]);
    e.flags = u16(cab, 8);
    e.metodo = u16(cab, 10);
    e.crc32 = u32(cab, 16);
    const std::uint32_t comprimido = u32(cab, 20);
    const std::uint32_t tamanho = u32(cab, 24);
    const std::size_t n_nome = u16(cab, 28);
    const std::size_t n_extra = u16(cab, 30);
    const std::size_t n_comentario = u16(cab, 32);
    const std::uint16_t disco = u16(cab, 34);
    const std::uint32_t externos = u32(cab, 38);
    const std::uint32_t desloc = u32(cab, 42);
    const std::size_t n = TAMANHO_CENTRAL + n_nome + n_extra + n_comentario;
    if (!dir.garantir(n)) recusar("entrada do diretorio cortada");
    e.nome = dir.trecho(TAMANHO_CENTRAL, n_nome);
    e.comprimido = comprimido;
    e.tamanho = tamanho;
    e.deslocamento = desloc;
    aplicar_zip64(dir.trecho(TAMANHO_CENTRAL + n_nome, n_extra), tamanho == 0xffffffffu, comprimido == 0xffffffffu,
                  desloc == 0xffffffffu, e);
    if (disco != 0 && disco != 0xffff) recusar("pacote em varios discos");
    if (sistema == SISTEMA_UNIX) e.modo = externos >> 16;
    e.pasta = !e.nome.empty() && e.nome.back() == '/';
    entradas.push_back(std::move(e));
    dir.avancar(n);
  }
  if (!dir.no_fim()) recusar("o diretorio nao termina onde o registro final diz");
  return entradas;
}

// Normalised relative path of an entry, the key under which the plan and the
// duplicate checks know it.
std::string chave(const std::string& nome) {
  std::string s = plataforma::texto_generico_do_caminho(plataforma::caminho_do_texto(nome).lexically_normal());
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

void conferir_entradas(Indice& indice) {
  auto& v = indice.entradas;
  std::set<std::string> arquivos;
  std::set<std::string> todos;
  for (const Entrada& e : v) {
    if ((e.flags & (FLAG_CIFRADO | FLAG_CIFRA_FORTE | FLAG_CABECALHO_MASCARADO)) != 0) recusar("entrada cifrada: " + e.nome);
    if (e.metodo != METODO_GUARDADO && e.metodo != METODO_DEFLATE) recusar("metodo nao suportado: " + e.nome);
    if (e.metodo == METODO_GUARDADO && e.comprimido != e.tamanho) recusar("entrada guardada com tamanhos diferentes");
    if (e.nome.empty() || e.nome.find('\0') != std::string::npos) recusar("nome vazio");
    if (!nome_seguro(e.nome)) recusar("nome que sai da pasta: " + e.nome);
    const std::string k = chave(e.nome);
    if (k.empty() || k == ".") {
      if (!e.pasta) recusar("arquivo sem nome");
      continue;
    }
    if (!todos.insert(k).second) recusar("duas entradas para " + k);
    if (!e.pasta) arquivos.insert(k);
  }
  // A file whose path another entry needs as a folder has no sound layout.
  for (const std::string& k : todos) {
    for (std::size_t barra = k.find('/'); barra != std::string::npos; barra = k.find('/', barra + 1)) {
      if (arquivos.count(k.substr(0, barra)) != 0) recusar("arquivo usado como pasta: " + k.substr(0, barra));
    }
  }
  // Each entry's bytes run from its local header to the next one; local
  // headers that overlap, or lie past the directory, are a lie.
  std::vector<std::size_t> ordem(v.size());
  for (std::size_t i = 0; i < ordem.size(); ++i) ordem[i] = i;
  std::sort(ordem.begin(), ordem.end(),
            [&](std::size_t a, std::size_t b) { return v[a].deslocamento < v[b].deslocamento; });
  for (std::size_t j = 0; j < ordem.size(); ++j) {
    Entrada& e = v[ordem[j]];
    e.fim = j + 1 < ordem.size() ? v[ordem[j + 1]].deslocamento : indice.inicio_do_diretorio;
    const std::int64_t minimo = static_cast<std::int64_t>(TAMANHO_LOCAL + e.nome.size());
    if (e.fim - e.deslocamento < minimo || e.fim - e.deslocamento - minimo < e.comprimido) {
      recusar("entrada que nao cabe no seu trecho: " + e.nome);
    }
  }
}

}  // namespace

bool nome_seguro(const std::string& nome) {
  const fs::path relativo = plataforma::caminho_do_texto(nome);
  if (relativo.is_absolute() || relativo.has_root_name() || relativo.has_root_directory()) return false;
  // The extraction resolves the name under the work folder and refuses what
  // lands outside; the same test on a stand-in root, without touching disk.
  const fs::path raiz("/r");
  return instalador::_dentro_de(raiz, (raiz / relativo).lexically_normal());
}

Indice ler_indice(std::int64_t tamanho_do_pacote, const LerFaixa& ler) {
  const std::int64_t n = std::min(tamanho_do_pacote, FIM_MAXIMO);
  return ler_indice(tamanho_do_pacote, ler_exato(ler, tamanho_do_pacote - n, n), ler);
}

Indice ler_indice(std::int64_t tamanho_do_pacote, const std::string& fim_lido, const LerFaixa& ler) {
  if (tamanho_do_pacote <= 0 || static_cast<std::int64_t>(fim_lido.size()) > tamanho_do_pacote) {
    recusar("tamanho do pacote invalido");
  }
  const std::int64_t base = tamanho_do_pacote - static_cast<std::int64_t>(fim_lido.size());
  const Fim f = achar_fim(tamanho_do_pacote, fim_lido);
  // Every figure here is the package's word, and the package may lie: each
  // one is checked against what the bytes around it can hold before it sizes
  // anything, by divisions and differences that cannot overflow.
  if (f.inicio_do_diretorio < 0 || f.tamanho_do_diretorio < 0 ||
      f.tamanho_do_diretorio != f.fim_do_diretorio - f.inicio_do_diretorio) {
    recusar("o diretorio nao termina onde o registro final diz");
  }
  if (f.tamanho_do_diretorio > DIRETORIO_MAXIMO) recusar("diretorio grande demais");
  if (f.entradas > ENTRADAS_MAXIMAS) recusar("entradas demais");
  // Each entry takes at least 46 bytes of the directory, and its local
  // header at least 30 bytes of what lies before it.
  if (f.entradas > f.tamanho_do_diretorio / static_cast<std::int64_t>(TAMANHO_CENTRAL) ||
      f.entradas > f.inicio_do_diretorio / static_cast<std::int64_t>(TAMANHO_LOCAL)) {
    recusar("mais entradas do que cabem no pacote");
  }
  Indice indice;
  indice.tamanho_do_pacote = tamanho_do_pacote;
  indice.inicio_do_diretorio = f.inicio_do_diretorio;
  try {
    LeitorDoDiretorio dir(ler, fim_lido, base, f.inicio_do_diretorio, f.fim_do_diretorio);
    indice.entradas = ler_diretorio(dir, f.entradas);
    conferir_entradas(indice);
  } catch (const std::bad_alloc&) {
    // Whatever slipped past the limits above still means: take the whole
    // package, never end the request that asked.
    recusar("memoria insuficiente para o diretorio");
  } catch (const std::length_error&) {
    recusar("memoria insuficiente para o diretorio");
  }
  return indice;
}

std::vector<Pedaco> pedacos(const std::vector<std::int64_t>& tamanhos_das_partes, std::int64_t de, std::int64_t n) {
  std::vector<Pedaco> resultado;
  if (de < 0 || n < 0 || n > MAXIMO - de) recusar("trecho invalido");
  std::int64_t inicio_da_parte = 0;
  std::int64_t falta = n;
  std::int64_t pos = de;
  for (std::size_t i = 0; i < tamanhos_das_partes.size() && falta > 0; ++i) {
    const std::int64_t t = tamanhos_das_partes[i];
    if (t <= 0) recusar("parte sem tamanho");
    // Sizes come from the catalog: past the largest offset nothing can be
    // asked for anyway.
    const std::int64_t fim_da_parte = t > MAXIMO - inicio_da_parte ? MAXIMO : inicio_da_parte + t;
    if (pos < fim_da_parte) {
      const std::int64_t aqui = std::min(falta, fim_da_parte - pos);
      resultado.push_back({static_cast<int>(i + 1), pos - inicio_da_parte, aqui});
      pos += aqui;
      falta -= aqui;
    }
    inicio_da_parte = fim_da_parte;
  }
  if (falta > 0) recusar("trecho passa do fim do pacote");
  return resultado;
}

std::optional<std::uint32_t> crc_do_arquivo(const fs::path& arquivo) {
  std::ifstream entrada(arquivo, std::ios::binary);
  if (!entrada) return std::nullopt;
  // Called once for every file of an app, most of them small: a buffer
  // made and zeroed afresh for each would cost more than reading the file.
  thread_local std::vector<char> bloco(BLOCO);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (;;) {
    entrada.read(bloco.data(), static_cast<std::streamsize>(bloco.size()));
    const std::streamsize n = entrada.gcount();
    if (n > 0) crc = crc32(crc, reinterpret_cast<const Bytef*>(bloco.data()), static_cast<uInt>(n));
    if (!entrada) break;
  }
  if (entrada.bad()) return std::nullopt;
  return static_cast<std::uint32_t>(crc);
}

std::uint32_t crc_continuar(std::uint32_t crc, const char* dados, std::size_t n) {
  return static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(dados), static_cast<uInt>(n)));
}

std::vector<Faixa> agrupar(const Indice& indice, std::vector<std::size_t> entradas) {
  const auto& v = indice.entradas;
  std::sort(entradas.begin(), entradas.end(),
            [&](std::size_t a, std::size_t b) { return v[a].deslocamento < v[b].deslocamento; });
  std::vector<Faixa> faixas;
  for (std::size_t i : entradas) {
    const Entrada& e = v[i];
    if (!faixas.empty()) {
      Faixa& ultima = faixas.back();
      const std::int64_t lacuna = e.deslocamento - ultima.ate;
      if (lacuna >= 0 && lacuna <= LACUNA_MAXIMA && e.fim - ultima.de <= FAIXA_MAXIMA) {
        ultima.ate = e.fim;
        ultima.entradas.push_back(i);
        continue;
      }
    }
    faixas.push_back({e.deslocamento, e.fim, {i}});
  }
  return faixas;
}

Plano planejar(const Indice& indice, const std::vector<fs::path>& pastas) {
  Plano plano;
  std::set<std::string> do_pacote;
  for (std::size_t i = 0; i < indice.entradas.size(); ++i) {
    const Entrada& e = indice.entradas[i];
    const std::string k = chave(e.nome);
    do_pacote.insert(k);
    if (e.pasta || k.empty() || k == ".") {
      plano.pastas.push_back(i);
      continue;
    }
    std::optional<fs::path> achado;
    for (const fs::path& pasta : pastas) {
      const fs::path local = pasta / plataforma::caminho_do_texto(k);
      std::error_code erro;
      // A link is never taken for the file it points to: the package writes
      // regular files only.
      const fs::file_status estado = fs::symlink_status(local, erro);
      if (erro || !fs::is_regular_file(estado)) continue;
      const auto tamanho = fs::file_size(local, erro);
      if (erro || static_cast<std::int64_t>(tamanho) != e.tamanho) continue;
      const auto crc = crc_do_arquivo(local);
      if (crc && *crc == e.crc32) {
        achado = local;
        break;
      }
    }
    if (achado) {
      plano.reusar.emplace_back(i, *achado);
    } else {
      plano.buscar.push_back(i);
    }
  }
  if (!pastas.empty()) {
    std::error_code erro;
    const fs::path& base = pastas.front();
    for (fs::recursive_directory_iterator it(base, erro), fim; !erro && it != fim; it.increment(erro)) {
      std::error_code e2;
      if (it->is_directory(e2)) continue;
      const std::string k = chave(plataforma::texto_generico_do_caminho(it->path().lexically_relative(base)));
      if (do_pacote.count(k) == 0) plano.extras.push_back(plataforma::caminho_do_texto(k));
    }
    std::sort(plano.extras.begin(), plano.extras.end());
  }
  plano.faixas = agrupar(indice, plano.buscar);
  for (const Faixa& f : plano.faixas) plano.bytes_a_baixar += f.ate - f.de;
  return plano;
}

std::int64_t inicio_dos_dados(const Entrada& e, std::istream& arquivo, std::int64_t de) {
  if (de < 0 || e.deslocamento < de) recusar("entrada antes do trecho baixado");
  const std::int64_t pos = e.deslocamento - de;
  arquivo.clear();
  arquivo.seekg(pos);
  std::string cab(TAMANHO_LOCAL, '\0');
  if (!arquivo.read(cab.data(), static_cast<std::streamsize>(cab.size()))) recusar("cabecalho local cortado");
  if (u32(cab, 0) != ASSINATURA_LOCAL) recusar("cabecalho local sem assinatura: " + e.nome);
  if (u16(cab, 8) != e.metodo) recusar("metodo do cabecalho local difere: " + e.nome);
  if ((u16(cab, 6) & (FLAG_CIFRADO | FLAG_CIFRA_FORTE)) != 0) recusar("entrada cifrada: " + e.nome);
  const std::size_t n_nome = u16(cab, 26);
  const std::size_t n_extra = u16(cab, 28);
  std::string nome(n_nome, '\0');
  if (!arquivo.read(nome.data(), static_cast<std::streamsize>(n_nome))) recusar("cabecalho local cortado");
  if (nome != e.nome) recusar("nome do cabecalho local difere: " + e.nome);
  const std::int64_t dados = pos + static_cast<std::int64_t>(TAMANHO_LOCAL + n_nome + n_extra);
  // The data must lie inside the entry's own stretch of the package.
  const std::int64_t trecho = e.fim - de;
  if (dados > trecho || e.comprimido > trecho - dados) recusar("dados da entrada passam do seu trecho: " + e.nome);
  return dados;
}

namespace {

[[noreturn]] void falha_de_arquivo(const char* operacao, const fs::path& caminho, int numero) {
  throw fs::filesystem_error(operacao, caminho, std::error_code(numero, std::generic_category()));
}

}  // namespace

void gravar_entrada(const Entrada& e, std::istream& arquivo, std::int64_t pos, const fs::path& destino,
                    const std::function<void()>& antes_de_cada_bloco) {
  arquivo.clear();
  arquivo.seekg(pos);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> saida(plataforma::abrir_arquivo(destino, "wb"), std::fclose);
  if (!saida) falha_de_arquivo("criar", destino, errno);
  auto gravar = [&](const char* p, std::size_t n) {
    if (n > 0 && std::fwrite(p, 1, n, saida.get()) != n) falha_de_arquivo("gravar", destino, errno != 0 ? errno : EIO);
  };

  std::vector<char> entrada_bloco(BLOCO);
  std::vector<char> saida_bloco(BLOCO);
  uLong crc = crc32(0L, Z_NULL, 0);
  std::int64_t restante = e.comprimido;
  std::int64_t escritos = 0;
  auto conferir_e_gravar = [&](const char* p, std::size_t n) {
    escritos += static_cast<std::int64_t>(n);
    // Past the declared size the entry lies: stop before the disk fills.
    if (escritos > e.tamanho) recusar("a entrada passa do tamanho declarado: " + e.nome);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n));
    gravar(p, n);
  };

  z_stream z{};
  bool z_aberto = false;
  struct Fechar {
    z_stream* z;
    bool* aberto;
    ~Fechar() {
      if (*aberto) inflateEnd(z);
    }
  } fechar_z{&z, &z_aberto};
  if (e.metodo == METODO_DEFLATE) {
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) recusar("inflate nao iniciou");
    z_aberto = true;
  }
  bool terminou = e.metodo != METODO_DEFLATE;
  while (restante > 0) {
    if (antes_de_cada_bloco) antes_de_cada_bloco();
    const auto pedir = static_cast<std::size_t>(std::min<std::int64_t>(restante, static_cast<std::int64_t>(BLOCO)));
    arquivo.read(entrada_bloco.data(), static_cast<std::streamsize>(pedir));
    if (static_cast<std::size_t>(arquivo.gcount()) != pedir) recusar("dados da entrada cortados: " + e.nome);
    restante -= static_cast<std::int64_t>(pedir);
    if (e.metodo == METODO_GUARDADO) {
      conferir_e_gravar(entrada_bloco.data(), pedir);
      continue;
    }
    if (terminou) recusar("dados depois do fim do deflate: " + e.nome);
    z.next_in = reinterpret_cast<Bytef*>(entrada_bloco.data());
    z.avail_in = static_cast<uInt>(pedir);
    while (z.avail_in > 0 && !terminou) {
      z.next_out = reinterpret_cast<Bytef*>(saida_bloco.data());
      z.avail_out = static_cast<uInt>(saida_bloco.size());
      const int r = inflate(&z, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END) recusar("deflate corrompido: " + e.nome);
      conferir_e_gravar(saida_bloco.data(), saida_bloco.size() - z.avail_out);
      if (r == Z_STREAM_END) terminou = true;
      else if (z.avail_out != 0 && z.avail_in == 0) break;
    }
    if (terminou && (z.avail_in > 0 || restante > 0)) recusar("dados depois do fim do deflate: " + e.nome);
  }
  // A deflate stream may still hold output after its input was all given.
  while (!terminou) {
    z.next_out = reinterpret_cast<Bytef*>(saida_bloco.data());
    z.avail_out = static_cast<uInt>(saida_bloco.size());
    const int r = inflate(&z, Z_FINISH);
    if (r != Z_STREAM_END && r != Z_BUF_ERROR && r != Z_OK) recusar("deflate corrompido: " + e.nome);
    const std::size_t n = saida_bloco.size() - z.avail_out;
    conferir_e_gravar(saida_bloco.data(), n);
    if (r == Z_STREAM_END) terminou = true;
    else if (n == 0) recusar("deflate incompleto: " + e.nome);
  }
  if (escritos != e.tamanho) recusar("tamanho difere do diretorio: " + e.nome);
  if (static_cast<std::uint32_t>(crc) != e.crc32) recusar("CRC-32 difere do diretorio: " + e.nome);
  if (std::fclose(saida.release()) != 0) falha_de_arquivo("fechar", destino, errno);
}

}  // namespace zavudiv::zip_indice
