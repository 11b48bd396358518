// The video link test decides which text reaches yt-dlp's command line. An
// accepted link must be a YouTube address with nothing that could change
// where it points (no user part, port, fragment or other host) and nothing
// that the program would pass on as an option or a second argument.
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "baixador.h"
#include "caixa.h"

namespace {

using zavudiv::baixador::LINK_OK;

// True when `s` is well-formed UTF-8.
bool utf8_valido(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

bool comeca(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The hosts a link may name, and for the main domain the paths it may take.
void conferir_aceito(std::string_view t) {
  EXIGIR(utf8_valido(t), "link aceito com UTF-8 mal formado");
  std::string_view resto;
  if (comeca(t, "https://")) {
    resto = t.substr(8);
  } else {
    EXIGIR(comeca(t, "http://"), "link aceito sem http(s)://");
    resto = t.substr(7);
  }
  const auto barra = resto.find('/');
  EXIGIR(barra != std::string_view::npos, "link aceito sem caminho");
  const std::string_view host = resto.substr(0, barra);
  const std::string_view caminho = resto.substr(barra + 1);
  bool principal = false;
  bool curto = false;
  for (std::string_view prefixo : {"", "www.", "m.", "music."}) {
    if (host == std::string(prefixo) + "youtube.com") principal = true;
    if (host == std::string(prefixo) + "youtu.be") curto = true;
  }
  EXIGIR(principal || curto, "host aceito fora do YouTube: %.*s", static_cast<int>(host.size()), host.data());
  EXIGIR(!caminho.empty(), "link aceito sem nada depois do host");
  if (principal) {
    EXIGIR(comeca(caminho, "watch?") || comeca(caminho, "shorts/") || comeca(caminho, "live/"),
           "caminho aceito no youtube.com: %.*s", static_cast<int>(caminho.size()), caminho.data());
    EXIGIR(caminho != "watch?" && caminho != "shorts/" && caminho != "live/", "link aceito sem o video");
  }
  for (unsigned char c : caminho) {
    if (c >= 0x80) continue;  // letters and digits of other scripts
    EXIGIR(std::isalnum(c) || std::strchr("_-?=&%./", c) != nullptr, "caractere aceito: 0x%02x", c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  const std::string link(reinterpret_cast<const char*>(dados), tamanho);
  const bool ok = LINK_OK(link);

  // Surrounding blanks never change the answer.
  EXIGIR(LINK_OK(" \t" + link + "\r\n ") == ok, "brancos em volta mudaram o resultado");

  if (ok) {
    // The blanks before the link hold no "http", so the link the test kept
    // starts at the first one.
    const auto inicio = link.find("http");
    EXIGIR(inicio != std::string::npos, "link aceito sem http");
    std::string_view t = std::string_view(link).substr(inicio);
    // Whatever blanks end it, the part that counts stops at the last byte
    // that the path rule allows; the rest must be blanks the test removed.
    std::size_t fim = t.size();
    while (fim > 0) {
      const unsigned char c = static_cast<unsigned char>(t[fim - 1]);
      if (c >= 0x80 || std::isalnum(c) || std::strchr("_-?=&%./", c) != nullptr) break;
      --fim;
    }
    conferir_aceito(t.substr(0, fim));
  }

  // A link built to pass: the short domain and the input's letters and digits.
  std::string id;
  for (unsigned char c : link) {
    if (std::isalnum(c)) id.push_back(static_cast<char>(c));
  }
  if (!id.empty()) {
    EXIGIR(LINK_OK("https://youtu.be/" + id), "link valido recusado: https://youtu.be/%s", id.c_str());
    EXIGIR(LINK_OK("https://www.youtube.com/watch?v=" + id), "link valido recusado: watch?v=%s", id.c_str());
    EXIGIR(!LINK_OK("https://youtu.be/" + id + "#t"), "link com # aceito");
    EXIGIR(!LINK_OK("https://youtu.be:443/" + id), "link com porta aceito");
    EXIGIR(!LINK_OK("HTTPS://youtu.be/" + id), "esquema em maiusculas aceito");
    EXIGIR(!LINK_OK("https://youtu.be.evil.com/" + id), "outro host aceito");
  }
  return 0;
}
