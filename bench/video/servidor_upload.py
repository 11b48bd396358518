#!/usr/bin/env python3
"""A plain upload server for the benchmark: POST writes the body, as long as
Content-Length says, into a new file in the given folder, 1 MiB at a time."""
import http.server
import os
import sys

PASTA = sys.argv[2]


class Envio(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        faltam = int(self.headers.get("Content-Length", "0"))
        caminho = os.path.join(PASTA, "envio-%d.bin" % os.getpid())
        with open(caminho, "xb") as f:
            while faltam > 0:
                bloco = self.rfile.read(min(faltam, 1048576))
                if not bloco:
                    break
                f.write(bloco)
                faltam -= len(bloco)
        corpo = b'{"ok": true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(corpo)))
        self.end_headers()
        self.wfile.write(corpo)
        os.remove(caminho)

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Envio).serve_forever()
