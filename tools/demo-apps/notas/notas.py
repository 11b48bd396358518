#!/usr/bin/env python3
"""Notas: a small notes app with its own panel on 127.0.0.1:47103.

The launcher starts this script detached and opens the panel once the port
answers. Notes are kept outside the app's folder (an update replaces that
folder whole), in $XDG_DATA_HOME/zavudiv-notas/notas.json.
"""

import html
import json
import os
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORTA = 47103
LIMITE_DO_CORPO = 64 * 1024
LIMITE_DA_NOTA = 2000

_trava = threading.Lock()


def porta():
    # Tests run the app on a free port so that they never collide with a
    # running copy; otherwise the port is the fixed one the catalog declares.
    texto = os.environ.get("ZAVUDIV_DEMO_PORTA", "")
    if texto.isdigit() and 1 <= int(texto) <= 65535:
        return int(texto)
    return PORTA


def pasta_de_dados():
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "zavudiv-notas")


def arquivo_de_notas():
    return os.path.join(pasta_de_dados(), "notas.json")


def ler_notas():
    try:
        with open(arquivo_de_notas(), encoding="utf-8") as f:
            notas = json.load(f)
    except (OSError, ValueError):
        return []
    if not isinstance(notas, list):
        return []
    return [n for n in notas if isinstance(n, dict) and isinstance(n.get("texto"), str)]


def gravar_notas(notas):
    pasta = pasta_de_dados()
    os.makedirs(pasta, exist_ok=True)
    # Whole-file replace, so a crash never leaves half a list behind.
    fd, temporario = tempfile.mkstemp(dir=pasta, suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(notas, f, ensure_ascii=False, indent=2)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporario, arquivo_de_notas())
    except BaseException:
        try:
            os.unlink(temporario)
        except OSError:
            pass
        raise


def pagina(notas, aviso=""):
    itens = "\n".join(
        '<li><span>{}</span><small>{}</small>'
        '<form method="post" action="/apagar"><input type="hidden" name="i" value="{}">'
        '<button title="Apagar">×</button></form></li>'.format(
            html.escape(n["texto"]), html.escape(n.get("quando", "")), i)
        for i, n in enumerate(notas))
    return """<!doctype html>
<html lang="pt-BR"><head><meta charset="utf-8"><title>Notas</title>
<style>
body{{margin:0;background:#0b1230;color:#eef3ff;font-family:"Segoe UI",system-ui,sans-serif}}
main{{max-width:560px;margin:32px auto;padding:0 16px}}
textarea{{width:100%;box-sizing:border-box;min-height:80px;background:#16204a;color:inherit;border:1px solid #2f3b6e;border-radius:8px;padding:8px;font:inherit}}
button{{background:#22c4ff;color:#04122b;border:0;border-radius:8px;padding:6px 14px;font:inherit;cursor:pointer}}
ul{{list-style:none;padding:0}} li{{display:flex;gap:8px;align-items:baseline;border-bottom:1px solid #26305a;padding:8px 0}}
li span{{flex:1;white-space:pre-wrap}} li small{{opacity:.6}} li button{{background:none;color:#eef3ff;padding:0 6px}}
.aviso{{color:#ffb4b4}}
</style></head><body><main>
<h1>Notas</h1>
<p class="aviso">{aviso}</p>
<form method="post" action="/notas"><textarea name="texto" maxlength="{limite}" placeholder="Escreva uma nota"></textarea>
<p><button>Guardar</button></p></form>
<ul>{itens}</ul>
</main></body></html>""".format(aviso=html.escape(aviso), limite=LIMITE_DA_NOTA, itens=itens)


class Painel(BaseHTTPRequestHandler):
    server_version = "Notas/1.0"

    def log_message(self, formato, *args):
        # Started with no terminal: there is nowhere to write request lines.
        pass

    def _responder(self, status, corpo, tipo="text/html; charset=utf-8"):
        dados = corpo.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", tipo)
        self.send_header("Content-Length", str(len(dados)))
        self.end_headers()
        self.wfile.write(dados)

    def _voltar(self):
        self.send_response(303)
        self.send_header("Location", "/")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        if self.path in ("/", "/index.html"):
            with _trava:
                notas = ler_notas()
            self._responder(200, pagina(notas))
        elif self.path == "/notas.json":
            with _trava:
                notas = ler_notas()
            self._responder(200, json.dumps(notas, ensure_ascii=False), "application/json; charset=utf-8")
        else:
            self._responder(404, "Nada aqui.", "text/plain; charset=utf-8")

    def _formulario(self):
        try:
            tamanho = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            tamanho = -1
        if tamanho < 0 or tamanho > LIMITE_DO_CORPO:
            return None
        corpo = self.rfile.read(tamanho).decode("utf-8", errors="replace")
        return urllib.parse.parse_qs(corpo)

    def do_POST(self):
        campos = self._formulario()
        if campos is None:
            self._responder(413, pagina([], "Nota grande demais."))
            return
        if self.path == "/notas":
            texto = (campos.get("texto") or [""])[0].strip()[:LIMITE_DA_NOTA]
            if texto:
                with _trava:
                    notas = ler_notas()
                    notas.insert(0, {"texto": texto, "quando": time.strftime("%d/%m/%Y %H:%M")})
                    gravar_notas(notas)
            self._voltar()
        elif self.path == "/apagar":
            try:
                indice = int((campos.get("i") or ["-1"])[0])
            except ValueError:
                indice = -1
            with _trava:
                notas = ler_notas()
                if 0 <= indice < len(notas):
                    del notas[indice]
                    gravar_notas(notas)
            self._voltar()
        else:
            self._responder(404, "Nada aqui.", "text/plain; charset=utf-8")


def main():
    try:
        servidor = ThreadingHTTPServer(("127.0.0.1", porta()), Painel)
    except OSError as e:
        print("notas: porta {} indisponivel: {}".format(porta(), e), file=sys.stderr)
        return 1
    servidor.daemon_threads = True
    try:
        servidor.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
