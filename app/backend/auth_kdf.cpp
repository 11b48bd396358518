#include "auth_kdf.h"

#include <cstdint>

#include "plataforma/cripto.h"
#include "plataforma/texto.h"

namespace zavudiv::auth_kdf {

namespace {

// The white-space set both sides trim. It is spelled out rather than taken
// from a library's idea of "space", because a library that changed its mind
// would silently change every key.
bool e_branco(std::int32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Trims well-formed UTF-8 (ill-formed bytes were already read as U+FFFD).
std::string aparar_utf8(const std::string& texto) {
  std::size_t inicio = texto.size();
  std::size_t fim = 0;
  std::size_t i = 0;
  while (i < texto.size()) {
    const std::size_t antes = i;
    if (!e_branco(plataforma::proximo_caractere(texto, i))) {
      if (inicio == texto.size()) inicio = antes;
      fim = i;
    }
  }
  if (inicio >= fim) return {};
  return texto.substr(inicio, fim - inicio);
}

}  // namespace

std::string aparar(std::string_view texto) { return aparar_utf8(plataforma::utf8_valido(texto)); }

std::string normalizar_email(std::string_view email) {
  // Unicode's default full mapping: U+0130 becomes "i" + U+0307 and a
  // capital sigma that ends a word becomes U+03C2. No normalization
  // afterwards: the server does not renormalize either.
  return plataforma::minusculas(aparar_utf8(plataforma::nfc(email)));
}

Sal sal_do_cliente(std::string_view email) {
  const std::string entrada = std::string(NAMESPACE) + ":" + normalizar_email(email);
  return plataforma::sha256(entrada);
}

std::string derivar_chave(std::string_view senha, std::string_view email) {
  const std::string senha_nfc = plataforma::nfc(senha);
  const Sal sal = sal_do_cliente(email);
  unsigned char chave[PBKDF2_BYTES];
  plataforma::pbkdf2_sha256(senha_nfc, sal.data(), sal.size(), PBKDF2_ITERACOES, chave, sizeof chave);
  static constexpr char DIGITOS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * PBKDF2_BYTES);
  for (unsigned char b : chave) {
    hex.push_back(DIGITOS[b >> 4]);
    hex.push_back(DIGITOS[b & 0x0F]);
  }
  return hex;
}

}  // namespace zavudiv::auth_kdf
