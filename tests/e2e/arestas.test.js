'use strict';
// The rough edges a new user meets, against the real program: a downloads
// strip that shows only when it has something to show, a queue of installs
// that survives a reload, paused downloads that say what they keep, an
// honest word when the account server or the store is slow or away, a tab
// left from an earlier run that can be reloaded, the news panel that never
// covers the page's buttons, the header on one row, the focus ring only for
// the keyboard, and the small things (icon, e-mail and password rules).
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const a = require('./apoio');

const DEMO = process.env.ZAVUDIV_E2E_DEMO_APPS;
const PACOTES = path.join(a.TMP, 'pacotes-arestas');

let navegador;
let pagina;
let servidor;
const servidos = {};

function zip(nome) {
  return fs.readFileSync(path.join(PACOTES, nome + '.zip'));
}

function catalogo(versao = '1.0.0') {
  const app = (id, nome) => ({
    id, nome, versao, executavel: 'anotador', tamanho_download: zip('lento').length,
    origem: { tipo: 'url', url: servidor.url(id) },
  });
  return [app('ar-primeiro', 'Primeiro'), app('ar-segundo', 'Segundo'), app('ar-terceiro', 'Terceiro')];
}

before(async () => {
  fs.mkdirSync(PACOTES, { recursive: true });
  const lastro = path.join(a.TMP, 'lastro-arestas');
  fs.mkdirSync(lastro, { recursive: true });
  fs.writeFileSync(path.join(lastro, 'dados.bin'), crypto.randomBytes(3 * 1048576));
  execFileSync('zip', ['-q', '-j', path.join(PACOTES, 'lento.zip'),
    path.join(DEMO, 'anotador', 'anotador'), path.join(lastro, 'dados.bin')]);
  // About ten seconds each: long enough for the queue to be handled while one runs.
  const devagar = () => ({ dados: zip('lento'), pedacos: 50, intervaloMs: 200 });
  Object.assign(servidos, { 'ar-primeiro': devagar(), 'ar-segundo': devagar(), 'ar-terceiro': devagar() });
  servidor = await a.servidorDePacotes(servidos);
  a.definirBiblioteca(catalogo());
  navegador = await a.abrirNavegador();
  pagina = await a.novaPagina(navegador.contexto);
  await a.sairPelaApi(pagina);
  await a.entrar(pagina);
  await a.cartao(pagina, 'ar-primeiro').waitFor();
});

after(async () => {
  // The news read here are unread again for the test files after this one.
  fs.rmSync(path.join(a.TMP, 'local', 'Zavudiv', 'lidas.json'), { force: true });
  if (pagina && !pagina.isClosed()) {
    await pagina.evaluate(() => localStorage.clear()).catch(() => {});
    await a.api(pagina, '/api/cancelar', {}).catch(() => {});
    for (const id of ['ar-primeiro', 'ar-segundo', 'ar-terceiro']) {
      for (let i = 0; i < 50; i++) {
        const r = await a.api(pagina, '/api/desinstalar', { app_id: id }).catch(() => ({ status: 0 }));
        if (r.status === 200 || !/andamento/.test(JSON.stringify(r.dados))) break;
        await a.esperar(200);
      }
    }
  }
  await navegador.fechar();
  await servidor.fechar();
});

async function esperarEstado(id, estado, timeout = 60000) {
  await pagina.waitForSelector(`#lista-apps li[data-app-id="${id}"][data-estado="${estado}"]`, { timeout });
}

async function filaNaFaixa() {
  return pagina.locator('#fila-lista li').evaluateAll((lis) => lis.map((li) => li.dataset.appId));
}

async function posicoes() {
  return pagina.evaluate(() => [...document.querySelectorAll('.topo, #titulo-biblioteca, #lista-apps > li')].map((el) => {
    const r = el.getBoundingClientRect();
    return `${el.dataset.appId || el.id || el.className} ${Math.round(r.x)},${Math.round(r.y)} ${Math.round(r.width)}x${Math.round(r.height)}`;
  }));
}

test('installs queue behind the one under way, in an order the user sets, and the queue survives a reload', async () => {
  await pagina.setViewportSize({ width: 1180, height: 800 });
  const antes = await posicoes();
  assert.ok(await pagina.locator('#downloads').isHidden(), 'no strip while nothing happens');
  await a.cartao(pagina, 'ar-primeiro').getByRole('button', { name: 'Instalar' }).click();
  await pagina.locator('#instalacao').waitFor();
  assert.deepEqual(await posicoes(), antes, 'the strip floats: nothing on the page moved');

  // The other buttons stay live: each puts its app in the queue.
  await a.cartao(pagina, 'ar-segundo').getByRole('button', { name: 'Instalar' }).click();
  await a.cartao(pagina, 'ar-terceiro').getByRole('button', { name: 'Instalar' }).click();
  assert.deepEqual(await filaNaFaixa(), ['ar-segundo', 'ar-terceiro']);
  assert.match(await a.textoDe(pagina, '#recado-texto'), /^Terceiro entrou na fila: a instalação começa quando a atual terminar\.$/);
  assert.equal((await a.cartao(pagina, 'ar-segundo').locator('.selo').first().innerText()).trim(), 'Na fila');
  assert.ok(await a.cartao(pagina, 'ar-segundo').getByRole('button', { name: 'Tirar da fila Segundo' }).isVisible());
  await a.capturar(pagina, 'fila-1180');

  // Reordered from the strip.
  await pagina.getByRole('button', { name: 'Subir Terceiro na fila' }).click();
  assert.deepEqual(await filaNaFaixa(), ['ar-terceiro', 'ar-segundo']);
  assert.ok(await pagina.getByRole('button', { name: 'Subir Terceiro na fila' }).isDisabled());

  // A reload keeps the queue and follows the install under way.
  await pagina.reload();
  await pagina.locator('#tela-principal').waitFor();
  await pagina.locator('#instalacao').waitFor();
  await pagina.waitForFunction(() => document.querySelectorAll('#fila-lista li').length === 2);
  assert.deepEqual(await filaNaFaixa(), ['ar-terceiro', 'ar-segundo']);

  // Removed from the queue: its card offers the install again.
  await pagina.getByRole('button', { name: 'Tirar Segundo da fila' }).click();
  assert.deepEqual(await filaNaFaixa(), ['ar-terceiro']);
  assert.ok(await a.cartao(pagina, 'ar-segundo').getByRole('button', { name: 'Instalar Segundo' }).isEnabled());

  // The next one starts by itself when the first ends.
  await esperarEstado('ar-primeiro', 'instalado');
  await pagina.waitForFunction(() => document.getElementById('instalacao').dataset.appId === 'ar-terceiro' &&
    /Instalando Terceiro/.test(document.getElementById('instalacao-titulo').textContent), null, { timeout: 20000 });
  assert.deepEqual(await filaNaFaixa(), []);
  assert.ok(await pagina.locator('#fila').isHidden());
  await esperarEstado('ar-terceiro', 'instalado');
  await pagina.locator('#downloads').waitFor({ state: 'hidden', timeout: 20000 });
  assert.deepEqual(pagina.errosDeScript, []);
});

test('"Atualizar tudo" queues every update; a paused one shows on the card and the strip and goes on from its bytes', async () => {
  a.definirBiblioteca(catalogo('2.0.0'));
  await pagina.click('#sair');
  await a.entrar(pagina);
  await esperarEstado('ar-primeiro', 'atualizacao');
  await esperarEstado('ar-terceiro', 'atualizacao');
  await pagina.click('#atualizar-tudo');
  await pagina.locator('#instalacao').waitFor();
  assert.equal(await a.textoDe(pagina, '#instalacao-titulo'), 'Atualizando Primeiro');
  assert.deepEqual(await filaNaFaixa(), ['ar-terceiro']);
  assert.ok(await pagina.locator('#atualizar-tudo').isHidden(), 'nothing left to update');

  // Paused half-way: the next in the queue starts, and the paused one
  // says what it keeps and until when.
  await pagina.waitForFunction(() => /^[1-9]/.test(document.getElementById('instalacao-tamanho').textContent));
  assert.equal(await a.textoDe(pagina, '#instalacao-cancelar'), 'Pausar');
  await pagina.click('#instalacao-cancelar');
  await pagina.waitForFunction(() => document.getElementById('instalacao').dataset.appId === 'ar-terceiro',
    null, { timeout: 20000 });
  const c = a.cartao(pagina, 'ar-primeiro');
  await c.locator('.selo-pausado').waitFor();
  assert.match(await c.locator('.app-versao').innerText(), /^Pausado · [\d,]+ [KM]B de [\d,]+ MB$/);
  assert.match(await c.locator('.app-guardado').innerText(),
    /^O que já baixou fica guardado até \d+ de \S+; se sair uma versão nova, o download recomeça do zero\.$/);
  const linha = pagina.locator('#pausados li[data-app-id="ar-primeiro"]');
  assert.match(await linha.innerText(), /^Primeiro\s+Pausado · [\d,]+ [KM]B de [\d,]+ MB\s+Continuar$/);
  await a.capturar(pagina, 'pausado-1180');

  // Going on asks the server only for what is missing.
  await esperarEstado('ar-terceiro', 'instalado');
  const pedidosAntes = servidor.pedidos.length;
  await linha.getByRole('button', { name: 'Continuar Primeiro' }).click();
  await esperarEstado('ar-primeiro', 'instalado');
  assert.ok(servidor.pedidos.length > pedidosAntes);
  assert.ok(await pagina.locator('#pausados li').count() === 0);
});

test('the first stage shows at once, and slow answers say what the page waits for', async () => {
  // The program takes its time to take the install: the strip says at once
  // that it is connecting.
  await pagina.route('**/api/instalar', async (rota) => {
    await a.esperar(2500);
    await rota.continue();
  });
  try {
    await a.api(pagina, '/api/desinstalar', { app_id: 'ar-segundo' });
    await a.cartao(pagina, 'ar-segundo').getByRole('button', { name: 'Instalar' }).click();
    await pagina.locator('#instalacao').waitFor({ timeout: 500 });
    assert.equal(await a.textoDe(pagina, '#instalacao-titulo'), 'Instalando Segundo');
    assert.equal(await a.textoDe(pagina, '#instalacao-etapa'), 'Conectando…');
    await esperarEstado('ar-segundo', 'instalado');
  } finally {
    await pagina.unroute('**/api/instalar');
  }

  // A store site that takes long.
  await pagina.route('**/api/loja', async (rota) => {
    await a.esperar(4500);
    await rota.continue();
  });
  try {
    await pagina.click('#aba-loja');
    await pagina.locator('#loja-carregando').filter({ hasText: 'Esperando o site da loja responder…' })
      .waitFor({ timeout: 4000 });
    assert.equal(await pagina.locator('#loja-carregando').evaluate((el) => getComputedStyle(el, '::before').content), '""');
    await pagina.locator('#loja-carregando').waitFor({ state: 'hidden', timeout: 10000 });
  } finally {
    await pagina.unroute('**/api/loja');
    await pagina.click('#aba-biblioteca');
  }
});

test('a library from the kept copy says so, and "Já comprei" claims nothing it could not see', async () => {
  const desde = Math.floor(new Date(2026, 11, 14, 9, 5).getTime() / 1000);
  await pagina.route('**/api/biblioteca', async (rota) => {
    const r = await rota.fetch();
    const corpo = await r.json();
    corpo.fonte = { origem: 'copia', desde };
    await rota.fulfill({ response: r, json: corpo });
  });
  try {
    await pagina.click('#recarregar');
    const nota = pagina.locator('#biblioteca-offline');
    await nota.waitFor();
    assert.equal(await nota.innerText(),
      'Sem contato com o servidor da conta: mostrando a última lista, de 14 de dezembro às 09:05. Ela pode estar desatualizada.');
    await a.capturar(pagina, 'offline-1024');
    await pagina.setViewportSize({ width: 1180, height: 800 });
    await pagina.click('#aba-loja');
    await pagina.click('#ja-comprei');
    await pagina.waitForFunction(() => !document.getElementById('recado').hidden &&
      !document.getElementById('ja-comprei').hasAttribute('aria-busy'));
    assert.match(await a.textoDe(pagina, '#recado-texto'), /^Sem contato com o servidor da conta: ainda não dá para ver/);
    assert.equal(await pagina.getAttribute('#recado', 'class'), 'recado recado-erro');
  } finally {
    await pagina.unroute('**/api/biblioteca');
  }
  // Back in contact: the note goes.
  await pagina.click('#aba-biblioteca');
  await pagina.click('#recarregar');
  await pagina.locator('#biblioteca-offline').waitFor({ state: 'hidden' });
  await pagina.click('#recado-fechar');
});

test('the news panel closes on an outside click, a tab change and Escape, and never covers the page\'s buttons', async () => {
  a.definirBiblioteca([{ id: 'notas', nome: 'Notas', versao: '1.0.0', origem: { tipo: 'indisponivel', motivo: 'Em testes.' } }]);
  await a.api(pagina, '/api/ja-comprei', {});
  await pagina.click('#recarregar');
  await a.cartao(pagina, 'notas').waitFor();
  for (const tamanho of [{ width: 1180, height: 800 }, { width: 1024, height: 700 }]) {
    await pagina.setViewportSize(tamanho);
    await pagina.click('#aba-loja');
    await pagina.click('#sino');
    await pagina.locator('#painel-novidades').waitFor();
    const painel = await pagina.locator('#painel-novidades').boundingBox();
    for (const seletor of ['#abrir-painel', '#ja-comprei', '#lista-loja button', '.topo button', '.topo .aba']) {
      for (const caixa of await pagina.locator(seletor).evaluateAll((els) => els.map((el) => el.getBoundingClientRect().toJSON()))) {
        const cobre = caixa.x < painel.x + painel.width && caixa.x + caixa.width > painel.x &&
          caixa.y < painel.y + painel.height && caixa.y + caixa.height > painel.y;
        assert.ok(!cobre, `${seletor} at ${JSON.stringify(caixa)} under the panel ${JSON.stringify(painel)} (${tamanho.width})`);
      }
    }
    assert.ok(await pagina.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
    // A click on the page's own button reaches it, and closes the panel.
    await pagina.click('#ja-comprei');
    await pagina.locator('#painel-novidades').waitFor({ state: 'hidden' });
    await pagina.waitForFunction(() => !document.getElementById('ja-comprei').hasAttribute('aria-busy'));
  }
  await pagina.click('#sino');
  await pagina.locator('#painel-novidades').waitFor();
  await pagina.click('#aba-biblioteca');
  await pagina.locator('#painel-novidades').waitFor({ state: 'hidden' });
  await pagina.click('#sino');
  await pagina.locator('#painel-novidades').waitFor();
  await pagina.keyboard.press('Escape');
  await pagina.locator('#painel-novidades').waitFor({ state: 'hidden' });
  assert.equal(await pagina.evaluate(() => document.activeElement.id), 'sino');
  await pagina.click('#recado-fechar').catch(() => {});
});

test('news items read as dates people use, and lead to their app in the library or the store', async () => {
  await pagina.click('#sino');
  await pagina.locator('#painel-novidades').waitFor();
  const item = (id) => pagina.locator(`#novidades-lista li[data-novidade="${id}"]`);
  assert.equal(await item('n-boas-vindas').locator('.novidade-data').innerText(), '1 de dezembro');
  assert.equal(await item('n-boas-vindas').locator('button').count(), 0, 'about nothing in particular');
  assert.equal(await item('n-fantasma').locator('button').count(), 0, 'about an app nobody has');
  await a.capturar(pagina, 'novidades-painel');
  // About an app of the library.
  await item('n-notas-2').getByRole('button', { name: 'Ver na biblioteca' }).click();
  await pagina.locator('#painel-novidades').waitFor({ state: 'hidden' });
  assert.equal(await pagina.getAttribute('#aba-biblioteca', 'aria-current'), 'page');
  await pagina.locator('#lista-apps li[data-app-id="notas"].app-destacado').waitFor();
  // About an app of the store.
  await pagina.click('#sino');
  await pagina.locator('#painel-novidades').waitFor();
  await item('n-galeria').getByRole('button', { name: 'Ver na loja' }).click();
  assert.equal(await pagina.getAttribute('#aba-loja', 'aria-current'), 'page');
  await pagina.locator('#lista-loja li[data-app-id="galeria"].app-destacado').waitFor({ timeout: 10000 });
  await pagina.click('#aba-biblioteca');
});

test('the header keeps one row at 1024 with a long e-mail and an app open, and shows the whole address on hover', async () => {
  const longo = 'uma.pessoa.com.um.endereco.bem.comprido@departamento.exemplo.com.br';
  await pagina.route('**/api/sessao', async (rota) => {
    const r = await rota.fetch();
    const sessao = await r.json();
    if (sessao.email) sessao.email = longo;
    await rota.fulfill({ response: r, json: sessao });
  });
  let abertos = [];
  await pagina.route('**/api/abertos', (rota) => rota.fulfill({ json: { abertos } }));
  try {
    await pagina.setViewportSize({ width: 1024, height: 700 });
    await pagina.reload();
    await pagina.locator('#tela-principal').waitFor();
    await a.cartao(pagina, 'notas').waitFor();
    const umaLinha = () => pagina.evaluate(() => {
      const topo = document.querySelector('.topo');
      const filhos = [...topo.querySelectorAll('.marca, .nome-programa, .aba, #sino, #contagem-abertos, #conta-email, #sair')]
        .filter((el) => el.offsetParent !== null);
      const centros = filhos.map((el) => { const r = el.getBoundingClientRect(); return Math.round(r.top + r.height / 2); });
      return { altura: Math.round(topo.getBoundingClientRect().height), linhas: new Set(centros.map((c) => Math.round(c / 12))).size };
    });
    const sem = await umaLinha();
    abertos = ['notas'];
    await pagina.locator('#contagem-abertos').filter({ hasText: '1 app aberto' }).waitFor({ timeout: 10000 });
    const com = await umaLinha();
    assert.equal(com.altura, sem.altura, 'the header keeps its height');
    assert.equal(com.linhas, 1, JSON.stringify(com));
    assert.equal(await pagina.getAttribute('#conta-email', 'title'), longo);
    const cortado = await pagina.locator('#conta-email').evaluate((el) => el.scrollWidth > el.clientWidth);
    assert.ok(cortado, 'the address is shortened, not wrapped');
    await a.capturar(pagina, 'topo-email-longo-1024');
  } finally {
    await pagina.unroute('**/api/sessao');
    await pagina.unroute('**/api/abertos');
  }
});

test('cards of a row share their height, and badges stay under the name', async () => {
  a.definirBiblioteca([
    { id: 'ar-nome-longo', nome: 'Um Aplicativo com um Nome Realmente Muito Longo', versao: '1', origem: { tipo: 'indisponivel' } },
    { id: 'ar-curto', nome: 'Curto', versao: '1', origem: { tipo: 'indisponivel' } },
    { id: 'ar-medio', nome: 'Nome Médio', descricao: 'Uma descrição.', versao: '1', origem: { tipo: 'indisponivel' } },
  ]);
  await a.api(pagina, '/api/ja-comprei', {});
  await pagina.click('#recarregar');
  await a.cartao(pagina, 'ar-nome-longo').waitFor();
  for (const largura of [1180, 1024]) {
    await pagina.setViewportSize({ width: largura, height: 800 });
    const medidas = await pagina.locator('#lista-apps > li').evaluateAll((lis) => lis.map((li) => {
      const r = li.getBoundingClientRect();
      const nome = li.querySelector('.app-nome').getBoundingClientRect();
      const selo = li.querySelector('.selo').getBoundingClientRect();
      return { top: Math.round(r.top), altura: Math.round(r.height), seloAbaixo: selo.top >= nome.bottom - 1, seloX: Math.round(selo.left - r.left) };
    }));
    const porLinha = new Map();
    for (const m of medidas) porLinha.set(m.top, [...(porLinha.get(m.top) || []), m.altura]);
    for (const alturas of porLinha.values()) assert.equal(new Set(alturas).size, 1, `${largura}: ${JSON.stringify(medidas)}`);
    assert.ok(medidas.every((m) => m.seloAbaixo), JSON.stringify(medidas));
    assert.equal(new Set(medidas.map((m) => m.seloX)).size, 1, 'badges start at the same place in every card');
  }
});

test('the focus ring shows on the heading only for keyboard moves', async () => {
  const anel = () => pagina.evaluate(() => {
    const el = document.activeElement;
    return { id: el.id, contorno: getComputedStyle(el).outlineStyle };
  });
  await pagina.click('#sair');
  await a.entrar(pagina);
  await pagina.locator('#tela-principal').waitFor();
  assert.deepEqual(await anel(), { id: 'titulo-biblioteca', contorno: 'none' });
  await pagina.click('#aba-loja');
  assert.deepEqual(await anel(), { id: 'titulo-loja', contorno: 'none' });
  // With the keyboard: Tab to the library tab, Enter.
  await pagina.focus('#aba-configuracoes');
  await pagina.keyboard.press('Shift+Tab');
  await pagina.keyboard.press('Shift+Tab');
  assert.equal(await pagina.evaluate(() => document.activeElement.id), 'aba-biblioteca');
  await pagina.keyboard.press('Enter');
  assert.deepEqual(await anel(), { id: 'titulo-biblioteca', contorno: 'solid' });
});

test('a tab left from an earlier run offers to reload once the program answers at its address', async () => {
  const velha = await a.novaPagina(navegador.contexto);
  await velha.locator('#tela-principal').waitFor();
  // The program answers this page's token no more: played here by the
  // answer a new run gives an old page.
  await velha.route('**/api/**', (rota) => rota.fulfill({ status: 403, json: { error: 'Sessao invalida.' } }));
  await velha.click('#recarregar');
  await velha.locator('#tela-antiga').waitFor();
  await velha.getByRole('button', { name: 'Recarregar' }).waitFor();
  assert.equal(await a.textoDe(velha, '#antiga-espera'), 'A Zavudiv está aberta de novo neste endereço.');
  await velha.unroute('**/api/**');
  await velha.getByRole('button', { name: 'Recarregar' }).click();
  await velha.locator('#tela-principal').waitFor();
  assert.deepEqual(velha.errosDeScript, []);
  await velha.close();
});

test('the page has an icon, refuses what is not an e-mail address and states the reset rule before sending', async () => {
  const faltas = [];
  const contexto = navegador.contexto;
  const ouvir = (r) => { if (r.status() === 404) faltas.push(r.url()); };
  const p = await contexto.newPage();
  p.on('response', ouvir);
  await p.goto(a.URL_APP);
  await p.locator('#tela-principal').waitFor();
  const icone = await p.evaluate(async () => {
    const link = document.querySelector('link[rel="icon"]');
    const r = await fetch(link.href);
    return { status: r.status, tipo: r.headers.get('content-type') };
  });
  assert.deepEqual(icone, { status: 200, tipo: 'image/svg+xml' });
  assert.deepEqual(faltas, []);

  await p.click('#sair');
  await p.locator('#tela-entrar').waitFor();
  let pedidos = 0;
  p.on('request', (r) => { if (/\/api\/(entrar|esqueci|redefinir)$/.test(r.url())) pedidos += 1; });
  await p.fill('#entrar-email', 'demo');
  await p.fill('#entrar-senha', 'zavudiv-demo');
  await p.click('#entrar-botao');
  assert.equal(await a.textoDe(p, '#entrar-erro'), 'Esse e-mail não parece completo. Confira, por exemplo: nome@exemplo.com.');
  assert.equal(await p.getAttribute('#entrar-email', 'aria-invalid'), 'true');

  await p.click('#ir-esqueci');
  await p.fill('#esqueci-email', 'demo@');
  await p.click('#codigo-botao');
  assert.match(await a.textoDe(p, '#codigo-erro'), /não parece completo/);
  assert.equal(pedidos, 0);
  // The reset form: its rule is there before anything is sent.
  await p.fill('#esqueci-email', a.EMAIL);
  await p.click('#codigo-botao');
  await p.locator('#form-redefinir').waitFor();
  assert.ok(await p.locator('#redefinir-senha-regra').isVisible());
  assert.equal(await a.textoDe(p, '#redefinir-senha-regra'), 'A senha tem pelo menos 6 caracteres.');
  const antes = pedidos;
  await p.fill('#redefinir-codigo', '123456');
  await p.fill('#redefinir-senha', '12345');
  await p.fill('#redefinir-confirmacao', '12345');
  await p.click('#redefinir-botao');
  assert.equal(await a.textoDe(p, '#redefinir-erro'), 'A senha precisa ter pelo menos 6 caracteres.');
  assert.equal(pedidos, antes, 'nothing was sent');
  await p.click('#voltar-entrar');
  await a.entrar(p);
  await p.locator('#tela-principal').waitFor();
  assert.deepEqual(p.errosDeScript || [], []);
  await p.close();
});
