/*
 * Obtains, stores, refreshes and widens OAuth bearer tokens, one client object per MCP server.
 * Header hands out the stored token, renewing it near its end; Challenge reacts to a refusal by
 * refreshing or authorizing anew; BeginLogin and FinishLogin split an authorization around an
 * operator's consent. They share, under one mutex, the Impl's rec, the working copy of the JSON
 * record on disk, and d, the result of discovery. Authorization runs in a fixed order: discover,
 * choose the scope, settle the client, then request the token, which saves the record.
 */
#include "shell/mcp/oauth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/redact.h"
#include "shell/mcp/client.h"
#include "shell/mcp/oauth_crypto.h"

namespace shell::mcp {

namespace {

using json = nlohmann::json;

// A token that ends within this long is refreshed before it is sent.
constexpr long long kRefreshMargin = 60;
// Step-ups for more scope in a row, each of which the server answered with another
// insufficient_scope.
constexpr int kMaxStepUps = 3;
// Redirects followed when the launcher itself takes an authorization request.
constexpr int kMaxConsentHops = 10;
constexpr auto kRequestTimeout = std::chrono::seconds(30);

// Wall-clock time, not a steady clock, because expires_at is written to disk and must still mean
// the same after a restart.
long long nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct URLParts {
  std::string origin;  // scheme://host[:port], as written
  std::string path;    // "" or "/..."
  std::string query;   // without '?'
};

URLParts splitURL(const std::string& url) {
  URLParts p;
  std::string rest = url.substr(0, url.find('#'));
  auto scheme = rest.find("://");
  if (scheme == std::string::npos) return p;
  auto slash = rest.find_first_of("/?", scheme + 3);
  p.origin = rest.substr(0, slash);
  if (slash == std::string::npos) return p;
  std::string tail = rest.substr(slash);
  auto q = tail.find('?');
  p.path = tail.substr(0, q);
  if (q != std::string::npos) p.query = tail.substr(q + 1);
  return p;
}

std::string trimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Decodes form encoding: a%20b+c becomes "a b c". A '%' not followed by two hex digits is copied
// as it stands, so stoi below sees valid digits only and cannot throw.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

using Form = std::vector<std::pair<std::string, std::string>>;

std::string encodeForm(const Form& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += core::URLEncode(k) + "=" + core::URLEncode(v);
  }
  return out;
}

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string joinWords(const std::vector<std::string>& ws) {
  std::string out;
  for (const auto& w : ws) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

bool hasWord(const std::vector<std::string>& ws, const std::string& w) {
  return std::find(ws.begin(), ws.end(), w) != ws.end();
}

std::vector<std::string> textList(const json& obj, const char* key) {
  std::vector<std::string> out;
  // The contains check must come first: on a const json, operator[] with a missing key is
  // undefined behaviour.
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_array()) return out;
  for (const auto& v : obj[key]) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Gives "" for a missing key, for a value of another type and for a failed parse, which is not an
// object. Callers can therefore pass the result of a non-throwing parse without checking it first.
std::string textOf(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Splits at '&' before decoding, so an encoded '&' stays inside its value: ?code=a%26b&state=x
// gives code "a&b" and state "x". A name without '=' gets an empty value, and of a repeated name
// the first value is kept, since emplace does not overwrite.
std::map<std::string, std::string> QueryParams(const std::string& url) {
  std::map<std::string, std::string> out;
  auto q = url.find('?');
  if (q == std::string::npos) return out;
  std::string query = url.substr(q + 1, url.find('#', q) == std::string::npos ? std::string::npos
                                                                              : url.find('#', q) - q - 1);
  std::istringstream in(query);
  for (std::string pair; std::getline(in, pair, '&');) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string k = percentDecode(pair.substr(0, eq));
    std::string v = eq == std::string::npos ? "" : percentDecode(pair.substr(eq + 1));
    out.emplace(std::move(k), std::move(v));
  }
  return out;
}

// Keys are read from the lower-cased copy and values from the header itself, since names compare
// without case while scopes and URLs must keep theirs. Bearer error="insufficient_scope", scope="a
// b" gives the error insufficient_scope and the scope "a b".
BearerChallenge ParseBearerChallenge(const std::string& header) {
  BearerChallenge c;
  size_t i = 0;
  // Skip to the Bearer scheme (a header may name several schemes).
  auto lower = header;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  auto at = lower.find("bearer");
  if (at == std::string::npos) return c;
  i = at + 6;
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == ',' || header[i] == '\t')) ++i;
    size_t k0 = i;
    while (i < header.size() && header[i] != '=' && header[i] != ' ' && header[i] != ',') ++i;
    std::string key = lower.substr(k0, i - k0);
    // A word with no '=' after it is a scheme name: in Bearer scope="a", DPoP algs="x" the reader
    // stops at dpop, and algs is not taken for a Bearer parameter. An empty word here means the
    // header has ended.
    if (i >= header.size() || header[i] != '=') {
      // Another scheme begins: the Bearer parameters are over.
      if (!key.empty()) break;
      continue;
    }
    ++i;
    std::string value;
    if (i < header.size() && header[i] == '"') {
      ++i;
      // Inside quotes a backslash makes the next character literal, so an escaped quote does not
      // end the value. If the closing quote is missing, the value runs to the end of the header,
      // and stepping past it ends the outer loop.
      while (i < header.size() && header[i] != '"') {
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        value += header[i++];
      }
      ++i;
    } else {
      while (i < header.size() && header[i] != ',' && header[i] != ' ') value += header[i++];
    }
    if (key == "resource_metadata") c.resourceMetadata = value;
    else if (key == "scope") c.scope = value;
    else if (key == "error") c.error = value;
    else if (key == "error_description") c.errorDescription = value;
  }
  return c;
}

// Candidates in the order discover tries them, the one for this path before the one for the whole
// host: a server at /mcp/ gives /.well-known/oauth-protected-resource/mcp, then the same without
// /mcp.
std::vector<std::string> ProtectedResourceMetadataURLs(const std::string& serverURL) {
  auto u = splitURL(serverURL);
  const std::string root = u.origin + "/.well-known/oauth-protected-resource";
  std::string path = trimSlash(u.path);
  if (path.empty()) return {root};
  return {root + path, root};
}

// For an issuer with the path /t, the first two candidates put the well-known part between host
// and path, and the last appends it after /t, the form OpenID Connect discovery uses. discover
// takes the first that answers with a JSON object.
std::vector<std::string> AuthorizationServerMetadataURLs(const std::string& issuer) {
  auto u = splitURL(issuer);
  std::string path = trimSlash(u.path);
  if (path.empty()) {
    return {u.origin + "/.well-known/oauth-authorization-server",
            u.origin + "/.well-known/openid-configuration"};
  }
  return {u.origin + "/.well-known/oauth-authorization-server" + path,
          u.origin + "/.well-known/openid-configuration" + path,
          u.origin + path + "/.well-known/openid-configuration"};
}

// Origins must be equal, and the resource's path must be the server's or a parent of it in whole
// segments: /mcp covers /mcp/v1, as the character after the prefix is '/', but not /mcpx. A
// resource without a path covers the whole origin.
bool ResourceCovers(const std::string& resource, const std::string& serverURL) {
  auto want = core::URLOrigin(serverURL);
  auto got = core::URLOrigin(resource);
  if (!want || !got || *want != *got) return false;
  std::string rp = trimSlash(splitURL(resource).path);
  std::string sp = trimSlash(splitURL(serverURL).path);
  if (rp.empty() || rp == sp) return true;
  return sp.size() > rp.size() && sp.compare(0, rp.size(), rp) == 0 && sp[rp.size()] == '/';
}

// ---- the record on disk ----

core::Result<OAuthRecord> LoadOAuthRecord(const std::string& path) {
  OAuthRecord r;
  std::ifstream in(path);
  // Having no record is normal before a first login, so a file that cannot be opened gives an
  // empty record, not an error. One that opens but holds no JSON object, an empty file included,
  // does fail.
  if (!in) return r;
  std::stringstream buf;
  buf << in.rdbuf();
  json j = json::parse(buf.str(), nullptr, false);
  if (!j.is_object()) return core::Fail(fmt::format("read {}: not a JSON object", path));
  r.serverURL = textOf(j, "server_url");
  r.issuer = textOf(j, "issuer");
  r.tokenEndpoint = textOf(j, "token_endpoint");
  r.clientID = textOf(j, "client_id");
  r.clientSecret = textOf(j, "client_secret");
  r.authMethod = textOf(j, "token_endpoint_auth_method");
  r.redirectURI = textOf(j, "redirect_uri");
  r.resource = textOf(j, "resource");
  r.accessToken = textOf(j, "access_token");
  r.refreshToken = textOf(j, "refresh_token");
  r.scope = textOf(j, "scope");
  if (j.contains("expires_at") && j["expires_at"].is_number_integer()) r.expiresAt = j["expires_at"].get<long long>();
  return r;
}

// Writes a temporary file beside the target and renames it into place, so a reader meets either
// the old record or the new one, and a failure before the rename leaves the old one as it was. The
// data is synced before the rename so that the name does not come to point at contents not yet
// written out.
core::Status SaveOAuthRecord(const std::string& path, const OAuthRecord& r) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return core::Fail(fmt::format("create {}: {}", dir.string(), ec.message()));
    ::chmod(dir.c_str(), 0700);
  }
  json j = {{"server_url", r.serverURL},     {"issuer", r.issuer},
            {"token_endpoint", r.tokenEndpoint}, {"client_id", r.clientID},
            {"client_secret", r.clientSecret}, {"token_endpoint_auth_method", r.authMethod},
            {"redirect_uri", r.redirectURI}, {"resource", r.resource},
            {"access_token", r.accessToken}, {"refresh_token", r.refreshToken},
            {"scope", r.scope},              {"expires_at", r.expiresAt}};
  const std::string text = j.dump(2) + "\n";
  const std::string tmp = path + ".tmp";
  // The mode passed to open counts only when the file is created; the fchmod after it gives a
  // left-over temporary file the same owner-only mode before tokens go in.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(fmt::format("write {}: {}", tmp, std::strerror(errno)));
  ::fchmod(fd, 0600);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept at once, since close and unlink can overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return core::Fail(fmt::format("write {}: {}", tmp, std::strerror(err)));
    }
    done += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return core::Fail(fmt::format("rename {}: {}", path, std::strerror(err)));
  }
  return core::Ok();
}

// Turns a configured server name into a plain file name: "my server/1" becomes my_server_1.json.
// With '/' replaced, the result cannot name another directory. An empty name or one that starts
// with a dot gets a leading underscore, so ".x" becomes _.x.json.
std::string OAuthRecordPath(const std::string& dataDir, const std::string& server) {
  std::string safe;
  for (char c : server) {
    safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
  }
  if (safe.empty() || safe[0] == '.') safe = "_" + safe;
  return (std::filesystem::path(dataDir) / "mcp-auth" / (safe + ".json")).string();
}

// ---- servers waiting for an operator's login ----

namespace {

// Shared by all clients in the process, hence a mutex apart from each client's own. An agent with
// nothing waiting has no entry: noteAwaitingLogin removes it along with its last server.
struct AwaitingLogins {
  std::mutex mu;
  std::map<std::string, std::set<std::string>> byAgent;
};

AwaitingLogins& awaitingLogins() {
  static AwaitingLogins* a = new AwaitingLogins();  // never destroyed: read by late threads
  return *a;
}

void noteAwaitingLogin(const std::string& agentID, const std::string& server, bool waiting) {
  auto& a = awaitingLogins();
  std::lock_guard lock(a.mu);
  if (waiting) {
    a.byAgent[agentID].insert(server);
    return;
  }
  auto it = a.byAgent.find(agentID);
  if (it == a.byAgent.end()) return;
  it->second.erase(server);
  if (it->second.empty()) a.byAgent.erase(it);
}

}  // namespace

std::vector<std::string> ServersAwaitingLogin(const std::string& agentID) {
  auto& a = awaitingLogins();
  std::lock_guard lock(a.mu);
  auto it = a.byAgent.find(agentID);
  if (it == a.byAgent.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void ForgetAwaitingLogins(const std::string& agentID) {
  auto& a = awaitingLogins();
  std::lock_guard lock(a.mu);
  a.byAgent.erase(agentID);
}

// ---- the client ----

struct OAuthClient::Impl {
  OAuthSettings s;
  core::Logger log;
  core::HttpClient http;
  // Taken by the public methods for their whole length, network requests included, so callers
  // arriving together wait for one refresh instead of each spending the refresh token. The Impl
  // methods do not lock; they expect it held.
  std::mutex mu;
  OAuthRecord rec;
  bool loaded = false;
  // Step-ups since the last challenge that was neither insufficient_scope nor a 403; a granted
  // token does not reset the count.
  int stepUps = 0;

  // What discovery found.
  struct Discovery {
    bool done = false;
    std::string prmURL;
    std::string resource;
    std::vector<std::string> prmScopes;
    std::string issuer;
    // Stays false when the endpoints are only the default paths of the legacy case.
    bool haveMetadata = false;
    std::string authorizationEndpoint, tokenEndpoint, registrationEndpoint;
    std::vector<std::string> asScopes, authMethods, pkceMethods;
    bool cimd = false;
  } d;

  Impl(OAuthSettings settings, core::Logger l) : s(std::move(settings)), log(std::move(l)) {}

  std::string grant() const {
    return s.cfg.grant.empty() ? "authorization_code" : s.cfg.grant;
  }
  std::string env(const std::string& name) const { return name.empty() ? "" : s.getenv(name); }
  // A secret named by environment variable wins even if that variable is empty; the recorded one,
  // which comes from registration, is then not tried. Reading it at each use also keeps it out of
  // the record file.
  std::string clientSecret() const {
    if (!s.cfg.client_secret_env.empty()) return env(s.cfg.client_secret_env);
    return rec.clientSecret;
  }
  std::string loginHint() const {
    return fmt::format("launcher mcp-login {} {}", s.agentID, s.serverName);
  }

  void remember(const std::string& secret) {
    if (!secret.empty()) core::RegisterSecret(secret);
  }

  core::Status load() {
    if (loaded) return core::Ok();
    auto r = LoadOAuthRecord(s.recordPath);
    if (!r) return core::Fail(r.error());
    // Set only after a successful read, so a record that could not be parsed is tried again on the
    // next call.
    loaded = true;
    rec = std::move(*r);
    // The file is found by server name, so an entry whose url was changed finds the record of the
    // former address. It is discarded whole, which keeps tokens issued for one server from being
    // sent to another.
    if (!rec.serverURL.empty() && rec.serverURL != s.serverURL) rec = OAuthRecord{};
    rec.serverURL = s.serverURL;
    remember(rec.accessToken);
    remember(rec.refreshToken);
    remember(rec.clientSecret);
    return core::Ok();
  }

  core::Status save() {
    if (auto st = SaveOAuthRecord(s.recordPath, rec); !st) {
      return core::Wrap("store the tokens", st.error());
    }
    return core::Ok();
  }

  // A JSON object from url, or nothing (not found, not JSON, unreachable).
  std::optional<json> getJSON(const core::Context& ctx, const std::string& url) {
    core::HttpRequest req;
    req.url = url;
    req.headers = {{"Accept", "application/json"}, {"MCP-Protocol-Version", kProtocolVersion}};
    req.timeout = kRequestTimeout;
    req.maxBodyBytes = 1 << 20;
    auto res = http.Do(ctx, req);
    if (!res || res->status < 200 || res->status > 299) return std::nullopt;
    json j = json::parse(res->body, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    return j;
  }

  // An earlier discovery is reused unless the challenge names a different metadata URL. The new
  // result is gathered in nd and moved to d only when complete, so a failure on the way leaves the
  // earlier one usable.
  core::Status discover(const core::Context& ctx, const BearerChallenge& ch) {
    if (d.done && (ch.resourceMetadata.empty() || ch.resourceMetadata == d.prmURL)) return core::Ok();
    Discovery nd;
    std::vector<std::string> prmURLs = ch.resourceMetadata.empty()
                                           ? ProtectedResourceMetadataURLs(s.serverURL)
                                           : std::vector<std::string>{ch.resourceMetadata};
    std::optional<json> prm;
    for (const auto& u : prmURLs) {
      if ((prm = getJSON(ctx, u))) {
        nd.prmURL = u;
        break;
      }
    }
    bool legacy = false;
    if (prm) {
      nd.resource = textOf(*prm, "resource");
      if (nd.resource.empty()) {
        return core::Fail(fmt::format("the protected-resource metadata at {} names no resource",
                                      core::RedactURL(nd.prmURL)));
      }
      // The resource is sent with authorization and token requests, so one that does not cover the
      // server's URL would yield a token meant for something else.
      if (!ResourceCovers(nd.resource, s.serverURL)) {
        return core::Fail(fmt::format(
            "the protected-resource metadata names the resource {}, not this server's {}: refused",
            core::Quote(nd.resource), core::Quote(core::RedactURL(s.serverURL))),
            core::ErrorKind::PermissionDenied);
      }
      auto servers = textList(*prm, "authorization_servers");
      if (servers.empty()) {
        return core::Fail(fmt::format("the protected-resource metadata at {} names no authorization server",
                                      core::RedactURL(nd.prmURL)));
      }
      nd.issuer = servers.front();
      nd.prmScopes = textList(*prm, "scopes_supported");
    } else {
      // A server without protected-resource metadata: its own origin is the authorization
      // server, as servers of the first MCP authorization revision have it.
      legacy = true;
      nd.issuer = splitURL(s.serverURL).origin;
    }
    std::optional<json> meta;
    for (const auto& u : AuthorizationServerMetadataURLs(nd.issuer)) {
      if ((meta = getJSON(ctx, u))) break;
    }
    if (meta) {
      const std::string issuer = textOf(*meta, "issuer");
      // Metadata must name the issuer it was fetched for, trailing slashes aside, or one issuer's
      // document could send the login to another's endpoints. The legacy issuer is only derived
      // from the server's origin, so there the name is not compared.
      if (!legacy && !issuer.empty() && trimSlash(issuer) != trimSlash(nd.issuer)) {
        return core::Fail(fmt::format("the authorization server metadata names the issuer {}, not {}: refused",
                                      core::Quote(issuer), core::Quote(nd.issuer)),
                          core::ErrorKind::PermissionDenied);
      }
      nd.haveMetadata = true;
      nd.authorizationEndpoint = textOf(*meta, "authorization_endpoint");
      nd.tokenEndpoint = textOf(*meta, "token_endpoint");
      nd.registrationEndpoint = textOf(*meta, "registration_endpoint");
      nd.asScopes = textList(*meta, "scopes_supported");
      nd.authMethods = textList(*meta, "token_endpoint_auth_methods_supported");
      nd.pkceMethods = textList(*meta, "code_challenge_methods_supported");
      nd.cimd = meta->contains("client_id_metadata_document_supported") &&
                (*meta)["client_id_metadata_document_supported"] == true;
      if (nd.tokenEndpoint.empty()) {
        return core::Fail(fmt::format("the metadata of the authorization server {} names no token endpoint",
                                      core::Quote(nd.issuer)));
      }
    } else if (legacy) {
      // With no metadata the three endpoints take fixed paths on the server's origin. haveMetadata
      // stays false, so beginAuthorization skips its check for S256, though it still sends the
      // challenge.
      const std::string origin = splitURL(s.serverURL).origin;
      nd.authorizationEndpoint = origin + "/authorize";
      nd.tokenEndpoint = origin + "/token";
      nd.registrationEndpoint = origin + "/register";
    } else {
      return core::Fail(fmt::format("no metadata found for the authorization server {}",
                                    core::Quote(nd.issuer)));
    }
    nd.done = true;
    d = std::move(nd);
    return core::Ok();
  }

  // The first non-empty source wins: the challenge, the resource metadata, the configured scopes.
  // A step-up adds the scopes held so far, since the new token replaces the old: a challenge for
  // "admin write" with "read write" held asks for "admin write read".
  std::string selectScope(const BearerChallenge& ch, bool stepUp) const {
    std::vector<std::string> scope = words(ch.scope);
    if (scope.empty()) scope = d.prmScopes;
    if (scope.empty()) scope = s.cfg.scopes;
    if (stepUp) {
      for (const auto& w : words(rec.scope)) {
        if (!hasWord(scope, w)) scope.push_back(w);
      }
    }
    // A refresh token lets the launcher keep its access without the operator.
    if (grant() == "authorization_code" && !scope.empty() && hasWord(d.asScopes, "offline_access") &&
        !hasWord(scope, "offline_access")) {
      scope.push_back("offline_access");
    }
    return joinWords(scope);
  }

  // Without resource metadata the server's own URL stands in, less its fragment, which a resource
  // indicator must not have.
  std::string resource() const { return d.resource.empty() ? s.serverURL.substr(0, s.serverURL.find('#')) : d.resource; }

  // Asks for a public client but takes what the server grants: a secret or another authentication
  // method in the answer is recorded, and authMethod follows it. Only rec changes here; the file
  // is written by the save that ends tokenRequest.
  core::Status registerClient(const core::Context& ctx, const std::string& redirectURI) {
    json body = {{"client_name", fmt::format("launcher agent {}", s.agentID)},
                 {"redirect_uris", json::array({redirectURI})},
                 {"grant_types", json::array({"authorization_code", "refresh_token"})},
                 {"response_types", json::array({"code"})},
                 {"token_endpoint_auth_method", "none"}};
    core::HttpRequest req;
    req.method = "POST";
    req.url = d.registrationEndpoint;
    req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    req.body = body.dump();
    req.timeout = kRequestTimeout;
    req.maxBodyBytes = 1 << 20;
    auto res = http.Do(ctx, req);
    if (!res) return core::Wrap("client registration", res.error());
    json j = json::parse(res->body, nullptr, false);
    if (res->status < 200 || res->status > 299) {
      return core::Fail(fmt::format("client registration: status {}{}", res->status,
                                    textOf(j, "error").empty() ? "" : ": " + textOf(j, "error")));
    }
    if (textOf(j, "client_id").empty()) return core::Fail("client registration: the answer has no client_id");
    rec.clientID = textOf(j, "client_id");
    rec.clientSecret = textOf(j, "client_secret");
    rec.authMethod = textOf(j, "token_endpoint_auth_method");
    remember(rec.clientSecret);
    log.Info("mcp oauth client registered", {{"server", s.serverName}, {"client_id", rec.clientID}});
    return core::Ok();
  }

  // Leaves rec with a client that d's issuer should know, so discover must have run. The sources
  // in order are the configured client_id, the metadata URL where the server supports it, and
  // registration, which only the authorization code grant uses.
  core::Status ensureClient(const core::Context& ctx, const std::string& redirectURI) {
    // The client registered before, unless the operator has named another since. A client
    // this launcher registered itself is registered again for another redirect address (a
    // login from the dashboard after one from the command line): the authorization server
    // only redirects to the addresses it was given.
    const bool selfRegistered = s.cfg.client_id.empty() && rec.clientID != s.cfg.client_metadata_url;
    // The issuer must match too, since a client id means something only to the server that issued
    // it.
    if (!rec.clientID.empty() && rec.issuer == d.issuer &&
        (s.cfg.client_id.empty() || rec.clientID == s.cfg.client_id) &&
        (!selfRegistered || rec.redirectURI.empty() || rec.redirectURI == redirectURI)) {
      return core::Ok();
    }
    // Tokens belong to the client they were issued to, so they go together with it. tokenRequest
    // would otherwise keep the old refresh token when its answer brings none.
    rec.clientID.clear();
    rec.clientSecret.clear();
    rec.authMethod.clear();
    rec.accessToken.clear();
    rec.refreshToken.clear();
    if (!s.cfg.client_id.empty()) {
      rec.clientID = s.cfg.client_id;
    } else if (d.cimd && !s.cfg.client_metadata_url.empty()) {
      rec.clientID = s.cfg.client_metadata_url;
      rec.authMethod = "none";
    } else if (!d.registrationEndpoint.empty() && grant() == "authorization_code") {
      if (auto st = registerClient(ctx, redirectURI); !st) return st;
    } else {
      return core::Fail(fmt::format(
          "the authorization server {} offers no client registration: set auth.client_id",
          core::Quote(d.issuer)));
    }
    rec.issuer = d.issuer;
    rec.redirectURI = redirectURI;
    return core::Ok();
  }

  // Goes from the most explicit to the most general: the configured method, the one recorded with
  // the client, then a choice from what is at hand. With a secret and a server listing only
  // client_secret_post the result is client_secret_post; with an empty list, as when no metadata
  // was found, it is client_secret_basic.
  std::string authMethod() const {
    if (!s.cfg.token_endpoint_auth.empty()) return s.cfg.token_endpoint_auth;
    if (!rec.authMethod.empty()) return rec.authMethod;
    if (!s.cfg.private_key_env.empty()) return "private_key_jwt";
    if (clientSecret().empty()) return "none";
    if (d.authMethods.empty() || hasWord(d.authMethods, "client_secret_basic")) return "client_secret_basic";
    if (hasWord(d.authMethods, "client_secret_post")) return "client_secret_post";
    // A secret the server takes no way of presenting: a public client after all.
    if (hasWord(d.authMethods, "none")) return "none";
    return "client_secret_basic";
  }

  // Posts form to the token endpoint with the client's authentication and takes the
  // tokens of the answer.
  core::Status tokenRequest(const core::Context& ctx, Form form, const std::string& requestedScope) {
    core::HttpRequest req;
    req.method = "POST";
    // Taken from the record, not from d, so that a refresh after a restart can go ahead without
    // discovery. Callers with a fresh discovery copy its endpoint to rec first.
    req.url = rec.tokenEndpoint;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    req.timeout = kRequestTimeout;
    req.maxBodyBytes = 1 << 20;
    const std::string method = authMethod();
    if (method == "client_secret_basic") {
      const std::string secret = clientSecret();
      if (secret.empty()) return core::Fail("client_secret_basic needs a client secret (auth.client_secret_env)");
      // Both halves are encoded before joining, so a ':' in the id cannot be mistaken for the
      // separator. With this method the id travels in the header and is not repeated in the form.
      req.headers.push_back({"Authorization", "Basic " + Base64Std(core::URLEncode(rec.clientID) + ":" +
                                                                  core::URLEncode(secret))});
    } else if (method == "client_secret_post") {
      const std::string secret = clientSecret();
      if (secret.empty()) return core::Fail("client_secret_post needs a client secret (auth.client_secret_env)");
      form.push_back({"client_id", rec.clientID});
      form.push_back({"client_secret", secret});
    } else if (method == "private_key_jwt") {
      const std::string key = env(s.cfg.private_key_env);
      if (key.empty()) return core::Fail("private_key_jwt needs a private key (auth.private_key_env)");
      remember(key);
      const long long now = nowUnix();
      // The assertion is valid for 300 seconds from now, and a random jti makes each one distinct
      // for a server that remembers those already used. It is addressed to the issuer, or to the
      // token endpoint when no issuer is recorded.
      json claims = {{"iss", rec.clientID},   {"sub", rec.clientID},
                     {"aud", rec.issuer.empty() ? rec.tokenEndpoint : rec.issuer},
                     {"iat", now},            {"exp", now + 300},
                     {"jti", RandomToken(16)}};
      auto jwt = SignJWT(key, s.cfg.signing_alg, claims.dump());
      if (!jwt) return core::Wrap("client assertion", jwt.error());
      form.push_back({"client_id", rec.clientID});
      form.push_back({"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"});
      form.push_back({"client_assertion", *jwt});
    } else {
      form.push_back({"client_id", rec.clientID});
    }
    req.body = encodeForm(form);
    auto res = http.Do(ctx, req);
    if (!res) return core::Wrap("token request", res.error());
    json j = json::parse(res->body, nullptr, false);
    if (res->status < 200 || res->status > 299) {
      std::string why = textOf(j, "error");
      if (!textOf(j, "error_description").empty()) why += ": " + textOf(j, "error_description");
      return core::Fail(fmt::format("token request: status {}{}", res->status, why.empty() ? "" : ": " + why));
    }
    // The token and its type are checked before rec is touched, so a refused or malformed answer
    // leaves the tokens held so far as they were.
    const std::string access = textOf(j, "access_token");
    if (access.empty()) return core::Fail("token request: the answer has no access_token");
    const std::string type = textOf(j, "token_type");
    if (!type.empty() && !equalsNoCase(type, "bearer")) {
      return core::Fail(fmt::format("token request: token type {} is not Bearer", core::Quote(type)));
    }
    rec.accessToken = access;
    remember(access);
    // A server may answer a refresh without a new refresh token; the old one then stays in use.
    if (!textOf(j, "refresh_token").empty()) {
      rec.refreshToken = textOf(j, "refresh_token");
      remember(rec.refreshToken);
    }
    // 0 means the end is unknown, and Header then does not renew by time. With expires_in 3600 at
    // time 1000 the value becomes 4600, and Header renews from 4540 on, 60 seconds early.
    rec.expiresAt = 0;
    if (j.contains("expires_in") && j["expires_in"].is_number()) {
      rec.expiresAt = nowUnix() + j["expires_in"].get<long long>();
    }
    const std::string granted = textOf(j, "scope");
    // An answer without a scope means that what was asked for was granted. Challenge later
    // compares this value with the scope a server wants.
    rec.scope = granted.empty() ? requestedScope : granted;
    rec.resource = resource();
    return save();
  }

  // Makes no request and leaves rec as it is; discover and ensureClient must have run. The
  // verifier and state go back to the caller, who must hand the same object to
  // finishAuthorization. Of the verifier, only its S256 challenge appears in the URL.
  core::Result<PendingAuthorization> beginAuthorization(const std::string& redirectURI,
                                                        const std::string& scope) {
    if (d.authorizationEndpoint.empty()) {
      return core::Fail(fmt::format("the authorization server {} names no authorization endpoint",
                                    core::Quote(d.issuer)));
    }
    // A server whose metadata does not list S256 is refused, since it might ignore the challenge
    // without saying so.
    if (d.haveMetadata && !hasWord(d.pkceMethods, "S256")) {
      return core::Fail(fmt::format("the authorization server {} does not offer PKCE with S256: refused",
                                    core::Quote(d.issuer)));
    }
    PendingAuthorization p;
    p.verifier = RandomToken(32);
    p.state = RandomToken(16);
    // An empty state must not go out: finishAuthorization reads a missing state as "", so a
    // redirect without one would then match.
    if (p.verifier.empty() || p.state.empty()) return core::Fail("random source failed");
    p.redirectURI = redirectURI;
    p.scope = scope;
    Form q = {{"response_type", "code"},
              {"client_id", rec.clientID},
              {"redirect_uri", redirectURI},
              {"code_challenge", PKCEChallenge(p.verifier)},
              {"code_challenge_method", "S256"},
              {"state", p.state},
              {"resource", resource()}};
    if (!scope.empty()) q.push_back({"scope", scope});
    // The endpoint may carry a query of its own, which must be kept; the parameters are then
    // joined with '&'.
    p.url = d.authorizationEndpoint + (d.authorizationEndpoint.find('?') == std::string::npos ? "?" : "&") +
            encodeForm(q);
    return p;
  }

  core::Status finishAuthorization(const core::Context& ctx, const PendingAuthorization& p,
                                   const std::map<std::string, std::string>& params) {
    auto get = [&](const char* k) {
      auto it = params.find(k);
      return it == params.end() ? std::string() : it->second;
    };
    // Compared before anything else in the redirect is used, errors included: a mismatch means it
    // answers some other request, and its code must not be exchanged.
    if (get("state") != p.state) {
      return core::Fail("the redirect's state is not the one sent with the authorization request: refused",
                        core::ErrorKind::PermissionDenied);
    }
    if (!get("error").empty()) {
      std::string why = get("error");
      if (!get("error_description").empty()) why += ": " + get("error_description");
      return core::Fail("the authorization server refused: " + why, core::ErrorKind::PermissionDenied);
    }
    const std::string code = get("code");
    if (code.empty()) return core::Fail("the redirect carries no authorization code");
    // Stored so that refresh can later find the endpoint from the record alone.
    rec.tokenEndpoint = d.tokenEndpoint;
    auto st = tokenRequest(ctx,
                           {{"grant_type", "authorization_code"},
                            {"code", code},
                            {"redirect_uri", p.redirectURI},
                            {"code_verifier", p.verifier},
                            {"resource", resource()}},
                           p.scope);
    if (st) {
      noteAwaitingLogin(s.agentID, s.serverName, false);
      log.Info("mcp server authorized",
               {{"server", s.serverName}, {"grant", "authorization_code"}, {"scope", rec.scope}});
    }
    return st;
  }

  // Takes the authorization request itself, for a server that approves without a person,
  // following its redirects until one comes back to redirectURI.
  core::Result<std::map<std::string, std::string>> automaticConsent(const core::Context& ctx,
                                                                    const PendingAuthorization& p) {
    // The redirect address is recognised in the Location header and not requested, so nothing
    // needs to listen there. Only origin and path are compared, as the query carries the code.
    const URLParts back = splitURL(p.redirectURI);
    std::string url = p.url;
    for (int hop = 0; hop < kMaxConsentHops; ++hop) {
      core::HttpRequest req;
      req.url = url;
      req.timeout = kRequestTimeout;
      req.maxBodyBytes = 1 << 20;
      req.truncateBody = true;
      auto res = http.Do(ctx, req);
      if (!res) return core::Wrap("authorization request", res.error());
      auto location = res->Header("location");
      if (res->status < 300 || res->status > 399 || !location || location->empty()) {
        return core::Fail(fmt::format(
            "the authorization server answered status {} instead of redirecting: it needs a person; "
            "run `{}`",
            res->status, loginHint()));
      }
      std::string next = *location;
      if (next.find("://") == std::string::npos) {
        // A relative Location is completed from the current URL: from /a/login, "/done" becomes
        // /done on the same origin and "next" becomes /a/next.
        next = (next.front() == '/' ? splitURL(url).origin : url.substr(0, url.rfind('/') + 1)) + next;
      }
      URLParts n = splitURL(next);
      if (n.origin == back.origin && trimSlash(n.path) == trimSlash(back.path)) return QueryParams(next);
      url = next;
    }
    return core::Fail("the authorization request redirected too often");
  }

  // A recorded address comes first, so that ensureClient finds a registered client still matching
  // instead of registering another. Otherwise the configured port is used, or 8976 if that is not
  // positive.
  std::string defaultRedirect() const {
    if (!rec.redirectURI.empty()) return rec.redirectURI;
    return fmt::format("http://127.0.0.1:{}/callback", s.cfg.redirect_port > 0 ? s.cfg.redirect_port : 8976);
  }

  // Discovery comes first for both grants, as the scope and the endpoints depend on it. The code
  // grant then completes by itself only with automatic consent; otherwise it stops with
  // PermissionDenied, and BeginLogin and FinishLogin have to do the rest.
  core::Status authorize(const core::Context& ctx, const BearerChallenge& ch, bool stepUp) {
    if (auto st = discover(ctx, ch); !st) return st;
    const std::string scope = selectScope(ch, stepUp);
    if (grant() == "client_credentials") {
      if (s.cfg.client_id.empty()) return core::Fail("the client_credentials grant needs auth.client_id");
      // tokenRequest keeps the old refresh token if the answer has none, so one from another
      // issuer has to go first.
      if (rec.issuer != d.issuer) rec.refreshToken.clear();
      rec.clientID = s.cfg.client_id;
      rec.issuer = d.issuer;
      rec.tokenEndpoint = d.tokenEndpoint;
      Form form = {{"grant_type", "client_credentials"}, {"resource", resource()}};
      if (!scope.empty()) form.push_back({"scope", scope});
      auto st = tokenRequest(ctx, std::move(form), scope);
      if (st) {
        log.Info("mcp server authorized",
                 {{"server", s.serverName}, {"grant", "client_credentials"}, {"scope", rec.scope}});
      }
      return st;
    }
    if (s.cfg.consent != "automatic") {
      noteAwaitingLogin(s.agentID, s.serverName, true);
      return core::Fail(fmt::format("the server needs an operator's authorization: run `{}` or log in from the dashboard",
                                    loginHint()),
                        core::ErrorKind::PermissionDenied);
    }
    const std::string redirect = defaultRedirect();
    if (auto st = ensureClient(ctx, redirect); !st) return st;
    auto pending = beginAuthorization(redirect, scope);
    if (!pending) return core::Fail(pending.error());
    auto params = automaticConsent(ctx, *pending);
    if (!params) return core::Fail(params.error());
    return finishAuthorization(ctx, *pending, *params);
  }

  // Works from the record's tokens and endpoint, without discovery. A failure drops both tokens
  // and saves the loss: Header then returns an empty string, and Challenge goes on to authorize
  // instead of offering the same refresh token again.
  core::Status refresh(const core::Context& ctx) {
    if (rec.refreshToken.empty() || rec.tokenEndpoint.empty()) return core::Fail("no refresh token");
    Form form = {{"grant_type", "refresh_token"}, {"refresh_token", rec.refreshToken}};
    if (!rec.resource.empty()) form.push_back({"resource", rec.resource});
    auto st = tokenRequest(ctx, std::move(form), rec.scope);
    if (!st) {
      log.Warn("mcp token refresh failed", {{"server", s.serverName}, {"err", st.error()}});
      rec.refreshToken.clear();
      rec.accessToken.clear();
      (void)save();
      return st;
    }
    log.Info("mcp token refreshed", {{"server", s.serverName}});
    return core::Ok();
  }
};

OAuthClient::OAuthClient(OAuthSettings settings, core::Logger log)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(log))) {}
OAuthClient::~OAuthClient() = default;

// An empty result is not an error: it says that no token is held, as before the first
// authorization.
core::Result<std::string> OAuthClient::Header(const core::Context& ctx) {
  std::lock_guard lock(impl_->mu);
  auto& m = *impl_;
  if (auto st = m.load(); !st) return core::Fail(st.error());
  if (m.rec.accessToken.empty()) return std::string();
  // Near its end a token is renewed with the refresh token or, for client_credentials, by a new
  // request. With neither, the old token is returned as it is. A failed refresh is ignored here
  // because it has emptied accessToken, which the check below turns into an empty result.
  if (m.rec.expiresAt > 0 && nowUnix() + kRefreshMargin >= m.rec.expiresAt) {
    if (!m.rec.refreshToken.empty()) {
      (void)m.refresh(ctx);
    } else if (m.grant() == "client_credentials") {
      if (auto st = m.authorize(ctx, {}, false); !st) return core::Fail(st.error());
    }
  }
  if (m.rec.accessToken.empty()) return std::string();
  return "Bearer " + m.rec.accessToken;
}

// Succeeds only when a new token was obtained, by step-up, refresh or full authorization;
// otherwise the error says why there is none.
core::Status OAuthClient::Challenge(const core::Context& ctx, int status, const std::string& www) {
  std::lock_guard lock(impl_->mu);
  auto& m = *impl_;
  if (auto st = m.load(); !st) return st;
  BearerChallenge ch = ParseBearerChallenge(www);
  // Tested before the status, since a 403 that asks for more scope can be helped, while any other
  // 403 is final.
  if (ch.error == "insufficient_scope") {
    std::vector<std::string> have = words(m.rec.scope);
    std::vector<std::string> want = words(ch.scope);
    // With "read write" held, a demand for "write" is refused because a new token would bring
    // nothing more, while "write admin" goes on. A challenge that names no scope passes here and
    // is bounded by the step-up count.
    if (!want.empty() && std::all_of(want.begin(), want.end(), [&](const auto& w) { return hasWord(have, w); })) {
      return core::Fail(fmt::format("the server wants scope {}, which the token already has: refused to ask again",
                                    core::Quote(ch.scope)),
                        core::ErrorKind::PermissionDenied);
    }
    // Counted before the attempt: three go ahead, and the fourth in a row fails.
    if (++m.stepUps > kMaxStepUps) {
      return core::Fail(fmt::format("insufficient scope after {} step-ups", kMaxStepUps),
                        core::ErrorKind::PermissionDenied);
    }
    m.log.Info("mcp scope step-up", {{"server", m.s.serverName}, {"scope", ch.scope}});
    return m.authorize(ctx, ch, true);
  }
  if (status == 403) {
    return core::Fail(ch.errorDescription.empty() ? "the server refused the request"
                                                  : "the server refused the request: " + ch.errorDescription,
                      core::ErrorKind::PermissionDenied);
  }
  m.stepUps = 0;
  // Tried first because it needs no consent; after a failed refresh a full authorization follows.
  if (!m.rec.accessToken.empty() && !m.rec.refreshToken.empty()) {
    if (m.refresh(ctx)) return core::Ok();
  }
  return m.authorize(ctx, ch, false);
}

// Prepares the consent and returns, so the lock is not held while the operator decides. The client
// and endpoint settled here are only in memory; the token request in FinishLogin writes them to
// the record.
core::Result<PendingAuthorization> OAuthClient::BeginLogin(const core::Context& ctx,
                                                           const std::string& redirectURI) {
  std::lock_guard lock(impl_->mu);
  auto& m = *impl_;
  if (auto st = m.load(); !st) return core::Fail(st.error());
  if (m.grant() != "authorization_code") {
    return core::Fail(fmt::format("server {} uses the {} grant: it needs no login", core::Quote(m.s.serverName),
                                  m.grant()));
  }
  // An unauthorized initialize asks the server for its challenge.
  json init = {{"jsonrpc", "2.0"},
               {"id", 1},
               {"method", "initialize"},
               {"params",
                {{"protocolVersion", kProtocolVersion},
                 {"capabilities", json::object()},
                 {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}}}};
  core::HttpRequest req;
  req.method = "POST";
  req.url = m.s.serverURL;
  for (const auto& [k, v] : m.s.headers) req.headers.push_back({k, v});
  req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"Accept", "application/json, text/event-stream"});
  req.body = init.dump();
  req.timeout = kRequestTimeout;
  req.maxBodyBytes = 1 << 20;
  req.truncateBody = true;
  BearerChallenge ch;
  auto res = m.http.Do(ctx, req);
  if (!res) return core::Wrap("ask the server for its challenge", res.error());
  // Another status leaves ch empty, and discover then looks in the well-known places.
  if (res->status == 401 || res->status == 403) ch = ParseBearerChallenge(res->Header("www-authenticate").value_or(""));
  if (auto st = m.discover(ctx, ch); !st) return core::Fail(st.error());
  if (auto st = m.ensureClient(ctx, redirectURI); !st) return core::Fail(st.error());
  m.rec.tokenEndpoint = m.d.tokenEndpoint;
  return m.beginAuthorization(redirectURI, m.selectScope(ch, false));
}

// Must be called on the object whose BeginLogin made pending: the token endpoint and the client
// come from the d and rec which that call left behind, and load is not run here.
core::Status OAuthClient::FinishLogin(const core::Context& ctx, const PendingAuthorization& pending,
                                      const std::map<std::string, std::string>& params) {
  std::lock_guard lock(impl_->mu);
  return impl_->finishAuthorization(ctx, pending, params);
}

std::string OAuthClient::RegisteredRedirectURI() {
  std::lock_guard lock(impl_->mu);
  // Empty both when no address is recorded and when the record cannot be read; the caller is not
  // told which.
  if (!impl_->load()) return "";
  return impl_->rec.redirectURI;
}

std::shared_ptr<OAuthClient> NewOAuthClientFor(const std::string& agentID, const std::string& dataDir,
                                               const config::MCPServerCfg& server, core::Logger log) {
  if (server.auth.grant == "none") return nullptr;
  // A configured Authorization header, in any letter case, takes the place of OAuth, as does the
  // grant "none". Null is returned then, so the two cannot compete for the same header.
  for (const auto& [k, v] : server.headers) {
    if (equalsNoCase(k, "authorization")) return nullptr;
  }
  OAuthSettings s;
  s.agentID = agentID;
  s.serverName = server.name;
  s.serverURL = server.url;
  s.headers = server.headers;
  s.recordPath = OAuthRecordPath(dataDir, server.name);
  s.cfg = server.auth;
  return std::make_shared<OAuthClient>(std::move(s), std::move(log));
}

}  // namespace shell::mcp
