// Linux and macOS implementation of the cryptographic steps: OpenSSL.
#include "plataforma/cripto.h"

#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace zavudiv::plataforma {

// Owns the OpenSSL context; EVP_MD_CTX_free accepts null, so a failed allocation is destroyed like
// any other.
struct Sha256::Estado {
  EVP_MD_CTX* ctx = nullptr;
  ~Estado() { EVP_MD_CTX_free(ctx); }
};

Resumo sha256(std::string_view dados) {
  Resumo resumo{};
  SHA256(reinterpret_cast<const unsigned char*>(dados.data()), dados.size(), resumo.data());
  return resumo;
}

Sha256::Sha256() : estado_(std::make_unique<Estado>()) {
  estado_->ctx = EVP_MD_CTX_new();
  // When this throws, ~Sha256 does not run, but the member estado_ is already built and its own
  // destructor frees the context.
  if (estado_->ctx == nullptr || EVP_DigestInit_ex(estado_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256");
  }
}

// Defaulted here, where Estado is complete: unique_ptr cannot delete the type the header only
// declares.
Sha256::~Sha256() = default;

void Sha256::atualizar(const void* dados, std::size_t tamanho) {
  if (EVP_DigestUpdate(estado_->ctx, dados, tamanho) != 1) throw std::runtime_error("sha256");
}

Resumo Sha256::concluir() {
  Resumo resumo{};
  unsigned int tamanho = 0;
  if (EVP_DigestFinal_ex(estado_->ctx, resumo.data(), &tamanho) != 1 || tamanho != resumo.size()) {
    throw std::runtime_error("sha256");
  }
  return resumo;
}

void pbkdf2_sha256(std::string_view senha, const unsigned char* sal, std::size_t tamanho_sal, unsigned iteracoes,
                   unsigned char* chave, std::size_t tamanho_chave) {
  if (PKCS5_PBKDF2_HMAC(senha.data(), static_cast<int>(senha.size()), sal, static_cast<int>(tamanho_sal),
                        static_cast<int>(iteracoes), EVP_sha256(), static_cast<int>(tamanho_chave), chave) != 1) {
    throw std::runtime_error("PBKDF2 falhou");
  }
}

bool iguais_em_tempo_constante(const void* a, const void* b, std::size_t tamanho) {
  return CRYPTO_memcmp(a, b, tamanho) == 0;
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus the zero that EVP_EncodeBlock
  // writes at the end: 4 bytes give 4 * (6 / 3) + 1 = 9, and the resize keeps 8.
  std::string saida(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(saida.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  saida.resize(static_cast<std::size_t>(n));
  return saida;
}

std::optional<std::string> de_base64(std::string_view texto) {
  std::size_t enchimento = 0;
  // EVP_DecodeBlock skips white space around the text, so strictness has to come from this check
  // first.
  if (!base64_bem_formado(texto, enchimento)) return std::nullopt;
  std::string saida(texto.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(saida.data()),
                                reinterpret_cast<const unsigned char*>(texto.data()), static_cast<int>(texto.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" gives n = 3, and taking off the 2
  // of padding leaves the one real byte, "A".
  if (n < 0 || static_cast<std::size_t>(n) < enchimento) return std::nullopt;
  saida.resize(static_cast<std::size_t>(n) - enchimento);
  return saida;
}

}  // namespace zavudiv::plataforma
