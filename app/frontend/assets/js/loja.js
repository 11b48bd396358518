// The store tab and the news bell.

import { api } from './api.js';
import { recado } from './avisos.js';
import { $, estado, mostrarErro, ocupado, texto, PAINEL } from './comum.js';
import { botao, carregarBiblioteca } from './biblioteca.js';

// The store is read when the user opens its tab; the news when the main
// screen shows (for the bell's count) and when the bell is opened.
export async function carregarLoja() {
  const lista = $('lista-loja');
  $('loja-carregando').hidden = lista.childElementCount > 0;
  mostrarErro('loja-erro', '');
  $('loja-vazia').hidden = true;
  try {
    const r = await api('/api/loja');
    const itens = Array.isArray(r.itens) ? r.itens.filter((i) => i && typeof i === 'object' && texto(i.id)) : [];
    lista.replaceChildren(...itens.map(itemDaLoja));
    $('loja-vazia').hidden = itens.length > 0;
  } catch (e) {
    mostrarErro('loja-erro', e.message);
  } finally {
    $('loja-carregando').hidden = true;
  }
}

function itemDaLoja(item) {
  const li = document.createElement('li');
  li.className = 'app';
  li.dataset.appId = texto(item.id);
  const tela = texto(item.tela);
  if (/^https?:\/\//i.test(tela)) {
    const img = document.createElement('img');
    img.className = 'app-tela';
    img.alt = '';
    img.loading = 'lazy';
    img.referrerPolicy = 'no-referrer';
    img.addEventListener('error', () => img.remove());
    img.src = tela;
    li.append(img);
  }
  const h = document.createElement('h2');
  h.className = 'app-nome';
  h.textContent = texto(item.nome) || texto(item.id);
  li.append(h);
  if (texto(item.descricao)) {
    const p = document.createElement('p');
    p.className = 'app-descricao';
    p.textContent = texto(item.descricao);
    li.append(p);
  }
  if (texto(item.preco)) {
    const p = document.createElement('p');
    p.className = 'app-versao';
    p.textContent = texto(item.preco);
    li.append(p);
  }
  const acoes = document.createElement('div');
  acoes.className = 'app-acoes';
  acoes.append(botao('Comprar', 'comprar', 'botao-principal', false));
  li.append(acoes);
  return li;
}

async function acaoDaLoja(evento) {
  const b = evento.target.closest('button[data-acao="comprar"]');
  if (!b || b.disabled) return;
  const id = b.closest('.app').dataset.appId;
  await ocupado(b, 'Abrindo…', async () => {
    try {
      await api('/api/comprar', { app_id: id });
      recado('A página de compra abriu no navegador. Depois de pagar, clique em “Já comprei”.', 'ok');
    } catch (e) {
      recado(e.message, 'erro');
    }
  });
}

async function jaComprei() {
  await ocupado($('ja-comprei'), 'Atualizando…', async () => {
    try {
      await api('/api/ja-comprei', {});
      await Promise.all([carregarLoja(), carregarBiblioteca()]);
      recado('Pronto: as compras novas aparecem na sua biblioteca.', 'ok');
    } catch (e) {
      recado(e.message, 'erro');
    }
  });
}

async function abrirPainel() {
  await ocupado($('abrir-painel'), 'Abrindo…', async () => {
    try {
      await api('/api/abrir-link', { url: PAINEL });
      recado('O painel abriu no navegador.', 'ok');
    } catch (e) {
      recado(e.message, 'erro');
    }
  });
}

// ---------------------------------------------------------------- news

function idDaNovidade(n) {
  return texto(n.id) || (texto(n.data) + '|' + texto(n.titulo));
}

// The news as the page shows them: objects with a title, and which of them
// are read.
function lerNovidades(r) {
  const novidades = Array.isArray(r.novidades)
    ? r.novidades.filter((n) => n && typeof n === 'object' && texto(n.titulo))
    : [];
  const lidas = new Set(Array.isArray(r.lidas) ? r.lidas.map(String) : []);
  return { novidades, lidas };
}

// Held by reference: while the bell is busy its children are swapped out,
// and the count must still be set on the node that comes back.
const contagemDoSino = $('sino-contagem');

function mostrarContagem(quantas) {
  const contagem = contagemDoSino;
  contagem.textContent = quantas > 99 ? '99+' : String(quantas);
  contagem.hidden = quantas === 0;
  $('sino').setAttribute('aria-label', quantas === 0
    ? 'Novidades'
    : 'Novidades: ' + quantas + (quantas === 1 ? ' não lida' : ' não lidas'));
}

// The number of unread news on the bell. A failure leaves the bell as it
// was: the count is a hint, and the list says more when it is opened.
export async function atualizarSino() {
  const leitura = ++estado.leituraSino;
  try {
    const { novidades, lidas } = lerNovidades(await api('/api/novidades'));
    if (leitura !== estado.leituraSino) return;
    mostrarContagem(novidades.filter((n) => !lidas.has(idDaNovidade(n))).length);
  } catch (_) {
    // the bell keeps its last count
  }
}

async function alternarNovidades() {
  const painel = $('painel-novidades');
  const sino = $('sino');
  if (!painel.hidden) {
    painel.hidden = true;
    sino.setAttribute('aria-expanded', 'false');
    return;
  }
  await ocupado(sino, 'Carregando…', async () => {
    try {
      const { novidades, lidas } = lerNovidades(await api('/api/novidades'));
      const lista = $('novidades-lista');
      lista.replaceChildren(...novidades.map((n) => {
        const li = document.createElement('li');
        if (!lidas.has(idDaNovidade(n))) li.className = 'nova';
        const t = document.createElement('strong');
        t.textContent = texto(n.titulo);
        li.append(t);
        if (texto(n.data)) {
          const d = document.createElement('span');
          d.className = 'discreto';
          d.textContent = ' ' + texto(n.data);
          li.append(d);
        }
        if (texto(n.texto)) {
          const p = document.createElement('p');
          p.textContent = texto(n.texto);
          li.append(p);
        }
        return li;
      }));
      $('novidades-vazio').hidden = novidades.length > 0;
      painel.hidden = false;
      sino.setAttribute('aria-expanded', 'true');
      const ids = novidades.map(idDaNovidade).filter((id) => !lidas.has(id));
      ++estado.leituraSino;  // a count read before this must not come back
      if (ids.length) await api('/api/novidades-lidas', { ids });
      mostrarContagem(0);
    } catch (e) {
      recado(e.message, 'erro');
    }
  });
}

export function ligarLoja() {
  $('lista-loja').addEventListener('click', acaoDaLoja);
  $('ja-comprei').addEventListener('click', jaComprei);
  $('abrir-painel').addEventListener('click', abrirPainel);
  $('sino').addEventListener('click', alternarNovidades);
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !$('painel-novidades').hidden) {
      $('painel-novidades').hidden = true;
      $('sino').setAttribute('aria-expanded', 'false');
      $('sino').focus();
    }
  });
}
