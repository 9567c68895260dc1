// End-to-end encryption costs with the SQLite crypto store on disk and the in-process test
// homeserver over loopback HTTP: creating an Olm session (claim + session + first message,
// stored), sharing a room key with 10 devices, Megolm encryption and decryption of 1 KB (bare
// libolm, and through the engine with its store), and decrypting a sync's worth (100) of
// encrypted events. A plain request to the homeserver is measured beside them, as the floor
// of every step that talks to it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/subprocess.h"
#include "shell/crypto/engine.h"
#include "shell/crypto/init.h"
#include "shell/crypto/olm_objects.h"
#include "shell/crypto/store.h"
#include "shell/matrix/event.h"
#include "tests/shell/crypto/engine_client.h"
#include "tests/support/homeserver.h"
#include "tests/support/homeserver_state.h"

namespace {

using nlohmann::json;
using namespace shell::crypto;
namespace matrix = shell::matrix;

constexpr const char* kV3 = "/_matrix/client/v3";

struct Device {
  testsupport::UserInfo user;
  ApiCaller api;
  std::shared_ptr<Engine> engine;
  std::string since;

  // One /sync whose to-device messages and key counts go into the engine.
  void Sync() { (void)testing::SyncCrypto(*engine, api, since); }
};

// A homeserver, a bot and ten members with one device each, in three encrypted rooms: one
// that rotates its session after every message, one that never rotates within the run, and
// one with the default settings.
struct World {
  World() {
    dir = std::filesystem::temp_directory_path() / fmt::format("crypto-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    if (auto p = hs.Start(); !p) {
      fmt::print(stderr, "test homeserver: {}\n", p.error().Message());
      std::exit(1);
    }
    bot = make("bot");
    for (int i = 0; i < 10; ++i) members.push_back(make(fmt::format("member{}", i)));
    rotating = room(1, 10);
    steady = room(1000000000, 1);
    plain = room(0, 1);
  }
  ~World() {
    bot.engine.reset();
    members.clear();
    hs.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  Device make(const std::string& name) {
    Device d;
    d.user = *hs.CreateUser(name);
    d.api = HomeserverCaller(hs.BaseURL(), d.user.access_token);
    auto e = testing::OpenEngine(d.user, (dir / (name + ".db")).string(), std::string(32, 'k'), d.api);
    if (!e) {
      fmt::print(stderr, "crypto engine of {} did not start: {}\n", name, e.error().Message());
      std::exit(1);
    }
    d.engine = *e;
    d.Sync();
    return d;
  }
  // An encrypted room of the bot with the first `joined` members; rotationMsgs 0 keeps the
  // default settings.
  std::string room(int64_t rotationMsgs, int joined) {
    testsupport::RoomOptions ro;
    ro.encrypted = true;
    for (int i = 0; i < joined; ++i) ro.join.push_back(members[i].user.user_id);
    std::string id = *hs.CreateRoom("bot", ro);
    json content = {{"algorithm", kMegolmAlgorithm}};
    if (rotationMsgs > 0) content["rotation_period_msgs"] = rotationMsgs;
    (void)hs.SendState(id, "bot", "m.room.encryption", "", content);
    bot.engine->ObserveStateEvent(
        core::Context::Background(),
        matrix::MakeEvent("m.room.encryption", id, bot.user.user_id, "$enc-" + id, content, ""));
    return id;
  }
  std::filesystem::path dir;
  testsupport::Homeserver hs;
  Device bot;
  std::vector<Device> members;
  std::string rotating, steady, plain;
  int sdkRuns = 0;
};

World& world() {
  static World w;
  return w;
}

json textContent(size_t bytes) {
  return {{"msgtype", "m.text"}, {"body", std::string(bytes, 'x')}};
}

// The floor: one authenticated request to the test homeserver and its answer.
void BM_HomeserverRoundTrip(benchmark::State& state) {
  World& w = world();
  auto ctx = core::Context::Background();
  for (auto _ : state) {
    auto r = w.bot.api(ctx, "GET", fmt::format("{}/account/whoami", kV3), nullptr);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
}
BENCHMARK(BM_HomeserverRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(50);

// keys/claim of one one-time key, an outbound Olm session, its first message, the session
// stored in the crypto store.
void BM_OlmSessionCreation(benchmark::State& state) {
  World& w = world();
  auto store = CryptoStore::Open((w.dir / "olm-bench.db").string(), std::string(32, 'k'));
  auto account = OlmAccountObj::Create();
  if (!store || !account) {
    state.SkipWithError("store or account");
    return;
  }
  Device& peer = w.members[0];
  const std::string peerKey = peer.engine->Identity().curve25519;
  auto ctx = core::Context::Background();
  json claim = {{"one_time_keys", {{peer.user.user_id, {{peer.user.device_id, "signed_curve25519"}}}}}};
  for (auto _ : state) {
    state.PauseTiming();
    // The peer's one-time keys are topped up outside the measurement.
    if (w.hs.State().OneTimeKeyCount(peer.user.user_id, peer.user.device_id) < 2) peer.Sync();
    state.ResumeTiming();
    auto r = w.bot.api(ctx, "POST", fmt::format("{}/keys/claim", kV3), &claim);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    const json& keys = (*r)["one_time_keys"][peer.user.user_id][peer.user.device_id];
    if (!keys.is_object() || keys.empty()) {
      state.SkipWithError("no one-time key");
      break;
    }
    std::string otk = keys.begin().value()["key"];
    auto s = OlmSessionObj::CreateOutbound(*account, peerKey, otk);
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      break;
    }
    auto msg = s->Encrypt(R"({"type":"m.dummy","content":{}})");
    benchmark::DoNotOptimize(msg);
    if (auto st = (*store)->SaveOlmSession(peerKey, *s, 1); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_OlmSessionCreation)->Unit(benchmark::kMillisecond)->Iterations(30);

// The engine's send path in a room whose session rotates after every message: the member
// list, a new Megolm session, its key Olm-encrypted for the ten members' devices (Olm
// sessions exist from the warm-up) and sent in one sendToDevice, the event encrypted, all
// stored.
void BM_RoomKeyShareTo10Devices(benchmark::State& state) {
  World& w = world();
  auto ctx = core::Context::Background();
  {
    std::string type = "m.room.message";
    json content = textContent(16);
    if (auto st = w.bot.engine->Encrypt(ctx, w.rotating, type, content); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
  }
  size_t before = w.hs.Requests("/_matrix/client/v3/sendToDevice/*").size();
  for (auto _ : state) {
    std::string type = "m.room.message";
    json content = textContent(16);
    auto st = w.bot.engine->Encrypt(ctx, w.rotating, type, content);
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
  }
  state.counters["key_shares"] = static_cast<double>(
      w.hs.Requests("/_matrix/client/v3/sendToDevice/*").size() - before);
}
BENCHMARK(BM_RoomKeyShareTo10Devices)->Unit(benchmark::kMillisecond)->Iterations(20);

// Bare libolm: Megolm encryption and decryption of a 1 KB text, no store.
void BM_MegolmEncrypt1KB_libolm(benchmark::State& state) {
  auto out = OutboundGroupSessionObj::Create();
  std::string plain(1024, 'x');
  for (auto _ : state) {
    auto c = out->Encrypt(plain);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_MegolmEncrypt1KB_libolm)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_MegolmDecrypt1KB_libolm(benchmark::State& state) {
  auto out = OutboundGroupSessionObj::Create();
  auto in = InboundGroupSessionObj::Create(out->SessionKey());
  auto c = out->Encrypt(std::string(1024, 'x'));
  for (auto _ : state) {
    auto p = in->Decrypt(*c);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_MegolmDecrypt1KB_libolm)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The engine's Encrypt of a 1 KB message in a room whose session is already shared: the
// member list from the homeserver, the session from the store, Megolm, the session stored
// back before the event may leave.
void BM_MegolmEncrypt1KB_engine(benchmark::State& state) {
  World& w = world();
  auto ctx = core::Context::Background();
  for (auto _ : state) {
    std::string type = "m.room.message";
    json content = textContent(1024);
    auto st = w.bot.engine->Encrypt(ctx, w.steady, type, content);
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_MegolmEncrypt1KB_engine)->Unit(benchmark::kMillisecond)->Iterations(30);

// The engine's Decrypt of a 1 KB message: the inbound session from the store, Megolm, the
// replay record and the check that the key came from a device of the sender.
void BM_MegolmDecrypt1KB_engine(benchmark::State& state) {
  World& w = world();
  auto ctx = core::Context::Background();
  Device& reader = w.members[0];
  std::vector<matrix::Event> events;
  for (int i = 0; i < 64; ++i) {
    std::string type = "m.room.message";
    json content = textContent(1024);
    if (auto st = w.bot.engine->Encrypt(ctx, w.steady, type, content); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    events.push_back(matrix::MakeEvent(type, w.steady, w.bot.user.user_id,
                                       fmt::format("$steady-{}", i), content));
  }
  reader.Sync();
  size_t i = 0;
  for (auto _ : state) {
    auto clear = reader.engine->Decrypt(ctx, events[i++ % events.size()]);
    if (!clear) {
      state.SkipWithError(clear.error().Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_MegolmDecrypt1KB_engine)->Unit(benchmark::kMillisecond)->Iterations(200);

// One sync's worth of encrypted room events (100 of 200 bytes, from the bot) decrypted by a
// member whose engine already holds the room key.
void BM_DecryptSyncOf100Events(benchmark::State& state) {
  World& w = world();
  auto ctx = core::Context::Background();
  Device& reader = w.members[0];
  int round = 0;
  std::vector<matrix::Event> events;
  for (auto _ : state) {
    state.PauseTiming();
    events.clear();
    for (int i = 0; i < 100; ++i) {
      std::string type = "m.room.message";
      json content = textContent(200);
      if (auto st = w.bot.engine->Encrypt(ctx, w.plain, type, content); !st) {
        state.SkipWithError(st.error().Message().c_str());
        return;
      }
      events.push_back(matrix::MakeEvent(type, w.plain, w.bot.user.user_id,
                                         fmt::format("$e{}-{}", round, i), content));
    }
    ++round;
    reader.Sync();  // the room key arrives by to-device message
    state.ResumeTiming();
    for (const auto& ev : events) {
      auto clear = reader.engine->Decrypt(ctx, ev);
      if (!clear) {
        state.SkipWithError(clear.error().Message().c_str());
        return;
      }
    }
  }
}
BENCHMARK(BM_DecryptSyncOf100Events)->Unit(benchmark::kMillisecond)->Iterations(5);

#if defined(JS_SDK_DIR) && defined(JS_SDK_BENCH)
// matrix-js-sdk's Rust crypto doing the same steps against the same homeserver, in a node
// process (js_sdk_crypto_bench.mjs). Its figures (median milliseconds per operation) are the
// counters; the time column is the whole run.
void BM_JsSdkRustCrypto(benchmark::State& state) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  if (!fs::exists(fs::path(JS_SDK_DIR) / "node_modules" / "matrix-js-sdk")) {
    state.SkipWithError("matrix-js-sdk peer not installed (run tests/peers/install.sh)");
    return;
  }
  World& w = world();
  auto ctx = core::Context::Background();
  for (auto _ : state) {
    auto sdk = w.hs.CreateUser(fmt::format("sdk{}", w.members.size() + w.sdkRuns++));
    if (!sdk) {
      state.SkipWithError(sdk.error().Message().c_str());
      return;
    }
    json members = json::array();
    for (const auto& m : w.members) members.push_back({m.user.user_id, m.user.device_id});
    const std::string eventsFile = (w.dir / fmt::format("sdk-events-{}.json", w.sdkRuns)).string();
    core::SubprocessOptions o;
    o.argv = {"node", JS_SDK_BENCH};
    o.env_overrides = {"SDK_DIR=" + std::string(JS_SDK_DIR), "HS_URL=" + w.hs.BaseURL(),
                       "USER_ID=" + sdk->user_id, "ACCESS_TOKEN=" + sdk->access_token,
                       "DEVICE_ID=" + sdk->device_id, "MEMBERS=" + members.dump(),
                       "EVENTS_FILE=" + eventsFile};
    o.stdout_mode = core::OutputMode::Pipe;
    o.stderr_mode = core::OutputMode::Capture;
    auto node = core::Subprocess::Start(std::move(o));
    if (!node) {
      state.SkipWithError(node.error().Message().c_str());
      return;
    }
    // Once the SDK's device keys are on the homeserver, our engine encrypts for it.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!w.hs.State().DeviceKeys(sdk->user_id, sdk->device_id).is_object()) {
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("the SDK never published its device keys");
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    testsupport::RoomOptions ro;
    ro.encrypted = true;
    ro.join = {sdk->user_id};
    std::string room = *w.hs.CreateRoom("bot", ro);
    auto event = [&](size_t bytes, const std::string& id) {
      std::string type = "m.room.message";
      json content = textContent(bytes);
      auto st = w.bot.engine->Encrypt(ctx, room, type, content);
      if (!st) return json();
      return json{{"type", type}, {"content", content}, {"sender", w.bot.user.user_id},
                  {"event_id", id}, {"room_id", room}, {"origin_server_ts", 1700000000000},
                  {"unsigned", json::object()}};
    };
    json doc = {{"room", room}, {"kb", event(1024, "$sdk-kb")}, {"batch", json::array()}};
    for (int i = 0; i < 100; ++i) doc["batch"].push_back(event(200, fmt::format("$sdk-{}", i)));
    {
      std::ofstream f(eventsFile + ".tmp");
      f << doc.dump();
    }
    fs::rename(eventsFile + ".tmp", eventsFile);
    auto [rctx, cancel] = core::WithTimeout(ctx, 180s);
    json result;
    while (true) {
      auto line = (*node)->ReadLine(rctx, core::Subprocess::Stream::Stdout);
      if (!line || !*line) break;
      if ((*line)->rfind("@@ ", 0) == 0) {
        result = json::parse((*line)->substr(3), nullptr, false);
        break;
      }
    }
    cancel();
    if (!result.is_object() || result.contains("error")) {
      (void)(*node)->Kill(SIGKILL);
      (void)(*node)->Wait(ctx);
      fmt::print(stderr, "{}\n", (*node)->TakeStderr().text);
      state.SkipWithError(("js-sdk: " + (result.is_object() ? result.dump() : "no answer")).c_str());
      return;
    }
    for (const auto& [k, v] : result.items()) {
      if (v.is_number()) state.counters[k] = v.get<double>();
    }
  }
}
BENCHMARK(BM_JsSdkRustCrypto)->Unit(benchmark::kMillisecond)->Iterations(1);
#endif

}  // namespace

BENCHMARK_MAIN();
