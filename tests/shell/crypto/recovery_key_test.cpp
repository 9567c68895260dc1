/*
 * Checks the text form of a 32-byte key in both directions: encoding to base58 in groups of four,
 * and decoding that skips white space and names the reason when it refuses a text. Fixed vectors
 * pin the exact text, so a matching mistake in encoder and decoder would still show. The plain
 * base58 encoder is tested too, and is used to build a text whose one defect is its prefix.
 */
#include "shell/crypto/recovery_key.h"

#include <gtest/gtest.h>

namespace shell::crypto {
namespace {

// Byte i is start + i * step cut to eight bits, so bytesFrom(0, 1) gives 00, 01 up to 1f.
std::string bytesFrom(int start, int step) {
  std::string s;
  for (int i = 0; i < 32; ++i) s += char(uint8_t(start + i * step));
  return s;
}

// Vectors computed independently (Python: prefix 8b 01, XOR parity byte, base58 with the
// bitcoin alphabet, groups of four).
struct KeyCase {
  std::string key;
  const char* text;
};

TEST(RecoveryKey, KnownVectors) {
  const KeyCase cases[] = {
      {std::string(32, '\0'), "EsSz ygLv VP1b xF1C v7kE eBQx MxDP buG5 w25T L3b6 hfyG Kkrd"},
      {bytesFrom(0, 1), "EsSz ykH7 LCZx 7Cae cmKD wcmY JRXi Ybtu 8iQ3 t8Ez nRwK pUY1"},
      {std::string(32, '\xff'), "EsUK 2TRo ZKTB CKmv wEDA o6rq tTYu aKzp eJ9f 95nM 3VHk Xbnq"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeRecoveryKey(c.key), c.text);
    auto back = DecodeRecoveryKey(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().Message();
    EXPECT_EQ(*back, c.key);
  }
}

TEST(RecoveryKey, WhiteSpaceIsIgnored) {
  const std::string key = bytesFrom(0, 1);
  for (const char* text : {"EsSzykH7LCZx7CaecmKDwcmYJRXiYbtu8iQ3t8EznRwKpUY1",
                           "  EsSz ykH7\tLCZx 7Cae\ncmKD wcmY JRXi Ybtu 8iQ3 t8Ez nRwK pUY1 ",
                           "E s S z y k H 7 L C Z x 7 C a e c m K D w c m Y J R X i Y b t u 8 i Q 3 t 8 E z n R w K p U Y 1"}) {
    auto got = DecodeRecoveryKey(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, key);
  }
}

TEST(RecoveryKey, BadInputFailsWithoutQuotingIt) {
  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad cases[] = {
      {"", "recovery key is empty"},
      {"   ", "recovery key is empty"},
      {"EsSz ykH7 LCZx 7Cae cmKD wcmY JRXi Ybtu 8iQ3 t8Ez nRwK pUY0", "recovery key is not valid base58"},
      {"EsSz ykH7 LCZx 7Cae cmKD wcmY JRXi Ybtu 8iQ3 t8Ez nRwK pUYl", "recovery key is not valid base58"},
      // one character changed: parity breaks
      {"EsSz ykH7 LCZx 7Cae cmKD wcmY JRXi Ybtu 8iQ3 t8Ez nRwK pUY2", "recovery key parity check failed"},
      // one character dropped: still 35 bytes, but the prefix no longer reads 8b 01
      {"EsSz ykH7 LCZx 7Cae cmKD wcmY JRXi Ybtu 8iQ3 t8Ez nRwK pUY", "recovery key has the wrong prefix"},
      // one character added: 36 bytes
      {"EsSz ykH7 LCZx 7Cae cmKD wcmY JRXi Ybtu 8iQ3 t8Ez nRwK pUY1 1", "recovery key has the wrong length"},
  };
  for (const auto& c : cases) {
    auto got = DecodeRecoveryKey(c.text);
    ASSERT_FALSE(got) << c.text;
    // Comparing the whole message, not a part of it, is what shows that no piece of the entered
    // text is quoted.
    EXPECT_EQ(got.error().Message(), c.error) << c.text;
  }
  // 35 bytes with a valid parity but another prefix.
  std::string raw = "\x8c\x01" + std::string(32, '\0');
  // The parity is the XOR of the 34 bytes so far: 8c ^ 01 = 8d, which the zero bytes leave as it
  // is. With it appended the length and the parity are right, so the prefix alone can be the
  // reason for the refusal.
  uint8_t p = 0;
  for (char ch : raw) p ^= uint8_t(ch);
  raw += char(p);
  auto wrongPrefix = DecodeRecoveryKey(EncodeBase58(raw));
  ASSERT_FALSE(wrongPrefix);
  EXPECT_EQ(wrongPrefix.error().Message(), "recovery key has the wrong prefix");
}

TEST(Base58, LeadingZerosAndKnownText) {
  // A leading zero byte becomes one '1'; the rest is read as a number: 0x0102 = 258 = 4 * 58 + 26,
  // written '5' and 'T'. The explicit length is needed because the literal begins with zero bytes.
  EXPECT_EQ(EncodeBase58(std::string("\0\0\x01\x02", 4)), "115T");
  EXPECT_EQ(EncodeBase58("hello world"), "StV1DL6CwTryKyV");
  auto d = DecodeBase58("115T");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, std::string("\0\0\x01\x02", 4));
  EXPECT_EQ(EncodeBase58(""), "");
}

}  // namespace
}  // namespace shell::crypto
