// Secrets at rest on Linux and macOS: AES-256-GCM under a per-user key file.
#include "plataforma/segredo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "plataforma/plataforma.h"

namespace zavudiv::plataforma {

namespace {

constexpr std::size_t TAMANHO_CHAVE = 32;
constexpr std::size_t TAMANHO_NONCE = 12;
constexpr std::size_t TAMANHO_TAG = 16;
// Binds a blob to its purpose: a blob sealed for something else under the
// same key does not open here.
constexpr char ROTULO[] = "zavudiv:sessao:v1";

using Chave = std::array<unsigned char, TAMANHO_CHAVE>;

// Wipes the key from memory when it goes out of scope.
struct ChaveSegura {
  Chave bytes{};
  ~ChaveSegura() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::runtime_error falha(const std::string& o_que, int erro) {
  return std::runtime_error(o_que + ": " + std::strerror(erro));
}

// Reads the key file when it is usable: a regular file of this user, exactly
// 32 bytes. A key that others can read is tightened back to 0600.
bool ler_chave(const std::filesystem::path& arquivo, Chave& chave) {
  Fd f(::open(arquivo.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) return false;
  struct stat info {};
  if (::fstat(f.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      info.st_size != static_cast<off_t>(TAMANHO_CHAVE)) {
    return false;
  }
  if ((info.st_mode & 077) != 0) ::fchmod(f.fd, 0600);
  std::size_t lidos = 0;
  while (lidos < TAMANHO_CHAVE) {
    ssize_t n = ::read(f.fd, chave.data() + lidos, TAMANHO_CHAVE - lidos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    lidos += static_cast<std::size_t>(n);
  }
  return true;
}

// Creates the key file, or, when another thread or process got there first,
// takes theirs. The new key is written in full to a private temporary file and
// then linked into place, so a reader never sees half a key. A key file that
// exists but is unusable (wrong size, damaged) is replaced: nothing sealed
// under it could be opened anyway.
void criar_chave(const std::filesystem::path& arquivo, Chave& chave) {
  const std::filesystem::path pasta = arquivo.parent_path();
  std::error_code erro;
  std::filesystem::create_directories(pasta, erro);
  if (erro) throw std::runtime_error("nao consegui criar a pasta da chave: " + erro.message());
  ::chmod(pasta.c_str(), 0700);

  Chave nova{};
  bytes_aleatorios(nova.data(), nova.size());

  std::string modelo = (pasta / ".chave-XXXXXX").string();
  std::vector<char> nome(modelo.begin(), modelo.end());
  nome.push_back('\0');
  int fd = ::mkstemp(nome.data());  // created 0600
  if (fd < 0) throw falha("mkstemp", errno);
  const std::string temporario(nome.data());
  {
    Fd f(fd);
    std::size_t escritos = 0;
    while (escritos < nova.size()) {
      ssize_t n = ::write(f.fd, nova.data() + escritos, nova.size() - escritos);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int e = errno;
        ::unlink(temporario.c_str());
        OPENSSL_cleanse(nova.data(), nova.size());
        throw falha("write", e);
      }
      escritos += static_cast<std::size_t>(n);
    }
    if (::fsync(f.fd) != 0) {
      int e = errno;
      ::unlink(temporario.c_str());
      OPENSSL_cleanse(nova.data(), nova.size());
      throw falha("fsync", e);
    }
  }
  // link() refuses to replace: the first key made wins every race.
  if (::link(temporario.c_str(), arquivo.c_str()) == 0) {
    ::unlink(temporario.c_str());
    chave = nova;
    OPENSSL_cleanse(nova.data(), nova.size());
    return;
  }
  int e = errno;
  struct stat info {};
  const bool existe = ::lstat(arquivo.c_str(), &info) == 0;
  if (existe && ler_chave(arquivo, chave)) {
    ::unlink(temporario.c_str());
    OPENSSL_cleanse(nova.data(), nova.size());
    return;
  }
  // Either the file there is unusable, or this file system has no hard
  // links (then a rename is the nearest thing, with a tiny race).
  if ((existe || e != EEXIST) && ::rename(temporario.c_str(), arquivo.c_str()) == 0) {
    chave = nova;
    OPENSSL_cleanse(nova.data(), nova.size());
    return;
  }
  e = errno;
  ::unlink(temporario.c_str());
  OPENSSL_cleanse(nova.data(), nova.size());
  throw falha("nao consegui guardar a chave", e);
}

struct Contexto {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~Contexto() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

std::filesystem::path arquivo_da_chave_de_sessao() {
  return pasta_de_configuracao() / "zavudiv" / "chave-da-sessao";
}

std::string proteger(std::string_view dados) {
  const auto arquivo = arquivo_da_chave_de_sessao();
  ChaveSegura chave;
  if (!ler_chave(arquivo, chave.bytes)) criar_chave(arquivo, chave.bytes);

  std::string blob(TAMANHO_NONCE + dados.size() + TAMANHO_TAG, '\0');
  auto* saida = reinterpret_cast<unsigned char*>(blob.data());
  // A fresh random nonce per blob; 96 bits leave no practical chance of reuse
  // for the handful of sign-ins a machine sees.
  bytes_aleatorios(saida, TAMANHO_NONCE);

  Contexto c;
  int n = 0;
  if (c.ctx == nullptr ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, chave.bytes.data(), saida) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(ROTULO),
                        static_cast<int>(sizeof ROTULO - 1)) != 1 ||
      EVP_EncryptUpdate(c.ctx, saida + TAMANHO_NONCE, &n, reinterpret_cast<const unsigned char*>(dados.data()),
                        static_cast<int>(dados.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, saida + TAMANHO_NONCE + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAMANHO_TAG),
                          saida + TAMANHO_NONCE + dados.size()) != 1) {
    throw std::runtime_error("AES-GCM falhou ao proteger");
  }
  return blob;
}

std::optional<std::string> revelar(std::string_view blob) {
  if (blob.size() < TAMANHO_NONCE + TAMANHO_TAG) return std::nullopt;
  ChaveSegura chave;
  if (!ler_chave(arquivo_da_chave_de_sessao(), chave.bytes)) return std::nullopt;

  const auto* entrada = reinterpret_cast<const unsigned char*>(blob.data());
  const std::size_t tamanho = blob.size() - TAMANHO_NONCE - TAMANHO_TAG;
  std::string dados(tamanho, '\0');
  auto* saida = reinterpret_cast<unsigned char*>(dados.data());
  std::array<unsigned char, TAMANHO_TAG> tag{};
  std::memcpy(tag.data(), entrada + TAMANHO_NONCE + tamanho, TAMANHO_TAG);

  Contexto c;
  int n = 0;
  int final_n = 0;
  if (c.ctx == nullptr ||
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, chave.bytes.data(), entrada) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(ROTULO),
                        static_cast<int>(sizeof ROTULO - 1)) != 1 ||
      EVP_DecryptUpdate(c.ctx, saida, &n, entrada + TAMANHO_NONCE, static_cast<int>(tamanho)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAMANHO_TAG), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, saida + n, &final_n) != 1) {
    // Wrong key or altered bytes: the tag does not match.
    OPENSSL_cleanse(dados.data(), dados.size());
    return std::nullopt;
  }
  return dados;
}

}  // namespace zavudiv::plataforma
