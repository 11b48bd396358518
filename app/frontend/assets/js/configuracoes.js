// The settings tab: where the apps live, moving them elsewhere, and the cap
// on the download rate.

import { api } from './api.js';
import { confirmar } from './avisos.js';
import { $, estado, mostrarErro, numero, ocupado, tamanhoLegivel, texto } from './comum.js';
import { carregarBiblioteca } from './biblioteca.js';

const GB = 1073741824;

function espacoLegivel(bytes) {
  if (bytes < GB) return tamanhoLegivel(bytes);
  const gb = bytes / GB;
  return gb.toLocaleString('pt-BR', { minimumFractionDigits: gb < 10 ? 1 : 0, maximumFractionDigits: gb < 10 ? 1 : 0 }) + ' GB';
}

// What the program says the move would do, put in words for the question
// asked before it starts.
function textoDaPrevia(r) {
  const quantos = numero(r.quantos);
  const livre = typeof r.livre === 'number' && r.livre >= 0 ? r.livre : null;
  const oQue = quantos === 0
    ? 'Nenhum aplicativo precisa ser movido.'
    : (quantos === 1 ? '1 aplicativo' : quantos + ' aplicativos') + ' (' + tamanhoLegivel(numero(r.tamanho)) +
      ') ' + (quantos === 1 ? 'será movido' : 'serão movidos') + ' para ' + texto(r.pasta_apps) + '.';
  const falta = livre !== null && numero(r.tamanho) > livre;
  return oQue + (livre !== null ? ' Há ' + espacoLegivel(livre) + ' livres nesse disco.' : '') +
    (falta ? ' Não há espaço para todos eles.' : '') +
    ' Os aplicativos abertos por um navegador serão fechados durante a mudança.';
}

export function mostrarConfiguracoes() {
  $('pasta-atual').textContent = texto(estado.sessao && estado.sessao.pasta_apps);
  mostrarErro('pasta-erro', '');
  mostrarErro('limite-erro', '');
  mostrarErro('limite-resultado', '');
  lerLimite();
}

function textoDoLimite(kbps) {
  return kbps > 0 ? 'Downloads limitados a ' + kbps.toLocaleString('pt-BR') + ' KB/s.' : 'Downloads sem limite de velocidade.';
}

// The cap in force, as the program holds it.
async function lerLimite() {
  try {
    const r = await api('/api/limite-download', {});
    $('limite-kbps').value = String(numero(r.limite_download_kbps));
  } catch (e) {
    mostrarErro('limite-erro', e.message);
  }
}

async function salvarLimite(evento) {
  evento.preventDefault();
  mostrarErro('limite-erro', '');
  mostrarErro('limite-resultado', '');
  const bruto = $('limite-kbps').value.trim();
  // Only a whole number goes; the program checks it again.
  if (!/^\d+$/.test(bruto)) {
    mostrarErro('limite-erro', 'Informe o limite em KB/s com um número inteiro (0 = sem limite).');
    $('limite-kbps').focus();
    return;
  }
  await ocupado($('limite-botao'), 'Salvando…', async () => {
    try {
      const r = await api('/api/limite-download', { kbps: Number(bruto) });
      const kbps = numero(r.limite_download_kbps);
      $('limite-kbps').value = String(kbps);
      mostrarErro('limite-resultado', textoDoLimite(kbps));
    } catch (e) {
      mostrarErro('limite-erro', e.message);
      $('limite-kbps').focus();
    }
  });
}

async function moverPasta(evento) {
  evento.preventDefault();
  const pasta = $('pasta-nova').value;
  mostrarErro('pasta-erro', '');
  mostrarErro('pasta-resultado', '');
  // First what would happen, and a question; nothing moves before a yes.
  let previa;
  await ocupado($('pasta-botao'), 'Conferindo…', async () => {
    try {
      previa = await api('/api/pasta-apps/previa', { pasta });
    } catch (e) {
      mostrarErro('pasta-erro', e.message);
      $('pasta-nova').focus();
    }
  });
  if (!previa) return;
  $('pasta-destino').textContent = 'Os aplicativos vão ficar em ' + texto(previa.pasta_apps) + '.';
  $('pasta-destino').hidden = false;
  const sim = await confirmar('Mover os aplicativos?', textoDaPrevia(previa), 'Mover', false);
  if (!sim) {
    $('pasta-nova').focus();
    return;
  }
  await ocupado($('pasta-botao'), 'Movendo…', async () => {
    $('pasta-nova').readOnly = true;
    try {
      const r = await api('/api/pasta-apps', { pasta });
      const movidos = numero(r.movidos);
      const quantos = movidos === 0
        ? 'Nenhum aplicativo precisou ser movido.'
        : movidos === 1 ? '1 aplicativo movido.' : movidos + ' aplicativos movidos.';
      // The apps folder now in use, as the program answers it: the same
      // text in the result and in the folder shown, so the two never
      // disagree (older programs answered only the chosen root).
      const emUso = texto(r.pasta_apps || r.pasta);
      $('pasta-atual').textContent = emUso;
      if (estado.sessao) estado.sessao.pasta_apps = emUso;
      mostrarErro('pasta-resultado', 'Pronto: os aplicativos agora ficam em ' + emUso + '. ' + quantos);
      $('pasta-nova').value = '';
      $('pasta-destino').hidden = true;
      carregarBiblioteca();
    } catch (e) {
      mostrarErro('pasta-erro', e.message);
      $('pasta-nova').focus();
    } finally {
      $('pasta-nova').readOnly = false;
    }
  });
}

// The folder the apps would end in, said while the path is typed: the
// program keeps them in an "apps" folder inside the one chosen.
function mostrarDestino() {
  const pasta = $('pasta-nova').value.trim().replace(/[\\/]+$/, '');
  const separador = /^[A-Za-z]:|\\/.test(pasta) && !pasta.includes('/') ? '\\' : '/';
  $('pasta-destino').textContent = pasta ? 'Os aplicativos vão ficar em ' + pasta + separador + 'apps.' : '';
  $('pasta-destino').hidden = !pasta;
}

export function ligarConfiguracoes() {
  $('form-pasta').addEventListener('submit', moverPasta);
  $('form-limite').addEventListener('submit', salvarLimite);
  $('pasta-nova').addEventListener('input', mostrarDestino);
  const windows = /Windows/i.test(navigator.userAgent);
  $('pasta-nova').placeholder = windows ? 'Por exemplo D:\\Zavudiv' : 'Por exemplo /mnt/dados/Zavudiv';
}
