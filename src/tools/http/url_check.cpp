/*
 * Decides whether a URL may be requested, by its host and the addresses behind it. validateURL
 * extracts the host with libcurl's parser, passes it to rejectInternalHost and then to
 * validateDomain; both must agree. checkConnectAddress applies the guard again to a single address
 * at connection time. The address tests turn text into numbers and compare prefixes, and IPv4
 * addresses wrapped in IPv6 are judged by the IPv4 rules.
 */
#include "tools/http/url_check.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/format.h"

namespace tools::http {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An IPv4 address as a 32-bit number; false when the text is not one.
bool parseV4(std::string_view text, uint32_t& out) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  // ntohl gives host order, so the number can be compared with constants such as 0x7F000000.
  in_addr a{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

bool inV4(uint32_t ip, uint32_t net, int bits) {
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (ip & mask) == (net & mask);
}

bool privateV4(uint32_t ip) {
  return ip == 0 ||                          // 0.0.0.0 reaches this host
         inV4(ip, 0x7F000000, 8) ||          // 127.0.0.0/8
         inV4(ip, 0x0A000000, 8) ||          // 10.0.0.0/8
         inV4(ip, 0xAC100000, 12) ||         // 172.16.0.0/12
         inV4(ip, 0xC0A80000, 16) ||         // 192.168.0.0/16
         inV4(ip, 0xA9FE0000, 16) ||         // 169.254.0.0/16, the metadata address too
         inV4(ip, 0xE0000000, 24);           // 224.0.0.0/24
}

// The embedded IPv4 address of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
bool mappedV4(const in6_addr& a, uint32_t& out) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.s6_addr, kPrefix, sizeof kPrefix) != 0) return false;
  out = (uint32_t{a.s6_addr[12]} << 24) | (uint32_t{a.s6_addr[13]} << 16) |
        (uint32_t{a.s6_addr[14]} << 8) | uint32_t{a.s6_addr[15]};
  return true;
}

bool parseV6(std::string_view text, in6_addr& out) {
  std::string s(text);
  // inet_pton takes no zone, so "fe80::1%eth0" is cut to "fe80::1" before parsing.
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);  // zone id
  return ::inet_pton(AF_INET6, s.c_str(), &out) == 1;
}

bool isIP(std::string_view text) {
  uint32_t v4;
  in6_addr v6;
  return parseV4(text, v4) || parseV6(text, v6);
}

}  // namespace

bool isMetadataIP(std::string_view ip) {
  uint32_t v4;
  in6_addr v6;
  if (parseV4(ip, v4)) return v4 == 0xA9FEA9FE;
  if (parseV6(ip, v6) && mappedV4(v6, v4)) return v4 == 0xA9FEA9FE;
  return false;
}

bool isPrivateIP(std::string_view ip) {
  uint32_t v4;
  if (parseV4(ip, v4)) return privateV4(v4) || isMetadataIP(ip);
  in6_addr a;
  // Text that is no address gives false, which does not mean public: host names have to be
  // resolved first, as rejectInternalHost does.
  if (!parseV6(ip, a)) return false;
  if (mappedV4(a, v4)) return privateV4(v4);
  const unsigned char* b = a.s6_addr;
  static constexpr unsigned char kZero[16] = {};
  bool unspecified = std::memcmp(b, kZero, 16) == 0;
  bool loopback = std::memcmp(b, kZero, 15) == 0 && b[15] == 1;
  // Seven bits count, so the lowest bit is masked away and both 0xfc and 0xfd match. The next test
  // uses ten bits: the whole first byte and the top two of the second, covering fe80 to febf.
  bool uniqueLocal = (b[0] & 0xfe) == 0xfc;              // fc00::/7
  bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;  // fe80::/10
  bool linkLocalMulticast = b[0] == 0xff && b[1] == 0x02;  // ff02::/16
  return unspecified || loopback || uniqueLocal || linkLocal || linkLocalMulticast;
}

core::Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return core::Fail(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  // Frees the whole list on return, also when adding to out throws.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (ai->ai_family == AF_INET) src = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    if (ai->ai_family == AF_INET6) src = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    // Entries of other families leave src null and are skipped, so the result may be empty even
    // though the lookup succeeded.
    if (src != nullptr && ::inet_ntop(ai->ai_family, src, buf, sizeof buf) != nullptr) {
      out.emplace_back(buf);
    }
  }
  return out;
}

core::Status rejectInternalHost(const std::string& host, const AddressGuard& guard) {
  if (lower(host) == "localhost") {
    return core::Fail("requests to localhost are blocked", core::ErrorKind::PermissionDenied);
  }
  // Literal addresses are judged directly and need no lookup.
  if (isIP(host)) {
    if (guard.isInternal(host)) {
      return core::Fail(fmt::format("requests to private IP {} are blocked", host),
                        core::ErrorKind::PermissionDenied);
    }
    return core::Ok();
  }
  auto addrs = guard.resolve(host);
  // An unresolvable name is left to fail on its own when the request is made.
  if (!addrs) return core::Ok();
  // One internal address is enough to refuse the name, even beside public ones, since the
  // connection could go to any of them.
  for (const auto& ip : *addrs) {
    if (guard.isInternal(ip)) {
      return core::Fail(
          fmt::format("domain {} resolves to private IP {}", core::Quote(host), ip),
          core::ErrorKind::PermissionDenied);
    }
  }
  return core::Ok();
}

core::Status validateDomain(const std::string& host,
                            const std::vector<std::string>& allowedDomains) {
  // An empty list means no restriction by domain; the check for internal hosts has already run in
  // validateURL.
  if (allowedDomains.empty()) return core::Ok();
  const std::string h = lower(host);
  for (const auto& d : allowedDomains) {
    if (lower(d) == h) return core::Ok();
  }
  return core::Fail(fmt::format("domain {} not in allowed list", core::Quote(host)),
                    core::ErrorKind::PermissionDenied);
}

core::Status validateURL(const std::string& rawURL, const std::vector<std::string>& allowedDomains,
                         const AddressGuard& guard) {
  // A text without a scheme has no host (it would be a bare path).
  if (rawURL.find("://") == std::string::npos) return core::Fail("url has no host");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return core::Fail("invalid url: out of memory");
  // The flag lets the parser accept schemes libcurl does not support, so such a URL is judged by
  // its host instead of failing as invalid.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, rawURL.c_str(),
                              CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return core::Fail(fmt::format("invalid url: {}", lower(curl_url_strerror(rc))),
                      core::ErrorKind::InvalidArgument);
  }
  char* raw = nullptr;
  std::string host;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) == CURLUE_OK && raw != nullptr) {
    host = raw;
    // The string belongs to libcurl's allocator, so it is copied into host first and released with
    // curl_free.
    curl_free(raw);
  }
  // An IPv6 host comes in brackets; "[::1]" becomes "::1", the form inet_pton can read.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return core::Fail("url has no host", core::ErrorKind::InvalidArgument);
  // This runs before the domain list, so listing a domain does not open the way to an internal
  // address behind it.
  if (auto st = rejectInternalHost(host, guard); !st) return st;
  return validateDomain(host, allowedDomains);
}

// Takes an address, not a name: nothing is resolved here. perform installs it as the client's
// connect check.
core::Status checkConnectAddress(const std::string& ip, const AddressGuard& guard) {
  if (guard.isInternal(ip)) {
    return core::Fail(fmt::format("requests to private IP {} are blocked", ip),
                      core::ErrorKind::PermissionDenied);
  }
  return core::Ok();
}

}  // namespace tools::http
