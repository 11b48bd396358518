// Keeps this window in step with the program: a sign-out or another account
// made in another window shows here on the next poll, and a program that
// stops answering puts the whole page in one offline state, with its actions
// held until the program answers again.

import { api, quandoContatoMudar } from './api.js';
import { $, estado, texto, INTERVALO_ABERTOS_MS, INTERVALO_RECONEXAO_MS } from './comum.js';
import { iniciar, mostrarEntrar } from './conta.js';
import { carregarBiblioteca } from './biblioteca.js';

const MSG_SAIU = 'Você saiu da Zavudiv em outra janela. Entre de novo para continuar.';
const MSG_OUTRA_CONTA = 'A Zavudiv entrou com outra conta em outra janela. Entre de novo para continuar.';

let temporizadorReconexao = 0;
let focoAntes = null;

// The account state read on the light "/api/sessao" route (local files only):
// a window that shows the library of an account that is no longer the one
// signed in goes back to the sign-in screen.
export function vigiarSessao() {
  clearTimeout(estado.temporizadorSessao);
  if (estado.encerrada) return;
  estado.temporizadorSessao = setTimeout(async () => {
    if ($('tela-principal').hidden) return;
    if (!document.hidden) {
      try {
        conferirSessao(await api('/api/sessao'));
      } catch (_) {
        // No answer: the offline state says so; the poll goes on.
      }
    }
    if (!$('tela-principal').hidden) vigiarSessao();
  }, INTERVALO_ABERTOS_MS);
}

function conferirSessao(sessao) {
  if ($('tela-principal').hidden || !estado.sessao) return;
  if (sessao.situacao !== 'ativo') {
    estado.sessao = sessao;
    mostrarEntrar(texto(sessao.ultimo_email), MSG_SAIU);
  } else if (texto(sessao.email) !== texto(estado.sessao.email)) {
    // This window's library, news and installs belong to the account before.
    estado.sessao = Object.assign({}, sessao, { situacao: 'sem_conta' });
    mostrarEntrar(texto(sessao.email), MSG_OUTRA_CONTA);
  }
}

// ---------------------------------------------------------------- offline

function telas() {
  return document.querySelectorAll('.tela');
}

function semContato() {
  document.body.classList.add('sem-contato');
  const ativo = document.activeElement;
  if (ativo && ativo !== document.body) focoAntes = ativo;
  // Nothing on the screens can be used until the program answers; the
  // banner alone speaks.
  for (const tela of telas()) tela.inert = true;
  tentarDeNovo();
}

function comContato() {
  clearTimeout(temporizadorReconexao);
  document.body.classList.remove('sem-contato');
  for (const tela of telas()) tela.inert = false;
  if (focoAntes && focoAntes.isConnected && !focoAntes.disabled) focoAntes.focus();
  focoAntes = null;
  // What changed meanwhile is read again.
  if (!$('tela-carregando').hidden) iniciar();
  else if (!$('tela-principal').hidden) carregarBiblioteca();
}

// Asks the program on the lightest route until it answers; the answer itself
// ends the offline state (through the API client).
function tentarDeNovo() {
  clearTimeout(temporizadorReconexao);
  temporizadorReconexao = setTimeout(async () => {
    if (estado.encerrada || !document.body.classList.contains('sem-contato')) return;
    try {
      conferirSessao(await api('/api/sessao'));
    } catch (e) {
      if (e.status === 0) tentarDeNovo();
    }
  }, INTERVALO_RECONEXAO_MS);
}

export function ligarSessao() {
  quandoContatoMudar((tem) => (tem ? comContato() : semContato()));
}
