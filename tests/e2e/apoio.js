'use strict';
// Shared pieces of the browser tests: the browser, the program under test
// (started by ./run, which hands its addresses over in the environment),
// the development server's data, and a small package server of our own.
const fs = require('node:fs');
const fsp = require('node:fs/promises');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

function ambiente(nome) {
  const valor = process.env[nome];
  if (!valor) throw new Error(`${nome} is not set: run these tests through tests/e2e/run`);
  return valor;
}

const URL_APP = ambiente('ZAVUDIV_E2E_URL');
const EMAIL = ambiente('ZAVUDIV_E2E_EMAIL');
const SENHA = ambiente('ZAVUDIV_E2E_SENHA');
const DEV_DADOS = ambiente('ZAVUDIV_E2E_DEV_DADOS');
const DEV_SAIDA = ambiente('ZAVUDIV_E2E_DEV_SAIDA');
const TMP = ambiente('ZAVUDIV_E2E_TMP');

// Debian's Chromium, never a downloaded one, with its background traffic
// off and a profile of its own that is thrown away afterwards.
async function abrirNavegador() {
  const perfil = await fsp.mkdtemp(path.join(os.tmpdir(), 'zavudiv-e2e-chromium-'));
  const contexto = await chromium.launchPersistentContext(perfil, {
    executablePath: process.env.ZAVUDIV_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
    viewport: { width: 1024, height: 700 },
    locale: 'pt-BR',
  });
  const fechar = async () => {
    await contexto.close().catch(() => {});
    await fsp.rm(perfil, { recursive: true, force: true });
  };
  return { contexto, fechar };
}

async function novaPagina(contexto) {
  const pagina = await contexto.newPage();
  const erros = [];
  pagina.on('pageerror', (e) => erros.push(String(e)));
  pagina.errosDeScript = erros;
  await pagina.goto(URL_APP);
  return pagina;
}

// A call to the local API made by the page itself, with its token: used to
// put the program in a known state between tests.
async function api(pagina, caminho, corpo) {
  return pagina.evaluate(async ([c, b]) => {
    const token = document.querySelector('meta[name="zavudiv-token"]').content;
    const opcoes = { headers: { 'X-Zavudiv-Token': token } };
    if (b !== null) {
      opcoes.method = 'POST';
      opcoes.headers['Content-Type'] = 'application/json';
      opcoes.body = JSON.stringify(b);
    }
    const r = await fetch(c, opcoes);
    let dados = null;
    try { dados = await r.json(); } catch (_) { dados = null; }
    return { status: r.status, dados };
  }, [caminho, corpo === undefined ? null : corpo]);
}

// Signs the program out, so that a test starts from the sign-in screen.
async function sairPelaApi(pagina) {
  const r = await api(pagina, '/api/sair', {});
  if (r.status !== 200) throw new Error(`sign-out failed: ${r.status}`);
  await pagina.reload();
  await pagina.locator('#tela-entrar').waitFor();
}

async function entrar(pagina, email = EMAIL, senha = SENHA) {
  await pagina.locator('#tela-entrar').waitFor();
  await pagina.fill('#entrar-email', email);
  await pagina.fill('#entrar-senha', senha);
  await pagina.click('#entrar-botao');
}

// The apps the development server lists for the demo account.
function definirBiblioteca(apps) {
  fs.writeFileSync(path.join(DEV_DADOS, 'biblioteca.json'), JSON.stringify({ [EMAIL]: apps }));
}

// The reset codes the development server printed after `desde` bytes of its
// output, newest last.
function codigosDeRedefinicao(desde = 0) {
  const saida = fs.readFileSync(DEV_SAIDA, 'utf8').slice(desde);
  return [...saida.matchAll(/codigo de redefinicao para \S+: (\S+) /g)].map((m) => m[1]);
}

function tamanhoDaSaida() {
  return fs.statSync(DEV_SAIDA).size;
}

const esperar = (ms) => new Promise((r) => setTimeout(r, ms));

// Serves packages on loopback the way the account server does, with control
// over the pace: each package is sent in `pedacos` pieces `intervaloMs`
// apart, or held after `pararEm` bytes until the client gives up. Answers
// "Range: bytes=N-" with 206, so an install can resume.
async function servidorDePacotes(pacotes) {
  const pedidos = [];
  const abertas = new Set();
  const servidor = http.createServer(async (pedido, resposta) => {
    const url = new URL(pedido.url, 'http://127.0.0.1');
    pedidos.push(url.pathname);
    const id = path.basename(url.pathname, '.zip');
    const pacote = pacotes[id];
    if (!pacote || !pacote.dados) {
      resposta.writeHead(404, { 'Content-Type': 'application/json' });
      resposta.end(JSON.stringify({ erro: 'pacote_nao_publicado' }));
      return;
    }
    let inicio = 0;
    const faixa = /^bytes=(\d+)-$/.exec(pedido.headers.range || '');
    if (faixa) inicio = Number(faixa[1]);
    if (inicio >= pacote.dados.length) {
      resposta.writeHead(416, { 'Content-Range': `bytes */${pacote.dados.length}` });
      resposta.end();
      return;
    }
    const corpo = pacote.dados.subarray(inicio);
    const cabecalhos = { 'Content-Type': 'application/zip', 'Content-Length': corpo.length };
    if (faixa) cabecalhos['Content-Range'] = `bytes ${inicio}-${pacote.dados.length - 1}/${pacote.dados.length}`;
    resposta.writeHead(faixa ? 206 : 200, cabecalhos);
    abertas.add(resposta);
    resposta.on('close', () => abertas.delete(resposta));
    const pedacos = pacote.pedacos || 1;
    const tamanho = Math.ceil(corpo.length / pedacos);
    for (let i = 0; i < corpo.length; i += tamanho) {
      if (pacote.pararEm !== undefined && inicio + i >= pacote.pararEm) return;  // held open
      if (resposta.destroyed) return;
      resposta.write(corpo.subarray(i, i + tamanho));
      if (pacote.intervaloMs) await esperar(pacote.intervaloMs);
    }
    resposta.end();
  });
  await new Promise((r) => servidor.listen(0, '127.0.0.1', r));
  const porta = servidor.address().port;
  return {
    url: (id) => `http://127.0.0.1:${porta}/pacotes/${id}.zip`,
    pedidos,
    fechar: () => new Promise((r) => {
      for (const resposta of abertas) resposta.destroy();
      servidor.close(r);
    }),
  };
}

// The page's visible text of an element, trimmed.
async function textoDe(pagina, seletor) {
  return (await pagina.locator(seletor).innerText()).trim();
}

// A picture of the page for a person to look at (never compared by the
// tests); kept in the build folder when the run script names one.
async function capturar(pagina, nome) {
  const pasta = process.env.ZAVUDIV_E2E_CAPTURAS;
  if (!pasta) return;
  fs.mkdirSync(pasta, { recursive: true });
  await pagina.screenshot({ path: path.join(pasta, nome + '.png') });
}

function cartao(pagina, id) {
  return pagina.locator(`#lista-apps li[data-app-id="${id}"]`);
}

// True when the program has the route (a 404 means this build lacks it).
async function temRota(pagina, caminho, corpo) {
  const r = await api(pagina, caminho, corpo);
  return r.status !== 404;
}

module.exports = {
  URL_APP, EMAIL, SENHA, TMP,
  abrirNavegador, novaPagina, api, sairPelaApi, entrar, definirBiblioteca,
  codigosDeRedefinicao, tamanhoDaSaida, esperar, servidorDePacotes, textoDe, cartao, temRota, capturar,
};
