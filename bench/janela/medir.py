#!/usr/bin/env python3
"""Native window against browser mode plus a headless Chromium, on one
virtual display (Xvfb), in alternating rounds.

Native: the real start (the test program zavudiv-sonda, which runs the same
start as zavudiv and only notes when the main window's first page has
finished loading, from the web view's load-finished signal). Measured: time
from starting the process to that signal, and the memory of the program with
its window open (the program plus the web view's helper processes).

Browser: `zavudiv --browser` plus Chromium. Time from starting zavudiv to the
end of `chromium --headless --dump-dom` on the printed address (Chromium
prints the DOM once the page's load event has fired, then exits). Memory: the
program plus a second headless Chromium that keeps the same page open.

Usage: medir.py BUILD_DIR ROUNDS SETTLE_SECONDS
"""
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1]
RODADAS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
ASSENTAR = float(sys.argv[3]) if len(sys.argv) > 3 else 3.0
CHROMIUM = os.environ.get("ZAVUDIV_CHROMIUM", "/usr/bin/chromium")
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--no-first-run"]


def descendentes(raiz):
    filhos = {}
    for nome in os.listdir("/proc"):
        if not nome.isdigit():
            continue
        try:
            with open(f"/proc/{nome}/stat") as f:
                campos = f.read().rsplit(")", 1)[1].split()
            filhos.setdefault(int(campos[1]), []).append(int(nome))
        except OSError:
            pass
    todos, pilha = [], [raiz]
    while pilha:
        p = pilha.pop()
        todos.append(p)
        pilha.extend(filhos.get(p, []))
    return todos


def memoria(pids):
    """(RSS KB, PSS KB) summed over the processes."""
    rss = pss = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                texto = f.read()
            rss += int(re.search(r"^Rss:\s+(\d+)", texto, re.M).group(1))
            pss += int(re.search(r"^Pss:\s+(\d+)", texto, re.M).group(1))
        except (OSError, AttributeError):
            pass
    return rss, pss


def encerrar(proc):
    pids = descendentes(proc.pid)
    for p in reversed(pids):
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass
    proc.wait()


def ambiente(pasta):
    env = dict(os.environ)
    env.update({"LOCALAPPDATA": f"{pasta}/local", "HOME": f"{pasta}/home",
                "XDG_CONFIG_HOME": f"{pasta}/config",
                # No account server: the page makes no outside request.
                "ZAVUDIV_AUTH_URL": "http://127.0.0.1:9"})
    return env


def nativa(pasta):
    registro = f"{pasta}/registro.txt"
    env = ambiente(pasta)
    env.update({"ZAVUDIV_SONDA_MODULO": f"{BUILD}/zavudiv-janela.so", "ZAVUDIV_SONDA_REGISTRO": registro})
    inicio = time.time()
    proc = subprocess.Popen([f"{BUILD}/zavudiv-sonda"], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        prazo = time.time() + 60
        carregou = None
        while time.time() < prazo and carregou is None:
            if os.path.exists(registro):
                m = re.search(r"^carregou \d+ (\d+)$", open(registro).read(), re.M)
                if m:
                    carregou = int(m.group(1)) / 1000.0
            time.sleep(0.005)
        if carregou is None:
            raise RuntimeError("a janela nao carregou em 60 s")
        time.sleep(ASSENTAR)
        so_programa = memoria([proc.pid])
        com_ajudantes = memoria(descendentes(proc.pid))
        return (carregou - inicio) * 1000, so_programa, com_ajudantes
    finally:
        encerrar(proc)


def navegador(pasta):
    env = ambiente(pasta)
    inicio = time.time()
    proc = subprocess.Popen([f"{BUILD}/zavudiv", "--browser"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    aberto = None
    try:
        linha = proc.stdout.readline()
        m = re.match(r"Zavudiv em (http://127\.0\.0\.1:\d+/)", linha)
        if not m:
            raise RuntimeError("o modo navegador nao subiu: " + linha)
        endereco = m.group(1)
        subprocess.run([CHROMIUM, *FLAGS, f"--user-data-dir={pasta}/chromium-1", "--dump-dom", endereco],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=60)
        ate_carregar = (time.time() - inicio) * 1000
        aberto = subprocess.Popen([CHROMIUM, *FLAGS, f"--user-data-dir={pasta}/chromium-2",
                                   "--remote-debugging-port=0", endereco],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(ASSENTAR)
        programa = memoria([proc.pid])
        chromium = memoria(descendentes(aberto.pid))
        soma = (programa[0] + chromium[0], programa[1] + chromium[1])
        return ate_carregar, programa, soma
    finally:
        if aberto is not None:
            encerrar(aberto)
        encerrar(proc)


def resumo(nome, valores):
    return f"| {nome} | {statistics.median(valores):.0f} | {min(valores):.0f} | {max(valores):.0f} |"


def main():
    medidas = {k: [] for k in ("nt", "nr", "np", "nR", "nP", "bt", "br", "bp", "bR", "bP")}
    for rodada in range(RODADAS):
        for lado in (("nativa", "navegador") if rodada % 2 == 0 else ("navegador", "nativa")):
            pasta = tempfile.mkdtemp(prefix="zavudiv-bench-janela.")
            try:
                if lado == "nativa":
                    t, (r, p), (R, P) = nativa(pasta)
                    pre = "n"
                else:
                    t, (r, p), (R, P) = navegador(pasta)
                    pre = "b"
                medidas[pre + "t"].append(t)
                medidas[pre + "r"].append(r / 1024)
                medidas[pre + "p"].append(p / 1024)
                medidas[pre + "R"].append(R / 1024)
                medidas[pre + "P"].append(P / 1024)
                print(f"rodada {rodada + 1} {lado}: {t:.0f} ms, programa {r / 1024:.1f} MiB RSS, "
                      f"com a pagina aberta {R / 1024:.1f} MiB RSS / {P / 1024:.1f} MiB PSS", file=sys.stderr)
            finally:
                shutil.rmtree(pasta, ignore_errors=True)
    print("| measure | median | min | max |")
    print("|---|---|---|---|")
    print(resumo("native: start to the window's first page loaded (ms)", medidas["nt"]))
    print(resumo("browser mode: start to Chromium's loaded page (ms)", medidas["bt"]))
    print(resumo("native: program process alone, RSS (MiB)", medidas["nr"]))
    print(resumo("browser mode: program process alone, RSS (MiB)", medidas["br"]))
    print(resumo("native: program + web view processes, RSS (MiB)", medidas["nR"]))
    print(resumo("native: program + web view processes, PSS (MiB)", medidas["nP"]))
    print(resumo("browser mode: program + headless Chromium, RSS (MiB)", medidas["bR"]))
    print(resumo("browser mode: program + headless Chromium, PSS (MiB)", medidas["bP"]))


main()
