'use strict';
// Every call to the local API carries the token this page was served with.
const TOKEN = window.ZAVUDIV_TOKEN || document.querySelector('meta[name="zavudiv-token"]').content;

async function api(caminho, corpo) {
  const opcoes = { headers: { 'X-Zavudiv-Token': TOKEN } };
  if (corpo !== undefined) {
    opcoes.method = 'POST';
    opcoes.headers['Content-Type'] = 'application/json';
    opcoes.body = JSON.stringify(corpo);
  }
  const resposta = await fetch(caminho, opcoes);
  let dados = {};
  try { dados = await resposta.json(); } catch (_) { /* not JSON: handled below */ }
  if (resposta.status === 403) {
    throw new Error(dados.error || 'Esta tela é de uma sessão antiga da Zavudiv. Feche esta janela e abra a Zavudiv de novo.');
  }
  if (!resposta.ok) throw new Error(dados.error || 'Algo deu errado por aqui. Tente de novo.');
  return dados;
}

function mostrarErro(mensagem) {
  const el = document.getElementById('erro');
  el.textContent = mensagem;
  el.hidden = !mensagem;
}

async function carregarSessao() {
  const estado = document.getElementById('estado');
  try {
    const s = await api('/api/sessao');
    document.getElementById('versao').textContent = 'versão ' + s.versao;
    estado.textContent = s.situacao === 'ativo'
      ? 'Conectado.'
      : 'Entre com a sua conta para ver os seus aplicativos.';
    mostrarErro('');
  } catch (e) {
    estado.textContent = '';
    mostrarErro(e.message);
  }
}

carregarSessao();
