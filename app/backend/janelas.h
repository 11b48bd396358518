// App windows of the program's own window toolkit, with the user's default
// browser as the fallback whenever no such window can be had.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace zavudiv::janelas {

// True while windows of the program's own toolkit can be created; set just
// before the main window opens and back to false when it fails.
extern std::atomic<bool> NATIVA;

inline constexpr int LARGURA = 1280;
inline constexpr int ALTURA = 820;
inline constexpr int LARGURA_MINIMA = 900;
inline constexpr int ALTURA_MINIMA = 600;

// One window of the toolkit, as the app windows need it.
class Janela {
 public:
  virtual ~Janela() = default;
  // True while the toolkit still lists the window among its open windows.
  virtual bool aberta() = 0;
  // Brings a minimised window back; may throw.
  virtual void restaurar() = 0;
  // Shows the window and brings it forward; may throw.
  virtual void mostrar() = 0;
  // Closes the window as the user would.
  virtual void fechar() = 0;
};

// What the native window module provides once its toolkit runs. Windows may
// be created from any thread while the toolkit's loop runs on the main thread.
class Kit {
 public:
  virtual ~Kit() = default;
  // A new window of largura x altura pixels, no smaller than the minimum,
  // showing `html` when it is not empty and the address `url` otherwise.
  // Its pages keep cookies and storage in `pasta_de_dados` (empty: the
  // toolkit's own folder, the main window's). `ao_fechar` runs (on a toolkit
  // thread) when the user closes it. May throw.
  virtual std::shared_ptr<Janela> criar(const std::string& titulo, const std::string& url, const std::string& html,
                                        int largura, int altura, int largura_minima, int altura_minima,
                                        const std::string& pasta_de_dados, std::function<void()> ao_fechar) = 0;
};

// Installs the toolkit that app windows use (nullptr: none), and the folder
// under which each key's window keeps its own storage (empty: all share the
// toolkit's). The native window module calls this before it sets NATIVA.
void usar_kit(std::shared_ptr<Kit> kit, const std::string& pasta_das_janelas = "");

// The folder under `pasta_das_janelas` where the window of `chave` keeps its
// cookies and storage: a name of its own for every key, whatever the key
// holds.
std::string _pasta_da_chave(const std::string& pasta_das_janelas, const std::string& chave);

// Shows a page in the app window registered under `chave` (every caller
// passes the app id): the same window is brought back while it is open, a new
// one is created otherwise. Returns "janela" when a window of the program's
// own shows the page, "navegador" otherwise: when NATIVA is false or the
// window fails, `url` goes to the default browser (nothing opens when it is
// empty). Never fails.
std::string abrir(const std::string& chave, const std::string& url, const std::string& titulo,
                  const std::string& html = "");

// The first time a key's own storage folder is made, what the windows
// stored while they all shared the toolkit's storage (the folder above the
// apps' folders) is copied in, cookies and cache left out, so that an app's
// pages keep their saved data. Never fails.
void _trazer_armazenamento_antigo(const std::string& pasta);

// Closes the window registered under `chave`, if one is open. Never fails.
void fechar(const std::string& chave);

}  // namespace zavudiv::janelas
