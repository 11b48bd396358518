// Hashing, password key derivation, constant-time comparison and Base64: the
// few cryptographic steps the program takes itself. One implementation per
// system (cripto_posix.cpp here); callers never name a crypto library.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zavudiv::plataforma {

using Resumo = std::array<unsigned char, 32>;

// SHA-256 of `dados` in one step.
Resumo sha256(std::string_view dados);

// SHA-256 over data that comes in pieces (a file read in blocks).
class Sha256 {
 public:
  // Throws std::runtime_error when the system's hash cannot be set up.
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void atualizar(const void* dados, std::size_t tamanho);
  // The digest of everything given so far. Call it once.
  Resumo concluir();

  struct Estado;

 private:
  std::unique_ptr<Estado> estado_;
};

// PBKDF2-HMAC-SHA256 of `senha` with `sal`, `iteracoes` rounds, filling
// `tamanho_chave` bytes at `chave`. Throws std::runtime_error on failure.
void pbkdf2_sha256(std::string_view senha, const unsigned char* sal, std::size_t tamanho_sal, unsigned iteracoes,
                   unsigned char* chave, std::size_t tamanho_chave);

// True when the `tamanho` bytes at `a` and `b` are equal. Takes the same time
// wherever the first difference lies, so that a secret cannot be guessed one
// byte at a time.
bool iguais_em_tempo_constante(const void* a, const void* b, std::size_t tamanho);

// Standard Base64 with padding, no line breaks.
std::string base64(std::string_view bytes);

// Strict standard Base64 with padding ("=" only at the end, at most two,
// length a multiple of 4); nullopt for anything else.
std::optional<std::string> de_base64(std::string_view texto);

// Whether `texto` is strict Base64 as de_base64 takes it, and how many "="
// pad it. Shared by the implementations.
bool base64_bem_formado(std::string_view texto, std::size_t& enchimento);

}  // namespace zavudiv::plataforma
