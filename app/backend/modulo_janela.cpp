#include "modulo_janela.h"

#include <utility>

#include "config.h"
#include "plataforma/arquivos.h"
#include "plataforma/caminho.h"
#include "modulo_janela_api.h"
#include "plataforma/biblioteca.h"

namespace zavudiv::modulo_janela {

namespace {

constexpr std::size_t TAMANHO_DO_ERRO = 512;

// What the module calls back; it frees this itself once the window is gone.
struct Chamadas {
  std::function<void()> ao_fechar;
  std::function<void()> ao_carregar;
};

void chamar_ao_fechar(void* dados) {
  auto* c = static_cast<Chamadas*>(dados);
  if (c->ao_fechar) c->ao_fechar();
}

void chamar_ao_carregar(void* dados) {
  auto* c = static_cast<Chamadas*>(dados);
  if (c->ao_carregar) c->ao_carregar();
}

void liberar_chamadas(void* dados) { delete static_cast<Chamadas*>(dados); }

class JanelaDoModulo : public janelas::Janela {
 public:
  JanelaDoModulo(const zj_api* api, zj_janela* janela) : api_(api), janela_(janela) {}
  ~JanelaDoModulo() override { api_->soltar(janela_); }
  JanelaDoModulo(const JanelaDoModulo&) = delete;
  JanelaDoModulo& operator=(const JanelaDoModulo&) = delete;

  bool aberta() override { return api_->aberta(janela_) != 0; }
  void fechar() override { api_->fechar(janela_); }
  void restaurar() override { exigir(api_->restaurar, "restaurar"); }
  void mostrar() override { exigir(api_->mostrar, "mostrar"); }
  zj_janela* handle() const { return janela_; }

 private:
  void exigir(int (*f)(zj_janela*, char*, std::size_t), const char* o_que) {
    char erro[TAMANHO_DO_ERRO] = "";
    if (f(janela_, erro, sizeof erro) != 0) {
      throw JanelaIndisponivel(std::string("nao consegui ") + o_que + " a janela: " + erro);
    }
  }
  const zj_api* api_;
  zj_janela* janela_;
};

}  // namespace

// Installed, the module lives in the program's own library folder; in a build
// tree, in the build folder beside the program.
// No folder at all when the installed one could be changed by another
// account (see config::_achar_recursos): then there is no module.
fs::path caminho_padrao() {
  const fs::path pasta = config::pasta_dos_modulos();
  return pasta.empty() ? fs::path() : pasta / ARQUIVO;
}

std::shared_ptr<Kit> Kit::carregar(const fs::path& biblioteca) {
  if (biblioteca.empty() || !fs::exists(biblioteca)) {
    throw JanelaIndisponivel("modulo de janela ausente: " + plataforma::texto_do_caminho(biblioteca));
  }
  // Code that another account could have replaced would run as this user.
  if (const auto motivo = plataforma::alteravel_por_outros(biblioteca)) {
    throw JanelaIndisponivel("modulo de janela recusado: " + plataforma::texto_do_caminho(biblioteca) + ": " + *motivo);
  }
  // Never closed: a toolkit cannot be unloaded from a running process.
  std::string erro;
  void* modulo = plataforma::carregar_modulo(biblioteca, erro);
  if (modulo == nullptr) throw JanelaIndisponivel("o modulo de janela nao carregou: " + erro);
  auto obter = reinterpret_cast<zj_obter_api>(plataforma::simbolo_do_modulo(modulo, ZAVUDIV_JANELA_SIMBOLO));
  if (obter == nullptr) {
    throw JanelaIndisponivel("o modulo de janela nao oferece " + std::string(ZAVUDIV_JANELA_SIMBOLO) + ": " +
                             plataforma::texto_do_caminho(biblioteca));
  }
  const zj_api* api = obter();
  if (api == nullptr || api->versao != ZAVUDIV_JANELA_VERSAO_DA_API) {
    throw JanelaIndisponivel("o modulo de janela e de outra versao: " + plataforma::texto_do_caminho(biblioteca));
  }
  return std::make_shared<Kit>(api);
}

void Kit::iniciar(const fs::path& pasta) {
  char erro[TAMANHO_DO_ERRO] = "";
  if (api_->iniciar(plataforma::texto_do_caminho(pasta).c_str(), erro, sizeof erro) != 0) throw JanelaIndisponivel(erro);
}

void Kit::filtrar_log(const std::string& trecho) { api_->filtrar_log(trecho.c_str()); }

namespace {

std::shared_ptr<janelas::Janela> criar_janela(const zj_api* api, const std::string& titulo, const std::string& url,
                                              const std::string& html, int largura, int altura, int largura_minima,
                                              int altura_minima, const std::string& pasta_de_dados,
                                              std::function<void()> ao_fechar, std::function<void()> ao_carregar) {
  auto chamadas = std::make_unique<Chamadas>(Chamadas{std::move(ao_fechar), std::move(ao_carregar)});
  zj_opcoes opcoes{};
  opcoes.titulo = titulo.c_str();
  opcoes.url = url.c_str();
  opcoes.html = html.c_str();
  opcoes.largura = largura;
  opcoes.altura = altura;
  opcoes.largura_minima = largura_minima;
  opcoes.altura_minima = altura_minima;
  opcoes.ao_carregar = chamar_ao_carregar;
  opcoes.ao_fechar = chamar_ao_fechar;
  opcoes.liberar = liberar_chamadas;
  opcoes.dados = chamadas.get();
  opcoes.pasta_de_dados = pasta_de_dados.c_str();
  char erro[TAMANHO_DO_ERRO] = "";
  zj_janela* janela = api->criar(&opcoes, erro, sizeof erro);
  if (janela == nullptr) throw JanelaIndisponivel(std::string("nao consegui criar a janela: ") + erro);
  chamadas.release();  // the module frees it once the window is gone
  return std::make_shared<JanelaDoModulo>(api, janela);
}

}  // namespace

std::shared_ptr<janelas::Janela> Kit::criar(const std::string& titulo, const std::string& url, const std::string& html,
                                            int largura, int altura, int largura_minima, int altura_minima,
                                            const std::string& pasta_de_dados, std::function<void()> ao_fechar) {
  return criar_janela(api_, titulo, url, html, largura, altura, largura_minima, altura_minima, pasta_de_dados,
                      std::move(ao_fechar), nullptr);
}

std::shared_ptr<janelas::Janela> Kit::criar_principal(const std::string& titulo, const std::string& url,
                                                      const std::string& html, int largura, int altura,
                                                      int largura_minima, int altura_minima,
                                                      std::function<void()> ao_fechar,
                                                      std::function<void()> ao_carregar) {
  return criar_janela(api_, titulo, url, html, largura, altura, largura_minima, altura_minima, "",
                      std::move(ao_fechar), std::move(ao_carregar));
}

void Kit::caixa(const std::string& titulo, const std::string& texto) {
  char erro[TAMANHO_DO_ERRO] = "";
  if (api_->caixa(titulo.c_str(), texto.c_str(), erro, sizeof erro) != 0) throw JanelaIndisponivel(erro);
}

void Kit::rodar(janelas::Janela& principal) {
  auto* janela = dynamic_cast<JanelaDoModulo*>(&principal);
  if (janela == nullptr) throw JanelaIndisponivel("a janela principal nao e deste modulo");
  char erro[TAMANHO_DO_ERRO] = "";
  if (api_->rodar(janela->handle(), erro, sizeof erro) != 0) throw JanelaIndisponivel(erro);
}

void Kit::fechar(janelas::Janela& janela) {
  if (auto* j = dynamic_cast<JanelaDoModulo*>(&janela)) api_->fechar(j->handle());
}

}  // namespace zavudiv::modulo_janela
