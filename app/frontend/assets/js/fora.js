// Apps that are installed on this computer but that the account no longer
// lists (the program's registry still holds them): a section of their own,
// so that nothing installed is ever out of reach. Their folder can be shown
// and they can be removed; opening them is left to the folder, since the
// catalog no longer says how.

import { api } from './api.js';
import { confirmar, recado } from './avisos.js';
import { $, estado, ocupado, texto } from './comum.js';
import { iconeDoApp, nomearBotoes } from './detalhes.js';

let recarregar = async () => {};

function botao(rotulo, acao, classe) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'botao' + (classe ? ' ' + classe : '');
  b.textContent = rotulo;
  b.dataset.acao = acao;
  return b;
}

function cartaoFora(app) {
  const id = texto(app.id);
  const li = document.createElement('li');
  li.className = 'app app-fora';
  li.dataset.appId = id;
  const cabeca = document.createElement('div');
  cabeca.className = 'app-cabeca';
  const h = document.createElement('h3');
  h.className = 'app-nome';
  h.textContent = id;
  cabeca.append(iconeDoApp({}, id), h);
  li.append(cabeca);
  const versao = texto(app.versao);
  const p = document.createElement('p');
  p.className = 'app-versao';
  p.textContent = (versao ? 'Versão ' + versao + ' · ' : '') + 'fora da sua conta';
  li.append(p);
  const acoes = document.createElement('div');
  acoes.className = 'app-acoes';
  acoes.append(botao('Pasta', 'pasta', 'botao-discreto'), botao('Remover', 'remover', 'botao-discreto botao-perigo-texto'));
  nomearBotoes(acoes, id);
  li.append(acoes);
  return li;
}

export function desenharFora() {
  const apps = Array.isArray(estado.foraDaBiblioteca) ? estado.foraDaBiblioteca : [];
  $('lista-fora').replaceChildren(...apps.map(cartaoFora));
  $('fora').hidden = apps.length === 0;
}

async function acaoFora(evento) {
  const b = evento.target.closest('button[data-acao]');
  if (!b || b.disabled) return;
  const id = b.closest('.app').dataset.appId;
  if (b.dataset.acao === 'pasta') {
    await ocupado(b, 'Abrindo…', async () => {
      try {
        await api('/api/abrir-pasta', { app_id: id });
      } catch (e) {
        recado(e.message, 'erro');
      }
    });
    return;
  }
  if (b.dataset.acao !== 'remover') return;
  const sim = await confirmar('Remover ' + id + '?',
    'Os arquivos de ' + id + ' serão apagados deste computador. A sua conta não lista mais este aplicativo, ' +
    'então talvez não seja possível instalá-lo de novo.', 'Remover');
  if (!sim) {
    b.focus();
    return;
  }
  await ocupado(b, 'Removendo…', async () => {
    try {
      await api('/api/desinstalar', { app_id: id });
      recado(id + ' foi removido deste computador.', 'ok');
      await recarregar();
      $('titulo-biblioteca').focus();
    } catch (e) {
      recado(e.message, 'erro');
    }
  });
}

export function ligarFora(carregar) {
  recarregar = carregar;
  $('lista-fora').addEventListener('click', acaoFora);
}
