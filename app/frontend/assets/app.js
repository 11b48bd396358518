// The Zavudiv interface: one page that drives the program through its local
// API. Each screen and concern lives in its own module under js/; this one
// wires them to the document and starts the page.

import { ligarApi } from './js/api.js';
import { ligarAvisos } from './js/avisos.js';
import { ligarBiblioteca } from './js/biblioteca.js';
import { ligarConfiguracoes } from './js/configuracoes.js';
import { iniciar, ligarConta } from './js/conta.js';
import { ligarDownloads } from './js/downloads.js';
import { ligarInstalacao } from './js/instalacao.js';
import { ligarLoja } from './js/loja.js';
import { irPara, ligarSecoes } from './js/secoes.js';
import { ligarSessao } from './js/sessao.js';

// Whether the user moves with the keyboard: the focus ring of headings
// that the page focuses shows only then (see app.css).
document.addEventListener('keydown', (e) => {
  if (e.key === 'Tab') document.documentElement.classList.add('teclado');
}, true);
document.addEventListener('pointerdown', () => document.documentElement.classList.remove('teclado'), true);

ligarApi();
ligarConta();
ligarSecoes();
ligarBiblioteca();
ligarInstalacao();
ligarDownloads();
ligarConfiguracoes();
ligarLoja(irPara);
ligarAvisos();
ligarSessao();
iniciar();
