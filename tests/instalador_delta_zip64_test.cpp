// An update that fetches only what changed, of a package with more entries
// than the zip end record can count (over 65535): the update must find the
// ZIP64 end record, read a central directory of several megabytes, and still
// fetch only the changed entries. Archives made by the test with libzip.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth_client.h"
#include "catalogo.h"
#include "config.h"
#include "instalador.h"
#include "servidor_de_faixas.h"
#include "support/ambiente.h"
#include "support/instalacao.h"
#include "zip_de_teste_delta.h"
#include "zip_indice.h"

namespace zavudiv::instalador {
namespace {

using teste::ler_tudo;

using Arquivos = std::map<std::string, std::string>;  // relative path -> content

Arquivos arquivos_de(const fs::path& pasta) {
  Arquivos r;
  for (auto it = fs::recursive_directory_iterator(pasta); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) r[it->path().lexically_relative(pasta).generic_string()] = ler_tudo(it->path());
  }
  return r;
}

std::uint32_t u32(const std::string& b, std::size_t p) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[p])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[p + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[p + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[p + 3])) << 24;
}

// The bytes [de, ate] a "Range" value asks of a file of `total` bytes.
std::pair<std::int64_t, std::int64_t> faixa_pedida(const std::string& range, std::int64_t total) {
  const std::string r = range.substr(6);  // after "bytes="
  const auto traco = r.find('-');
  if (traco == 0) return {std::max<std::int64_t>(0, total - std::stoll(r.substr(1))), total - 1};
  const std::int64_t de = std::stoll(r.substr(0, traco));
  const std::int64_t ate = traco + 1 < r.size() ? std::min<std::int64_t>(total - 1, std::stoll(r.substr(traco + 1))) : total - 1;
  return {de, ate};
}

// Just past what the plain end record can count.
constexpr int ENTRADAS = 65600;

// That many small files in 94 folders, and the app's executable. Small
// entries keep the archive short; the run is long all the same, for the
// files on disk that the install writes and the update compares.
Arquivos versao_base() {
  Arquivos a;
  a["bin/editor"] = "#!/bin/sh\necho v1\n";
  for (int i = 0; i < ENTRADAS; ++i) {
    a["d" + std::to_string(i / 700) + "/f" + std::to_string(i)] = "v1 " + std::to_string(i * 7919);
  }
  return a;
}

// An install of this many files takes a while on a busy machine: the bound
// is wide, and only there so that a stuck install cannot hang the run.
ProgressoPtr esperar_fim() { return teste::esperar_fim_da_instalacao(std::chrono::minutes(10)); }

class DeltaZip64 : public teste::AmbienteTemporario {
 public:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    _limpar_cancelamento();
    _definir_timeout_das_faixas_para_testes(30);
    sem_servidor_de_contas();
    catalogo_path = raiz_teste / "catalogo.json";
    usar_catalogo(catalogo_path);
    auth_client::_gravar(Json{{"email", "x@exemplo.com"}, {"token", "token-de-teste"}});
  }
  void TearDown() override {
    esperar_fim();
    _limpar_cancelamento();
    _definir_timeout_das_faixas_para_testes(0);
    AmbienteTemporario::TearDown();
  }

  // Every entry stored, the executable first.
  std::string empacotar(const std::string& versao, const Arquivos& arquivos) {
    std::vector<teste::ArquivoDeZip> entradas;
    entradas.reserve(arquivos.size());
    for (const auto& [nome, conteudo] : arquivos) entradas.push_back({nome, conteudo, 0, false});
    const fs::path z = raiz_teste / ("editor-" + versao + ".zip");
    teste::criar_zip_delta(z, entradas);
    return ler_tudo(z);
  }

  void oferecer(const std::string& versao, const std::string& pacote) {
    const std::string nome = "editor-" + versao;
    servidor.publicar(nome, pacote);
    const Json app{{"id", "editor"},
                   {"nome", "Editor"},
                   {"versao", versao},
                   {"executavel", "bin/editor"},
                   {"origem", {{"tipo", "url"}, {"url", servidor.url(nome)}}}};
    teste::gravar_texto(catalogo_path, Json{{"apps", Json::array({app})}}.dump());
    catalogo::esquecer_memoria();
  }

  void instalar_ok() {
    iniciar("editor");
    auto p = esperar_fim();
    ASSERT_TRUE(p);
    ASSERT_FALSE(p->erro().has_value()) << *p->erro();
    ASSERT_TRUE(p->concluido.load());
  }

  fs::path pasta() const { return config::dir_do_app("editor"); }

  fs::path catalogo_path;
  teste::ServidorDeFaixas servidor;
};

TEST_F(DeltaZip64, AnUpdateOfAPackageWithMoreThan65535EntriesFetchesOnlyTheChangedOnes) {
  Arquivos v1 = versao_base();
  oferecer("1", empacotar("1", v1));
  instalar_ok();
  ASSERT_EQ(arquivos_de(pasta()), v1);

  // Changes far apart in the archive, so that no two of them are fetched in
  // one range: a changed file, one of the same size with other bytes, one
  // removed and one added.
  Arquivos v2 = v1;
  v2["d7/f5000"] = "mudou na versao 2, e cresceu";
  std::string mesmo = v1["d50/f35000"];
  mesmo[0] = 'V';
  v2["d50/f35000"] = mesmo;
  v2.erase("d85/f60000");
  v2["d99/novo"] = "arquivo novo da versao 2";
  const std::set<std::string> mudaram = {"d7/f5000", "d50/f35000", "d99/novo"};
  const std::string p2 = empacotar("2", v2);

  // The archive needs the ZIP64 end record: the plain one can only say
  // "more than it can count", and the ZIP64 locator sits right before it.
  const std::size_t eocd = p2.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(eocd, std::string::npos);
  ASSERT_GE(eocd, 20u);
  ASSERT_EQ(static_cast<unsigned char>(p2[eocd + 10]) | (static_cast<unsigned char>(p2[eocd + 11]) << 8), 0xffff);
  ASSERT_EQ(u32(p2, eocd - 20), 0x07064b50u);

  oferecer("2", p2);
  servidor.zerar();
  instalar_ok();

  EXPECT_EQ(arquivos_de(pasta()), v2);
  EXPECT_EQ(config::ler_registro()["editor"]["versao"], "2");
  EXPECT_EQ(servidor.pedidos_sem_range.load(), 0);

  // Every range asked for lies in the directory and the end records, or
  // covers changed entries and nothing else; and every changed entry was
  // asked for.
  const zip_indice::Indice indice = zip_indice::ler_indice(
      static_cast<std::int64_t>(p2.size()),
      [&](std::int64_t de, std::int64_t n) { return p2.substr(static_cast<std::size_t>(de), static_cast<std::size_t>(n)); });
  ASSERT_EQ(indice.entradas.size(), v2.size());
  const std::int64_t total = static_cast<std::int64_t>(p2.size());
  std::set<std::string> buscadas;
  std::int64_t bytes_de_entradas = 0;
  for (const std::string& range : servidor.ranges()) {
    ASSERT_EQ(range.rfind("bytes=", 0), 0u) << range;
    const auto [de, ate] = faixa_pedida(range, total);
    if (de >= indice.inicio_do_diretorio) continue;
    EXPECT_LT(ate, indice.inicio_do_diretorio) << range;
    bytes_de_entradas += ate - de + 1;
    for (const auto& e : indice.entradas) {
      if (e.deslocamento <= ate && e.fim > de) buscadas.insert(e.nome);
    }
  }
  EXPECT_EQ(buscadas, mudaram);
  // Small entries: a few hundred bytes of them, against megabytes of
  // package; the rest is the directory and the end records, read once.
  EXPECT_LT(bytes_de_entradas, 4096);
  EXPECT_LE(servidor.enviados.load() - bytes_de_entradas,
            total - indice.inicio_do_diretorio + zip_indice::FIM_MAXIMO);
}

}  // namespace
}  // namespace zavudiv::instalador
