// What every fuzz target shares: a private temporary folder that stands in
// for the user's home and data folder, an environment in which the program
// can reach nothing outside it, and a check that stops the run on a broken
// rule, since a target that only runs code finds crashes and nothing else.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace caixa {

namespace fs = std::filesystem;

// Prints why and aborts: libFuzzer keeps the input that did it.
[[noreturn]] __attribute__((format(printf, 1, 2))) inline void falhar(const char* formato, ...) {
  std::va_list args;
  va_start(args, formato);
  std::fputs("\n*** regra quebrada: ", stderr);
  std::vfprintf(stderr, formato, args);
  std::fputs("\n", stderr);
  va_end(args);
  std::abort();
}

#define EXIGIR(condicao, ...)                 \
  do {                                        \
    if (!(condicao)) caixa::falhar(__VA_ARGS__); \
  } while (0)

// The sandbox of this process: "<TMPDIR>/zavudiv-fuzz-XXXXXX". Made once.
inline const fs::path& raiz() {
  static const fs::path r = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string modelo = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zavudiv-fuzz-XXXXXX";
    if (::mkdtemp(modelo.data()) == nullptr) falhar("mkdtemp falhou: %s", modelo.c_str());
    return fs::path(modelo);
  }();
  return r;
}

inline void apagar_raiz() {
  std::error_code e;
  fs::remove_all(raiz(), e);
}

// Points the program at the sandbox before any of it runs: home, data and
// config folders inside it, an empty PATH (no browser, file manager or yt-dlp
// can start), and every remote service on a loopback port where nothing
// listens, so each network call fails at once.
inline void preparar_ambiente() {
  const fs::path r = raiz();
  for (const char* sub : {"casa", "dados", "config", "bin"}) fs::create_directories(r / sub);
  ::setenv("HOME", (r / "casa").c_str(), 1);
  ::setenv("LOCALAPPDATA", (r / "dados").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (r / "config").c_str(), 1);
  ::setenv("PATH", (r / "bin").c_str(), 1);
  for (const char* var : {"ZAVUDIV_AUTH_URL", "ZAVUDIV_LOJA_URL", "ZAVUDIV_NOVIDADES_URL"}) {
    ::setenv(var, "http://127.0.0.1:1", 1);
  }
  std::atexit(apagar_raiz);
}

inline void escrever(const fs::path& caminho, std::string_view dados) {
  fs::create_directories(caminho.parent_path());
  std::FILE* f = std::fopen(caminho.c_str(), "wb");
  if (f == nullptr) falhar("nao abriu %s", caminho.c_str());
  if (!dados.empty() && std::fwrite(dados.data(), 1, dados.size(), f) != dados.size()) falhar("nao gravou %s", caminho.c_str());
  std::fclose(f);
}

inline std::string ler(const fs::path& caminho) {
  std::string s;
  std::FILE* f = std::fopen(caminho.c_str(), "rb");
  if (f == nullptr) return s;
  char bloco[65536];
  std::size_t n;
  while ((n = std::fread(bloco, 1, sizeof bloco, f)) > 0) s.append(bloco, n);
  std::fclose(f);
  return s;
}

// Every path under `pasta` (links not followed), as text.
inline std::set<std::string> listar(const fs::path& pasta) {
  std::set<std::string> r;
  std::error_code e;
  for (auto it = fs::recursive_directory_iterator(pasta, fs::directory_options::none, e);
       !e && it != fs::recursive_directory_iterator(); it.increment(e)) {
    r.insert(it->path().string());
  }
  return r;
}

// Sends `pedido` to 127.0.0.1:`porta`, closes the sending side and returns
// everything the server answers until it closes. A server that keeps the
// connection past `segundos` without a byte is a fault of its own.
inline std::string conversar(int porta, std::string_view pedido, int segundos = 20) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) falhar("socket falhou");
  timeval prazo{segundos, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &prazo, sizeof prazo);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &prazo, sizeof prazo);
  sockaddr_in endereco{};
  endereco.sin_family = AF_INET;
  endereco.sin_port = htons(static_cast<uint16_t>(porta));
  endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's timers interrupt blocking calls now and then: EINTR is no
  // answer from the server, just a call to make again.
  // (An interrupted connect goes on by itself; loopback completes it at once.)
  if (::connect(s, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0 && errno != EINTR) {
    falhar("connect falhou: %s", std::strerror(errno));
  }
  std::size_t enviado = 0;
  while (enviado < pedido.size()) {
    const ssize_t n = ::send(s, pedido.data() + enviado, pedido.size() - enviado, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The server may answer and close before it has read everything (a
    // refusal does not wait for the body): what it answered still counts.
    if (n <= 0) break;
    enviado += static_cast<std::size_t>(n);
  }
  ::shutdown(s, SHUT_WR);
  std::string resposta;
  char bloco[65536];
  while (true) {
    const ssize_t n = ::recv(s, bloco, sizeof bloco, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) falhar("o servidor nao fechou a conexao em %d s", segundos);
      break;  // reset by the server: keep what came
    }
    resposta.append(bloco, static_cast<std::size_t>(n));
  }
  ::close(s);
  return resposta;
}

// An answer split into its status, headers and body.
struct Resposta {
  int status = 0;
  std::string versao;
  std::vector<std::pair<std::string, std::string>> cabecalhos;
  std::string corpo;
  const std::string* cabecalho(std::string_view nome) const {
    for (const auto& [n, v] : cabecalhos) {
      if (n.size() != nome.size()) continue;
      bool igual = true;
      for (std::size_t i = 0; i < n.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(n[i])) != std::tolower(static_cast<unsigned char>(nome[i]))) igual = false;
      }
      if (igual) return &v;
    }
    return nullptr;
  }
};

// Parses an answer and checks its framing: a status line, header lines, and
// a body as long as "Content-Length" says (when it says).
inline Resposta separar(const std::string& bruta) {
  Resposta r;
  const auto fim = bruta.find("\r\n\r\n");
  EXIGIR(fim != std::string::npos, "resposta sem fim de cabecalho: %.200s", bruta.c_str());
  std::string_view cab(bruta.data(), fim);
  auto linha = [&cab]() {
    const auto e = cab.find("\r\n");
    std::string_view l = cab.substr(0, e);
    cab = e == std::string_view::npos ? std::string_view() : cab.substr(e + 2);
    return l;
  };
  const std::string_view status = linha();
  EXIGIR(status.size() >= 12 && status.substr(0, 5) == "HTTP/" && status[8] == ' ', "linha de status estranha: %.*s",
         static_cast<int>(status.size()), status.data());
  r.versao = std::string(status.substr(0, 8));
  r.status = std::atoi(std::string(status.substr(9, 3)).c_str());
  while (!cab.empty()) {
    const std::string_view l = linha();
    const auto dp = l.find(':');
    EXIGIR(dp != std::string_view::npos && dp > 0, "linha de cabecalho estranha: %.*s", static_cast<int>(l.size()),
           l.data());
    std::string_view v = l.substr(dp + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    r.cabecalhos.emplace_back(std::string(l.substr(0, dp)), std::string(v));
  }
  r.corpo = bruta.substr(fim + 4);
  if (const auto* tamanho = r.cabecalho("Content-Length")) {
    EXIGIR(std::to_string(r.corpo.size()) == *tamanho, "corpo de %zu bytes, Content-Length %s", r.corpo.size(),
           tamanho->c_str());
  }
  return r;
}

}  // namespace caixa
