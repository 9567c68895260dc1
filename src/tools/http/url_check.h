// The address rules of the HTTP tools: no request reaches this host, a private network, a
// link-local or metadata address, and with a configured list only the listed hosts. The
// rules are applied to the URL before a request (every redirect included) and again to the
// address each connection is actually made to, so a name that resolves one way for the check
// and another way for the connection is still refused.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tools::http {

// Resolves a host name to its addresses as texts; an error when it cannot be resolved.
using Resolver = std::function<core::Result<std::vector<std::string>>(const std::string& host)>;

// The system resolver (getaddrinfo).
core::Result<std::vector<std::string>> SystemResolve(const std::string& host);

// Loopback, private networks, link-local unicast and multicast, the metadata address, the
// unspecified addresses, and IPv4-mapped IPv6 forms of the refused IPv4 ones. A text that
// is not an IP address is not private.
bool isPrivateIP(std::string_view ip);
// 169.254.169.254 (also IPv4-mapped).
bool isMetadataIP(std::string_view ip);

// What counts as internal and how names are resolved for the check. Production code always
// uses the defaults; no setting changes them. Tests substitute them to reach their own
// loopback servers and to play a resolver whose answer changes between check and connect.
struct AddressGuard {
  std::function<bool(std::string_view ip)> isInternal = isPrivateIP;
  Resolver resolve = SystemResolve;
};

// The checks on the host of a URL.
core::Status rejectInternalHost(const std::string& host, const AddressGuard& guard = {});
core::Status validateDomain(const std::string& host, const std::vector<std::string>& allowedDomains);
core::Status validateURL(const std::string& rawURL, const std::vector<std::string>& allowedDomains,
                         const AddressGuard& guard = {});

// The check of the address a connection is actually made to.
core::Status checkConnectAddress(const std::string& ip, const AddressGuard& guard = {});

}  // namespace tools::http
