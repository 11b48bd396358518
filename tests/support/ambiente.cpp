#include "support/ambiente.h"

#include <stdlib.h>
#ifdef _WIN32
#include <winsock2.h>  // before windows.h, as the HTTP library wants
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#endif

#include <fstream>
#include <sstream>
#include <vector>

#include "auth_client.h"
#include "catalogo.h"
#include "plataforma/caminho.h"
#include "plataforma/plataforma.h"
#include "registro_log.h"
#include "relogio.h"
#include "support/servidores.h"

namespace zavudiv::teste {

#ifdef _WIN32
void abrir_a_todos(const fs::path& caminho) {
  std::wstring nome = caminho.wstring();
  PACL antiga = nullptr;
  PSECURITY_DESCRIPTOR descritor = nullptr;
  if (GetNamedSecurityInfoW(nome.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &antiga,
                            nullptr, &descritor) != ERROR_SUCCESS) {
    throw std::runtime_error("GetNamedSecurityInfoW falhou em " + caminho.string());
  }
  BYTE todos[SECURITY_MAX_SID_SIZE];
  DWORD tamanho = sizeof todos;
  CreateWellKnownSid(WinWorldSid, nullptr, todos, &tamanho);
  EXPLICIT_ACCESS_W direito{};
  direito.grfAccessPermissions = FILE_ALL_ACCESS;
  direito.grfAccessMode = GRANT_ACCESS;
  direito.grfInheritance = NO_INHERITANCE;
  BuildTrusteeWithSidW(&direito.Trustee, todos);
  PACL nova = nullptr;
  const DWORD r = SetEntriesInAclW(1, &direito, antiga, &nova);
  LocalFree(descritor);
  if (r != ERROR_SUCCESS) throw std::runtime_error("SetEntriesInAclW falhou em " + caminho.string());
  const DWORD gravado =
      SetNamedSecurityInfoW(nome.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nova, nullptr);
  LocalFree(nova);
  if (gravado != ERROR_SUCCESS) throw std::runtime_error("SetNamedSecurityInfoW falhou em " + caminho.string());
}

std::string sem_links_simbolicos() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr) {
    return "Wine makes a Unix symbolic link, which it follows even where the link itself is opened";
  }
  const fs::path pasta = pasta_unica("zavudiv-link");
  std::error_code erro;
  fs::create_symlink(pasta / "alvo", pasta / "link", erro);
  fs::remove_all(pasta);
  return erro ? "this account may not make symbolic links: " + erro.message() : "";
}
#else
void abrir_a_todos(const fs::path& caminho) { fs::permissions(caminho, fs::perms::all, fs::perm_options::replace); }

std::string sem_links_simbolicos() { return ""; }
#endif

void envelhecer(const fs::path& caminho, std::chrono::seconds quanto) {
#ifdef _WIN32
  // FILETIME counts 100-nanosecond steps.
  FILETIME agora;
  GetSystemTimeAsFileTime(&agora);
  LARGE_INTEGER t;
  t.LowPart = agora.dwLowDateTime;
  t.HighPart = static_cast<LONG>(agora.dwHighDateTime);
  t.QuadPart -= static_cast<LONGLONG>(quanto.count()) * 10000000LL;  // a negative age is a time to come
  FILETIME quando;
  quando.dwLowDateTime = t.LowPart;
  quando.dwHighDateTime = static_cast<DWORD>(t.HighPart);
  HANDLE h = CreateFileW(caminho.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    throw fs::filesystem_error("envelhecer", caminho, std::error_code(static_cast<int>(GetLastError()), std::system_category()));
  }
  const BOOL ok = SetFileTime(h, nullptr, nullptr, &quando);
  const DWORD erro = GetLastError();
  CloseHandle(h);
  if (!ok) throw fs::filesystem_error("envelhecer", caminho, std::error_code(static_cast<int>(erro), std::system_category()));
#else
  fs::last_write_time(caminho, fs::file_time_type::clock::now() - quanto);
#endif
}

fs::path pasta_unica(const std::string& prefixo) {
  std::string modelo = (fs::temp_directory_path() / (prefixo + "-XXXXXX")).string();
  std::vector<char> nome(modelo.begin(), modelo.end());
  nome.push_back('\0');
  if (mkdtemp(nome.data()) == nullptr) throw std::runtime_error("mkdtemp falhou");
  return fs::path(nome.data());
}

void AmbienteTemporario::SetUp() {
  raiz_teste = pasta_unica("zavudiv-teste");
  // The data folder sits under a name outside ASCII, as it does for the many
  // users whose account name has an accent: every test that installs,
  // downloads or moves then goes through such paths.
  local = raiz_teste / plataforma::caminho_do_texto("Jo\xc3\xa3o \xe6\x97\xa5") / "local";
  fs::create_directories(local);
  fs::create_directories(raiz_teste / "home");
  setenv("LOCALAPPDATA", plataforma::texto_do_caminho(local).c_str(), 1);
  setenv("HOME", (raiz_teste / "home").string().c_str(), 1);
  // Windows takes the user's home from USERPROFILE before HOME.
  setenv("USERPROFILE", (raiz_teste / "home").string().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (raiz_teste / "home" / ".config").string().c_str(), 1);
  relogio::zerar();
  plataforma::definir_injetor_de_falhas(nullptr);
  registro_log::_reiniciar_para_testes();
}

void AmbienteTemporario::TearDown() {
  catalogo::_usar_catalogo_local({});
  catalogo::esquecer_memoria();
  unsetenv("ZAVUDIV_AUTH_URL");
  auth_client::_reler_url_base();
  plataforma::definir_injetor_de_falhas(nullptr);
  registro_log::_reiniciar_para_testes();
  relogio::zerar();
  std::error_code erro;
  // Folders a test made read-only must be writable again to be removed.
  for (auto it = fs::recursive_directory_iterator(raiz_teste, erro); !erro && it != fs::recursive_directory_iterator();
       it.increment(erro)) {
    std::error_code e2;
    if (it->is_directory(e2)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, e2);
  }
  fs::remove_all(raiz_teste, erro);
}

fs::path AmbienteTemporario::dados() const { return local / "Zavudiv"; }

void AmbienteTemporario::apontar_conta(const std::string& url) {
  setenv("ZAVUDIV_AUTH_URL", url.c_str(), 1);
  auth_client::_reler_url_base();
}

void AmbienteTemporario::sem_servidor_de_contas() {
  apontar_conta("http://127.0.0.1:" + std::to_string(porta_fechada()));
}

void AmbienteTemporario::usar_catalogo(const fs::path& caminho) {
  catalogo::_usar_catalogo_local(caminho);
  catalogo::esquecer_memoria();
}

std::set<std::string> conteudo_de(const fs::path& pasta) {
  std::set<std::string> nomes;
  std::error_code e;
  for (auto it = fs::recursive_directory_iterator(pasta, e); !e && it != fs::recursive_directory_iterator();
       it.increment(e)) {
    const std::u8string nome = it->path().lexically_relative(pasta).generic_u8string();
    nomes.insert(std::string(nome.begin(), nome.end()));
  }
  return nomes;
}

std::string ler_texto(const fs::path& caminho) {
  std::ifstream entrada(caminho, std::ios::binary);
  std::ostringstream s;
  s << entrada.rdbuf();
  return s.str();
}

void gravar_texto(const fs::path& caminho, const std::string& texto) {
  if (caminho.has_parent_path()) fs::create_directories(caminho.parent_path());
  std::ofstream saida(caminho, std::ios::binary | std::ios::trunc);
  saida << texto;
}

fs::path pasta_dos_binarios() {
  if (const char* d = std::getenv("ZAVUDIV_BIN_DIR"); d != nullptr && *d != '\0') return fs::path(d);
  return fs::path(ZAVUDIV_TEST_BINARY_DIR);
}

}  // namespace zavudiv::teste
