'use strict';
// The library screen: cards by state, installs with their progress, errors
// and cancel, updates, opening and closing, the app folder, removal, and
// moving the apps folder.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const a = require('./apoio');

const DEMO = process.env.ZAVUDIV_E2E_DEMO_APPS;
const CAPTURAS = process.env.ZAVUDIV_E2E_CAPTURAS;
const PACOTES = path.join(a.TMP, 'pacotes');

let navegador;
let pagina;
let pacotes;
let lento;  // package contents served on demand, see servidorDePacotes

function catalogo(versaoAnotador = '1.0.0') {
  const zip = (id) => fs.readFileSync(path.join(PACOTES, id + '.zip'));
  const foraDaZavudiv = path.join(a.TMP, 'fora', 'editor', 'editor');
  return [
    { id: 'anotador', nome: 'Anotador', descricao: 'Anota quando é aberto e fechado.', versao: versaoAnotador,
      executavel: 'anotador', tamanho_download: zip('anotador').length, tamanho_bytes: 6 * 1048576 + 327976,
      origem: { tipo: 'url', url: pacotes.url('anotador') } },
    { id: 'cronometro', nome: 'Cronômetro', descricao: 'Cronômetro com voltas.', versao: '1.0.0',
      tipo: 'web', executavel: 'index.html', porta: 47101,
      origem: { tipo: 'url', url: pacotes.url('cronometro') } },
    { id: 'quebrado', nome: 'Quebrado', descricao: 'O pacote dele sumiu do servidor.', versao: '2.0',
      executavel: 'quebrado', origem: { tipo: 'url', url: pacotes.url('quebrado') } },
    { id: 'agenda', nome: 'Agenda', descricao: 'Agenda compartilhada.', versao: '0.1.0',
      origem: { tipo: 'indisponivel', motivo: 'A Agenda ainda esta em testes. Ela chega em breve.' } },
    { id: 'editor', nome: 'Editor', descricao: 'Instalado antes da Zavudiv existir.', versao: '3.0',
      executavel: 'editor', instalacoes_existentes: [foraDaZavudiv],
      origem: { tipo: 'url', url: pacotes.url('editor') } },
  ];
}

before(async () => {
  fs.mkdirSync(PACOTES, { recursive: true });
  // Real demo apps, packed as the account server serves them.
  // The anotador's package carries some megabytes of data beside the
  // program: the download counts whole megabytes, so the bar needs several.
  const lastro = path.join(a.TMP, 'lastro');
  fs.mkdirSync(lastro, { recursive: true });
  fs.writeFileSync(path.join(lastro, 'dados.bin'), crypto.randomBytes(6 * 1048576));
  execFileSync('zip', ['-q', '-j', path.join(PACOTES, 'anotador.zip'),
    path.join(DEMO, 'anotador', 'anotador'), path.join(lastro, 'dados.bin')]);
  fs.copyFileSync(path.join(DEMO, 'cronometro.zip'), path.join(PACOTES, 'cronometro.zip'));
  const fora = path.join(a.TMP, 'fora', 'editor');
  fs.mkdirSync(fora, { recursive: true });
  fs.writeFileSync(path.join(fora, 'editor'), '#!/bin/sh\n', { mode: 0o755 });

  lento = {
    // Slow enough that the bar is seen at several points on its way.
    anotador: { dados: fs.readFileSync(path.join(PACOTES, 'anotador.zip')), pedacos: 12, intervaloMs: 400 },
    // Half of it arrives, then nothing: an install that only a cancel ends.
    cronometro: { dados: fs.readFileSync(path.join(PACOTES, 'cronometro.zip')), pedacos: 4, pararEm: 1400 },
  };
  pacotes = await a.servidorDePacotes(lento);
  a.definirBiblioteca(catalogo());

  navegador = await a.abrirNavegador();
  pagina = await a.novaPagina(navegador.contexto);
  await a.sairPelaApi(pagina);
  await a.entrar(pagina);
  await pagina.locator('#tela-principal').waitFor();
  await a.cartao(pagina, 'anotador').waitFor();
});

after(async () => {
  if (pagina) {
    // Leave nothing running: the anotador runs until it is stopped.
    await a.api(pagina, '/api/fechar', { app_id: 'anotador' }).catch(() => {});
  }
  await navegador.fechar();
  await pacotes.fechar();
});

// Records every state the progress panel shows, as "etapa|percent|sizes".
async function gravarProgresso() {
  await pagina.evaluate(() => {
    window.registroProgresso = [];
    const anotar = () => {
      const linha = ['instalacao-etapa', 'instalacao-percentual', 'instalacao-tamanho']
        .map((id) => document.getElementById(id).textContent).join('|');
      const r = window.registroProgresso;
      if (!document.getElementById('instalacao').hidden && r[r.length - 1] !== linha) r.push(linha);
    };
    window.observadorProgresso = new MutationObserver(anotar);
    window.observadorProgresso.observe(document.getElementById('instalacao'),
      { subtree: true, childList: true, characterData: true, attributes: true });
  });
}

async function lerProgressoGravado() {
  return pagina.evaluate(() => {
    window.observadorProgresso.disconnect();
    return window.registroProgresso;
  });
}

async function esperarEstado(id, estado, timeout = 30000) {
  await pagina.waitForSelector(`#lista-apps li[data-app-id="${id}"][data-estado="${estado}"]`, { timeout });
}

async function botoes(id) {
  return a.cartao(pagina, id).locator('.app-acoes button').allInnerTexts();
}

test('each card shows its state, its details and the actions that fit it', async () => {
  const casos = [
    { id: 'anotador', selo: 'Disponível', acoes: ['Instalar'], texto: /Versão 1\.0\.0 · download de 6,\d MB/ },
    { id: 'agenda', selo: 'Indisponível', acoes: [], texto: /A Agenda ainda esta em testes\. Ela chega em breve\./ },
    { id: 'editor', selo: 'Instalado', acoes: ['Abrir', 'Pasta'], texto: /Instalado por fora da Zavudiv/ },
  ];
  for (const caso of casos) {
    const c = a.cartao(pagina, caso.id);
    assert.equal((await c.locator('.selo').first().innerText()).trim(), caso.selo, caso.id);
    assert.deepEqual(await botoes(caso.id), caso.acoes, caso.id);
    assert.match(await c.innerText(), caso.texto, caso.id);
  }
  // The catalog's order is kept.
  const ids = await pagina.locator('#lista-apps > li').evaluateAll((lis) => lis.map((li) => li.dataset.appId));
  assert.deepEqual(ids, ['anotador', 'cronometro', 'quebrado', 'agenda', 'editor']);
});

test('an install shows a moving progress bar and ends with the app installed', async () => {
  const inicio = pacotes.pedidos.length;
  await gravarProgresso();
  await a.cartao(pagina, 'anotador').getByRole('button', { name: 'Instalar' }).click();
  await pagina.locator('#instalacao').waitFor();
  assert.equal(await a.textoDe(pagina, '#instalacao-titulo'), 'Instalando Anotador');
  // One install at a time: the other Instalar buttons queue theirs, and say so.
  assert.ok(await a.cartao(pagina, 'cronometro').getByRole('button', { name: 'Instalar' }).isEnabled());
  assert.match(await a.cartao(pagina, 'cronometro').getAttribute('title'), /entra na fila/);
  assert.equal((await a.cartao(pagina, 'anotador').locator('.selo').first().innerText()).trim(), 'Instalando…');
  await pagina.waitForFunction(() => /MB de/.test(document.getElementById('instalacao-tamanho').textContent));
  await a.capturar(pagina, 'instalando');

  await esperarEstado('anotador', 'instalado');
  const vistos = await lerProgressoGravado();
  const baixando = vistos.filter((l) => l.startsWith('Baixando|'));
  const percentuais = baixando.map((l) => Number(l.split('|')[1].replace('%', '')));
  assert.ok(new Set(percentuais.filter((p) => p > 0 && p < 100)).size >= 2,
    `the bar stopped at two or more points on its way: ${JSON.stringify(vistos)}`);
  for (let i = 1; i < percentuais.length; i++) assert.ok(percentuais[i] >= percentuais[i - 1], JSON.stringify(vistos));
  assert.ok(baixando.some((l) => /^[1-5],\d MB de 6,\d MB$/.test(l.split('|')[2])), JSON.stringify(vistos));
  assert.equal(pacotes.pedidos.length - inicio, 1);

  assert.deepEqual(await botoes('anotador'), ['Abrir', 'Pasta', 'Remover', 'Verificar arquivos']);
  assert.equal((await a.cartao(pagina, 'anotador').locator('.selo').first().innerText()).trim(), 'Instalado');
  assert.equal(await a.textoDe(pagina, '#recado-texto'), 'O aplicativo Anotador foi instalado e está pronto para abrir.');
  await pagina.locator('#instalacao').waitFor({ state: 'hidden' });
  assert.ok(await a.cartao(pagina, 'cronometro').getByRole('button', { name: 'Instalar' }).isEnabled());
});

test('the library at 1024x700 fits the window (screenshot)', async () => {
  const larguras = await pagina.evaluate(() => ({
    documento: document.documentElement.scrollWidth,
    janela: window.innerWidth,
  }));
  assert.ok(larguras.documento <= larguras.janela, JSON.stringify(larguras));
  for (const el of ['#sair', '#conta-email', '#aba-biblioteca', '#aba-configuracoes', '#recarregar']) {
    const caixa = await pagina.locator(el).boundingBox();
    assert.ok(caixa && caixa.x >= 0 && caixa.x + caixa.width <= 1024 && caixa.y >= 0, el);
  }
  if (CAPTURAS) {
    fs.mkdirSync(CAPTURAS, { recursive: true });
    await pagina.screenshot({ path: path.join(CAPTURAS, 'biblioteca.png') });
    await pagina.screenshot({ path: path.join(CAPTURAS, 'biblioteca-inteira.png'), fullPage: true });
  }
});

test('a failed install shows the reason and leaves the app as it was', async () => {
  await a.cartao(pagina, 'quebrado').getByRole('button', { name: 'Instalar' }).click();
  const erro = pagina.locator('#instalacao-erro');
  await erro.waitFor({ timeout: 30000 });
  assert.notEqual(await a.textoDe(pagina, '#instalacao-erro'), '');
  assert.equal(await erro.getAttribute('role'), 'alert');
  assert.equal(await a.textoDe(pagina, '#instalacao-titulo'), 'Não foi possível instalar Quebrado');
  assert.ok(!(await pagina.locator('#instalacao-cancelar').isVisible()));
  await a.capturar(pagina, 'instalacao-falhou');
  await esperarEstado('quebrado', 'disponivel');
  // The card says it too, where the user clicked, and offers to try again.
  const c = a.cartao(pagina, 'quebrado');
  assert.equal((await c.locator('.app-falha p').innerText()).trim(), await a.textoDe(pagina, '#instalacao-erro'));
  assert.ok(await c.getByRole('button', { name: 'Tentar de novo' }).isEnabled());
  // The message stays until it is put away.
  await a.esperar(2000);
  assert.ok(await erro.isVisible());
  await pagina.click('#instalacao-ok');
  await pagina.locator('#instalacao').waitFor({ state: 'hidden' });
  assert.equal(await c.locator('.app-falha').count(), 0);
  assert.ok(await c.getByRole('button', { name: 'Instalar' }).isEnabled());
});

test('cancelling an install stops it and the app stays available', async () => {
  await a.cartao(pagina, 'cronometro').getByRole('button', { name: 'Instalar' }).click();
  await pagina.waitForFunction(() => document.getElementById('instalacao').dataset.etapa === 'baixando');
  const cancelar = pagina.locator('#instalacao-cancelar');
  await cancelar.click();
  await pagina.locator('#instalacao').waitFor({ state: 'hidden', timeout: 30000 });
  // Half of the package came: the next install resumes it, and says so.
  await pagina.waitForFunction(() => /foi pausado/.test(document.getElementById('recado-texto').textContent));
  assert.match(await a.textoDe(pagina, '#recado-texto'), /^O download de Cronômetro foi pausado com /);
  await esperarEstado('cronometro', 'disponivel');
  const p = await a.api(pagina, '/api/progresso');
  assert.equal(p.dados.progresso.cancelado, true);
  assert.equal(p.dados.progresso.erro, null);
});

test('a new version in the catalog is offered as an update and installs over the old one', async () => {
  a.definirBiblioteca(catalogo('1.1.0'));
  // Signing in again drops the program's memory of the library.
  await pagina.click('#sair');
  await a.entrar(pagina);
  await esperarEstado('anotador', 'atualizacao');
  const c = a.cartao(pagina, 'anotador');
  assert.match(await c.innerText(), /Instalada: 1\.0\.0 · Nova: 1\.1\.0/);
  assert.equal((await c.locator('.selo').first().innerText()).trim(), 'Atualização disponível');
  // The update's label gains what it will download once that is known.
  assert.deepEqual((await botoes('anotador')).map((t) => t.replace(/^Atualizar \(baixa .+ de .+\)$/, 'Atualizar')),
    ['Atualizar', 'Abrir', 'Pasta', 'Remover', 'Verificar arquivos']);
  await c.getByRole('button', { name: 'Atualizar' }).click();
  await pagina.locator('#instalacao').waitFor();
  await esperarEstado('anotador', 'instalado');
  assert.match(await a.cartao(pagina, 'anotador').innerText(), /Versão 1\.1\.0/);
});

test('a lower version in the catalog is offered as a change of version, left out of "Atualizar tudo"', async () => {
  // The anotador is at 1.1.0 now; the server goes back to 1.0.0.
  a.definirBiblioteca(catalogo('1.0.0'));
  await pagina.click('#sair');
  await a.entrar(pagina);
  await esperarEstado('anotador', 'atualizacao');
  const c = a.cartao(pagina, 'anotador');
  assert.match(await c.innerText(), /O servidor oferece a versão 1\.0\.0; você tem a 1\.1\.0/);
  assert.doesNotMatch(await c.innerText(), /Nova: /);
  assert.equal((await c.locator('.selo').first().innerText()).trim(), 'Outra versão disponível');
  assert.deepEqual(await botoes('anotador'), ['Mudar para a 1.0.0', 'Abrir', 'Pasta', 'Remover', 'Verificar arquivos']);
  // The only app with another version is this one: nothing to update in bulk.
  assert.ok(await pagina.locator('#atualizar-tudo').isHidden());
  // Back to the catalog the next tests expect, without installing anything.
  a.definirBiblioteca(catalogo('1.1.0'));
  await pagina.click('#sair');
  await a.entrar(pagina);
  await esperarEstado('anotador', 'instalado');
});

test('an installed app opens, shows as open and closes', async () => {
  const aberturas = path.join(process.env.ZAVUDIV_E2E_XDG_DATA, 'zavudiv-anotador', 'aberturas.txt');
  const c = a.cartao(pagina, 'anotador');
  await c.getByRole('button', { name: 'Abrir' }).click();
  await c.locator('.selo-aberto').waitFor();
  await c.getByRole('button', { name: 'Fechar' }).waitFor();
  // The app really runs: it notes its opening.
  for (let i = 0; i < 50 && !fs.existsSync(aberturas); i++) await a.esperar(100);
  assert.ok(fs.existsSync(aberturas), 'the anotador wrote its note of opening');
  // The light poll keeps it listed.
  await a.esperar(3500);
  assert.ok(await c.locator('.selo-aberto').isVisible());

  await c.getByRole('button', { name: 'Fechar' }).click();
  await c.locator('.selo-aberto').waitFor({ state: 'hidden', timeout: 15000 });
  // The light poll may see the process gone before the close request answers:
  // wait for the button to leave its busy state before reading the actions.
  await pagina.waitForFunction(() => !document.querySelector('#lista-apps li[data-app-id="anotador"] [aria-busy]'),
    null, { timeout: 15000 });
  assert.deepEqual(await botoes('anotador'), ['Abrir', 'Pasta', 'Remover', 'Verificar arquivos']);
  const abertos = await a.api(pagina, '/api/abertos');
  assert.deepEqual(abertos.dados.abertos, []);
});

test('opening an app that is not installed any more shows the error', async () => {
  const pasta = path.dirname((await a.api(pagina, '/api/biblioteca')).dados.apps.find((x) => x.id === 'editor').caminho);
  fs.renameSync(path.join(pasta, 'editor'), path.join(pasta, 'editor.fora'));
  try {
    await a.cartao(pagina, 'editor').getByRole('button', { name: 'Abrir' }).click();
    await pagina.locator('#recado.recado-erro').waitFor();
    assert.notEqual(await a.textoDe(pagina, '#recado-texto'), '');
  } finally {
    fs.renameSync(path.join(pasta, 'editor.fora'), path.join(pasta, 'editor'));
    await pagina.click('#recado-fechar');
  }
});

test('the folder button opens the app folder in the file manager', async () => {
  const registro = process.env.ZAVUDIV_E2E_ABERTOS_POR_XDG;
  const b = a.cartao(pagina, 'anotador').getByRole('button', { name: 'Pasta' });
  await b.click();
  await pagina.waitForFunction(() => !document.querySelector('#lista-apps li[data-app-id="anotador"] [aria-busy]'));
  const caminho = (await a.api(pagina, '/api/biblioteca')).dados.apps.find((x) => x.id === 'anotador').caminho;
  for (let i = 0; i < 30 && !fs.existsSync(registro); i++) await a.esperar(100);
  assert.match(fs.readFileSync(registro, 'utf8'), new RegExp(path.dirname(caminho).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
});

test('moving the apps folder refuses a relative path and moves the apps to a full one', async () => {
  await pagina.click('#aba-configuracoes');
  const atual = await a.textoDe(pagina, '#pasta-atual');
  assert.notEqual(atual, '');
  await pagina.fill('#pasta-nova', 'relativa/pasta');
  await pagina.press('#pasta-nova', 'Enter');
  await pagina.locator('#pasta-erro').waitFor();
  assert.match(await a.textoDe(pagina, '#pasta-erro'), /Informe o caminho completo/);
  assert.equal(await a.textoDe(pagina, '#pasta-atual'), atual);

  const nova = path.join(a.TMP, 'outro-disco', 'Zavudiv');
  await pagina.fill('#pasta-nova', nova + '/');
  // The final folder is said while typing: the program adds "apps".
  assert.equal(await a.textoDe(pagina, '#pasta-destino'), 'Os aplicativos vão ficar em ' + path.join(nova, 'apps') + '.');
  await pagina.click('#pasta-botao');
  // It asks first, with what moves, how much and the room there; a "no"
  // moves nothing and creates nothing.
  const dialogo = pagina.locator('#confirmar');
  await dialogo.waitFor();
  assert.equal(await a.textoDe(pagina, '#confirmar-titulo'), 'Mover os aplicativos?');
  assert.match(await a.textoDe(pagina, '#confirmar-texto'), new RegExp('^\\d+ aplicativos? \\([\\d,]+ [KM]B\\) ser(á|ão) movidos? para ' +
    path.join(nova, 'apps').replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '\\. Há [\\d,.]+ [MG]B livres nesse disco\\.'));
  await a.capturar(pagina, 'mover-pasta-pergunta');
  await pagina.click('#confirmar-nao');
  await dialogo.waitFor({ state: 'hidden' });
  assert.ok(!fs.existsSync(nova), 'nothing was created before the yes');
  assert.equal(await a.textoDe(pagina, '#pasta-atual'), atual);
  await pagina.click('#pasta-botao');
  await dialogo.waitFor();
  await pagina.click('#confirmar-sim');
  await pagina.locator('#pasta-resultado').waitFor({ timeout: 30000 });
  assert.match(await a.textoDe(pagina, '#pasta-resultado'), /aplicativos? movidos?\./);
  const mostrada = await a.textoDe(pagina, '#pasta-atual');
  assert.equal(mostrada, path.join(nova, 'apps'));
  // The result names the same folder that is shown.
  assert.ok((await a.textoDe(pagina, '#pasta-resultado')).includes('agora ficam em ' + mostrada + '.'),
    await a.textoDe(pagina, '#pasta-resultado'));
  assert.ok(fs.existsSync(path.join(nova, 'apps', 'anotador')));
  await pagina.click('#aba-biblioteca');
  await esperarEstado('anotador', 'instalado');
});

test('removing asks first, and a confirmed removal makes the app installable again', async () => {
  const c = a.cartao(pagina, 'anotador');
  await c.getByRole('button', { name: 'Remover' }).click();
  const dialogo = pagina.locator('#confirmar');
  await dialogo.waitFor();
  assert.equal(await a.textoDe(pagina, '#confirmar-titulo'), 'Remover Anotador?');
  await pagina.keyboard.press('Escape');
  await dialogo.waitFor({ state: 'hidden' });
  await a.esperar(300);
  assert.equal(await c.getAttribute('data-estado'), 'instalado');

  await c.getByRole('button', { name: 'Remover' }).click();
  await pagina.click('#confirmar-sim');
  await esperarEstado('anotador', 'disponivel');
  assert.equal(await a.textoDe(pagina, '#recado-texto'), 'O aplicativo Anotador foi removido.');
  assert.deepEqual(await botoes('anotador'), ['Instalar']);
});

test('an app installed outside the program cannot be removed from here', async () => {
  assert.deepEqual(await botoes('editor'), ['Abrir', 'Pasta']);
  assert.deepEqual(pagina.errosDeScript, []);
});
