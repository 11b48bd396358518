// The downloads strip: the install under way, the downloads that were paused
// and the queue, along the bottom of the window on every tab. It shows only
// when it has something to show and floats over the page, so nothing on the
// page moves when it comes or goes. It also keeps the card of the app being
// installed in step with the same record, in place, without redrawing the
// library.
//
// Speed and time left are the page's own: the program reports only bytes
// done and bytes in all, so they come from successive polls, smoothed so
// that one slow poll does not make the figure jump.

import {
  $, estado, appPorId, diaLegivel, nomeDoApp, numero, tamanhoLegivel, terminou, texto, MSG_INESPERADO,
} from './comum.js';
import { fila } from './fila.js';

const ETAPAS = {
  conectando: 'Conectando…',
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

// The stage as the user reads it. Before the first byte arrives the program
// is still reaching the server: "Conectando…", from the first second.
function etapaLegivel(p, info) {
  if (p.concluido) return '';
  if (p.etapa === 'conectando') return ETAPAS.conectando;
  if (info.baixado && (p.etapa === 'preparando' || (p.etapa === 'baixando' && numero(p.feito) === 0))) {
    return ETAPAS.conectando;
  }
  return ETAPAS[p.etapa] || texto(p.etapa);
}

// True when stopping the install now keeps bytes for the next one: the
// action is then a pause, not a cancel.
export function pausaria(p, info) {
  return !!p && !terminou(p) && continuaDepois(p, info);
}

// The bar's title for a record: what happens, and to which app.
function titulo(p, info) {
  if (info.reparo) {
    if (p.erro !== null && p.erro !== undefined) return 'Não foi possível reparar ' + info.nome;
    return (p.concluido ? 'Reparo de ' + info.nome + ' concluído' : 'Reparando ' + info.nome);
  }
  if (p.erro !== null && p.erro !== undefined) {
    return (info.atualizacao ? 'Não foi possível atualizar ' : 'Não foi possível instalar ') + info.nome;
  }
  if (p.concluido) return (info.atualizacao ? 'Atualização de ' : 'Instalação de ') + info.nome + ' concluída';
  return (info.atualizacao ? 'Atualizando ' : 'Instalando ') + info.nome;
}

// "16 MB de 38 MB", or only the bytes kept when the whole size is unknown.
export function guardadoLegivel(g) {
  const feito = numero(g && g.feito);
  const total = numero(g && g.total);
  return total ? tamanhoLegivel(feito) + ' de ' + tamanhoLegivel(total) : tamanhoLegivel(feito);
}

// When the kept bytes go: after some days untouched, or at once when a new
// version comes out.
export function validadeLegivel(g) {
  const ate = numero(g && g.guardado_ate);
  const quando = ate ? 'até ' + diaLegivel(new Date(ate * 1000)) : 'por alguns dias';
  return 'O que já baixou fica guardado ' + quando + '; se sair uma versão nova, o download recomeça do zero.';
}

// The download of `id` that was paused, as the library last said, unless it
// installs or waits in the queue now.
export function pausadoDe(id) {
  const g = (estado.guardados || {})[id];
  if (!g || typeof g !== 'object' || !numero(g.feito)) return null;
  const p = estado.progresso;
  if (p && !terminou(p) && p.app_id === id) return null;
  if (fila().some((i) => i.id === id)) return null;
  const app = appPorId(id);
  if (!app || (app.estado !== 'disponivel' && app.estado !== 'atualizacao')) return null;
  return g;
}

function botaoDaFaixa(rotulo, acao, id, nome, classe, rotuloLongo) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'botao ' + (classe || 'botao-discreto');
  b.textContent = rotulo;
  b.dataset.acao = acao;
  b.dataset.appId = id;
  b.setAttribute('aria-label', rotuloLongo || rotulo + ' ' + nome);
  return b;
}

function desenharPausados() {
  const itens = [];
  for (const app of estado.apps) {
    const id = texto(app.id);
    const g = pausadoDe(id);
    if (!g) continue;
    const nome = nomeDoApp(app);
    const li = document.createElement('li');
    li.className = 'download-linha';
    li.dataset.appId = id;
    const t = document.createElement('strong');
    t.className = 'download-nome';
    t.textContent = nome;
    const d = document.createElement('span');
    d.className = 'download-detalhe';
    d.textContent = 'Pausado · ' + guardadoLegivel(g);
    d.title = validadeLegivel(g);
    li.append(t, d, botaoDaFaixa('Continuar', 'continuar', id, nome, 'botao-principal'));
    itens.push(li);
  }
  $('pausados').replaceChildren(...itens);
  $('pausados').hidden = itens.length === 0;
}

function desenharFila() {
  const lista = fila();
  const itens = lista.map((item, i) => {
    const app = appPorId(item.id);
    const nome = app ? nomeDoApp(app) : item.id;
    const li = document.createElement('li');
    li.className = 'download-linha';
    li.dataset.appId = item.id;
    const t = document.createElement('strong');
    t.className = 'download-nome';
    t.textContent = nome;
    const d = document.createElement('span');
    d.className = 'download-detalhe';
    const g = (estado.guardados || {})[item.id];
    d.textContent = (item.acao === 'atualizar' ? 'Atualização' : 'Instalação') +
      (g && numero(g.feito) ? ' · continua de ' + tamanhoLegivel(numero(g.feito)) : '');
    const subir = botaoDaFaixa('↑', 'subir', item.id, nome, 'botao-discreto botao-icone', 'Subir ' + nome + ' na fila');
    const descer = botaoDaFaixa('↓', 'descer', item.id, nome, 'botao-discreto botao-icone', 'Descer ' + nome + ' na fila');
    subir.disabled = i === 0;
    descer.disabled = i === lista.length - 1;
    const tirar = botaoDaFaixa('Tirar', 'tirar-da-fila', item.id, nome, 'botao-discreto', 'Tirar ' + nome + ' da fila');
    li.append(t, d, subir, descer, tirar);
    return li;
  });
  // Keep the focus on the same button when the rows are drawn again.
  const focado = document.activeElement;
  const foco = focado && $('fila-lista').contains(focado)
    ? { id: focado.dataset.appId, acao: focado.dataset.acao } : null;
  $('fila-lista').replaceChildren(...itens);
  $('fila').hidden = itens.length === 0;
  if (foco) {
    const alvo = $('fila-lista').querySelector(`button[data-app-id="${CSS.escape(foco.id)}"][data-acao="${foco.acao}"]`);
    if (alvo && !alvo.disabled) alvo.focus();
    else {
      const outro = $('fila-lista').querySelector(`button[data-app-id="${CSS.escape(foco.id)}"]:not(:disabled)`);
      if (outro) outro.focus();
    }
  }
}

// The room the strip takes at the bottom is kept free below the page's end,
// so that the last cards can be scrolled out from under it.
function reservarEspaco() {
  const faixa = $('downloads');
  const altura = faixa.hidden ? 0 : Math.ceil(faixa.getBoundingClientRect().height);
  document.body.style.setProperty('--altura-downloads', altura + 'px');
  document.body.classList.toggle('com-downloads', altura > 0);
}

// Draws the strip and the installing card from what the page follows.
export function desenharDownloads(agora = performance.now() / 1000) {
  desenharAtual(agora);
  desenharPausados();
  desenharFila();
  $('downloads').hidden = $('instalacao').hidden && $('pausados').hidden && $('fila').hidden;
  reservarEspaco();
}

function desenharAtual(agora) {
  const p = estado.progresso;
  const barra = $('instalacao');
  if (!p || estado.barraFechada) {
    barra.hidden = true;
    return;
  }
  const info = estado.instalacaoInfo;
  barra.hidden = false;
  barra.dataset.appId = texto(p.app_id);
  barra.dataset.etapa = texto(p.etapa);
  const erro = p.erro !== null && p.erro !== undefined ? texto(p.erro) || MSG_INESPERADO : '';
  const percentual = percentualDe(p);
  $('instalacao-titulo').textContent = titulo(p, info);
  $('instalacao-titulo').title = titulo(p, info);
  $('instalacao-etapa').textContent = etapaLegivel(p, info);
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
  // Nothing to stop before the program has taken the install.
  cancelar.hidden = terminou(p) || p.etapa === 'conectando';
  cancelar.disabled = estado.cancelando;
  cancelar.textContent = rotuloDeParar(p, info);
  cancelar.setAttribute('aria-label', rotuloDeParar(p, info) + ' ' + info.nome);
  $('instalacao-tentar').hidden = !erro;
  $('instalacao-ok').hidden = !erro;

  desenharCartaoInstalando(p, percentual, info);
}

export function rotuloDeParar(p, info) {
  if (estado.cancelando) return pausaria(p, info) ? 'Pausando…' : 'Cancelando…';
  return pausaria(p, info) ? 'Pausar' : 'Cancelar';
}

// The small bar of the installing card, updated in place.
function desenharCartaoInstalando(p, percentual, info) {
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
    cancelar.textContent = rotuloDeParar(p, info);
    cancelar.setAttribute('aria-label', rotuloDeParar(p, info) + ' ' + info.nome);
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

export function ligarDownloads() {
  // The strip changes height with its rows and with the window's width.
  new ResizeObserver(reservarEspaco).observe($('downloads'));
}
