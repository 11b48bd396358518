// The native window module: GTK 3 windows that each hold one WebKitGTK web
// view. The program opens this library at run time (see modulo_janela_api.h),
// so nothing in the core links the toolkit.
//
// GTK may only be touched from the thread that initialised it, and that
// thread is blocked in the loop while the window is open. Requests from other
// threads (the local API's request threads open app windows) are therefore
// queued onto the loop and waited for.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <string>

#include "modulo_janela_api.h"

struct zj_janela {
  GtkWidget* janela = nullptr;  // NULL once the window has been destroyed
  bool principal = false;       // ends the loop when it closes
  bool carregou = false;
  // The caller's handle and the window itself each hold one reference; both
  // are dropped on the loop's thread only.
  int referencias = 2;
  void (*ao_carregar)(void*) = nullptr;
  void (*ao_fechar)(void*) = nullptr;
  void (*liberar)(void*) = nullptr;
  void* dados = nullptr;
};

namespace {

// How long a request from another thread waits for the loop. The loop only
// stalls when it no longer runs (the main window has closed and the program
// is ending), and a request thread must not hang for ever then.
constexpr auto ESPERA_DO_LACO = std::chrono::seconds(20);

GThread* fio_do_laco = nullptr;
WebKitWebContext* contexto = nullptr;
// Contexts of windows that keep their storage apart, by folder; used only on
// the loop's thread, and kept for the life of the process like `contexto`.
std::map<std::string, WebKitWebContext*> contextos_separados;

std::mutex trava_do_filtro;
std::string trecho_filtrado;
bool filtro_instalado = false;

void escrever_erro(char* erro, size_t tamanho, const std::string& texto) {
  if (erro == nullptr || tamanho == 0) return;
  const size_t n = std::min(texto.size(), tamanho - 1);
  std::memcpy(erro, texto.data(), n);
  erro[n] = '\0';
}

bool no_fio_do_laco() { return fio_do_laco == nullptr || g_thread_self() == fio_do_laco; }

// One piece of work handed to the loop. A caller that gave up waiting marks
// it, and the loop then skips it: the work refers to the caller's stack.
struct Tarefa {
  std::function<void()> trabalho;
  std::mutex trava;
  std::condition_variable mudou;
  bool comecou = false;
  bool feita = false;
  bool desistiu = false;
};

gboolean executar_tarefa(gpointer dados) {
  auto tarefa = *static_cast<std::shared_ptr<Tarefa>*>(dados);
  {
    std::lock_guard<std::mutex> g(tarefa->trava);
    if (tarefa->desistiu) return G_SOURCE_REMOVE;
    tarefa->comecou = true;
  }
  tarefa->trabalho();
  {
    std::lock_guard<std::mutex> g(tarefa->trava);
    tarefa->feita = true;
  }
  tarefa->mudou.notify_all();
  return G_SOURCE_REMOVE;
}

void soltar_tarefa(gpointer dados) { delete static_cast<std::shared_ptr<Tarefa>*>(dados); }

// Runs `trabalho` on the loop's thread and waits for it. False when the loop
// did not take it in time (the work is then never run).
bool no_laco(std::function<void()> trabalho) {
  if (no_fio_do_laco()) {
    trabalho();
    return true;
  }
  auto tarefa = std::make_shared<Tarefa>();
  tarefa->trabalho = std::move(trabalho);
  // An idle source is always queued, never run on the calling thread (as
  // g_main_context_invoke would do while nobody owns the context).
  g_idle_add_full(G_PRIORITY_DEFAULT, executar_tarefa, new std::shared_ptr<Tarefa>(tarefa), soltar_tarefa);
  std::unique_lock<std::mutex> l(tarefa->trava);
  if (tarefa->mudou.wait_for(l, ESPERA_DO_LACO, [&] { return tarefa->feita; })) return true;
  if (tarefa->comecou) {
    // Already running: it will finish, and it uses the caller's variables.
    tarefa->mudou.wait(l, [&] { return tarefa->feita; });
    return true;
  }
  tarefa->desistiu = true;
  return false;
}

void largar(zj_janela* j) {
  if (--j->referencias == 0) delete j;
}

void ao_destruir(GtkWidget*, gpointer dados) {
  auto* j = static_cast<zj_janela*>(dados);
  j->janela = nullptr;
  if (j->ao_fechar != nullptr) j->ao_fechar(j->dados);
  if (j->liberar != nullptr) j->liberar(j->dados);
  j->ao_fechar = nullptr;
  j->ao_carregar = nullptr;
  j->liberar = nullptr;
  if (j->principal) gtk_main_quit();
  largar(j);
}

// A page that calls window.close() closes its window.
void ao_pedido_de_fechar(WebKitWebView*, gpointer dados) {
  auto* j = static_cast<zj_janela*>(dados);
  if (j->janela != nullptr) gtk_widget_destroy(j->janela);
}

void ao_mudar_carga(WebKitWebView*, WebKitLoadEvent evento, gpointer dados) {
  auto* j = static_cast<zj_janela*>(dados);
  if (evento != WEBKIT_LOAD_FINISHED || j->carregou) return;
  j->carregou = true;
  if (j->ao_carregar != nullptr) j->ao_carregar(j->dados);
}

// What the view cannot show is downloaded instead of dropped.
gboolean ao_decidir(WebKitWebView*, WebKitPolicyDecision* decisao, WebKitPolicyDecisionType tipo, gpointer) {
  if (tipo != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* resposta = WEBKIT_RESPONSE_POLICY_DECISION(decisao);
  if (webkit_response_policy_decision_is_mime_type_supported(resposta)) return FALSE;
  webkit_policy_decision_download(decisao);
  return TRUE;
}

// Downloads go to the user's download folder under the name the server
// suggests, reduced to a bare file name so that a hostile name cannot point
// elsewhere, and never over an existing file.
gboolean ao_escolher_destino(WebKitDownload* download, gchar* sugerido, gpointer) {
  const gchar* especial = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::string pasta = especial != nullptr ? especial : std::string(g_get_home_dir()) + "/Downloads";
  g_mkdir_with_parents(pasta.c_str(), 0700);
  gchar* base = g_path_get_basename(sugerido != nullptr && *sugerido != '\0' ? sugerido : "download");
  std::string nome = base;
  g_free(base);
  if (nome.empty() || nome == "." || nome == ".." || nome == "/") nome = "download";
  std::string raiz = nome, extensao;
  if (auto ponto = nome.rfind('.'); ponto != std::string::npos && ponto > 0) {
    raiz = nome.substr(0, ponto);
    extensao = nome.substr(ponto);
  }
  std::string caminho = pasta + "/" + nome;
  for (int i = 1; g_file_test(caminho.c_str(), G_FILE_TEST_EXISTS) && i < 10000; ++i) {
    caminho = pasta + "/" + raiz + " (" + std::to_string(i) + ")" + extensao;
  }
  gchar* uri = g_filename_to_uri(caminho.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void ao_comecar_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(ao_escolher_destino), nullptr);
}

GLogWriterOutput escritor_de_log(GLogLevelFlags nivel, const GLogField* campos, gsize n, gpointer dados) {
  std::string trecho;
  {
    std::lock_guard<std::mutex> g(trava_do_filtro);
    trecho = trecho_filtrado;
  }
  if (!trecho.empty()) {
    for (gsize i = 0; i < n; ++i) {
      if (std::strcmp(campos[i].key, "MESSAGE") != 0 || campos[i].value == nullptr) continue;
      const char* valor = static_cast<const char*>(campos[i].value);
      std::string mensagem = campos[i].length < 0 ? std::string(valor) : std::string(valor, campos[i].length);
      if (mensagem.find(trecho) != std::string::npos) return G_LOG_WRITER_HANDLED;
    }
  }
  return g_log_writer_default(nivel, campos, n, dados);
}

bool gtk_pronto(std::string& erro) {
  static bool pronto = false;
  if (pronto) return true;
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    erro = std::string("o GTK nao conseguiu abrir a tela (DISPLAY=") + (display ? display : "") + ")";
    return false;
  }
  pronto = true;
  return true;
}

// A web context whose pages keep their storage in `pasta`. Not ephemeral:
// cookies, local storage and the rest stay there, so a signed-in page is
// still signed in after a restart.
WebKitWebContext* novo_contexto(const std::string& pasta, std::string& erro) {
  const std::string cache = pasta + "/cache";
  if (g_mkdir_with_parents(pasta.c_str(), 0700) != 0) {
    erro = "nao consegui criar a pasta " + pasta + ": " + g_strerror(errno);
    return nullptr;
  }
  WebKitWebsiteDataManager* dados = webkit_website_data_manager_new(
      "base-data-directory", pasta.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(dados),
                                               (pasta + "/cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* novo = webkit_web_context_new_with_website_data_manager(dados);
  g_object_unref(dados);
  // Every window downloads the same way, whatever its storage.
  g_signal_connect(novo, "download-started", G_CALLBACK(ao_comecar_download), nullptr);
  return novo;
}

int zj_iniciar(const char* pasta_de_dados, char* erro, size_t tamanho) {
  if (contexto != nullptr) return 0;
  if (pasta_de_dados == nullptr || *pasta_de_dados == '\0') {
    escrever_erro(erro, tamanho, "pasta de dados das janelas nao informada");
    return 1;
  }
  std::string falha;
  if (!gtk_pronto(falha)) {
    escrever_erro(erro, tamanho, falha);
    return 1;
  }
  contexto = novo_contexto(pasta_de_dados, falha);
  if (contexto == nullptr) {
    escrever_erro(erro, tamanho, falha);
    return 1;
  }
  fio_do_laco = g_thread_self();
  return 0;
}

// The context of a window: the kit's own, or one of its own for a window
// that keeps its storage apart.
WebKitWebContext* contexto_de(const char* pasta, std::string& erro) {
  if (pasta == nullptr || *pasta == '\0') return contexto;
  auto it = contextos_separados.find(pasta);
  if (it != contextos_separados.end()) return it->second;
  WebKitWebContext* novo = novo_contexto(pasta, erro);
  if (novo != nullptr) contextos_separados.emplace(pasta, novo);
  return novo;
}

int zj_caixa(const char* titulo, const char* texto, char* erro, size_t tamanho) {
  std::string falha;
  if (!gtk_pronto(falha)) {
    escrever_erro(erro, tamanho, falha);
    return 1;
  }
  GtkWidget* caixa = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_CLOSE, "%s",
                                            texto != nullptr ? texto : "");
  gtk_window_set_title(GTK_WINDOW(caixa), titulo != nullptr ? titulo : "");
  gtk_window_set_keep_above(GTK_WINDOW(caixa), TRUE);
  gtk_window_set_position(GTK_WINDOW(caixa), GTK_WIN_POS_CENTER);
  // The address in the text can be selected and copied.
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(caixa));
  GList* filhos = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* f = filhos; f != nullptr; f = f->next) {
    if (GTK_IS_LABEL(f->data)) gtk_label_set_selectable(GTK_LABEL(f->data), TRUE);
  }
  g_list_free(filhos);
  gtk_dialog_run(GTK_DIALOG(caixa));
  gtk_widget_destroy(caixa);
  while (gtk_events_pending()) gtk_main_iteration();
  return 0;
}

void zj_filtrar_log(const char* trecho) {
  std::lock_guard<std::mutex> g(trava_do_filtro);
  trecho_filtrado = trecho != nullptr ? trecho : "";
  // GLib accepts one writer per process, and it must be set only once.
  if (!filtro_instalado) {
    g_log_set_writer_func(escritor_de_log, nullptr, nullptr);
    filtro_instalado = true;
  }
}

zj_janela* criar_no_laco(const zj_opcoes& o, std::string& erro) {
  if (contexto == nullptr) {
    erro = "o kit de janelas nao foi iniciado";
    return nullptr;
  }
  WebKitWebContext* proprio = contexto_de(o.pasta_de_dados, erro);
  if (proprio == nullptr) return nullptr;
  GtkWidget* janela = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(janela), o.titulo != nullptr ? o.titulo : "");
  gtk_window_set_default_size(GTK_WINDOW(janela), o.largura, o.altura);
  GdkGeometry geometria{};
  geometria.min_width = o.largura_minima;
  geometria.min_height = o.altura_minima;
  gtk_window_set_geometry_hints(GTK_WINDOW(janela), nullptr, &geometria, GDK_HINT_MIN_SIZE);
  GtkWidget* vista = webkit_web_view_new_with_context(proprio);
  gtk_container_add(GTK_CONTAINER(janela), vista);

  auto* j = new zj_janela;
  j->janela = janela;
  j->ao_carregar = o.ao_carregar;
  j->ao_fechar = o.ao_fechar;
  j->liberar = o.liberar;
  j->dados = o.dados;
  g_signal_connect(janela, "destroy", G_CALLBACK(ao_destruir), j);
  g_signal_connect(vista, "close", G_CALLBACK(ao_pedido_de_fechar), j);
  g_signal_connect(vista, "load-changed", G_CALLBACK(ao_mudar_carga), j);
  g_signal_connect(vista, "decide-policy", G_CALLBACK(ao_decidir), nullptr);

  if (o.html != nullptr && *o.html != '\0') {
    // No base address: the inline page must not borrow another site's origin
    // (and with it that site's cookies and storage).
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(vista), o.html, nullptr);
  } else {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(vista), o.url != nullptr ? o.url : "about:blank");
  }
  gtk_widget_show_all(janela);
  gtk_window_present(GTK_WINDOW(janela));
  return j;
}

zj_janela* zj_criar(const zj_opcoes* opcoes, char* erro, size_t tamanho) {
  if (opcoes == nullptr) {
    escrever_erro(erro, tamanho, "opcoes da janela ausentes");
    return nullptr;
  }
  zj_janela* j = nullptr;
  std::string falha;
  if (!no_laco([&] { j = criar_no_laco(*opcoes, falha); })) falha = "o laco de janelas nao respondeu a tempo";
  if (j == nullptr) escrever_erro(erro, tamanho, falha);
  return j;
}

bool listada(GtkWidget* janela) {
  GList* todas = gtk_window_list_toplevels();
  const bool achou = g_list_find(todas, janela) != nullptr;
  g_list_free(todas);
  return achou;
}

int zj_aberta(zj_janela* j) {
  if (j == nullptr) return 0;
  bool aberta = false;
  no_laco([&] { aberta = j->janela != nullptr && listada(j->janela); });
  return aberta ? 1 : 0;
}

int pedir(zj_janela* j, void (*acao)(GtkWindow*), char* erro, size_t tamanho) {
  bool fechada = false;
  if (!no_laco([&] {
        if (j == nullptr || j->janela == nullptr) {
          fechada = true;
          return;
        }
        acao(GTK_WINDOW(j->janela));
      })) {
    escrever_erro(erro, tamanho, "o laco de janelas nao respondeu a tempo");
    return 1;
  }
  if (fechada) {
    escrever_erro(erro, tamanho, "a janela ja foi fechada");
    return 1;
  }
  return 0;
}

int zj_restaurar(zj_janela* j, char* erro, size_t tamanho) {
  return pedir(j, [](GtkWindow* w) { gtk_window_deiconify(w); }, erro, tamanho);
}

int zj_mostrar(zj_janela* j, char* erro, size_t tamanho) {
  return pedir(
      j,
      [](GtkWindow* w) {
        gtk_widget_show(GTK_WIDGET(w));
        gtk_window_present(w);
      },
      erro, tamanho);
}

void zj_fechar(zj_janela* j) {
  if (j == nullptr) return;
  // Closing as the user does: the window gets its delete event and goes.
  no_laco([&] {
    if (j->janela != nullptr) gtk_window_close(GTK_WINDOW(j->janela));
  });
}

gboolean largar_no_laco(gpointer dados) {
  largar(static_cast<zj_janela*>(dados));
  return G_SOURCE_REMOVE;
}

void zj_soltar(zj_janela* j) {
  if (j == nullptr) return;
  if (no_fio_do_laco()) {
    largar(j);
    return;
  }
  // Not waited for: releasing must not block a thread on a loop that may
  // already have ended.
  g_idle_add_full(G_PRIORITY_DEFAULT, largar_no_laco, j, nullptr);
}

int zj_rodar(zj_janela* principal, char* erro, size_t tamanho) {
  if (principal == nullptr || contexto == nullptr) {
    escrever_erro(erro, tamanho, "nada para rodar: o kit ou a janela principal faltam");
    return 1;
  }
  if (g_thread_self() != fio_do_laco) {
    escrever_erro(erro, tamanho, "o laco de janelas so roda no fio que iniciou o kit");
    return 1;
  }
  if (principal->janela == nullptr) return 0;
  principal->principal = true;
  gtk_main();
  return 0;
}

const zj_api API = {
    ZAVUDIV_JANELA_VERSAO_DA_API, zj_iniciar, zj_filtrar_log, zj_criar, zj_aberta, zj_restaurar,
    zj_mostrar,                   zj_fechar,  zj_soltar,      zj_rodar,  zj_caixa,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const zj_api* zavudiv_janela_api(void) { return &API; }
