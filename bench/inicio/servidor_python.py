# The outside reference of the start-up, idle-memory and API benchmarks:
# Python's standard threaded HTTP server serving a folder on 127.0.0.1,
# printing its address once it listens. Set up as fairly as the standard
# classes allow:
# - it binds without the host-name look-up that `python3 -m http.server`
#   makes at start, which waits seconds on the resolver on a machine without
#   a network and would time the resolver;
# - HTTP/1.1 with TCP_NODELAY, so that connections are kept alive and an
#   answer, written as headers and then body, is not held back until the
#   client acknowledges the first part (about 40 ms per answer without it).
#
# usage: python3 servidor_python.py [FOLDER] [PORT]
import functools
import http.server
import socketserver
import sys


class Servidor(http.server.ThreadingHTTPServer):
    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


class Pedido(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass


pasta = sys.argv[1] if len(sys.argv) > 1 else "."
porta = int(sys.argv[2]) if len(sys.argv) > 2 else 0
servidor = Servidor(("127.0.0.1", porta), functools.partial(Pedido, directory=pasta))
print(f"Serving HTTP on 127.0.0.1 port {servidor.server_address[1]}", flush=True)
servidor.serve_forever()
