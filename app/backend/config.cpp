#include "config.h"

#include <cctype>
#include <system_error>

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
  const fs::path fontes = fs::path(texto).lexically_normal();
  if (!fontes.is_absolute() || !tem_interface(fontes)) return {};
  return fontes;
}

// Found once: the layout cannot change under a running program.
const Recursos& recursos() {
  static const Recursos achados = _achar_recursos(plataforma::pasta_do_executavel());
  return achados;
}

}  // namespace

Recursos _achar_recursos(const fs::path& pasta_do_executavel) {
  Recursos r;
  fs::path exe = pasta_do_executavel.lexically_normal();
  if (!exe.has_filename() && exe.has_relative_path()) exe = exe.parent_path();  // "a/b/" is "a/b"
  if (exe.empty()) return r;

  // Installed: the executable's real folder sits beside share/ and lib/.
  // The path comes from the executable itself, so the tree can live under
  // any prefix and be moved whole.
  const fs::path prefixo = exe.parent_path();
  if (prefixo != exe && tem_interface(prefixo / RECURSOS_INSTALADOS)) {
    r.raiz = prefixo / RECURSOS_INSTALADOS;
    r.modulos = prefixo / MODULOS_INSTALADOS / SUBPASTA_DOS_MODULOS;
    r.empacotado = true;
    return r;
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

}  // namespace

fs::path raiz() { return recursos().raiz; }

fs::path pasta_dos_modulos() { return recursos().modulos; }

bool _empacotado() { return recursos().empacotado; }

fs::path frontend_dir() { return raiz() / "app" / "frontend"; }

fs::path dados_dir() {
  fs::path base;
  if (auto local = plataforma::variavel("LOCALAPPDATA"); local && !local->empty()) {
    base = fs::path(*local) / APP_NOME;
  } else if (plataforma::e_macos()) {
    base = plataforma::pasta_pessoal() / "Library" / "Application Support" / APP_NOME;
  } else {
    base = plataforma::pasta_pessoal() / ".zavudiv";
  }
  return criar(base);
}

fs::path raiz_instalacao() {
  std::string escolhida = pasta_escolhida();
  if (!escolhida.empty() && consegue_criar(escolhida)) return fs::path(escolhida);
  return dados_dir();
}

fs::path apps_dir() { return criar(raiz_instalacao() / "apps"); }

fs::path temp_dir() { return criar(raiz_instalacao() / "temp"); }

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

Json _ler_json(const fs::path& caminho, const Json& padrao) {
  std::string texto;
  if (!plataforma::ler_arquivo(caminho, texto)) return padrao;
  // The parser rejects bytes that are not UTF-8 inside strings; everything
  // else that is not JSON is rejected by the grammar itself.
  Json valor = ler_json(texto, /*permitir_excecoes=*/false);
  if (valor.is_discarded()) return padrao;
  return valor;
}

std::string _texto_json(const Json& dados) {
  return dados.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
}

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
    bool existe = fs::exists(fs::path(caminho), erro_existe);
    if (existe || erro_existe) mantidos[it.key()] = entrada;
  }
  return mantidos;
}

void gravar_registro(const Json& dados) { _gravar_json(registro_path(), dados); }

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
