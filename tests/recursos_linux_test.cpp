// An installed tree that another account made is passed over. Making a
// folder as another account takes root and a second Unix account.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "config_protecao.h"
#include "recursos.h"
#include "support/ambiente.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;

TEST_F(Recursos, AnInstalledTreeOwnedByAnotherAccountIsPassedOver) {
  if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) {
    GTEST_SKIP() << "giving a folder to another account needs root and the account nobody";
  }
  if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv is not installed";
  // Another account makes "share" in a prefix that let it, for a moment.
  const fs::path prefixo = pasta(raiz_teste / "opt" / "alheio");
  for (fs::path p = prefixo; p != raiz_teste.parent_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  }
  fs::permissions(prefixo, fs::perms::all, fs::perm_options::replace);
  ASSERT_EQ(std::system(("setpriv --reuid=nobody --regid=nogroup --clear-groups mkdir -m 0755 " +
                         (prefixo / "share").string())
                            .c_str()),
            0);
  fs::permissions(prefixo, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  fontes(prefixo / "share" / "zavudiv");
  const fs::path bin = pasta(prefixo / "bin");
  std::vector<std::string> recusas;
  const auto r = config::_achar_recursos(bin, &recusas);
  EXPECT_FALSE(r.empacotado);
  ASSERT_EQ(recusas.size(), 1u);
  EXPECT_NE(recusas[0].find((prefixo / "share").string() + ": ela pertence a outra conta"), std::string::npos)
      << recusas[0];
}

}  // namespace
}  // namespace zavudiv
