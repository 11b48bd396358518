// A web-app server as the launcher makes one (the program's loopback server
// with the launcher's quiet static handler), serving a folder on a port, for
// the API benchmark to compare against.
//
// usage: bench_api_web PASTA PORTA
#include <cstdio>
#include <cstdlib>

#include "lancador.h"
#include "servidor_http/servidor_local.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "uso: bench_api_web PASTA PORTA\n");
    return 2;
  }
  zavudiv::servidor_http::ServidorLocal servidor;
  servidor.Get(".*", zavudiv::lancador::Silencioso(argv[1]));
  if (!servidor.bind_to_port("127.0.0.1", std::atoi(argv[2]))) {
    std::fprintf(stderr, "porta ocupada\n");
    return 1;
  }
  std::printf("pronto\n");
  std::fflush(stdout);
  servidor.listen_after_bind();
  return 0;
}
