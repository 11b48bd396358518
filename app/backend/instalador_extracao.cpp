// The install's local file work: the space check, the extraction of a
// package into the work folder and the copy of a local app folder.
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "config.h"
#include "instalador.h"
#include "plataforma/arquivo_aberto.h"
#include "plataforma/arquivos.h"
#include "plataforma/caminho.h"
#include "plataforma/plataforma.h"
#include "registro_log.h"

namespace zavudiv::instalador {

namespace {

using registro_log::fmt;

constexpr std::int64_t MARGEM_MINIMA = 104857600;  // 100 MiB
constexpr std::int64_t MB = 1048576;
constexpr int ENTRADAS_POR_PAUSA = 40;
// The file type in a zip entry's Unix mode (the high half of its external
// attributes), as the format stores it whatever system reads it.
constexpr unsigned TIPO_UNIX = 0170000;
constexpr unsigned ARQUIVO_UNIX = 0100000;

std::mutex trava_medidor;
MedidorDeEspaco medidor_de_teste;
std::function<void()> pausa_de_teste;

// Gives the disk and other threads a breath during long extractions.
void pausar() {
  std::function<void()> pausa;
  {
    std::lock_guard<std::mutex> guarda(trava_medidor);
    pausa = pausa_de_teste;
  }
  if (pausa) return pausa();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// `ponto` is a measuring point as `_volume` gives it: UTF-8 text.
std::uintmax_t espaco_livre(const std::string& ponto) {
  const fs::path pasta = plataforma::caminho_do_texto(ponto);
  MedidorDeEspaco medidor;
  {
    std::lock_guard<std::mutex> guarda(trava_medidor);
    medidor = medidor_de_teste;
  }
  if (medidor) return medidor(pasta);
  return plataforma::espaco_livre(pasta);
}

// Whole MB, a half going to the even neighbour.
std::int64_t mb_arredondados(std::int64_t bytes) {
  std::int64_t q = bytes / MB;
  const std::int64_t r = bytes % MB;
  if (2 * r > MB || (2 * r == MB && (q % 2) == 1)) ++q;
  return q;
}

[[noreturn]] void falha_de_arquivo(const char* operacao, const fs::path& caminho, int numero) {
  throw fs::filesystem_error(operacao, caminho, std::error_code(numero, std::generic_category()));
}

// The work folder, as it was when the extraction or copy began. Folders
// below it are created one level at a time and never the work folder itself:
// when it is gone (deleted under the install), or another folder has taken
// its name, the install stops instead of building a partial app in a
// re-created folder.
class PastaDeTrabalho {
 public:
  explicit PastaDeTrabalho(const fs::path& raiz) : raiz_(raiz), identidade_(plataforma::identidade(raiz)) {
    if (!identidade_) throw ZavudivError(MSG_TRABALHO_SUMIU);
  }
  void conferir() const {
    if (plataforma::identidade(raiz_) != identidade_) throw ZavudivError(MSG_TRABALHO_SUMIU);
  }
  // Creates `pasta` (inside the work folder) and the folders between.
  void criar(const fs::path& pasta) const {
    conferir();
    fs::path atual = raiz_;
    for (const auto& parte : pasta.lexically_relative(raiz_)) {
      if (parte.empty() || parte == ".") continue;
      atual /= parte;
      std::error_code erro;
      if (fs::create_directory(atual, erro)) continue;
      if (erro == std::errc::no_such_file_or_directory) throw ZavudivError(MSG_TRABALHO_SUMIU);
      if (erro) throw fs::filesystem_error("criar pasta", atual, erro);
    }
  }

 private:
  fs::path raiz_;
  std::optional<std::string> identidade_;
};

struct Arquivo {
  std::FILE* f = nullptr;
  ~Arquivo() {
    if (f != nullptr) std::fclose(f);
  }
};

void gravar(Arquivo& saida, const fs::path& caminho, const char* dados, std::size_t n) {
  if (std::fwrite(dados, 1, n, saida.f) != n) falha_de_arquivo("gravar", caminho, errno != 0 ? errno : EIO);
}

void fechar(Arquivo& saida, const fs::path& caminho) {
  std::FILE* f = saida.f;
  saida.f = nullptr;
  if (std::fclose(f) != 0) falha_de_arquivo("fechar", caminho, errno);
}

Arquivo criar(const fs::path& caminho) {
  Arquivo saida;
  saida.f = plataforma::abrir_arquivo(caminho, "wb");
  if (saida.f == nullptr) falha_de_arquivo("criar", caminho, errno);
  std::setvbuf(saida.f, nullptr, _IONBF, 0);
  return saida;
}

// Execute bits only: set-uid, set-gid and sticky bits never come along.
void dar_execucao(const fs::path& caminho, unsigned modo) {
  const auto bits = static_cast<fs::perms>(modo & 0111);
  if (bits != fs::perms::none) fs::permissions(caminho, bits, fs::perm_options::add);
}

struct Zip {
  zip_t* z = nullptr;
  ~Zip() {
    if (z != nullptr) zip_discard(z);
  }
};

// An archive that cannot be opened: an operating-system failure when the
// file cannot be read at all, otherwise a package that is not a zip.
[[noreturn]] void falha_ao_abrir(const fs::path& arquivo, int codigo) {
  zip_error_t erro;
  zip_error_init_with_code(&erro, codigo);
  const std::string texto = zip_error_strerror(&erro);
  const bool do_sistema = zip_error_system_type(&erro) == ZIP_ET_SYS;
  const int numero = zip_error_code_system(&erro);
  zip_error_fini(&erro);
  // libzip also answers "no such file" for some damaged central directories:
  // only a file that is really missing is the system's failure. A damaged
  // package must read as one, so that the job drops it and downloads afresh.
  std::error_code ausente;
  if (codigo == ZIP_ER_NOENT && !fs::exists(arquivo, ausente)) falha_de_arquivo("abrir", arquivo, ENOENT);
  if (do_sistema && numero != 0) falha_de_arquivo("abrir", arquivo, numero);
  throw PacoteInvalido("pacote zip invalido: " + texto);
}

}  // namespace

bool _dentro_de(const fs::path& raiz, const fs::path& alvo) { return plataforma::dentro_de(raiz, alvo); }

void _definir_pausa_para_testes(std::function<void()> pausa) {
  std::lock_guard<std::mutex> guarda(trava_medidor);
  pausa_de_teste = std::move(pausa);
}

void _definir_medidor_de_espaco(MedidorDeEspaco medidor) {
  std::lock_guard<std::mutex> guarda(trava_medidor);
  medidor_de_teste = std::move(medidor);
}

std::optional<std::string> _volume(const fs::path& pasta) {
  std::error_code erro;
  fs::path atual = fs::absolute(pasta, erro);
  if (erro) return std::nullopt;
  fs::path resolvido = fs::weakly_canonical(atual, erro);
  if (!erro) atual = resolvido;
  for (;;) {
    std::error_code e2;
    if (fs::is_directory(atual, e2)) return plataforma::texto_do_caminho(atual);
    if (!atual.has_relative_path()) return std::nullopt;  // the root itself is missing
    atual = atual.parent_path();
  }
}

namespace {

// The catalog's sizes come from outside: any sum of them is held at the
// largest value, so that a huge size asks for more room than any disk has
// instead of wrapping round to a small or negative demand.
std::int64_t margem_para(std::int64_t tamanho) {
  return std::max<std::int64_t>(MARGEM_MINIMA, tamanho / 4);
}

std::string nome_do_app(const Json& app) {
  if (auto it = app.find("nome"); it != app.end() && it->is_string()) return it->get<std::string>();
  return "aplicativo";
}

// Raises the space message when the disk at `ponto` lacks room for `quantia`
// plus `margem`; a disk that cannot be measured is let through.
void conferir_demanda(const Json& app, const std::string& ponto, std::int64_t quantia, std::int64_t margem) {
  const std::int64_t necessario = _somar_tamanhos(quantia, margem);
  std::uintmax_t livre = 0;
  try {
    livre = espaco_livre(ponto);
  } catch (const std::exception&) {
    return;
  }
  if (livre >= static_cast<std::uintmax_t>(necessario)) return;
  // livre < necessario <= INT64_MAX here, so the difference is positive.
  const std::int64_t falta = necessario - static_cast<std::int64_t>(livre);
  throw ZavudivError(fmt("Espaço insuficiente em %s: faltam cerca de %lld MB para instalar o %s. "
                         "Libere espaço e tente de novo.",
                         ponto.c_str(), static_cast<long long>(mb_arredondados(falta)), nome_do_app(app).c_str()));
}

// What an install asks of the disks, with the margin each demand carries:
// the package and its extracted files side by side in the temporary folder,
// and the extracted files in the apps folder. Each demand is against its own
// disk, never added together. Empty when the catalog gives no sizes or the
// folders cannot be had (the check is then skipped).
struct Demandas {
  std::int64_t margem = 0;
  std::pair<std::string, std::int64_t> lista[2];
};

std::optional<Demandas> demandas_da_instalacao(const Json& app) {
  const std::int64_t download = std::max<std::int64_t>(0, _inteiro(app, "tamanho_download"));
  const std::int64_t instalado = std::max<std::int64_t>(0, _inteiro(app, "tamanho_bytes"));
  if (download == 0 && instalado == 0) return std::nullopt;

  std::optional<std::string> ponto_temp;
  std::optional<std::string> ponto_apps;
  try {
    ponto_temp = _volume(config::temp_dir());
    ponto_apps = _volume(config::apps_dir());
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (!ponto_temp || !ponto_apps) return std::nullopt;

  Demandas d;
  d.margem = margem_para(_somar_tamanhos(download, instalado));
  d.lista[0] = {*ponto_temp, _somar_tamanhos(download, instalado)};
  d.lista[1] = {*ponto_apps, instalado};
  return d;
}

}  // namespace

void _conferir_espaco(const Json& app) {
  const std::optional<Demandas> d = demandas_da_instalacao(app);
  if (!d) return;
  for (const auto& [ponto, quantia] : d->lista) conferir_demanda(app, ponto, quantia, d->margem);
}

Json espaco_da_instalacao(const Json& app) {
  const std::optional<Demandas> d = demandas_da_instalacao(app);
  if (!d) return Json(nullptr);
  const std::int64_t margem = d->margem;

  // The same two demands as the check itself, in its order. The first one
  // that lacks room is the one the check will refuse with, so that is what
  // the user sees; when both fit, the one with the least room to spare.
  Json escolhido(nullptr);
  long double menor_folga = 0;
  for (const auto& [ponto, quantia] : d->lista) {
    const std::int64_t necessario = _somar_tamanhos(quantia, margem);
    std::uintmax_t livre = 0;
    try {
      livre = espaco_livre(ponto);
    } catch (const std::exception&) {
      continue;  // a disk that cannot be measured is let through by the check too
    }
    const bool suficiente = livre >= static_cast<std::uintmax_t>(necessario);
    // "app" is what the app itself takes there, "margem" the room the
    // program keeps free on top: a small app must not read as needing the
    // whole margin.
    Json demanda = Json{{"pasta", ponto},   {"necessario", necessario}, {"livre", livre},
                        {"suficiente", suficiente}, {"app", quantia}, {"margem", margem}};
    if (!suficiente) return demanda;
    const long double folga = static_cast<long double>(livre) - static_cast<long double>(necessario);
    if (escolhido.is_null() || folga < menor_folga) {
      menor_folga = folga;
      escolhido = std::move(demanda);
    }
  }
  return escolhido;
}

void _conferir_espaco_do_pacote(const Json& app, std::int64_t declarado) {
  if (declarado <= 0) return;
  std::optional<std::string> ponto;
  try {
    ponto = _volume(config::temp_dir());
  } catch (const std::system_error&) {
    return;
  }
  if (!ponto) return;
  // The catalog's figure was checked before the download; the archive may
  // declare far more than the catalog said, and its own figure is what the
  // extraction writes (no entry may write more). A quarter on top keeps the
  // disk from being filled to the brim; the fixed 100 MiB floor of the first
  // check is not repeated, since the package is already on the disk.
  conferir_demanda(app, *ponto, declarado, declarado / 4);
}

namespace {

// The size of one entry as its directory declares it, held within int64.
std::int64_t tamanho_da_entrada(const zip_stat_t& st) {
  if ((st.valid & ZIP_STAT_SIZE) == 0) return 0;
  constexpr auto maximo = static_cast<zip_uint64_t>(std::numeric_limits<std::int64_t>::max());
  return st.size > maximo ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(st.size);
}

void abrir_zip(Zip& zip, const fs::path& arquivo) {
  int codigo = 0;
  // libzip takes the name in UTF-8 on every system.
  zip.z = zip_open(plataforma::texto_do_caminho(arquivo).c_str(), ZIP_RDONLY, &codigo);
  if (zip.z == nullptr) falha_ao_abrir(arquivo, codigo);
}

// Every component between `raiz` and `alvo` must be a folder where one
// exists, and `alvo` itself what the entry says it is: a package that holds
// a file and a folder of one name has no sound extraction.
bool caminho_coerente(const fs::path& raiz, const fs::path& alvo, bool e_pasta) {
  const fs::path relativo = alvo.lexically_relative(raiz);
  fs::path atual = raiz;
  std::vector<fs::path> partes(relativo.begin(), relativo.end());
  for (std::size_t i = 0; i < partes.size(); ++i) {
    if (partes[i].empty() || partes[i] == ".") continue;
    atual /= partes[i];
    std::error_code erro;
    const fs::file_status estado = fs::symlink_status(atual, erro);
    if (!fs::exists(estado)) return true;  // nothing further down exists yet
    const bool ultimo = i + 1 == partes.size();
    if (!ultimo || e_pasta) {
      if (!fs::is_directory(estado)) return false;
    } else if (fs::is_directory(estado)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::int64_t _tamanho_declarado(const fs::path& arquivo) {
  Zip zip;
  abrir_zip(zip, arquivo);
  const zip_int64_t quantas = zip_get_num_entries(zip.z, 0);
  std::int64_t soma = 0;
  for (zip_int64_t i = 0; i < quantas; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.z, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      throw PacoteInvalido(std::string("entrada ilegivel: ") + zip_strerror(zip.z));
    }
    soma = _somar_tamanhos(soma, tamanho_da_entrada(st));
  }
  return soma;
}

void _extrair_zip(const fs::path& arquivo, const fs::path& destino, Progresso& prog) {
  prog.definir_etapa(ETAPA_EXTRAINDO);
  const fs::path raiz = fs::weakly_canonical(fs::absolute(destino));
  const PastaDeTrabalho trabalho(raiz);

  Zip zip;
  abrir_zip(zip, arquivo);

  const zip_int64_t quantas = zip_get_num_entries(zip.z, 0);
  struct Entrada {
    std::string nome;
    std::int64_t tamanho;
  };
  std::vector<Entrada> entradas;
  entradas.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(0, quantas)));
  std::int64_t soma = 0;
  for (zip_int64_t i = 0; i < quantas; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.z, static_cast<zip_uint64_t>(i), 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
      throw PacoteInvalido(std::string("entrada ilegivel: ") + zip_strerror(zip.z));
    }
    const std::int64_t tamanho = tamanho_da_entrada(st);
    entradas.push_back({st.name, tamanho});
    soma = _somar_tamanhos(soma, tamanho);
  }
  prog.total = soma > 0 ? soma : 1;
  prog.feito = 0;

  std::vector<char> bloco(BLOCO);
  for (std::size_t i = 0; i < entradas.size(); ++i) {
    _checar_cancelamento();
    const Entrada& entrada = entradas[i];
    // Checked before anything of the entry is written: a name that climbs
    // out (".."), an absolute name, or one that only shares the work folder's
    // prefix stops the whole extraction.
    const fs::path alvo = fs::weakly_canonical(raiz / plataforma::caminho_do_texto(entrada.nome));
    if (!_dentro_de(raiz, alvo)) throw ZavudivError(MSG_CAMINHOS_INVALIDOS);

    const bool e_pasta = !entrada.nome.empty() && entrada.nome.back() == '/';
    zip_uint8_t sistema = 0;
    zip_uint32_t atributos = 0;
    unsigned modo = 0;
    if (zip_file_get_external_attributes(zip.z, i, 0, &sistema, &atributos) == 0 && sistema == ZIP_OPSYS_UNIX) {
      modo = atributos >> 16;
    }

    if (!caminho_coerente(raiz, alvo, e_pasta)) throw ZavudivError(MSG_CAMINHOS_INVALIDOS);

    if (e_pasta || alvo == raiz) {
      trabalho.criar(alvo);
    } else {
      trabalho.criar(alvo.parent_path());
      zip_file_t* lido = zip_fopen_index(zip.z, i, 0);
      if (lido == nullptr) throw PacoteInvalido(std::string("entrada ilegivel: ") + zip_strerror(zip.z));
      std::unique_ptr<zip_file_t, decltype(&zip_fclose)> guarda(lido, zip_fclose);
      // A symbolic link is written as a regular file holding its text: the
      // package must never plant a link that points out of the app folder.
      Arquivo saida = criar(alvo);
      std::int64_t escritos = 0;
      for (;;) {
        const zip_int64_t n = zip_fread(lido, bloco.data(), bloco.size());
        if (n < 0) throw PacoteInvalido(std::string("entrada corrompida: ") + zip_file_strerror(lido));
        if (n == 0) break;
        // The space check trusted the declared sizes: an entry that yields
        // more (a zip bomb) stops here, before it can fill the disk.
        escritos = _somar_tamanhos(escritos, n);
        if (escritos > entrada.tamanho) {
          throw PacoteInvalido(fmt("a entrada %s passa do tamanho declarado (%lld bytes)", entrada.nome.c_str(),
                                   static_cast<long long>(entrada.tamanho)));
        }
        gravar(saida, alvo, bloco.data(), static_cast<std::size_t>(n));
      }
      fechar(saida, alvo);
      const unsigned tipo = modo & TIPO_UNIX;
      if (tipo == ARQUIVO_UNIX || tipo == 0) dar_execucao(alvo, modo);
    }
    prog.feito += entrada.tamanho;
    if (i % ENTRADAS_POR_PAUSA == ENTRADAS_POR_PAUSA - 1) pausar();
  }
}

void _copiar_pasta(const fs::path& origem, const fs::path& destino, Progresso& prog) {
  std::error_code erro;
  if (!fs::is_directory(origem, erro)) throw ZavudivError(MSG_PASTA_NAO_ENCONTRADA);

  struct Item {
    fs::path caminho;
    std::int64_t tamanho;
  };
  std::vector<Item> itens;
  std::int64_t soma = 0;
  for (auto it = fs::recursive_directory_iterator(origem); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;  // folders only come with their files
    const auto tamanho = static_cast<std::int64_t>(it->file_size());
    itens.push_back({it->path(), tamanho});
    soma += tamanho;
  }
  prog.total = soma;
  prog.feito = 0;
  prog.definir_etapa(ETAPA_BAIXANDO);

  const PastaDeTrabalho trabalho(destino);
  std::vector<char> bloco(BLOCO);
  for (const Item& item : itens) {
    _checar_cancelamento();
    const fs::path alvo = destino / item.caminho.lexically_relative(origem);
    trabalho.criar(alvo.parent_path());
    std::ifstream entrada(item.caminho, std::ios::binary);
    if (!entrada) falha_de_arquivo("abrir", item.caminho, errno != 0 ? errno : EACCES);
    Arquivo saida = criar(alvo);
    for (;;) {
      _checar_cancelamento();
      entrada.read(bloco.data(), static_cast<std::streamsize>(bloco.size()));
      const std::streamsize lidos = entrada.gcount();
      if (lidos <= 0) break;
      gravar(saida, alvo, bloco.data(), static_cast<std::size_t>(lidos));
      prog.feito += lidos;
    }
    if (entrada.bad()) falha_de_arquivo("ler", item.caminho, errno != 0 ? errno : EIO);
    fechar(saida, alvo);
    // Programs must stay runnable after the copy.
    dar_execucao(alvo, static_cast<unsigned>(fs::status(item.caminho).permissions()));
  }
}

}  // namespace zavudiv::instalador
