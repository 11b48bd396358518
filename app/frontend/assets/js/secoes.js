// The tabs of the main screen.

import { $, estado } from './comum.js';
import { mostrarConfiguracoes } from './configuracoes.js';
import { carregarLoja } from './loja.js';

export function irPara(secao) {
  estado.secao = secao;
  for (const aba of document.querySelectorAll('.aba')) {
    if (aba.dataset.secao === secao) aba.setAttribute('aria-current', 'page');
    else aba.removeAttribute('aria-current');
  }
  $('secao-biblioteca').hidden = secao !== 'biblioteca';
  $('secao-loja').hidden = secao !== 'loja';
  $('secao-configuracoes').hidden = secao !== 'configuracoes';
  if (secao === 'loja') carregarLoja();
  if (secao === 'configuracoes') mostrarConfiguracoes();
}

export function ligarSecoes() {
  for (const aba of document.querySelectorAll('.aba')) {
    aba.addEventListener('click', () => irPara(aba.dataset.secao));
  }
}
