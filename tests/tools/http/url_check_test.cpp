/*
 * Checks which addresses count as internal and which URLs validateURL accepts, each from a table
 * of inputs and expected answers. Name lookup is replaced by guards with canned resolvers, so the
 * results don't depend on DNS. The guards keep their default isInternal rule.
 */
#include "tools/http/url_check.h"

#include <gtest/gtest.h>

#include <map>

namespace tools::http {
namespace {

TEST(IsPrivateIP, Table) {
  const std::map<std::string, bool> cases = {
      {"127.0.0.1", true},       {"127.255.1.2", true},      {"10.0.0.5", true},
      {"172.16.0.1", true},      {"172.31.255.255", true},   {"172.32.0.1", false},
      {"192.168.1.10", true},    {"169.254.169.254", true},  {"169.254.1.1", true},
      {"224.0.0.1", true},       {"224.0.1.1", false},       {"0.0.0.0", true},
      {"8.8.8.8", false},        {"93.184.216.34", false},   {"::1", true},
      {"::", true},              {"fc00::1", true},          {"fd12:3456::1", true},
      {"fe80::1", true},         {"fe80::1%eth0", true},     {"ff02::1", true},
      {"ff05::1", false},        {"2001:db8::1", false},     {"::ffff:127.0.0.1", true},
      {"::ffff:7f00:1", true},   {"::ffff:10.1.2.3", true},  {"::ffff:169.254.169.254", true},
      {"::ffff:0.0.0.0", true},  {"::ffff:8.8.8.8", false},  {"example.com", false},
      {"", false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(isPrivateIP(ip), want) << ip;
  EXPECT_TRUE(isMetadataIP("169.254.169.254"));
  EXPECT_TRUE(isMetadataIP("::ffff:169.254.169.254"));
  EXPECT_FALSE(isMetadataIP("169.254.169.253"));
}

// Gives the same list for any host name. The lambda holds its own copy of addrs, so the guard
// stays valid after this function returns.
AddressGuard fixedResolver(std::vector<std::string> addrs) {
  AddressGuard g;
  g.resolve = [addrs](const std::string&) -> core::Result<std::vector<std::string>> {
    return addrs;
  };
  return g;
}

TEST(ValidateURL, Table) {
  const AddressGuard publicName = fixedResolver({"93.184.216.34"});
  // The private address comes second, so a check of the first address alone would miss it.
  const AddressGuard privateName = fixedResolver({"93.184.216.34", "192.168.1.10"});
  AddressGuard unresolvable;
  unresolvable.resolve = [](const std::string&) -> core::Result<std::vector<std::string>> {
    return core::Fail("no such host");
  };
  struct Case {
    std::string url;
    std::vector<std::string> allowed;
    const AddressGuard* guard;
    std::string err;  // empty: accepted
  };
  // An allowed entry ignores case but does not cover subdomains: example.com does not admit
  // api.example.com. A failed lookup is not a refusal.
  const std::vector<Case> cases = {
      {"https://example.com/x", {}, &publicName, ""},
      {"http://LOCALHOST:8080/", {}, &publicName, "requests to localhost are blocked"},
      {"http://10.0.0.5/", {}, &publicName, "requests to private IP 10.0.0.5 are blocked"},
      {"http://[::1]:80/", {}, &publicName, "requests to private IP ::1 are blocked"},
      {"http://[::]/", {}, &publicName, "requests to private IP :: are blocked"},
      {"http://0.0.0.0:8080/", {}, &publicName, "requests to private IP 0.0.0.0 are blocked"},
      {"http://[::ffff:127.0.0.1]/", {}, &publicName,
       "requests to private IP ::ffff:127.0.0.1 are blocked"},
      {"http://169.254.169.254/latest/meta-data", {}, &publicName,
       "requests to private IP 169.254.169.254 are blocked"},
      {"http://intranet.example/", {}, &privateName,
       "domain \"intranet.example\" resolves to private IP 192.168.1.10"},
      {"http://nowhere.invalid/", {}, &unresolvable, ""},
      {"https://example.com/", {"Example.COM"}, &publicName, ""},
      {"https://api.example.com/", {"example.com"}, &publicName,
       "domain \"api.example.com\" not in allowed list"},
      {"example.com/path", {}, &publicName, "url has no host"},
      {"http://bad host/", {}, &publicName, "invalid url: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto st = validateURL(c.url, c.allowed, *c.guard);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.url;
      // An expected text ending in a colon and a space is matched as a prefix, so the detail after
      // it is left open.
      if (c.err.ends_with(": ")) {
        EXPECT_TRUE(st.error().Message().starts_with(c.err)) << st.error().Message();
      } else {
        EXPECT_EQ(st.error().Message(), c.err);
      }
    }
  }
}

}  // namespace
}  // namespace tools::http
