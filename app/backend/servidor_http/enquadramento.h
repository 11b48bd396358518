// Where a request's head ends, and whether it is framed as HTTP/1.1 requires,
// judged on the raw bytes before the library parses them. The library is
// lenient where the protocol is strict, and leniency in framing is what lets
// two readers of one byte stream disagree about where a header, or a
// request, ends: a proxy or another client library in between would take
// "Host : x", a folded line or a bare LF otherwise than this server does.
// Such heads are refused outright (400, and the connection closed).
#pragma once

#include <cstddef>
#include <string_view>

namespace zavudiv::servidor_http {

enum class Cabeca { incompleta, completa, mal_formada };

// What has been examined of one request's head, so that bytes arriving a few
// at a time are each looked at once.
struct ExameDaCabeca {
  std::size_t examinados = 0;  // bytes of the whole lines already found sound
  std::size_t linhas = 0;      // those lines, the request line included
  std::size_t fim = 0;         // once complete: the head's length, its empty line included
};

// Examines the bytes of a request that have arrived, from its first byte,
// going on from `exame` (fresh for each request; the bytes are the same ones
// plus whatever came since). `completa` once the request line and its
// headers have arrived, each line ended by CR LF, up to the empty line;
// `mal_formada` as soon as what arrived breaks the framing:
// - a line ended by a bare LF, or a CR anywhere but right before the LF;
// - an empty line before the request line;
// - a header line that begins with a blank: a folded continuation of the
//   line before (obs-fold), or blanks between the request line and the
//   first header;
// - a header name that is not a token: a blank before the colon ("Host :"),
//   or any other character the protocol does not allow in a name; a header
//   line without a colon, or with nothing before it.
// `incompleta` otherwise.
Cabeca examinar_cabeca(std::string_view bytes, ExameDaCabeca& exame);

}  // namespace zavudiv::servidor_http
