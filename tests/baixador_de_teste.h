// The fixture of the video service tests: a folder first on PATH for the
// fakes, the service spoken to over real loopback sockets, and what it
// answers. Shared by the tests that run on every system and those that need
// Linux (/proc, fork, SIGKILL, another account).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "baixador.h"
#include "config.h"
#include "plataforma/caminho.h"
#include "plataforma/rede.h"
#include "registro_log.h"
#include "support/abridor_falso.h"
#include "support/ambiente.h"
#include "support/processo.h"
#include "support/servidores.h"

namespace zavudiv::teste_baixador {

namespace fs = std::filesystem;
using teste::gravar_texto;
using teste::ler_texto;

inline constexpr const char* LINK = "https://www.youtube.com/watch?v=abc123";

// Polls `condicao` until it holds or `segundos` pass.
template <class F>
bool ate(F&& condicao, double segundos = 20.0) {
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
  while (std::chrono::steady_clock::now() < prazo) {
    if (condicao()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condicao();
}

// Every test gets a folder "bin" first on PATH for the fakes, and a folder
// "ctl" beside it where the fakes record their calls and wait for the test's
// signals.
class Baixador : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    bin = raiz_teste / "bin";
    ctl = raiz_teste / "ctl";
    fs::create_directories(bin);
    fs::create_directories(ctl);
    path_antigo = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", teste::path_comecando_por(bin).c_str(), 1);
    // The file manager that shows the saves: records what it was asked to
    // open in ctl/aberto.
#ifdef _WIN32
    // Windows shows a file with "explorer /select,<file>", found on PATH.
    fs::copy_file(teste::registrador_de_teste(), bin / "explorer.exe", fs::copy_options::overwrite_existing);
    setenv("ZAVUDIV_TESTE_REGISTRO", plataforma::texto_do_caminho(ctl / "aberto").c_str(), 1);
#else
    gravar_texto(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (ctl / "aberto").string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
#endif
    registro_log::preparar();
  }
  void TearDown() override {
    setenv("PATH", path_antigo.c_str(), 1);
#ifdef _WIN32
    unsetenv("ZAVUDIV_TESTE_REGISTRO");
#endif
    AmbienteTemporario::TearDown();
  }

  // The fake yt-dlp (tests/falsos/ytdlp_falso.cpp) put in bin, and the
  // script it follows on each call. It records its arguments (one per line,
  // in ctl/args-<call>), then runs `roteiro`; its comment tells the commands.
  void falso(const std::string& roteiro) {
    gravar_texto(ctl / "roteiro", roteiro);
    // Copied once: a copy over a running fake would fail.
    if (!fs::exists(ytdlp())) {
      fs::copy_file(fs::path(ZAVUDIV_TEST_BINARY_DIR) / "tests" / teste::programa("ytdlp_falso"), ytdlp());
    }
  }
  // Where the program finds yt-dlp during a test.
  fs::path ytdlp() const { return bin / teste::programa("yt-dlp"); }

  std::vector<std::string> argumentos(int chamada) const {
    std::vector<std::string> linhas;
    std::ifstream f(ctl / ("args-" + std::to_string(chamada)), std::ios::binary);
    for (std::string l; std::getline(f, l);) linhas.push_back(l);
    return linhas;
  }

  void sinal(const std::string& nome) const { gravar_texto(ctl / nome, ""); }

  Json esperar_fim(const std::string& tid) const {
    Json r;
    ate([&] {
      r = *baixador::_trabalho(tid);
      return r["pronto"] == true || !r["erro"].is_null();
    });
    return r;
  }

  std::string log() const { return ler_texto(registro_log::caminho()); }

  fs::path bin, ctl;
  std::string path_antigo;
};

// Information that a fine fake prints, and the files it writes.
inline constexpr const char* FALSO_BOM =
    "[info]\n"
    "saida {\"title\": \"Meu v\\u00eddeo\", \"duration\": 61}\n"
    "[video]\n"
    "gerar mp4 VIDEO-BYTES\n"
    "[som]\n"
    "gerar m4a SOM-BYTES\n";

// ---------------------------------------------------------------------------
// The HTTP service, on a port of its own per test process

struct Resposta {
  int status = 0;
  std::string linha;
  std::vector<std::string> cabecalhos;  // "Name: value", in order
  std::string corpo;
  std::string cabecalho(const std::string& nome) const {
    for (const auto& c : cabecalhos) {
      if (c.rfind(nome + ": ", 0) == 0) return c.substr(nome.size() + 2);
    }
    return "";
  }
};

inline Resposta ler_resposta(const std::string& cru) {
  Resposta r;
  const auto fim = cru.find("\r\n\r\n");
  if (fim == std::string::npos) return r;
  std::string cabeca = cru.substr(0, fim);
  r.corpo = cru.substr(fim + 4);
  std::size_t i = 0;
  bool primeira = true;
  while (i <= cabeca.size()) {
    auto j = cabeca.find("\r\n", i);
    if (j == std::string::npos) j = cabeca.size();
    const std::string l = cabeca.substr(i, j - i);
    if (primeira) {
      r.linha = l;
      r.status = teste::status_de(cru);
      primeira = false;
    } else {
      r.cabecalhos.push_back(l);
    }
    i = j + 2;
  }
  return r;
}

// A connection to 127.0.0.1:`porta` that gives up reading after 20 s of
// silence; an invalid socket when refused.
#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket SEM_SOCKET = INVALID_SOCKET;
inline void fechar(Socket s) { ::closesocket(s); }
#else
using Socket = int;
inline constexpr Socket SEM_SOCKET = -1;
inline void fechar(Socket s) { ::close(s); }
#endif

inline Socket conectar(int porta) {
#ifdef _WIN32
  static const bool iniciado = [] {
    WSADATA dados;
    return WSAStartup(MAKEWORD(2, 2), &dados) == 0;
  }();
  if (!iniciado) return SEM_SOCKET;
  const Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
#else
  const Socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
  if (s == SEM_SOCKET) return s;
  sockaddr_in e{};
  e.sin_family = AF_INET;
  e.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  e.sin_port = htons(static_cast<uint16_t>(porta));
  if (::connect(s, reinterpret_cast<sockaddr*>(&e), sizeof e) != 0) {
    fechar(s);
    return SEM_SOCKET;
  }
#ifdef _WIN32
  const DWORD t = 20000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&t), sizeof t);
#else
  timeval t{20, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
#endif
  return s;
}

// Sends `pedido` as it stands; with `fechar_envio`, the sending side closes
// after it (a body that ends there). Returns everything up to the close.
inline std::string trocar(int porta, const std::string& pedido, bool fechar_envio = false) {
  const Socket s = conectar(porta);
  if (s == SEM_SOCKET) return "";
#ifdef _WIN32
  ::send(s, pedido.data(), static_cast<int>(pedido.size()), 0);
  if (fechar_envio) ::shutdown(s, SD_SEND);
#else
  ::send(s, pedido.data(), pedido.size(), MSG_NOSIGNAL);
  if (fechar_envio) ::shutdown(s, SHUT_WR);
#endif
  std::string r;
  char bloco[65536];
  while (true) {
    const auto n = ::recv(s, bloco, static_cast<int>(sizeof bloco), 0);
#ifndef _WIN32
    if (n < 0 && errno == EINTR) continue;  // the openers' reapers end now and then
#endif
    if (n <= 0) break;
    r.append(bloco, static_cast<std::size_t>(n));
  }
  fechar(s);
  return r;
}

inline constexpr const char* ORIGEM = "http://127.0.0.1:8797";
inline constexpr int PORTA_DA_PAGINA = 8797;

// The panel's page on 127.0.0.1:8797, as far as the service can tell: a
// socket of this user listening there. Held for the whole test program once
// taken; released only by the test that hands the port to another account.
inline std::unique_ptr<teste::PortaOcupada>& pagina() {
  static auto* p = new std::unique_ptr<teste::PortaOcupada>();
  return *p;
}
inline void segurar_a_pagina() {
  if (!pagina()) pagina() = std::make_unique<teste::PortaOcupada>(PORTA_DA_PAGINA);
}

// A request without a body unless `corpo` names one. (A pointer, not an
// empty optional: GCC 12 warns about the empty optional's string.)
inline std::string montar_pedido(const std::string& metodo, const std::string& alvo, const char* origem,
                                 const std::string* corpo, const std::string& extra) {
  std::string p = metodo + " " + alvo + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (origem) p += std::string("Origin: ") + origem + "\r\n";
  if (corpo) p += "Content-Length: " + std::to_string(corpo->size()) + "\r\n";
  p += extra + "\r\n";
  if (corpo) p += *corpo;
  return p;
}
inline std::string montar(const std::string& metodo, const std::string& alvo, const char* origem) {
  return montar_pedido(metodo, alvo, origem, nullptr, "");
}
inline std::string montar(const std::string& metodo, const std::string& alvo, const char* origem,
                          const std::optional<std::string>& corpo, const std::string& extra = "") {
  return montar_pedido(metodo, alvo, origem, corpo ? &*corpo : nullptr, extra);
}

class Servico : public Baixador {
 protected:
  void SetUp() override {
    Baixador::SetUp();
    segurar_a_pagina();
  }
  static int porta() {
    static const int p = baixador::_servir(0);
    return p;
  }
  Resposta pedir(const std::string& metodo, const std::string& alvo, const char* origem = ORIGEM) {
    return ler_resposta(trocar(porta(), montar(metodo, alvo, origem)));
  }
  Resposta pedir(const std::string& metodo, const std::string& alvo, const char* origem,
                 const std::optional<std::string>& corpo, const std::string& extra = "") {
    return ler_resposta(trocar(porta(), montar(metodo, alvo, origem, corpo, extra)));
  }
  // A job that reached "pronto" through the fake.
  std::string trabalho_pronto() {
    falso(FALSO_BOM);
    const std::string tid = baixador::_novo_trabalho(LINK, false);
    baixador::_baixar(tid, LINK);
    EXPECT_EQ((*baixador::_trabalho(tid))["pronto"], true);
    return tid;
  }
  fs::path reelora() const { return raiz_teste / "home" / "Reelora"; }
};

// A save of `corpo` under the query `consulta`.
inline std::string salvar_pedido(const std::string& consulta, const std::string& corpo) {
  return montar("POST", "/salvar" + consulta, ORIGEM, corpo, "Content-Type: video/mp4\r\n");
}

// Waits until nothing listens on 5550 (other test programs start the whole
// program, which takes it for a moment), then runs `f`.
inline bool porta_livre_por_um_momento() {
  return ate([] { return plataforma::erro_ao_ocupar_porta(baixador::PORTA) == 0; }, 60);
}

// Starts the real program (`--browser --port 0`, in `pasta`, with the extra
// values `ambiente`) until its video service holds 5550, and hands it to
// `usar`. Another program may take the port between the check and the start:
// then the start is tried again, five times at most. False when no start got
// the port.
inline bool com_o_servico_na_porta(const fs::path& pasta, const std::map<std::string, std::string>& ambiente,
                                   const std::function<void(teste::Processo&)>& usar) {
  const fs::path programa = teste::pasta_dos_binarios() / teste::programa("zavudiv");
  const auto log = [] { return ler_texto(registro_log::caminho()); };
  for (int tentativa = 0; tentativa < 5; ++tentativa) {
    if (!porta_livre_por_um_momento()) {
      ADD_FAILURE() << "port " << baixador::PORTA << " never came free";
      return false;
    }
    fs::remove(registro_log::caminho());
    teste::Processo zavudiv(programa, {"--browser", "--port", "0"}, ambiente, pasta);
    if (!zavudiv.esperar_saida("Zavudiv em http://127.0.0.1:", 20)) {
      ADD_FAILURE() << "the program did not start: " << zavudiv.erros();
      return false;
    }
    ate([&] { return log().find("baixador") != std::string::npos; }, 10);
    if (log().find("baixador do Reelora na porta 5550") == std::string::npos) continue;
    usar(zavudiv);
    return true;
  }
  return false;
}

}  // namespace zavudiv::teste_baixador
