// The cryptographic steps, against published vectors, so that every
// system's implementation is held to the same answers.
#include "plataforma/cripto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zavudiv::plataforma {
namespace {

std::string hex(const unsigned char* bytes, std::size_t n) {
  std::string saida;
  char dois[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(dois, sizeof dois, "%02x", bytes[i]);
    saida += dois;
  }
  return saida;
}

std::string hex(const Resumo& r) { return hex(r.data(), r.size()); }

TEST(Cripto, Sha256DeVetoresPublicados) {
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // bytes, not text: a zero byte inside counts
  EXPECT_NE(hex(sha256(std::string("a\0b", 3))), hex(sha256("ab")));
}

TEST(Cripto, Sha256EmPedacosIgualAoDeUmaVez) {
  // a million "a": the published vector, fed in uneven pieces
  const std::string bloco(9973, 'a');
  Sha256 h;
  std::size_t faltam = 1000000;
  while (faltam > 0) {
    const std::size_t n = std::min(faltam, bloco.size());
    h.atualizar(bloco.data(), n);
    faltam -= n;
  }
  EXPECT_EQ(hex(h.concluir()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  Sha256 vazio;
  vazio.atualizar("", 0);
  EXPECT_EQ(hex(vazio.concluir()), hex(sha256("")));
}

struct CasoPbkdf2 {
  std::string senha;
  std::string sal;
  unsigned iteracoes;
  std::size_t tamanho;
  const char* chave;
};

TEST(Cripto, Pbkdf2HmacSha256DeVetoresPublicados) {
  const CasoPbkdf2 casos[] = {
      {"password", "salt", 1, 32, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"password", "salt", 2, 32, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {"password", "salt", 4096, 32, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      // longer than one block of output, and a zero byte in password and salt
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "89b69d0516f829893c696226650a8687"},
  };
  for (const auto& caso : casos) {
    std::vector<unsigned char> chave(caso.tamanho);
    pbkdf2_sha256(caso.senha, reinterpret_cast<const unsigned char*>(caso.sal.data()), caso.sal.size(),
                  caso.iteracoes, chave.data(), chave.size());
    EXPECT_EQ(hex(chave.data(), chave.size()), caso.chave) << caso.iteracoes << " " << caso.tamanho;
  }
}

TEST(Cripto, Pbkdf2ComSenhaVazia) {
  // The empty password is a valid key: the same bytes on every system.
  unsigned char a[32];
  unsigned char b[32];
  const unsigned char sal[] = {1, 2, 3};
  pbkdf2_sha256("", sal, sizeof sal, 10, a, sizeof a);
  pbkdf2_sha256(std::string_view(), sal, sizeof sal, 10, b, sizeof b);
  EXPECT_EQ(hex(a, 32), hex(b, 32));
  pbkdf2_sha256("x", sal, sizeof sal, 10, b, sizeof b);
  EXPECT_NE(hex(a, 32), hex(b, 32));
}

TEST(Cripto, ComparacaoEmTempoConstante) {
  EXPECT_TRUE(iguais_em_tempo_constante("abcdef", "abcdef", 6));
  EXPECT_FALSE(iguais_em_tempo_constante("abcdef", "abcdeg", 6));
  EXPECT_FALSE(iguais_em_tempo_constante("xbcdef", "abcdef", 6));
  EXPECT_TRUE(iguais_em_tempo_constante("a", "b", 0));
}

TEST(Cripto, Base64IdaEVolta) {
  const std::pair<std::string, std::string> casos[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\x00", 3), "+/8A"},
  };
  for (const auto& [bytes, texto] : casos) {
    EXPECT_EQ(base64(bytes), texto);
    EXPECT_EQ(de_base64(texto), std::optional<std::string>(bytes)) << texto;
  }
  // long input: no line breaks anywhere
  const std::string longo(3000, '\x5a');
  const std::string codificado = base64(longo);
  EXPECT_EQ(codificado.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(de_base64(codificado), std::optional<std::string>(longo));
}

TEST(Cripto, Base64EstritoRecusaOResto) {
  for (const char* ruim : {"Zg=", "Zg", "Z===", "Zm9v\n", " Zm9v", "Zm9v YmFy", "Zg==Zg==", "Zm-v", "Zm_v", "=Zm9"}) {
    EXPECT_FALSE(de_base64(ruim).has_value()) << ruim;
  }
}

}  // namespace
}  // namespace zavudiv::plataforma
