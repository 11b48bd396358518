'use strict';
// The Zavudiv interface: one page that drives the program through its local
// API. Every call carries the token this page was served with; a call
// refused with 403 means the page belongs to an earlier run of the program,
// and nothing it does can work any more.
//
// Long work is followed by polling two light routes: "/api/progresso" while
// an install runs and "/api/abertos" for the apps that run. The library
// itself ("/api/biblioteca", which may wait for the account server) is only
// read on demand: at sign-in, after an action that changes it, and when the
// user asks for it.

(function () {
  const TOKEN = window.ZAVUDIV_TOKEN ||
    (document.querySelector('meta[name="zavudiv-token"]') || {}).content || '';

  const MSG_ANTIGA = 'Esta tela é de uma sessão antiga da Zavudiv. Feche esta janela e abra a Zavudiv de novo.';
  const MSG_INESPERADO = 'Algo deu errado por aqui. Tente de novo.';
  const MSG_SEM_CONTATO = 'Sem contato com a Zavudiv. Ela pode ter sido fechada: abra a Zavudiv de novo.';
  const MSG_FUNCAO_AUSENTE = 'Esta função ainda não está disponível nesta versão da Zavudiv.';

  // The web panel site's home page: the only address "/api/abrir-link" opens.
  const PAINEL = 'https://painel.zavudiv.app';
  const INTERVALO_PROGRESSO_MS = 500;
  const INTERVALO_ABERTOS_MS = 3000;
  const INTERVALO_RECONEXAO_MS = 2000;
  const MB = 1048576;

  const ETAPAS = {
    preparando: 'Preparando',
    baixando: 'Baixando',
    extraindo: 'Extraindo',
    finalizando: 'Finalizando',
    pronto: 'Pronto',
  };

  const SELOS = {
    disponivel: 'Disponível',
    instalado: 'Instalado',
    atualizacao: 'Atualização disponível',
    indisponivel: 'Indisponível',
  };

  const $ = (id) => document.getElementById(id);

  const estado = {
    encerrada: false,          // the 403 screen is up: nothing runs any more
    sessao: null,
    apps: [],
    abertos: new Set(),
    progresso: null,           // the install record being followed, or null
    nomeInstalando: '',
    temporizadorProgresso: 0,
    temporizadorAbertos: 0,
    abertosAusente: false,     // this build has no launcher routes yet
    leituraSino: 0,            // numbers news reads so that only the last one sets the count
    leituraBiblioteca: 0,      // numbers library reads so that only the last one is shown
    secao: 'biblioteca',
    emailRedefinicao: '',
    pendentes: new Map(),      // "id\nacao" -> busy label of a card action under way
    focoCartao: null,          // the card button to give the focus back to
  };

  class ErroDaApi extends Error {
    constructor(mensagem, status) {
      super(mensagem);
      this.status = status;
    }
  }

  // ---------------------------------------------------------------- API

  async function api(caminho, corpo) {
    if (estado.encerrada) throw new ErroDaApi(MSG_ANTIGA, 403);
    const opcoes = { method: 'GET', headers: { 'X-Zavudiv-Token': TOKEN }, cache: 'no-store' };
    if (corpo !== undefined) {
      opcoes.method = 'POST';
      opcoes.headers['Content-Type'] = 'application/json';
      opcoes.body = JSON.stringify(corpo);
    }
    let resposta;
    try {
      resposta = await fetch(caminho, opcoes);
    } catch (_) {
      semContato(true);
      throw new ErroDaApi(MSG_SEM_CONTATO, 0);
    }
    semContato(false);
    let dados = null;
    try {
      dados = await resposta.json();
    } catch (_) {
      dados = null;
    }
    const mensagem = dados && typeof dados.error === 'string' && dados.error ? dados.error : '';
    if (resposta.status === 403) {
      telaAntiga(mensagem || MSG_ANTIGA);
      throw new ErroDaApi(mensagem || MSG_ANTIGA, 403);
    }
    if (resposta.status === 404 || resposta.status === 405) {
      // Only a route this build does not have answers so.
      throw new ErroDaApi(MSG_FUNCAO_AUSENTE, resposta.status);
    }
    if (!resposta.ok) throw new ErroDaApi(mensagem || MSG_INESPERADO, resposta.status);
    if (!dados || typeof dados !== 'object') throw new ErroDaApi(MSG_INESPERADO, resposta.status);
    return dados;
  }

  function semContato(sim) {
    const faixa = $('aviso-conexao');
    if (sim) faixa.textContent = MSG_SEM_CONTATO;
    faixa.hidden = !sim || estado.encerrada;
  }

  function telaAntiga(mensagem) {
    if (estado.encerrada) return;
    estado.encerrada = true;
    pararAcompanhamentos();
    $('antiga-mensagem').textContent = mensagem;
    $('aviso-conexao').hidden = true;
    mostrarTela('tela-antiga');
  }

  // ---------------------------------------------------------------- helpers

  function mostrarTela(id) {
    for (const tela of document.querySelectorAll('.tela')) tela.hidden = tela.id !== id;
  }

  function mostrarErro(id, mensagem) {
    const el = $(id);
    el.textContent = mensagem || '';
    el.hidden = !mensagem;
  }

  // Runs `tarefa` with the button showing that it works; a second click
  // meanwhile does nothing, so a request is never sent twice.
  async function ocupado(botao, textoOcupado, tarefa) {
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

  function numero(valor) {
    const n = typeof valor === 'string' ? Number(valor) : valor;
    return typeof n === 'number' && Number.isFinite(n) && n > 0 ? n : 0;
  }

  // Sizes in the units people read: KB below one megabyte, else MB.
  function tamanhoLegivel(bytes) {
    if (bytes < MB) return Math.max(bytes > 0 ? 1 : 0, Math.round(bytes / 1024)) + ' KB';
    const mb = bytes / MB;
    const casas = mb < 10 ? 1 : 0;
    return mb.toLocaleString('pt-BR', { minimumFractionDigits: casas, maximumFractionDigits: casas }) + ' MB';
  }

  function texto(valor) {
    return typeof valor === 'string' ? valor : (typeof valor === 'number' ? String(valor) : '');
  }

  function nomeDoApp(app) {
    return texto(app.nome) || texto(app.id) || 'Aplicativo';
  }

  function appPorId(id) {
    return estado.apps.find((a) => a && a.id === id);
  }

  function terminou(p) {
    return !p || p.concluido === true || p.cancelado === true || (p.erro !== null && p.erro !== undefined);
  }

  function instalando() {
    return !!estado.progresso && !terminou(estado.progresso);
  }

  let temporizadorRecado = 0;
  function recado(mensagem, tipo) {
    const caixa = $('recado');
    clearTimeout(temporizadorRecado);
    $('recado-texto').textContent = mensagem;
    caixa.className = 'recado ' + (tipo === 'erro' ? 'recado-erro' : 'recado-ok');
    caixa.setAttribute('role', tipo === 'erro' ? 'alert' : 'status');
    caixa.hidden = false;
    if (tipo !== 'erro') temporizadorRecado = setTimeout(() => { caixa.hidden = true; }, 8000);
  }

  function semRecado() {
    clearTimeout(temporizadorRecado);
    $('recado').hidden = true;
  }

  function confirmar(titulo, mensagem, rotuloSim) {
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

  // ---------------------------------------------------------------- start and session

  async function iniciar() {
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

  function aplicarSessao(sessao) {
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

  function mostrarEntrar(email, aviso) {
    pararAcompanhamentos();
    estado.apps = [];
    estado.progresso = null;
    $('instalacao').hidden = true;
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

  // ---------------------------------------------------------------- sections

  function irPara(secao) {
    estado.secao = secao;
    for (const aba of document.querySelectorAll('.aba')) {
      if (aba.dataset.secao === secao) aba.setAttribute('aria-current', 'page');
      else aba.removeAttribute('aria-current');
    }
    $('secao-biblioteca').hidden = secao !== 'biblioteca';
    $('secao-loja').hidden = secao !== 'loja';
    $('secao-configuracoes').hidden = secao !== 'configuracoes';
    if (secao === 'loja') carregarLoja();
    if (secao === 'configuracoes') mostrarConfiguracoes();
  }

  // ---------------------------------------------------------------- library

  async function carregarBiblioteca() {
    const leitura = ++estado.leituraBiblioteca;
    if (!estado.apps.length) $('biblioteca-carregando').hidden = false;
    $('biblioteca-erro').hidden = true;
    try {
      const r = await api('/api/biblioteca');
      if (leitura !== estado.leituraBiblioteca) return;
      estado.apps = Array.isArray(r.apps) ? r.apps.filter((a) => a && typeof a === 'object') : [];
      estado.abertos = new Set(Array.isArray(r.abertos) ? r.abertos : []);
      const p = r.instalando;
      // A record that is already over was shown when it ended; an unfinished
      // one (an install that went on while this page was away) is followed.
      if (p && !terminou(p) && !instalando()) acompanharInstalacao(p);
      desenharBiblioteca();
    } catch (e) {
      if (leitura !== estado.leituraBiblioteca || e.status === 403) return;
      mostrarErro('biblioteca-erro-texto', e.message);
      $('biblioteca-erro').hidden = false;
    } finally {
      if (leitura === estado.leituraBiblioteca) $('biblioteca-carregando').hidden = true;
    }
  }

  function botao(rotulo, acao, classe, desativado, id) {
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
  async function acaoNoCartao(id, acao, textoOcupado, tarefa) {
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

  function linhaVersao(app) {
    const partes = [];
    const versao = texto(app.versao);
    const instalada = texto(app.versao_instalada);
    if (app.estado === 'atualizacao') {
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
    return partes.join(' · ');
  }

  function cartao(app) {
    const id = texto(app.id);
    const nome = nomeDoApp(app);
    const aberto = estado.abertos.has(id);
    const esteInstala = instalando() && estado.progresso.app_id === id;
    const outroInstala = instalando() && !esteInstala;
    const instaladoAqui = app.estado === 'instalado' || app.estado === 'atualizacao';

    const li = document.createElement('li');
    li.className = 'app app-' + texto(app.estado);
    li.dataset.appId = id;
    li.dataset.estado = texto(app.estado);

    const cabeca = document.createElement('div');
    cabeca.className = 'app-cabeca';
    const h = document.createElement('h2');
    h.className = 'app-nome';
    h.textContent = nome;
    cabeca.append(h);
    const selos = document.createElement('div');
    selos.className = 'selos';
    const selo = document.createElement('span');
    selo.className = 'selo selo-' + texto(app.estado);
    selo.textContent = esteInstala ? 'Instalando…' : (SELOS[app.estado] || texto(app.estado));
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
    const versao = linhaVersao(app);
    if (versao) {
      const p = document.createElement('p');
      p.className = 'app-versao';
      p.textContent = versao;
      li.append(p);
    }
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

    const acoes = document.createElement('div');
    acoes.className = 'app-acoes';
    if (app.estado === 'disponivel') {
      acoes.append(botao('Instalar', 'instalar', 'botao-principal', instalando(), id));
    }
    if (app.estado === 'atualizacao') {
      acoes.append(botao('Atualizar', 'atualizar', 'botao-principal', instalando(), id));
    }
    if (instaladoAqui) {
      acoes.append(botao('Abrir', 'abrir', app.estado === 'instalado' ? 'botao-principal' : '', esteInstala, id));
      if (aberto || estado.pendentes.has(id + '\nfechar')) acoes.append(botao('Fechar', 'fechar', '', esteInstala, id));
      acoes.append(botao('Pasta', 'pasta', 'botao-discreto', false, id));
      if (app.externo !== true) {
        acoes.append(botao('Remover', 'remover', 'botao-discreto botao-perigo-texto', esteInstala, id));
      }
    }
    if (acoes.childElementCount) li.append(acoes);
    if (outroInstala && (app.estado === 'disponivel' || app.estado === 'atualizacao')) {
      li.title = 'Uma instalação de cada vez: espere a atual terminar.';
    }
    return li;
  }

  function desenharBiblioteca() {
    const lista = $('lista-apps');
    // Keep the keyboard focus on the same button across a redraw.
    const focado = document.activeElement;
    let foco = null;
    if (focado && lista.contains(focado) && focado.dataset.acao) {
      foco = { id: focado.closest('.app').dataset.appId, acao: focado.dataset.acao };
    }
    lista.replaceChildren(...estado.apps.map(cartao));
    $('biblioteca-vazia').hidden = estado.apps.length > 0;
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
      case 'remover': {
        const sim = await confirmar('Remover ' + nome + '?',
          'Os arquivos do ' + nome + ' serão apagados deste computador. Você pode instalar de novo quando quiser.',
          'Remover');
        if (!sim) {
          const atual = [...$('lista-apps').querySelectorAll('button[data-acao="remover"]')]
            .find((x) => x.closest('.app').dataset.appId === id);
          if (atual) atual.focus();
          return undefined;
        }
        return acaoNoCartao(id, 'remover', 'Removendo…', async () => {
          try {
            await api('/api/desinstalar', { app_id: id });
            recado(nome + ' foi removido.', 'ok');
            await carregarBiblioteca();
          } catch (e) {
            recado(e.message, 'erro');
          }
        });
      }
      default:
        return undefined;
    }
  }

  // ---------------------------------------------------------------- installs

  async function instalar(app, acao) {
    if (instalando()) return;
    await acaoNoCartao(app.id, acao, 'Iniciando…', async () => {
      try {
        const r = await api('/api/instalar', { app_id: app.id });
        semRecado();
        acompanharInstalacao(r.progresso);
      } catch (e) {
        recado(e.message, 'erro');
      }
    });
  }

  function acompanharInstalacao(p) {
    clearTimeout(estado.temporizadorProgresso);
    estado.progresso = p;
    const app = p && appPorId(p.app_id);
    estado.nomeInstalando = app ? nomeDoApp(app) : texto(p && p.app_id);
    $('instalacao-cancelar').disabled = false;
    desenharProgresso();
    desenharBiblioteca();
    if (terminou(p)) fimDaInstalacao(p);
    else estado.temporizadorProgresso = setTimeout(lerProgresso, INTERVALO_PROGRESSO_MS);
  }

  async function lerProgresso() {
    if (estado.encerrada || !estado.progresso) return;
    let p;
    try {
      p = (await api('/api/progresso')).progresso;
    } catch (e) {
      if (e.status === 403) return;
      estado.temporizadorProgresso = setTimeout(lerProgresso, INTERVALO_RECONEXAO_MS);
      return;
    }
    if (!estado.progresso) return;  // signed out meanwhile
    if (!p) {
      // The program has no install record: it was started again.
      estado.progresso = null;
      $('instalacao').hidden = true;
      carregarBiblioteca();
      return;
    }
    estado.progresso = p;
    desenharProgresso();
    if (terminou(p)) fimDaInstalacao(p);
    else estado.temporizadorProgresso = setTimeout(lerProgresso, INTERVALO_PROGRESSO_MS);
  }

  function desenharProgresso() {
    const p = estado.progresso;
    const painel = $('instalacao');
    if (!p) {
      painel.hidden = true;
      return;
    }
    painel.hidden = false;
    painel.dataset.appId = texto(p.app_id);
    painel.dataset.etapa = texto(p.etapa);
    const percentual = Math.max(0, Math.min(100, Math.floor(numero(p.percentual))));
    $('instalacao-titulo').textContent = 'Instalando ' + estado.nomeInstalando;
    $('instalacao-etapa').textContent = ETAPAS[p.etapa] || texto(p.etapa);
    $('instalacao-percentual').textContent = percentual + '%';
    $('instalacao-barra').value = percentual;
    $('instalacao-barra').setAttribute('aria-valuetext', percentual + '%');
    const total = numero(p.total);
    const feito = Math.min(numero(p.feito), total || Infinity);
    $('instalacao-tamanho').textContent =
      total > 1 && (p.etapa === 'baixando' || p.etapa === 'extraindo')
        ? tamanhoLegivel(feito) + ' de ' + tamanhoLegivel(total)
        : '';
    const erro = p.erro !== null && p.erro !== undefined ? texto(p.erro) || MSG_INESPERADO : '';
    mostrarErro('instalacao-erro', erro);
    painel.classList.toggle('instalacao-falhou', !!erro);
    // A failed install shows its reason alone: where the bar stopped says nothing.
    for (const id of ['instalacao-etapa', 'instalacao-percentual', 'instalacao-barra']) $(id).hidden = !!erro;
    $('instalacao-tamanho').hidden = !!erro || !$('instalacao-tamanho').textContent;
    $('instalacao-cancelar').hidden = terminou(p);
    $('instalacao-ok').hidden = !erro;
  }

  function fimDaInstalacao(p) {
    const nome = estado.nomeInstalando;
    if (p.concluido) {
      $('instalacao-titulo').textContent = nome + ' instalado';
      recado(nome + ' está instalado e pronto para abrir.', 'ok');
      setTimeout(() => {
        if (estado.progresso === p) {
          $('instalacao').hidden = true;
        }
      }, 1500);
    } else if (p.cancelado) {
      $('instalacao').hidden = true;
      recado('Instalação do ' + nome + ' cancelada.', 'ok');
    } else {
      $('instalacao-titulo').textContent = 'Não foi possível instalar o ' + nome;
      $('instalacao-ok').focus();
    }
    // The folder or the registry changed: read the library again once.
    carregarBiblioteca();
  }

  async function cancelarInstalacao() {
    const b = $('instalacao-cancelar');
    if (b.disabled) return;
    b.disabled = true;
    b.textContent = 'Cancelando…';
    try {
      await api('/api/cancelar', {});
      // The worker stops at its next check; the next poll shows the end.
    } catch (e) {
      recado(e.message, 'erro');
      b.disabled = false;
    } finally {
      b.textContent = 'Cancelar';
    }
  }

  // ---------------------------------------------------------------- running apps

  function acompanharAbertos() {
    clearTimeout(estado.temporizadorAbertos);
    if (estado.abertosAusente || estado.encerrada) return;
    estado.temporizadorAbertos = setTimeout(async () => {
      if (!document.hidden) await atualizarAbertos();
      if ($('tela-principal').hidden) return;
      acompanharAbertos();
    }, INTERVALO_ABERTOS_MS);
  }

  async function atualizarAbertos() {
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

  function pararAcompanhamentos() {
    clearTimeout(estado.temporizadorProgresso);
    clearTimeout(estado.temporizadorAbertos);
  }

  // ---------------------------------------------------------------- settings

  function mostrarConfiguracoes() {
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
        // The folder in use changes on screen together with the result, so
        // the two never disagree.
        try {
          estado.sessao = await api('/api/sessao');
          $('pasta-atual').textContent = texto(estado.sessao.pasta_apps);
        } catch (_) {
          $('pasta-atual').textContent = texto(r.pasta);
        }
        mostrarErro('pasta-resultado', 'Pronto: os aplicativos agora ficam em ' + texto(r.pasta) + '. ' + quantos);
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

  // ---------------------------------------------------------------- store

  // The store is read when the user opens its tab; the news when the main
  // screen shows (for the bell's count) and when the bell is opened.
  async function carregarLoja() {
    const lista = $('lista-loja');
    $('loja-carregando').hidden = lista.childElementCount > 0;
    mostrarErro('loja-erro', '');
    $('loja-vazia').hidden = true;
    try {
      const r = await api('/api/loja');
      const itens = Array.isArray(r.itens) ? r.itens.filter((i) => i && typeof i === 'object' && texto(i.id)) : [];
      lista.replaceChildren(...itens.map(itemDaLoja));
      $('loja-vazia').hidden = itens.length > 0;
    } catch (e) {
      mostrarErro('loja-erro', e.message);
    } finally {
      $('loja-carregando').hidden = true;
    }
  }

  function itemDaLoja(item) {
    const li = document.createElement('li');
    li.className = 'app';
    li.dataset.appId = texto(item.id);
    const tela = texto(item.tela);
    if (/^https?:\/\//i.test(tela)) {
      const img = document.createElement('img');
      img.className = 'app-tela';
      img.alt = '';
      img.loading = 'lazy';
      img.referrerPolicy = 'no-referrer';
      img.addEventListener('error', () => img.remove());
      img.src = tela;
      li.append(img);
    }
    const h = document.createElement('h2');
    h.className = 'app-nome';
    h.textContent = texto(item.nome) || texto(item.id);
    li.append(h);
    if (texto(item.descricao)) {
      const p = document.createElement('p');
      p.className = 'app-descricao';
      p.textContent = texto(item.descricao);
      li.append(p);
    }
    if (texto(item.preco)) {
      const p = document.createElement('p');
      p.className = 'app-versao';
      p.textContent = texto(item.preco);
      li.append(p);
    }
    const acoes = document.createElement('div');
    acoes.className = 'app-acoes';
    acoes.append(botao('Comprar', 'comprar', 'botao-principal', false));
    li.append(acoes);
    return li;
  }

  async function acaoDaLoja(evento) {
    const b = evento.target.closest('button[data-acao="comprar"]');
    if (!b || b.disabled) return;
    const id = b.closest('.app').dataset.appId;
    await ocupado(b, 'Abrindo…', async () => {
      try {
        await api('/api/comprar', { app_id: id });
        recado('A página de compra abriu no navegador. Depois de pagar, clique em “Já comprei”.', 'ok');
      } catch (e) {
        recado(e.message, 'erro');
      }
    });
  }

  async function jaComprei() {
    await ocupado($('ja-comprei'), 'Atualizando…', async () => {
      try {
        await api('/api/ja-comprei', {});
        await Promise.all([carregarLoja(), carregarBiblioteca()]);
        recado('Pronto: as compras novas aparecem na sua biblioteca.', 'ok');
      } catch (e) {
        recado(e.message, 'erro');
      }
    });
  }

  async function abrirPainel() {
    await ocupado($('abrir-painel'), 'Abrindo…', async () => {
      try {
        await api('/api/abrir-link', { url: PAINEL });
        recado('O painel abriu no navegador.', 'ok');
      } catch (e) {
        recado(e.message, 'erro');
      }
    });
  }

  // ---------------------------------------------------------------- news

  function idDaNovidade(n) {
    return texto(n.id) || (texto(n.data) + '|' + texto(n.titulo));
  }

  // The news as the page shows them: objects with a title, and which of them
  // are read.
  function lerNovidades(r) {
    const novidades = Array.isArray(r.novidades)
      ? r.novidades.filter((n) => n && typeof n === 'object' && texto(n.titulo))
      : [];
    const lidas = new Set(Array.isArray(r.lidas) ? r.lidas.map(String) : []);
    return { novidades, lidas };
  }

  // Held by reference: while the bell is busy its children are swapped out,
  // and the count must still be set on the node that comes back.
  const contagemDoSino = $('sino-contagem');

  function mostrarContagem(quantas) {
    const contagem = contagemDoSino;
    contagem.textContent = quantas > 99 ? '99+' : String(quantas);
    contagem.hidden = quantas === 0;
    $('sino').setAttribute('aria-label', quantas === 0
      ? 'Novidades'
      : 'Novidades: ' + quantas + (quantas === 1 ? ' não lida' : ' não lidas'));
  }

  // The number of unread news on the bell. A failure leaves the bell as it
  // was: the count is a hint, and the list says more when it is opened.
  async function atualizarSino() {
    const leitura = ++estado.leituraSino;
    try {
      const { novidades, lidas } = lerNovidades(await api('/api/novidades'));
      if (leitura !== estado.leituraSino) return;
      mostrarContagem(novidades.filter((n) => !lidas.has(idDaNovidade(n))).length);
    } catch (_) {
      // the bell keeps its last count
    }
  }

  async function alternarNovidades() {
    const painel = $('painel-novidades');
    const sino = $('sino');
    if (!painel.hidden) {
      painel.hidden = true;
      sino.setAttribute('aria-expanded', 'false');
      return;
    }
    await ocupado(sino, 'Carregando…', async () => {
      try {
        const { novidades, lidas } = lerNovidades(await api('/api/novidades'));
        const lista = $('novidades-lista');
        lista.replaceChildren(...novidades.map((n) => {
          const li = document.createElement('li');
          if (!lidas.has(idDaNovidade(n))) li.className = 'nova';
          const t = document.createElement('strong');
          t.textContent = texto(n.titulo);
          li.append(t);
          if (texto(n.data)) {
            const d = document.createElement('span');
            d.className = 'discreto';
            d.textContent = ' ' + texto(n.data);
            li.append(d);
          }
          if (texto(n.texto)) {
            const p = document.createElement('p');
            p.textContent = texto(n.texto);
            li.append(p);
          }
          return li;
        }));
        $('novidades-vazio').hidden = novidades.length > 0;
        painel.hidden = false;
        sino.setAttribute('aria-expanded', 'true');
        const ids = novidades.map(idDaNovidade).filter((id) => !lidas.has(id));
        ++estado.leituraSino;  // a count read before this must not come back
        if (ids.length) await api('/api/novidades-lidas', { ids });
        mostrarContagem(0);
      } catch (e) {
        recado(e.message, 'erro');
      }
    });
  }

  // ---------------------------------------------------------------- wiring

  function ligar() {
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
    for (const aba of document.querySelectorAll('.aba')) {
      aba.addEventListener('click', () => irPara(aba.dataset.secao));
    }
    $('recarregar').addEventListener('click', () => ocupado($('recarregar'), 'Atualizando…', carregarBiblioteca));
    $('biblioteca-tentar').addEventListener('click', carregarBiblioteca);
    $('lista-apps').addEventListener('click', acaoDoCartao);
    $('lista-loja').addEventListener('click', acaoDaLoja);
    $('ja-comprei').addEventListener('click', jaComprei);
    $('abrir-painel').addEventListener('click', abrirPainel);
    $('instalacao-cancelar').addEventListener('click', cancelarInstalacao);
    $('instalacao-ok').addEventListener('click', () => {
      estado.progresso = null;
      $('instalacao').hidden = true;
      desenharBiblioteca();
    });
    $('form-pasta').addEventListener('submit', moverPasta);
    $('recado-fechar').addEventListener('click', semRecado);
    $('sino').addEventListener('click', alternarNovidades);
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && !$('painel-novidades').hidden) {
        $('painel-novidades').hidden = true;
        $('sino').setAttribute('aria-expanded', 'false');
        $('sino').focus();
      }
    });
    document.addEventListener('visibilitychange', () => {
      if (!document.hidden && !$('tela-principal').hidden) atualizarAbertos();
    });
    const windows = /Windows/i.test(navigator.userAgent);
    $('pasta-nova').placeholder = windows ? 'Por exemplo D:\\Zavudiv' : 'Por exemplo /mnt/dados/Zavudiv';
  }

  ligar();
  iniciar();
})();
