# The reference for the start-up and idle-memory figures: Python's standard
# threaded HTTP server serving a folder on 127.0.0.1, printing its address
# once it listens. It binds without the host-name look-up that
# `python3 -m http.server` makes at start, which waits seconds on the
# resolver on a machine without a network and would time the resolver.
#
# usage: python3 servidor_python.py [FOLDER]
import functools
import http.server
import socketserver
import sys


class Servidor(http.server.ThreadingHTTPServer):
    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


pasta = sys.argv[1] if len(sys.argv) > 1 else "."
servidor = Servidor(("127.0.0.1", 0), functools.partial(http.server.SimpleHTTPRequestHandler, directory=pasta))
print(f"Serving HTTP on 127.0.0.1 port {servidor.server_address[1]}", flush=True)
servidor.serve_forever()
