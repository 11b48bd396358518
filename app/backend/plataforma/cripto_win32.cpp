// Windows implementation of the cryptographic steps: the system's own BCrypt
// and CryptoAPI encoders.
#include "plataforma/cripto.h"

#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <stdexcept>

namespace zavudiv::plataforma {

namespace {

// Success and informational codes are zero or positive; warnings and errors have the top bit set
// and so are negative.
bool ok(NTSTATUS s) { return s >= 0; }

// An algorithm provider, opened once and kept: opening one is the slow
// part, and a provider handle may be used from any thread.
BCRYPT_ALG_HANDLE provedor(bool hmac) {
  // A static local is initialised once even when several threads arrive together. A failed open is
  // kept as null, so later calls throw as well instead of trying again.
  static BCRYPT_ALG_HANDLE simples = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    return ok(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ? h : nullptr;
  }();
  // BCryptDeriveKeyPBKDF2 needs a provider opened with the HMAC flag, while the plain hash is
  // created without a key, hence two handles.
  static BCRYPT_ALG_HANDLE com_chave = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    return ok(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG)) ? h
                                                                                                             : nullptr;
  }();
  BCRYPT_ALG_HANDLE h = hmac ? com_chave : simples;
  if (h == nullptr) throw std::runtime_error("BCrypt sem SHA-256");
  return h;
}

}  // namespace

// The handle stays null until BCryptCreateHash succeeds, so a constructor that throws leaves
// nothing to destroy.
struct Sha256::Estado {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Estado() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

Resumo sha256(std::string_view dados) {
  Sha256 h;
  h.atualizar(dados.data(), dados.size());
  return h.concluir();
}

Sha256::Sha256() : estado_(std::make_unique<Estado>()) {
  // With no buffer and a size of 0, BCrypt allocates the hash object itself and frees it in
  // BCryptDestroyHash.
  if (!ok(BCryptCreateHash(provedor(false), &estado_->hash, nullptr, 0, nullptr, 0, 0))) {
    throw std::runtime_error("sha256");
  }
}

Sha256::~Sha256() = default;

void Sha256::atualizar(const void* dados, std::size_t tamanho) {
  auto* p = static_cast<PUCHAR>(const_cast<void*>(dados));
  // BCryptHashData takes at most 4 GiB at a time.
  while (tamanho > 0) {
    // Pieces of at most 1 GiB fit a ULONG: 2.5 GiB goes in as 1, 1 and 0.5. Empty input skips the
    // loop and leaves the hash as it was.
    const ULONG parte = tamanho > 0x40000000u ? 0x40000000u : static_cast<ULONG>(tamanho);
    if (!ok(BCryptHashData(estado_->hash, p, parte, 0))) throw std::runtime_error("sha256");
    p += parte;
    tamanho -= parte;
  }
}

Resumo Sha256::concluir() {
  Resumo resumo{};
  // The size must be exactly the 32 bytes of SHA-256. The hash was created without the reusable
  // flag, so it takes no more data after this.
  if (!ok(BCryptFinishHash(estado_->hash, resumo.data(), static_cast<ULONG>(resumo.size()), 0))) {
    throw std::runtime_error("sha256");
  }
  return resumo;
}

void pbkdf2_sha256(std::string_view senha, const unsigned char* sal, std::size_t tamanho_sal, unsigned iteracoes,
                   unsigned char* chave, std::size_t tamanho_chave) {
  // An empty password still needs a valid pointer.
  unsigned char vazio = 0;
  auto* p = senha.empty() ? &vazio : reinterpret_cast<PUCHAR>(const_cast<char*>(senha.data()));
  unsigned char sal_vazio = 0;
  // An empty salt gets a valid pointer too; the length passed is still 0, so this byte never
  // enters the derivation.
  auto* s = tamanho_sal == 0 ? &sal_vazio : const_cast<PUCHAR>(sal);
  if (!ok(BCryptDeriveKeyPBKDF2(provedor(true), p, static_cast<ULONG>(senha.size()), s,
                                static_cast<ULONG>(tamanho_sal), iteracoes, chave, static_cast<ULONG>(tamanho_chave),
                                0))) {
    throw std::runtime_error("PBKDF2 falhou");
  }
}

bool iguais_em_tempo_constante(const void* a, const void* b, std::size_t tamanho) {
  // Every byte is read whatever the outcome; volatile keeps the compiler
  // from stopping at the first difference.
  const volatile auto* x = static_cast<const volatile unsigned char*>(a);
  const volatile auto* y = static_cast<const volatile unsigned char*>(b);
  // Gathers the differing bits of each pair: 0x41 against 0x43 leaves 0x02, and OR never clears a
  // bit once set. With `tamanho` 0 it stays 0 and the answer is true.
  unsigned char diferenca = 0;
  for (std::size_t i = 0; i < tamanho; ++i) diferenca = static_cast<unsigned char>(diferenca | (x[i] ^ y[i]));
  return diferenca == 0;
}

std::string base64(std::string_view bytes) {
  if (bytes.empty()) return {};
  const auto* dados = reinterpret_cast<const BYTE*>(bytes.data());
  const DWORD bandeiras = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD tamanho = 0;
  // Without a buffer the call only reports the size needed, terminating zero included: 4 bytes
  // need 9 characters here, and the second call then sets `tamanho` to 8.
  if (!CryptBinaryToStringA(dados, static_cast<DWORD>(bytes.size()), bandeiras, nullptr, &tamanho)) {
    throw std::runtime_error("Base64 falhou");
  }
  std::string saida(tamanho, '\0');
  if (!CryptBinaryToStringA(dados, static_cast<DWORD>(bytes.size()), bandeiras, saida.data(), &tamanho)) {
    throw std::runtime_error("Base64 falhou");
  }
  // The count written leaves out the terminating zero.
  saida.resize(tamanho);
  while (!saida.empty() && (saida.back() == '\0' || saida.back() == '\r' || saida.back() == '\n')) saida.pop_back();
  return saida;
}

std::optional<std::string> de_base64(std::string_view texto) {
  std::size_t enchimento = 0;
  if (!base64_bem_formado(texto, enchimento)) return std::nullopt;
  // Empty text passes the check above but must stop here: CryptStringToBinaryA takes a length of 0
  // to mean text that ends at a zero, which a string_view does not promise.
  if (texto.empty()) return std::string();
  // An upper bound that ignores padding: "QQ==" reserves 3 bytes, then the call sets `tamanho` to
  // the 1 it decoded.
  DWORD tamanho = static_cast<DWORD>(texto.size() / 4 * 3);
  std::string saida(tamanho, '\0');
  if (!CryptStringToBinaryA(texto.data(), static_cast<DWORD>(texto.size()), CRYPT_STRING_BASE64,
                            reinterpret_cast<BYTE*>(saida.data()), &tamanho, nullptr, nullptr)) {
    return std::nullopt;
  }
  saida.resize(tamanho);
  return saida;
}

}  // namespace zavudiv::plataforma
