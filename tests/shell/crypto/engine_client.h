// A crypto engine driven the way the Matrix client drives it, for tests and benchmarks: the
// engine opened and started for one device (its requests through HomeserverCaller to a
// homeserver on loopback), and one /sync's crypto data handed to it. No test framework
// here: the benchmarks use it too.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/http.h"
#include "shell/crypto/engine.h"
#include "shell/matrix/event.h"
#include "tests/support/homeserver.h"

namespace shell::crypto::testing {

// Opens the engine of user's device on storeFile and starts it (account loaded or made,
// keys published).
inline core::Result<std::shared_ptr<Engine>> OpenEngine(
    const testsupport::UserInfo& user, const std::string& storeFile, const std::string& storeKey,
    ApiCaller api, core::Logger logger = core::Logger::Discard(),
    std::function<int64_t()> now = {}) {
  EngineOptions o;
  o.userId = user.user_id;
  o.deviceId = user.device_id;
  o.logger = std::move(logger);
  o.now = std::move(now);
  auto e = Engine::Open(storeFile, storeKey, o, std::move(api));
  if (!e) return core::Fail(e.error());
  if (auto st = (*e)->Init(core::Context::Background()); !st) return core::Fail(st.error());
  return *e;
}

// One /sync (no waiting) from since, which moves on: its to-device messages, device-list
// changes and key counts go into the engine. Returns the whole answer.
inline core::Result<nlohmann::json> SyncCrypto(Engine& engine, const ApiCaller& api,
                                                std::string& since) {
  auto ctx = core::Context::Background();
  std::string path = "/_matrix/client/v3/sync?timeout=0";
  if (!since.empty()) path += "&since=" + core::URLEncode(since);
  auto r = api(ctx, "GET", path, nullptr);
  if (!r) return core::Fail(r.error());
  since = r->value("next_batch", since);
  matrix::SyncCryptoData data;
  for (const auto& e : (*r)["to_device"]["events"]) {
    if (auto ev = matrix::DecodeEvent(e, "")) data.toDevice.push_back(*ev);
  }
  for (const auto& u : (*r)["device_lists"]["changed"]) data.deviceListsChanged.push_back(u);
  for (const auto& u : (*r)["device_lists"]["left"]) data.deviceListsLeft.push_back(u);
  for (const auto& [alg, n] : (*r)["device_one_time_keys_count"].items()) {
    data.oneTimeKeyCounts[alg] = n.get<int64_t>();
  }
  for (const auto& t : (*r)["device_unused_fallback_key_types"]) {
    data.unusedFallbackKeyTypes.push_back(t);
  }
  engine.ProcessSync(ctx, data);
  return r;
}

}  // namespace shell::crypto::testing
