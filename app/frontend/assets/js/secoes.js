// The tabs of the main screen.

import { $, estado } from './comum.js';
import { mostrarConfiguracoes } from './configuracoes.js';
import { carregarLoja, fecharNovidades } from './loja.js';

// `focar`: the user moved here, so the keyboard focus follows to the
// section's heading instead of staying on a tab or falling to the body.
export function irPara(secao, focar) {
  estado.secao = secao;
  guardarSecao(secao);
  // The news panel belongs to the place it was opened on.
  fecharNovidades(false);
  for (const aba of document.querySelectorAll('.aba')) {
    if (aba.dataset.secao === secao) aba.setAttribute('aria-current', 'page');
    else aba.removeAttribute('aria-current');
  }
  $('secao-biblioteca').hidden = secao !== 'biblioteca';
  $('secao-loja').hidden = secao !== 'loja';
  $('secao-configuracoes').hidden = secao !== 'configuracoes';
  const carregando = secao === 'loja' ? carregarLoja() : Promise.resolve();
  if (secao === 'configuracoes') mostrarConfiguracoes();
  if (focar) {
    const titulo = $('titulo-' + secao);
    if (titulo) titulo.focus();
  }
  // Settled once what the section shows has been read.
  return carregando;
}

// The section open in this tab, so that a reload comes back to it. Kept
// for the tab only, and forgotten at sign-out.
const CHAVE_SECAO = 'zavudiv-secao';
const SECOES = ['biblioteca', 'loja', 'configuracoes'];

function guardarSecao(secao) {
  try {
    sessionStorage.setItem(CHAVE_SECAO, secao);
  } catch (e) {
    // Storage refused (private mode, quota): a reload opens the library.
  }
}

export function secaoGuardada() {
  let secao = null;
  try {
    secao = sessionStorage.getItem(CHAVE_SECAO);
  } catch (e) {
    secao = null;
  }
  return SECOES.includes(secao) ? secao : 'biblioteca';
}

export function esquecerSecao() {
  try {
    sessionStorage.removeItem(CHAVE_SECAO);
  } catch (e) {
    // Nothing kept, nothing to forget.
  }
}

export function ligarSecoes() {
  for (const aba of document.querySelectorAll('.aba')) {
    aba.addEventListener('click', () => irPara(aba.dataset.secao, true));
  }
}
