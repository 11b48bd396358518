// Unicode text steps. Each system implements them with its own facilities;
// these cases hold both to the same answers.
#include "plataforma/texto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zavudiv::plataforma {
namespace {

struct Lido {
  std::int32_t c;
  std::size_t fim;
};

std::vector<Lido> ler(std::string_view s) {
  std::vector<Lido> r;
  for (std::size_t i = 0; i < s.size();) {
    const std::int32_t c = proximo_caractere(s, i);
    r.push_back({c, i});
  }
  return r;
}

TEST(Texto, ProximoCaractereLeUtf8BemFormado) {
  const auto r = ler("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].c, 0x61);
  EXPECT_EQ(r[1].c, 0xE9);
  EXPECT_EQ(r[2].c, 0x20AC);
  EXPECT_EQ(r[3].c, 0x1F600);
  EXPECT_EQ(r[3].fim, 10u);
}

struct CasoInvalido {
  const char* bytes;
  std::vector<std::size_t> fins;  // where each read ends
};

TEST(Texto, SequenciaMalFormadaAvancaPeloMaiorPrefixoValido) {
  const CasoInvalido casos[] = {
      {"\x80", {1}},                  // stray continuation byte
      {"\xC0\xAF", {1, 2}},           // overlong lead, then a stray byte
      {"\xE0\x80\x80", {1, 2, 3}},    // overlong three-byte form
      {"\xED\xA0\x80", {1, 2, 3}},    // surrogate
      {"\xF4\x90\x80\x80", {1, 2, 3, 4}},  // beyond U+10FFFF
      {"\xE2\x82", {2}},              // truncated: one read for the prefix
      {"\xE2\x82" "a", {2, 3}},
      {"\xF0\x9F\x98", {3}},
      {"\xFF", {1}},
  };
  for (const auto& caso : casos) {
    const auto r = ler(caso.bytes);
    ASSERT_EQ(r.size(), caso.fins.size()) << caso.bytes;
    for (std::size_t k = 0; k < r.size(); ++k) {
      EXPECT_EQ(r[k].fim, caso.fins[k]) << k;
      if (k + 1 < r.size() || std::string(caso.bytes).back() != 'a') {
        EXPECT_EQ(r[k].c, CARACTERE_INVALIDO) << k;
      }
    }
  }
  EXPECT_EQ(utf8_valido("a\xE2\x82" "b\x80"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(utf8_valido("ok \xC3\xA9"), "ok \xC3\xA9");
}

TEST(Texto, NfcCompoeEConservaOQueJaEstaComposto) {
  EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");
  EXPECT_EQ(nfc("\xC3\xA9"), "\xC3\xA9");
  // Hangul jamo compose into one syllable
  EXPECT_EQ(nfc("\xE1\x84\x80\xE1\x85\xA1"), "\xEA\xB0\x80");
  // canonical order of two marks
  EXPECT_EQ(nfc("a\xCC\xA3\xCC\x87"), nfc("a\xCC\x87\xCC\xA3"));
  EXPECT_EQ(nfc(""), "");
  EXPECT_EQ(nfc("x\xFFy"), "x\xEF\xBF\xBDy");
}

struct CasoCaixa {
  const char* entrada;
  const char* saida;
};

TEST(Texto, MinusculasCompletas) {
  const CasoCaixa casos[] = {
      {"ABC xyz", "abc xyz"},
      {"\xC3\x89", "\xC3\xA9"},
      {"\xC4\xB0", "i\xCC\x87"},  // U+0130: two code points
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
      {"\xCE\xA3", "\xCF\x83"},                                                  // alone: not final
      {"\xCE\x91\xCE\xA3 \xCE\x92", "\xCE\xB1\xCF\x82 \xCE\xB2"},               // a blank ends a word
      {"\xCE\x91\xCE\xA3.\xCE\x92", "\xCE\xB1\xCF\x83.\xCE\xB2"},               // a full stop is skipped
      {"\xCE\x91\xCE\xA3\xCC\x81", "\xCE\xB1\xCF\x82\xCC\x81"},                 // a mark after it is skipped
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                                 // beyond U+FFFF: Deseret
      {"I", "i"},                                                               // no Turkish rule
  };
  for (const auto& caso : casos) EXPECT_EQ(minusculas(caso.entrada), caso.saida) << caso.entrada;
}

TEST(Texto, MaiusculasCompletas) {
  const CasoCaixa casos[] = {
      {"abc", "ABC"},
      {"stra\xC3\x9F" "e", "STRASSE"},
      {"\xEF\xAC\x81", "FI"},  // ligature fi
      {"\xC5\x89", "\xCA\xBCN"},
      {"i", "I"},
      {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},
      {"a1-\xC3\xA7", "A1-\xC3\x87"},
  };
  for (const auto& caso : casos) EXPECT_EQ(maiusculas(caso.entrada), caso.saida) << caso.entrada;
}

struct CasoClasse {
  std::int32_t c;
  bool letra_ou_numero;
  bool letra_ou_digito;
  bool espaco;
};

TEST(Texto, ClassesDeCaractere) {
  const CasoClasse casos[] = {
      {'a', true, true, false},
      {'7', true, true, false},
      {'_', false, false, false},
      {' ', false, false, true},
      {0xA0, false, false, true},
      {0x3000, false, false, true},
      {0x200B, false, false, false},   // zero-width space is not white space
      {0x00B2, true, false, false},    // superscript two: a number, not a decimal digit
      {0x2167, true, false, false},    // Roman numeral eight: a letter-like number
      {0x0663, true, true, false},     // Arabic-Indic three
      {0x0301, false, false, false},   // combining mark
      {0x4E2D, true, true, false},
      {0x20000, true, true, false},    // beyond U+FFFF: CJK extension B
      {0x1D400, true, true, false},    // mathematical bold A
      {0x1F600, false, false, false},  // emoji
      {CARACTERE_INVALIDO, false, false, false},
  };
  for (const auto& caso : casos) {
    EXPECT_EQ(letra_ou_numero(caso.c), caso.letra_ou_numero) << std::hex << caso.c;
    EXPECT_EQ(letra_ou_digito(caso.c), caso.letra_ou_digito) << std::hex << caso.c;
    EXPECT_EQ(espaco_unicode(caso.c), caso.espaco) << std::hex << caso.c;
  }
}

}  // namespace
}  // namespace zavudiv::plataforma
