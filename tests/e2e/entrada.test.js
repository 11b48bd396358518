'use strict';
// Signing in and out, the password reset, and a page from an earlier run.
const { test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const a = require('./apoio');

let navegador;
let pagina;

before(async () => {
  navegador = await a.abrirNavegador();
  a.definirBiblioteca([
    { id: 'relogio', nome: 'Relógio', descricao: 'Mostra as horas.', versao: '1.0.0',
      origem: { tipo: 'indisponivel', motivo: 'Em breve.' } },
  ]);
});

after(async () => {
  await navegador.fechar();
});

beforeEach(async () => {
  if (pagina) await pagina.close();
  pagina = await a.novaPagina(navegador.contexto);
  await a.sairPelaApi(pagina);
});

test('a wrong password shows the server message and keeps the user on the sign-in screen', async () => {
  await a.entrar(pagina, a.EMAIL, 'senha-errada-123');
  const erro = pagina.locator('#entrar-erro');
  await erro.waitFor();
  assert.equal(await a.textoDe(pagina, '#entrar-erro'), 'E-mail ou senha incorretos.');
  assert.equal(await erro.getAttribute('role'), 'alert');
  await a.capturar(pagina, 'entrar-erro');
  assert.ok(await pagina.locator('#tela-entrar').isVisible());
  assert.ok(!(await pagina.locator('#tela-principal').isVisible()));
  // The password field is ready for another try.
  assert.equal(await pagina.evaluate(() => document.activeElement.id), 'entrar-senha');
  const sessao = await a.api(pagina, '/api/sessao');
  assert.equal(sessao.dados.situacao, 'sem_conta');
});

test('empty fields are refused on the page without a request', async () => {
  const casos = [
    { email: '', senha: 'x', mensagem: 'Informe o seu e-mail.', foco: 'entrar-email' },
    { email: '   ', senha: 'x', mensagem: 'Informe o seu e-mail.', foco: 'entrar-email' },
    { email: a.EMAIL, senha: '', mensagem: 'Informe a sua senha.', foco: 'entrar-senha' },
  ];
  let pedidos = 0;
  pagina.on('request', (r) => { if (r.url().endsWith('/api/entrar')) pedidos += 1; });
  for (const caso of casos) {
    await pagina.fill('#entrar-email', caso.email);
    await pagina.fill('#entrar-senha', caso.senha);
    await pagina.click('#entrar-botao');
    assert.equal(await a.textoDe(pagina, '#entrar-erro'), caso.mensagem, JSON.stringify(caso));
    assert.equal(await pagina.evaluate(() => document.activeElement.id), caso.foco);
  }
  assert.equal(pedidos, 0);
});

test('signing in with the keyboard shows the library, the e-mail and the footer', async () => {
  // The e-mail field may hold the last account's e-mail: start it empty.
  await pagina.fill('#entrar-email', '');
  await pagina.focus('#entrar-email');
  await pagina.keyboard.type(a.EMAIL);
  await pagina.keyboard.press('Tab');
  await pagina.keyboard.type(a.SENHA);
  await pagina.keyboard.press('Enter');
  await pagina.locator('#tela-principal').waitFor();
  assert.equal(await a.textoDe(pagina, '#conta-email'), a.EMAIL);
  await a.cartao(pagina, 'relogio').waitFor();
  assert.equal(await a.textoDe(pagina, '#rodape-versao'), 'Zavudiv 0.2.10');
  assert.equal(await a.textoDe(pagina, '#rodape-modo'), 'Aberta no navegador');
  assert.ok(!(await pagina.locator('#tela-entrar').isVisible()));
  // A new page of the same run opens signed in.
  await pagina.reload();
  await a.cartao(pagina, 'relogio').waitFor();
  assert.deepEqual(pagina.errosDeScript, []);
});

test('a second click on Entrar while signing in sends nothing more', async () => {
  let pedidos = 0;
  // Hold the answer for a moment so that the second click comes while the
  // first request is still out.
  await pagina.route('**/api/entrar', async (rota) => {
    pedidos += 1;
    await a.esperar(400);
    await rota.continue();
  });
  await pagina.fill('#entrar-email', a.EMAIL);
  await pagina.fill('#entrar-senha', a.SENHA);
  await pagina.click('#entrar-botao');
  assert.equal(await a.textoDe(pagina, '#entrar-botao'), 'Entrando…');
  assert.ok(await pagina.locator('#entrar-botao').isDisabled());
  await pagina.press('#entrar-senha', 'Enter');
  await pagina.locator('#tela-principal').waitFor();
  assert.equal(pedidos, 1);
});

test('signing out returns to sign-in with the last e-mail filled in', async () => {
  await a.entrar(pagina);
  await pagina.locator('#tela-principal').waitFor();
  await pagina.click('#sair');
  await pagina.locator('#tela-entrar').waitFor();
  assert.equal(await pagina.inputValue('#entrar-email'), a.EMAIL);
  assert.equal(await pagina.inputValue('#entrar-senha'), '');
  assert.equal(await pagina.evaluate(() => document.activeElement.id), 'entrar-senha');
  const sessao = await a.api(pagina, '/api/sessao');
  assert.equal(sessao.dados.situacao, 'sem_conta');
  // Also after a new start of the page.
  await pagina.reload();
  await pagina.locator('#tela-entrar').waitFor();
  assert.equal(await pagina.inputValue('#entrar-email'), a.EMAIL);
});

// Goes through the reset screens once: asks for a code, refuses a wrong one
// and two different new passwords, and changes the password with the code
// the development server printed.
async function pedirCodigoPelaTela() {
  await pagina.click('#ir-esqueci');
  await pagina.locator('#tela-esqueci').waitFor();
  assert.equal(await pagina.inputValue('#esqueci-email'), a.EMAIL);
  const desde = a.tamanhoDaSaida();
  await pagina.click('#codigo-botao');
  await pagina.locator('#form-redefinir').waitFor();
  assert.match(await a.textoDe(pagina, '#redefinir-instrucao'), /Ele vale por \d+ minutos?\./);
  assert.equal(await pagina.evaluate(() => document.activeElement.id), 'redefinir-codigo');
  await a.capturar(pagina, 'redefinir');
  let codigos = [];
  for (let i = 0; i < 50 && !codigos.length; i++) {
    codigos = a.codigosDeRedefinicao(desde);
    if (!codigos.length) await a.esperar(100);
  }
  assert.equal(codigos.length, 1, 'the development server printed one code');
  return codigos[0];
}

test('the forgotten-password flow sets a new password that then signs in', async () => {
  await pagina.fill('#entrar-email', a.EMAIL);
  const novaSenha = 'outra-senha-de-teste';
  const codigo = await pedirCodigoPelaTela();
  try {
    // Two different passwords: caught on the page.
    await pagina.fill('#redefinir-codigo', codigo);
    await pagina.fill('#redefinir-senha', novaSenha);
    await pagina.fill('#redefinir-confirmacao', novaSenha + 'x');
    await pagina.click('#redefinir-botao');
    assert.equal(await a.textoDe(pagina, '#redefinir-erro'), 'As duas senhas não são iguais.');
    // A wrong code: the account server's refusal, shown as it comes.
    await pagina.fill('#redefinir-codigo', codigo === '000000' ? '111111' : '000000');
    await pagina.fill('#redefinir-confirmacao', novaSenha);
    await pagina.click('#redefinir-botao');
    await pagina.waitForFunction(() => document.getElementById('redefinir-erro').textContent === 'Codigo invalido.');
    // The right code.
    await pagina.fill('#redefinir-codigo', codigo);
    await pagina.click('#redefinir-botao');
    await pagina.locator('#tela-entrar').waitFor();
    assert.equal(await a.textoDe(pagina, '#entrar-aviso'), 'Senha trocada. Entre com a nova senha.');
    assert.equal(await pagina.inputValue('#entrar-email'), a.EMAIL);

    await a.entrar(pagina, a.EMAIL, a.SENHA);
    await pagina.waitForFunction(() => document.getElementById('entrar-erro').textContent === 'E-mail ou senha incorretos.');
    await a.entrar(pagina, a.EMAIL, novaSenha);
    await pagina.locator('#tela-principal').waitFor();
  } finally {
    // Put the demo password back for the other tests, through the API.
    const desde = a.tamanhoDaSaida();
    const pedido = await a.api(pagina, '/api/esqueci', { email: a.EMAIL });
    assert.equal(pedido.status, 200);
    let codigos = [];
    for (let i = 0; i < 50 && !codigos.length; i++) {
      codigos = a.codigosDeRedefinicao(desde);
      if (!codigos.length) await a.esperar(100);
    }
    const volta = await a.api(pagina, '/api/redefinir', { email: a.EMAIL, codigo: codigos[0], senha: a.SENHA });
    assert.equal(volta.status, 200);
  }
});

test('the reset screens can be left and the code asked again', async () => {
  await pagina.fill('#entrar-email', a.EMAIL);
  await pagina.click('#ir-esqueci');
  await pagina.fill('#esqueci-email', '');
  await pagina.click('#codigo-botao');
  assert.equal(await a.textoDe(pagina, '#codigo-erro'), 'Informe o seu e-mail.');
  await pagina.fill('#esqueci-email', a.EMAIL);
  await pagina.click('#codigo-botao');
  await pagina.locator('#form-redefinir').waitFor();
  await pagina.click('#redefinir-botao');
  assert.equal(await a.textoDe(pagina, '#redefinir-erro'), 'Informe o código que chegou no seu e-mail.');
  await pagina.click('#pedir-outro-codigo');
  assert.ok(await pagina.locator('#form-codigo').isVisible());
  await pagina.click('#voltar-entrar');
  await pagina.locator('#tela-entrar').waitFor();
  assert.equal(await pagina.inputValue('#entrar-email'), a.EMAIL);
});

test('a page from an earlier run shows the message to reopen the program', async () => {
  // The page as an earlier run served it: the same file with another token.
  await pagina.route(a.URL_APP, async (rota) => {
    const resposta = await rota.fetch();
    const corpo = (await resposta.text()).replace(/content="[A-Za-z0-9_-]{43}"/, 'content="' + 'A'.repeat(43) + '"')
      .replace(/ZAVUDIV_TOKEN = "[A-Za-z0-9_-]{43}"/, 'ZAVUDIV_TOKEN = "' + 'A'.repeat(43) + '"');
    await rota.fulfill({ response: resposta, body: corpo });
  });
  const chamadas = [];
  pagina.on('request', (r) => { if (r.url().includes('/api/')) chamadas.push(r.url()); });
  await pagina.reload();
  await pagina.locator('#tela-antiga').waitFor();
  assert.equal(await a.textoDe(pagina, '#antiga-mensagem'),
    'Esta tela é de uma sessão antiga da Zavudiv. Feche esta janela e abra a Zavudiv de novo.');
  await a.capturar(pagina, 'sessao-antiga');
  for (const outra of ['#tela-entrar', '#tela-principal', '#tela-carregando']) {
    assert.ok(!(await pagina.locator(outra).isVisible()), outra);
  }
  // Nothing keeps calling the program after the refusal.
  const feitas = chamadas.length;
  await a.esperar(1500);
  assert.equal(chamadas.length, feitas);
  await pagina.unroute(a.URL_APP);
});

test('a page from an earlier run that was signed in stops at the same message', async () => {
  await a.entrar(pagina);
  await pagina.locator('#tela-principal').waitFor();
  // The program behind the page changed: every call is now refused.
  await pagina.route('**/api/**', (rota) => rota.fulfill({
    status: 403,
    contentType: 'application/json',
    body: JSON.stringify({ error: 'Esta tela é de uma sessão antiga da Zavudiv. Feche esta janela e abra a Zavudiv de novo.' }),
  }));
  await pagina.click('#recarregar');
  await pagina.locator('#tela-antiga').waitFor();
  assert.ok(!(await pagina.locator('#tela-principal').isVisible()));
  await pagina.unroute('**/api/**');
});
