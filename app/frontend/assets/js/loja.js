// The store tab and the news bell.

import { api } from './api.js';
import { recado } from './avisos.js';
import { $, estado, diaLegivel, mostrarErro, ocupado, texto, PAINEL } from './comum.js';
import { botao, carregarBiblioteca } from './biblioteca.js';

// The store is read when the user opens its tab; the news when the main
// screen shows (for the bell's count) and when the bell is opened.
export async function carregarLoja() {
  const lista = $('lista-loja');
  $('loja-carregando').hidden = lista.childElementCount > 0;
  mostrarErro('loja-erro', '');
  $('loja-vazia').hidden = true;
  // A slow site: say what the page waits for.
  const demora = setTimeout(() => {
    $('loja-carregando').textContent = 'Esperando o site da loja responder…';
  }, 3000);
  try {
    const r = await api('/api/loja');
    const itens = Array.isArray(r.itens) ? r.itens.filter((i) => i && typeof i === 'object' && texto(i.id)) : [];
    conhecerLoja(itens);
    lista.replaceChildren(...itens.map(itemDaLoja));
    $('loja-vazia').hidden = itens.length > 0;
  } catch (e) {
    mostrarErro('loja-erro', e.message);
  } finally {
    clearTimeout(demora);
    $('loja-carregando').hidden = true;
    $('loja-carregando').textContent = 'Carregando a loja…';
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
  // Without a purchase address the sales have not opened: no "Comprar"
  // that could only end in an error.
  const aVenda = texto(item.link) !== '';
  if (!aVenda) {
    const selo = document.createElement('span');
    selo.className = 'selo selo-em-breve';
    selo.textContent = 'Vendas em breve';
    li.append(selo);
    li.dataset.aVenda = 'nao';
  } else if (texto(item.preco)) {
    const p = document.createElement('p');
    p.className = 'app-preco';
    p.textContent = texto(item.preco);
    li.append(p);
  }
  if (aVenda) {
    const acoes = document.createElement('div');
    acoes.className = 'app-acoes';
    const b = botao('Comprar', 'comprar', 'botao-principal', false);
    b.setAttribute('aria-label', 'Comprar ' + (texto(item.nome) || texto(item.id)));
    const linha = document.createElement('div');
    linha.className = 'app-acoes-linha';
    linha.append(b);
    acoes.append(linha);
    li.append(acoes);
  }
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
      // Only the account server knows what was bought: without its answer
      // nothing new could show, and the page must not say it did.
      if (!estado.fonte || estado.fonte.origem === 'conta') {
        recado('Pronto: as compras novas aparecem na sua biblioteca.', 'ok');
      } else {
        recado('Sem contato com o servidor da conta: ainda não dá para ver as compras novas. Tente de novo em instantes.', 'erro');
      }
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

// "2026-12-01" as people read it, "1 de dezembro"; any other text as it is.
export function dataDaNovidade(valor, agora = new Date()) {
  const t = texto(valor);
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(t);
  if (!m) return t;
  const data = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  if (data.getMonth() !== Number(m[2]) - 1 || data.getDate() !== Number(m[3])) return t;
  return diaLegivel(data, agora);
}

// Where an item leads: its "tela" (a screen of the page) or its app, when
// the library or the store has that app. Null when it leads nowhere.
const TELAS = { biblioteca: 'biblioteca', loja: 'loja', configuracoes: 'configuracoes' };

function destinoDaNovidade(n) {
  const app = texto(n.app);
  if (app && estado.apps.some((a) => a && a.id === app)) return { secao: 'biblioteca', app, rotulo: 'Ver na biblioteca' };
  if (app && lojaConhecida.has(app)) return { secao: 'loja', app, rotulo: 'Ver na loja' };
  const tela = TELAS[texto(n.tela)];
  if (tela) return { secao: tela, app: '', rotulo: tela === 'loja' ? 'Abrir a loja' : tela === 'configuracoes' ? 'Abrir as configurações' : 'Abrir a biblioteca' };
  return null;
}

// The ids of the store's items, as last read; news about them lead there.
const lojaConhecida = new Set();
let lojaLida = false;

function conhecerLoja(itens) {
  lojaConhecida.clear();
  for (const i of itens) lojaConhecida.add(texto(i.id));
  lojaLida = true;
}

// The store's ids for the news' links, read once; a slow site does not hold
// the panel back for long (the links to the store then wait for the next
// opening).
async function lerIdsDaLoja() {
  if (lojaLida) return;
  const leitura = api('/api/loja').then((r) => {
    conhecerLoja(Array.isArray(r.itens) ? r.itens.filter((i) => i && typeof i === 'object' && texto(i.id)) : []);
  }).catch(() => {});
  await Promise.race([leitura, new Promise((r) => setTimeout(r, 1500))]);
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

// Unread ids known to the page, so the count follows the marks made here.
let naoLidas = new Set();

// The number of unread news on the bell. A failure leaves the bell as it
// was: the count is a hint, and the list says more when it is opened.
export async function atualizarSino() {
  const leitura = ++estado.leituraSino;
  try {
    const { novidades, lidas } = lerNovidades(await api('/api/novidades'));
    if (leitura !== estado.leituraSino) return;
    naoLidas = new Set(novidades.map(idDaNovidade).filter((id) => !lidas.has(id)));
    mostrarContagem(naoLidas.size);
  } catch (_) {
    // the bell keeps its last count
  }
}

// An item is read once it has been in view; the marks of the items shown
// together go in one request.
let observador = null;
let aMarcar = new Set();
let temporizadorMarcas = 0;

function marcarQuandoVista(li) {
  if (!observador) {
    observador = new IntersectionObserver((entradas) => {
      for (const e of entradas) {
        if (!e.isIntersecting || $('painel-novidades').hidden) continue;
        const id = e.target.dataset.novidade;
        observador.unobserve(e.target);
        if (!naoLidas.has(id)) continue;
        aMarcar.add(id);
      }
      clearTimeout(temporizadorMarcas);
      if (aMarcar.size) temporizadorMarcas = setTimeout(enviarMarcas, 300);
    }, { root: $('painel-novidades'), threshold: 0.6 });
  }
  observador.observe(li);
}

async function enviarMarcas() {
  const ids = [...aMarcar];
  aMarcar = new Set();
  if (!ids.length) return;
  ++estado.leituraSino;  // a count read before this must not come back
  for (const id of ids) naoLidas.delete(id);
  mostrarContagem(naoLidas.size);
  try {
    await api('/api/novidades-lidas', { ids });
  } catch (_) {
    // Marked here for now; the next reading of the bell says what stuck.
  }
}

function itemDaNovidade(n, lidas) {
  const li = document.createElement('li');
  const id = idDaNovidade(n);
  li.dataset.novidade = id;
  if (!lidas.has(id)) li.className = 'nova';
  const t = document.createElement('strong');
  t.className = 'novidade-titulo';
  t.textContent = texto(n.titulo);
  li.append(t);
  if (texto(n.data)) {
    const d = document.createElement('span');
    d.className = 'novidade-data';
    d.textContent = dataDaNovidade(n.data);
    li.append(d);
  }
  if (texto(n.texto)) {
    const p = document.createElement('p');
    p.textContent = texto(n.texto);
    li.append(p);
  }
  const destino = destinoDaNovidade(n);
  if (destino) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'botao botao-discreto novidade-link';
    b.textContent = destino.rotulo;
    b.dataset.secao = destino.secao;
    b.dataset.app = destino.app;
    li.append(b);
  }
  return li;
}

export function fecharNovidades(devolverFoco) {
  const painel = $('painel-novidades');
  if (painel.hidden) return;
  painel.hidden = true;
  document.body.classList.remove('com-novidades');
  $('sino').setAttribute('aria-expanded', 'false');
  clearTimeout(temporizadorMarcas);
  enviarMarcas();
  if (observador) observador.disconnect();
  if (devolverFoco) $('sino').focus();
}

// `evento.detail` is 0 for a click made with the keyboard: the focus then
// moves into the panel, so that Tab goes through the news, not past them.
async function alternarNovidades(evento) {
  const doTeclado = !!evento && evento.detail === 0;
  const painel = $('painel-novidades');
  const sino = $('sino');
  if (!painel.hidden) {
    fecharNovidades(false);
    return;
  }
  await ocupado(sino, 'Carregando…', async () => {
    try {
      const [resposta] = await Promise.all([api('/api/novidades'), lerIdsDaLoja()]);
      const { novidades, lidas } = lerNovidades(resposta);
      naoLidas = new Set(novidades.map(idDaNovidade).filter((id) => !lidas.has(id)));
      mostrarContagem(naoLidas.size);
      const lista = $('novidades-lista');
      lista.replaceChildren(...novidades.map((n) => itemDaNovidade(n, lidas)));
      $('novidades-vazio').hidden = novidades.length > 0;
      medirTopo();
      painel.hidden = false;
      document.body.classList.add('com-novidades');
      sino.setAttribute('aria-expanded', 'true');
      for (const li of lista.children) marcarQuandoVista(li);
      if (doTeclado) $('novidades-titulo').focus();
    } catch (e) {
      recado(e.message, 'erro');
    }
  });
}

// The panel hangs below the header, whatever height the header has.
function medirTopo() {
  const topo = document.querySelector('.topo');
  if (topo) document.body.style.setProperty('--altura-topo', Math.ceil(topo.getBoundingClientRect().height) + 'px');
}

let irParaSecao = () => {};

async function seguirNovidade(evento) {
  const b = evento.target.closest('button.novidade-link');
  if (!b) return;
  const { secao, app } = b.dataset;
  fecharNovidades(false);
  // The store's list is drawn again when its tab opens: the card is looked
  // for in the list that comes.
  await irParaSecao(secao, true);
  if (!app) return;
  // The app's card, once its list is drawn: brought into view and marked.
  const lista = secao === 'loja' ? 'lista-loja' : 'lista-apps';
  const procurar = (tentativas) => {
    const li = [...$(lista).children].find((x) => x.dataset.appId === app);
    if (li) {
      li.scrollIntoView({ block: 'center' });
      li.classList.add('app-destacado');
      setTimeout(() => li.classList.remove('app-destacado'), 2500);
      const botao = li.querySelector('button:not(:disabled)');
      if (botao) botao.focus({ preventScroll: true });
    } else if (tentativas > 0) {
      setTimeout(() => procurar(tentativas - 1), 200);
    }
  };
  procurar(25);
}

// `irPara` comes from the tabs, which import this module.
export function ligarLoja(irPara) {
  irParaSecao = irPara || irParaSecao;
  $('lista-loja').addEventListener('click', acaoDaLoja);
  $('ja-comprei').addEventListener('click', jaComprei);
  $('abrir-painel').addEventListener('click', abrirPainel);
  $('sino').addEventListener('click', alternarNovidades);
  $('novidades-fechar').addEventListener('click', () => fecharNovidades(true));
  $('novidades-lista').addEventListener('click', seguirNovidade);
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !$('painel-novidades').hidden) fecharNovidades(true);
  });
  // A click anywhere outside the panel (and outside the bell, which
  // toggles it) closes it; the click still does what it was for.
  document.addEventListener('pointerdown', (e) => {
    if ($('painel-novidades').hidden) return;
    if ($('painel-novidades').contains(e.target) || $('sino').contains(e.target)) return;
    fecharNovidades(false);
  }, true);
  window.addEventListener('resize', medirTopo);
}
