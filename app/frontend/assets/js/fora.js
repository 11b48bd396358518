// Apps that are installed on this computer but that the account no longer
// lists (the program's registry still holds them): a section of their own,
// so that nothing installed is ever out of reach. They show under the name
// they had when installed (older records only know the id), and they open,
// close, show their folder and are removed like any installed app.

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

export function nomeFora(app) {
  return texto(app.nome) || texto(app.id);
}

function linha(...botoes) {
  const l = document.createElement('div');
  l.className = 'app-acoes-linha';
  l.append(...botoes);
  return l;
}

function cartaoFora(app) {
  const id = texto(app.id);
  const nome = nomeFora(app);
  const aberto = estado.abertos.has(id);
  const li = document.createElement('li');
  li.className = 'app app-fora';
  li.dataset.appId = id;
  const cabeca = document.createElement('div');
  cabeca.className = 'app-cabeca';
  const h = document.createElement('h3');
  h.className = 'app-nome';
  h.textContent = nome;
  const selos = document.createElement('div');
  selos.className = 'selos';
  const selo = document.createElement('span');
  selo.className = 'selo selo-fora';
  selo.textContent = 'Fora da sua conta';
  selos.append(selo);
  if (aberto) {
    const s = document.createElement('span');
    s.className = 'selo selo-aberto';
    s.textContent = 'Aberto';
    selos.append(s);
  }
  cabeca.append(iconeDoApp({}, nome), h, selos);
  li.append(cabeca);
  const versao = texto(app.versao);
  if (versao) {
    const p = document.createElement('p');
    p.className = 'app-versao';
    p.textContent = 'Versão ' + versao;
    li.append(p);
  }
  // The same two rows as any installed app: open (and close) first, the
  // folder and the removal under them.
  const acoes = document.createElement('div');
  acoes.className = 'app-acoes';
  const principais = [botao('Abrir', 'abrir', 'botao-principal')];
  if (aberto) principais.push(botao('Fechar', 'fechar', ''));
  acoes.append(linha(...principais),
    linha(botao('Pasta', 'pasta', 'botao-discreto'), botao('Remover', 'remover', 'botao-discreto botao-perigo-texto botao-afastado')));
  nomearBotoes(acoes, nome);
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
  const app = (estado.foraDaBiblioteca || []).find((a) => a.id === id) || { id };
  const nome = nomeFora(app);
  if (b.dataset.acao === 'abrir' || b.dataset.acao === 'fechar') {
    const abrir = b.dataset.acao === 'abrir';
    await ocupado(b, abrir ? 'Abrindo…' : 'Fechando…', async () => {
      try {
        await api(abrir ? '/api/abrir' : '/api/fechar', { app_id: id });
        if (abrir) estado.abertos.add(id);
        else estado.abertos.delete(id);
        desenharFora();
        const de = [...$('lista-fora').children].find((li) => li.dataset.appId === id);
        const alvo = de && de.querySelector('button[data-acao="abrir"]');
        if (alvo) alvo.focus();
      } catch (e) {
        recado(e.message, 'erro');
      }
    });
    return;
  }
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
  const sim = await confirmar('Remover ' + nome + '?',
    'Os arquivos de ' + nome + ' serão apagados deste computador. A sua conta não lista mais este aplicativo, ' +
    'então talvez não seja possível instalá-lo de novo.', 'Remover');
  if (!sim) {
    b.focus();
    return;
  }
  await ocupado(b, 'Removendo…', async () => {
    try {
      if (estado.abertos.has(id)) await api('/api/fechar', { app_id: id });
      await api('/api/desinstalar', { app_id: id });
      recado(nome + ' foi removido deste computador.', 'ok');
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
