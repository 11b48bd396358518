// The queue of installs and updates waiting for the one under way. The
// program runs one install at a time; the page keeps the order of the rest
// and starts the next one when one ends. The queue is kept in the page's
// storage under the account's e-mail, so it survives a reload and is shared
// by the windows of the same account.

import { estado, texto } from './comum.js';

const CHAVE = 'zavudiv.fila';
let aoMudar = () => {};

function conta() {
  return texto(estado.sessao && estado.sessao.email);
}

function lerTudo() {
  try {
    const dados = JSON.parse(localStorage.getItem(CHAVE) || '{}');
    return dados && typeof dados === 'object' && !Array.isArray(dados) ? dados : {};
  } catch (_) {
    // A damaged record reads as an empty queue.
    return {};
  }
}

// The queue of the account signed in: [{id, acao}], first to start first.
export function fila() {
  const lista = lerTudo()[conta()];
  if (!Array.isArray(lista)) return [];
  const vistos = new Set();
  return lista.filter((i) => {
    if (!i || typeof i.id !== 'string' || !i.id || vistos.has(i.id)) return false;
    vistos.add(i.id);
    return true;
  }).map((i) => ({ id: i.id, acao: i.acao === 'atualizar' ? 'atualizar' : 'instalar' }));
}

function gravar(lista) {
  const tudo = lerTudo();
  if (lista.length) tudo[conta()] = lista;
  else delete tudo[conta()];
  try {
    localStorage.setItem(CHAVE, JSON.stringify(tudo));
  } catch (_) {
    // Storage refused (full, or off): the queue lasts as long as this page.
  }
  aoMudar();
}

export function naFila(id) {
  return fila().findIndex((i) => i.id === id);
}

export function enfileirar(id, acao) {
  const lista = fila();
  if (lista.some((i) => i.id === id)) return false;
  lista.push({ id, acao });
  gravar(lista);
  return true;
}

export function tirarDaFila(id) {
  const lista = fila();
  const resto = lista.filter((i) => i.id !== id);
  if (resto.length !== lista.length) gravar(resto);
}

// Moves an entry one place up (-1) or down (+1).
export function moverNaFila(id, passo) {
  const lista = fila();
  const i = lista.findIndex((x) => x.id === id);
  const j = i + passo;
  if (i < 0 || j < 0 || j >= lista.length) return;
  [lista[i], lista[j]] = [lista[j], lista[i]];
  gravar(lista);
}

// Takes the first entry out of the queue and returns it, or null.
export function retirarPrimeiro() {
  const lista = fila();
  const primeiro = lista.shift() || null;
  if (primeiro) gravar(lista);
  return primeiro;
}

export function devolverAoInicio(item) {
  const lista = fila().filter((i) => i.id !== item.id);
  lista.unshift(item);
  gravar(lista);
}

export function ligarFila(redesenhar) {
  aoMudar = redesenhar;
  // Another window of the same page changed the queue.
  window.addEventListener('storage', (e) => {
    if (e.key === CHAVE) aoMudar();
  });
}
