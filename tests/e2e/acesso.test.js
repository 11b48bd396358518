'use strict';
// What keeps the page usable and truthful beyond the happy path: apps that
// stay on disk after the account stops listing them, a sign-out made in
// another window, a program that stops answering, and the focus, names and
// errors that keyboard and screen-reader users rely on.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const a = require('./apoio');

const DEV_DADOS = process.env.ZAVUDIV_E2E_DEV_DADOS;
const ABERTOS_POR_XDG = process.env.ZAVUDIV_E2E_ABERTOS_POR_XDG;

let navegador;
let pagina;

// Back to the demo apps that the development server lists by default.
function bibliotecaDeDemonstracao() {
  fs.rmSync(path.join(DEV_DADOS, 'biblioteca.json'), { force: true });
}

// The library read again from the account server, past the program's
// short memory of it.
async function lerDeNovo(p) {
  await a.api(p, '/api/ja-comprei', {});
  await p.click('#recarregar');
  await p.locator('#recarregar:not([aria-busy])').waitFor();
}

async function idFocado(p) {
  return p.evaluate(() => document.activeElement && document.activeElement.id);
}

before(async () => {
  bibliotecaDeDemonstracao();
  navegador = await a.abrirNavegador();
  pagina = await a.novaPagina(navegador.contexto);
  await a.sairPelaApi(pagina);
});

after(async () => {
  bibliotecaDeDemonstracao();
  await navegador.fechar();
});

test('sign-in states the password rule, shows the password on request and ties errors to their field', async () => {
  const senha = pagina.locator('#entrar-senha');
  // The rule is there before anything is sent.
  assert.ok(await pagina.locator('#entrar-senha-regra').isVisible());
  assert.match(await a.textoDe(pagina, '#entrar-senha-regra'), /pelo menos 6 caracteres/);
  assert.equal(await senha.getAttribute('aria-describedby'), 'entrar-senha-regra');

  await pagina.fill('#entrar-senha', 'segredo');
  await pagina.click('#entrar-mostrar-senha');
  assert.equal(await senha.getAttribute('type'), 'text');
  assert.equal(await a.textoDe(pagina, '#entrar-mostrar-senha'), 'Ocultar');
  await pagina.click('#entrar-mostrar-senha');
  assert.equal(await senha.getAttribute('type'), 'password');

  // A password shorter than the rule never leaves the page.
  let pedidos = 0;
  const contar = (r) => { if (r.url().endsWith('/api/entrar')) pedidos += 1; };
  pagina.on('request', contar);
  await a.entrar(pagina, a.EMAIL, '12345');
  assert.equal(await a.textoDe(pagina, '#entrar-erro'), 'A senha precisa ter pelo menos 6 caracteres.');
  assert.equal(pedidos, 0);
  pagina.off('request', contar);

  // The server's refusal is tied to the password field.
  await a.entrar(pagina, a.EMAIL, 'senha-errada-123');
  await pagina.locator('#entrar-erro').filter({ hasText: 'E-mail ou senha incorretos.' }).waitFor();
  assert.equal(await senha.getAttribute('aria-invalid'), 'true');
  assert.deepEqual((await senha.getAttribute('aria-describedby')).split(' ').sort(), ['entrar-erro', 'entrar-senha-regra']);
  await a.capturar(pagina, 'entrar-erro-ligado-ao-campo');

  // A new attempt clears the old error while it waits for its answer.
  let soltar;
  const preso = new Promise((r) => { soltar = r; });
  await pagina.route('**/api/entrar', async (rota) => { await preso; await rota.continue(); });
  await pagina.fill('#entrar-senha', 'outra-senha-errada');
  await pagina.click('#entrar-botao');
  await pagina.locator('#entrar-botao[aria-busy="true"]').waitFor();
  assert.ok(!(await pagina.locator('#entrar-erro').isVisible()));
  assert.equal(await senha.getAttribute('aria-invalid'), null);
  soltar();
  await pagina.locator('#entrar-erro').waitFor();
  await pagina.unroute('**/api/entrar');
});

test('after sign-in and on each tab change the focus goes where the user now works', async () => {
  await pagina.fill('#entrar-email', a.EMAIL);
  await pagina.fill('#entrar-senha', a.SENHA);
  await pagina.press('#entrar-senha', 'Enter');
  await pagina.locator('#tela-principal').waitFor();
  await a.cartao(pagina, 'cronometro').waitFor();
  assert.equal(await idFocado(pagina), 'titulo-biblioteca');
  await pagina.click('#aba-loja');
  assert.equal(await idFocado(pagina), 'titulo-loja');
  await pagina.click('#aba-configuracoes');
  assert.equal(await idFocado(pagina), 'titulo-configuracoes');
  await pagina.click('#aba-biblioteca');
  assert.equal(await idFocado(pagina), 'titulo-biblioteca');
});

test('a reload comes back to the section that was open, and a new sign-in starts in the library', async () => {
  await pagina.click('#aba-configuracoes');
  await pagina.reload();
  await pagina.locator('#tela-principal').waitFor();
  assert.ok(await pagina.locator('#secao-configuracoes').isVisible());
  assert.equal(await idFocado(pagina), 'titulo-configuracoes');
  await pagina.click('#aba-loja');
  await pagina.reload();
  await pagina.locator('#tela-principal').waitFor();
  assert.ok(await pagina.locator('#secao-loja').isVisible());
  assert.ok(await pagina.locator('#secao-biblioteca').isHidden());
  await pagina.click('#sair');
  await a.entrar(pagina);
  await pagina.locator('#tela-principal').waitFor();
  assert.ok(await pagina.locator('#secao-biblioteca').isVisible());
  assert.equal(await idFocado(pagina), 'titulo-biblioteca');
});

test('the bell opened from the keyboard takes the focus into the news', async () => {
  await pagina.setViewportSize({ width: 1180, height: 800 });
  await pagina.focus('#sino');
  await pagina.keyboard.press('Enter');
  await pagina.locator('#painel-novidades').waitFor();
  await pagina.waitForFunction(() => document.activeElement && document.activeElement.id === 'novidades-titulo');
  // Tab goes on inside the panel, not to "Sair" past it.
  await pagina.keyboard.press('Tab');
  assert.ok(await pagina.evaluate(() => document.getElementById('painel-novidades').contains(document.activeElement)),
    `focus on ${await idFocado(pagina)}`);
  await pagina.keyboard.press('Escape');
  await pagina.locator('#painel-novidades').waitFor({ state: 'hidden' });
  assert.equal(await idFocado(pagina), 'sino');
});

test('card buttons carry the app name for screen readers, and cards show icons', async () => {
  const c = a.cartao(pagina, 'cronometro');
  assert.equal(await c.locator('button[data-acao="instalar"]').getAttribute('aria-label'), 'Instalar Cronômetro');
  await pagina.getByRole('button', { name: 'Instalar Notas', exact: true }).waitFor();
  // The development server gives every demo app an icon, and it loads.
  const icone = c.locator('.app-icone img');
  await icone.waitFor();
  assert.ok(await icone.evaluate((img) => img.complete && img.naturalWidth > 0));
  // Before an install starts, the card weighs the room it needs against the free room.
  // What the app takes is told apart from the room the program keeps free.
  assert.match(await c.locator('.app-espaco').innerText(),
    /^Precisa de [\d,]+ KB · [\d,.]+ [MG]B livres · a Zavudiv mantém 100 MB de folga$/);
  await a.capturar(pagina, 'biblioteca-icones-1024');
  await pagina.setViewportSize({ width: 1180, height: 800 });
  await a.capturar(pagina, 'biblioteca-icones-1180');
  await pagina.setViewportSize({ width: 1024, height: 700 });
});

test('search and filter narrow the library without losing it', async () => {
  await pagina.fill('#busca', 'cronometro');
  assert.deepEqual(await pagina.$$eval('#lista-apps li', (l) => l.map((li) => li.dataset.appId)), ['cronometro']);
  await pagina.fill('#busca', 'nada assim');
  await pagina.locator('#filtro-vazio').waitFor();
  await pagina.fill('#busca', '');
  await pagina.click('.filtro-opcao[data-filtro="atualizacoes"]');
  assert.equal(await pagina.locator('#lista-apps li').count(), 0);
  assert.ok(await pagina.locator('#filtro-vazio').isVisible());
  await pagina.click('.filtro-opcao[data-filtro="todos"]');
  assert.ok(await pagina.locator('#lista-apps li').count() >= 5);
});

test('an installed app the account stops listing keeps its folder and removal in a section of its own', async () => {
  // Installed from the development server, then dropped from the account.
  const r = await a.api(pagina, '/api/instalar', { app_id: 'anotador' });
  assert.equal(r.status, 200, JSON.stringify(r.dados));
  for (;;) {
    const p = (await a.api(pagina, '/api/progresso')).dados.progresso;
    if (p.concluido || p.cancelado || p.erro) { assert.equal(p.concluido, true, JSON.stringify(p)); break; }
    await a.esperar(200);
  }
  // Opened from its card: the header counts it, and the card says when.
  await lerDeNovo(pagina);
  await a.cartao(pagina, 'anotador').getByRole('button', { name: 'Abrir Anotador', exact: true }).click();
  await pagina.locator('#contagem-abertos').filter({ hasText: '1 app aberto' }).waitFor();
  await lerDeNovo(pagina);
  assert.match(await a.cartao(pagina, 'anotador').locator('.app-aberto-em').innerText(),
    /^Aberto pela última vez hoje às \d\d:\d\d$/);
  await pagina.setViewportSize({ width: 1180, height: 800 });
  await a.capturar(pagina, 'biblioteca-aberto-1180');
  await pagina.setViewportSize({ width: 1024, height: 700 });
  await a.api(pagina, '/api/fechar', { app_id: 'anotador' });

  a.definirBiblioteca([]);
  await lerDeNovo(pagina);

  const fora = pagina.locator('#lista-fora li[data-app-id="anotador"]');
  await fora.waitFor();
  assert.ok(!(await pagina.locator('#biblioteca-vazia').isVisible()));
  // Under the name it had when installed, with the actions of any installed
  // app, in rows that do not stretch the buttons.
  assert.equal((await fora.locator('.app-nome').innerText()).trim(), 'Anotador');
  assert.deepEqual(await fora.locator('.app-acoes button').allInnerTexts(), ['Abrir', 'Pasta', 'Remover']);
  const larguras = await fora.locator('.app-acoes button').evaluateAll((bs) => bs.map((b) => b.getBoundingClientRect().width));
  const cartaoFora = await fora.boundingBox();
  assert.ok(larguras.every((l) => l < cartaoFora.width / 2), JSON.stringify(larguras));
  await fora.getByRole('button', { name: 'Abrir Anotador', exact: true }).click();
  await fora.locator('.selo-aberto').waitFor({ timeout: 15000 });
  assert.ok((await a.api(pagina, '/api/abertos')).dados.abertos.includes('anotador'));
  await fora.getByRole('button', { name: 'Fechar Anotador', exact: true }).click();
  await fora.locator('.selo-aberto').waitFor({ state: 'hidden', timeout: 15000 });
  assert.ok(!(await a.api(pagina, '/api/abertos')).dados.abertos.includes('anotador'));
  await a.capturar(pagina, 'fora-da-conta');
  await pagina.setViewportSize({ width: 1180, height: 800 });
  await a.capturar(pagina, 'fora-da-conta-1180');
  await pagina.setViewportSize({ width: 1024, height: 700 });
  const antes = fs.existsSync(ABERTOS_POR_XDG) ? fs.readFileSync(ABERTOS_POR_XDG, 'utf8') : '';
  await fora.getByRole('button', { name: 'Pasta Anotador', exact: true }).click();
  for (let i = 0; i < 100 && (fs.existsSync(ABERTOS_POR_XDG) ? fs.readFileSync(ABERTOS_POR_XDG, 'utf8') : '') === antes; i++) {
    await a.esperar(50);
  }
  assert.match(fs.readFileSync(ABERTOS_POR_XDG, 'utf8').slice(antes.length), /\/apps\/anotador\n/);

  await fora.getByRole('button', { name: 'Remover Anotador', exact: true }).click();
  await pagina.click('#confirmar-sim');
  await pagina.locator('#fora').waitFor({ state: 'hidden' });
  const sessao = (await a.api(pagina, '/api/biblioteca')).dados;
  assert.deepEqual(sessao.fora_da_biblioteca, []);

  // Nothing listed and nothing installed: the empty state leads to the store.
  await pagina.locator('#biblioteca-vazia').waitFor();
  await a.capturar(pagina, 'biblioteca-vazia');
  await pagina.click('#vazia-ir-loja');
  assert.equal(await pagina.getAttribute('#aba-loja', 'aria-current'), 'page');
  assert.equal(await idFocado(pagina), 'titulo-loja');
  bibliotecaDeDemonstracao();
  await pagina.click('#aba-biblioteca');
  await lerDeNovo(pagina);
  await a.cartao(pagina, 'cronometro').waitFor();
});

test('a program that stops answering gives one offline state, holds the actions and never covers the header', async () => {
  await pagina.setViewportSize({ width: 1024, height: 400 });
  await pagina.route('**/api/**', (rota) => rota.abort('connectionrefused'));
  await pagina.click('#recarregar');
  await pagina.locator('#aviso-conexao').waitFor();
  await pagina.locator('body.sem-contato').waitFor();
  // Said once, not also in the library's error box.
  const vezes = await pagina.evaluate(() => [...document.querySelectorAll('body *')]
    .filter((el) => el.offsetParent !== null || getComputedStyle(el).position === 'fixed')
    .filter((el) => [...el.childNodes].some((n) => n.nodeType === 3 && /Sem contato/.test(n.textContent))).length);
  assert.equal(vezes, 1);
  assert.ok(!(await pagina.locator('#biblioteca-erro').isVisible()));
  // Every action is held.
  for (const seletor of ['#recarregar', '#sair', '#aba-loja', '#lista-apps button']) {
    assert.ok(await pagina.locator(seletor).first().evaluate((el) => !!el.closest('[inert]')), seletor);
  }
  // Scrolled down, the header stays uncovered.
  await pagina.mouse.wheel(0, 2000);
  await a.esperar(100);
  const topo = await pagina.locator('.topo').boundingBox();
  const faixa = await pagina.locator('#aviso-conexao').boundingBox();
  assert.ok(faixa.y >= topo.y + topo.height || faixa.y + faixa.height <= topo.y, JSON.stringify({ topo, faixa }));
  await a.capturar(pagina, 'sem-contato-1024');

  await pagina.unroute('**/api/**');
  await pagina.locator('#aviso-conexao').waitFor({ state: 'hidden' });
  assert.ok(!(await pagina.locator('#recarregar').evaluate((el) => !!el.closest('[inert]'))));
  await a.cartao(pagina, 'cronometro').waitFor();
  await pagina.setViewportSize({ width: 1024, height: 700 });
});

test('a sign-out or another account in another window shows here on the next poll', async () => {
  const outra = await a.novaPagina(navegador.contexto);
  await outra.locator('#tela-principal').waitFor();
  await outra.click('#sair');
  await outra.locator('#tela-entrar').waitFor();
  // This window did nothing; it notices all the same.
  await pagina.locator('#tela-entrar').waitFor({ timeout: 15000 });
  assert.match(await a.textoDe(pagina, '#entrar-aviso'), /saiu da Zavudiv em outra janela/);
  assert.equal(await pagina.inputValue('#entrar-email'), a.EMAIL);

  await a.entrar(outra);
  await outra.locator('#tela-principal').waitFor();
  await a.entrar(pagina);
  await pagina.locator('#tela-principal').waitFor();
  // Another account signs in elsewhere: played here by the account state.
  await pagina.route('**/api/sessao', async (rota) => {
    const r = await rota.fetch();
    const sessao = await r.json();
    sessao.email = 'outra@exemplo.com';
    sessao.ultimo_email = 'outra@exemplo.com';
    await rota.fulfill({ response: r, json: sessao });
  });
  await pagina.locator('#tela-entrar').waitFor({ timeout: 15000 });
  assert.match(await a.textoDe(pagina, '#entrar-aviso'), /outra conta/);
  await pagina.unroute('**/api/sessao');
  await outra.close();
});
