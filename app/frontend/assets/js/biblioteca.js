// The library: the account's apps as cards, the actions on them, and the
// apps that run. The library ("/api/biblioteca", which may wait for the
// account server) is only read on demand: at sign-in, after an action that
// changes it, and when the user asks for it; the running apps are polled on
// the light "/api/abertos".

import { api } from './api.js';
import { confirmar, recado } from './avisos.js';
import {
  $, estado, appPorId, diaLegivel, textoComTamanhos, voltaVersao, instalando, mostrarErro, nomeDoApp, numero, ocupado, tamanhoLegivel, terminou,
  texto, INTERVALO_ABERTOS_MS, MSG_INESPERADO,
} from './comum.js';
import {
  desenharDownloads, guardadoLegivel, pausadoDe, progressoDoCartao, rotuloDeParar, validadeLegivel,
} from './downloads.js';
import { fila, naFila, tirarDaFila } from './fila.js';
import {
  acompanharInstalacao, atualizarTudo, cancelarInstalacao, esquecerFalha, instalar, proximaDaFila,
} from './instalacao.js';
import { desenharContagemDeAbertos, iconeDoApp, linhasDeDetalhe, nomearBotoes } from './detalhes.js';
import { desenharFiltro, filtroAtivo, ligarFiltro, passaNoFiltro } from './filtro.js';
import { desenharFora, ligarFora } from './fora.js';
import { irPara } from './secoes.js';

// What an update will download, asked once per app and version: the library
// answer never waits for it, the button's label fills in when it comes.
const previas = new Map();  // app id -> { versao, baixar, total }
const previasPedidas = new Set();  // "id\nversao"

function previaDe(app) {
  const p = previas.get(app.id);
  return p && p.versao === JSON.stringify(app.versao ?? null) ? p : null;
}

async function pedirPrevia(app) {
  const chave = app.id + '\n' + JSON.stringify(app.versao ?? null);
  if (previasPedidas.has(chave)) return;
  previasPedidas.add(chave);
  try {
    const r = await api('/api/atualizacao/previa', { app_id: app.id });
    previas.set(app.id, { versao: JSON.stringify(r.versao ?? null), baixar: r.baixar, total: r.total });
    desenharBiblioteca();
  } catch (e) {
    // No figure: the button keeps its plain label.
  }
}

// An update to an older version says that it changes the version, not
// that it updates it.
function rotuloDeAtualizar(app) {
  return voltaVersao(app) ? 'Mudar para a ' + texto(app.versao) : 'Atualizar';
}

// What the update will download, beside its button once it is known.
function notaDaAtualizacao(app) {
  const p = previaDe(app);
  if (!p) {
    pedirPrevia(app);
    return '';
  }
  if (typeof p.baixar !== 'number' || typeof p.total !== 'number' || p.total <= 0) return '';
  return 'baixa ' + tamanhoLegivel(p.baixar) + ' de ' + tamanhoLegivel(p.total);
}

const SELOS = {
  disponivel: 'Disponível',
  instalado: 'Instalado',
  atualizacao: 'Atualização disponível',
  indisponivel: 'Indisponível',
};

// The note that the list shown is the last one the account server gave,
// kept on this computer, when the server could not be reached.
export function desenharFonte() {
  const fonte = estado.fonte;
  const nota = $('biblioteca-offline');
  let mensagem = '';
  if (fonte && fonte.origem === 'copia') {
    const desde = numero(fonte.desde);
    let quando = '';
    if (desde) {
      const data = new Date(desde * 1000);
      quando = ', de ' + diaLegivel(data) + ' às ' +
        data.toLocaleTimeString('pt-BR', { hour: '2-digit', minute: '2-digit' });
    }
    mensagem = 'Sem contato com o servidor da conta: mostrando a última lista' + quando +
      '. Ela pode estar desatualizada.';
  } else if (fonte && fonte.origem === 'local') {
    mensagem = 'Sem contato com o servidor da conta: mostrando o catálogo guardado neste computador.';
  }
  nota.textContent = mensagem;
  nota.hidden = !mensagem;
}

// `seguirFila`: false when the caller starts the next install of the queue
// itself, after it has said how the last one ended.
export async function carregarBiblioteca({ seguirFila = true } = {}) {
  const leitura = ++estado.leituraBiblioteca;
  if (!estado.apps.length) $('biblioteca-carregando').hidden = false;
  $('biblioteca-erro').hidden = true;
  // A slow account server: say what the page waits for.
  const demora = setTimeout(() => {
    if (leitura === estado.leituraBiblioteca) {
      $('biblioteca-carregando').textContent = 'Esperando o servidor da conta responder…';
    }
  }, 3000);
  try {
    const r = await api('/api/biblioteca');
    if (leitura !== estado.leituraBiblioteca) return;
    estado.apps = Array.isArray(r.apps) ? r.apps.filter((a) => a && typeof a === 'object') : [];
    estado.abertos = new Set(Array.isArray(r.abertos) ? r.abertos : []);
    estado.foraDaBiblioteca = Array.isArray(r.fora_da_biblioteca)
      ? r.fora_da_biblioteca.filter((a) => a && typeof a.id === 'string') : [];
    estado.recentes = r.recentes && typeof r.recentes === 'object' ? r.recentes : {};
    estado.espaco = r.espaco && typeof r.espaco === 'object' ? r.espaco : {};
    estado.guardados = r.downloads_guardados && typeof r.downloads_guardados === 'object' ? r.downloads_guardados : {};
    estado.fonte = r.fonte && typeof r.fonte === 'object' ? r.fonte : null;
    const p = r.instalando;
    // A record that is already over was shown when it ended; an unfinished
    // one (an install that went on while this page was away) is followed.
    if (p && !terminou(p) && !instalando()) acompanharInstalacao(p);
    desenharFonte();
    desenharBiblioteca();
    desenharDownloads();
    // The queue goes on where it stopped (a reload, a program started again).
    if (seguirFila && !instalando() && fila().length) proximaDaFila();
  } catch (e) {
    // No answer at all: the offline banner says so, and the library is read
    // again once the program answers.
    if (leitura !== estado.leituraBiblioteca || e.status === 403 || e.status === 0) return;
    mostrarErro('biblioteca-erro-texto', e.message);
    $('biblioteca-erro').hidden = false;
  } finally {
    clearTimeout(demora);
    if (leitura === estado.leituraBiblioteca) {
      $('biblioteca-carregando').hidden = true;
      $('biblioteca-carregando').textContent = 'Carregando a biblioteca…';
    }
  }
}

export function botao(rotulo, acao, classe, desativado, id) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'botao' + (classe ? ' ' + classe : '');
  b.textContent = rotulo;
  b.dataset.acao = acao;
  if (desativado) b.disabled = true;
  const pendente = id !== undefined && estado.pendentes.get(id + '\n' + acao);
  if (pendente) {
    b.textContent = pendente;
    b.disabled = true;
    b.setAttribute('aria-busy', 'true');
  }
  return b;
}

// Runs a card action once at a time: its button stays busy across the
// redraws that the polls make meanwhile (opening an app can take 25 s).
export async function acaoNoCartao(id, acao, textoOcupado, tarefa) {
  const chave = id + '\n' + acao;
  if (estado.pendentes.has(chave)) return;
  const b = document.activeElement;
  if (b && b.dataset && b.dataset.acao === acao) estado.focoCartao = { id, acao };
  estado.pendentes.set(chave, textoOcupado);
  desenharBiblioteca();
  try {
    await tarefa();
  } finally {
    estado.pendentes.delete(chave);
    desenharBiblioteca();
    estado.focoCartao = null;
  }
}

// The details under the name, as separate pieces: each one is kept whole on
// a line ("download de 23 MB" never splits), and the line breaks between
// them.
function partesDaVersao(app) {
  const partes = [];
  const pausado = pausadoDe(texto(app.id));
  if (pausado) {
    partes.push('Pausado');
    partes.push(guardadoLegivel(pausado));
    return partes;
  }
  const versao = texto(app.versao);
  const instalada = texto(app.versao_instalada);
  if (voltaVersao(app)) {
    // One sentence: the line breaks after its semicolon if it must.
    partes.push('O servidor oferece a versão ' + versao + ';');
    partes.push('você tem a ' + instalada);
  } else if (app.estado === 'atualizacao') {
    if (instalada) partes.push('Instalada: ' + instalada);
    if (versao) partes.push('Nova: ' + versao);
  } else if (app.estado === 'instalado') {
    // An installation found outside the program has no recorded version.
    if (instalada) partes.push('Versão ' + instalada);
    if (numero(app.tamanho_bytes)) partes.push('ocupa ' + tamanhoLegivel(numero(app.tamanho_bytes)));
  } else {
    if (versao) partes.push('Versão ' + versao);
  }
  if ((app.estado === 'disponivel' || app.estado === 'atualizacao') && numero(app.tamanho_download)) {
    partes.push('download de ' + tamanhoLegivel(numero(app.tamanho_download)));
  }
  return partes;
}

function linhaVersao(partes) {
  const p = document.createElement('p');
  p.className = 'app-versao';
  partes.forEach((parte, i) => {
    if (i) p.append(partes[i - 1].endsWith(';') ? ' ' : ' · ');
    const s = document.createElement('span');
    s.className = 'inteiro';
    s.textContent = parte;
    p.append(s);
  });
  return p;
}

// The failed install of this app, if its message is still shown.
function falhaDe(id) {
  const p = estado.progresso;
  if (!p || p.app_id !== id || p.erro === null || p.erro === undefined) return '';
  return texto(p.erro) || MSG_INESPERADO;
}

function cartao(app) {
  const id = texto(app.id);
  const nome = nomeDoApp(app);
  const aberto = estado.abertos.has(id);
  const esteInstala = instalando() && estado.progresso.app_id === id;
  const outroInstala = instalando() && !esteInstala;
  const instaladoAqui = app.estado === 'instalado' || app.estado === 'atualizacao';
  const falha = falhaDe(id);

  const li = document.createElement('li');
  li.className = 'app app-' + texto(app.estado);
  li.dataset.appId = id;
  li.dataset.estado = texto(app.estado);

  const cabeca = document.createElement('div');
  cabeca.className = 'app-cabeca';
  const h = document.createElement('h2');
  h.className = 'app-nome';
  h.textContent = nome;
  cabeca.append(iconeDoApp(app, nome), h);
  const selos = document.createElement('div');
  selos.className = 'selos';
  const selo = document.createElement('span');
  selo.className = 'selo selo-' + texto(app.estado);
  const posicao = naFila(id);
  const pausado = !esteInstala && posicao < 0 ? pausadoDe(id) : null;
  if (esteInstala) selo.textContent = app.estado === 'atualizacao' ? 'Atualizando…' : 'Instalando…';
  else if (posicao >= 0) selo.textContent = 'Na fila';
  else if (pausado) selo.textContent = 'Pausado';
  else if (voltaVersao(app)) selo.textContent = 'Outra versão disponível';
  else selo.textContent = SELOS[app.estado] || texto(app.estado);
  if (posicao >= 0) selo.classList.add('selo-fila');
  if (pausado) selo.classList.add('selo-pausado');
  selos.append(selo);
  if (aberto) {
    const s = document.createElement('span');
    s.className = 'selo selo-aberto';
    s.textContent = 'Aberto';
    selos.append(s);
  }
  cabeca.append(selos);
  li.append(cabeca);

  const descricao = texto(app.descricao);
  if (descricao) {
    const p = document.createElement('p');
    p.className = 'app-descricao';
    p.textContent = descricao;
    li.append(p);
  }
  // While this app installs, its progress takes the place of the details
  // line, so that the card keeps its size.
  if (esteInstala) {
    li.append(progressoDoCartao(estado.progresso));
  } else {
    const partes = partesDaVersao(app);
    if (partes.length) li.append(linhaVersao(partes));
  }
  if (falha) {
    const caixa = document.createElement('div');
    caixa.className = 'app-falha';
    const p = document.createElement('p');
    p.textContent = falha;
    const fechar = document.createElement('button');
    fechar.type = 'button';
    fechar.className = 'botao-fechar';
    fechar.dataset.acao = 'esquecer-falha';
    fechar.setAttribute('aria-label', 'Fechar aviso');
    fechar.textContent = '×';
    caixa.append(p, fechar);
    li.append(caixa);
  }
  if (pausado) {
    const p = document.createElement('p');
    p.className = 'app-guardado';
    p.textContent = validadeLegivel(pausado);
    li.append(p);
  }
  if (!esteInstala) li.append(...linhasDeDetalhe(app));
  if (app.estado === 'indisponivel') {
    const p = document.createElement('p');
    p.className = 'app-motivo';
    p.textContent = texto(app.indisponivel_motivo) || 'Este aplicativo ainda não está disponível.';
    li.append(p);
  } else if (texto(app.indisponivel_motivo) && app.estado === 'disponivel') {
    // An app listed as available whose package source the program does not
    // know: its install will fail with this reason, so say it up front.
    const p = document.createElement('p');
    p.className = 'app-motivo';
    p.textContent = texto(app.indisponivel_motivo);
    li.append(p);
  }
  if (app.externo === true) {
    const p = document.createElement('p');
    p.className = 'app-externo';
    p.textContent = 'Instalado por fora da Zavudiv: para remover, use o painel de aplicativos do sistema.';
    li.append(p);
  }

  // Two rows of actions: what the user does with the app, and below it the
  // folder and, set apart at the far end, the removal. Buttons only join
  // the end of the first row, so none moves when one comes or goes.
  const principais = document.createElement('div');
  principais.className = 'app-acoes-linha';
  // An update's button has a row of its own above the app's, with what it
  // will download beside it once that is known: on one row with "Abrir" and
  // "Fechar" it would push them out of the card.
  const primeira = document.createElement('div');
  primeira.className = 'app-acoes-linha';
  const instalavel = app.estado === 'disponivel' || app.estado === 'atualizacao';
  const linhaDaAcao = app.estado === 'atualizacao' ? primeira : principais;
  if (instalavel) {
    const acao = app.estado === 'atualizacao' ? 'atualizar' : 'instalar';
    if (esteInstala) {
      const parar = rotuloDeParar(estado.progresso, estado.instalacaoInfo);
      linhaDaAcao.append(botao(parar, 'cancelar', '', estado.cancelando || estado.progresso.etapa === 'conectando', id));
    } else if (posicao >= 0) {
      linhaDaAcao.append(botao('Tirar da fila', 'tirar-da-fila', '', false, id));
    } else {
      // While another install runs, the button puts this one in the queue.
      let rotulo = acao === 'atualizar' ? rotuloDeAtualizar(app) : 'Instalar';
      if (pausado) rotulo = 'Continuar';
      if (falha) rotulo = 'Tentar de novo';
      linhaDaAcao.append(botao(rotulo, acao, 'botao-principal', false, id));
      const nota = acao === 'atualizar' && !pausado && !falha ? notaDaAtualizacao(app) : '';
      if (nota) {
        const s = document.createElement('span');
        s.className = 'app-acao-nota';
        textoComTamanhos(s, nota);
        linhaDaAcao.append(s);
      }
    }
  }
  if (instaladoAqui) {
    principais.append(botao('Abrir', 'abrir', app.estado === 'instalado' ? 'botao-principal' : '', esteInstala, id));
    if (aberto || estado.pendentes.has(id + '\nfechar')) principais.append(botao('Fechar', 'fechar', '', esteInstala, id));
  }
  const outras = document.createElement('div');
  outras.className = 'app-acoes-linha';
  if (instaladoAqui) {
    outras.append(botao('Pasta', 'pasta', 'botao-discreto', false, id));
    if (app.externo !== true) {
      outras.append(botao('Remover', 'remover', 'botao-discreto botao-perigo-texto botao-afastado', esteInstala, id));
    }
  }
  // The check of the app's files on a row of its own: the rows above are
  // full at the card's width, and their buttons never wrap.
  const conferencia = document.createElement('div');
  conferencia.className = 'app-acoes-linha';
  if (instaladoAqui && app.externo !== true) {
    conferencia.append(botao('Verificar arquivos', 'verificar', 'botao-discreto', esteInstala, id));
  }
  const linhas = [primeira, principais, outras, conferencia].filter((linha) => linha.childElementCount);
  if (linhas.length) {
    const acoes = document.createElement('div');
    acoes.className = 'app-acoes';
    acoes.append(...linhas);
    nomearBotoes(acoes, nome);
    li.append(acoes);
  }
  if (outroInstala && instalavel && posicao < 0) {
    li.title = 'Uma instalação de cada vez: esta entra na fila e começa quando a atual terminar.';
  }
  return li;
}

export function desenharBiblioteca() {
  const lista = $('lista-apps');
  // Keep the keyboard focus on the same button across a redraw.
  const focado = document.activeElement;
  let foco = null;
  if (focado && lista.contains(focado) && focado.dataset.acao) {
    foco = { id: focado.closest('.app').dataset.appId, acao: focado.dataset.acao };
  }
  const visiveis = estado.apps.filter(passaNoFiltro);
  lista.replaceChildren(...visiveis.map(cartao));
  // Empty only when nothing at all is installed or listed: apps kept outside
  // the account still show in their own section.
  $('biblioteca-vazia').hidden = estado.apps.length > 0 || estado.foraDaBiblioteca.length > 0;
  $('filtro-vazio').hidden = !(estado.apps.length > 0 && visiveis.length === 0 && filtroAtivo());
  desenharFiltro();
  desenharFora();
  desenharContagemDeAbertos();
  // "Atualizar tudo" while an update waits to be made.
  const atualizacoes = estado.apps.filter((a) => a && a.estado === 'atualizacao' && !voltaVersao(a) &&
    naFila(texto(a.id)) < 0 && !(instalando() && estado.progresso.app_id === a.id));
  $('atualizar-tudo').hidden = atualizacoes.length === 0;
  if (!foco && estado.focoCartao && (!focado || focado === document.body)) foco = estado.focoCartao;
  if (foco) {
    const item = [...lista.children].find((li) => li.dataset.appId === foco.id);
    const alvo = item && (item.querySelector(`[data-acao="${foco.acao}"]`) || item.querySelector('button:not([disabled])'));
    if (alvo && !alvo.disabled) alvo.focus();
  }
}

async function acaoDoCartao(evento) {
  const b = evento.target.closest('button[data-acao]');
  if (!b || b.disabled) return;
  const id = b.closest('.app').dataset.appId;
  const app = appPorId(id);
  if (!app) return;
  const nome = nomeDoApp(app);
  switch (b.dataset.acao) {
    case 'instalar':
    case 'atualizar':
      return instalar(app, b.dataset.acao);
    case 'abrir':
      return acaoNoCartao(id, 'abrir', 'Abrindo…', async () => {
        try {
          await api('/api/abrir', { app_id: id });
          estado.abertos.add(id);
          desenharBiblioteca();
          atualizarAbertos();
        } catch (e) {
          recado(e.message, 'erro');
        }
      });
    case 'fechar':
      return acaoNoCartao(id, 'fechar', 'Fechando…', async () => {
        try {
          await api('/api/fechar', { app_id: id });
          await atualizarAbertos();
        } catch (e) {
          recado(e.message, 'erro');
        }
      });
    case 'pasta':
      return acaoNoCartao(id, 'pasta', 'Abrindo…', async () => {
        try {
          await api('/api/abrir-pasta', { app_id: id });
        } catch (e) {
          recado(e.message, 'erro');
        }
      });
    case 'verificar':
      return verificarArquivos(app, nome);
    case 'cancelar':
      return cancelarInstalacao();
    case 'tirar-da-fila':
      tirarDaFila(id);
      return undefined;
    case 'esquecer-falha':
      return esquecerFalha();
    case 'remover': {
      // A running app is closed first: its files cannot go while it uses
      // them, and the user is told so before saying yes.
      const rodando = estado.abertos.has(id);
      const sim = await confirmar('Remover ' + nome + '?',
        (rodando ? 'O aplicativo ' + nome + ' está aberto e será fechado antes da remoção. ' : '') +
        'Os arquivos de ' + nome + ' serão apagados deste computador. Você pode instalar de novo quando quiser.',
        rodando ? 'Fechar e remover' : 'Remover');
      if (!sim) {
        const atual = [...$('lista-apps').querySelectorAll('button[data-acao="remover"]')]
          .find((x) => x.closest('.app').dataset.appId === id);
        if (atual) atual.focus();
        return undefined;
      }
      return acaoNoCartao(id, 'remover', 'Removendo…', async () => {
        try {
          if (rodando || estado.abertos.has(id)) await api('/api/fechar', { app_id: id });
          await api('/api/desinstalar', { app_id: id });
          recado('O aplicativo ' + nome + ' foi removido.', 'ok');
          await carregarBiblioteca();
          atualizarAbertos();
        } catch (e) {
          recado(e.message, 'erro');
        }
      });
    }
    default:
      return undefined;
  }
}

function listaCurta(nomes) {
  const mostrar = nomes.slice(0, 5).join(', ');
  return nomes.length > 5 ? mostrar + ' e mais ' + (nomes.length - 5) : mostrar;
}

// Compares the app's files with its package; when something is missing or
// changed, offers to fetch just that. Files the app wrote itself are kept
// and only mentioned.
async function verificarArquivos(app, nome) {
  const id = app.id;
  let r = null;
  await acaoNoCartao(id, 'verificar', 'Verificando…', async () => {
    try {
      r = await api('/api/verificar', { app_id: id });
    } catch (e) {
      recado(e.message, 'erro');
    }
  });
  if (!r) return;
  const faltando = Array.isArray(r.faltando) ? r.faltando : [];
  const alterados = Array.isArray(r.alterados) ? r.alterados : [];
  const extras = Array.isArray(r.extras) ? r.extras : [];
  const proprios = extras.length
    ? ' ' + extras.length + (extras.length === 1 ? ' arquivo criado pelo próprio aplicativo fica como está.'
      : ' arquivos criados pelo próprio aplicativo ficam como estão.')
    : '';
  if (r.integro) {
    recado('Os ' + numero(r.arquivos) + ' arquivos de ' + nome + ' estão íntegros.' + proprios, 'ok');
    return;
  }
  const partes = [];
  if (faltando.length) partes.push('Faltando: ' + listaCurta(faltando) + '.');
  if (alterados.length) partes.push('Alterados: ' + listaCurta(alterados) + '.');
  const sim = await confirmar('Reparar ' + nome + '?',
    partes.join(' ') + ' O reparo baixa só esses arquivos (' + tamanhoLegivel(numero(r.baixar)) + ').' + proprios,
    'Reparar');
  if (!sim) return;
  if (instalando()) {
    recado('Espere a instalação atual terminar para reparar ' + nome + '.', 'erro');
    return;
  }
  await acaoNoCartao(id, 'verificar', 'Reparando…', async () => {
    try {
      if (estado.abertos.has(id)) await api('/api/fechar', { app_id: id });
      const resposta = await api('/api/reparar', { app_id: id });
      acompanharInstalacao(resposta.progresso, { reparo: true });
    } catch (e) {
      recado(e.message, 'erro');
    }
  });
}

export function acompanharAbertos() {
  clearTimeout(estado.temporizadorAbertos);
  if (estado.abertosAusente || estado.encerrada) return;
  estado.temporizadorAbertos = setTimeout(async () => {
    if (!document.hidden) await atualizarAbertos();
    if ($('tela-principal').hidden) return;
    acompanharAbertos();
  }, INTERVALO_ABERTOS_MS);
}

export async function atualizarAbertos() {
  if (estado.abertosAusente) return;
  try {
    const r = await api('/api/abertos');
    const novos = new Set(Array.isArray(r.abertos) ? r.abertos : []);
    const mudou = novos.size !== estado.abertos.size || [...novos].some((id) => !estado.abertos.has(id));
    estado.abertos = novos;
    if (mudou) desenharBiblioteca();
  } catch (e) {
    if (e.status === 404) {
      estado.abertosAusente = true;
      clearTimeout(estado.temporizadorAbertos);
    }
  }
}

export function ligarBiblioteca() {
  $('recarregar').addEventListener('click', () => ocupado($('recarregar'), 'Consultando a conta…', () => carregarBiblioteca()));
  $('atualizar-tudo').addEventListener('click', atualizarTudo);
  $('biblioteca-tentar').addEventListener('click', () => carregarBiblioteca());
  $('lista-apps').addEventListener('click', acaoDoCartao);
  ligarFiltro(desenharBiblioteca);
  ligarFora(carregarBiblioteca);
  $('vazia-ir-loja').addEventListener('click', () => irPara('loja', true));
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden && !$('tela-principal').hidden) atualizarAbertos();
  });
}
