// The search box and the filter of the library: all apps, the installed
// ones, or those with an update. Only what is drawn changes; the library
// itself stays whole.

import { $, estado, nomeDoApp, texto } from './comum.js';

const filtro = { busca: '', tipo: 'todos' };
let aoMudar = () => {};

// Accents and case do not matter: "cronometro" finds "Cronômetro".
function normalizar(t) {
  return t.normalize('NFD').replace(/\p{M}/gu, '').toLocaleLowerCase('pt-BR').trim();
}

export function passaNoFiltro(app) {
  if (filtro.tipo === 'instalados' && app.estado !== 'instalado' && app.estado !== 'atualizacao') return false;
  if (filtro.tipo === 'atualizacoes' && app.estado !== 'atualizacao') return false;
  const busca = normalizar(filtro.busca);
  if (!busca) return true;
  return [nomeDoApp(app), texto(app.descricao)].some((t) => normalizar(t).includes(busca));
}

export function filtroAtivo() {
  return filtro.tipo !== 'todos' || normalizar(filtro.busca) !== '';
}

export function limparFiltro() {
  filtro.busca = '';
  filtro.tipo = 'todos';
  $('busca').value = '';
  marcarOpcao();
}

function marcarOpcao() {
  for (const b of document.querySelectorAll('.filtro-opcao')) {
    b.setAttribute('aria-pressed', b.dataset.filtro === filtro.tipo ? 'true' : 'false');
  }
}

// The controls show once the library has apps to search among.
export function desenharFiltro() {
  $('filtro').hidden = estado.apps.length === 0;
}

export function ligarFiltro(redesenhar) {
  aoMudar = redesenhar;
  $('busca').addEventListener('input', () => {
    filtro.busca = $('busca').value;
    aoMudar();
  });
  for (const b of document.querySelectorAll('.filtro-opcao')) {
    b.addEventListener('click', () => {
      filtro.tipo = b.dataset.filtro;
      marcarOpcao();
      aoMudar();
    });
  }
}
