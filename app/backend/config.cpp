#include "config.h"
#include "config_protecao.h"

#include <cctype>
#include <mutex>
#include <system_error>

#include <optional>

#include "plataforma/arquivos.h"
#include "plataforma/caminho.h"
#include "plataforma/leitura.h"
#include "plataforma/plataforma.h"

namespace zavudiv::config {

namespace {

// The window module sits one folder below lib/zavudiv: a library straight
// under lib/<name>/ makes packaging tools add ldconfig calls to the package,
// which a private module opened by its path does not need.
constexpr const char* SUBPASTA_DOS_MODULOS = "modulos";

bool tem_interface(const fs::path& pasta) {
  std::error_code erro;
  return fs::is_directory(pasta / "app" / "frontend", erro);
}

// The source folder named by a build folder's marker, or empty when `pasta`
// has no marker or it names no source tree.
fs::path fontes_do_build(const fs::path& pasta) {
  std::string texto;
  if (!plataforma::ler_arquivo(pasta / MARCA_DO_BUILD, texto)) return {};
  while (!texto.empty() && std::isspace(static_cast<unsigned char>(texto.back()))) texto.pop_back();
  if (texto.empty()) return {};
  const fs::path fontes = plataforma::caminho_do_texto(texto).lexically_normal();
  if (!fontes.is_absolute() || !tem_interface(fontes)) return {};
  return fontes;
}

std::vector<std::string>& recusas_achadas() {
  static auto* recusas = new std::vector<std::string>();
  return *recusas;
}

// Found once: the layout cannot change under a running program.
const Recursos& recursos() {
  static const Recursos achados = _achar_recursos(plataforma::pasta_do_executavel(), &recusas_achadas());
  return achados;
}

}  // namespace

Recursos _achar_recursos(const fs::path& pasta_do_executavel) { return _achar_recursos(pasta_do_executavel, nullptr); }

Recursos _achar_recursos(const fs::path& pasta_do_executavel, std::vector<std::string>* recusas) {
  auto recusar = [recusas](std::string motivo) {
    if (recusas != nullptr) recusas->push_back(std::move(motivo));
  };
  Recursos r;
  fs::path exe = pasta_do_executavel.lexically_normal();
  if (!exe.has_filename() && exe.has_relative_path()) exe = exe.parent_path();  // "a/b/" is "a/b"
  if (exe.empty()) return r;

  // Installed: the executable's real folder sits beside share/ and lib/.
  // The path comes from the executable itself, so the tree can live under
  // any prefix and be moved whole. A page or a module that another account
  // could have put there would run as this user: such a tree is passed over.
  const fs::path prefixo = exe.parent_path();
  if (prefixo != exe && tem_interface(prefixo / RECURSOS_INSTALADOS)) {
    const fs::path raiz = prefixo / RECURSOS_INSTALADOS;
    if (const auto motivo = alteravel_ate(raiz / "app" / "frontend", prefixo)) {
      recusar("recursos em " + plataforma::texto_do_caminho(raiz) + " recusados: " + *motivo);
    } else {
      r.raiz = raiz;
      r.empacotado = true;
      const fs::path modulos = prefixo / MODULOS_INSTALADOS / SUBPASTA_DOS_MODULOS;
      if (const auto motivo_modulo = alteravel_ate(modulos, prefixo)) {
        recusar("modulo de janela em " + plataforma::texto_do_caminho(modulos) + " recusado: " + *motivo_modulo);
      } else {
        r.modulos = modulos;
      }
      return r;
    }
  }

  // A build folder: the executable lives in it (tests and benchmarks one or
  // two folders deeper) and the marker beside the build's own outputs names
  // the source tree. The module is built into that same folder.
  for (fs::path p = exe;; p = p.parent_path()) {
    if (fs::path fontes = fontes_do_build(p); !fontes.empty()) {
      r.raiz = fontes;
      r.modulos = p;
      return r;
    }
    if (p == p.parent_path() || p.empty()) break;
  }

  // A build without its marker, inside the source tree.
  for (fs::path p = exe;; p = p.parent_path()) {
    if (tem_interface(p)) {
      r.raiz = p;
      r.modulos = exe;
      return r;
    }
    if (p == p.parent_path() || p.empty()) break;
  }

  r.raiz = exe;
  r.modulos = exe;
  return r;
}

std::optional<std::string> alteravel_ate(const fs::path& alvo, const fs::path& prefixo) {
  const fs::path fim = prefixo.lexically_normal();
  for (fs::path p = alvo.lexically_normal();; p = p.parent_path()) {
    if (const auto motivo = plataforma::alteravel_por_outros(p)) return plataforma::texto_do_caminho(p) + ": " + *motivo;
    if (p == fim || p == p.parent_path() || p.empty()) break;
  }
  return std::nullopt;
}

const std::vector<std::string>& recusas_dos_recursos() {
  recursos();
  return recusas_achadas();
}

namespace {

fs::path criar(const fs::path& pasta) {
  fs::create_directories(pasta);
  return pasta;
}

// The chosen install root from the preferences, or empty when none is chosen.
std::string pasta_escolhida() {
  Json prefs = ler_preferencias();
  auto it = prefs.find("pasta_apps");
  if (it == prefs.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool consegue_criar(const fs::path& pasta) {
  std::error_code erro;
  fs::create_directories(pasta, erro);
  return !erro;
}

// One read-modify-write of the registry at a time in this process: an
// install and a removal that both read, change and write the whole file
// would otherwise lose one of the two changes.
std::mutex trava_do_registro;

// The folder of the app a record points into: the nearest folder above
// "caminho" that carries the app's id as its name.
std::optional<fs::path> pasta_do_registro(const std::string& app_id, const fs::path& caminho) {
  for (fs::path p = caminho.parent_path(); p.has_relative_path(); p = p.parent_path()) {
    if (p.filename() == app_id) return p;
  }
  return std::nullopt;
}

// A record is forgotten on a write only when its app's folder is there and
// its executable is not (deleted by hand). When the folder itself is missing
// the disk that holds it may simply be away (an empty mount point looks just
// like a deleted folder), and the record must outlive that.
bool esquecivel(const std::string& app_id, const Json& entrada) {
  if (!entrada.is_object()) return false;
  auto c = entrada.find("caminho");
  if (c == entrada.end() || !c->is_string() || c->get_ref<const std::string&>().empty()) return false;
  const fs::path caminho = plataforma::caminho_do_texto(c->get<std::string>());
  std::error_code erro;
  if (fs::exists(caminho, erro) || erro) return false;
  const auto pasta = pasta_do_registro(app_id, caminho);
  if (!pasta) return false;
  return fs::is_directory(*pasta, erro) && !erro;
}

}  // namespace

fs::path raiz() { return recursos().raiz; }

fs::path pasta_dos_modulos() { return recursos().modulos; }

bool _empacotado() { return recursos().empacotado; }

fs::path frontend_dir() { return raiz() / "app" / "frontend"; }

fs::path dados_dir() {
  fs::path base;
  if (auto local = plataforma::variavel("LOCALAPPDATA"); local && !local->empty()) {
    base = plataforma::caminho_do_texto(*local) / APP_NOME;
  } else if (plataforma::e_macos()) {
    base = plataforma::pasta_pessoal() / "Library" / "Application Support" / APP_NOME;
  } else {
    base = plataforma::pasta_pessoal() / ".zavudiv";
  }
  if (base.has_parent_path()) fs::create_directories(base.parent_path());
  if (fs::create_directory(base)) {
    // The folder holds the session and the registry: when the program makes
    // it, nobody else on the machine may look inside.
    std::error_code erro;
    fs::permissions(base, fs::perms::owner_all, fs::perm_options::replace, erro);
  }
  return base;
}

fs::path raiz_instalacao() {
  const std::string escolhida = pasta_escolhida();
  if (escolhida.empty()) return dados_dir();
  const fs::path pasta = plataforma::caminho_do_texto(escolhida);
  if (consegue_criar(pasta)) return pasta;
  return dados_dir();
}

fs::path apps_dir() { return criar(raiz_instalacao() / "apps"); }

fs::path temp_dir() { return criar(raiz_instalacao() / "temp"); }

void conferir_raiz_protegida(const fs::path& raiz) {
  for (const fs::path& pasta : {raiz, raiz / "apps", raiz / "temp"}) {
    if (const auto motivo = plataforma::alteravel_por_outros(pasta)) {
      std::string mensagem = MSG_PASTA_EXPOSTA;
      std::size_t pos = 0;
      for (const std::string& valor : {plataforma::texto_do_caminho(pasta), *motivo}) {
        pos = mensagem.find("%s", pos);
        mensagem.replace(pos, 2, valor);
        pos += valor.size();
      }
      throw ZavudivError(mensagem);
    }
  }
}

void conferir_raiz_protegida() {
  const fs::path raiz = raiz_instalacao();
  criar(raiz / "apps");
  criar(raiz / "temp");
  conferir_raiz_protegida(raiz);
}

bool id_seguro(const std::string& app_id) {
  if (app_id.empty() || app_id == "." || app_id == "..") return false;
  for (char c : app_id) {
    if (c == '/' || c == '\\' || c == '\0' || c == ':') return false;
  }
  return true;
}

fs::path dir_do_app(const std::string& app_id) {
  // The id comes from the server and names a folder that is later deleted
  // whole; it must never climb out of the apps folder.
  if (!id_seguro(app_id)) throw ZavudivError(MSG_APP_NAO_ENCONTRADO);
  return apps_dir() / app_id;
}

fs::path preferencias_path() { return dados_dir() / "preferencias.json"; }

Json ler_preferencias() {
  Json prefs = _ler_json(preferencias_path(), Json::object());
  if (!prefs.is_object()) return Json::object();
  return prefs;
}

std::int64_t limite_de_download_kbps() {
  const Json prefs = ler_preferencias();
  const auto it = prefs.find(PREF_LIMITE_DOWNLOAD);
  if (it == prefs.end() || !it->is_number_integer()) return 0;
  // An unsigned above the signed range is no valid cap either.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(LIMITE_DOWNLOAD_MAXIMO)) return 0;
  const std::int64_t kb = it->get<std::int64_t>();
  return kb > 0 && kb <= LIMITE_DOWNLOAD_MAXIMO ? kb : 0;
}

Json _ler_json(const fs::path& caminho, const Json& padrao) {
  std::string texto;
  if (!plataforma::ler_arquivo(caminho, texto)) return padrao;
  // The parser rejects bytes that are not UTF-8 inside strings; everything
  // else that is not JSON is rejected by the grammar itself.
  Json valor = ler_json(texto, /*permitir_excecoes=*/false);
  if (valor.is_discarded()) return padrao;
  return restaurar_guardado(std::move(valor));
}

std::string _texto_json(const Json& dados) { return texto_guardado(dados, 2); }

void _gravar_json(const fs::path& caminho, const Json& dados) {
  if (caminho.has_parent_path()) fs::create_directories(caminho.parent_path());
  std::string texto;
  try {
    texto = _texto_json(dados);
  } catch (const Json::exception& e) {
    // Text that is not UTF-8 cannot be stored; nothing is written.
    throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence), e.what());
  }
  plataforma::gravar_arquivo_atomico(caminho, texto);
}

fs::path registro_path() { return dados_dir() / "instalados.json"; }
fs::path registro_trava_path() { return dados_dir() / "instalados.trava"; }

Json ler_registro() {
  Json registro = _ler_json(registro_path(), Json::object());
  if (!registro.is_object()) return Json::object();

  // While the chosen disk is away, keep every record so that a later write
  // does not forget the apps that live there.
  std::string escolhida = pasta_escolhida();
  if (!escolhida.empty() && !consegue_criar(escolhida)) return registro;

  fs::path apps;
  try {
    apps = apps_dir();
  } catch (const std::system_error&) {
    return registro;
  }
  std::error_code erro;
  if (!fs::is_directory(apps, erro)) return registro;

  Json mantidos = Json::object();
  for (auto it = registro.begin(); it != registro.end(); ++it) {
    const Json& entrada = it.value();
    std::string caminho;
    if (entrada.is_object()) {
      auto c = entrada.find("caminho");
      if (c != entrada.end() && c->is_string()) caminho = c->get<std::string>();
    }
    if (caminho.empty()) {
      mantidos[it.key()] = entrada;
      continue;
    }
    std::error_code erro_existe;
    bool existe = fs::exists(plataforma::caminho_do_texto(caminho), erro_existe);
    if (existe || erro_existe) mantidos[it.key()] = entrada;
  }
  return mantidos;
}

void gravar_registro(const Json& dados) {
  std::lock_guard<std::mutex> guarda(trava_do_registro);
  plataforma::TravaDeArquivo trava_entre_programas(registro_trava_path());
  _gravar_json(registro_path(), dados);
}

void alterar_registro(const std::function<void(Json&)>& mudar) {
  std::lock_guard<std::mutex> guarda(trava_do_registro);
  // The mutex orders this program's threads; the file lock orders programs,
  // so that a second process can never lose a record either.
  plataforma::TravaDeArquivo trava_entre_programas(registro_trava_path());
  Json registro = _ler_json(registro_path(), Json::object());
  if (!registro.is_object()) registro = Json::object();
  Json mantidos = Json::object();
  for (auto it = registro.begin(); it != registro.end(); ++it) {
    if (!esquecivel(it.key(), it.value())) mantidos[it.key()] = it.value();
  }
  mudar(mantidos);
  _gravar_json(registro_path(), mantidos);
}

bool _arquivo_temporario_de_estado(const std::string& nome) {
  if (nome == "preferencias.tmp") return true;
  // "<name>.json.XXXXXX.tmp": the unique name of an atomic write.
  const std::string meio = ".json.";
  const std::string fim = ".tmp";
  if (nome.size() < meio.size() + 6 + fim.size() + 1) return false;
  if (nome.compare(nome.size() - fim.size(), fim.size(), fim) != 0) return false;
  const std::size_t sufixo = nome.size() - fim.size() - 6;
  if (nome.compare(sufixo - meio.size(), meio.size(), meio) != 0) return false;
  for (std::size_t i = sufixo; i < sufixo + 6; ++i) {
    const char c = nome[i];
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

int limpar_temporarios_de_estado(fs::file_time_type antes_de) {
  int apagados = 0;
  std::error_code erro;
  const fs::path pasta = dados_dir();
  for (fs::directory_iterator it(pasta, erro), fim; !erro && it != fim; it.increment(erro)) {
    std::error_code e;
    if (!it->is_regular_file(e) || e) continue;
    if (!_arquivo_temporario_de_estado(it->path().filename().string())) continue;
    const auto quando = fs::last_write_time(it->path(), e);
    if (e || quando >= antes_de) continue;  // a write of this run may still be on its way
    if (fs::remove(it->path(), e)) ++apagados;
  }
  return apagados;
}

fs::path sessao_path() { return dados_dir() / "sessao.json"; }

Json ler_sessao() {
  Json sessao = _ler_json(sessao_path(), Json::object());
  if (!sessao.is_object()) return Json::object();
  return sessao;
}

void gravar_sessao(const Json& dados) { _gravar_json(sessao_path(), dados); }

void limpar_sessao() {
  std::error_code erro;
  fs::remove(sessao_path(), erro);
  if (erro && erro != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error("remove", sessao_path(), erro);
  }
}

}  // namespace config
