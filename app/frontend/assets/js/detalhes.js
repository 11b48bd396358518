// What a card shows beyond its state: the app's icon, when it was last
// opened, and the room its install needs against the free room of the disk;
// and the count of running apps in the header.

import { $, estado, numero, tamanhoLegivel, texto } from './comum.js';

const GB = 1073741824;

// Free room runs to many gigabytes: those read better than thousands of MB.
function espacoLegivel(bytes) {
  if (bytes < GB) return tamanhoLegivel(bytes);
  const gb = bytes / GB;
  return gb.toLocaleString('pt-BR', { minimumFractionDigits: gb < 10 ? 1 : 0, maximumFractionDigits: gb < 10 ? 1 : 0 }) + ' GB';
}

// Addresses an icon may come from: the page's rules allow pictures from the
// web and pictures carried in the address itself, nothing that runs.
function enderecoDeIcone(valor) {
  const endereco = texto(valor).trim();
  return /^(https?:|data:image\/)/i.test(endereco) ? endereco : '';
}

// The icon, or the app's initial on a coloured square when it has none or
// the picture does not load; decorative, since the name follows it.
export function iconeDoApp(app, nome) {
  const caixa = document.createElement('span');
  caixa.className = 'app-icone';
  caixa.setAttribute('aria-hidden', 'true');
  const inicial = () => {
    caixa.replaceChildren();
    caixa.classList.add('app-icone-letra');
    caixa.textContent = ([...nome.trim()][0] || '?').toLocaleUpperCase('pt-BR');
  };
  const endereco = enderecoDeIcone(app.icone);
  if (!endereco) {
    inicial();
    return caixa;
  }
  const img = document.createElement('img');
  img.alt = '';
  img.width = 40;
  img.height = 40;
  img.decoding = 'async';
  img.referrerPolicy = 'no-referrer';
  img.addEventListener('error', inicial, { once: true });
  img.src = endereco;
  caixa.append(img);
  return caixa;
}

function mesmoDia(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// "hoje às 14:05", "ontem às 09:12", "3 de dezembro", "3 de dezembro de 2025".
export function quandoFoi(segundos, agora = new Date()) {
  const data = new Date(segundos * 1000);
  const hora = data.toLocaleTimeString('pt-BR', { hour: '2-digit', minute: '2-digit' });
  if (mesmoDia(data, agora)) return 'hoje às ' + hora;
  const ontem = new Date(agora);
  ontem.setDate(agora.getDate() - 1);
  if (mesmoDia(data, ontem)) return 'ontem às ' + hora;
  const opcoes = { day: 'numeric', month: 'long' };
  if (data.getFullYear() !== agora.getFullYear()) opcoes.year = 'numeric';
  return data.toLocaleDateString('pt-BR', opcoes);
}

// The extra lines of a card, in the order they are read.
export function linhasDeDetalhe(app) {
  const linhas = [];
  const id = texto(app.id);
  const instalado = app.estado === 'instalado' || app.estado === 'atualizacao';
  const aberto = numero((estado.recentes || {})[id]);
  if (instalado && aberto) {
    const p = document.createElement('p');
    p.className = 'app-aberto-em';
    p.textContent = 'Aberto pela última vez ' + quandoFoi(aberto);
    linhas.push(p);
  }
  const espaco = (estado.espaco || {})[id];
  if ((app.estado === 'disponivel' || app.estado === 'atualizacao') && espaco && typeof espaco === 'object') {
    const necessario = numero(espaco.necessario);
    const livre = typeof espaco.livre === 'number' && espaco.livre >= 0 ? espaco.livre : null;
    // What the app itself takes, and apart from it the room the program
    // keeps free (older programs sent only the sum).
    const proprio = numero(espaco.app);
    const margem = numero(espaco.margem);
    const separados = proprio > 0 && margem > 0;
    if (necessario && livre !== null) {
      const p = document.createElement('p');
      p.className = 'app-espaco' + (espaco.suficiente === false ? ' app-espaco-falta' : '');
      if (espaco.suficiente === false) {
        p.textContent = 'Falta espaço: ' + (separados
          ? 'o aplicativo precisa de ' + espacoLegivel(proprio) + ', mais ' + espacoLegivel(margem) +
            ' que a Zavudiv mantém livres, e há '
          : 'a instalação precisa de ' + espacoLegivel(necessario) + ' e há ') +
          espacoLegivel(livre) + ' livres em ' + texto(espaco.pasta) + '.';
      } else if (separados) {
        const precisa = document.createElement('span');
        precisa.className = 'inteiro';
        precisa.textContent = 'Precisa de ' + espacoLegivel(proprio);
        const livres = document.createElement('span');
        livres.className = 'inteiro';
        livres.textContent = espacoLegivel(livre) + ' livres';
        const folga = document.createElement('span');
        folga.className = 'inteiro app-margem';
        folga.textContent = 'a Zavudiv mantém ' + espacoLegivel(margem) + ' de folga';
        p.append(precisa, ' · ', livres, ' · ', folga);
      } else {
        p.textContent = 'Precisa de ' + espacoLegivel(necessario) + ' · ' + espacoLegivel(livre) + ' livres';
      }
      linhas.push(p);
    }
  }
  return linhas;
}

// Screen readers hear which app each button acts on ("Abrir Cronômetro"),
// not a row of bare "Abrir" buttons.
export function nomearBotoes(container, nome) {
  for (const b of container.querySelectorAll('button')) {
    b.setAttribute('aria-label', b.textContent.trim() + ' ' + nome);
  }
}

export function desenharContagemDeAbertos() {
  const n = estado.abertos ? estado.abertos.size : 0;
  const el = $('contagem-abertos');
  el.textContent = n === 1 ? '1 app aberto' : n + ' apps abertos';
  el.hidden = n === 0;
}
