// Loopback sockets: the settings every server of the program listens with,
// the probes that tell whether a port is taken or answers, and who is at the
// other end of a loopback connection.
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

// True when the process at the other end of the accepted TCP connection
// `socket` runs as the same user as this program. Every account on the
// computer can reach a port of 127.0.0.1, and the Host check only stops
// browsers: without this test another user's process could read the page
// with its token and drive the program as its owner. False whenever the
// owner cannot be found (the peer already went away, the socket is not a TCP
// connection, or the system offers no way to ask).
// Linux: the peer's socket is looked up by its address and port in
// /proc/net/tcp and /proc/net/tcp6, which name the owner of every socket.
// The Windows build answers it from the TCP table's owning process.
bool par_do_mesmo_usuario(int socket);

// Who listens for TCP connections on port `porta` of this computer's
// loopback: sockets bound to 127.0.0.1 (or any address of 127/8), ::1, or to
// every address count; one bound to another address of the machine does not.
// `outra_conta` as soon as one of them belongs to another account: a page or
// a service there is not this user's, whatever its address says. Asked of the
// system as par_do_mesmo_usuario asks for a peer (on Linux the kernel's socket
// tables, which name the owner of every socket).
enum class DonoDaEscuta { ninguem, este_usuario, outra_conta };
DonoDaEscuta dono_da_escuta_local(int porta);

}  // namespace zavudiv::plataforma
