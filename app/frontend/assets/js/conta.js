// The account screens: start-up, sign-in, sign-out and the password reset.

import { api } from './api.js';
import { recado, semRecado } from './avisos.js';
import { $, estado, mostrarErro, mostrarTela, numero, ocupado, pararAcompanhamentos, texto } from './comum.js';
import { acompanharAbertos, carregarBiblioteca } from './biblioteca.js';
import { desenharDownloads } from './downloads.js';
import { atualizarSino } from './loja.js';
import { irPara } from './secoes.js';

export async function iniciar() {
  mostrarTela('tela-carregando');
  mostrarErro('carregando-erro', '');
  $('carregando-tentar').hidden = true;
  try {
    aplicarSessao(await api('/api/sessao'));
  } catch (e) {
    if (e.status === 403) return;
    mostrarErro('carregando-erro', e.message);
    $('carregando-tentar').hidden = false;
    $('carregando-tentar').focus();
  }
}

export function aplicarSessao(sessao) {
  estado.sessao = sessao;
  $('rodape-versao').textContent = 'Zavudiv ' + texto(sessao.versao);
  $('rodape-modo').textContent = sessao.nativo ? 'Janela própria' : 'Aberta no navegador';
  $('pasta-atual').textContent = texto(sessao.pasta_apps);
  if (sessao.situacao === 'ativo') {
    mostrarPrincipal();
  } else {
    mostrarEntrar(texto(sessao.ultimo_email));
  }
}

export function mostrarEntrar(email, aviso) {
  pararAcompanhamentos();
  estado.apps = [];
  estado.progresso = null;
  desenharDownloads();
  semRecado();
  $('lista-apps').replaceChildren();
  $('entrar-email').value = email || '';
  $('entrar-senha').value = '';
  mostrarErro('entrar-erro', '');
  mostrarErro('entrar-aviso', aviso || '');
  mostrarTela('tela-entrar');
  (email ? $('entrar-senha') : $('entrar-email')).focus();
}

function mostrarPrincipal() {
  $('conta-email').textContent = texto(estado.sessao.email);
  mostrarTela('tela-principal');
  irPara('biblioteca');
  carregarBiblioteca();
  atualizarSino();
  acompanharAbertos();
}

async function entrar(evento) {
  evento.preventDefault();
  const email = $('entrar-email').value.trim();
  const senha = $('entrar-senha').value;
  mostrarErro('entrar-aviso', '');
  if (!email) {
    mostrarErro('entrar-erro', 'Informe o seu e-mail.');
    $('entrar-email').focus();
    return;
  }
  if (!senha) {
    mostrarErro('entrar-erro', 'Informe a sua senha.');
    $('entrar-senha').focus();
    return;
  }
  await ocupado($('entrar-botao'), 'Entrando…', async () => {
    try {
      await api('/api/entrar', { email, senha });
      $('entrar-senha').value = '';
      mostrarErro('entrar-erro', '');
      aplicarSessao(await api('/api/sessao'));
    } catch (e) {
      mostrarErro('entrar-erro', e.message);
      $('entrar-senha').focus();
      $('entrar-senha').select();
    }
  });
}

async function sair() {
  await ocupado($('sair'), 'Saindo…', async () => {
    try {
      await api('/api/sair', {});
      semRecado();
      aplicarSessao(await api('/api/sessao'));
    } catch (e) {
      recado(e.message, 'erro');
    }
  });
}

// ---------------------------------------------------------------- password reset

function mostrarEsqueci() {
  $('esqueci-email').value = $('entrar-email').value.trim();
  mostrarPassoCodigo();
  mostrarTela('tela-esqueci');
  $('esqueci-email').focus();
}

function mostrarPassoCodigo() {
  $('form-codigo').hidden = false;
  $('form-redefinir').hidden = true;
  mostrarErro('codigo-erro', '');
}

async function pedirCodigo(evento) {
  evento.preventDefault();
  const email = $('esqueci-email').value.trim();
  if (!email) {
    mostrarErro('codigo-erro', 'Informe o seu e-mail.');
    $('esqueci-email').focus();
    return;
  }
  await ocupado($('codigo-botao'), 'Enviando…', async () => {
    try {
      const r = await api('/api/esqueci', { email });
      estado.emailRedefinicao = email;
      const minutos = numero(r.minutos);
      $('redefinir-instrucao').textContent = 'Enviamos um código para ' + email + '.' +
        (minutos ? ' Ele vale por ' + minutos + (minutos === 1 ? ' minuto.' : ' minutos.') : '');
      $('redefinir-codigo').value = '';
      $('redefinir-senha').value = '';
      $('redefinir-confirmacao').value = '';
      mostrarErro('redefinir-erro', '');
      $('form-codigo').hidden = true;
      $('form-redefinir').hidden = false;
      $('redefinir-codigo').focus();
    } catch (e) {
      mostrarErro('codigo-erro', e.message);
      $('esqueci-email').focus();
    }
  });
}

async function redefinir(evento) {
  evento.preventDefault();
  const codigo = $('redefinir-codigo').value.trim();
  const senha = $('redefinir-senha').value;
  const confirmacao = $('redefinir-confirmacao').value;
  if (!codigo) {
    mostrarErro('redefinir-erro', 'Informe o código que chegou no seu e-mail.');
    $('redefinir-codigo').focus();
    return;
  }
  if (!senha) {
    mostrarErro('redefinir-erro', 'Informe a nova senha.');
    $('redefinir-senha').focus();
    return;
  }
  if (senha !== confirmacao) {
    mostrarErro('redefinir-erro', 'As duas senhas não são iguais.');
    $('redefinir-confirmacao').focus();
    return;
  }
  await ocupado($('redefinir-botao'), 'Trocando…', async () => {
    try {
      await api('/api/redefinir', { email: estado.emailRedefinicao, codigo, senha });
      $('redefinir-senha').value = '';
      $('redefinir-confirmacao').value = '';
      mostrarEntrar(estado.emailRedefinicao, 'Senha trocada. Entre com a nova senha.');
    } catch (e) {
      mostrarErro('redefinir-erro', e.message);
    }
  });
}

export function ligarConta() {
  $('form-entrar').addEventListener('submit', entrar);
  $('ir-esqueci').addEventListener('click', mostrarEsqueci);
  $('form-codigo').addEventListener('submit', pedirCodigo);
  $('form-redefinir').addEventListener('submit', redefinir);
  $('pedir-outro-codigo').addEventListener('click', () => {
    mostrarPassoCodigo();
    $('esqueci-email').focus();
  });
  $('voltar-entrar').addEventListener('click', () => {
    mostrarEntrar($('esqueci-email').value.trim() || $('entrar-email').value.trim());
  });
  $('sair').addEventListener('click', sair);
  $('carregando-tentar').addEventListener('click', iniciar);
}
