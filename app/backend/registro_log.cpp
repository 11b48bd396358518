#include "registro_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>
#include <vector>

#include "config.h"
#include "plataforma/plataforma.h"

namespace zavudiv::registro_log {

namespace {

std::mutex trava;
bool pronto = false;          // preparar has run, successfully or not
std::FILE* arquivo = nullptr;  // open log file, or null when running without one
fs::path arquivo_caminho;
std::uintmax_t tamanho = 0;

const char* nome_do_nivel(Nivel nivel) {
  switch (nivel) {
    case Nivel::info:
      return "INFO";
    case Nivel::aviso:
      return "WARNING";
    case Nivel::erro:
      return "ERROR";
  }
  return "INFO";
}

std::string carimbo() {
  std::time_t agora = std::time(nullptr);
  std::tm local{};
  localtime_r(&agora, &local);
  char texto[32];
  std::strftime(texto, sizeof texto, "%d/%m %H:%M:%S", &local);
  return texto;
}

// Called with `trava` held. Moves the full file aside as the one backup and
// starts an empty one.
void rodar() {
  std::fclose(arquivo);
  arquivo = nullptr;
  fs::path copia = arquivo_caminho;
  copia += ".1";
  std::error_code erro;
  fs::remove(copia, erro);
  fs::rename(arquivo_caminho, copia, erro);
  arquivo = std::fopen(arquivo_caminho.c_str(), "ae");
  tamanho = 0;
}

std::string runtime() {
#if defined(__clang__)
  return "C++ (clang " __clang_version__ ")";
#elif defined(__GNUC__)
  return "C++ (GCC " __VERSION__ ")";
#else
  return "C++";
#endif
}

}  // namespace

std::string fmt(const char* formato, ...) {
  va_list args;
  va_start(args, formato);
  va_list copia;
  va_copy(copia, args);
  int n = std::vsnprintf(nullptr, 0, formato, copia);
  va_end(copia);
  std::string saida;
  if (n > 0) {
    std::vector<char> buffer(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), formato, args);
    saida.assign(buffer.data(), static_cast<std::size_t>(n));
  }
  va_end(args);
  return saida;
}

fs::path caminho() { return config::dados_dir() / "zavudiv.log"; }

fs::path _existente(const fs::path& pasta) {
  std::error_code erro;
  for (fs::path p = pasta; !p.empty(); p = p.parent_path()) {
    if (fs::exists(p, erro)) return p;
    if (p == p.parent_path()) break;
  }
  return pasta;
}

void escrever(Nivel nivel, std::string_view logger, std::string_view mensagem,
              std::string_view detalhe) {
  try {
    // A longer logger name is written whole; shorter ones are padded to 12.
    const std::string nome(logger);
    std::string linha = fmt("%s %-7s %-12s ", carimbo().c_str(), nome_do_nivel(nivel), nome.c_str());
    linha.append(mensagem);
    linha.push_back('\n');
    if (!detalhe.empty()) {
      linha.append(detalhe);
      if (linha.back() != '\n') linha.push_back('\n');
    }
    std::lock_guard<std::mutex> guarda(trava);
    if (arquivo == nullptr) return;
    if (tamanho + linha.size() >= LIMITE_BYTES) rodar();
    if (arquivo == nullptr) return;
    if (std::fwrite(linha.data(), 1, linha.size(), arquivo) == linha.size()) {
      tamanho += linha.size();
    }
    std::fflush(arquivo);
  } catch (...) {
    // A log line that cannot be written is never the caller's problem.
  }
}

void preparar() {
  {
    std::lock_guard<std::mutex> guarda(trava);
    if (pronto) return;
    pronto = true;
    try {
      fs::path alvo = caminho();
      std::FILE* f = std::fopen(alvo.c_str(), "ae");
      if (f == nullptr) return;
      std::fseek(f, 0, SEEK_END);
      long fim = std::ftell(f);
      arquivo = f;
      arquivo_caminho = alvo;
      tamanho = fim > 0 ? static_cast<std::uintmax_t>(fim) : 0;
    } catch (...) {
      return;
    }
  }
  info("zavudiv", fmt("---- Zavudiv %s iniciando ----", config::VERSAO));
  info("zavudiv", fmt("%s | congelado=%s | plataforma=%s", runtime().c_str(),
                      config::_empacotado() ? "True" : "False", plataforma::identificador()));
  try {
    // All three folders first: getting the apps and temporary folders creates them.
    const std::pair<const char*, fs::path> pastas[] = {
        {"dados", config::dados_dir()},
        {"apps", config::apps_dir()},
        {"temp", config::temp_dir()},
    };
    for (const auto& [rotulo, pasta] : pastas) {
      double livres = static_cast<double>(plataforma::espaco_livre(_existente(pasta))) / 1073741824.0;
      info("zavudiv", fmt("%-5s em %s (%.1f GB livres)", rotulo, pasta.string().c_str(), livres));
    }
  } catch (const std::system_error& e) {
    aviso("zavudiv", fmt("nao consegui medir os discos: %s", e.what()));
  } catch (...) {
  }
}

void _reiniciar_para_testes() {
  std::lock_guard<std::mutex> guarda(trava);
  if (arquivo != nullptr) std::fclose(arquivo);
  arquivo = nullptr;
  pronto = false;
  tamanho = 0;
}

}  // namespace zavudiv::registro_log
