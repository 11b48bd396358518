// Installs and updates: starting one (or queueing it behind the one under
// way), following its progress on the light "/api/progresso" route, its end,
// its pause or cancellation, and the start of the next one in the queue. The
// downloads strip and the card draw what this module follows.

import { api } from './api.js';
import { confirmar, recado, semRecado } from './avisos.js';
import {
  $, estado, appPorId, instalando, nomeDoApp, numero, terminou, texto, voltaVersao,
  INTERVALO_PROGRESSO_MS, MSG_EM_ANDAMENTO,
  INTERVALO_RECONEXAO_MS,
} from './comum.js';
import { acaoNoCartao, carregarBiblioteca, desenharBiblioteca } from './biblioteca.js';
import {
  continuaDepois, desenharDownloads, guardadoLegivel, medir, validadeLegivel,
} from './downloads.js';
import {
  devolverAoInicio, enfileirar, ligarFila, moverNaFila, retirarPrimeiro, tirarDaFila,
} from './fila.js';

// How long the bar stays after a finished install, so that its end is seen.
const FIM_VISIVEL_MS = 1500;

let temporizadorFim = 0;

// Apps the user agreed to close for their update: each opens again once its
// update has finished.
const reabrirDepois = new Set();

// An update replaces the app's files, so an open app is closed first: the
// user is asked, as a removal asks, and the app opens again afterwards.
// False when the user said no.
async function podeFecharParaAtualizar(apps) {
  const abertos = apps.filter((a) => estado.abertos.has(a.id));
  if (!abertos.length) return true;
  const nomes = abertos.map(nomeDoApp);
  const lista = nomes.length === 1 ? nomes[0] : nomes.slice(0, -1).join(', ') + ' e ' + nomes[nomes.length - 1];
  const sim = await confirmar(
    nomes.length === 1 ? 'Atualizar ' + lista + '?' : 'Atualizar aplicativos abertos?',
    (nomes.length === 1 ? 'O aplicativo ' + lista + ' está aberto e será fechado' : lista + ' estão abertos e serão fechados') +
      ' antes da atualização. ' + (nomes.length === 1 ? 'Ele abre' : 'Eles abrem') + ' de novo quando ela terminar.',
    'Fechar e atualizar', false);
  if (sim) abertos.forEach((a) => reabrirDepois.add(a.id));
  return sim;
}

// Installs `app` now, or puts it in the queue when another install is under
// way (its own record or the request that starts it).
export async function instalar(app, acao, daFila = false) {
  if (acao === 'atualizar' && !daFila && !reabrirDepois.has(app.id) && !(await podeFecharParaAtualizar([app]))) {
    return;
  }
  if (instalando()) {
    if (estado.progresso.app_id === app.id) return;
    if (enfileirar(app.id, acao)) {
      recado(nomeDoApp(app) + ' entrou na fila: ' +
        (acao === 'atualizar' ? 'a atualização' : 'a instalação') + ' começa quando a atual terminar.', 'ok');
    }
    desenharBiblioteca();
    desenharDownloads();
    return;
  }
  tirarDaFila(app.id);
  await acaoNoCartao(app.id, acao, 'Iniciando…', async () => {
    // The strip says at once what happens: the program may take a while to
    // reach the account server before it answers.
    const provisorio = {
      app_id: app.id, etapa: 'conectando', percentual: 0, total: 0, feito: 0,
      erro: null, concluido: false, cancelado: false,
    };
    acompanharInstalacao(provisorio);
    try {
      const r = await api('/api/instalar', { app_id: app.id });
      // A notice about the install before (its end, its pause) stays when
      // this one came from the queue.
      if (!daFila) semRecado();
      if (estado.progresso === provisorio) acompanharInstalacao(r.progresso);
    } catch (e) {
      reabrirDepois.delete(app.id);
      if (estado.progresso === provisorio) {
        estado.progresso = null;
        desenharDownloads();
      }
      if (e.message === MSG_EM_ANDAMENTO) {
        // Another window started one meanwhile: this one waits its turn.
        devolverAoInicio({ id: app.id, acao });
        carregarBiblioteca();
        return;
      }
      recado(e.message, 'erro');
    }
  });
}

// Every update of the library, in the queue (the first one starts now when
// nothing installs).
export async function atualizarTudo() {
  // A change to an older version is never made in bulk: only its own
  // card's button asks for it.
  const atualizacoes = estado.apps.filter((a) => a && a.estado === 'atualizacao' && !voltaVersao(a));
  if (!(await podeFecharParaAtualizar(atualizacoes))) return;
  for (const app of atualizacoes) {
    if (instalando()) enfileirar(app.id, 'atualizar');
    else instalar(app, 'atualizar');
  }
  desenharBiblioteca();
  desenharDownloads();
}

// What the page knows of the app being installed, taken when the install is
// first seen: after it ends the library is read again and no longer says
// that this was an update, nor to which version.
function infoDaInstalacao(p) {
  const app = p && appPorId(p.app_id);
  return {
    nome: app ? nomeDoApp(app) : texto(p && p.app_id),
    atualizacao: !!app && app.estado === 'atualizacao',
    versao: app ? texto(app.versao) : '',
    // Only a package fetched from a server leaves a partial download that
    // the next install resumes; a local folder or archive starts over.
    baixado: !!app && !!app.origem && app.origem.tipo === 'url',
  };
}

// `reparo`: the record is of a repair this page asked for, which the record
// itself does not tell apart from an install.
export function acompanharInstalacao(p, { reparo = false } = {}) {
  clearTimeout(estado.temporizadorProgresso);
  clearTimeout(temporizadorFim);
  const mesmo = estado.progresso && p && estado.progresso.app_id === p.app_id && !terminou(estado.progresso);
  estado.progresso = p;
  if (!mesmo) estado.instalacaoInfo = infoDaInstalacao(p);
  if (reparo) estado.instalacaoInfo.reparo = true;
  estado.cancelando = false;
  estado.barraFechada = false;
  medir(p, agora());
  desenharBiblioteca();
  desenharDownloads(agora());
  if (p.etapa === 'conectando') return;  // the page's own record, until the program answers
  if (terminou(p)) fimDaInstalacao(p);
  else estado.temporizadorProgresso = setTimeout(lerProgresso, INTERVALO_PROGRESSO_MS);
}

function agora() {
  return performance.now() / 1000;
}

async function lerProgresso() {
  if (estado.encerrada || !estado.progresso) return;
  let p;
  try {
    p = (await api('/api/progresso')).progresso;
  } catch (e) {
    if (e.status === 403) return;
    estado.temporizadorProgresso = setTimeout(lerProgresso, INTERVALO_RECONEXAO_MS);
    return;
  }
  if (!estado.progresso) return;  // signed out meanwhile
  if (!p) {
    // The program has no install record: it was started again.
    estado.progresso = null;
    desenharDownloads();
    carregarBiblioteca();
    return;
  }
  estado.progresso = p;
  medir(p, agora());
  desenharDownloads(agora());
  if (terminou(p)) fimDaInstalacao(p);
  else estado.temporizadorProgresso = setTimeout(lerProgresso, INTERVALO_PROGRESSO_MS);
}

async function fimDaInstalacao(p) {
  const info = estado.instalacaoInfo;
  estado.cancelando = false;
  const id = texto(p.app_id);
  const reabrir = reabrirDepois.delete(id);
  if (p.concluido) {
    let mensagem = 'O aplicativo ' + info.nome + ' foi instalado e está pronto para abrir.';
    if (info.reparo) mensagem = 'O aplicativo ' + info.nome + ' foi reparado e está pronto para abrir.';
    else if (info.atualizacao && info.versao) mensagem = 'O aplicativo ' + info.nome + ' foi atualizado para ' + info.versao + '.';
    recado(mensagem, 'ok');
    // It was open before its update: it opens again, as the user was told.
    if (reabrir) {
      api('/api/abrir', { app_id: id }).then(() => {
        estado.abertos.add(id);
        desenharBiblioteca();
      }, (e) => recado('O aplicativo ' + info.nome + ' foi atualizado, mas não abriu de novo: ' + e.message, 'erro'));
    }
    temporizadorFim = setTimeout(() => {
      if (estado.progresso === p) {
        estado.barraFechada = true;
        desenharDownloads();
      }
    }, FIM_VISIVEL_MS);
  } else if (p.cancelado) {
    estado.barraFechada = true;
  } else if ($('instalacao').contains(document.activeElement) || document.activeElement === document.body) {
    $('instalacao-tentar').focus();
  }
  desenharDownloads();
  // The folder or the registry changed: read the library again once.
  await carregarBiblioteca({ seguirFila: false });
  if (p.cancelado && estado.progresso === p) {
    const o = info.atualizacao ? 'A atualização de ' : 'A instalação de ';
    const g = (estado.guardados || {})[texto(p.app_id)];
    if (continuaDepois(p, info) && g && numero(g.feito)) {
      recado('O download de ' + info.nome + ' foi pausado com ' + guardadoLegivel(g) + '. ' + validadeLegivel(g), 'ok');
    } else {
      recado(o + info.nome + ' foi cancelada.', 'ok');
    }
  }
  if (estado.progresso === p) proximaDaFila();
}

// Starts the first install of the queue that can still be made.
export function proximaDaFila() {
  if (instalando() || estado.encerrada || $('tela-principal').hidden) return;
  for (let item = retirarPrimeiro(); item; item = retirarPrimeiro()) {
    const app = appPorId(item.id);
    if (!app || (app.estado !== 'disponivel' && app.estado !== 'atualizacao')) continue;
    instalar(app, app.estado === 'atualizacao' ? 'atualizar' : 'instalar', true);
    return;
  }
  desenharDownloads();
}

export async function cancelarInstalacao() {
  if (estado.cancelando || !instalando() || estado.progresso.etapa === 'conectando') return;
  estado.cancelando = true;
  desenharDownloads();
  try {
    await api('/api/cancelar', {});
    // The worker stops at its next check; the next poll shows the end.
  } catch (e) {
    recado(e.message, 'erro');
    estado.cancelando = false;
    desenharDownloads();
  }
}

// Puts a failed install's message away, on the bar and on the card.
export function esquecerFalha() {
  if (!estado.progresso || instalando()) return;
  estado.progresso = null;
  desenharDownloads();
  desenharBiblioteca();
}

export function tentarDeNovo() {
  const p = estado.progresso;
  const app = p && appPorId(p.app_id);
  if (!app || instalando()) return undefined;
  return instalar(app, app.estado === 'atualizacao' ? 'atualizar' : 'instalar');
}

// The buttons of the strip's rows: a paused download, and the queue.
function acaoDaFaixa(evento) {
  const b = evento.target.closest('button[data-acao]');
  if (!b || b.disabled || !b.dataset.appId) return;
  const id = b.dataset.appId;
  switch (b.dataset.acao) {
    case 'continuar': {
      const app = appPorId(id);
      if (app) instalar(app, app.estado === 'atualizacao' ? 'atualizar' : 'instalar');
      break;
    }
    case 'subir':
      moverNaFila(id, -1);
      break;
    case 'descer':
      moverNaFila(id, 1);
      break;
    case 'tirar-da-fila':
      tirarDaFila(id);
      break;
    default:
      break;
  }
}

export function ligarInstalacao() {
  $('instalacao-cancelar').addEventListener('click', cancelarInstalacao);
  $('instalacao-tentar').addEventListener('click', tentarDeNovo);
  $('instalacao-ok').addEventListener('click', esquecerFalha);
  $('downloads').addEventListener('click', acaoDaFaixa);
  ligarFila(() => {
    desenharDownloads();
    desenharBiblioteca();
  });
}
