'use strict';
// The demo account as the development server gives it: its library of demo
// apps and an install from the server's own package route.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const a = require('./apoio');

let navegador;
let pagina;

before(async () => {
  // Without a library file of its own, the server lists its demo apps.
  fs.rmSync(path.join(process.env.ZAVUDIV_E2E_DEV_DADOS, 'biblioteca.json'), { force: true });
  navegador = await a.abrirNavegador();
  pagina = await a.novaPagina(navegador.contexto);
  await a.sairPelaApi(pagina);
  await a.entrar(pagina);
  await pagina.locator('#tela-principal').waitFor();
  await pagina.locator('#lista-apps > li').first().waitFor();
});

after(async () => {
  await navegador.fechar();
});

test('the demo account shows the demo apps', async () => {
  const ids = await pagina.locator('#lista-apps > li').evaluateAll((lis) => lis.map((li) => li.dataset.appId));
  assert.deepEqual(ids, ['cronometro', 'painel', 'notas', 'anotador', 'reelora', 'agenda']);
  // Other test files may have installed some of them already.
  for (const id of ['cronometro', 'painel', 'notas', 'anotador', 'reelora']) {
    assert.notEqual(await a.cartao(pagina, id).getAttribute('data-estado'), 'indisponivel', id);
  }
  const agenda = a.cartao(pagina, 'agenda');
  assert.equal(await agenda.getAttribute('data-estado'), 'indisponivel');
  assert.match(await agenda.innerText(), /A Agenda ainda esta em testes\. Ela chega em breve\./);
  assert.equal(await agenda.locator('button').count(), 0);
});

test('a demo app in parts installs from the development server', async () => {
  const notas = a.cartao(pagina, 'notas');
  await notas.getByRole('button', { name: 'Instalar' }).click();
  await pagina.locator('#instalacao').waitFor();
  assert.equal(await a.textoDe(pagina, '#instalacao-titulo'), 'Instalando Notas');
  // Ends installed, or with the reason it failed.
  await pagina.waitForFunction(() =>
    !!document.querySelector('#lista-apps li[data-app-id="notas"][data-estado="instalado"]') ||
    !document.getElementById('instalacao-erro').hidden, null, { timeout: 60000 });
  assert.equal(await pagina.locator('#instalacao-erro').isVisible(), false,
    await pagina.locator('#instalacao-erro').innerText());
  await pagina.waitForSelector('#lista-apps li[data-app-id="notas"][data-estado="instalado"]');
  assert.deepEqual(await notas.locator('.app-acoes button').allInnerTexts(), ['Abrir', 'Pasta', 'Remover', 'Verificar arquivos']);
  assert.match(await notas.innerText(), /Versão 1\.0\.0/);
  const p = (await a.api(pagina, '/api/progresso')).dados.progresso;
  assert.equal(p.app_id, 'notas');
  assert.equal(p.concluido, true);
  assert.deepEqual(pagina.errosDeScript, []);
});
