/*
 * Compares canonical JSON output and Base64 text with fixed expected strings, and checks which
 * inputs are refused. The JSON inputs go through the parser first, so the writer works on parsed
 * values, not on the original spelling.
 */
#include "shell/crypto/canonical_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace shell::crypto {
namespace {

struct CanonicalCase {
  const char* input;
  const char* want;
};

TEST(CanonicalJSON, KnownForms) {
  // The worked examples Matrix publishes for its canonical form, plus control characters.
  const CanonicalCase cases[] = {
      {R"({})", R"({})"},
      {R"({"one": 1, "two": "Two"})", R"({"one":1,"two":"Two"})"},
      {R"({"b": "2", "a": "1"})", R"({"a":"1","b":"2"})"},
      {R"({"auth": {"success": true, "mxid": "@john.doe:example.com", "profile": {"display_name": "John Doe", "three_pids": [{"medium": "email", "address": "john.doe@example.org"}, {"medium": "msisdn", "address": "123456789"}]}}})",
       R"({"auth":{"mxid":"@john.doe:example.com","profile":{"display_name":"John Doe","three_pids":[{"address":"john.doe@example.org","medium":"email"},{"address":"123456789","medium":"msisdn"}]},"success":true}})"},
      {R"({"a": "日本語"})", R"({"a":"日本語"})"},
      {R"({"本": 2, "日": 1})", R"({"日":1,"本":2})"},
      {R"({"a": "\u65E5"})", R"({"a":"日"})"},
      {R"({"a": null})", R"({"a":null})"},
      {R"({"a": -0, "b": 1e10})", R"({"a":0,"b":10000000000})"},
      {R"({"a": "\u0001\n\"\\/"})", R"({"a":"\u0001\n\"\\/"})"},
      {R"([3, {"z": [], "y": {}}])", R"([3,{"y":{},"z":[]}])"},
  };
  for (const auto& c : cases) {
    auto got = CanonicalJSON(nlohmann::json::parse(c.input));
    ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.input;
  }
}

TEST(CanonicalJSON, RefusesFractions) {
  // 1e300 is a whole number but far outside the 64-bit integer range, and it gets the same error
  // as a fraction.
  for (const char* in : {R"({"a": 1.5})", R"([0.1])", R"({"a": 1e300})"}) {
    auto got = CanonicalJSON(nlohmann::json::parse(in));
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().Message(), "canonical json: non-integer number");
  }
}

TEST(Base64, RoundTripsAndDecodesEveryForm) {
  struct Case {
    std::string bytes, unpadded, padded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg", "Zg=="},
      {"fo", "Zm8", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xfe", 3), "+//+", "+//+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.bytes), c.unpadded);
    EXPECT_EQ(EncodeBase64Padded(c.bytes), c.padded);
    auto a = DecodeBase64(c.unpadded);
    auto b = DecodeBase64(c.padded);
    ASSERT_TRUE(a && b) << c.unpadded;
    EXPECT_EQ(*a, c.bytes);
    EXPECT_EQ(*b, c.bytes);
  }
  // The URL-safe alphabet writes - for + and _ for /, so this is +//+ from the table above and
  // gives the same three bytes.
  auto urlSafe = DecodeBase64("-__-");
  ASSERT_TRUE(urlSafe);
  EXPECT_EQ(*urlSafe, std::string("\xfb\xff\xfe", 3));
}

TEST(Base64, RejectsGarbage) {
  // In turn: a lone character holds only six bits, less than a byte; a character outside the
  // alphabet; a space; and data after the padding.
  for (const char* in : {"Z", "Zm9v!", "Zm 9v", "Zg==Zg"}) {
    EXPECT_FALSE(DecodeBase64(in).has_value()) << in;
  }
}

}  // namespace
}  // namespace shell::crypto
