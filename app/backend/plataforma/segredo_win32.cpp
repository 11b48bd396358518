// Secrets at rest on Windows: the data protection API of the current user.
// The system keeps the key with the user's credentials, so no key file
// exists here.
#include "plataforma/segredo.h"

#include <windows.h>
#include <wincrypt.h>

#include <stdexcept>

#include "plataforma/plataforma.h"

namespace zavudiv::plataforma {

namespace {

struct Saida {
  DATA_BLOB blob{0, nullptr};
  ~Saida() {
    if (blob.pbData != nullptr) {
      SecureZeroMemory(blob.pbData, blob.cbData);
      LocalFree(blob.pbData);
    }
  }
};

DATA_BLOB entrada(std::string_view dados) {
  static BYTE vazio = 0;
  DATA_BLOB b;
  b.cbData = static_cast<DWORD>(dados.size());
  b.pbData = dados.empty() ? &vazio : reinterpret_cast<BYTE*>(const_cast<char*>(dados.data()));
  return b;
}

}  // namespace

// Never used on Windows; named for the declaration's sake.
std::filesystem::path arquivo_da_chave_de_sessao() { return pasta_de_configuracao() / "zavudiv" / "chave-da-sessao"; }

std::string proteger(std::string_view dados) {
  DATA_BLOB de = entrada(dados);
  Saida para;
  // Current-user scope, no prompt ever.
  if (!CryptProtectData(&de, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &para.blob)) {
    throw std::runtime_error("CryptProtectData falhou (erro " + std::to_string(GetLastError()) + ")");
  }
  return std::string(reinterpret_cast<const char*>(para.blob.pbData), para.blob.cbData);
}

std::optional<std::string> revelar(std::string_view blob) {
  if (blob.empty()) return std::nullopt;
  DATA_BLOB de = entrada(blob);
  Saida para;
  // Another user's or machine's blob, or altered bytes, fail here.
  if (!CryptUnprotectData(&de, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &para.blob)) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(para.blob.pbData), para.blob.cbData);
}

}  // namespace zavudiv::plataforma
