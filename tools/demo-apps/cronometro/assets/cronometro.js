// A stopwatch whose laps survive closing the window: they live in the page's
// local storage, which belongs to this app's fixed address and port.
(function () {
  "use strict";

  var CHAVE = "cronometro.voltas";
  var visor = document.getElementById("visor");
  var botaoIniciar = document.getElementById("iniciar");
  var botaoVolta = document.getElementById("volta");
  var botaoZerar = document.getElementById("zerar");
  var lista = document.getElementById("voltas");

  var acumulado = 0;     // ms counted before the current run
  var inicio = null;     // performance.now() of the current run, or null when paused
  var quadro = null;

  function formatar(ms) {
    var centesimos = Math.floor(ms / 10) % 100;
    var segundos = Math.floor(ms / 1000) % 60;
    var minutos = Math.floor(ms / 60000);
    function dois(n) { return (n < 10 ? "0" : "") + n; }
    return dois(minutos) + ":" + dois(segundos) + "." + dois(centesimos);
  }

  function decorrido() {
    return acumulado + (inicio === null ? 0 : performance.now() - inicio);
  }

  function lerVoltas() {
    try {
      var v = JSON.parse(localStorage.getItem(CHAVE) || "[]");
      return Array.isArray(v) ? v.filter(function (x) { return typeof x === "number"; }) : [];
    } catch (e) {
      return [];
    }
  }

  function gravarVoltas(voltas) {
    try { localStorage.setItem(CHAVE, JSON.stringify(voltas)); } catch (e) { /* storage full or off */ }
  }

  function mostrarVoltas() {
    var voltas = lerVoltas();
    lista.textContent = "";
    voltas.forEach(function (ms) {
      var item = document.createElement("li");
      item.textContent = formatar(ms);
      lista.appendChild(item);
    });
  }

  function desenhar() {
    visor.textContent = formatar(decorrido());
    quadro = inicio === null ? null : requestAnimationFrame(desenhar);
  }

  botaoIniciar.addEventListener("click", function () {
    if (inicio === null) {
      inicio = performance.now();
      botaoIniciar.textContent = "Pausar";
      botaoIniciar.classList.add("ativo");
      botaoVolta.disabled = false;
      desenhar();
    } else {
      acumulado = decorrido();
      inicio = null;
      if (quadro !== null) cancelAnimationFrame(quadro);
      botaoIniciar.textContent = "Continuar";
      botaoIniciar.classList.remove("ativo");
      botaoVolta.disabled = true;
      desenhar();
    }
  });

  botaoVolta.addEventListener("click", function () {
    var voltas = lerVoltas();
    voltas.push(Math.round(decorrido()));
    gravarVoltas(voltas);
    mostrarVoltas();
  });

  botaoZerar.addEventListener("click", function () {
    acumulado = 0;
    inicio = null;
    if (quadro !== null) cancelAnimationFrame(quadro);
    botaoIniciar.textContent = "Iniciar";
    botaoIniciar.classList.remove("ativo");
    botaoVolta.disabled = true;
    gravarVoltas([]);
    mostrarVoltas();
    desenhar();
  });

  mostrarVoltas();
  desenhar();
})();
