/*
 * Checks the shape of Base64 text before either system's decoder sees it, and counts the padding
 * the decoders must allow for.
 */
#include "plataforma/cripto.h"

namespace zavudiv::plataforma {

bool base64_bem_formado(std::string_view texto, std::size_t& enchimento) {
  enchimento = 0;
  if (texto.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < texto.size(); ++i) {
    const char c = texto[i];
    if (c == '=') {
      if (i + 2 < texto.size()) return false;  // only the last two may pad
      ++enchimento;
      continue;
    }
    // Refuses data after a "=": "QQ=A" fails here, though its "=" stands in the last two places.
    if (enchimento > 0) return false;
    const bool valido = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '/';
    if (!valido) return false;
  }
  return true;
}

}  // namespace zavudiv::plataforma
