/*
 * Recognises a full disk by portable error conditions, plus EDQUOT, which std::errc does not name.
 */
#include "plataforma/erros.h"

#include <cerrno>

namespace zavudiv::plataforma {

bool disco_cheio(const std::error_code& codigo) {
  return codigo == std::errc::no_space_on_device || codigo.value() == EDQUOT ||
         codigo == std::errc::file_too_large;
}

}  // namespace zavudiv::plataforma
