// The downloads strip: the install under way, shown in the header on every
// tab. The strip is always there (it says so when nothing installs), so
// nothing below it moves when an install comes and goes. It also keeps the card of the app being installed in step
// with the same record, in place, without redrawing the library.
//
// Speed and time left are the page's own: the program reports only bytes
// done and bytes in all, so they come from successive polls, smoothed so
// that one slow poll does not make the figure jump.

import { $, estado, numero, tamanhoLegivel, terminou, texto, MSG_INESPERADO } from './comum.js';

const ETAPAS = {
  preparando: 'Preparando',
  baixando: 'Baixando',
  extraindo: 'Extraindo',
  finalizando: 'Finalizando',
  pronto: 'Pronto',
};

// How long, in seconds, the average takes to follow a change of pace: long
// enough to calm the jitter of polls, short enough to follow a new network.
const CONSTANTE_MEDIA_S = 3;
// No figure before this much of the download was watched: the first
// samples also count the time the connection took to open.
const OBSERVAR_ANTES_S = 1.5;

const medida = {
  app: '',
  inicio: 0,       // time of the first sample of this download, seconds
  tempo: 0,        // time of the last sample
  feito: 0,        // bytes at the last sample
  velocidade: 0,   // smoothed bytes per second, 0 while unknown
};

function zerarMedida(app, agora, feito) {
  medida.app = app;
  medida.inicio = agora;
  medida.tempo = agora;
  medida.feito = feito;
  medida.velocidade = 0;
}

// Takes one poll's record into the average. `agora` is in seconds.
export function medir(p, agora) {
  const app = texto(p && p.app_id);
  const feito = numero(p && p.feito);
  if (!p || p.etapa !== 'baixando' || terminou(p)) {
    zerarMedida('', agora, 0);
    return;
  }
  // A new download, or counters that went back (a restarted package): the
  // old pace says nothing about this one.
  if (medida.app !== app || feito < medida.feito) {
    zerarMedida(app, agora, feito);
    return;
  }
  const dt = agora - medida.tempo;
  if (dt <= 0) return;
  const instantanea = (feito - medida.feito) / dt;
  // The weight of a sample grows with the time it covers, so the result
  // does not depend on how regular the polls are.
  const peso = 1 - Math.exp(-dt / CONSTANTE_MEDIA_S);
  medida.velocidade = medida.velocidade > 0 ? medida.velocidade + peso * (instantanea - medida.velocidade) : instantanea;
  medida.tempo = agora;
  medida.feito = feito;
}

// The speed and time left worth showing, or nulls while there is no
// sensible figure yet.
export function estimativa(p, agora) {
  if (!p || p.etapa !== 'baixando' || medida.app !== texto(p.app_id)) return { velocidade: null, restante: null };
  if (agora - medida.inicio < OBSERVAR_ANTES_S || !(medida.velocidade > 0)) return { velocidade: null, restante: null };
  const total = numero(p.total);
  const falta = total - numero(p.feito);
  return {
    velocidade: medida.velocidade,
    restante: total > 0 && falta > 0 ? falta / medida.velocidade : null,
  };
}

export function velocidadeLegivel(bps) {
  return tamanhoLegivel(bps) + '/s';
}

// "cerca de 40 s restantes", rounded so that the figure does not flicker.
export function restanteLegivel(segundos) {
  if (segundos < 60) {
    const s = Math.max(5, Math.ceil(segundos / 5) * 5);
    return s >= 60 ? 'cerca de 1 min restante' : 'cerca de ' + s + ' s restantes';
  }
  const minutos = Math.ceil(segundos / 60);
  if (minutos < 60) return 'cerca de ' + minutos + (minutos === 1 ? ' min restante' : ' min restantes');
  const h = Math.floor(minutos / 60);
  const m = minutos % 60;
  return 'cerca de ' + h + ' h' + (m ? ' ' + m + ' min restantes' : (h === 1 ? ' restante' : ' restantes'));
}

// True when a cancelled install leaves bytes that the next one resumes: the
// program keeps a partial package of a download, and the whole package when
// it was cancelled while extracting. `info.baixado` tells a package fetched
// from a server from a local folder or archive, which starts over.
export function continuaDepois(p, info) {
  if (!info.baixado) return false;
  return (p.etapa === 'baixando' && numero(p.feito) > 0) || p.etapa === 'extraindo';
}

function percentualDe(p) {
  return Math.max(0, Math.min(100, Math.floor(numero(p.percentual))));
}

// The bar's title for a record: what happens, and to which app.
function titulo(p, info) {
  if (p.erro !== null && p.erro !== undefined) {
    return (info.atualizacao ? 'Não foi possível atualizar ' : 'Não foi possível instalar ') + info.nome;
  }
  if (p.concluido) return (info.atualizacao ? 'Atualização de ' : 'Instalação de ') + info.nome + ' concluída';
  return (info.atualizacao ? 'Atualizando ' : 'Instalando ') + info.nome;
}

// Draws the bar and the installing card from the record being followed.
export function desenharDownloads(agora = performance.now() / 1000) {
  const p = estado.progresso;
  const barra = $('instalacao');
  if (!p || estado.barraFechada) {
    barra.hidden = true;
    $('downloads-vazio').hidden = false;
    return;
  }
  $('downloads-vazio').hidden = true;
  const info = estado.instalacaoInfo;
  barra.hidden = false;
  barra.dataset.appId = texto(p.app_id);
  barra.dataset.etapa = texto(p.etapa);
  const erro = p.erro !== null && p.erro !== undefined ? texto(p.erro) || MSG_INESPERADO : '';
  const percentual = percentualDe(p);
  $('instalacao-titulo').textContent = titulo(p, info);
  $('instalacao-titulo').title = titulo(p, info);
  $('instalacao-etapa').textContent = p.concluido ? '' : (ETAPAS[p.etapa] || texto(p.etapa));
  $('instalacao-percentual').textContent = percentual + '%';
  $('instalacao-barra').value = percentual;
  $('instalacao-barra').setAttribute('aria-valuetext', percentual + '%');

  const total = numero(p.total);
  const feito = Math.min(numero(p.feito), total || Infinity);
  $('instalacao-tamanho').textContent =
    total > 1 && (p.etapa === 'baixando' || p.etapa === 'extraindo')
      ? tamanhoLegivel(feito) + ' de ' + tamanhoLegivel(total)
      : '';
  const { velocidade, restante } = estimativa(p, agora);
  $('instalacao-velocidade').textContent = velocidade ? velocidadeLegivel(velocidade) : '';
  $('instalacao-restante').textContent = restante ? restanteLegivel(restante) : '';

  $('instalacao-erro').textContent = erro;
  // The strip has one line: the whole message is on the card and here.
  $('instalacao-erro').title = erro;
  barra.classList.toggle('instalacao-falhou', !!erro);
  // A failed install shows its reason alone: where the bar stopped says nothing.
  for (const id of ['instalacao-etapa', 'instalacao-percentual', 'instalacao-barra']) $(id).hidden = !!erro;
  for (const id of ['instalacao-tamanho', 'instalacao-velocidade', 'instalacao-restante']) {
    $(id).hidden = !!erro || !$(id).textContent;
  }
  $('instalacao-erro').hidden = !erro;
  const cancelar = $('instalacao-cancelar');
  cancelar.hidden = terminou(p);
  cancelar.disabled = estado.cancelando;
  cancelar.textContent = estado.cancelando ? 'Cancelando…' : 'Cancelar';
  $('instalacao-tentar').hidden = !erro;
  $('instalacao-ok').hidden = !erro;

  desenharCartaoInstalando(p, percentual);
}

// The small bar of the installing card, updated in place.
function desenharCartaoInstalando(p, percentual) {
  const item = [...$('lista-apps').children].find((li) => li.dataset.appId === texto(p.app_id));
  if (!item) return;
  const barra = item.querySelector('.app-progresso progress');
  if (barra) {
    barra.value = percentual;
    barra.setAttribute('aria-valuetext', percentual + '%');
  }
  const rotulo = item.querySelector('.app-progresso-percentual');
  if (rotulo) rotulo.textContent = percentual + '%';
  const cancelar = item.querySelector('button[data-acao="cancelar"]');
  if (cancelar) {
    cancelar.disabled = estado.cancelando;
    cancelar.textContent = estado.cancelando ? 'Cancelando…' : 'Cancelar';
  }
}

// The card's own progress line, built with the card.
export function progressoDoCartao(p) {
  const linha = document.createElement('div');
  linha.className = 'app-progresso';
  const barra = document.createElement('progress');
  barra.max = 100;
  const percentual = percentualDe(p);
  barra.value = percentual;
  barra.setAttribute('aria-label', 'Progresso da instalação');
  barra.setAttribute('aria-valuetext', percentual + '%');
  const rotulo = document.createElement('span');
  rotulo.className = 'app-progresso-percentual';
  rotulo.textContent = percentual + '%';
  linha.append(barra, rotulo);
  return linha;
}
