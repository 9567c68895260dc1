// End-to-end encryption keys of the test homeserver: device identity keys, one-time and
// fallback keys, cross-signing keys and the signatures added to them.
#include <charconv>

#include <fmt/format.h>

#include "tests/support/homeserver_state.h"

namespace testsupport {

using nlohmann::json;

namespace {

// The number of a "s<pos>" stream token; nullopt when it is not one.
std::optional<uint64_t> streamPos(const std::string& t) {
  uint64_t v = 0;
  // At least one character must follow the "s", so "s" alone and "12" are both refused.
  if (t.size() < 2 || t[0] != 's') return std::nullopt;
  auto [ptr, ec] = std::from_chars(t.data() + 1, t.data() + t.size(), v);
  // The number must fit and reach the end of the text: "s12" gives 12, while "s12x" stops early
  // and a value beyond 64 bits sets ec.
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// Merges the signatures of `from` into `into` (both signed JSON objects).
void mergeSignatures(json& into, const json& from) {
  // Signatures are added per user and key id. Those already in the target stay unless the same
  // pair arrives again, which overwrites it. A missing or malformed section merges nothing.
  const auto it = from.find("signatures");
  if (it == from.end() || !it->is_object()) return;
  for (const auto& [user, sigs] : it->items()) {
    if (!sigs.is_object()) continue;
    for (const auto& [key_id, sig] : sigs.items()) {
      if (sig.is_string()) into["signatures"][user][key_id] = sig;
    }
  }
}

// The public key of a cross-signing key object ({"keys": {"ed25519:<pub>": "<pub>"}}).
std::string crossSigningPublic(const json& key) {
  // An empty result means the key is malformed. SetCrossSigningKeys rejects on it, and
  // AddSignatures compares the result with the key id it was given.
  if (!key.is_object()) return "";
  auto it = key.find("keys");
  if (it == key.end() || !it->is_object() || it->empty()) return "";
  // Only the first entry is read; a cross-signing key is expected to hold just one.
  const auto& v = it->begin().value();
  return v.is_string() ? v.get<std::string>() : "";
}

}  // namespace

ApiResult<json> HomeserverState::UploadKeys(const Session& s, const json& body) {
  if (!body.is_object()) return ApiFail(400, "M_BAD_JSON", "body must be an object");
  std::lock_guard lock(mu_);
  User* u = findUser(s.user_id);
  if (!u) return ApiFail(401, "M_UNKNOWN_TOKEN", "Invalid access token passed.");
  auto dit = u->devices.find(s.device_id);
  if (dit == u->devices.end()) return ApiFail(401, "M_UNKNOWN_TOKEN", "Unknown device");
  Device& dev = dit->second;

  // Absent and null both mean no change, so a client can upload one-time keys alone.
  if (auto it = body.find("device_keys"); it != body.end() && !it->is_null()) {
    const json& dk = *it;
    // A session may publish identity keys only for its own user and device.
    if (!dk.is_object() || dk.value("user_id", "") != s.user_id ||
        dk.value("device_id", "") != s.device_id) {
      return ApiFail(400, "M_INVALID_PARAM", "device_keys must name the calling user and device");
    }
    // Uploading identical keys again does not move the position, so KeyChanges does not report the
    // user for it.
    if (dev.device_keys != dk) {
      dev.device_keys = dk;
      u->device_list_pos = bump();
    }
  }
  for (const char* section : {"one_time_keys", "fallback_keys"}) {
    auto it = body.find(section);
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_object()) return ApiFail(400, "M_BAD_JSON", fmt::format("{} must be an object", section));
    for (const auto& [id, key] : it->items()) {
      // The part before the colon is the algorithm. The counts below and the lookup in ClaimKeys
      // both rely on it being there.
      if (id.find(':') == std::string::npos) {
        return ApiFail(400, "M_INVALID_PARAM", fmt::format("key id {} has no algorithm", id));
      }
      if (std::string(section) == "one_time_keys") {
        // emplace keeps an existing entry. Sending the same id with the same value again is
        // accepted, so a repeated upload does no harm; the same id with another value is refused,
        // and the stored key stays.
        auto [pos, inserted] = dev.one_time_keys.emplace(id, key);
        if (!inserted && pos->second != key) {
          return ApiFail(400, "M_INVALID_PARAM",
                         fmt::format("one-time key {} already exists with another value", id));
        }
      } else {
        // Fallback keys are filed by algorithm, one for each: a key with id
        // "signed_curve25519:AAAA" replaces the previous signed_curve25519 key and starts out
        // unused.
        std::string alg = id.substr(0, id.find(':'));
        dev.fallback_keys[alg] = json{{"id", id}, {"key", key}, {"used", false}};
      }
    }
  }
  json counts = json::object();
  // This entry is present even at zero, so a client can see that its keys have run out.
  counts["signed_curve25519"] = 0;
  // Counts everything the device still holds, not just this upload: three keys left over plus two
  // new ones give 5.
  for (const auto& [id, key] : dev.one_time_keys) {
    std::string alg = id.substr(0, id.find(':'));
    counts[alg] = counts.value(alg, 0) + 1;
  }
  return json{{"one_time_key_counts", counts}};
}

ApiResult<json> HomeserverState::QueryKeys(const Session& s, const json& body) {
  if (!body.is_object()) return ApiFail(400, "M_BAD_JSON", "body must be an object");
  auto want = body.find("device_keys");
  if (want == body.end() || !want->is_object()) {
    return ApiFail(400, "M_BAD_JSON", "device_keys must be an object");
  }
  std::lock_guard lock(mu_);
  json device_keys = json::object(), master = json::object(), self_signing = json::object(),
       user_signing = json::object();
  for (const auto& [user_id, devices] : want->items()) {
    const User* u = findUser(user_id);
    // Unknown users are simply left out of the answer and are not listed under failures.
    if (!u) continue;
    // An empty set means no filter, so an empty device list returns all of the user's devices that
    // have keys.
    std::set<std::string> only;
    if (devices.is_array()) {
      for (const auto& d : devices) {
        if (d.is_string()) only.insert(d.get<std::string>());
      }
    }
    json out = json::object();
    for (const auto& [id, d] : u->devices) {
      if (d.device_keys.is_null() || (!only.empty() && !only.count(id))) continue;
      // Works on a copy, because the display name belongs only in the answer. Written into the
      // stored keys, it would also make the comparison in UploadKeys see a change.
      json keys = d.device_keys;
      if (!d.display_name.empty()) keys["unsigned"]["device_display_name"] = d.display_name;
      out[id] = std::move(keys);
    }
    device_keys[user_id] = std::move(out);
    const CrossSigningKeys& cs = u->cross_signing;
    if (!cs.master.is_null()) master[user_id] = cs.master;
    if (!cs.self_signing.is_null()) self_signing[user_id] = cs.self_signing;
    // The user-signing key is private to its owner.
    if (user_id == s.user_id && !cs.user_signing.is_null()) user_signing[user_id] = cs.user_signing;
  }
  return json{{"device_keys", device_keys},
              {"master_keys", master},
              {"self_signing_keys", self_signing},
              {"user_signing_keys", user_signing},
              {"failures", json::object()}};
}

// Hands out a one-time key at most once: it is read and erased under the same lock, so two claims
// cannot receive the same one. When none is left, the fallback key is given instead and stays
// stored.
ApiResult<json> HomeserverState::ClaimKeys(const Session&, const json& body) {
  if (!body.is_object()) return ApiFail(400, "M_BAD_JSON", "body must be an object");
  auto want = body.find("one_time_keys");
  if (want == body.end() || !want->is_object()) {
    return ApiFail(400, "M_BAD_JSON", "one_time_keys must be an object");
  }
  std::lock_guard lock(mu_);
  json result = json::object();
  for (const auto& [user_id, devices] : want->items()) {
    User* u = findUser(user_id);
    if (!u || !devices.is_object()) continue;
    for (const auto& [device_id, alg_value] : devices.items()) {
      if (!alg_value.is_string()) continue;
      const std::string alg = alg_value.get<std::string>();
      auto dit = u->devices.find(device_id);
      if (dit == u->devices.end()) continue;
      Device& dev = dit->second;
      // Finds the first id that does not sort before "alg:". With signed_curve25519:A and
      // signed_curve25519:B stored, A is taken. The prefix check is needed because, with no key of
      // this algorithm, the search may land on another one's.
      auto otk = dev.one_time_keys.lower_bound(alg + ":");
      if (otk != dev.one_time_keys.end() && otk->first.rfind(alg + ":", 0) == 0) {
        // The key is copied into the result before the erase, which invalidates the iterator.
        result[user_id][device_id][otk->first] = otk->second;
        dev.one_time_keys.erase(otk);
        continue;
      }
      if (auto fb = dev.fallback_keys.find(alg); fb != dev.fallback_keys.end()) {
        result[user_id][device_id][fb->second["id"].get<std::string>()] = fb->second["key"];
        // Only the first claim sets the flag and moves the stream; later claims return the same
        // key without waking anyone again.
        if (!fb->second["used"].get<bool>()) {
          fb->second["used"] = true;
          bump();  // the owner's next sync reports the fallback key as used
        }
      }
    }
  }
  return json{{"one_time_keys", result}, {"failures", json::object()}};
}

ApiResult<json> HomeserverState::KeyChanges(const Session& s, const std::string& from,
                                            const std::string& to) {
  auto f = streamPos(from), t = streamPos(to);
  if (!f || !t) return ApiFail(400, "M_INVALID_PARAM", "from and to must be stream tokens");
  std::lock_guard lock(mu_);
  const User* me = findUser(s.user_id);
  if (!me) return ApiFail(401, "M_UNKNOWN_TOKEN", "Invalid access token passed.");
  json changed = json::array(), left = json::array();
  for (const auto& [id, u] : users_) {
    // The range excludes from and includes to: between s5 and s8, positions 6, 7 and 8 count. A
    // client that continues from its last token therefore gets no change twice.
    if (u.device_list_pos <= *f || u.device_list_pos > *t) continue;
    // Changes are shown only for the caller and for users who share a room with the caller.
    if (id == s.user_id || sharesRoom(s.user_id, id)) changed.push_back(id);
  }
  return json{{"changed", changed}, {"left", left}};
}

ApiStatus HomeserverState::SetCrossSigningKeys(const std::string& user_id, const json& master,
                                               const json& self_signing,
                                               const json& user_signing) {
  std::lock_guard lock(mu_);
  User* u = findUser(user_id);
  if (!u) return ApiFail(404, "M_NOT_FOUND", "Unknown user");
  // All three keys are checked before any is stored, so one bad key leaves the old set untouched.
  // A null key passes the check and keeps the stored one.
  for (const json* k : {&master, &self_signing, &user_signing}) {
    if (!k->is_null() && (!k->is_object() || k->value("user_id", "") != user_id ||
                          crossSigningPublic(*k).empty())) {
      return ApiFail(400, "M_INVALID_PARAM", "cross-signing key must name the user and one key");
    }
  }
  if (!master.is_null()) u->cross_signing.master = master;
  if (!self_signing.is_null()) u->cross_signing.self_signing = self_signing;
  if (!user_signing.is_null()) u->cross_signing.user_signing = user_signing;
  // One new position covers all three keys, so KeyChanges reports the user as changed.
  u->device_list_pos = bump();
  return {};
}

ApiResult<json> HomeserverState::AddSignatures(const Session&, const json& body) {
  if (!body.is_object()) return ApiFail(400, "M_BAD_JSON", "body must be an object");
  std::lock_guard lock(mu_);
  json failures = json::object();
  for (const auto& [user_id, keys] : body.items()) {
    User* u = findUser(user_id);
    if (!keys.is_object()) continue;
    bool changed = false;
    for (const auto& [key_id, signed_obj] : keys.items()) {
      json* target = nullptr;
      if (u) {
        // The key id may be a device id or the public part of a cross-signing key. A device is
        // tried first, but only counts if it has uploaded keys; otherwise the cross-signing keys
        // are searched.
        if (auto d = u->devices.find(key_id); d != u->devices.end() && !d->second.device_keys.is_null()) {
          target = &d->second.device_keys;
        } else {
          for (json* k : {&u->cross_signing.master, &u->cross_signing.self_signing,
                          &u->cross_signing.user_signing}) {
            if (!k->is_null() && crossSigningPublic(*k) == key_id) target = k;
          }
        }
      }
      // A failure is noted for this key alone, and the remaining keys are still processed.
      if (!target || !signed_obj.is_object()) {
        failures[user_id][key_id] = {{"errcode", "M_NOT_FOUND"}, {"error", "Unknown key"}};
        continue;
      }
      mergeSignatures(*target, signed_obj);
      changed = true;
    }
    // Moves the position once per user, however many of their keys were signed, and not at all if
    // each one failed.
    if (u && changed) u->device_list_pos = bump();
  }
  return json{{"failures", failures}};
}

// The keys are returned by value, copied while the lock is held. An unknown user or device gives
// null, as does a device that has uploaded none.
json HomeserverState::DeviceKeys(const std::string& user_id, const std::string& device_id) const {
  std::lock_guard lock(mu_);
  const User* u = findUser(user_id);
  if (!u) return nullptr;
  auto d = u->devices.find(device_id);
  return d == u->devices.end() ? json(nullptr) : d->second.device_keys;
}

// Counts keys of all algorithms together, unlike the counts from UploadKeys. Zero can also mean
// that the user or device does not exist.
size_t HomeserverState::OneTimeKeyCount(const std::string& user_id,
                                        const std::string& device_id) const {
  std::lock_guard lock(mu_);
  const User* u = findUser(user_id);
  if (!u) return 0;
  auto d = u->devices.find(device_id);
  return d == u->devices.end() ? 0 : d->second.one_time_keys.size();
}

}  // namespace testsupport
