// The settings tab: where the apps live, and moving them elsewhere.

import { api } from './api.js';
import { $, estado, mostrarErro, numero, ocupado, texto } from './comum.js';
import { carregarBiblioteca } from './biblioteca.js';

export function mostrarConfiguracoes() {
  $('pasta-atual').textContent = texto(estado.sessao && estado.sessao.pasta_apps);
  mostrarErro('pasta-erro', '');
}

async function moverPasta(evento) {
  evento.preventDefault();
  const pasta = $('pasta-nova').value;
  mostrarErro('pasta-erro', '');
  mostrarErro('pasta-resultado', '');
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
      carregarBiblioteca();
    } catch (e) {
      mostrarErro('pasta-erro', e.message);
      $('pasta-nova').focus();
    } finally {
      $('pasta-nova').readOnly = false;
    }
  });
}

export function ligarConfiguracoes() {
  $('form-pasta').addEventListener('submit', moverPasta);
  const windows = /Windows/i.test(navigator.userAgent);
  $('pasta-nova').placeholder = windows ? 'Por exemplo D:\\Zavudiv' : 'Por exemplo /mnt/dados/Zavudiv';
}
