/*
 * Publishes this launcher's agents in a shared key-value bucket and reads back those of the whole
 * fleet. Claim, Release and the heartbeat thread keep claims_ in step with the bucket: each claim
 * remembers the revision of its last write, and updates and deletes name that revision, so a
 * foreign entry is noticed instead of overwritten. Whoever writes takes writeMu_ first and mu_
 * inside it, for short spells between broker calls. Leave ends the thread and then removes the
 * entries. List decodes the bucket and fills the cache that Agents falls back on.
 */
#include "launcher/fleet_registry.h"

#include <unistd.h>

#include <fmt/format.h>

#include <climits>
#include <nlohmann/json.hpp>
#include <random>
#include <utility>

#include "core/format.h"
#include "shell/bus/nats_bus.h"
#include "shell/bus/nats_kv.h"

namespace launcher {

namespace {

// Why id cannot start here: the launcher that holds it.
core::Error fleetHeldBy(const FleetAgent& holder) {
  std::string text =
      holder.state == "running"
          ? fmt::format("agent {} already runs on launcher {} (host {})", core::Quote(holder.id),
                        core::Quote(holder.launcher), holder.host)
          : fmt::format("agent {} is already registered on launcher {} (host {}, {})",
                        core::Quote(holder.id), core::Quote(holder.launcher), holder.host,
                        holder.state.empty() ? "state unknown" : holder.state);
  return core::Error(std::move(text), core::ErrorKind::AlreadyExists);
}

bool fleetTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_';
}

}  // namespace

// The id is left out because it is the entry's key, and updated because List takes it from the
// bucket's own write time.
std::string EncodeFleetAgent(const FleetAgent& a) {
  nlohmann::json j{{"launcher", a.launcher},       {"host", a.host},
                   {"state", a.state},             {"type", a.type},
                   {"user_id", a.userID},          {"description", a.description},
                   {"capabilities", a.capabilities}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

core::Result<FleetAgent> DecodeFleetAgent(const std::string& id, const std::string& value) {
  auto j = nlohmann::json::parse(value, nullptr, false);
  if (!j.is_object()) {
    return core::Fail(fmt::format("fleet entry {}: not a JSON object", core::Quote(id)),
                      core::ErrorKind::InvalidArgument);
  }
  FleetAgent a;
  a.id = id;
  // value() falls back only when a key is missing; a key of the wrong type, such as "host": null,
  // throws and makes the whole entry invalid. Capabilities are read more leniently: a non-array is
  // ignored and elements that are not strings are skipped.
  try {
    a.launcher = j.value("launcher", "");
    a.host = j.value("host", "");
    a.state = j.value("state", "");
    a.type = j.value("type", "agent");
    a.userID = j.value("user_id", "");
    a.description = j.value("description", "");
    if (auto it = j.find("capabilities"); it != j.end() && it->is_array()) {
      for (const auto& c : *it) {
        if (c.is_string()) a.capabilities.push_back(c.get<std::string>());
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(fmt::format("fleet entry {}: {}", core::Quote(id), e.what()),
                      core::ErrorKind::InvalidArgument);
  }
  // Ownership is decided by comparing launchers, so an entry without one is rejected; write() then
  // treats it as unreadable and replaces it.
  if (a.launcher.empty()) {
    return core::Fail(fmt::format("fleet entry {}: no launcher", core::Quote(id)),
                      core::ErrorKind::InvalidArgument);
  }
  return a;
}

std::string HostName() {
  // The buffer is zeroed and its last byte withheld from gethostname, so even a truncated name
  // stays terminated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

std::string NewLauncherID(const std::string& host) {
  std::random_device rd;
  // Host "db.example", pid 4711 and random 0x2f give "db-example-4711-002f". The dot has to go
  // because it separates tokens in a NATS subject.
  std::string id = fmt::format("{}-{}-{:04x}", host.empty() ? "launcher" : host, ::getpid(),
                               std::uniform_int_distribution<int>(0, 0xffff)(rd));
  for (char& c : id) {
    if (!fleetTokenChar(c)) c = '-';
  }
  return id;
}

core::Result<std::unique_ptr<FleetRegistry>> FleetRegistry::Open(shell::bus::NatsBus& bus,
                                                                 FleetRegistryOptions opts,
                                                                 core::Logger logger) {
  // With the defaults, a beat every 5 s against a 15 s lifetime, an entry survives a missed beat.
  // At equal values it could expire between two beats.
  if (opts.heartbeat <= core::Duration::zero() || opts.heartbeat >= opts.ttl) {
    return core::Fail("fleet registry: the heartbeat must be shorter than the time to live",
                      core::ErrorKind::InvalidArgument);
  }
  if (opts.host.empty()) opts.host = HostName();
  if (opts.launcherID.empty()) opts.launcherID = NewLauncherID(opts.host);
  auto kv = shell::bus::KVBucket::Open(bus, {"agents", opts.ttl, opts.callTimeout}, logger);
  if (!kv) return std::unexpected(kv.error());
  std::unique_ptr<FleetRegistry> reg(
      new FleetRegistry(bus, std::move(*kv), std::move(opts), std::move(logger)));
  // Started only when the object is complete. The thread holds a bare pointer, which stays valid
  // because Leave joins it before the members are destroyed.
  reg->beat_ = std::thread([r = reg.get()] { r->run(); });
  return reg;
}

FleetRegistry::FleetRegistry(shell::bus::NatsBus& bus, std::unique_ptr<shell::bus::KVBucket> kv,
                             FleetRegistryOptions opts, core::Logger logger)
    : bus_(bus), kv_(std::move(kv)), opts_(std::move(opts)), logger_(std::move(logger)) {}

FleetRegistry::~FleetRegistry() { Leave(); }

core::Result<uint64_t> FleetRegistry::write(const FleetAgent& agent, uint64_t revision) {
  // Nobody waits for a broker that is known to be away.
  if (!bus_.Connected()) return core::Fail("broker not connected", core::ErrorKind::Unavailable);
  std::string value = EncodeFleetAgent(agent);
  // The usual path is one call: update if the entry is still at our revision. AlreadyExists means
  // it is not, and the loop below finds out why.
  if (revision != 0) {
    auto r = kv_->Update(agent.id, value, revision);
    if (r || !r.error().Is(core::ErrorKind::AlreadyExists)) return r;
  }
  // First write, or the entry changed since ours: expired, lost with the broker's storage,
  // or written by somebody else.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each round decides from a fresh read: no entry is created, our own is updated at the
    // revision just read, a foreign one is refused. If two launchers create the same id at once,
    // the loser gets AlreadyExists and sees the winner in its next round.
    auto got = kv_->Get(agent.id);
    if (!got) return std::unexpected(got.error());
    core::Result<uint64_t> r;
    if (!*got) {
      r = kv_->Create(agent.id, value);
    } else {
      auto holder = DecodeFleetAgent(agent.id, (**got).value);
      if (holder && holder->launcher != agent.launcher) return std::unexpected(fleetHeldBy(*holder));
      // Ours (a write whose answer was lost) or unreadable: written over.
      r = kv_->Update(agent.id, value, (**got).revision);
    }
    // AlreadyExists here: another write came in between; look again.
    if (r || !r.error().Is(core::ErrorKind::AlreadyExists)) return r;
  }
  // Unavailable rather than AlreadyExists, so that callers retry later instead of taking this for
  // another launcher's claim.
  return core::Fail(fmt::format("fleet entry {} keeps changing", core::Quote(agent.id)),
                    core::ErrorKind::Unavailable);
}

// Logs only when away_ flips, so a long outage gives one warning and one recovery message. It
// locks mu_ itself, so callers must not hold it.
void FleetRegistry::noteBroker(const core::Status& st) {
  std::lock_guard lock(mu_);
  if (!st && !away_) {
    away_ = true;
    logger_.Warn("fleet registry unreachable, retrying in the background", {{"err", st.error()}});
  } else if (st && away_) {
    away_ = false;
    logger_.Info("fleet registry reachable again");
  }
}

core::Status FleetRegistry::Claim(FleetAgent agent) {
  agent.launcher = opts_.launcherID;
  agent.host = opts_.host;
  if (agent.state.empty()) agent.state = "starting";
  // Held until the claim is stored, so no heartbeat can write the same id between reading its
  // revision and recording the new one.
  std::lock_guard writing(writeMu_);
  uint64_t revision = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = claims_.find(agent.id); it != claims_.end()) revision = it->second.revision;
  }
  auto r = write(agent, revision);
  // A refused claim returns before claims_ is touched. Any other failure goes on and stores the
  // claim, which the heartbeat then keeps trying to write.
  if (!r && r.error().Is(core::ErrorKind::AlreadyExists)) return std::unexpected(r.error());
  if (!r) {
    noteBroker(std::unexpected(r.error()));
    logger_.Warn("fleet registry unreachable: agent started without the duplicate check",
                 {{"agent", agent.id}, {"err", r.error()}});
  } else {
    noteBroker(core::Ok());
  }
  std::lock_guard lock(mu_);
  // Copied first because the agent is moved into the map entry on the next line.
  std::string id = agent.id;
  claims_[id] = Claimed{std::move(agent), r ? *r : revision, false};
  return core::Ok();
}

void FleetRegistry::Release(const std::string& id) {
  std::lock_guard writing(writeMu_);
  uint64_t revision = 0;
  {
    std::lock_guard lock(mu_);
    auto it = claims_.find(id);
    if (it == claims_.end()) return;
    // In a conflict the entry belongs to the other launcher, and revision 0 means nothing was
    // written; neither leaves anything to delete.
    revision = it->second.conflict ? 0 : it->second.revision;
    claims_.erase(it);
  }
  // Only our own write goes: an entry somebody else has written since stays.
  if (revision != 0) (void)kv_->DeleteIf(id, revision);
}

// Beat and statesChanged call a copy taken under mu_, so a call to the previous source may still
// be running after this returns.
void FleetRegistry::SetStateSource(std::function<std::string(const std::string& id)> stateOf) {
  std::lock_guard lock(mu_);
  stateOf_ = std::move(stateOf);
}

void FleetRegistry::Beat() {
  std::lock_guard writing(writeMu_);
  std::vector<Claimed> claims;
  std::function<std::string(const std::string&)> stateOf;
  {
    std::lock_guard lock(mu_);
    stateOf = stateOf_;
    for (const auto& [id, c] : claims_) claims.push_back(c);
  }
  for (auto& c : claims) {
    if (stateOf) {
      // The source runs with writeMu_ held here, so it must not call Claim, Release, Beat or
      // Leave.
      if (auto state = stateOf(c.agent.id); !state.empty()) c.agent.state = state;
    }
    // A conflicting claim passes 0 to skip the update and look at the current holder. Once the
    // other entry is gone, write() creates ours again and the conflict ends.
    auto r = write(c.agent, c.conflict ? 0 : c.revision);
    if (!r && !r.error().Is(core::ErrorKind::AlreadyExists)) {
      noteBroker(std::unexpected(r.error()));
      return;  // the broker is away: the next beat tries them all again
    }
    std::lock_guard lock(mu_);
    auto it = claims_.find(c.agent.id);
    if (it == claims_.end()) continue;
    // Recorded on a conflict too; otherwise statesChanged would see the same difference at each
    // look and trigger a beat every time.
    it->second.agent.state = c.agent.state;
    if (r) {
      if (it->second.conflict) {
        logger_.Info("fleet registry entry written again", {{"agent", c.agent.id}});
      }
      it->second.revision = *r;
      it->second.conflict = false;
    } else if (!it->second.conflict) {
      // Both run it: the other launcher claimed the id while this one could not reach the
      // broker. Neither is stopped; the entry stays the other's until it goes.
      logger_.Error("agent also runs on another launcher", {{"agent", c.agent.id},
                                                            {"err", r.error()}});
      it->second.conflict = true;
    }
  }
  noteBroker(core::Ok());
}

bool FleetRegistry::statesChanged() {
  std::function<std::string(const std::string&)> stateOf;
  std::vector<std::pair<std::string, std::string>> states;  // id, state written
  {
    std::lock_guard lock(mu_);
    if (!stateOf_ || away_) return false;  // with the broker away, the heartbeat retries
    stateOf = stateOf_;
    for (const auto& [id, c] : claims_) states.emplace_back(id, c.agent.state);
  }
  // The source is called without a lock. An empty answer means no news; "starting" in the claim
  // against "running" from the source counts as a change.
  for (const auto& [id, state] : states) {
    std::string now = stateOf(id);
    if (!now.empty() && now != state) return true;
  }
  return false;
}

void FleetRegistry::run() {
  // A start or stop is told at the next look, not at the next heartbeat.
  constexpr core::Duration kLook = std::chrono::milliseconds(500);
  auto next = std::chrono::steady_clock::now() + opts_.heartbeat;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // With a 5 s heartbeat the thread looks every 500 ms; with one of 200 ms, every 200 ms. An
    // early wake-up only causes an extra look.
    wake_.wait_for(lock, std::min(kLook, opts_.heartbeat));
    if (stopping_) break;
    // Beat and statesChanged lock mu_ themselves, so it must be free here.
    lock.unlock();
    if (std::chrono::steady_clock::now() >= next || statesChanged()) {
      Beat();
      // Counted from the end of the beat: one triggered by a state change 2 s in moves the next
      // regular beat to about 7 s, and a slow beat is not followed by another at once.
      next = std::chrono::steady_clock::now() + opts_.heartbeat;
    }
    lock.lock();
  }
}

void FleetRegistry::Leave() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so the thread cannot miss it between testing stopping_ and starting to wait.
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined before writeMu_ is taken, because the thread may be in Beat waiting for that mutex. On
  // a second call there is no thread to join and no claim left, so nothing happens.
  if (beat_.joinable()) beat_.join();
  std::lock_guard writing(writeMu_);
  std::map<std::string, Claimed> claims;
  {
    std::lock_guard lock(mu_);
    claims.swap(claims_);
  }
  for (const auto& [id, c] : claims) {
    if (c.revision == 0 || c.conflict) continue;
    auto st = kv_->DeleteIf(id, c.revision);
    // With the broker away the entries expire by themselves; nobody waits for each.
    if (!st && st.error().Is(core::ErrorKind::Unavailable)) break;
  }
}

core::Result<std::vector<FleetAgent>> FleetRegistry::List() {
  if (!bus_.Connected()) return core::Fail("broker not connected", core::ErrorKind::Unavailable);
  auto entries = kv_->List();
  if (!entries) return std::unexpected(entries.error());
  std::vector<FleetAgent> out;
  for (const auto& e : *entries) {
    auto a = DecodeFleetAgent(e.key, e.value);
    if (!a) {
      // One unreadable entry is skipped so that it does not hide the rest of the fleet.
      logger_.Debug("fleet registry: entry skipped", {{"err", a.error()}});
      continue;
    }
    a->updated = e.written;
    out.push_back(std::move(*a));
  }
  std::lock_guard lock(mu_);
  cache_ = out;
  return out;
}

std::vector<FleetAgent> FleetRegistry::Agents() {
  // Any failure of List leads to the cache, which is empty until a first List has succeeded. List
  // has released mu_ by the time it returns, so locking it below is fine.
  if (auto listed = List()) return std::move(*listed);
  std::lock_guard lock(mu_);
  return cache_;
}

}  // namespace launcher
