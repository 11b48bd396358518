#include "auth_kdf.h"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace zavudiv::auth_kdf {

namespace {

// The white-space set both sides trim. It is spelled out rather than taken
// from a library's idea of "space", because a library that changed its mind
// would silently change every key.
bool e_branco(UChar32 c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

icu::UnicodeString nfc(std::string_view texto) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizador = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU sem dados de normalizacao NFC");
  icu::UnicodeString entrada =
      icu::UnicodeString::fromUTF8(icu::StringPiece(texto.data(), static_cast<int32_t>(texto.size())));
  icu::UnicodeString saida = normalizador->normalize(entrada, status);
  if (U_FAILURE(status)) throw std::runtime_error("falha na normalizacao NFC");
  return saida;
}

icu::UnicodeString aparar_unicode(const icu::UnicodeString& texto) {
  int32_t inicio = 0;
  int32_t fim = texto.length();
  while (inicio < fim) {
    UChar32 c = texto.char32At(inicio);
    if (!e_branco(c)) break;
    inicio += U16_LENGTH(c);
  }
  while (fim > inicio) {
    int32_t anterior = texto.moveIndex32(fim, -1);
    if (!e_branco(texto.char32At(anterior))) break;
    fim = anterior;
  }
  return icu::UnicodeString(texto, inicio, fim - inicio);
}

std::string utf8(const icu::UnicodeString& texto) {
  std::string saida;
  texto.toUTF8String(saida);
  return saida;
}

}  // namespace

std::string aparar(std::string_view texto) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(texto.data(), static_cast<int32_t>(texto.size())));
  return utf8(aparar_unicode(u));
}

std::string normalizar_email(std::string_view email) {
  icu::UnicodeString texto = aparar_unicode(nfc(email));
  // The root locale gives Unicode's default full mapping: U+0130 becomes
  // "i" + U+0307 and a capital sigma that ends a word becomes U+03C2. No
  // normalization afterwards: the server does not renormalize either.
  texto.toLower(icu::Locale::getRoot());
  return utf8(texto);
}

Sal sal_do_cliente(std::string_view email) {
  const std::string entrada = std::string(NAMESPACE) + ":" + normalizar_email(email);
  Sal sal{};
  SHA256(reinterpret_cast<const unsigned char*>(entrada.data()), entrada.size(), sal.data());
  return sal;
}

std::string derivar_chave(std::string_view senha, std::string_view email) {
  const std::string senha_nfc = utf8(nfc(senha));
  const Sal sal = sal_do_cliente(email);
  unsigned char chave[PBKDF2_BYTES];
  if (PKCS5_PBKDF2_HMAC(senha_nfc.data(), static_cast<int>(senha_nfc.size()), sal.data(),
                        static_cast<int>(sal.size()), PBKDF2_ITERACOES, EVP_sha256(), PBKDF2_BYTES,
                        chave) != 1) {
    throw std::runtime_error("PBKDF2 falhou");
  }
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
