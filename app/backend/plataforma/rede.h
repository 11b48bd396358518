// Socket settings shared by every loopback server of the program.
#pragma once

namespace zavudiv::plataforma {

// Options for a socket that will listen: a port whose old connections still
// linger after their server closed can be taken again at once, but a port
// that another socket listens on is never shared, so binding it fails with
// "address in use". (The HTTP library's own default also asks for port
// sharing, under which a second server binds a busy port without an error.)
// Its signature fits the library's `set_socket_options`.
void opcoes_de_escuta(int socket);

}  // namespace zavudiv::plataforma
