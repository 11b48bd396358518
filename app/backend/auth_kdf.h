// Password key derivation. The password never leaves this machine: sign-in
// and password reset send a PBKDF2 key derived from it instead. The account
// server runs the same steps, so every constant and every normalization here
// must stay exactly as it is, or no account can sign in any more.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zavudiv::auth_kdf {

// The word ahead of the e-mail in the salt's input; shared with the server.
inline constexpr const char* NAMESPACE = "zavudiv";
inline constexpr int PBKDF2_ITERACOES = 600000;
inline constexpr int PBKDF2_BYTES = 32;

using Sal = std::array<unsigned char, 32>;

// The account's identity: NFC, blanks around it removed, full Unicode
// lower-casing (final sigma, dotted capital I). Bytes that are not UTF-8 are
// read as U+FFFD. Pure; safe on any thread.
std::string normalizar_email(std::string_view email);
// A missing e-mail counts as the empty one.
inline std::string normalizar_email(std::nullopt_t) { return normalizar_email(std::string_view{}); }

// SHA-256 of NAMESPACE + ":" + the normalized e-mail: raw digest bytes.
Sal sal_do_cliente(std::string_view email);

// PBKDF2-HMAC-SHA256 of the NFC password (not trimmed, not case-folded) with
// the client salt: 64 lower-case hexadecimal characters. Takes about 0.2 s.
std::string derivar_chave(std::string_view senha, std::string_view email);

// Removes the white space that both ends of the protocol agree on from both
// ends of a UTF-8 text (the inside is kept). Used for the reset code too.
std::string aparar(std::string_view texto);

}  // namespace zavudiv::auth_kdf
