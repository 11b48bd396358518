// What the program refuses to trust on disk because another account of the
// computer could change it: an install root with its apps and temporary
// folders, and an installed tree's page and window module.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config.h"

namespace zavudiv::config {

// An install root whose apps or temporary folder another account of the
// computer can change would let that account plant a package or an app that
// then runs as this user. Installing, moving there and opening apps refuse it
// with this message (the folder and the reason).
inline constexpr const char* MSG_PASTA_EXPOSTA =
    "A pasta %s pode ser alterada por outra conta deste computador (%s). "
    "Escolha uma pasta so sua nas configuracoes ou corrija as permissoes dela.";
// Raises ZavudivError(MSG_PASTA_EXPOSTA) when `raiz`, or its "apps" or "temp"
// folder where they exist, can be changed by another account.
void conferir_raiz_protegida(const fs::path& raiz);
// The same for the install root in use, creating its two folders first.
void conferir_raiz_protegida();

// Why another account could change `alvo` or a folder above it up to
// `prefixo` (both included); nullopt when none could.
std::optional<std::string> alteravel_ate(const fs::path& alvo, const fs::path& prefixo);

// _achar_recursos, telling in `recusas` the candidates it passed over and
// why. The installed layout counts only when its page, and the folders above
// it up to the prefix, can be changed by no account but the user and root;
// otherwise the next candidate is taken. Its module folder is held to the
// same rule, and without a safe one `modulos` is empty: there is no module,
// and the page opens in the browser.
Recursos _achar_recursos(const fs::path& pasta_do_executavel, std::vector<std::string>* recusas);
// The candidates passed over for this run, and why (for the run log).
const std::vector<std::string>& recusas_dos_recursos();

}  // namespace zavudiv::config
