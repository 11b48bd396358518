// Short notices to the user and the confirmation dialog.

import { $, MSG_SEM_CONTATO } from './comum.js';

let temporizadorRecado = 0;

export function recado(mensagem, tipo) {
  // The offline banner already says it, once.
  if (mensagem === MSG_SEM_CONTATO) return;
  const caixa = $('recado');
  clearTimeout(temporizadorRecado);
  $('recado-texto').textContent = mensagem;
  caixa.className = 'recado ' + (tipo === 'erro' ? 'recado-erro' : 'recado-ok');
  caixa.setAttribute('role', tipo === 'erro' ? 'alert' : 'status');
  caixa.hidden = false;
  if (tipo !== 'erro') temporizadorRecado = setTimeout(() => { caixa.hidden = true; }, 8000);
}

export function semRecado() {
  clearTimeout(temporizadorRecado);
  $('recado').hidden = true;
}

export function confirmar(titulo, mensagem, rotuloSim) {
  const dialogo = $('confirmar');
  $('confirmar-titulo').textContent = titulo;
  $('confirmar-texto').textContent = mensagem;
  $('confirmar-sim').textContent = rotuloSim;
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
