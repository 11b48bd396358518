// Installs and updates: starting one, following its progress on the light
// "/api/progresso" route, its end and its cancellation.

import { api } from './api.js';
import { recado, semRecado } from './avisos.js';
import {
  $, estado, appPorId, instalando, mostrarErro, nomeDoApp, numero, tamanhoLegivel, terminou, texto,
  INTERVALO_PROGRESSO_MS, INTERVALO_RECONEXAO_MS, MSG_INESPERADO,
} from './comum.js';
import { acaoNoCartao, carregarBiblioteca, desenharBiblioteca } from './biblioteca.js';

const ETAPAS = {
  preparando: 'Preparando',
  baixando: 'Baixando',
  extraindo: 'Extraindo',
  finalizando: 'Finalizando',
  pronto: 'Pronto',
};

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

export function acompanharInstalacao(p) {
  clearTimeout(estado.temporizadorProgresso);
  estado.progresso = p;
  const app = p && appPorId(p.app_id);
  estado.nomeInstalando = app ? nomeDoApp(app) : texto(p && p.app_id);
  $('instalacao-cancelar').disabled = false;
  desenharProgresso();
  desenharBiblioteca();
  if (terminou(p)) fimDaInstalacao(p);
  else estado.temporizadorProgresso = setTimeout(lerProgresso, INTERVALO_PROGRESSO_MS);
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
    $('instalacao').hidden = true;
    carregarBiblioteca();
    return;
  }
  estado.progresso = p;
  desenharProgresso();
  if (terminou(p)) fimDaInstalacao(p);
  else estado.temporizadorProgresso = setTimeout(lerProgresso, INTERVALO_PROGRESSO_MS);
}

function desenharProgresso() {
  const p = estado.progresso;
  const painel = $('instalacao');
  if (!p) {
    painel.hidden = true;
    return;
  }
  painel.hidden = false;
  painel.dataset.appId = texto(p.app_id);
  painel.dataset.etapa = texto(p.etapa);
  const percentual = Math.max(0, Math.min(100, Math.floor(numero(p.percentual))));
  $('instalacao-titulo').textContent = 'Instalando ' + estado.nomeInstalando;
  $('instalacao-etapa').textContent = ETAPAS[p.etapa] || texto(p.etapa);
  $('instalacao-percentual').textContent = percentual + '%';
  $('instalacao-barra').value = percentual;
  $('instalacao-barra').setAttribute('aria-valuetext', percentual + '%');
  const total = numero(p.total);
  const feito = Math.min(numero(p.feito), total || Infinity);
  $('instalacao-tamanho').textContent =
    total > 1 && (p.etapa === 'baixando' || p.etapa === 'extraindo')
      ? tamanhoLegivel(feito) + ' de ' + tamanhoLegivel(total)
      : '';
  const erro = p.erro !== null && p.erro !== undefined ? texto(p.erro) || MSG_INESPERADO : '';
  mostrarErro('instalacao-erro', erro);
  painel.classList.toggle('instalacao-falhou', !!erro);
  // A failed install shows its reason alone: where the bar stopped says nothing.
  for (const id of ['instalacao-etapa', 'instalacao-percentual', 'instalacao-barra']) $(id).hidden = !!erro;
  $('instalacao-tamanho').hidden = !!erro || !$('instalacao-tamanho').textContent;
  $('instalacao-cancelar').hidden = terminou(p);
  $('instalacao-ok').hidden = !erro;
}

function fimDaInstalacao(p) {
  const nome = estado.nomeInstalando;
  if (p.concluido) {
    $('instalacao-titulo').textContent = nome + ' instalado';
    recado(nome + ' está instalado e pronto para abrir.', 'ok');
    setTimeout(() => {
      if (estado.progresso === p) {
        $('instalacao').hidden = true;
      }
    }, 1500);
  } else if (p.cancelado) {
    $('instalacao').hidden = true;
    recado('Instalação do ' + nome + ' cancelada.', 'ok');
  } else {
    $('instalacao-titulo').textContent = 'Não foi possível instalar o ' + nome;
    $('instalacao-ok').focus();
  }
  // The folder or the registry changed: read the library again once.
  carregarBiblioteca();
}

async function cancelarInstalacao() {
  const b = $('instalacao-cancelar');
  if (b.disabled) return;
  b.disabled = true;
  b.textContent = 'Cancelando…';
  try {
    await api('/api/cancelar', {});
    // The worker stops at its next check; the next poll shows the end.
  } catch (e) {
    recado(e.message, 'erro');
    b.disabled = false;
  } finally {
    b.textContent = 'Cancelar';
  }
}

export function ligarInstalacao() {
  $('instalacao-cancelar').addEventListener('click', cancelarInstalacao);
  $('instalacao-ok').addEventListener('click', () => {
    estado.progresso = null;
    $('instalacao').hidden = true;
    desenharBiblioteca();
  });
}
