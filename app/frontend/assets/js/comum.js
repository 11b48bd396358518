// What every screen of the page shares: the state of this page, the texts
// used in more than one place and small helpers for the document.

export const MSG_ANTIGA = 'Esta tela é de uma sessão antiga da Zavudiv. Feche esta janela e abra a Zavudiv de novo.';
export const MSG_INESPERADO = 'Algo deu errado por aqui. Tente de novo.';
export const MSG_SEM_CONTATO = 'Sem contato com a Zavudiv. Ela pode ter sido fechada: abra a Zavudiv de novo.';
export const MSG_EM_ANDAMENTO = 'Ja existe uma instalacao em andamento.';
export const MSG_FUNCAO_AUSENTE = 'Esta função ainda não está disponível nesta versão da Zavudiv.';

// The web panel site's home page: the only address "/api/abrir-link" opens.
export const PAINEL = 'https://painel.zavudiv.app';
export const INTERVALO_PROGRESSO_MS = 500;
export const INTERVALO_ABERTOS_MS = 3000;
export const INTERVALO_RECONEXAO_MS = 2000;
const MB = 1048576;

export const $ = (id) => document.getElementById(id);

export const estado = {
  encerrada: false,          // the 403 screen is up: nothing runs any more
  sessao: null,
  apps: [],
  abertos: new Set(),
  progresso: null,           // the install record being followed, or null
  instalacaoInfo: { nome: '', atualizacao: false, versao: '', baixado: false },
  cancelando: false,         // a cancel was asked for the install being followed
  barraFechada: false,       // the downloads bar was put away for this record
  temporizadorProgresso: 0,
  temporizadorAbertos: 0,
  temporizadorSessao: 0,
  recentes: {},              // app id -> seconds since the epoch of its last opening
  espaco: {},                // app id -> room its install needs against the free room
  guardados: {},             // app id -> bytes kept by a paused download
  fonte: null,               // where the program got the library: {origem, desde}
  foraDaBiblioteca: [],      // installed apps the account no longer lists
  abertosAusente: false,     // this build has no launcher routes yet
  leituraSino: 0,            // numbers news reads so that only the last one sets the count
  leituraBiblioteca: 0,      // numbers library reads so that only the last one is shown
  secao: 'biblioteca',
  emailRedefinicao: '',
  pendentes: new Map(),      // "id\nacao" -> busy label of a card action under way
  focoCartao: null,          // the card button to give the focus back to
};

export function mostrarTela(id) {
  for (const tela of document.querySelectorAll('.tela')) tela.hidden = tela.id !== id;
}

export function mostrarErro(id, mensagem) {
  // The offline banner alone says that the program does not answer.
  if (mensagem === MSG_SEM_CONTATO) mensagem = '';
  const el = $(id);
  el.textContent = mensagem || '';
  el.hidden = !mensagem;
}

// Runs `tarefa` with the button showing that it works; a second click
// meanwhile does nothing, so a request is never sent twice.
export async function ocupado(botao, textoOcupado, tarefa) {
  if (botao.dataset.ocupado) return undefined;
  const original = [...botao.childNodes];
  const tinhaFoco = document.activeElement === botao;
  botao.dataset.ocupado = '1';
  botao.disabled = true;
  botao.setAttribute('aria-busy', 'true');
  botao.textContent = textoOcupado;
  try {
    return await tarefa();
  } finally {
    delete botao.dataset.ocupado;
    botao.disabled = false;
    botao.removeAttribute('aria-busy');
    botao.replaceChildren(...original);
    // A disabled button loses the focus; a keyboard user gets it back.
    if (tinhaFoco && botao.isConnected && !botao.hidden &&
        (document.activeElement === document.body || !document.activeElement)) botao.focus();
  }
}

export function numero(valor) {
  const n = typeof valor === 'string' ? Number(valor) : valor;
  return typeof n === 'number' && Number.isFinite(n) && n > 0 ? n : 0;
}

// Sizes in the units people read: KB below one megabyte, else MB.
export function tamanhoLegivel(bytes) {
  if (bytes < MB) return Math.max(bytes > 0 ? 1 : 0, Math.round(bytes / 1024)) + ' KB';
  const mb = bytes / MB;
  const casas = mb < 10 ? 1 : 0;
  return mb.toLocaleString('pt-BR', { minimumFractionDigits: casas, maximumFractionDigits: casas }) + ' MB';
}

// "1 de dezembro", with the year when it is not this one.
export function diaLegivel(data, agora = new Date()) {
  const opcoes = { day: 'numeric', month: 'long' };
  if (data.getFullYear() !== agora.getFullYear()) opcoes.year = 'numeric';
  return data.toLocaleDateString('pt-BR', opcoes);
}

// A plain e-mail address: something before and after one "@", a dot in the
// part after it, no spaces. The server has the last word; this only spares
// a round trip for what cannot be an address.
export function pareceEmail(valor) {
  return /^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$/.test(valor);
}

export function texto(valor) {
  return typeof valor === 'string' ? valor : (typeof valor === 'number' ? String(valor) : '');
}

// Versions compared as dotted numbers, so that "1.10.0" comes after
// "1.9.2"; a part that is not a number is compared as text, a missing part
// counts as 0 ("1.0" and "1.0.0" are the same). Null when either is empty.
export function compararVersoes(a, b) {
  const x = texto(a).trim();
  const y = texto(b).trim();
  if (!x || !y) return null;
  const px = x.split('.');
  const py = y.split('.');
  for (let i = 0; i < Math.max(px.length, py.length); i++) {
    const u = px[i] ?? '0';
    const v = py[i] ?? '0';
    const c = /^\d+$/.test(u) && /^\d+$/.test(v)
      ? Math.sign(Number(u) - Number(v))
      : Math.sign(u.localeCompare(v, 'en', { numeric: true }));
    if (c) return c;
  }
  return 0;
}

// An update the server offers that goes back to an older version than the
// one installed. It stays an update (the server wants that version), but
// the page says so and "Atualizar tudo" leaves it out.
export function voltaVersao(app) {
  return !!app && app.estado === 'atualizacao' && compararVersoes(app.versao, app.versao_instalada) < 0;
}

// Puts `mensagem` in `el` as text, with each size ("48 KB", "1.023 MB")
// kept whole on one line: a line never breaks between a number and its unit.
// The text itself is unchanged.
export function textoComTamanhos(el, mensagem) {
  const partes = [];
  let desde = 0;
  for (const m of String(mensagem).matchAll(/\d[\d.,]* (?:KB|MB|GB)/g)) {
    if (m.index > desde) partes.push(mensagem.slice(desde, m.index));
    const s = document.createElement('span');
    s.className = 'inteiro';
    s.textContent = m[0];
    partes.push(s);
    desde = m.index + m[0].length;
  }
  if (desde < mensagem.length) partes.push(mensagem.slice(desde));
  el.replaceChildren(...partes);
}

export function nomeDoApp(app) {
  return texto(app.nome) || texto(app.id) || 'Aplicativo';
}

export function appPorId(id) {
  return estado.apps.find((a) => a && a.id === id);
}

export function terminou(p) {
  return !p || p.concluido === true || p.cancelado === true || (p.erro !== null && p.erro !== undefined);
}

export function instalando() {
  return !!estado.progresso && !terminou(estado.progresso);
}

// Stops the polls of this page; the screen that comes next starts its own.
export function pararAcompanhamentos() {
  clearTimeout(estado.temporizadorProgresso);
  clearTimeout(estado.temporizadorAbertos);
  clearTimeout(estado.temporizadorSessao);
}
