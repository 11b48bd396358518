// Loopback sockets: the settings every server of the program listens with,
// and the probes that tell whether a port is taken or answers.
#pragma once

namespace zavudiv::plataforma {

// Options for a socket that will listen: a port whose old connections still
// linger after their server closed can be taken again at once, but a port
// that another socket listens on is never shared, so binding it fails with
// "address in use". (The HTTP library's own default also asks for port
// sharing, under which a second server binds a busy port without an error.)
// Its signature fits the library's `set_socket_options`.
void opcoes_de_escuta(int socket);

// Tries one TCP connection to 127.0.0.1:`porta`, giving up after `segundos`.
// True when the connection was made (it is closed at once; nothing is sent).
bool conecta_local(int porta, double segundos);

// The system's error number of an attempt to listen on 127.0.0.1:`porta`
// right now (the attempt is undone at once); 0 when it would work.
int erro_ao_ocupar_porta(int porta);

// A port of 127.0.0.1 that nothing was bound to a moment ago (the system
// picks it). Throws std::system_error when no socket can be had.
int porta_livre();

// True when `erro` (an errno value) means that an address is already in use.
// The numbers of the three systems are all accepted: 48, 98 and 10048.
bool endereco_em_uso(int erro);

}  // namespace zavudiv::plataforma
