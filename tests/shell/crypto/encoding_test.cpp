/*
 * Checks the verdict of ConstantTimeEqual, not its timing, on pairs that are equal, differ in one
 * byte or differ in length, asking for each pair in both orders.
 */
#include "shell/crypto/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace shell::crypto {
namespace {

TEST(ConstantTimeEqual, EqualOnlyForTheSameBytes) {
  struct Case {
    const char* name;
    std::string a, b;
    bool want;
  };
  const std::string key = "l0sj6mAkvxhf6cBzmLrVvJsCAxgC9aCKxAUsFBSGGmU";
  std::string lastDiffers = key;
  lastDiffers.back() = 'V';
  std::string firstDiffers = key;
  firstDiffers.front() = 'L';
  // The last pair passes its length of 3 explicitly; from plain literals both strings would end at
  // the zero byte as "a" and compare equal.
  const Case cases[] = {
      {"same key", key, key, true},
      {"last byte differs", key, lastDiffers, false},
      {"first byte differs", key, firstDiffers, false},
      {"prefix", key, key.substr(0, key.size() - 1), false},
      {"longer", key, key + "A", false},
      {"empty and empty", "", "", true},
      {"empty and a key", "", key, false},
      {"embedded zero bytes", std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.want) << c.name;
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.want) << c.name << " (swapped)";
  }
}

}  // namespace
}  // namespace shell::crypto
