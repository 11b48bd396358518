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
};

// What the native window module provides once its toolkit runs. Windows may
// be created from any thread while the toolkit's loop runs on the main thread.
class Kit {
 public:
  virtual ~Kit() = default;
  // A new window of largura x altura pixels, no smaller than the minimum,
  // showing `html` when it is not empty and the address `url` otherwise.
  // `ao_fechar` runs (on a toolkit thread) when the user closes it. May throw.
  virtual std::shared_ptr<Janela> criar(const std::string& titulo, const std::string& url, const std::string& html,
                                        int largura, int altura, int largura_minima, int altura_minima,
                                        std::function<void()> ao_fechar) = 0;
};

// Installs the toolkit that app windows use (nullptr: none). The native
// window module calls this before it sets NATIVA.
void usar_kit(std::shared_ptr<Kit> kit);

// Shows a page in the app window registered under `chave` (every caller
// passes the app id): the same window is brought back while it is open, a new
// one is created otherwise. Returns "janela" when a window of the program's
// own shows the page, "navegador" otherwise: when NATIVA is false or the
// window fails, `url` goes to the default browser (nothing opens when it is
// empty). Never fails.
std::string abrir(const std::string& chave, const std::string& url, const std::string& titulo,
                  const std::string& html = "");

}  // namespace zavudiv::janelas
