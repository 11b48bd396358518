// Request heads whose framing HTTP/1.1 forbids, for the tests of every
// loopback server that must refuse them: each is answered 400 and its
// connection closed, and nothing sent after it is ever read as a request.
#pragma once

#include <string>
#include <vector>

namespace zavudiv::teste {

struct CabecaMalFormada {
  const char* nome;
  std::string cabeca;  // a whole head, its empty line included
};

// `alvo` is the request target, `host` the value of the Host header.
inline std::vector<CabecaMalFormada> cabecas_mal_formadas(const std::string& alvo, const std::string& host) {
  const std::string linha = "GET " + alvo + " HTTP/1.1";
  return {
      {"a blank before a header's colon", linha + "\r\nHost : " + host + "\r\n\r\n"},
      {"a tab before a header's colon", linha + "\r\nHost: " + host + "\r\nAccept\t: */*\r\n\r\n"},
      {"a folded line (obs-fold) with a blank", linha + "\r\nHost: " + host + "\r\nX-A: 1\r\n  2\r\n\r\n"},
      {"a folded line (obs-fold) with a tab", linha + "\r\nHost: " + host + "\r\nX-A: 1\r\n\t2\r\n\r\n"},
      {"blanks between the request line and the first header", linha + "\r\n Host: " + host + "\r\n\r\n"},
      {"every line ended by a bare LF", linha + "\nHost: " + host + "\n\n"},
      {"the request line ended by a bare LF", linha + "\nHost: " + host + "\r\n\r\n"},
      {"one header line ended by a bare LF", linha + "\r\nHost: " + host + "\nAccept: */*\r\n\r\n"},
      {"the empty line as a bare LF", linha + "\r\nHost: " + host + "\r\n\n"},
      {"a bare CR inside a header line", linha + "\r\nHost: " + host + "\rX-A: 1\r\n\r\n"},
      {"a header line without a colon", linha + "\r\nHost: " + host + "\r\nSemDoisPontos\r\n\r\n"},
      {"a header line with nothing before its colon", linha + "\r\nHost: " + host + "\r\n: vazio\r\n\r\n"},
      {"a name with a character no name may hold", linha + "\r\nHost: " + host + "\r\nX(A): 1\r\n\r\n"},
  };
}

}  // namespace zavudiv::teste
