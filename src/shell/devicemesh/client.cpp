/*
 * Sends capability calls and health checks to a device agent over HTTP and turns the JSON answers
 * into typed results. Both requests check the client's setup first, share the same timeout rule
 * and go through the shared HttpClient. Failures come back as core errors, with quoted bodies cut
 * short, while a refusal the device words itself reaches the caller as an ordinary response.
 */
#include "shell/devicemesh/client.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/http.h"

namespace shell::devicemesh {

namespace {

using json = nlohmann::ordered_json;

// Counts bytes: a 250-byte body becomes its first 200 bytes plus "...", 203 in all.
std::string cutBody(const std::string& body) {
  if (body.size() <= 200) return body;
  return body.substr(0, 200) + "...";
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

core::Status checkClient(const Client* c) {
  if (c == nullptr) return core::Fail("devicemesh.Client: nil receiver");
  if (c->BaseURL.empty()) return core::Fail("devicemesh.Client: BaseURL is empty");
  return core::Ok();
}

// A negative Timeout also falls back to the default.
core::Duration timeoutOf(const Client& c) {
  return c.Timeout > core::Duration::zero() ? c.Timeout : core::Duration(kDefaultTimeout);
}

}  // namespace

// At Unix time 1700000000 the id starts with "req_6553f100"; the zero padding keeps the length at
// 28 characters.
core::Result<std::string> NewRequestID() {
  unsigned char rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return core::Fail("random source failed");
  std::string out = fmt::format("req_{:08x}", static_cast<uint32_t>(nowSeconds()));
  for (unsigned char b : rnd) out += fmt::format("{:02x}", b);
  return out;
}

core::Result<std::string> NewNonce() {
  unsigned char rnd[16];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return core::Fail("random source failed");
  unsigned char enc[32];
  // 16 bytes encode to 24 characters plus a terminating NUL, which fits the 32-byte buffer. n
  // leaves out the NUL, and dropping the two '=' signs gives 22 characters.
  int n = EVP_EncodeBlock(enc, rnd, sizeof rnd);
  std::string out(reinterpret_cast<char*>(enc), n);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

core::Result<pkg::devicemesh::CapabilityResponse> Client::Call(
    const core::Context& ctx, const pkg::devicemesh::CapabilityRequest& in) {
  if (auto st = checkClient(this); !st) return core::Fail(st.error());
  if (in.capability.empty()) return core::Fail("devicemesh.Call: capability is required");
  // Defaults are filled into a copy, so the caller's request stays as it was, and sending it again
  // with those fields unset draws a fresh id and nonce.
  pkg::devicemesh::CapabilityRequest req = in;
  if (req.request_id.empty()) {
    auto id = NewRequestID();
    if (!id) return core::Wrap("generate request_id", id.error());
    req.request_id = *id;
  }
  if (req.nonce.empty()) {
    auto n = NewNonce();
    if (!n) return core::Wrap("generate nonce", n.error());
    req.nonce = *n;
  }
  // Zero counts as unset, so a caller cannot send a timestamp of 0.
  if (req.ts == 0) req.ts = nowSeconds();
  // ordered_json keeps insertion order, so the fields go out in the order written here instead of
  // sorted by name.
  json body = json::object();
  body["request_id"] = req.request_id;
  body["capability"] = req.capability;
  // Null args are sent as {}, so the device gets an object even when the caller gave none.
  body["args"] = req.args.is_null() ? json::object() : json(req.args);
  body["nonce"] = req.nonce;
  body["ts"] = req.ts;

  core::HttpRequest http;
  http.method = "POST";
  // Plain concatenation: a BaseURL ending in "/" would produce "//capability".
  http.url = BaseURL + "/capability";
  http.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  // The replace handler swaps invalid UTF-8 for U+FFFD; the default handler would make dump throw.
  http.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  http.timeout = timeoutOf(*this);
  auto res = core::HttpClient::Shared().Do(ctx, http);
  if (!res) return core::Wrap("http call", res.error());

  // With exceptions turned off, bad JSON yields a discarded value, which is tested next.
  auto doc = nlohmann::json::parse(res->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return core::Fail(fmt::format("decode response (status={}, body={}): {}", res->status,
                                  nlohmann::json(cutBody(res->body)).dump(),
                                  doc.is_discarded() ? "not valid JSON" : "not a JSON object"));
  }
  pkg::devicemesh::CapabilityResponse out;
  // Absent or null fields keep their defaults, but a field of the wrong type makes get throw, and
  // the whole answer then fails as a decode error.
  try {
    if (doc.contains("request_id") && !doc["request_id"].is_null()) out.request_id = doc["request_id"].get<std::string>();
    if (doc.contains("ok") && !doc["ok"].is_null()) out.ok = doc["ok"].get<bool>();
    if (doc.contains("result")) out.result = doc["result"];
    if (doc.contains("error") && !doc["error"].is_null()) out.error = doc["error"].get<std::string>();
    if (doc.contains("duration_ms") && !doc["duration_ms"].is_null()) out.duration_ms = doc["duration_ms"].get<int64_t>();
    if (doc.contains("audit_hash") && !doc["audit_hash"].is_null()) out.audit_hash = doc["audit_hash"].get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(fmt::format("decode response (status={}, body={}): {}", res->status,
                                  nlohmann::json(cutBody(res->body)).dump(), e.what()));
  }
  // A 403 with {"error":"denied"} is returned as a response, so callers must look at its error
  // field too; a 502 with {} fails as "http 502: {}". An error page that is not JSON has already
  // failed at the parse above.
  if (res->status < 400 || !out.request_id.empty() || !out.error.empty()) return out;
  return core::Fail(fmt::format("http {}: {}", res->status, cutBody(res->body)));
}

core::Result<Client::Health> Client::CheckHealth(const core::Context& ctx) {
  if (auto st = checkClient(this); !st) return core::Fail(st.error());
  core::HttpRequest http;
  http.url = BaseURL + "/health";
  http.headers = {{"Accept", "application/json"}};
  http.timeout = timeoutOf(*this);
  auto res = core::HttpClient::Shared().Do(ctx, http);
  if (!res) return core::Wrap("http call", res.error());
  // Checked before parsing, unlike in Call, so an HTML error page is reported by its status and
  // not as a decode failure.
  if (res->status >= 400) return core::Fail(fmt::format("health http {}: {}", res->status, cutBody(res->body)));
  auto doc = nlohmann::json::parse(res->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return core::Fail("decode health body: not a JSON object");
  Health h;
  // A missing or non-string field leaves its member empty and does not fail the check.
  if (doc.contains("device_id") && doc["device_id"].is_string()) h.device_id = doc["device_id"];
  if (doc.contains("version") && doc["version"].is_string()) h.version = doc["version"];
  return h;
}

std::shared_ptr<Client> NewClient(std::string baseURL) {
  auto c = std::make_shared<Client>();
  c->BaseURL = std::move(baseURL);
  return c;
}

}  // namespace shell::devicemesh
