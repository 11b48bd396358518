// Expected values below were computed outside this code base, with Python's
// hashlib and unicodedata (NFC, str.strip, str.lower; str.lower was checked to
// map U+0130 to "i" + U+0307 and to apply the final-sigma rule, and str.strip
// to use exactly the white-space set both ends of the protocol trim).
#include "auth_kdf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace zavudiv::auth_kdf {
namespace {

std::string hex(const Sal& bytes) {
  std::string saida;
  char dois[3];
  for (unsigned char b : bytes) {
    std::snprintf(dois, sizeof dois, "%02x", b);
    saida += dois;
  }
  return saida;
}

struct CasoEmail {
  const char* digitado;
  const char* normalizado;
};

TEST(NormalizarEmail, TabelaDeCasos) {
  const CasoEmail casos[] = {
      {"  Fulano@Exemplo.COM \x09" "\x0A", "fulano@exemplo.com"},
      // decomposed accent becomes the precomposed letter
      {"Jose\u0301@Exemplo.com", "jos\u00E9@exemplo.com"},
      // dotted capital I: full mapping, two code points
      {"\u0130STANBUL@ornek.com.tr", "i\u0307stanbul@ornek.com.tr"},
      // capital sigma at the end of a word: final sigma
      {"\u039F\u0394\u039F\u03A3@X.GR", "\u03BF\u03B4\u03BF\u03C2@x.gr"},
      // at the start of a word: ordinary sigma
      {"\u03A3\u0391@x", "\u03C3\u03B1@x"},
      // followed by a full stop and a letter: not the end of the word
      {"A\u03A3.B@x", "a\u03C3.b@x"},
      {"", ""},
      // blanks inside stay
      {"a b@x.com", "a b@x.com"},
      {"\u3000\u00A0A@B.C\u2029\u0085", "a@b.c"},
      {"\x1C" "\x1F" "A@b\x0B" "\x0C", "a@b"},
      {"\u1680\u2000\u200AA@b\u202F\u205F", "a@b"},
      // zero-width space is not in the set
      {"\u200BA@b", "\u200Ba@b"},
      // a combining mark after a blank does not make the blank trailing
      {"a@b \u0301", "a@b \u0301"},
  };
  for (const auto& caso : casos) {
    EXPECT_EQ(normalizar_email(caso.digitado), caso.normalizado) << "entrada: " << caso.digitado;
  }
}

TEST(NormalizarEmail, NuloValeVazio) { EXPECT_EQ(normalizar_email(std::nullopt), ""); }

TEST(SalDoCliente, BytesCrusDoSha256) {
  // sha256("zavudiv:")
  EXPECT_EQ(hex(sal_do_cliente("")), "5652f6b2026bc6598f343300d9224e0d427f87f48da53ded4b1182c39b182924");
  EXPECT_EQ(hex(sal_do_cliente(std::string_view{})), hex(sal_do_cliente("")));
  // normalized first: blanks and capitals do not matter
  EXPECT_EQ(hex(sal_do_cliente("  Fulano@Exemplo.COM ")),
            "3019b3220d87ea93a3a31a4cffe198769e6aff57cd3d91d028e943c49d41c3bd");
  EXPECT_EQ(hex(sal_do_cliente("fulano@exemplo.com")), hex(sal_do_cliente("  Fulano@Exemplo.COM ")));
  EXPECT_NE(hex(sal_do_cliente("ful ano@exemplo.com")), hex(sal_do_cliente("fulano@exemplo.com")));
}

struct CasoChave {
  const char* senha;
  const char* email;
  const char* chave;
};

TEST(DerivarChave, VetoresIndependentes) {
  const CasoChave casos[] = {
      {"senha123", "fulano@exemplo.com", "d9fa88ee25172e28b64253156bbb6ffead7da981a96b86e8ce78bdc757d69fb5"},
      // e-mail typed with blanks and capitals: same key
      {"senha123", "  FULANO@Exemplo.com ", "d9fa88ee25172e28b64253156bbb6ffead7da981a96b86e8ce78bdc757d69fb5"},
      // precomposed and decomposed password: same key
      {"caf\u00E9123", "fulano@exemplo.com", "a88213057014e29299d4fb92ad5eea5735102cf02fb87410a0085828e01315c0"},
      {"cafe\u0301123", "fulano@exemplo.com", "a88213057014e29299d4fb92ad5eea5735102cf02fb87410a0085828e01315c0"},
      // the password is neither trimmed nor case-folded
      {" senha123", "fulano@exemplo.com", "81699609cf420d5e6101be3fab64ea12ad25cfecab36f986c7fa3de0334d9622"},
      {"SENHA123", "fulano@exemplo.com", "a6582f0c7b762eb5e79ba903d1d1f74966598bb3f45ea892f83068f1221595b2"},
      {"senha123", "", "281280d1fdc8ab51b8e979548300c1b4687693aa824dc0e5a5c472269b15c091"},
      {"senha123", "\u039F\u0394\u039F\u03A3@X.GR", "a9040664209a013fc8db5ceefbbf5fe6ed54a7391889c3648775b30f14d91e7f"},
      {"senha123", "\u0130STANBUL@ornek.com.tr", "de098f6fc9aa5a42d4c7aa0571e4045e118c10404004e00046070dd45cfa5db3"},
      // decomposed accents in both, against the precomposed forms
      {"Ma\u0308dchen!", "Jose\u0301@Exemplo.com", "ddbff41245bb746d37a0796cf291d656de11e3e47a2c4480b133b4e18d12d863"},
      {"M\u00E4dchen!", "jos\u00E9@exemplo.com", "ddbff41245bb746d37a0796cf291d656de11e3e47a2c4480b133b4e18d12d863"},
  };
  for (const auto& caso : casos) {
    const std::string chave = derivar_chave(caso.senha, caso.email);
    EXPECT_EQ(chave, caso.chave) << "senha: " << caso.senha << " email: " << caso.email;
    ASSERT_EQ(chave.size(), 64u);
    EXPECT_EQ(chave.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // The salt goes in as raw digest bytes; its hexadecimal text would give
  // this other key (also computed with hashlib).
  EXPECT_NE(derivar_chave("senha123", "fulano@exemplo.com"),
            "457a9fbf2ef9fbd1f23aaf9d9baa86cbf3b2f79d70141e320052520ad0b9f01b");
}

}  // namespace
}  // namespace zavudiv::auth_kdf
