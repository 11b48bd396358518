'use strict';
// How the page talks to the program: what it polls and what it leaves
// alone, a program that stops answering, an install that goes on while the
// page is reloaded, and the page's side of the store and the news with
// answers played by the test (loja.test.js runs them against the program).
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const a = require('./apoio');

let navegador;
let pagina;
let pacotes;

before(async () => {
  const zip = fs.readFileSync(path.join(process.env.ZAVUDIV_E2E_DEMO_APPS, 'cronometro.zip'));
  // Half of the package arrives, then nothing until the install is cancelled.
  pacotes = await a.servidorDePacotes({ cronometro: { dados: zip, pedacos: 4, pararEm: Math.floor(zip.length / 2) } });
  a.definirBiblioteca([
    { id: 'cronometro', nome: 'Cronômetro', versao: '1.0.0', tipo: 'web', executavel: 'index.html', porta: 47101,
      origem: { tipo: 'url', url: pacotes.url('cronometro') } },
    { id: 'agenda', nome: 'Agenda', versao: '0.1.0', origem: { tipo: 'indisponivel' } },
  ]);
  navegador = await a.abrirNavegador();
  pagina = await a.novaPagina(navegador.contexto);
  await a.sairPelaApi(pagina);
  await a.entrar(pagina);
  await a.cartao(pagina, 'cronometro').waitFor();
});

after(async () => {
  await navegador.fechar();
  await pacotes.fechar();
});

test('while the library is shown, only the light routes are polled', async () => {
  const pedidos = [];
  const ouvir = (r) => { if (r.url().includes('/api/')) pedidos.push(new URL(r.url()).pathname); };
  pagina.on('request', ouvir);
  await a.esperar(7000);
  pagina.off('request', ouvir);
  // The running apps, and the account state (local files only), which shows a
  // sign-out made in another window.
  const leves = new Set(['/api/abertos', '/api/sessao']);
  assert.deepEqual(pedidos.filter((p) => !leves.has(p)), [], JSON.stringify(pedidos));
  assert.ok(pedidos.includes('/api/sessao'), JSON.stringify(pedidos));
  const abertos = pedidos.filter((p) => p === '/api/abertos').length;
  if (await a.temRota(pagina, '/api/abertos')) {
    assert.ok(abertos >= 2, `running apps polled every few seconds (${abertos} in 7 s)`);
  } else {
    // A build without the launcher answers 404 once, and the page stops asking.
    assert.ok(abertos <= 1, `no polling of a missing route (${abertos} in 7 s)`);
  }
});

test('an app without a reason of its own says it is not available yet', async () => {
  assert.match(await a.cartao(pagina, 'agenda').innerText(), /Este aplicativo ainda não está disponível\./);
});

test('an install that goes on while the page reloads is followed again, and can be cancelled', async () => {
  await a.cartao(pagina, 'cronometro').getByRole('button', { name: 'Instalar' }).click();
  await pagina.waitForFunction(() => document.getElementById('instalacao').dataset.etapa === 'baixando');
  await pagina.reload();
  await pagina.locator('#instalacao').waitFor();
  assert.equal(await a.textoDe(pagina, '#instalacao-titulo'), 'Instalando Cronômetro');
  // The card follows its own install, and can stop it.
  await a.cartao(pagina, 'cronometro').locator('.app-progresso').waitFor();
  // Bytes have come: stopping keeps them, so the action is a pause.
  assert.ok(await a.cartao(pagina, 'cronometro').getByRole('button', { name: 'Pausar Cronômetro' }).isEnabled());
  // A second install is refused by the program while this one runs (the
  // page queues it instead); a direct call shows the message.
  const outra = await a.api(pagina, '/api/instalar', { app_id: 'cronometro' });
  assert.equal(outra.status, 400);
  assert.equal(outra.dados.error, 'Ja existe uma instalacao em andamento.');

  assert.equal(await a.textoDe(pagina, '#instalacao-cancelar'), 'Pausar');
  await pagina.click('#instalacao-cancelar');
  await pagina.locator('#instalacao').waitFor({ state: 'hidden', timeout: 30000 });
  await pagina.waitForFunction(() => /foi pausado/.test(document.getElementById('recado-texto').textContent));
  assert.match(await a.textoDe(pagina, '#recado-texto'),
    /^O download de Cronômetro foi pausado com [\d,]+ KB\. O que já baixou fica guardado até \d+ de \S+; se sair uma versão nova, o download recomeça do zero\.$/);
  // The card and the strip keep showing it, with the way to go on.
  const c = a.cartao(pagina, 'cronometro');
  assert.equal((await c.locator('.selo').first().innerText()).trim(), 'Pausado');
  assert.ok(await c.getByRole('button', { name: 'Continuar Cronômetro' }).isEnabled());
  // The catalog gives no size here: only the bytes kept are told.
  assert.match(await a.textoDe(pagina, '#pausados li'), /^Cronômetro\s+Pausado · [\d,]+ KB\s+Continuar$/);
});

test('a program that stops answering is told apart, and the page recovers when it answers again', async () => {
  await pagina.route('**/api/**', (rota) => rota.abort('connectionrefused'));
  await pagina.click('#recarregar');
  await pagina.locator('#aviso-conexao').waitFor();
  assert.match(await a.textoDe(pagina, '#aviso-conexao'), /Sem contato com a Zavudiv/);
  await a.capturar(pagina, 'sem-contato');
  await pagina.unroute('**/api/**');
  // Nothing to click: the page asks again by itself.
  await pagina.locator('#aviso-conexao').waitFor({ state: 'hidden' });
  assert.ok(!(await pagina.locator('#biblioteca-erro').isVisible()));
  await a.cartao(pagina, 'cronometro').waitFor();
});

test('an error of the library is shown with a way to try again', async () => {
  await pagina.route('**/api/biblioteca', (rota) => rota.fulfill({
    status: 500, contentType: 'application/json',
    body: JSON.stringify({ error: 'Nao foi possivel carregar sua biblioteca.' }),
  }));
  await pagina.click('#recarregar');
  await pagina.locator('#biblioteca-erro').waitFor();
  assert.equal(await a.textoDe(pagina, '#biblioteca-erro-texto'), 'Nao foi possivel carregar sua biblioteca.');
  assert.ok(!(await pagina.locator('#aviso-conexao').isVisible()));
  await pagina.unroute('**/api/biblioteca');
  await pagina.click('#biblioteca-tentar');
  await pagina.locator('#biblioteca-erro').waitFor({ state: 'hidden' });
});

test('apps that the launcher reports as running get a close button', async () => {
  // The launcher's answers, played by the test, so that the page's side is
  // checked whether or not this build has the launcher.
  let rodando = ['agenda-nao', 'cronometro'];
  const fechados = [];
  await pagina.route('**/api/abertos', (rota) => rota.fulfill({
    contentType: 'application/json', body: JSON.stringify({ abertos: rodando }),
  }));
  await pagina.route('**/api/fechar', async (rota) => {
    fechados.push(JSON.parse(rota.request().postData()).app_id);
    rodando = [];
    await rota.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, encerrou: true }) });
  });
  await pagina.route('**/api/biblioteca', async (rota) => {
    const resposta = await rota.fetch();
    const corpo = await resposta.json();
    // Shown as installed, as after an install.
    for (const app of corpo.apps) if (app.id === 'cronometro') Object.assign(app, { estado: 'instalado', versao_instalada: '1.0.0' });
    corpo.abertos = rodando;
    await rota.fulfill({ response: resposta, json: corpo });
  });
  await pagina.reload();
  const c = a.cartao(pagina, 'cronometro');
  await c.locator('.selo-aberto').waitFor();
  assert.equal(await a.textoDe(pagina, '#lista-apps li[data-app-id="cronometro"] .selo-aberto'), 'Aberto');
  await pagina.click('#aba-configuracoes');
  await a.capturar(pagina, 'configuracoes');
  await pagina.click('#aba-biblioteca');
  await a.capturar(pagina, 'aberto');
  await c.getByRole('button', { name: 'Fechar' }).click();
  await c.locator('.selo-aberto').waitFor({ state: 'hidden' });
  assert.deepEqual(fechados, ['cronometro']);
  assert.equal(await c.getByRole('button', { name: 'Fechar' }).count(), 0);
  await pagina.unroute('**/api/abertos');
  await pagina.unroute('**/api/fechar');
  await pagina.unroute('**/api/biblioteca');
  await pagina.reload();
});

test('a slow open keeps its button busy through the redraws, and a second click sends nothing', async () => {
  // The launcher's answers, played by the test: opening takes a few
  // seconds (an app whose panel starts slowly), while the running-apps poll
  // keeps changing the list and so redraws the cards.
  let chamadasAbrir = 0;
  let voltas = 0;
  let aberto = false;
  await pagina.route('**/api/abertos', (rota) => rota.fulfill({
    contentType: 'application/json',
    body: JSON.stringify({ abertos: [`outro-${++voltas}`].concat(aberto ? ['cronometro'] : []) }),
  }));
  await pagina.route('**/api/abrir', async (rota) => {
    chamadasAbrir += 1;
    await a.esperar(4500);
    aberto = true;
    await rota.fulfill({ contentType: 'application/json', body: JSON.stringify({ ja_aberto: false, pid: 4242 }) });
  });
  await pagina.route('**/api/biblioteca', async (rota) => {
    const resposta = await rota.fetch();
    const corpo = await resposta.json();
    for (const app of corpo.apps) if (app.id === 'cronometro') Object.assign(app, { estado: 'instalado', versao_instalada: '1.0.0' });
    await rota.fulfill({ response: resposta, json: corpo });
  });
  await pagina.reload();
  const c = a.cartao(pagina, 'cronometro');
  const abrir = c.locator('button[data-acao="abrir"]');
  await abrir.focus();
  await pagina.keyboard.press('Enter');
  const antes = voltas;
  for (let i = 0; i < 40 && voltas < antes + 1; i++) await a.esperar(100);
  assert.ok(voltas > antes, 'a poll came while the open was under way');
  assert.equal(await abrir.innerText(), 'Abrindo…');
  assert.ok(await abrir.isDisabled());
  await abrir.click({ force: true }).catch(() => {});
  await pagina.keyboard.press('Enter');
  await pagina.waitForFunction(() => {
    const b = document.querySelector('#lista-apps li[data-app-id="cronometro"] button[data-acao="abrir"]');
    return b && b.textContent === 'Abrir' && !b.disabled;
  }, null, { timeout: 15000 });
  assert.equal(chamadasAbrir, 1);
  // The keyboard user's focus is back on the button.
  assert.equal(await pagina.evaluate(() => document.activeElement.dataset.acao), 'abrir');
  await c.locator('.selo-aberto').waitFor();
  await pagina.unroute('**/api/abertos');
  await pagina.unroute('**/api/abrir');
  await pagina.unroute('**/api/biblioteca');
  await pagina.reload();
});

test('the store lists what the account can buy and opens a purchase', async () => {
  // The store routes' answers, played by the test (Parts of the program
  // that may not be in this build yet).
  const compras = [];
  await pagina.route('**/api/loja', (rota) => rota.fulfill({
    contentType: 'application/json',
    body: JSON.stringify({ itens: [
      { id: 'fotos', nome: 'Fotos', descricao: 'Álbuns de família.', preco: 'R$ 19,90', link: 'https://x/comprar' },
      { id: '', nome: 'Sem id' },
    ] }),
  }));
  await pagina.route('**/api/comprar', async (rota) => {
    compras.push(JSON.parse(rota.request().postData()).app_id);
    await rota.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true }) });
  });
  await pagina.reload();
  await pagina.locator('#tela-principal').waitFor();
  await pagina.click('#aba-loja');
  const item = pagina.locator('#lista-loja li[data-app-id="fotos"]');
  await item.waitFor();
  assert.equal(await pagina.locator('#lista-loja li').count(), 1);
  assert.match(await item.innerText(), /Fotos[\s\S]*Álbuns de família\.[\s\S]*R\$ 19,90/);
  await item.getByRole('button', { name: 'Comprar' }).click();
  await pagina.waitForFunction(() => /página de compra abriu/.test(document.getElementById('recado-texto').textContent));
  assert.deepEqual(compras, ['fotos']);
  await pagina.unroute('**/api/loja');
  await pagina.unroute('**/api/comprar');
  assert.deepEqual(pagina.errosDeScript, []);
});

test('the news bell lists the news and marks the unread ones as read', async () => {
  // The news routes' answers, played by the test.
  const marcadas = [];
  await pagina.route('**/api/novidades', (rota) => rota.fulfill({
    contentType: 'application/json',
    body: JSON.stringify({
      novidades: [
        { titulo: 'Versão nova do Cronômetro', texto: 'Agora com voltas nomeadas.', data: '2026-12-01' },
        { titulo: 'Manutenção', texto: 'Domingo à noite.', data: '2026-11-20' },
      ],
      recentes: {},
      lidas: ['2026-11-20|Manutenção'],
    }),
  }));
  await pagina.route('**/api/novidades-lidas', async (rota) => {
    marcadas.push(...JSON.parse(rota.request().postData()).ids);
    await rota.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true }) });
  });
  await pagina.reload();
  await pagina.locator('#tela-principal').waitFor();
  await pagina.click('#sino');
  await pagina.locator('#painel-novidades').waitFor();
  assert.equal(await pagina.getAttribute('#sino', 'aria-expanded'), 'true');
  const itens = pagina.locator('#novidades-lista li');
  assert.equal(await itens.count(), 2);
  assert.match(await itens.nth(0).innerText(), /Versão nova do Cronômetro[\s\S]*1 de dezembro[\s\S]*Agora com voltas nomeadas\./);
  assert.deepEqual(await itens.evaluateAll((lis) => lis.map((li) => li.classList.contains('nova'))), [true, false]);
  await pagina.waitForFunction(() => !document.getElementById('sino').hasAttribute('aria-busy'));
  // Marked once it was in view (both are, in the open panel).
  for (let i = 0; i < 50 && !marcadas.length; i++) await a.esperar(100);
  assert.deepEqual(marcadas, ['2026-12-01|Versão nova do Cronômetro']);
  await pagina.keyboard.press('Escape');
  await pagina.locator('#painel-novidades').waitFor({ state: 'hidden' });
  assert.equal(await pagina.evaluate(() => document.activeElement.id), 'sino');
  await pagina.unroute('**/api/novidades');
  await pagina.unroute('**/api/novidades-lidas');
  assert.deepEqual(pagina.errosDeScript, []);
});
