'use strict';
// The page's screens at the two window sizes people use, against the real
// program: pictures of each (kept in docs/ when ZAVUDIV_E2E_DOCS names that
// folder, else beside the other captures), and the checks of what a person
// would see in them: names kept whole, details that do not split, buttons
// on one line, a sign-in error that moves nothing, and text contrast in the
// light and dark themes.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const a = require('./apoio');

const DEMO = process.env.ZAVUDIV_E2E_DEMO_APPS;
const PASTA_TELAS = process.env.ZAVUDIV_E2E_DOCS || process.env.ZAVUDIV_E2E_CAPTURAS;
const PACOTES = path.join(a.TMP, 'pacotes-telas');
const TAMANHOS = [{ width: 1180, height: 800 }, { width: 1024, height: 700 }];

let navegador;
let pagina;
let servidor;

function zip(nome) {
  return fs.readFileSync(path.join(PACOTES, nome + '.zip'));
}

// A library with what makes a card hard to lay out: a long name beside the
// widest badge, a long word, a large download.
function catalogo(versaoPlanilha) {
  return [
    { id: 'planilha', nome: 'Editor Profissional de Planilhas', descricao: 'Planilhas com fórmulas e gráficos.',
      versao: versaoPlanilha, executavel: 'anotador', tamanho_download: zip('planilha').length,
      origem: { tipo: 'url', url: servidor.url('planilha') } },
    { id: 'tela-cronometro', nome: 'Cronômetro', descricao: 'Cronômetro com voltas.', versao: '1.0.0', tipo: 'web',
      executavel: 'index.html', porta: 47101, tamanho_download: zip('cronometro').length,
      origem: { tipo: 'url', url: servidor.url('tela-cronometro') } },
    { id: 'tela-quebrado', nome: 'Quebrado', descricao: 'O pacote dele sumiu do servidor.', versao: '2.0',
      executavel: 'quebrado', origem: { tipo: 'url', url: servidor.url('tela-quebrado') } },
    { id: 'agenda', nome: 'Agenda', descricao: 'Agenda compartilhada.', versao: '0.1.0',
      origem: { tipo: 'indisponivel', motivo: 'A Agenda ainda esta em testes. Ela chega em breve.' } },
  ];
}

before(async () => {
  fs.mkdirSync(PACOTES, { recursive: true });
  const lastro = path.join(a.TMP, 'lastro-telas');
  fs.mkdirSync(lastro, { recursive: true });
  // As large as the packages people wait for.
  fs.writeFileSync(path.join(lastro, 'dados.bin'), crypto.randomBytes(23 * 1048576));
  execFileSync('zip', ['-q', '-j', path.join(PACOTES, 'planilha.zip'),
    path.join(DEMO, 'anotador', 'anotador'), path.join(lastro, 'dados.bin')]);
  fs.copyFileSync(path.join(DEMO, 'cronometro.zip'), path.join(PACOTES, 'cronometro.zip'));
  servidor = await a.servidorDePacotes({
    // Slow: the install is still under way when its picture is taken.
    planilha: { dados: zip('planilha'), pedacos: 80, intervaloMs: 200 },
    'tela-cronometro': { dados: zip('cronometro') },
  });
  a.definirBiblioteca(catalogo('1.0.0'));
  navegador = await a.abrirNavegador();
  pagina = await a.novaPagina(navegador.contexto);
  await a.sairPelaApi(pagina);
});

after(async () => {
  if (pagina) {
    await a.api(pagina, '/api/cancelar', {}).catch(() => {});
    await a.api(pagina, '/api/desinstalar', { app_id: 'planilha' }).catch(() => {});
    await a.api(pagina, '/api/fechar', { app_id: 'tela-cronometro' }).catch(() => {});
    await a.api(pagina, '/api/desinstalar', { app_id: 'tela-cronometro' }).catch(() => {});
  }
  await navegador.fechar();
  await servidor.fechar();
});

// The picture at both sizes; the checks run at each size before it is taken.
// `escuro`: the dark theme's pictures too ("tela-NAME-escuro-WIDTH.png").
async function fotografar(nome, conferir, { escuro = false } = {}) {
  for (const tema of escuro ? ['light', 'dark'] : ['light']) {
    await pagina.emulateMedia({ colorScheme: tema, reducedMotion: 'reduce' });
    for (const tamanho of TAMANHOS) {
      await pagina.setViewportSize(tamanho);
      await pagina.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      if (conferir) await conferir(tamanho);
      if (PASTA_TELAS) {
        fs.mkdirSync(PASTA_TELAS, { recursive: true });
        const sufixo = tema === 'dark' ? '-escuro' : '';
        await pagina.screenshot({ path: path.join(PASTA_TELAS, `tela-${nome}${sufixo}-${tamanho.width}.png`) });
      }
    }
  }
  await pagina.emulateMedia({ colorScheme: 'light', reducedMotion: 'reduce' });
}

// What is wrong with the cards as laid out now, as a list of findings.
async function defeitosDosCartoes() {
  return pagina.evaluate(() => {
    const defeitos = [];
    const linhas = (el) => {
      const estilo = getComputedStyle(el);
      return Math.round(el.getBoundingClientRect().height / parseFloat(estilo.lineHeight));
    };
    for (const li of document.querySelectorAll('#lista-apps > li')) {
      const id = li.dataset.appId;
      const nome = li.querySelector('.app-nome');
      if (linhas(nome) > 2) defeitos.push(`${id}: name on ${linhas(nome)} lines`);
      // A word drawn on two lines has two boxes.
      const texto = nome.firstChild;
      const intervalo = document.createRange();
      for (const m of texto.textContent.matchAll(/\S+/g)) {
        intervalo.setStart(texto, m.index);
        intervalo.setEnd(texto, m.index + m[0].length);
        if (intervalo.getClientRects().length > 1) defeitos.push(`${id}: word "${m[0]}" broken`);
      }
      for (const parte of li.querySelectorAll('.inteiro')) {
        if (parte.getClientRects().length > 1) defeitos.push(`${id}: "${parte.textContent}" split`);
      }
      const caixa = li.getBoundingClientRect();
      for (const linha of li.querySelectorAll('.app-acoes-linha')) {
        const botoes = [...linha.querySelectorAll('button')];
        const topos = new Set(botoes.map((b) => Math.round(b.getBoundingClientRect().top)));
        if (topos.size > 1) defeitos.push(`${id}: buttons ${botoes.map((b) => b.textContent)} on ${topos.size} lines`);
        for (const b of botoes) {
          const r = b.getBoundingClientRect();
          if (r.right > caixa.right - 8) defeitos.push(`${id}: "${b.textContent}" leaves the card`);
          if (b.getClientRects().length !== 1 || b.scrollWidth > b.clientWidth + 1) defeitos.push(`${id}: "${b.textContent}" wraps or is cut`);
        }
      }
    }
    if (document.documentElement.scrollWidth > window.innerWidth) defeitos.push('the page scrolls sideways');
    return defeitos;
  });
}

async function conferirCartoes(tamanho) {
  assert.deepEqual(await defeitosDosCartoes(), [], `${tamanho.width}x${tamanho.height}`);
}

// Text whose contrast with what lies behind it is under WCAG AA: 4.5:1, or
// 3:1 for large text. Disabled controls are exempt, as WCAG allows.
async function contrastesFracos() {
  return pagina.evaluate(() => {
    const cor = (texto) => {
      const m = texto.match(/rgba?\(([^)]+)\)/);
      if (!m) return null;
      const [r, g, b, al = 1] = m[1].split(/[,\s/]+/).filter(Boolean).map(Number);
      return { r, g, b, a: al };
    };
    const sobre = (frente, fundo) => ({
      r: frente.r * frente.a + fundo.r * (1 - frente.a),
      g: frente.g * frente.a + fundo.g * (1 - frente.a),
      b: frente.b * frente.a + fundo.b * (1 - frente.a),
      a: 1,
    });
    const fundoDe = (el) => {
      const camadas = [];
      for (let e = el; e; e = e.parentElement) {
        const c = cor(getComputedStyle(e).backgroundColor);
        if (c && c.a > 0) camadas.push(c);
        if (c && c.a === 1) break;
      }
      let resultado = { r: 255, g: 255, b: 255, a: 1 };
      for (const c of camadas.reverse()) resultado = sobre(c, resultado);
      return resultado;
    };
    const luz = (c) => {
      const canal = (v) => {
        const s = v / 255;
        return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * canal(c.r) + 0.7152 * canal(c.g) + 0.0722 * canal(c.b);
    };
    const fracos = [];
    const andar = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    const vistos = new Set();
    for (let n = andar.nextNode(); n; n = andar.nextNode()) {
      const el = n.parentElement;
      if (!n.textContent.trim() || vistos.has(el)) continue;
      vistos.add(el);
      if (!el.checkVisibility({ visibilityProperty: true, opacityProperty: true })) continue;
      if (el.closest('button:disabled')) continue;
      const estilo = getComputedStyle(el);
      const fundo = fundoDe(el);
      const frente = sobre(cor(estilo.color), fundo);
      const [l1, l2] = [luz(frente), luz(fundo)].sort((x, y) => y - x);
      const razao = (l1 + 0.05) / (l2 + 0.05);
      const tamanho = parseFloat(estilo.fontSize);
      const grande = tamanho >= 24 || (tamanho >= 18.66 && Number(estilo.fontWeight) >= 700);
      if (razao < (grande ? 3 : 4.5)) {
        fracos.push(`"${n.textContent.trim().slice(0, 40)}" ${estilo.color} on ${JSON.stringify(fundo)}: ${razao.toFixed(2)}`);
      }
    }
    return fracos;
  });
}

test('sign-in: an error moves nothing on the card (pictures)', async () => {
  await pagina.setViewportSize(TAMANHOS[1]);
  await pagina.locator('#tela-entrar').waitFor();
  const antes = await pagina.locator('#entrar-botao').boundingBox();
  await pagina.fill('#entrar-email', a.EMAIL);
  await pagina.fill('#entrar-senha', '');
  await pagina.click('#entrar-botao');
  await pagina.locator('#entrar-erro').waitFor();
  assert.deepEqual(await pagina.locator('#entrar-botao').boundingBox(), antes);
  await fotografar('entrar');
});

test('the library, an install under way, an error on a card and an update, at both sizes (pictures)', async () => {
  await a.entrar(pagina);
  await a.cartao(pagina, 'planilha').waitFor();
  await fotografar('biblioteca', conferirCartoes, { escuro: true });

  await a.cartao(pagina, 'planilha').getByRole('button', { name: 'Instalar' }).click();
  await pagina.waitForFunction(() => /restante/.test(document.getElementById('instalacao-restante').textContent),
    null, { timeout: 20000 });
  await fotografar('instalando', conferirCartoes);
  // A second install waits in the queue.
  await a.cartao(pagina, 'tela-cronometro').getByRole('button', { name: 'Instalar' }).click();
  await pagina.locator('#fila-lista li').waitFor();
  await fotografar('fila', conferirCartoes, { escuro: true });
  // Paused: the queue goes on, and the paused download stays in view.
  await pagina.click('#instalacao-cancelar');
  await pagina.waitForSelector('#lista-apps li[data-app-id="tela-cronometro"][data-estado="instalado"]', { timeout: 60000 });
  await pagina.locator('#pausados li[data-app-id="planilha"]').waitFor();
  await pagina.locator('#instalacao').waitFor({ state: 'hidden' });
  await pagina.click('#recado-fechar');
  await fotografar('pausado', conferirCartoes, { escuro: true });
  await pagina.locator('#pausados').getByRole('button', { name: 'Continuar Editor Profissional de Planilhas' }).click();
  await pagina.waitForSelector('#lista-apps li[data-app-id="planilha"][data-estado="instalado"]', { timeout: 60000 });
  await pagina.click('#recado-fechar');

  await a.cartao(pagina, 'tela-quebrado').getByRole('button', { name: 'Instalar' }).click();
  await a.cartao(pagina, 'tela-quebrado').locator('.app-falha').waitFor({ timeout: 30000 });
  await fotografar('erro-no-cartao', conferirCartoes);

  a.definirBiblioteca(catalogo('1.1.0'));
  await pagina.click('#sair');
  await a.entrar(pagina);
  await pagina.waitForSelector('#lista-apps li[data-app-id="planilha"][data-estado="atualizacao"]');
  await fotografar('atualizacao', conferirCartoes);
  assert.deepEqual(pagina.errosDeScript, []);
});

test('settings, the store and the news, and a library the account server could not give (pictures)', async () => {
  // The account server away: the last list, with the note that says so.
  await pagina.route('**/api/biblioteca', async (rota) => {
    const r = await rota.fetch();
    const corpo = await r.json();
    corpo.fonte = { origem: 'copia', desde: Math.floor(Date.now() / 1000) - 3 * 3600 };
    await rota.fulfill({ response: r, json: corpo });
  });
  await pagina.click('#recarregar');
  await pagina.locator('#biblioteca-offline').waitFor();
  await fotografar('sem-servidor-da-conta', conferirCartoes);
  await pagina.unroute('**/api/biblioteca');
  await pagina.click('#recarregar');
  await pagina.locator('#biblioteca-offline').waitFor({ state: 'hidden' });

  await pagina.click('#aba-configuracoes');
  await fotografar('configuracoes');
  await pagina.click('#aba-loja');
  await pagina.waitForFunction(() => document.querySelectorAll('#lista-loja > li').length > 0 ||
    !document.getElementById('loja-vazia').hidden || !document.getElementById('loja-erro').hidden);
  await pagina.evaluate(() => Promise.all([...document.images].map((i) => i.complete ? 0 : new Promise((r) => {
    i.addEventListener('load', r);
    i.addEventListener('error', r);
  }))));
  // The store's item whose sales have not opened has no "Comprar".
  assert.equal(await pagina.locator('#lista-loja li[data-a-venda="nao"] button').count(), 0);
  await fotografar('loja', null, { escuro: true });
  await pagina.click('#sino');
  await pagina.locator('#painel-novidades').waitFor();
  await pagina.waitForFunction(() => !document.getElementById('sino').hasAttribute('aria-busy'));
  await fotografar('novidades', null, { escuro: true });
  await pagina.keyboard.press('Escape');
  await pagina.click('#aba-biblioteca');
});

test('text keeps a contrast of 4.5:1 in the light and the dark theme, the removal dialog included', async () => {
  const c = a.cartao(pagina, 'planilha');
  // A failed install puts its error on the strip and on its card.
  await a.cartao(pagina, 'tela-quebrado').getByRole('button', { name: 'Instalar' }).click();
  await a.cartao(pagina, 'tela-quebrado').locator('.app-falha').waitFor({ timeout: 30000 });
  const aviso = (tipo) => pagina.evaluate(async (t) => {
    (await import('/assets/js/avisos.js')).recado('Um aviso para conferir as cores.', t);
  }, tipo);
  for (const tema of ['light', 'dark']) {
    // Without motion, so that no colour is read in the middle of a transition.
    await pagina.emulateMedia({ colorScheme: tema, reducedMotion: 'reduce' });
    await pagina.setViewportSize(TAMANHOS[0]);
    for (const tipo of ['ok', 'erro']) {
      await aviso(tipo);
      assert.deepEqual(await contrastesFracos(), [], `library with a notice (${tipo}), ${tema}`);
    }
    await pagina.click('#recado-fechar');
    await c.getByRole('button', { name: 'Remover' }).click();
    await pagina.locator('#confirmar').waitFor();
    assert.deepEqual(await contrastesFracos(), [], `removal dialog, ${tema}`);
    if (tema === 'dark' && PASTA_TELAS) {
      await pagina.screenshot({ path: path.join(PASTA_TELAS, 'tela-remover-escuro-1180.png') });
    }
    await pagina.click('#confirmar-nao');
    await pagina.locator('#confirmar').waitFor({ state: 'hidden' });
  }
  await pagina.emulateMedia({ colorScheme: 'light' });
});

// Made-up apps in every state a card can be in, drawn by the page's own
// code: each combination of buttons must fit its card.
const CARTOES = [
  { id: 'c-instalado', estado: 'instalado', versao_instalada: '1.0.0', tamanho_bytes: 1536 * 1048576 },
  { id: 'c-aberto', estado: 'instalado', versao_instalada: '1.0.0', aberto: true },
  { id: 'c-atualizacao', estado: 'atualizacao', versao: '12.10.3', versao_instalada: '12.9.14', aberto: true },
  { id: 'c-volta', estado: 'atualizacao', versao: '1.0.0', versao_instalada: '2.0.0', aberto: true },
  { id: 'c-pausado', estado: 'disponivel', versao: '1.0.0', guardado: true },
  { id: 'c-pausado-atualizacao', estado: 'atualizacao', versao: '2.0.0', versao_instalada: '1.0.0',
    guardado: true, aberto: true },
  { id: 'c-fila', estado: 'disponivel', versao: '1.0.0', fila: true },
  { id: 'c-fila-atualizacao', estado: 'atualizacao', versao: '2.0.0', versao_instalada: '1.0.0',
    fila: true, aberto: true },
  { id: 'c-falha', estado: 'atualizacao', versao: '2.0.0', versao_instalada: '1.0.0', aberto: true },
  { id: 'c-instalando', estado: 'atualizacao', versao: '2.0.0', versao_instalada: '1.0.0', aberto: true },
];

// Draws the made-up library with one app failed or one installing, and
// returns what is wrong with the cards.
async function desenharCartoes(momento) {
  return pagina.evaluate(async ([cartoes, momento]) => {
    const { estado } = await import('/assets/js/comum.js');
    const { desenharBiblioteca } = await import('/assets/js/biblioteca.js');
    const { enfileirar } = await import('/assets/js/fila.js');
    estado.apps = cartoes.map((c) => ({
      id: c.id, nome: 'Editor Profissional de Planilhas', descricao: 'Planilhas com fórmulas e gráficos.',
      estado: c.estado, versao: c.versao, versao_instalada: c.versao_instalada, tamanho_bytes: c.tamanho_bytes,
      tamanho_download: 987 * 1048576, origem: { tipo: 'url' },
    }));
    estado.abertos = new Set(cartoes.filter((c) => c.aberto).map((c) => c.id));
    estado.guardados = Object.fromEntries(cartoes.filter((c) => c.guardado)
      .map((c) => [c.id, { feito: 612 * 1048576, total: 987 * 1048576 }]));
    for (const c of cartoes) if (c.fila) enfileirar(c.id, c.estado === 'atualizacao' ? 'atualizar' : 'instalar');
    estado.progresso = momento === 'falha'
      ? { app_id: 'c-falha', erro: 'Não foi possível baixar o aplicativo: o servidor não respondeu.' }
      : { app_id: 'c-instalando', etapa: 'baixando', feito: 300 * 1048576, total: 987 * 1048576, percentual: 30, erro: null };
    estado.instalacaoInfo = { nome: 'Editor Profissional de Planilhas', atualizacao: true, versao: '2.0.0', baixado: true };
    desenharBiblioteca();
  }, [CARTOES, momento]);
}

test('every combination of a card\'s buttons fits the card, at both sizes and in both themes', async () => {
  // Every preview says what the widest figures look like.
  const versoes = Object.fromEntries(CARTOES.map((c) => [c.id, c.versao ?? null]));
  await pagina.route('**/api/atualizacao/previa', async (rota) => {
    const { app_id: id } = JSON.parse(rota.request().postData() || '{}');
    await rota.fulfill({ json: { app_id: id, versao: versoes[id] ?? null, baixar: 987 * 1048576, total: 1023 * 1048576 } });
  });
  try {
    for (const momento of ['falha', 'instalando']) {
      // The first drawing asks for the previews; the second shows them.
      await desenharCartoes(momento);
      await pagina.waitForFunction(() => document.querySelectorAll('#lista-apps .app-acao-nota').length >= 2);
      for (const tema of ['light', 'dark']) {
        await pagina.emulateMedia({ colorScheme: tema, reducedMotion: 'reduce' });
        for (const tamanho of TAMANHOS) {
          await pagina.setViewportSize(tamanho);
          await desenharCartoes(momento);
          const onde = `${momento}, ${tema}, ${tamanho.width}x${tamanho.height}`;
          assert.deepEqual(await defeitosDosCartoes(), [], onde);
          // Every state really is on screen, with its own buttons.
          const rotulos = await pagina.evaluate(() => Object.fromEntries(
            [...document.querySelectorAll('#lista-apps > li')].map((li) =>
              [li.dataset.appId, [...li.querySelectorAll('.app-acoes button')].map((b) => b.textContent)])));
          assert.deepEqual(rotulos['c-atualizacao'].slice(0, 3), ['Atualizar', 'Abrir', 'Fechar'], onde);
          assert.deepEqual(rotulos['c-volta'].slice(0, 3), ['Mudar para a 1.0.0', 'Abrir', 'Fechar'], onde);
          assert.deepEqual(rotulos['c-pausado'], ['Continuar'], onde);
          assert.deepEqual(rotulos['c-fila'], ['Tirar da fila'], onde);
          assert.equal(rotulos[momento === 'falha' ? 'c-falha' : 'c-instalando'][0],
            momento === 'falha' ? 'Tentar de novo' : 'Pausar', onde);
          if (PASTA_TELAS && tema === 'light') {
            await pagina.screenshot({ path: path.join(PASTA_TELAS, `tela-cartoes-${momento}-${tamanho.width}.png`), fullPage: true });
          }
        }
      }
    }
    const nota = await pagina.locator('#lista-apps li[data-app-id="c-atualizacao"] .app-acao-nota').innerText();
    assert.equal(nota, 'baixa 987 MB de 1.023 MB');
    // A notice never breaks a size across lines, and reads as it was given.
    for (const tamanho of TAMANHOS) {
      await pagina.setViewportSize(tamanho);
      for (let n = 0; n < 40; n += 3) {
        const mensagem = 'O download de Editor Profissional de Planilhas ' + 'x'.repeat(n) +
          ' foi pausado com 48 KB de 1.023 MB. O que já baixou fica guardado por alguns dias.';
        const achado = await pagina.evaluate(async (m) => {
          (await import('/assets/js/avisos.js')).recado(m, 'ok');
          const el = document.getElementById('recado-texto');
          return { texto: el.textContent,
            partidos: [...el.querySelectorAll('.inteiro')].filter((s) => s.getClientRects().length > 1).map((s) => s.textContent),
            inteiros: [...el.querySelectorAll('.inteiro')].map((s) => s.textContent) };
        }, mensagem);
        assert.equal(achado.texto, mensagem);
        assert.deepEqual(achado.inteiros, ['48 KB', '1.023 MB']);
        assert.deepEqual(achado.partidos, [], `${tamanho.width}: ${n}`);
      }
    }
  } finally {
    await pagina.unroute('**/api/atualizacao/previa');
    await pagina.evaluate(async (ids) => {
      const { tirarDaFila } = await import('/assets/js/fila.js');
      for (const id of ids) tirarDaFila(id);
    }, CARTOES.map((c) => c.id));
    await pagina.emulateMedia({ colorScheme: 'light' });
    await pagina.setViewportSize(TAMANHOS[0]);
    await pagina.reload();
  }
  assert.deepEqual(pagina.errosDeScript, []);
});
