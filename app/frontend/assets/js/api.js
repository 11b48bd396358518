// The client of the program's local API. Every call carries the token this
// page was served with; a call refused with 403 means the page belongs to an
// earlier run of the program, and nothing it does can work any more.

import {
  $, estado, mostrarTela, pararAcompanhamentos,
  MSG_ANTIGA, MSG_INESPERADO, MSG_SEM_CONTATO, MSG_FUNCAO_AUSENTE,
} from './comum.js';

const TOKEN = window.ZAVUDIV_TOKEN ||
  (document.querySelector('meta[name="zavudiv-token"]') || {}).content || '';

export class ErroDaApi extends Error {
  constructor(mensagem, status) {
    super(mensagem);
    this.status = status;
  }
}

export async function api(caminho, corpo) {
  if (estado.encerrada) throw new ErroDaApi(MSG_ANTIGA, 403);
  const opcoes = { method: 'GET', headers: { 'X-Zavudiv-Token': TOKEN }, cache: 'no-store' };
  if (corpo !== undefined) {
    opcoes.method = 'POST';
    opcoes.headers['Content-Type'] = 'application/json';
    opcoes.body = JSON.stringify(corpo);
  }
  let resposta;
  try {
    resposta = await fetch(caminho, opcoes);
  } catch (_) {
    semContato(true);
    throw new ErroDaApi(MSG_SEM_CONTATO, 0);
  }
  semContato(false);
  let dados = null;
  try {
    dados = await resposta.json();
  } catch (_) {
    dados = null;
  }
  const mensagem = dados && typeof dados.error === 'string' && dados.error ? dados.error : '';
  if (resposta.status === 403) {
    telaAntiga(mensagem || MSG_ANTIGA);
    throw new ErroDaApi(mensagem || MSG_ANTIGA, 403);
  }
  if (resposta.status === 404 || resposta.status === 405) {
    // Only a route this build does not have answers so.
    throw new ErroDaApi(MSG_FUNCAO_AUSENTE, resposta.status);
  }
  if (!resposta.ok) throw new ErroDaApi(mensagem || MSG_INESPERADO, resposta.status);
  if (!dados || typeof dados !== 'object') throw new ErroDaApi(MSG_INESPERADO, resposta.status);
  return dados;
}

let ouvinteDeContato = null;
let semContatoAgora = false;

// `ouvinte(tem)` is told each time the program stops or starts answering.
export function quandoContatoMudar(ouvinte) {
  ouvinteDeContato = ouvinte;
}

function semContato(sim) {
  const faixa = $('aviso-conexao');
  if (sim) faixa.textContent = MSG_SEM_CONTATO + ' Tentando de novo…';
  faixa.hidden = !sim || estado.encerrada;
  if (sim === semContatoAgora || estado.encerrada) return;
  semContatoAgora = sim;
  if (ouvinteDeContato) ouvinteDeContato(!sim);
}

function telaAntiga(mensagem) {
  if (estado.encerrada) return;
  estado.encerrada = true;
  pararAcompanhamentos();
  $('antiga-mensagem').textContent = mensagem;
  $('aviso-conexao').hidden = true;
  mostrarTela('tela-antiga');
  esperarPrograma();
}

const INTERVALO_ANTIGA_MS = 2000;

// The program that answers at this address now is another run: its page
// (with its own token) loads on a reload. Asked on the page's address
// itself, which needs no token; until it answers, the page keeps asking.
async function esperarPrograma() {
  let responde = false;
  try {
    const r = await fetch('/', { cache: 'no-store' });
    responde = r.ok;
  } catch (_) {
    responde = false;
  }
  const botao = $('antiga-recarregar');
  botao.hidden = !responde;
  $('antiga-espera').textContent = responde
    ? 'A Zavudiv está aberta de novo neste endereço.'
    : 'Esperando a Zavudiv abrir de novo neste endereço…';
  if (responde) {
    if (document.activeElement === document.body || !document.activeElement) botao.focus();
  } else {
    setTimeout(esperarPrograma, INTERVALO_ANTIGA_MS);
  }
}

export function ligarApi() {
  $('antiga-recarregar').addEventListener('click', () => window.location.reload());
}
