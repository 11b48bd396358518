// The account screens: start-up, sign-in, sign-out and the password reset.

import { api } from './api.js';
import { recado, semRecado } from './avisos.js';
import {
  $, estado, mostrarErro, mostrarTela, numero, ocupado, pararAcompanhamentos, pareceEmail, texto,
} from './comum.js';
import { acompanharAbertos, carregarBiblioteca } from './biblioteca.js';
import { desenharDownloads } from './downloads.js';
import { atualizarSino } from './loja.js';
import { esquecerSecao, irPara, secaoGuardada } from './secoes.js';
import { vigiarSessao } from './sessao.js';
import { limparFiltro } from './filtro.js';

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
  // The video service could not take its port from another account's program.
  const videos = sessao.servico_de_videos;
  mostrarErro('aviso-videos', videos && videos.aviso ? texto(videos.aviso) : '');
  // yt-dlp, which downloads the panel's videos, is missing: the message names
  // it and where to put it.
  mostrarErro('aviso-ytdlp', videos && videos.aviso_ytdlp ? texto(videos.aviso_ytdlp) : '');
  if (sessao.situacao === 'ativo') {
    mostrarPrincipal();
  } else {
    mostrarEntrar(texto(sessao.ultimo_email));
  }
}

export function mostrarEntrar(email, aviso) {
  pararAcompanhamentos();
  // The next sign-in starts in the library.
  esquecerSecao();
  estado.apps = [];
  estado.foraDaBiblioteca = [];
  estado.recentes = {};
  estado.espaco = {};
  estado.guardados = {};
  estado.fonte = null;
  estado.abertos = new Set();
  estado.progresso = null;
  desenharDownloads();
  semRecado();
  $('lista-apps').replaceChildren();
  $('lista-fora').replaceChildren();
  $('fora').hidden = true;
  $('contagem-abertos').hidden = true;
  limparFiltro();
  $('entrar-email').value = email || '';
  $('entrar-senha').value = '';
  limparErroDeEntrada();
  mostrarSenha(false);
  mostrarErro('entrar-aviso', aviso || '');
  mostrarTela('tela-entrar');
  (email ? $('entrar-senha') : $('entrar-email')).focus();
}

function mostrarPrincipal() {
  $('conta-email').textContent = texto(estado.sessao.email);
  // The header may cut a long address; the whole of it shows on hover.
  $('conta-email').title = texto(estado.sessao.email);
  mostrarTela('tela-principal');
  // The user now works in the library (or, after a reload, in the section
  // that was open): the focus goes there, not to the body.
  irPara(secaoGuardada(), true);
  carregarBiblioteca();
  atualizarSino();
  acompanharAbertos();
  vigiarSessao();
}

const MINIMO_DE_SENHA = 6;
const MSG_EMAIL_INVALIDO = 'Esse e-mail não parece completo. Confira, por exemplo: nome@exemplo.com.';
const MSG_SENHA_CURTA = 'A senha precisa ter pelo menos ' + MINIMO_DE_SENHA + ' caracteres.';

// A sign-in error names the field it is about, for screen readers too; the
// rule of the password stays tied to its field.
function erroDeEntrada(campo, mensagem) {
  limparErroDeEntrada();
  mostrarErro('entrar-erro', mensagem);
  if (campo) {
    campo.setAttribute('aria-invalid', 'true');
    campo.setAttribute('aria-describedby', [campo.dataset.descricao, 'entrar-erro'].filter(Boolean).join(' '));
    campo.focus();
  }
}

function limparErroDeEntrada() {
  mostrarErro('entrar-erro', '');
  for (const campo of [$('entrar-email'), $('entrar-senha')]) {
    campo.removeAttribute('aria-invalid');
    if (campo.dataset.descricao) campo.setAttribute('aria-describedby', campo.dataset.descricao);
    else campo.removeAttribute('aria-describedby');
  }
}

function mostrarSenha(mostrar) {
  $('entrar-senha').type = mostrar ? 'text' : 'password';
  $('entrar-mostrar-senha').textContent = mostrar ? 'Ocultar' : 'Mostrar';
}

async function entrar(evento) {
  evento.preventDefault();
  const email = $('entrar-email').value.trim();
  const senha = $('entrar-senha').value;
  // A new attempt starts clean: an error of the last one would read as this one's.
  mostrarErro('entrar-aviso', '');
  limparErroDeEntrada();
  if (!email) {
    erroDeEntrada($('entrar-email'), 'Informe o seu e-mail.');
    return;
  }
  if (!pareceEmail(email)) {
    erroDeEntrada($('entrar-email'), MSG_EMAIL_INVALIDO);
    return;
  }
  if (!senha) {
    erroDeEntrada($('entrar-senha'), 'Informe a sua senha.');
    return;
  }
  if ([...senha].length < MINIMO_DE_SENHA) {
    erroDeEntrada($('entrar-senha'), MSG_SENHA_CURTA);
    return;
  }
  await ocupado($('entrar-botao'), 'Entrando…', async () => {
    try {
      await api('/api/entrar', { email, senha });
      $('entrar-senha').value = '';
      mostrarSenha(false);
      limparErroDeEntrada();
      aplicarSessao(await api('/api/sessao'));
    } catch (e) {
      if (e.status === 403) return;
      erroDeEntrada($('entrar-senha'), e.message);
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
  if (!pareceEmail(email)) {
    mostrarErro('codigo-erro', MSG_EMAIL_INVALIDO);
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
  if ([...senha].length < MINIMO_DE_SENHA) {
    mostrarErro('redefinir-erro', MSG_SENHA_CURTA);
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
  $('entrar-mostrar-senha').addEventListener('click', () => {
    mostrarSenha($('entrar-senha').type === 'password');
    $('entrar-senha').focus();
  });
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
