// An install root that another account created is refused by name. Making
// a folder as another account takes root and a second Unix account.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config.h"
#include "config_protecao.h"
#include "json.h"
#include "support/ambiente.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;

class RaizExposta : public teste::AmbienteTemporario {
 protected:
  void usar_raiz(const fs::path& raiz) {
    config::_gravar_json(config::preferencias_path(), Json{{"pasta_apps", raiz.string()}});
  }
  std::string recusa() { return teste::mensagem_de([] { config::conferir_raiz_protegida(); }); }
};

// The account "nobody" when this test runs as root; the reason to skip
// otherwise.
std::string sem_outra_conta() {
  if (::geteuid() != 0) return "acting as another account needs root";
  if (::getpwnam("nobody") == nullptr) return "there is no account nobody";
  if (std::system("command -v setpriv >/dev/null") != 0) return "setpriv is not installed";
  return "";
}

// Runs a shell command as "nobody".
int como_nobody(const std::string& comando) {
  return std::system(("setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all sh -c '" + comando +
                      "'")
                         .c_str());
}

TEST_F(RaizExposta, ARootThatAnotherAccountCreatedIsRefusedAndNothingIsPlantedThroughIt) {
  if (const std::string motivo = sem_outra_conta(); !motivo.empty()) GTEST_SKIP() << motivo;
  // A shared folder where anyone may create: another account makes the
  // root (and its apps folder) before the user picks it.
  const fs::path comum = raiz_teste / "comum";
  fs::create_directories(comum);
  fs::permissions(comum, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
  fs::permissions(raiz_teste, fs::perms::others_exec, fs::perm_options::add);
  const fs::path raiz = comum / "apps-compartilhados";
  ASSERT_EQ(como_nobody("mkdir -m 0755 " + raiz.string() + " " + (raiz / "apps").string()), 0);
  usar_raiz(raiz);
  const std::string mensagem = recusa();
  EXPECT_NE(mensagem.find(raiz.string()), std::string::npos) << mensagem;
  EXPECT_NE(mensagem.find("ela pertence a outra conta"), std::string::npos) << mensagem;

  // Also its apps folder alone, inside a root of the user's.
  const fs::path minha = raiz_teste / "minha";
  fs::create_directories(minha);
  fs::permissions(minha, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
  ASSERT_EQ(como_nobody("mkdir -m 0755 " + (minha / "temp").string()), 0);
  fs::permissions(minha, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  usar_raiz(minha);
  EXPECT_NE(recusa().find((minha / "temp").string()), std::string::npos);
}

}  // namespace
}  // namespace zavudiv
