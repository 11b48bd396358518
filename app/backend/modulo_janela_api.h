/* The small C interface between the program and its native window module
 * (zavudiv-janela.so). The program opens the module at run time, so that it
 * builds and runs on machines without the window toolkit; both sides include
 * this header, and the module's one exported symbol hands out the table below.
 *
 * Every function that can fail returns 0 on success and writes a one-line
 * description of the failure into `erro` (at most `tamanho` bytes, always
 * terminated) otherwise. Functions marked "any thread" may be called from any
 * thread while the loop runs on the thread that called `iniciar`: they hand
 * their work to that thread and wait for it. */
#ifndef ZAVUDIV_MODULO_JANELA_API_H
#define ZAVUDIV_MODULO_JANELA_API_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZAVUDIV_JANELA_VERSAO_DA_API 2
#define ZAVUDIV_JANELA_SIMBOLO "zavudiv_janela_api"

typedef struct zj_janela zj_janela;

typedef struct zj_opcoes {
  const char* titulo;
  const char* url;  /* shown when html is NULL or empty */
  const char* html; /* inline page, loaded with no base address of its own */
  int largura, altura;
  int largura_minima, altura_minima;
  /* Called on the loop's thread with `dados`: `ao_carregar` when the first
   * page has finished loading, `ao_fechar` once the user (or the page) has
   * closed the window, and `liberar` when the window is gone and nothing will
   * be called again. Each may be NULL. When `criar` fails none of them is
   * ever called and `dados` stays the caller's. */
  void (*ao_carregar)(void* dados);
  void (*ao_fechar)(void* dados);
  void (*liberar)(void* dados);
  void* dados;
  /* Where this window's pages keep cookies, local storage and cache (created
   * when missing); NULL or empty: the folder given to `iniciar`. Windows
   * with different folders share nothing: one site's cookies never reach
   * the other's pages. */
  const char* pasta_de_dados;
} zj_opcoes;

typedef struct zj_api {
  int versao; /* ZAVUDIV_JANELA_VERSAO_DA_API */

  /* Loads the toolkit on the calling thread, which becomes the loop's thread.
   * Pages keep cookies and local storage in `pasta_de_dados` (created when
   * missing); private browsing is off and downloads are allowed in every
   * window. Only the first successful call has an effect. */
  int (*iniciar)(const char* pasta_de_dados, char* erro, size_t tamanho);

  /* Drops the toolkit's own log records whose message contains `trecho`. */
  void (*filtrar_log)(const char* trecho);

  /* Creates and shows a window (any thread). NULL on failure. The handle
   * stays valid until `soltar`, also after the window has closed. */
  zj_janela* (*criar)(const zj_opcoes* opcoes, char* erro, size_t tamanho);

  /* 1 while the toolkit still lists the window among its open windows (any
   * thread). */
  int (*aberta)(zj_janela* janela);

  /* Brings a minimised window back (any thread). */
  int (*restaurar)(zj_janela* janela, char* erro, size_t tamanho);

  /* Shows the window and brings it forward (any thread). */
  int (*mostrar)(zj_janela* janela, char* erro, size_t tamanho);

  /* Closes the window as the user would (any thread). */
  void (*fechar)(zj_janela* janela);

  /* Releases the handle (any thread; does not close the window). */
  void (*soltar)(zj_janela* janela);

  /* Runs the loop on the calling thread (the one that called `iniciar`)
   * until `principal` is closed. */
  int (*rodar)(zj_janela* principal, char* erro, size_t tamanho);

  /* Shows a message box with `texto` and waits until the user closes it, on
   * the calling thread, with no loop running (the toolkit is loaded here
   * when `iniciar` has not been called). */
  int (*caixa)(const char* titulo, const char* texto, char* erro, size_t tamanho);
} zj_api;

typedef const zj_api* (*zj_obter_api)(void);

#ifdef __cplusplus
}
#endif

#endif
