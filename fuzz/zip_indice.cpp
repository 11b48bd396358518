// The table of contents of a package is read from a server that may lie
// about every figure of it: the package's size, the end records, the
// directory, each entry. Whatever the bytes and whatever size the package
// claims, the reader either refuses with IndiceInvalido or gives an index
// whose entries lie inside the package, one after another, under names that
// stay in the app folder; and it never asks for bytes past the package, nor
// for more than one block at a time, nor for more in all than the limits
// allow. The plan made from such an index fetches only bytes before the
// directory.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "caixa.h"
#include "zip_indice.h"

namespace {

namespace zi = zavudiv::zip_indice;
constexpr std::int64_t MAXIMO = std::numeric_limits<std::int64_t>::max();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  if (tamanho < 1) return 0;
  // The first byte says how much larger than the bytes given the package
  // claims to be: those bytes are its end, and what lies before them reads
  // as zeros.
  const unsigned escolha = dados[0];
  const std::string fim(reinterpret_cast<const char*>(dados + 1), tamanho - 1);
  std::int64_t total = static_cast<std::int64_t>(fim.size());
  if ((escolha & 0x80) != 0) total += std::int64_t{1} << (escolha % 62);
  else total += escolha;
  if (total <= 0) return 0;
  const std::int64_t base = total - static_cast<std::int64_t>(fim.size());

  std::int64_t lidos = 0;
  int leituras = 0;
  const zi::LerFaixa ler = [&](std::int64_t de, std::int64_t n) {
    EXIGIR(de >= 0 && n >= 0 && n <= total - de, "leitura fora do pacote: %lld+%lld de %lld", static_cast<long long>(de),
           static_cast<long long>(n), static_cast<long long>(total));
    EXIGIR(n <= std::max(zi::FIM_MAXIMO, zi::BLOCO_DO_DIRETORIO), "leitura de %lld bytes de uma vez",
           static_cast<long long>(n));
    lidos += n;
    ++leituras;
    EXIGIR(lidos <= zi::FIM_MAXIMO + zi::DIRETORIO_MAXIMO, "lidos %lld bytes ao todo", static_cast<long long>(lidos));
    std::string r(static_cast<std::size_t>(n), '\0');
    for (std::int64_t i = std::max(de, base); i < de + n; ++i) {
      r[static_cast<std::size_t>(i - de)] = fim[static_cast<std::size_t>(i - base)];
    }
    return r;
  };

  zi::Indice indice;
  try {
    indice = zi::ler_indice(total, ler);
  } catch (const zi::IndiceInvalido&) {
    return 0;
  }

  EXIGIR(indice.tamanho_do_pacote == total, "tamanho do pacote mudou");
  EXIGIR(indice.inicio_do_diretorio >= 0 && indice.inicio_do_diretorio <= total, "diretorio fora do pacote");
  EXIGIR(static_cast<std::int64_t>(indice.entradas.size()) <= zi::ENTRADAS_MAXIMAS, "entradas demais: %zu",
         indice.entradas.size());
  std::vector<const zi::Entrada*> ordem;
  for (const zi::Entrada& e : indice.entradas) {
    EXIGIR(zi::nome_seguro(e.nome), "nome aceito que sai da pasta: %s", e.nome.c_str());
    EXIGIR(e.comprimido >= 0 && e.tamanho >= 0, "tamanho negativo em %s", e.nome.c_str());
    EXIGIR(e.metodo == zi::METODO_GUARDADO || e.metodo == zi::METODO_DEFLATE, "metodo %u aceito", e.metodo);
    // Its local header, name and data fit between its offset and its end,
    // which lies no further than the directory.
    EXIGIR(e.deslocamento >= 0 && e.deslocamento <= e.fim && e.fim <= indice.inicio_do_diretorio,
           "trecho de %s fora do lugar", e.nome.c_str());
    const std::int64_t espaco = e.fim - e.deslocamento;
    const auto cabecalho = static_cast<std::int64_t>(30 + e.nome.size());
    EXIGIR(cabecalho <= espaco && e.comprimido <= espaco - cabecalho, "dados de %s nao cabem no trecho",
           e.nome.c_str());
    ordem.push_back(&e);
  }
  std::sort(ordem.begin(), ordem.end(),
            [](const zi::Entrada* a, const zi::Entrada* b) { return a->deslocamento < b->deslocamento; });
  for (std::size_t i = 1; i < ordem.size(); ++i) {
    EXIGIR(ordem[i - 1]->fim <= ordem[i]->deslocamento, "trechos sobrepostos: %s e %s", ordem[i - 1]->nome.c_str(),
           ordem[i]->nome.c_str());
  }

  // With nothing installed, every file is fetched, and only from before the
  // directory.
  const zi::Plano plano = zi::planejar(indice, {});
  std::int64_t soma = 0;
  for (const zi::Faixa& f : plano.faixas) {
    EXIGIR(f.de >= 0 && f.de < f.ate && f.ate <= indice.inicio_do_diretorio, "faixa fora do lugar");
    EXIGIR(f.ate - f.de <= MAXIMO - soma, "soma das faixas transborda");
    soma += f.ate - f.de;
  }
  EXIGIR(soma == plano.bytes_a_baixar, "bytes a baixar nao batem com as faixas");
  EXIGIR(plano.buscar.size() + plano.pastas.size() == indice.entradas.size(), "entrada sem destino no plano");
  return 0;
}
