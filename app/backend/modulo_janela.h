// The program's side of the native window module: opens the shared library
// at run time and offers its windows to the rest of the program, app windows
// included (it is the janelas::Kit of a native run).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "janelas.h"
#include "plataforma/biblioteca.h"

struct zj_api;

namespace zavudiv::modulo_janela {

namespace fs = std::filesystem;

// File name of the module, looked for in config::pasta_dos_modulos().
inline constexpr const char* ARQUIVO = plataforma::ARQUIVO_DO_MODULO_DE_JANELA;

// Any failure to load the module or to get a window from it.
class JanelaIndisponivel : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

fs::path caminho_padrao();

class Kit : public janelas::Kit {
 public:
  // Opens the module at `biblioteca`. Throws JanelaIndisponivel when the file
  // is missing, does not load (a toolkit library of its own is missing, for
  // one) or is not a window module of this program's version.
  static std::shared_ptr<Kit> carregar(const fs::path& biblioteca);

  // Loads the toolkit on the calling thread, which then runs the loop;
  // storage of the pages in `pasta`. Throws JanelaIndisponivel.
  void iniciar(const fs::path& pasta);
  // Drops the toolkit's own log records that contain `trecho`.
  void filtrar_log(const std::string& trecho);

  std::shared_ptr<janelas::Janela> criar(const std::string& titulo, const std::string& url, const std::string& html,
                                         int largura, int altura, int largura_minima, int altura_minima,
                                         const std::string& pasta_de_dados, std::function<void()> ao_fechar) override;
  // A window with the toolkit's own storage (the main window), also told
  // when the first page has finished loading.
  std::shared_ptr<janelas::Janela> criar_principal(const std::string& titulo, const std::string& url, const std::string& html,
                                         int largura, int altura, int largura_minima, int altura_minima,
                                         std::function<void()> ao_fechar, std::function<void()> ao_carregar = nullptr);

  // Shows a message box and waits until the user closes it (on the calling
  // thread, with no loop running). Throws JanelaIndisponivel when the
  // toolkit cannot show one.
  void caixa(const std::string& titulo, const std::string& texto);

  // Runs the loop on the calling thread until `principal` is closed.
  void rodar(janelas::Janela& principal);
  // Closes a window as the user would (any thread).
  void fechar(janelas::Janela& janela);

  explicit Kit(const zj_api* api) : api_(api) {}

 private:
  const zj_api* api_;
};

}  // namespace zavudiv::modulo_janela
