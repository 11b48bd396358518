// Installs and updates: starting one, following its progress on the light
// "/api/progresso" route, its end and its cancellation. The downloads bar
// and the card draw what this module follows.

import { api } from './api.js';
import { recado, semRecado } from './avisos.js';
import {
  $, estado, appPorId, instalando, nomeDoApp, terminou, texto,
  INTERVALO_PROGRESSO_MS, INTERVALO_RECONEXAO_MS,
} from './comum.js';
import { acaoNoCartao, carregarBiblioteca, desenharBiblioteca } from './biblioteca.js';
import { continuaDepois, desenharDownloads, medir } from './downloads.js';

// How long the bar stays after a finished install, so that its end is seen.
const FIM_VISIVEL_MS = 1500;

let temporizadorFim = 0;

export async function instalar(app, acao) {
  if (instalando()) return;
  await acaoNoCartao(app.id, acao, 'Iniciando…', async () => {
    try {
      const r = await api('/api/instalar', { app_id: app.id });
      semRecado();
      acompanharInstalacao(r.progresso);
    } catch (e) {
      recado(e.message, 'erro');
    }
  });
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

export function acompanharInstalacao(p) {
  clearTimeout(estado.temporizadorProgresso);
  clearTimeout(temporizadorFim);
  estado.progresso = p;
  estado.instalacaoInfo = infoDaInstalacao(p);
  estado.cancelando = false;
  estado.barraFechada = false;
  medir(p, agora());
  desenharBiblioteca();
  desenharDownloads(agora());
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

function fimDaInstalacao(p) {
  const info = estado.instalacaoInfo;
  estado.cancelando = false;
  if (p.concluido) {
    recado(info.atualizacao && info.versao
      ? 'O aplicativo ' + info.nome + ' foi atualizado para ' + info.versao + '.'
      : 'O aplicativo ' + info.nome + ' foi instalado e está pronto para abrir.', 'ok');
    temporizadorFim = setTimeout(() => {
      if (estado.progresso === p) {
        estado.barraFechada = true;
        desenharDownloads();
      }
    }, FIM_VISIVEL_MS);
  } else if (p.cancelado) {
    estado.barraFechada = true;
    const o = info.atualizacao ? 'A atualização de ' : 'A instalação de ';
    recado(o + info.nome + ' foi cancelada' +
      (continuaDepois(p, info) ? ': o download continua de onde parou na próxima vez.' : '.'), 'ok');
  } else if ($('instalacao').contains(document.activeElement) || document.activeElement === document.body) {
    $('instalacao-tentar').focus();
  }
  desenharDownloads();
  // The folder or the registry changed: read the library again once.
  carregarBiblioteca();
}

export async function cancelarInstalacao() {
  if (estado.cancelando || !instalando()) return;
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

export function ligarInstalacao() {
  $('instalacao-cancelar').addEventListener('click', cancelarInstalacao);
  $('instalacao-tentar').addEventListener('click', tentarDeNovo);
  $('instalacao-ok').addEventListener('click', esquecerFalha);
}
