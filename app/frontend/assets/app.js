// The Zavudiv interface: one page that drives the program through its local
// API. Each screen and concern lives in its own module under js/; this one
// wires them to the document and starts the page.

import { ligarAvisos } from './js/avisos.js';
import { ligarBiblioteca } from './js/biblioteca.js';
import { ligarConfiguracoes } from './js/configuracoes.js';
import { iniciar, ligarConta } from './js/conta.js';
import { ligarInstalacao } from './js/instalacao.js';
import { ligarLoja } from './js/loja.js';
import { ligarSecoes } from './js/secoes.js';
import { ligarSessao } from './js/sessao.js';

ligarConta();
ligarSecoes();
ligarBiblioteca();
ligarInstalacao();
ligarConfiguracoes();
ligarLoja();
ligarAvisos();
ligarSessao();
iniciar();
