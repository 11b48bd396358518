'use strict';
// Following an install against the real program: the downloads strip on
// every tab with its speed and time left, the card's own progress, a
// counter that moves with a small package, cancelling, errors on the card
// with a retry, updates, removing a running app, and a refused move of the
// apps folder.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const a = require('./apoio');

const DEMO = process.env.ZAVUDIV_E2E_DEMO_APPS;
const PACOTES = path.join(a.TMP, 'pacotes-acompanhamento');

let navegador;
let pagina;
let servidor;
const servidos = {};  // read by the package server at each request

function zip(nome) {
  return fs.readFileSync(path.join(PACOTES, nome + '.zip'));
}

function catalogo(versaoAnotador = '1.0.0') {
  return [
    { id: 'seg-anotador', nome: 'Anotador', versao: versaoAnotador, executavel: 'anotador',
      tamanho_download: zip('anotador').length, origem: { tipo: 'url', url: servidor.url('seg-anotador') } },
    { id: 'seg-cronometro', nome: 'Cronômetro', versao: '1.0.0', tipo: 'web', executavel: 'index.html', porta: 47101,
      tamanho_download: zip('cronometro').length, origem: { tipo: 'url', url: servidor.url('seg-cronometro') } },
    { id: 'seg-quebrado', nome: 'Quebrado', versao: '2.0', executavel: 'quebrado',
      origem: { tipo: 'url', url: servidor.url('seg-quebrado') } },
    { id: 'seg-lento', nome: 'Lento', versao: '1.0', executavel: 'anotador',
      origem: { tipo: 'url', url: servidor.url('seg-lento') } },
  ];
}

before(async () => {
  fs.mkdirSync(PACOTES, { recursive: true });
  const lastro = path.join(a.TMP, 'lastro-acompanhamento');
  fs.mkdirSync(lastro, { recursive: true });
  // Some megabytes beside the program, so that the download lasts long
  // enough for a speed to be measured.
  fs.writeFileSync(path.join(lastro, 'dados.bin'), crypto.randomBytes(6 * 1048576));
  execFileSync('zip', ['-q', '-j', path.join(PACOTES, 'anotador.zip'),
    path.join(DEMO, 'anotador', 'anotador'), path.join(lastro, 'dados.bin')]);
  // A package of about a hundred kilobytes: well under one megabyte.
  fs.copyFileSync(path.join(DEMO, 'cronometro.zip'), path.join(PACOTES, 'cronometro.zip'));
  fs.writeFileSync(path.join(lastro, 'pequeno.bin'), crypto.randomBytes(100 * 1024));
  execFileSync('zip', ['-q', '-j', path.join(PACOTES, 'cronometro.zip'), path.join(lastro, 'pequeno.bin')]);
  fs.writeFileSync(path.join(lastro, 'quebrado'), '#!/bin/sh\n', { mode: 0o755 });
  execFileSync('zip', ['-q', '-j', path.join(PACOTES, 'quebrado.zip'), path.join(lastro, 'quebrado')]);

  Object.assign(servidos, {
    'seg-anotador': { dados: zip('anotador'), pedacos: 40, intervaloMs: 150 },
    'seg-cronometro': { dados: zip('cronometro'), pedacos: 10, intervaloMs: 250 },
    // No package yet: the install fails until the test publishes it.
    'seg-quebrado': {},
    // A third of it arrives, then nothing: only a cancel ends it.
    'seg-lento': { dados: zip('anotador'), pedacos: 30, pararEm: Math.floor(zip('anotador').length / 3) },
  });
  servidor = await a.servidorDePacotes(servidos);
  a.definirBiblioteca(catalogo());

  navegador = await a.abrirNavegador();
  pagina = await a.novaPagina(navegador.contexto);
  await a.sairPelaApi(pagina);
  await a.entrar(pagina);
  await a.cartao(pagina, 'seg-anotador').waitFor();
});

after(async () => {
  if (pagina) {
    // Nothing of this file stays running or installed for the next ones.
    for (const id of ['seg-anotador', 'seg-cronometro', 'seg-quebrado', 'seg-lento']) {
      await a.api(pagina, '/api/fechar', { app_id: id }).catch(() => {});
      await a.api(pagina, '/api/desinstalar', { app_id: id }).catch(() => {});
    }
  }
  await navegador.fechar();
  await servidor.fechar();
});

async function esperarEstado(id, estado, timeout = 30000) {
  await pagina.waitForSelector(`#lista-apps li[data-app-id="${id}"][data-estado="${estado}"]`, { timeout });
}

// Where every card and the section's title are, to tell that nothing moved.
async function posicoes() {
  return pagina.evaluate(() => [...document.querySelectorAll('#titulo-biblioteca, #lista-apps > li')].map((el) => {
    const r = el.getBoundingClientRect();
    return `${el.dataset.appId || el.id} ${Math.round(r.x)},${Math.round(r.y)} ${Math.round(r.width)}x${Math.round(r.height)}`;
  }));
}

async function abertos() {
  return (await a.api(pagina, '/api/abertos')).dados.abertos;
}

test('speed and time left are smoothed and held back until sensible; the resume note only when bytes remain', async () => {
  const r = await pagina.evaluate(async () => {
    const d = await import('/assets/js/downloads.js');
    const KB = 1024;
    const rec = (feito, etapa = 'baixando', app = 'x') => (
      { app_id: app, etapa, feito, total: 10240 * KB, percentual: 0, erro: null, concluido: false, cancelado: false });
    const saida = {};
    // 100 KB every half second: 200 KB/s.
    let t = 1000;
    for (let i = 0; i <= 2; i++) d.medir(rec(i * 100 * KB), t + i * 0.5);
    saida.cedo = d.estimativa(rec(200 * KB), t + 1);
    for (let i = 3; i <= 6; i++) d.medir(rec(i * 100 * KB), t + i * 0.5);
    saida.firme = d.estimativa(rec(600 * KB), t + 3);
    // One poll that brought nothing: the figure bends, it does not collapse.
    d.medir(rec(600 * KB), t + 3.5);
    saida.depoisDeUmaPausa = d.estimativa(rec(600 * KB), t + 3.5);
    d.medir(rec(0, 'extraindo'), t + 4);
    saida.extraindo = d.estimativa(rec(0, 'extraindo'), t + 4);
    // Another app's download starts from nothing known.
    t = 2000;
    d.medir(rec(0, 'baixando', 'y'), t);
    d.medir(rec(500 * KB, 'baixando', 'y'), t + 0.5);
    saida.outroApp = d.estimativa(rec(500 * KB, 'baixando', 'y'), t + 0.5);
    saida.textos = [3, 42, 58, 61, 3599, 3600, 3900, 7200].map(d.restanteLegivel);
    const url = { baixado: true };
    const pasta = { baixado: false };
    saida.continua = [
      [rec(1), url], [rec(0), url], [rec(5, 'preparando'), url], [rec(0, 'extraindo'), url], [rec(9), pasta],
      [rec(0, 'extraindo'), pasta],
    ].map(([p, info]) => d.continuaDepois(p, info));
    return saida;
  });
  assert.deepEqual(r.cedo, { velocidade: null, restante: null }, 'no figure in the first second and a half');
  assert.ok(Math.abs(r.firme.velocidade - 204800) < 1, JSON.stringify(r.firme));
  assert.ok(Math.abs(r.firme.restante - (10240 - 600) * 1024 / 204800) < 0.01, JSON.stringify(r.firme));
  assert.ok(r.depoisDeUmaPausa.velocidade > 0.75 * 204800 && r.depoisDeUmaPausa.velocidade < 0.95 * 204800,
    JSON.stringify(r.depoisDeUmaPausa));
  assert.deepEqual(r.extraindo, { velocidade: null, restante: null });
  assert.deepEqual(r.outroApp, { velocidade: null, restante: null });
  assert.deepEqual(r.textos, [
    'cerca de 5 s restantes', 'cerca de 45 s restantes', 'cerca de 1 min restante', 'cerca de 2 min restantes',
    'cerca de 1 h restante', 'cerca de 1 h restante', 'cerca de 1 h 5 min restantes', 'cerca de 2 h restantes',
  ]);
  assert.deepEqual(r.continua, [true, false, false, true, false, false]);
});

test('the downloads strip follows an install on every tab with speed and time left, and nothing below it moves', async () => {
  const antes = await posicoes();
  // Nothing to show: no strip at all.
  assert.ok(await pagina.locator('#downloads').isHidden());
  await a.cartao(pagina, 'seg-anotador').getByRole('button', { name: 'Instalar' }).click();
  await pagina.locator('#instalacao').waitFor();
  assert.equal(await a.textoDe(pagina, '#instalacao-titulo'), 'Instalando Anotador');
  // The card shows its own progress, in the place of its details line.
  const c = a.cartao(pagina, 'seg-anotador');
  await c.locator('.app-progresso').waitFor();
  assert.match(await c.locator('.app-progresso-percentual').innerText(), /^\d+%$/);
  assert.equal((await c.locator('.selo').first().innerText()).trim(), 'Instalando…');
  assert.deepEqual(await posicoes(), antes, 'the strip and the card progress moved nothing');

  // Another tab: the strip is still in view.
  await pagina.click('#aba-configuracoes');
  assert.ok(await pagina.locator('#instalacao').isVisible());
  await pagina.waitForFunction(() => document.getElementById('instalacao-etapa').textContent === 'Baixando');
  await pagina.waitForFunction(() =>
    /^\d+(,\d)? (KB|MB)\/s$/.test(document.getElementById('instalacao-velocidade').textContent) &&
    /^cerca de \d+( h)?( \d+)? (s|min) restantes?$/.test(document.getElementById('instalacao-restante').textContent),
  null, { timeout: 20000 });
  assert.match(await a.textoDe(pagina, '#instalacao-tamanho'), /^\d+,\d MB de 6,\d MB$/);
  assert.ok(await pagina.locator('#instalacao-velocidade').isVisible());
  await pagina.click('#aba-biblioteca');

  await esperarEstado('seg-anotador', 'instalado');
  await pagina.waitForFunction(() => /foi instalado/.test(document.getElementById('recado-texto').textContent));
  assert.equal(await a.textoDe(pagina, '#recado-texto'), 'O aplicativo Anotador foi instalado e está pronto para abrir.');
  // The strip (showing the end for a moment) and the notice float: the
  // cards stand where they stand once both are gone.
  await pagina.waitForFunction(() => !document.querySelector('#lista-apps [aria-busy]'));
  const comAviso = await posicoes();
  await pagina.locator('#instalacao').waitFor({ state: 'hidden' });
  assert.ok(await pagina.locator('#downloads').isHidden());
  await pagina.click('#recado-fechar');
  assert.deepEqual(await posicoes(), comAviso);
  assert.deepEqual(pagina.errosDeScript, []);
});

test('the byte counter of a small package moves before the download ends', async () => {
  await pagina.evaluate(() => {
    window.contagens = [];
    const el = document.getElementById('instalacao-tamanho');
    window.observadorContagem = new MutationObserver(() => window.contagens.push(el.textContent));
    window.observadorContagem.observe(el, { childList: true, characterData: true, subtree: true });
  });
  await a.cartao(pagina, 'seg-cronometro').getByRole('button', { name: 'Instalar' }).click();
  await esperarEstado('seg-cronometro', 'instalado');
  const vistas = await pagina.evaluate(() => {
    window.observadorContagem.disconnect();
    return window.contagens;
  });
  const meio = vistas.map((t) => /^(\d+) KB de (\d+) KB$/.exec(t)).filter(Boolean)
    .filter((m) => Number(m[1]) > 0 && Number(m[1]) < Number(m[2]));
  assert.ok(meio.length >= 1, `a count between nothing and all was shown: ${JSON.stringify(vistas)}`);
});

test('pausing shows "Pausando…" on the strip and the card, and says that the download will resume', async () => {
  // The cancel request is held for a moment, so that its busy state is seen.
  await pagina.route('**/api/cancelar', async (rota) => {
    await a.esperar(1500);
    await rota.continue();
  });
  try {
    await a.cartao(pagina, 'seg-lento').getByRole('button', { name: 'Instalar' }).click();
    await pagina.waitForFunction(() => /^[1-9]/.test(document.getElementById('instalacao-tamanho').textContent));
    await pagina.click('#instalacao-cancelar');
    const c = a.cartao(pagina, 'seg-lento');
    assert.equal(await a.textoDe(pagina, '#instalacao-cancelar'), 'Pausando…');
    assert.ok(await pagina.locator('#instalacao-cancelar').isDisabled());
    assert.equal((await c.locator('button[data-acao="cancelar"]').innerText()).trim(), 'Pausando…');
    assert.ok(await c.locator('button[data-acao="cancelar"]').isDisabled());
    await pagina.locator('#instalacao').waitFor({ state: 'hidden', timeout: 30000 });
    await pagina.waitForFunction(() => /foi pausado/.test(document.getElementById('recado-texto').textContent));
    assert.match(await a.textoDe(pagina, '#recado-texto'), /^O download de Lento foi pausado com [\d,]+ MB\. /);
    await esperarEstado('seg-lento', 'disponivel');
    assert.ok(await c.getByRole('button', { name: 'Continuar Lento' }).isEnabled());
  } finally {
    await pagina.unroute('**/api/cancelar');
  }
});

test('a failed install shows its error on the card, and "Tentar de novo" there installs it', async () => {
  const c = a.cartao(pagina, 'seg-quebrado');
  await c.getByRole('button', { name: 'Instalar' }).click();
  await c.locator('.app-falha').waitFor({ timeout: 30000 });
  const mensagem = (await c.locator('.app-falha p').innerText()).trim();
  assert.notEqual(mensagem, '');
  assert.equal(await a.textoDe(pagina, '#instalacao-titulo'), 'Não foi possível instalar Quebrado');
  assert.equal(await a.textoDe(pagina, '#instalacao-erro'), mensagem);
  assert.deepEqual(await c.locator('.app-acoes button').allInnerTexts(), ['Tentar de novo']);
  assert.ok(await pagina.locator('#instalacao-tentar').isVisible());

  // The package is published now: the retry from the card installs it.
  servidos['seg-quebrado'] = { dados: zip('quebrado') };
  await c.getByRole('button', { name: 'Tentar de novo' }).click();
  await esperarEstado('seg-quebrado', 'instalado');
  assert.equal(await c.locator('.app-falha').count(), 0);
  assert.ok(await pagina.locator('#instalacao-erro').isHidden());
});

test('an update of an open app asks first, says "Atualizando", ends with its version and opens the app again', async () => {
  a.definirBiblioteca(catalogo('1.1.0'));
  // Signing in again drops the program's memory of the library.
  await pagina.click('#sair');
  await a.entrar(pagina);
  await esperarEstado('seg-anotador', 'atualizacao');
  const c = a.cartao(pagina, 'seg-anotador');
  await c.getByRole('button', { name: 'Abrir' }).click();
  await c.locator('.selo-aberto').waitFor({ timeout: 30000 });
  const antes = (await a.api(pagina, '/api/abertos')).dados.abertos;
  assert.ok(antes.includes('seg-anotador'));

  // Said no: nothing starts and the app keeps running.
  await c.getByRole('button', { name: 'Atualizar' }).click();
  await pagina.locator('#confirmar').waitFor();
  assert.equal(await a.textoDe(pagina, '#confirmar-titulo'), 'Atualizar Anotador?');
  assert.equal(await a.textoDe(pagina, '#confirmar-texto'),
    'O aplicativo Anotador está aberto e será fechado antes da atualização. Ele abre de novo quando ela terminar.');
  assert.equal(await a.textoDe(pagina, '#confirmar-sim'), 'Fechar e atualizar');
  await pagina.click('#confirmar-nao');
  await pagina.locator('#confirmar').waitFor({ state: 'hidden' });
  assert.ok(await pagina.locator('#instalacao').isHidden());
  assert.ok((await abertos()).includes('seg-anotador'), 'a refused update closed the app');

  await c.getByRole('button', { name: 'Atualizar' }).click();
  await pagina.locator('#confirmar').waitFor();
  await pagina.click('#confirmar-sim');
  await pagina.locator('#instalacao').waitFor();
  assert.equal(await a.textoDe(pagina, '#instalacao-titulo'), 'Atualizando Anotador');
  assert.equal((await c.locator('.selo').first().innerText()).trim(), 'Atualizando…');
  await esperarEstado('seg-anotador', 'instalado', 60000);
  await pagina.waitForFunction(() => /atualizado/.test(document.getElementById('recado-texto').textContent));
  assert.equal(await a.textoDe(pagina, '#recado-texto'), 'O aplicativo Anotador foi atualizado para 1.1.0.');
  // Open again, as the dialog said.
  await c.locator('.selo-aberto').waitFor({ timeout: 30000 });
  assert.ok((await abertos()).includes('seg-anotador'), 'the updated app was not opened again');
});

test('removing a running app says that it will be closed, and closes it before removing it', async () => {
  const c = a.cartao(pagina, 'seg-anotador');
  await c.getByRole('button', { name: 'Abrir' }).click();
  await c.locator('.selo-aberto').waitFor({ timeout: 30000 });
  assert.ok((await abertos()).includes('seg-anotador'));
  // "Remover" stands apart from "Abrir": on another row, at the far end.
  const abrir = await c.getByRole('button', { name: 'Abrir' }).boundingBox();
  const remover = await c.getByRole('button', { name: 'Remover' }).boundingBox();
  const cartao = await c.boundingBox();
  assert.ok(remover.y >= abrir.y + abrir.height, JSON.stringify({ abrir, remover }));
  assert.ok(cartao.x + cartao.width - (remover.x + remover.width) < 30, JSON.stringify({ cartao, remover }));

  await c.getByRole('button', { name: 'Remover' }).click();
  await pagina.locator('#confirmar').waitFor();
  assert.match(await a.textoDe(pagina, '#confirmar-texto'), /^O aplicativo Anotador está aberto e será fechado antes da remoção\./);
  assert.equal(await a.textoDe(pagina, '#confirmar-sim'), 'Fechar e remover');
  await pagina.click('#confirmar-sim');
  await esperarEstado('seg-anotador', 'disponivel');
  assert.ok(!(await abertos()).includes('seg-anotador'), 'the app was closed');
  assert.equal(await a.textoDe(pagina, '#recado-texto'), 'O aplicativo Anotador foi removido.');
});

test('a refused move of the apps folder closes no running app and creates no folder', async () => {
  const c = a.cartao(pagina, 'seg-cronometro');
  await c.getByRole('button', { name: 'Abrir' }).click();
  await c.locator('.selo-aberto').waitFor({ timeout: 30000 });
  await pagina.click('#aba-configuracoes');
  const atual = await a.textoDe(pagina, '#pasta-atual');
  const dentro = path.join(atual, 'dentro-da-atual');
  await pagina.fill('#pasta-nova', dentro);
  await pagina.click('#pasta-botao');
  await pagina.locator('#pasta-erro').waitFor();
  assert.equal(await a.textoDe(pagina, '#pasta-erro'), 'Escolha uma pasta fora da atual.');
  assert.equal(await a.textoDe(pagina, '#pasta-atual'), atual);
  assert.ok(!fs.existsSync(dentro), 'no folder was created');
  assert.ok((await abertos()).includes('seg-cronometro'), 'the web app still runs');
  await pagina.click('#aba-biblioteca');
  await c.getByRole('button', { name: 'Fechar' }).click();
  await c.locator('.selo-aberto').waitFor({ state: 'hidden', timeout: 15000 });
  assert.deepEqual(pagina.errosDeScript, []);
});
