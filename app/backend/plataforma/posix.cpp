// Linux and macOS implementation of the platform layer.
#include "plataforma/plataforma.h"
#include "plataforma/processos.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <openssl/rand.h>

namespace zavudiv::plataforma {

namespace {

std::mutex trava_injetor;
InjetorDeFalhas injetor_atual;

int falha_injetada(std::string_view operacao, const fs::path& caminho) {
  std::lock_guard<std::mutex> guarda(trava_injetor);
  if (!injetor_atual) return 0;
  return injetor_atual(operacao, caminho);
}

[[noreturn]] void falhar(const char* o_que, const fs::path& caminho, int erro) {
  throw fs::filesystem_error(o_que, caminho, std::error_code(erro, std::generic_category()));
}

// Written by the signal handler, read by the idle loop: whichever thread the
// signal lands on, the waiting thread wakes at once.
int tubo_de_sinal[2] = {-1, -1};

extern "C" void ao_interromper(int) {
  const char c = 1;
  if (tubo_de_sinal[1] >= 0) {
    ssize_t ignorado = ::write(tubo_de_sinal[1], &c, 1);
    (void)ignorado;
  }
}

}  // namespace

const char* identificador() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

bool e_windows() { return false; }

bool e_macos() {
#if defined(__APPLE__)
  return true;
#else
  return false;
#endif
}

const char* exemplo_de_pasta_completa() {
#if defined(__APPLE__)
  return "/Volumes/Dados/Zavudiv";
#else
  return "/mnt/dados/Zavudiv";
#endif
}

const char* onde_remover_programas() {
#if defined(__APPLE__)
  return "Finder, levando-o da pasta Aplicativos para o Lixo";
#else
  return "gerenciador de pacotes do sistema";
#endif
}

std::optional<std::string> variavel(const char* nome) {
  const char* valor = std::getenv(nome);
  if (valor == nullptr) return std::nullopt;
  return std::string(valor);
}

fs::path pasta_pessoal() {
  if (auto home = variavel("HOME"); home && !home->empty()) return fs::path(*home);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return fs::path(pw->pw_dir);
  }
  return fs::path("/");
}

fs::path pasta_de_configuracao() {
  if (auto xdg = variavel("XDG_CONFIG_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg);
  }
  return pasta_pessoal() / ".config";
}

fs::path pasta_do_executavel() {
  std::error_code erro;
  fs::path exe = fs::read_symlink("/proc/self/exe", erro);
  if (erro) return fs::current_path(erro);
  return exe.parent_path();
}

std::uintmax_t espaco_livre(const fs::path& pasta) {
  struct statvfs info {};
  if (statvfs(pasta.c_str(), &info) != 0) falhar("statvfs", pasta, errno);
  return static_cast<std::uintmax_t>(info.f_bavail) * static_cast<std::uintmax_t>(info.f_frsize);
}

// The openers start through the same clean spawn as apps: an opener that
// inherited the request's socket would hold it open (and the browser it
// starts after it), and one that inherited the ignored SIGPIPE would pass
// that on to everything it runs.
//
// Neither opener takes "--" before its argument (xdg-open refuses it as an
// unknown option), so nothing that could read as an option ever reaches
// them: the browser gets only addresses that begin with "http://" or
// "https://", the file manager only absolute paths.
bool abrir_no_navegador(const std::string& endereco) {
  if (!endereco_web(endereco)) return false;
  return iniciar_auxiliar({e_macos() ? "open" : "xdg-open", endereco});
}

bool abrir_pasta_no_gerenciador(const fs::path& pasta) {
  std::error_code erro;
  const fs::path absoluta = fs::absolute(pasta, erro);
  if (erro || pasta.empty() || !absoluta.is_absolute()) return false;
  return iniciar_auxiliar({e_macos() ? "open" : "xdg-open", absoluta.string()});
}

bool mostrar_arquivo_no_gerenciador(const fs::path& arquivo) {
  return abrir_pasta_no_gerenciador(arquivo.parent_path());
}

namespace {

// Writes `conteudo` to the open file `fd` named `temporario`, flushes it and
// renames it over `alvo`; the temporary file is gone on any failure.
void concluir_gravacao(int fd, const fs::path& temporario, const fs::path& alvo, std::string_view conteudo) {
  auto desistir = [&](const char* o_que, int erro) {
    ::close(fd);
    ::unlink(temporario.c_str());
    falhar(o_que, alvo, erro);
  };
  const char* dados = conteudo.data();
  std::size_t faltam = conteudo.size();
  while (faltam > 0) {
    if (int e = falha_injetada("escrever", alvo); e != 0) desistir("write", e);
    ssize_t n = ::write(fd, dados, faltam);
    if (n < 0) {
      if (errno == EINTR) continue;
      desistir("write", errno);
    }
    dados += n;
    faltam -= static_cast<std::size_t>(n);
  }
  if (int e = falha_injetada("fsync", alvo); e != 0) desistir("fsync", e);
  if (::fsync(fd) != 0) desistir("fsync", errno);
  if (::close(fd) != 0) {
    int erro = errno;
    ::unlink(temporario.c_str());
    falhar("close", alvo, erro);
  }
  int e = falha_injetada("renomear", alvo);
  if (e == 0 && ::rename(temporario.c_str(), alvo.c_str()) != 0) e = errno;
  if (e != 0) {
    ::unlink(temporario.c_str());
    falhar("rename", alvo, e);
  }
}

}  // namespace

void gravar_arquivo_atomico(const fs::path& alvo, std::string_view conteudo) {
  fs::path pasta = alvo.parent_path();
  if (pasta.empty()) pasta = ".";
  // mkstemps gives a name that no other writer in this folder can share.
  std::string modelo = (pasta / (alvo.filename().string() + ".XXXXXX.tmp")).string();
  std::vector<char> nome(modelo.begin(), modelo.end());
  nome.push_back('\0');
  if (int e = falha_injetada("abrir", alvo); e != 0) falhar("abrir", alvo, e);
  int fd = mkstemps(nome.data(), 4);
  if (fd < 0) falhar("mkstemps", alvo, errno);
  // State files hold the session and the user's choices: only the user
  // reads them, whatever the umask says.
  ::fchmod(fd, 0600);
  concluir_gravacao(fd, fs::path(nome.data()), alvo, conteudo);
}

void gravar_arquivo_atomico(const fs::path& alvo, std::string_view conteudo, const fs::path& temporario) {
  if (int e = falha_injetada("abrir", alvo); e != 0) falhar("abrir", alvo, e);
  // O_NOFOLLOW: a link planted under the temporary name must not redirect
  // the write elsewhere.
  int fd = ::open(temporario.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) falhar("open", temporario, errno);
  // A leftover of an older run keeps its mode through O_TRUNC.
  ::fchmod(fd, 0600);
  concluir_gravacao(fd, temporario, alvo, conteudo);
}

int _falha_injetada(std::string_view operacao, const fs::path& caminho) {
  return falha_injetada(operacao, caminho);
}

void definir_injetor_de_falhas(InjetorDeFalhas injetor) {
  std::lock_guard<std::mutex> guarda(trava_injetor);
  injetor_atual = std::move(injetor);
}

void bytes_aleatorios(unsigned char* buffer, std::size_t tamanho) {
  if (RAND_bytes(buffer, static_cast<int>(tamanho)) != 1) {
    throw std::runtime_error("fonte aleatoria segura indisponivel");
  }
}

void preparar_interrupcao() {
  if (tubo_de_sinal[0] < 0 && ::pipe2(tubo_de_sinal, O_CLOEXEC | O_NONBLOCK) != 0) {
    tubo_de_sinal[0] = tubo_de_sinal[1] = -1;
  }
  struct sigaction acao {};
  acao.sa_handler = ao_interromper;
  sigemptyset(&acao.sa_mask);
  sigaction(SIGINT, &acao, nullptr);
  sigaction(SIGTERM, &acao, nullptr);
}

void esperar_interrupcao() {
  preparar_interrupcao();
  // Idle one second at a time until an interrupt arrives.
  while (true) {
    pollfd p{tubo_de_sinal[0], POLLIN, 0};
    int r = ::poll(&p, tubo_de_sinal[0] >= 0 ? 1 : 0, 1000);
    if (r > 0) return;
  }
}

void interromper() { ao_interromper(0); }

}  // namespace zavudiv::plataforma
