// One program per user on Linux and macOS: the flock guard in the data folder,
// the private channel a later start uses to reach the running program, the
// in-place relaunch, and file locks between processes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "plataforma/plataforma.h"

#if defined(__APPLE__)
#include <sys/ucred.h>
#endif

namespace zavudiv::plataforma {

namespace {

constexpr const char* ARQUIVO_DA_INSTANCIA = "zavudiv.instancia";
constexpr const char* ARQUIVO_DO_CANAL = "zavudiv.canal";
// The in-place relaunch hands the guard's descriptor over under this name.
constexpr const char* VARIAVEL_HERDADA = "ZAVUDIV_INSTANCIA_FD";
// Requests and answers are one short line each.
constexpr std::size_t MAXIMO_DO_PEDIDO = 512;
constexpr int MAXIMO_DE_ATENDIMENTOS = 4;

std::mutex trava_guarda;
int fd_guarda = -1;

std::atomic<int> atendimentos{0};

bool mesmo_arquivo(int fd, const fs::path& caminho) {
  struct stat a {}, b {};
  if (::fstat(fd, &a) != 0 || ::lstat(caminho.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && S_ISREG(a.st_mode);
}

// A descriptor handed over by the in-place relaunch: accepted only when it is
// the guard file of this very data folder and its lock is ours.
int guarda_herdada(const fs::path& arquivo) {
  const char* texto = std::getenv(VARIAVEL_HERDADA);
  if (texto == nullptr) return -1;
  char* fim = nullptr;
  const long fd = std::strtol(texto, &fim, 10);
  ::unsetenv(VARIAVEL_HERDADA);
  if (fim == texto || *fim != '\0' || fd < 3 || fd > 1 << 20) return -1;
  const int d = static_cast<int>(fd);
  if (::fcntl(d, F_GETFD) < 0 || !mesmo_arquivo(d, arquivo)) return -1;
  // Locking again through the description that holds the lock succeeds at
  // once; through any other it would fail.
  if (::flock(d, LOCK_EX | LOCK_NB) != 0) return -1;
  ::fcntl(d, F_SETFD, FD_CLOEXEC);
  return d;
}

bool tomar_guarda(const fs::path& dados) {
  std::lock_guard<std::mutex> g(trava_guarda);
  if (fd_guarda >= 0) return true;
  const fs::path arquivo = dados / ARQUIVO_DA_INSTANCIA;
  if (int herdada = guarda_herdada(arquivo); herdada >= 0) {
    fd_guarda = herdada;
    return true;
  }
  const int fd = ::open(arquivo.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A guard that cannot even be opened (a read-only data folder) stops
  // nothing: the start goes on as the only instance, as it would have to.
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int erro = errno;
    ::close(fd);
    return !(erro == EWOULDBLOCK || erro == EAGAIN);
  }
  // The holder's id, for whoever looks at the folder; the lock is what counts.
  char linha[32];
  const int n = std::snprintf(linha, sizeof linha, "%ld\n", static_cast<long>(::getpid()));
  if (::ftruncate(fd, 0) == 0 && n > 0) {
    ssize_t escrito = ::pwrite(fd, linha, static_cast<std::size_t>(n), 0);
    (void)escrito;
  }
  fd_guarda = fd;
  return true;
}

// The socket's address. A data folder too deep for sun_path is reached
// through the process's own descriptor of it (/proc/self/fd/N), which the
// kernel resolves like the folder itself.
struct Endereco {
  sockaddr_un sun {};
  socklen_t tamanho = 0;
  int fd_pasta = -1;
  ~Endereco() {
    if (fd_pasta >= 0) ::close(fd_pasta);
  }
};

bool preparar_endereco(const fs::path& dados, Endereco& e) {
  e.sun.sun_family = AF_UNIX;
  std::string caminho = (dados / ARQUIVO_DO_CANAL).string();
  if (caminho.size() >= sizeof e.sun.sun_path) {
    e.fd_pasta = ::open(dados.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (e.fd_pasta < 0) return false;
    caminho = "/proc/self/fd/" + std::to_string(e.fd_pasta) + "/" + ARQUIVO_DO_CANAL;
    if (caminho.size() >= sizeof e.sun.sun_path) return false;
  }
  std::memcpy(e.sun.sun_path, caminho.c_str(), caminho.size() + 1);
  e.tamanho = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + caminho.size() + 1);
  return true;
}

// True when the process at the other end of `fd` runs as this user.
bool par_do_mesmo_usuario(int fd) {
#if defined(__APPLE__)
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return false;
  return uid == ::geteuid();
#else
  ucred cred {};
  socklen_t tam = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &tam) != 0) return false;
  return cred.uid == ::geteuid();
#endif
}

void prazo_do_socket(int fd, double segundos) {
  timeval t {};
  t.tv_sec = static_cast<time_t>(segundos);
  t.tv_usec = static_cast<suseconds_t>((segundos - static_cast<double>(t.tv_sec)) * 1e6);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

// Reads one line (without its end) of at most MAXIMO_DO_PEDIDO bytes.
bool ler_linha(int fd, std::string& linha) {
  linha.clear();
  char c;
  while (linha.size() < MAXIMO_DO_PEDIDO) {
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !linha.empty();
    if (c == '\n') return true;
    linha.push_back(c);
  }
  return false;
}

bool escrever_tudo(int fd, const std::string& texto) {
  std::size_t feito = 0;
  while (feito < texto.size()) {
    const ssize_t n = ::send(fd, texto.data() + feito, texto.size() - feito, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    feito += static_cast<std::size_t>(n);
  }
  return true;
}

void atender_conexao(int c, const std::function<std::string(const std::string&)>& atender) {
  std::string pedido;
  if (par_do_mesmo_usuario(c) && ler_linha(c, pedido)) {
    std::string resposta;
    try {
      resposta = atender(pedido);
    } catch (...) {
      resposta.clear();
    }
    for (char& ch : resposta) {
      if (ch == '\n' || ch == '\r') ch = ' ';
    }
    escrever_tudo(c, resposta + "\n");
  }
  ::close(c);
}

}  // namespace

bool instancia_unica(const fs::path& dados) { return tomar_guarda(dados); }

bool instancia_unica_silenciosa(const fs::path& dados) { return tomar_guarda(dados); }

bool ouvir_outras_partidas(const fs::path& dados, std::function<std::string(const std::string& pedido)> atender) {
  Endereco e;
  if (!preparar_endereco(dados, e)) return false;
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  // The holder of the guard owns the name: a socket left by a program that
  // was killed is replaced. Anything else under that name is not ours.
  struct stat st {};
  if (::lstat(e.sun.sun_path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || ::unlink(e.sun.sun_path) != 0) {
      ::close(s);
      return false;
    }
  }
  const mode_t antes = ::umask(0077);
  const int r = ::bind(s, reinterpret_cast<const sockaddr*>(&e.sun), e.tamanho);
  ::umask(antes);
  if (r != 0 || ::listen(s, 8) != 0) {
    ::close(s);
    return false;
  }
  ::chmod(e.sun.sun_path, 0600);
  std::thread([s, atender = std::move(atender)] {
    while (true) {
      const int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      prazo_do_socket(c, 2.0);
      // Presenting the window waits for the toolkit's loop; a few requests at
      // once are served, the rest are dropped rather than queued forever.
      if (atendimentos.fetch_add(1) >= MAXIMO_DE_ATENDIMENTOS) {
        atendimentos.fetch_sub(1);
        ::close(c);
        continue;
      }
      std::thread([c, &atender] {
        atender_conexao(c, atender);
        atendimentos.fetch_sub(1);
      }).detach();
    }
  }).detach();
  return true;
}

std::optional<std::string> pedir_a_instancia(const fs::path& dados, const std::string& pedido, double segundos) {
  Endereco e;
  if (!preparar_endereco(dados, e)) return std::nullopt;
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  prazo_do_socket(s, segundos);
  std::optional<std::string> resposta;
  std::string linha;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&e.sun), e.tamanho) == 0 && par_do_mesmo_usuario(s) &&
      escrever_tudo(s, pedido + "\n") && ler_linha(s, linha)) {
    resposta = linha;
  }
  ::close(s);
  return resposta;
}

void reiniciar_no_lugar(const fs::path& executavel, const std::vector<std::string>& argumentos) {
  // Nothing the program opened goes over to the new run but the guard: the
  // listening sockets above all, or the new run could not bind its port.
  int guarda;
  {
    std::lock_guard<std::mutex> g(trava_guarda);
    guarda = fd_guarda;
  }
  if (fs::path pasta("/proc/self/fd"); fs::is_directory(pasta)) {
    std::error_code erro;
    std::vector<int> abertos;
    for (fs::directory_iterator it(pasta, erro), fim; !erro && it != fim; it.increment(erro)) {
      const std::string nome = it->path().filename().string();
      char* resto = nullptr;
      const long fd = std::strtol(nome.c_str(), &resto, 10);
      if (resto != nome.c_str() && *resto == '\0') abertos.push_back(static_cast<int>(fd));
    }
    for (int fd : abertos) {
      if (fd > 2 && fd != guarda) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  if (guarda >= 0) {
    ::fcntl(guarda, F_SETFD, 0);
    ::setenv(VARIAVEL_HERDADA, std::to_string(guarda).c_str(), 1);
  }
  std::vector<std::string> textos;
  textos.push_back(executavel.string());
  textos.insert(textos.end(), argumentos.begin(), argumentos.end());
  std::vector<char*> argv;
  for (auto& t : textos) argv.push_back(t.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  // The second attempt runs from the program's own folder, as a fresh start
  // from the menu would; the folder it came from is restored if the exec fails.
  std::error_code sem_pasta;
  const fs::path pasta_anterior = fs::current_path(sem_pasta);
  fs::current_path(executavel.parent_path(), sem_pasta);
  ::execv(executavel.c_str(), argv.data());
  const int erro = errno;
  if (!pasta_anterior.empty()) fs::current_path(pasta_anterior, sem_pasta);
  if (guarda >= 0) {
    ::fcntl(guarda, F_SETFD, FD_CLOEXEC);
    ::unsetenv(VARIAVEL_HERDADA);
  }
  throw std::system_error(erro, std::generic_category(), "execv");
}

TravaDeArquivo::TravaDeArquivo(const fs::path& arquivo) : alca_(-1) {
  const int fd = ::open(arquivo.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw fs::filesystem_error("open", arquivo, std::error_code(errno, std::generic_category()));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int erro = errno;
      ::close(fd);
      throw fs::filesystem_error("flock", arquivo, std::error_code(erro, std::generic_category()));
    }
  }
  alca_ = fd;
}

TravaDeArquivo::~TravaDeArquivo() {
  // Closing the descriptor drops the lock.
  if (alca_ >= 0) ::close(static_cast<int>(alca_));
}

}  // namespace zavudiv::plataforma
