/*
 * Turns homeserver answers into core errors and retry waits. A body that is not JSON, or is JSON
 * but not an object, counts as having no fields, so the caller still gets an error built from the
 * status alone.
 */
#include "shell/matrix/api_error.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_read.h"
#include "core/redact.h"

namespace shell::matrix {

using nlohmann::json;

namespace {

core::ErrorKind kindForStatus(int status) {
  switch (status) {
    case 400: return core::ErrorKind::InvalidArgument;
    case 401:
    case 403: return core::ErrorKind::PermissionDenied;
    case 404: return core::ErrorKind::NotFound;
    default: break;
  }
  // 429 joins the 5xx answers; other codes, such as 409 or 302, stay Unknown.
  if (status == 429 || status >= 500) return core::ErrorKind::Unavailable;
  return core::ErrorKind::Unknown;
}

std::string errorTextMember(const json& doc, const char* key) {
  if (!doc.is_object()) return {};
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string ErrcodeOf(const std::string& body) {
  return errorTextMember(core::ReadJSON(body).value_or(json()), "errcode");
}

core::Error StatusError(const std::string& method, const std::string& path, int status,
                        const std::string& body, std::string_view token) {
  json doc = core::ReadJSON(body).value_or(json());
  std::string errcode = errorTextMember(doc, "errcode");
  std::string message = errorTextMember(doc, "error");
  std::string text = errcode.empty() ? fmt::format("HTTP {}", status)
                                     : fmt::format("{} (HTTP {})", errcode, status);
  if (!message.empty()) text += ": " + message;
  // Done once errcode and message are both in the text, so a token in either is replaced.
  text = core::RedactSecret(std::move(text), token);
  auto pathOnly = path.substr(0, path.find('?'));
  return core::Error::Wrap(fmt::format("{} {}", method, pathOnly),
                           core::Error(std::move(text), kindForStatus(status)));
}

std::optional<core::Duration> RetryAfter(const std::string& body, const core::HttpHeaders& hdrs) {
  json doc = core::ReadJSON(body).value_or(json());
  if (doc.is_object()) {
    auto it = doc.find("retry_after_ms");
    // A negative or non-numeric value falls through to the header. A fraction is cut: 1500.9 waits
    // 1500 ms.
    if (it != doc.end() && it->is_number() && it->get<double>() >= 0) {
      return std::chrono::milliseconds(static_cast<int64_t>(it->get<double>()));
    }
  }
  for (const auto& [name, value] : hdrs) {
    if (name != "retry-after") continue;
    try {
      // stol throws on text that does not start with a number, such as an HTTP date beginning with
      // a weekday; the catch moves on, and without another usable header the result is empty.
      long secs = std::stol(value);
      if (secs >= 0) return std::chrono::seconds(secs);
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

}  // namespace shell::matrix
