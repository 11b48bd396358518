#include "support/processo.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/ambiente.h"

extern char** environ;

namespace zavudiv::teste {

Processo::Processo(const std::filesystem::path& programa, const std::vector<std::string>& argumentos,
                   const std::map<std::string, std::string>& ambiente, const std::filesystem::path& pasta) {
  static int contador = 0;
  const std::string sufixo = std::to_string(getpid()) + "-" + std::to_string(++contador);
  saida_ = pasta / ("saida-" + sufixo + ".txt");
  erros_ = pasta / ("erros-" + sufixo + ".txt");

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string par(*e);
    auto igual = par.find('=');
    if (igual != std::string::npos) env[par.substr(0, igual)] = par.substr(igual + 1);
  }
  for (const auto& [k, v] : ambiente) env[k] = v;
  std::vector<std::string> env_textos;
  for (const auto& [k, v] : env) env_textos.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& t : env_textos) envp.push_back(t.data());
  envp.push_back(nullptr);

  std::vector<std::string> args{programa.string()};
  args.insert(args.end(), argumentos.begin(), argumentos.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&acoes, 1, saida_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&acoes, 2, erros_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int r = posix_spawn(&pid_, programa.c_str(), &acoes, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&acoes);
  if (r != 0) throw std::runtime_error("nao consegui iniciar " + programa.string());
}

Processo::~Processo() {
  if (!terminou_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int estado = 0;
    ::waitpid(pid_, &estado, 0);
  }
}

bool Processo::esperar_saida(const std::string& texto, double segundos) {
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
  while (std::chrono::steady_clock::now() < prazo) {
    if (saida().find(texto) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return saida().find(texto) != std::string::npos;
}

void Processo::sinal(int numero) {
  if (!terminou_) ::kill(pid_, numero);
}

std::optional<int> Processo::esperar(double segundos) {
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
  while (true) {
    int estado = 0;
    pid_t r = ::waitpid(pid_, &estado, WNOHANG);
    if (r == pid_) {
      terminou_ = true;
      if (WIFEXITED(estado)) return WEXITSTATUS(estado);
      if (WIFSIGNALED(estado)) return 128 + WTERMSIG(estado);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= prazo) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Processo::saida() const { return ler_texto(saida_); }
std::string Processo::erros() const { return ler_texto(erros_); }

}  // namespace zavudiv::teste
