/*
 * Brings up end-to-end encryption for a Matrix client through InitCrypto, whose steps build on
 * each other: the token's user and device are asked for first, then the store key is derived and
 * the store directory made, then the engine is opened, labelled and initialised. If Init reports
 * that the store contradicts the homeserver, the store is renamed out of the way and the opening
 * is tried a second time. The client gets the engine after Init has succeeded. HomeserverCaller
 * supplies the requests and turns transport failures, non-2xx answers and bodies that are not JSON
 * objects into errors.
 */
#include "shell/crypto/init.h"

#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/http.h"

#include "shell/crypto/store.h"
#include "shell/crypto/trust_start.h"

namespace shell::crypto {

namespace {

// A directory that already exists keeps its mode; the owner-only mode is set just on one created
// here.
core::Status createStoreDir(const std::string& storeFile) {
  std::filesystem::path dir = std::filesystem::path(storeFile).parent_path();
  // A bare file name such as "crypto.db" has no parent path and lives in the working directory, so
  // there is nothing to create.
  if (dir.empty()) return core::Ok();
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return core::Fail(ec.message());
    // Only the directory this call made gets the owner-only mode; parents keep theirs.
    if (::chmod(dir.c_str(), 0700) != 0) return core::Fail(std::strerror(errno));
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    return core::Fail(fmt::format("{} is not a directory", dir.string()));
  }
  return core::Ok();
}

constexpr core::Duration kRequestTimeout = std::chrono::minutes(2);

}  // namespace

// The returned callable owns copies of the URL and token and shares the HTTP client, so it may be
// copied and may outlive this call. URL and path are joined as they are, so the path has to bring
// its own leading slash.
ApiCaller HomeserverCaller(const std::string& baseUrl, const std::string& token) {
  auto http = std::make_shared<core::HttpClient>();
  return [http, baseUrl, token](const core::Context& ctx, const std::string& method,
                                const std::string& path,
                                const nlohmann::json* body) -> core::Result<nlohmann::json> {
    core::HttpRequest req;
    req.method = method;
    req.url = baseUrl + path;
    req.headers.emplace_back("Authorization", "Bearer " + token);
    if (body != nullptr) {
      req.headers.emplace_back("Content-Type", "application/json");
      // The replace handler swaps invalid UTF-8 for U+FFFD; the default handler would throw out of
      // the request.
      req.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    req.timeout = kRequestTimeout;
    // Errors name the path without its query: "/sync?since=x" becomes "/sync". Without a '?', find
    // gives npos and substr keeps the whole path.
    const std::string pathOnly = path.substr(0, path.find('?'));
    auto resp = http->Do(ctx, req);
    if (!resp) return core::Wrap(fmt::format("{} {}", method, pathOnly), resp.error());
    if (resp->status < 200 || resp->status > 299) {
      // The Matrix error code and message only: never the request.
      nlohmann::json err = nlohmann::json::parse(resp->body, nullptr, false);
      // A body that is not JSON parses to a discarded value, which is not an object, so code and
      // text stay empty and the HTTP status still gets reported.
      std::string code = err.is_object() ? err.value("errcode", "") : "";
      std::string text = err.is_object() ? err.value("error", "") : "";
      return core::Fail(core::Error(
          fmt::format("{} {}: HTTP {} {}: {}", method, pathOnly, resp->status, code, text),
          resp->status == 404 ? core::ErrorKind::NotFound : core::ErrorKind::Unknown));
    }
    nlohmann::json doc = nlohmann::json::parse(resp->body, nullptr, false);
    // This also refuses an empty body and valid JSON of another kind, such as an array, so callers
    // can rely on getting an object.
    if (!doc.is_object()) {
      return core::Fail(fmt::format("{} {}: response is not a JSON object", method, pathOnly));
    }
    return doc;
  };
}

core::Result<std::string> MoveStoreAside(const std::string& storeFile,
                                         std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
  const std::string stamp = buf;
  std::string base = storeFile + ".stale-" + stamp;
  // The first name has no number; a second move within the same second gets "-2", the next "-3",
  // so an earlier set-aside store is not overwritten.
  for (int n = 2; std::filesystem::exists(base); ++n) {
    base = storeFile + ".stale-" + stamp + "-" + std::to_string(n);
  }
  // The journal files go with the database: a database without its write-ahead log would be
  // missing its latest changes.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // ENOENT is passed over because the journal files need not exist.
    if (::rename((storeFile + suffix).c_str(), (base + suffix).c_str()) != 0 && errno != ENOENT) {
      return core::Fail(fmt::format("rename {} to {}: {}", storeFile + suffix, base + suffix,
                                    std::strerror(errno)));
    }
  }
  return base;
}

core::Result<std::shared_ptr<Engine>> InitCrypto(const core::Context& ctx, matrix::Client& client,
                                                 const std::string& storeFile,
                                                 const std::string& pickleKeyHex,
                                                 const std::string& agentID,
                                                 EngineFactory factory) {
  // The process-wide logger: these lines belong to the process's standard error.
  core::Logger log = core::Logger::Default();

  // 1. Who the token belongs to; its device is the one the keys are made for.
  auto who = client.Whoami(ctx);
  if (!who) return core::Wrap("whoami for crypto init", who.error());
  client.SetDeviceID(who->deviceId);

  // 2. Store key.
  const char* tokenVar = client.Config().access_token_env.empty()
                             ? nullptr
                             : std::getenv(client.Config().access_token_env.c_str());
  // An unset variable is passed on as an empty token, since constructing a string from a null
  // pointer is undefined.
  auto key = DeriveStoreKey(pickleKeyHex, tokenVar ? tokenVar : "");
  if (!key) return core::Fail(key.error());

  // 3. Store directory.
  if (auto st = createStoreDir(storeFile); !st) return core::Wrap("create crypto store dir", st.error());

  EngineOptions opts;
  opts.userId = who->userId.empty() ? client.UserID() : who->userId;
  opts.deviceId = who->deviceId;
  opts.logger = log;
  if (!factory) {
    ApiCaller api = HomeserverCaller(client.Homeserver(), tokenVar ? tokenVar : "");
    // The factory takes the key first and Engine::Open the file first. Both are strings, so a
    // mix-up would still compile.
    factory = [api](const std::string& k, const std::string& f, const EngineOptions& o) {
      return Engine::Open(f, k, o, api);
    };
  }

  // 4. Engine, labelled and initialised.
  auto open = [&]() -> core::Result<std::shared_ptr<Engine>> {
    auto engine = factory(*key, storeFile, opts);
    if (!engine) return core::Wrap("create crypto helper", engine.error());
    // The prefix "create crypto helper" is matched further down to tell these failures from those
    // of Init; change the texts together.
    if (auto st = (*engine)->SetAccountID(agentID); !st) return core::Wrap("create crypto helper", st.error());
    // The engine is closed before the error goes back, because recovery may rename the store files
    // next. The error keeps its own text, without the helper prefix.
    if (auto st = (*engine)->Init(ctx); !st) {
      (void)(*engine)->Close();
      return core::Fail(st.error());
    }
    return engine;
  };
  auto engine = open();
  if (!engine) {
    const core::Error& first = engine.error();
    // Failing to make or label the engine ends here, so such a store is never moved aside.
    if (first.Message().find("create crypto helper") == 0) return core::Fail(first);
    // 5. A store of this device whose account does not match what the homeserver holds is
    // set aside once (never deleted: its old sessions may still be wanted) and made anew.
    if (first.Message().find("not marked as shared") == std::string::npos) {
      return core::Wrap("init e2ee", first);
    }
    log.Warn("crypto store inconsistent, attempting auto-recovery", {{"store", storeFile}});
    auto aside = MoveStoreAside(storeFile, std::chrono::system_clock::now());
    if (!aside) {
      return core::Fail(core::Error(fmt::format("auto-recovery: move stale crypto.db aside: {} (original: {})",
                                                aside.error().Message(), first.Message())));
    }
    log.Warn("stale crypto store moved aside", {{"store", storeFile}, {"moved_to", *aside}});
    // There is no loop: if the fresh store fails as well, that error is returned and nothing more
    // is moved.
    engine = open();
    if (!engine) return core::Wrap("e2ee init after auto-recovery", engine.error());
    log.Info("e2ee auto-recovery succeeded");
  }

  // 6. The engine decrypts and encrypts for the client and keeps its sync position.
  client.SetCryptoEngine(*engine);
  // Client and caller share the one engine; both hooks are set after Init, so a failed start
  // leaves them untouched.
  client.SetSyncStore(*engine);

  // 7. Diagnostics.
  log.Info("e2ee diagnostics: device info", {{"user_id", opts.userId}, {"device_id", opts.deviceId}});
  LogTrustDiagnostics(ctx, **engine, HomeserverCaller(client.Homeserver(), tokenVar ? tokenVar : ""),
                      storeFile, *key, log);
  return engine;
}

}  // namespace shell::crypto
