// Short notices to the user and the confirmation dialog.

import { $, MSG_SEM_CONTATO, textoComTamanhos } from './comum.js';

let temporizadorRecado = 0;

export function recado(mensagem, tipo) {
  // The offline banner already says it, once.
  if (mensagem === MSG_SEM_CONTATO) return;
  const caixa = $('recado');
  clearTimeout(temporizadorRecado);
  textoComTamanhos($('recado-texto'), String(mensagem));
  caixa.className = 'recado ' + (tipo === 'erro' ? 'recado-erro' : 'recado-ok');
  caixa.setAttribute('role', tipo === 'erro' ? 'alert' : 'status');
  caixa.hidden = false;
  if (tipo !== 'erro') temporizadorRecado = setTimeout(() => { caixa.hidden = true; }, 8000);
}

export function semRecado() {
  clearTimeout(temporizadorRecado);
  $('recado').hidden = true;
}

// `perigo`: the yes button in the colour of what cannot be undone.
export function confirmar(titulo, mensagem, rotuloSim, perigo = true) {
  const dialogo = $('confirmar');
  $('confirmar-titulo').textContent = titulo;
  textoComTamanhos($('confirmar-texto'), String(mensagem));
  $('confirmar-sim').textContent = rotuloSim;
  $('confirmar-sim').className = 'botao ' + (perigo ? 'botao-perigo' : 'botao-principal');
  return new Promise((resolver) => {
    dialogo.addEventListener('close', () => resolver(dialogo.returnValue === 'sim'), { once: true });
    dialogo.returnValue = '';
    dialogo.showModal();
    $('confirmar-nao').focus();
  });
}

export function ligarAvisos() {
  $('recado-fechar').addEventListener('click', semRecado);
}
