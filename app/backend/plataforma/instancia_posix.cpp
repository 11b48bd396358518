// One program per user on Linux and macOS: the flock guard in the data folder,
// the private channel a later start uses to reach the running program, the
// in-place relaunch, and file locks between processes.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
constexpr const char* ARQUIVO_DE_USO = "zavudiv.em-uso";
// The in-place relaunch hands the guard's descriptor over under this name.
constexpr const char* VARIAVEL_HERDADA = "ZAVUDIV_INSTANCIA_FD";
// Requests and answers are one short line each.
constexpr std::size_t MAXIMO_DO_PEDIDO = 512;
constexpr int MAXIMO_DE_ATENDIMENTOS = 4;
// A request line must be whole within this time, however it trickles in.
constexpr double SEGUNDOS_PARA_O_PEDIDO = 2.0;

std::mutex trava_guarda;
int fd_guarda = -1;

std::atomic<int> atendimentos{0};

[[noreturn]] void falhar_em(const char* o_que, const fs::path& caminho, int erro) {
  throw fs::filesystem_error(o_que, caminho, std::error_code(erro, std::generic_category()));
}

// True when `fd` is the folder `pasta` itself (a link to it counts as it).
bool e_a_pasta(int fd, const fs::path& pasta) {
  struct stat a {}, b {};
  if (::fstat(fd, &a) != 0 || ::stat(pasta.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && S_ISDIR(a.st_mode);
}

// Puts the entry `temporario` of the folder `pasta` under `nome`, replacing
// what is there without following it: a file, a link, a socket or a FIFO
// is replaced in the one rename; a folder is moved aside whole (nothing in
// it is lost) and the rename made again. 0, or the errno of the failure.
int colocar_no_nome(int pasta, const std::string& temporario, const std::string& nome) {
  if (::renameat(pasta, temporario.c_str(), pasta, nome.c_str()) == 0) return 0;
  if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) return errno;
  const std::string afastado =
      nome + ".afastado-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
  if (::renameat(pasta, nome.c_str(), pasta, afastado.c_str()) != 0) return errno;
  return ::renameat(pasta, temporario.c_str(), pasta, nome.c_str()) == 0 ? 0 : errno;
}

// A name for a new entry beside `nome` that no other process uses.
std::string nome_temporario(const std::string& nome) {
  static std::atomic<unsigned> contador{0};
  return nome + "." + std::to_string(::getpid()) + "-" + std::to_string(contador.fetch_add(1)) + ".tmp";
}

// Opens the regular file `nome` of the folder `pasta` for reading and
// writing, creating it when missing, and never through anything else put
// under that name: a link is not followed and a FIFO, a socket, a device or
// a folder there is replaced by a new empty file. -1 with errno set when
// even that fails.
int abrir_arquivo_comum(int pasta, const std::string& nome) {
  for (int tentativa = 0; tentativa < 4; ++tentativa) {
    struct stat st {};
    const bool existe = ::fstatat(pasta, nome.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!existe || S_ISREG(st.st_mode)) {
      const int fd = ::openat(pasta, nome.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
      if (fd >= 0) {
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
          ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
          return fd;
        }
        ::close(fd);
      }
      // Swapped for something else between the look and the open: look again.
      continue;
    }
    const std::string temporario = nome_temporario(nome);
    const int fd = ::openat(pasta, temporario.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (const int erro = colocar_no_nome(pasta, temporario, nome); erro != 0) {
      ::close(fd);
      ::unlinkat(pasta, temporario.c_str(), 0);
      errno = erro;
      return -1;
    }
    return fd;
  }
  errno = EAGAIN;
  return -1;
}

// A descriptor handed over by the in-place relaunch: accepted only when it
// is this very data folder and its lock is ours.
int guarda_herdada(const fs::path& dados) {
  const char* texto = std::getenv(VARIAVEL_HERDADA);
  if (texto == nullptr) return -1;
  char* fim = nullptr;
  const long fd = std::strtol(texto, &fim, 10);
  ::unsetenv(VARIAVEL_HERDADA);
  if (fim == texto || *fim != '\0' || fd < 3 || fd > 1 << 20) return -1;
  const int d = static_cast<int>(fd);
  if (::fcntl(d, F_GETFD) < 0) return -1;
  struct stat a {}, b {};
  const bool arquivo_da_guarda = ::fstat(d, &a) == 0 && S_ISREG(a.st_mode) &&
                                 ::lstat((dados / ARQUIVO_DA_INSTANCIA).c_str(), &b) == 0 &&
                                 a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  if (!e_a_pasta(d, dados) && !arquivo_da_guarda) return -1;
  // Locking again through the description that holds the lock succeeds at
  // once; through any other it fails while a program holds it.
  if (::flock(d, LOCK_EX | LOCK_NB) != 0) return -1;
  ::fcntl(d, F_SETFD, FD_CLOEXEC);
  return d;
}

// The holder's id in "zavudiv.instancia", for whoever looks at the folder.
void anotar_dono(int pasta) {
  const int fd = abrir_arquivo_comum(pasta, ARQUIVO_DA_INSTANCIA);
  if (fd < 0) return;
  char linha[32];
  const int n = std::snprintf(linha, sizeof linha, "%ld\n", static_cast<long>(::getpid()));
  if (::ftruncate(fd, 0) == 0 && n > 0) {
    ssize_t escrito = ::pwrite(fd, linha, static_cast<std::size_t>(n), 0);
    (void)escrito;
  }
  ::close(fd);
}

// The guard is an flock on the data folder itself. A folder cannot be
// swapped for a link, a socket or a FIFO while programs use it, so no
// entry planted in it, or put in place of a holder's file, lets a second
// program start beside the first. Where the file system refuses locks on
// folders, the file "zavudiv.instancia" in it carries the lock instead,
// opened so that nothing planted under its name is ever followed or
// locked in its place.
bool tomar_guarda(const fs::path& dados) {
  std::lock_guard<std::mutex> g(trava_guarda);
  if (fd_guarda >= 0) return true;
  if (int herdada = guarda_herdada(dados); herdada >= 0) {
    fd_guarda = herdada;
    return true;
  }
  const int pasta = ::open(dados.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pasta < 0) falhar_em("open", dados, errno);
  int r;
  while ((r = ::flock(pasta, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (r == 0) {
    anotar_dono(pasta);
    fd_guarda = pasta;
    return true;
  }
  if (errno == EWOULDBLOCK || errno == EAGAIN) {
    ::close(pasta);
    return false;
  }
  const fs::path arquivo = dados / ARQUIVO_DA_INSTANCIA;
  const int fd = abrir_arquivo_comum(pasta, ARQUIVO_DA_INSTANCIA);
  const int erro_ao_abrir = errno;
  ::close(pasta);
  if (fd < 0) falhar_em("open", arquivo, erro_ao_abrir);
  while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    const int erro = errno;
    ::close(fd);
    if (erro == EWOULDBLOCK || erro == EAGAIN) return false;
    // A lock that cannot be taken says nothing about another program.
    falhar_em("flock", arquivo, erro);
  }
  char linha[32];
  const int n = std::snprintf(linha, sizeof linha, "%ld\n", static_cast<long>(::getpid()));
  if (::ftruncate(fd, 0) == 0 && n > 0) {
    ssize_t escrito = ::pwrite(fd, linha, static_cast<std::size_t>(n), 0);
    (void)escrito;
  }
  fd_guarda = fd;
  return true;
}

// The address of the entry `nome` of the data folder as a socket address.
// The folder stays open for the renames beside it; a folder too deep for
// sun_path is reached through that descriptor (/proc/self/fd/N), which the
// kernel resolves like the folder itself.
struct Endereco {
  sockaddr_un sun {};
  socklen_t tamanho = 0;
  int fd_pasta = -1;
  Endereco() = default;
  Endereco(const Endereco&) = delete;
  Endereco& operator=(const Endereco&) = delete;
  ~Endereco() {
    if (fd_pasta >= 0) ::close(fd_pasta);
  }
};

bool preparar_endereco(const fs::path& dados, Endereco& e, const std::string& nome = ARQUIVO_DO_CANAL) {
  e.sun.sun_family = AF_UNIX;
  if (e.fd_pasta < 0) e.fd_pasta = ::open(dados.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (e.fd_pasta < 0) return false;
  std::string caminho = (dados / nome).string();
  if (caminho.size() >= sizeof e.sun.sun_path) {
    caminho = "/proc/self/fd/" + std::to_string(e.fd_pasta) + "/" + nome;
    if (caminho.size() >= sizeof e.sun.sun_path) return false;
  }
  std::memset(e.sun.sun_path, 0, sizeof e.sun.sun_path);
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

using Relogio = std::chrono::steady_clock;

Relogio::time_point prazo_de(double segundos) {
  return Relogio::now() + std::chrono::duration_cast<Relogio::duration>(std::chrono::duration<double>(segundos));
}

// Waits until `fd` is ready for `eventos` or `prazo` passes.
bool pronto_ate(int fd, short eventos, Relogio::time_point prazo) {
  while (true) {
    const auto resto = std::chrono::duration_cast<std::chrono::milliseconds>(prazo - Relogio::now()).count();
    if (resto <= 0) return false;
    pollfd p{fd, eventos, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(resto, 1000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Reads one line (without its end) of at most MAXIMO_DO_PEDIDO bytes, all of
// it before `prazo`: a peer that sends a byte now and then cannot hold the
// reader longer than that.
bool ler_linha(int fd, std::string& linha, Relogio::time_point prazo) {
  linha.clear();
  char c;
  while (linha.size() < MAXIMO_DO_PEDIDO) {
    if (!pronto_ate(fd, POLLIN, prazo)) return false;
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return !linha.empty();
    if (c == '\n') return true;
    linha.push_back(c);
  }
  return false;
}

bool escrever_tudo(int fd, const std::string& texto, Relogio::time_point prazo) {
  std::size_t feito = 0;
  while (feito < texto.size()) {
    if (!pronto_ate(fd, POLLOUT, prazo)) return false;
    const ssize_t n = ::send(fd, texto.data() + feito, texto.size() - feito, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    feito += static_cast<std::size_t>(n);
  }
  return true;
}

void atender_conexao(int c, const std::function<std::string(const std::string&)>& atender) {
  std::string pedido;
  if (par_do_mesmo_usuario(c) && ler_linha(c, pedido, prazo_de(SEGUNDOS_PARA_O_PEDIDO))) {
    std::string resposta;
    try {
      resposta = atender(pedido);
    } catch (...) {
      resposta.clear();
    }
    for (char& ch : resposta) {
      if (ch == '\n' || ch == '\r') ch = ' ';
    }
    escrever_tudo(c, resposta + "\n", prazo_de(SEGUNDOS_PARA_O_PEDIDO));
  }
  ::close(c);
}

}  // namespace

bool instancia_unica(const fs::path& dados) { return tomar_guarda(dados); }

bool instancia_unica_silenciosa(const fs::path& dados) { return tomar_guarda(dados); }

bool ouvir_outras_partidas(const fs::path& dados, std::function<std::string(const std::string& pedido)> atender) {
  // The socket is bound under a name of its own and then renamed into
  // place: the holder of the guard owns the channel's name, and whatever
  // is there (a socket left by a program that was killed, or anything else
  // put there) is replaced without being followed.
  Endereco e;
  const std::string temporario = nome_temporario(ARQUIVO_DO_CANAL);
  if (!preparar_endereco(dados, e, temporario)) return false;
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  const mode_t antes = ::umask(0077);
  const int r = ::bind(s, reinterpret_cast<const sockaddr*>(&e.sun), e.tamanho);
  ::umask(antes);
  if (r != 0) {
    ::close(s);
    return false;
  }
  ::fchmodat(e.fd_pasta, temporario.c_str(), 0600, 0);
  if (::listen(s, 8) != 0 || colocar_no_nome(e.fd_pasta, temporario, ARQUIVO_DO_CANAL) != 0) {
    ::unlinkat(e.fd_pasta, temporario.c_str(), 0);
    ::close(s);
    return false;
  }
  std::thread([s, atender = std::move(atender)] {
    while (true) {
      const int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      // A few requests at once are served, each within its time limit; the
      // rest are dropped rather than queued, and their senders ask again.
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
  const auto prazo = prazo_de(segundos);
  // Asked again until the time is up: the running program may be between
  // two runs of itself (the relaunch), or busy with other requests.
  while (true) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return std::nullopt;
    std::string linha;
    bool ligado = ::connect(s, reinterpret_cast<const sockaddr*>(&e.sun), e.tamanho) == 0;
    if (!ligado && errno == EINPROGRESS) {
      int erro = 0;
      socklen_t tam = sizeof erro;
      ligado = pronto_ate(s, POLLOUT, prazo) && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &erro, &tam) == 0 && erro == 0;
    }
    const bool respondeu = ligado && par_do_mesmo_usuario(s) && escrever_tudo(s, pedido + "\n", prazo) &&
                           ler_linha(s, linha, prazo);
    ::close(s);
    if (respondeu) return linha;
    if (Relogio::now() + std::chrono::milliseconds(100) >= prazo) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool usar_pasta_de_trabalho(const fs::path& pasta, const std::function<void()>& se_for_a_unica) {
  const int p = ::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (p < 0) return false;
  const int fd = abrir_arquivo_comum(p, ARQUIVO_DE_USO);
  ::close(p);
  if (fd < 0) return false;
  int r;
  while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  const bool so_esta = r == 0;
  if (so_esta) se_for_a_unica();
  // Held shared until the process ends (or replaces itself): each running
  // program's mark keeps the others from clearing the folder under it.
  while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  return so_esta;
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
