// A fake yt-dlp for the video service's tests, the same program on Linux and
// on Windows. The tests copy it into a folder of their own first on PATH, as
// "yt-dlp" or "yt-dlp.exe", and drive it through the folder "ctl" beside that
// folder (<its own folder>/../ctl): the program under test passes its own
// environment to yt-dlp, and the fake does not depend on it.
//
// On each call it:
//   - counts the call in ctl/chamadas (1, 2, ...) and writes its arguments,
//     one a line, to ctl/args-<n>;
//   - tells the information call (an argument "--dump-single-json") from a
//     download call, whose stage is the word before ".%(ext)s" at the end of
//     the output name that follows "-o" ("<id>-video.%(ext)s" is "video");
//   - runs the script in ctl/roteiro, one command a line.
//
// The script: blank lines and lines starting with "#" are skipped. A line
// "[info]", "[video]", "[som]" or "[baixar]" (any download call) starts a
// section that only that kind of call runs; "[todas]" one that every call
// runs, as the lines before the first section do. The commands:
//   saida TEXTO          prints TEXTO and a newline on standard output
//   erro TEXTO           the same on standard error
//   saida-de ARQUIVO     prints ctl/ARQUIVO as it is on standard output
//   erro-de ARQUIVO      the same on standard error
//   gerar EXT TEXTO      writes TEXTO to the output name with EXT in place
//                        of "%(ext)s" ("%%" read as "%", as yt-dlp does)
//   esperar NOME         waits until ctl/NOME exists; ends with code 1 when
//                        ctl itself is gone (the test is over)
//   pid NOME             writes this process's id to ctl/NOME
//   vivo NOME            marks this process alive (ctl/vivo-<pid>) and
//                        appends the number of live ones to ctl/NOME
//   morto                removes its own mark
//   dormir SEGUNDOS      sleeps
//   sair CODIGO          ends with that exit code
// At the end of the script the fake ends with code 0. Everything written to
// either stream is flushed at once, so the test sees it while the fake waits.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Text is UTF-8 here, as in the program; paths are made from it without the
// code page of the day.
fs::path caminho(const std::string& texto) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(texto.data()), texto.size()));
}

#ifdef _WIN32
std::string utf8(const wchar_t* texto) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, texto, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, texto, -1, s.data(), n, nullptr, nullptr);
  s.pop_back();
  return s;
}

std::vector<std::string> argumentos(int, char**) {
  int n = 0;
  wchar_t** v = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> r;
  for (int i = 1; v != nullptr && i < n; ++i) r.push_back(utf8(v[i]));
  if (v != nullptr) LocalFree(v);
  return r;
}

fs::path este_programa() {
  std::wstring nome(32768, L'\0');
  nome.resize(GetModuleFileNameW(nullptr, nome.data(), static_cast<DWORD>(nome.size())));
  return fs::path(nome);
}

unsigned long meu_pid() { return GetCurrentProcessId(); }
#else
std::vector<std::string> argumentos(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }

fs::path este_programa() { return fs::read_symlink("/proc/self/exe"); }

unsigned long meu_pid() { return static_cast<unsigned long>(::getpid()); }
#endif

std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void gravar(const fs::path& p, const std::string& texto, std::ios::openmode modo = std::ios::trunc) {
  std::ofstream f(p, std::ios::binary | std::ios::out | modo);
  f << texto;
}

void escrever(std::FILE* fluxo, const std::string& texto) {
  std::fwrite(texto.data(), 1, texto.size(), fluxo);
  std::fflush(fluxo);
}

// Calls of several jobs at once take turns on the counter: a folder is made
// by one of them only, on both systems.
int contar_chamada(const fs::path& ctl) {
  const fs::path trava = ctl / "chamadas.trava";
  while (true) {
    std::error_code e;
    if (fs::create_directory(trava, e)) break;
    if (!fs::is_directory(ctl, e)) std::exit(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const int n = std::atoi(ler(ctl / "chamadas").c_str()) + 1;
  gravar(ctl / "chamadas", std::to_string(n) + "\n");
  std::error_code e;
  fs::remove(trava, e);
  return n;
}

// The stage of a download call: "<anything>-<stage>.%(ext)s".
std::string etapa_de(const std::string& saida) {
  const std::string fim = ".%(ext)s";
  if (saida.size() < fim.size() || saida.compare(saida.size() - fim.size(), fim.size(), fim) != 0) return "";
  const std::string antes = saida.substr(0, saida.size() - fim.size());
  const auto traco = antes.rfind('-');
  return traco == std::string::npos ? "" : antes.substr(traco + 1);
}

std::string sem_escapes(const std::string& nome) {
  std::string r;
  for (std::size_t i = 0; i < nome.size(); ++i) {
    r.push_back(nome[i]);
    if (nome[i] == '%' && i + 1 < nome.size() && nome[i + 1] == '%') ++i;
  }
  return r;
}

int vivos(const fs::path& ctl) {
  int n = 0;
  std::error_code e;
  for (fs::directory_iterator it(ctl, e), fim; !e && it != fim; it.increment(e)) {
    n += it->path().filename().string().rfind("vivo-", 0) == 0;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Bytes go out as they are: no "\r" before each "\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::vector<std::string> args = argumentos(argc, argv);
  const fs::path ctl = este_programa().parent_path().parent_path() / "ctl";
  if (!fs::is_directory(ctl)) return 1;

  const int n = contar_chamada(ctl);
  std::string registro;
  for (const auto& a : args) registro += a + "\n";
  gravar(ctl / ("args-" + std::to_string(n)), registro);

  bool info = false;
  std::string saida;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--dump-single-json") info = true;
    if (args[i] == "-o" && i + 1 < args.size()) saida = args[i + 1];
  }
  const std::string etapa = etapa_de(saida);
  auto nesta_secao = [&](const std::string& secao) {
    if (secao == "todas") return true;
    if (secao == "info") return info;
    if (secao == "baixar") return !info;
    return !info && secao == etapa;
  };

  const std::string marca = "vivo-" + std::to_string(meu_pid());
  std::istringstream roteiro(ler(ctl / "roteiro"));
  bool valendo = true;
  for (std::string linha; std::getline(roteiro, linha);) {
    if (!linha.empty() && linha.back() == '\r') linha.pop_back();
    if (linha.empty() || linha[0] == '#') continue;
    if (linha.front() == '[' && linha.back() == ']') {
      valendo = nesta_secao(linha.substr(1, linha.size() - 2));
      continue;
    }
    if (!valendo) continue;
    const auto espaco = linha.find(' ');
    const std::string comando = linha.substr(0, espaco);
    const std::string resto = espaco == std::string::npos ? "" : linha.substr(espaco + 1);
    if (comando == "saida") {
      escrever(stdout, resto + "\n");
    } else if (comando == "erro") {
      escrever(stderr, resto + "\n");
    } else if (comando == "saida-de") {
      escrever(stdout, ler(ctl / caminho(resto)));
    } else if (comando == "erro-de") {
      escrever(stderr, ler(ctl / caminho(resto)));
    } else if (comando == "gerar") {
      const auto e = resto.find(' ');
      const std::string ext = resto.substr(0, e);
      const std::string texto = e == std::string::npos ? "" : resto.substr(e + 1);
      const std::string campo = "%(ext)s";
      if (saida.size() < campo.size()) return 3;
      gravar(caminho(sem_escapes(saida.substr(0, saida.size() - campo.size())) + ext), texto);
    } else if (comando == "esperar") {
      while (!fs::exists(ctl / caminho(resto))) {
        if (!fs::is_directory(ctl)) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (comando == "pid") {
      gravar(ctl / caminho(resto), std::to_string(meu_pid()) + "\n");
    } else if (comando == "vivo") {
      gravar(ctl / marca, "");
      gravar(ctl / caminho(resto), std::to_string(vivos(ctl)) + "\n", std::ios::app);
    } else if (comando == "morto") {
      std::error_code e;
      fs::remove(ctl / marca, e);
    } else if (comando == "dormir") {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(resto.c_str())));
    } else if (comando == "sair") {
      return std::atoi(resto.c_str());
    } else {
      escrever(stderr, "ytdlp_falso: comando desconhecido: " + linha + "\n");
      return 2;
    }
  }
  return 0;
}
