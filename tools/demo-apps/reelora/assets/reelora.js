// The Reelora demo: a page on port 8797 (one of the origins the video
// service accepts) that uses the service on 127.0.0.1:5550 end to end: it
// checks that the service is there, starts a download, follows its progress,
// fetches the two tracks and saves the picture track through the service.
'use strict';

const SERVICO = 'http://127.0.0.1:5550';
const ETAPAS = {
  'na fila': 'Na fila: outros downloads terminam primeiro…',
  info: 'Lendo as informações do vídeo…',
  video: 'Baixando a imagem…',
  som: 'Baixando o som…',
};

const $ = (id) => document.getElementById(id);
let atual = null;      // id of the job being followed
let faixaVideo = null; // the picture track, once fetched

async function json(resposta) {
  let corpo = {};
  try { corpo = await resposta.json(); } catch (_) { /* not JSON */ }
  if (!resposta.ok) throw new Error(corpo.erro || `O serviço respondeu ${resposta.status}.`);
  return corpo;
}

async function verificarServico() {
  try {
    const s = await json(await fetch(`${SERVICO}/status`));
    $('servico').textContent = `Serviço de vídeos pronto (Zavudiv ${s.versao}).`;
    $('servico').dataset.ok = 'sim';
  } catch (_) {
    $('servico').textContent = 'A Zavudiv não respondeu em 127.0.0.1:5550. Abra a Zavudiv e recarregue esta página.';
    $('servico').dataset.ok = 'nao';
  }
}

function mostrarErro(texto) {
  $('erro').textContent = texto;
  $('erro').hidden = false;
}

function kb(bytes) {
  return bytes >= 1048576 ? `${(bytes / 1048576).toFixed(1)} MB` : `${Math.max(1, Math.round(bytes / 1024))} KB`;
}

async function baixarFaixa(id, qual) {
  const resposta = await fetch(`${SERVICO}/arquivo?id=${encodeURIComponent(id)}&qual=${qual}`);
  if (!resposta.ok) await json(resposta);
  return resposta.blob();
}

async function acompanhar(id) {
  while (atual === id) {
    let p;
    try {
      p = await json(await fetch(`${SERVICO}/progresso?id=${encodeURIComponent(id)}`));
    } catch (e) {
      mostrarErro(e.message);
      break;
    }
    $('titulo').textContent = p.titulo || 'Vídeo';
    $('etapa').textContent = p.pronto ? 'Pronto.' : (ETAPAS[p.etapa] || p.etapa);
    $('barra').value = p.pct;
    if (p.duracao) $('etapa').textContent += ` Duração: ${Math.round(p.duracao)} s.`;
    if (p.erro) { mostrarErro(p.erro); break; }
    if (p.pronto) {
      try {
        faixaVideo = await baixarFaixa(id, 'video');
        const som = await baixarFaixa(id, 'som');
        $('faixa-video').href = URL.createObjectURL(faixaVideo);
        $('faixa-video').download = `${p.titulo || 'video'}.mp4`;
        $('tamanho-video').textContent = kb(faixaVideo.size);
        $('faixa-som').href = URL.createObjectURL(som);
        $('faixa-som').download = `${p.titulo || 'video'}.m4a`;
        $('tamanho-som').textContent = kb(som.size);
        $('faixas').hidden = false;
      } catch (e) {
        mostrarErro(e.message);
      }
      break;
    }
    await new Promise((r) => setTimeout(r, 500));
  }
  $('baixar').disabled = false;
}

$('form-link').addEventListener('submit', async (evento) => {
  evento.preventDefault();
  $('baixar').disabled = true;
  $('erro').hidden = true;
  $('faixas').hidden = true;
  $('salvo').hidden = true;
  $('trabalho').hidden = false;
  $('titulo').textContent = '';
  $('etapa').textContent = 'Pedindo o download…';
  $('barra').value = 0;
  try {
    const r = await json(await fetch(`${SERVICO}/baixar`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ url: $('link').value }),
    }));
    atual = r.id;
    acompanhar(r.id);
  } catch (e) {
    mostrarErro(e.message);
    $('etapa').textContent = '';
    $('baixar').disabled = false;
  }
});

$('salvar').addEventListener('click', async () => {
  if (!faixaVideo) return;
  $('salvar').disabled = true;
  const nome = `${$('titulo').textContent || 'reelora'}.mp4`;
  const abrir = $('abrir').checked ? '1' : '0';
  try {
    const r = await json(await fetch(`${SERVICO}/salvar?nome=${encodeURIComponent(nome)}&abrir=${abrir}`, {
      method: 'POST',
      headers: { 'Content-Type': 'video/mp4' },
      body: faixaVideo,
    }));
    $('salvo').textContent = `Salvo em ${r.caminho}`;
    $('salvo').dataset.caminho = r.caminho;
    $('salvo').hidden = false;
  } catch (e) {
    mostrarErro(e.message);
  }
  $('salvar').disabled = false;
});

verificarServico();
