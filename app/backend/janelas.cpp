#include "janelas.h"

#include <cxxabi.h>

#include <cctype>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <typeinfo>

#include "plataforma/caminho.h"
#include "plataforma/plataforma.h"
#include "registro_log.h"

namespace zavudiv::janelas {

std::atomic<bool> NATIVA{false};

namespace {

constexpr const char* LOGGER = "zavudiv";

// Held by abrir from the look-up of a key to the registration of its new
// window or the show of its existing one, so that two opens of one key never
// make two windows.
std::mutex _trava;

// Guards each single access to _janelas. The closed handler runs on a toolkit
// thread and must not wait for _trava: a window request made under _trava may
// itself need that thread.
std::mutex _guarda_tabela;
std::map<std::string, std::shared_ptr<Janela>> _janelas;

std::mutex trava_kit;
std::shared_ptr<Kit> kit_atual;
std::string pasta_atual;

std::shared_ptr<Kit> kit() {
  std::lock_guard<std::mutex> guarda(trava_kit);
  return kit_atual;
}

std::string pasta_das_janelas() {
  std::lock_guard<std::mutex> guarda(trava_kit);
  return pasta_atual;
}

std::shared_ptr<Janela> registrada(const std::string& chave) {
  std::lock_guard<std::mutex> guarda(_guarda_tabela);
  auto it = _janelas.find(chave);
  return it == _janelas.end() ? nullptr : it->second;
}

std::string nome_do_tipo(const std::exception& e) {
  int status = 0;
  char* legivel = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string nome = status == 0 && legivel != nullptr ? legivel : typeid(e).name();
  std::free(legivel);
  return nome;
}

// Steps that need the toolkit; throws when the window cannot be had.
void abrir_em_janela(const std::string& chave, const std::string& url, const std::string& titulo,
                     const std::string& html) {
  std::lock_guard<std::mutex> guarda(_trava);
  if (auto janela = registrada(chave); janela && janela->aberta()) {
    try {
      janela->restaurar();
    } catch (...) {
      // Restoring a window that is not minimised may fail; showing is enough.
    }
    janela->mostrar();
    return;
  }
  auto k = kit();
  if (!k) throw std::runtime_error("o kit de janelas nao esta disponivel");
  // The closed handler removes the key only while it still names this very
  // window; the cell is filled under the table's guard at registration.
  auto celula = std::make_shared<Janela*>(nullptr);
  auto ao_fechar = [chave, celula] {
    std::lock_guard<std::mutex> g(_guarda_tabela);
    auto it = _janelas.find(chave);
    if (it != _janelas.end() && *celula != nullptr && it->second.get() == *celula) _janelas.erase(it);
  };
  // Each key keeps its own cookies and storage: pages of one app, all on
  // 127.0.0.1, would otherwise read the cookies another app's pages set.
  const std::string base = pasta_das_janelas();
  const std::string pasta = base.empty() ? std::string() : _pasta_da_chave(base, chave);
  if (!pasta.empty()) _trazer_armazenamento_antigo(pasta);
  auto janela = k->criar(titulo, url, html, LARGURA, ALTURA, LARGURA_MINIMA, ALTURA_MINIMA, pasta, ao_fechar);
  if (!janela) throw std::runtime_error("o kit de janelas nao criou a janela");
  std::lock_guard<std::mutex> g(_guarda_tabela);
  *celula = janela.get();
  _janelas[chave] = std::move(janela);
}

}  // namespace

void usar_kit(std::shared_ptr<Kit> novo, const std::string& pasta) {
  std::lock_guard<std::mutex> guarda(trava_kit);
  kit_atual = std::move(novo);
  pasta_atual = pasta;
}

std::string _pasta_da_chave(const std::string& pasta_das_janelas, const std::string& chave) {
  // Keys are app ids, plain names; anything else is spelled out in hex, so
  // that no key can name a folder outside, the main window's or another's.
  bool simples = !chave.empty() && chave != "." && chave != "..";
  for (unsigned char c : chave) {
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) simples = false;
  }
  std::string nome = simples ? chave : "x";
  if (!simples) {
    static const char* const HEX = "0123456789abcdef";
    for (unsigned char c : chave) {
      nome += HEX[c >> 4];
      nome += HEX[c & 15];
    }
  }
  // "/" is a separator on Windows too.
  return pasta_das_janelas + "/" + nome;
}

void _trazer_armazenamento_antigo(const std::string& pasta) {
  namespace fs = std::filesystem;
  std::error_code erro;
  const fs::path propria = plataforma::caminho_do_texto(pasta);
  // (A folder that is not there reads as an error too: only its absence
  // counts.)
  if (fs::exists(fs::symlink_status(propria, erro))) return;
  // The folder that holds the apps' folders is inside the shared storage.
  const fs::path comum = propria.parent_path().parent_path();
  const fs::path apps = propria.parent_path().filename();
  if (!fs::is_directory(fs::symlink_status(comum, erro))) return;
  // Local storage and databases are kept per origin (scheme, host and
  // port), so a copy gives this app only what its own pages stored before
  // app windows kept their storage apart. Cookies are not told apart by
  // port: they stay behind, or every app would get every other app's.
  fs::create_directories(propria, erro);
  if (erro) return;
  for (fs::directory_iterator it(comum, erro), fim; !erro && it != fim; it.increment(erro)) {
    const fs::path nome = it->path().filename();
    if (nome == apps || nome == "cache" || plataforma::texto_do_caminho(nome).rfind("cookies", 0) == 0) continue;
    std::error_code e;
    fs::copy(it->path(), propria / nome, fs::copy_options::recursive | fs::copy_options::skip_symlinks, e);
  }
}

void fechar(const std::string& chave) {
  auto janela = registrada(chave);
  if (!janela) return;
  try {
    if (janela->aberta()) janela->fechar();
  } catch (...) {
    // The window went on its own meanwhile.
  }
}

std::string abrir(const std::string& chave, const std::string& url, const std::string& titulo,
                  const std::string& html) {
  if (NATIVA.load()) {
    bool aberta = false;
    try {
      abrir_em_janela(chave, url, titulo, html);
      aberta = true;
    } catch (const std::exception& e) {
      registro_log::aviso(LOGGER, registro_log::fmt("janela do app %s falhou (%s: %s); abrindo no navegador",
                                                    chave.c_str(), nome_do_tipo(e).c_str(), e.what()));
    } catch (...) {
      registro_log::aviso(LOGGER, registro_log::fmt("janela do app %s falhou (%s: %s); abrindo no navegador",
                                                    chave.c_str(), "desconhecido", "falha sem descricao"));
    }
    if (aberta) {
      registro_log::info(LOGGER, registro_log::fmt("app %s aberto em janela da Zavudiv", chave.c_str()));
      return "janela";
    }
  }
  if (!url.empty()) {
    try {
      plataforma::abrir_no_navegador(url);
    } catch (const std::exception&) {
      // Nothing more can be done for the user here; the caller's result stands.
    }
  }
  return "navegador";
}

}  // namespace zavudiv::janelas
