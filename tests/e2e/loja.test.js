'use strict';
// The store tab and the news bell against the real program and the
// development server's panel documents: no route is played by the test.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const a = require('./apoio');

const DEV_URL = process.env.ZAVUDIV_E2E_DEV_URL;
const ABERTOS = process.env.ZAVUDIV_E2E_ABERTOS_POR_XDG;
const PAINEL = 'https://painel.zavudiv.app';

let navegador;
let pagina;

// The demo account's library for these tests: it holds the notes app, which
// the store also sells, and nothing that needs a package.
const NOTAS = { id: 'notas', nome: 'Notas', versao: '1.0.0', origem: { tipo: 'indisponivel', motivo: 'Em testes.' } };
const GALERIA = { id: 'galeria', nome: 'Galeria', versao: '1.0.0', origem: { tipo: 'indisponivel', motivo: 'Em testes.' } };

// The lines the stand-in xdg-open has recorded so far.
function abertos() {
  return fs.existsSync(ABERTOS) ? fs.readFileSync(ABERTOS, 'utf8').split('\n').filter(Boolean) : [];
}

async function esperarAberto(antes, padrao) {
  for (let i = 0; i < 100; i++) {
    const novo = abertos().slice(antes).find((l) => padrao.test(l));
    if (novo) return novo;
    await a.esperar(100);
  }
  throw new Error('nada foi aberto como ' + padrao + ': ' + JSON.stringify(abertos().slice(antes)));
}

function itemDaLoja(id) {
  return pagina.locator(`#lista-loja li[data-app-id="${id}"]`);
}

before(async () => {
  a.definirBiblioteca([NOTAS]);
  navegador = await a.abrirNavegador();
  pagina = await a.novaPagina(navegador.contexto);
  await a.sairPelaApi(pagina);
  await a.entrar(pagina);
  await a.cartao(pagina, 'notas').waitFor();
  // The store and news memories of earlier test files are dropped.
  await a.api(pagina, '/api/ja-comprei', {});
});

after(async () => {
  await navegador.fechar();
});

test('the store lists what the demo account does not hold, with its pictures', async () => {
  await pagina.click('#aba-loja');
  await itemDaLoja('galeria').waitFor();
  const ids = await pagina.locator('#lista-loja li').evaluateAll((lis) => lis.map((li) => li.dataset.appId));
  assert.deepEqual(ids, ['galeria', 'tradutor', 'mapas']);
  assert.match(await itemDaLoja('galeria').innerText(), /Galeria[\s\S]*álbuns[\s\S]*R\$ 29,90/);
  // Relative pictures made absolute against the store's address, a full one
  // kept, all of them actually shown.
  const telas = await pagina.locator('#lista-loja li img.app-tela').evaluateAll((imgs) => imgs.map((img) => img.src));
  assert.deepEqual(telas, [DEV_URL + '/telas/galeria.svg', DEV_URL + '/telas/tradutor.svg', DEV_URL + '/telas/mapas.svg']);
  await pagina.waitForFunction(() => [...document.querySelectorAll('#lista-loja img.app-tela')]
    .every((img) => img.complete && img.naturalWidth > 0));
  await a.capturar(pagina, 'loja');
  assert.deepEqual(pagina.errosDeScript, []);
});

test('buying opens the purchase address with the e-mail in the browser', async () => {
  await pagina.click('#aba-loja');
  const antes = abertos().length;
  await itemDaLoja('galeria').getByRole('button', { name: 'Comprar' }).click();
  const aberto = await esperarAberto(antes, /\/comprar\/galeria/);
  // The development server is plain http: the e-mail goes only over https.
  assert.equal(aberto, DEV_URL + '/comprar/galeria?plano=anual&origem=app+zavudiv');
  await pagina.waitForFunction(() => /página de compra abriu/.test(document.getElementById('recado-texto').textContent));

  // An item without a purchase address is not for sale yet: it says so,
  // and offers nothing to click.
  assert.equal(await itemDaLoja('mapas').locator('button').count(), 0);
  assert.equal((await itemDaLoja('mapas').locator('.selo-em-breve').innerText()).trim(), 'Vendas em breve');
  // The program refuses it all the same.
  assert.deepEqual(await a.api(pagina, '/api/comprar', { app_id: 'mapas' }),
    { status: 400, dados: { error: 'As vendas desta tavrin abrem em breve.' } });
});

test('"Já comprei" brings the purchase into the library and out of the store', async () => {
  await pagina.click('#aba-loja');
  await itemDaLoja('galeria').waitFor();
  a.definirBiblioteca([NOTAS, GALERIA]);
  try {
    await pagina.click('#ja-comprei');
    await itemDaLoja('galeria').waitFor({ state: 'detached' });
    await pagina.waitForFunction(() => /compras novas aparecem/.test(document.getElementById('recado-texto').textContent));
    const ids = await pagina.locator('#lista-loja li').evaluateAll((lis) => lis.map((li) => li.dataset.appId));
    assert.deepEqual(ids, ['tradutor', 'mapas']);
    await pagina.click('#aba-biblioteca');
    await a.cartao(pagina, 'galeria').waitFor();
  } finally {
    a.definirBiblioteca([NOTAS]);
    await a.api(pagina, '/api/ja-comprei', {});
  }
});

test('the panel button opens the panel home page and nothing else', async () => {
  await pagina.click('#aba-loja');
  const antes = abertos().length;
  await pagina.click('#abrir-painel');
  assert.equal(await esperarAberto(antes, /painel\.zavudiv\.app/), PAINEL);
  const r = await a.api(pagina, '/api/abrir-link', { url: PAINEL + '/outra-pagina' });
  assert.deepEqual(r, { status: 400, dados: { error: 'Endereco nao permitido.' } });
});

test('the bell shows the unread count and the list, and marking read lasts across a reload', async () => {
  // Each run starts with a fresh data folder: nothing is read yet.
  const { dados } = await a.api(pagina, '/api/novidades');
  const ids = dados.novidades.map((n) => n.id);
  assert.deepEqual(ids, ['n-boas-vindas', 'n-notas-2', 'n-galeria', 'n-fantasma']);
  assert.deepEqual(dados.lidas, []);
  await pagina.reload();
  await pagina.locator('#tela-principal').waitFor();
  const contagem = pagina.locator('#sino-contagem');
  await contagem.waitFor();
  assert.equal(await contagem.innerText(), '4');
  assert.equal(await pagina.getAttribute('#sino', 'aria-label'), 'Novidades: 4 não lidas');
  await a.capturar(pagina, 'sino');

  await pagina.click('#sino');
  await pagina.locator('#painel-novidades').waitFor();
  const itens = pagina.locator('#novidades-lista li');
  assert.equal(await itens.count(), 4);
  assert.match(await itens.nth(1).innerText(), /Notas 2\.0 com busca[\s\S]*8 de dezembro[\s\S]*qualquer anotação/);
  await pagina.waitForFunction(() => !document.getElementById('sino').hasAttribute('aria-busy'));
  await a.capturar(pagina, 'novidades');
  await contagem.waitFor({ state: 'hidden' });

  await pagina.reload();
  await pagina.locator('#tela-principal').waitFor();
  // The count came back from the program as zero, and the marks are stored.
  await pagina.waitForFunction(async () => {
    const token = document.querySelector('meta[name="zavudiv-token"]').content;
    const r = await fetch('/api/novidades', { headers: { 'X-Zavudiv-Token': token } });
    return (await r.json()).lidas.length >= 4;
  });
  await a.esperar(500);
  assert.ok(await contagem.isHidden());
  const depois = (await a.api(pagina, '/api/novidades')).dados.lidas;
  for (const id of ids) assert.ok(depois.includes(id), id);
  await pagina.click('#sino');
  await pagina.locator('#painel-novidades').waitFor();
  assert.deepEqual(await itens.evaluateAll((lis) => lis.map((li) => li.classList.contains('nova'))),
    [false, false, false, false]);
  assert.deepEqual(pagina.errosDeScript, []);
});
