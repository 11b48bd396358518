#include "registro_log.h"

#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>
#include <typeinfo>
#include <vector>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

#include "config.h"
#include "config_protecao.h"
#include "plataforma/arquivo_aberto.h"
#include "plataforma/caminho.h"
#include "plataforma/plataforma.h"

namespace zavudiv::registro_log {

namespace {

std::mutex trava;
bool pronto = false;          // preparar has run, successfully or not
std::FILE* arquivo = nullptr;  // open log file, or null when running without one
fs::path arquivo_caminho;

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
  const std::tm local = plataforma::hora_local(agora);
  char texto[32];
  std::strftime(texto, sizeof texto, "%d/%m %H:%M:%S", &local);
  return texto;
}

// The file is shared: a browser-mode run beside a native one appends to it
// too. So the size that decides the rotation is the file's own, read under a
// lock on the file that every process of the program takes, and a process
// whose file was rotated away by another one moves on to the new file
// instead of filling the backup.

// Called with `trava` held. True when the open file is still the one the
// path names.
bool ainda_e_o_arquivo() { return plataforma::e_o_mesmo_arquivo(arquivo, arquivo_caminho); }

// Called with `trava` held. Opens the file the path names now.
void reabrir() {
  if (arquivo != nullptr) std::fclose(arquivo);
  arquivo = plataforma::abrir_para_anexar(arquivo_caminho);
}

// Called with `trava` and the file lock held. Moves the full file aside as
// the one backup; the caller then opens the new file.
void rodar() {
  fs::path copia = arquivo_caminho;
  copia += ".1";
  std::error_code erro;
  fs::remove(copia, erro);
  fs::rename(arquivo_caminho, copia, erro);
}

// Called with `trava` held. Appends `linha` whole, rotating first when the
// file would reach the limit.
void anexar(const std::string& linha) {
  // A few rounds at most: each one follows a rotation made by another
  // process in the meantime.
  for (int tentativa = 0; tentativa < 4 && arquivo != nullptr; ++tentativa) {
    if (!plataforma::travar_para_anexar(arquivo)) break;
    if (!ainda_e_o_arquivo()) {
      plataforma::destravar_depois_de_anexar(arquivo);
      reabrir();
      continue;
    }
    const auto tamanho = plataforma::tamanho_do_aberto(arquivo);
    if (tamanho && *tamanho > 0 && *tamanho + linha.size() >= LIMITE_BYTES) {
      rodar();
      plataforma::destravar_depois_de_anexar(arquivo);
      reabrir();
      continue;
    }
    std::fwrite(linha.data(), 1, linha.size(), arquivo);
    std::fflush(arquivo);
    plataforma::destravar_depois_de_anexar(arquivo);
    return;
  }
  // The lock could not be had: the line is still written, unlocked.
  if (arquivo != nullptr) {
    std::fwrite(linha.data(), 1, linha.size(), arquivo);
    std::fflush(arquivo);
  }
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

std::string tipo_de(const std::exception& e) {
  const char* codificado = typeid(e).name();
  std::string nome = codificado;
#if __has_include(<cxxabi.h>)
  int status = 0;
  char* legivel = abi::__cxa_demangle(codificado, nullptr, nullptr, &status);
  if (status == 0 && legivel != nullptr) nome = legivel;
  std::free(legivel);
#endif
  // The standard library's version namespace is no part of the name a
  // reader knows ("std::filesystem::__cxx11::filesystem_error").
  for (const std::string_view versao : {"__cxx11::", "__1::"}) {
    for (auto i = nome.find(versao); i != std::string::npos; i = nome.find(versao, i)) nome.erase(i, versao.size());
  }
  return nome;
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
    anexar(linha);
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
      std::FILE* f = plataforma::abrir_para_anexar(alvo);
      if (f == nullptr) return;
      arquivo = f;
      arquivo_caminho = alvo;
    } catch (...) {
      return;
    }
  }
  info("zavudiv", fmt("---- Zavudiv %s iniciando ----", config::VERSAO));
  info("zavudiv", fmt("%s | congelado=%s | plataforma=%s", runtime().c_str(),
                      config::_empacotado() ? "True" : "False", plataforma::identificador()));
  for (const std::string& recusa : config::recusas_dos_recursos()) aviso("zavudiv", recusa);
  try {
    // All three folders first: getting the apps and temporary folders creates them.
    const std::pair<const char*, fs::path> pastas[] = {
        {"dados", config::dados_dir()},
        {"apps", config::apps_dir()},
        {"temp", config::temp_dir()},
    };
    for (const auto& [rotulo, pasta] : pastas) {
      double livres = static_cast<double>(plataforma::espaco_livre(_existente(pasta))) / 1073741824.0;
      info("zavudiv", fmt("%-5s em %s (%.1f GB livres)", rotulo, plataforma::texto_do_caminho(pasta).c_str(), livres));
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
}

}  // namespace zavudiv::registro_log
