/*
 * Turns YAML or JSON text into a Seed and replays it on a Homeserver. Both formats first become
 * one json tree, so fromJSON holds a single set of checks for them. It reads each entry through a
 * Reader, which names the place of a problem in its message, and stops at the first error.
 * ApplySeed then creates users before rooms, since rooms refer to users by name; what it made
 * before a failure stays in place.
 */
#include "tests/support/homeserver_seed.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "tests/support/homeserver.h"

namespace testsupport {

using nlohmann::json;

namespace {

// YAML to JSON: quoted scalars stay texts, unquoted true/false become booleans, every other
// scalar is a text (no field of a seed is a number).
json yamlToJSON(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      json o = json::object();
      for (const auto& kv : n) o[kv.first.as<std::string>()] = yamlToJSON(kv.second);
      return o;
    }
    case YAML::NodeType::Sequence: {
      json a = json::array();
      for (const auto& v : n) a.push_back(yamlToJSON(v));
      return a;
    }
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      // yaml-cpp gives quoted scalars the tag "!", so name: "true" stays a text while direct: true
      // becomes a boolean.
      if (n.Tag() != "!") {
        if (s == "true") return true;
        if (s == "false") return false;
      }
      return s;
    }
    // Null and undefined nodes become JSON null, which Reader treats like an absent key and
    // fromJSON, at the top, like an empty seed.
    default:
      return nullptr;
  }
}

// Typed access to one mapping of the seed. It keeps a reference to the json, which must outlive
// it, and a label such as users[2] that starts each error message.
class Reader {
 public:
  Reader(const json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  // Has to run before the other readers: looking up a key in something that isn't an object finds
  // nothing, so a list entry that is a bare text would otherwise look like a mapping with all its
  // keys absent.
  core::Status CheckKeys(const std::set<std::string>& known) const {
    if (!obj_.is_object()) return core::Fail(fmt::format("{}: must be a mapping", where_));
    for (const auto& [k, v] : obj_.items()) {
      if (!known.count(k)) return core::Fail(fmt::format("{}: unknown key {}", where_, k));
    }
    return {};
  }
  // An absent or null key leaves *out as it was, unless the key is required. A required text must
  // also not be empty.
  core::Status Text(const char* key, std::string* out, bool required = false) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) {
      if (required) return core::Fail(fmt::format("{}: {} is required", where_, key));
      return {};
    }
    if (!it->is_string()) return core::Fail(fmt::format("{}: {} must be a text", where_, key));
    *out = it->get<std::string>();
    if (required && out->empty()) return core::Fail(fmt::format("{}: {} is required", where_, key));
    return {};
  }
  // An absent key keeps the default that the caller's struct holds. An unquoted yes or a quoted
  // "true" arrives as a text and is refused.
  core::Status Flag(const char* key, bool* out) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return {};
    if (!it->is_boolean()) return core::Fail(fmt::format("{}: {} must be true or false", where_, key));
    *out = it->get<bool>();
    return {};
  }
  // Appends to *out. An error in the middle leaves the earlier entries there, which does no harm
  // because fromJSON then drops the whole seed.
  core::Status Texts(const char* key, std::vector<std::string>* out) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return {};
    if (!it->is_array()) return core::Fail(fmt::format("{}: {} must be a list", where_, key));
    for (const auto& v : *it) {
      if (!v.is_string()) return core::Fail(fmt::format("{}: {} must hold texts", where_, key));
      out->push_back(v.get<std::string>());
    }
    return {};
  }

 private:
  const json& obj_;
  std::string where_;
};

// Leaves the calling function with the error of a failed Status. The do/while makes it one
// statement, and the parentheses of the inner call shield the commas of a braced key list from the
// preprocessor.
#define SEED_TRY(expr)                           \
  do {                                           \
    if (auto st_ = (expr); !st_) return std::unexpected(st_.error()); \
  } while (0)

core::Result<Seed> fromJSON(const json& root) {
  Seed seed;
  if (root.is_null()) return seed;  // an empty file seeds nothing
  Reader top(root, "seed");
  SEED_TRY(top.CheckKeys({"users", "rooms"}));
  // A missing list and one written as null, such as a bare "users:" in YAML, both mean no entries.
  if (auto users = root.find("users"); users != root.end() && !users->is_null()) {
    if (!users->is_array()) return core::Fail("seed: users must be a list");
    for (size_t i = 0; i < users->size(); ++i) {
      Reader r((*users)[i], fmt::format("users[{}]", i));
      SEED_TRY(r.CheckKeys({"localpart", "displayname", "access_token", "access_token_env",
                            "device_id", "password"}));
      SeedUser u;
      std::string token_env;
      SEED_TRY(r.Text("localpart", &u.localpart, true));
      SEED_TRY(r.Text("displayname", &u.displayname));
      SEED_TRY(r.Text("access_token", &u.access_token));
      SEED_TRY(r.Text("access_token_env", &token_env));
      SEED_TRY(r.Text("device_id", &u.device_id));
      SEED_TRY(r.Text("password", &u.password));
      // The variable's value ends up in access_token, so ApplySeed sees no difference between the
      // two ways to give a token. A variable that is set but empty counts as not set.
      if (!token_env.empty()) {
        if (!u.access_token.empty()) {
          return core::Fail(fmt::format("users[{}]: give access_token or access_token_env, not both", i));
        }
        const char* v = std::getenv(token_env.c_str());
        if (!v || !*v) return core::Fail(fmt::format("users[{}]: env var {} is not set", i, token_env));
        u.access_token = v;
      }
      seed.users.push_back(std::move(u));
    }
  }
  if (auto rooms = root.find("rooms"); rooms != root.end() && !rooms->is_null()) {
    if (!rooms->is_array()) return core::Fail("seed: rooms must be a list");
    for (size_t i = 0; i < rooms->size(); ++i) {
      Reader r((*rooms)[i], fmt::format("rooms[{}]", i));
      SEED_TRY(r.CheckKeys({"creator", "name", "topic", "alias", "members", "invite", "direct",
                            "public", "encrypted"}));
      SeedRoom room;
      SEED_TRY(r.Text("creator", &room.creator, true));
      SEED_TRY(r.Text("name", &room.name));
      SEED_TRY(r.Text("topic", &room.topic));
      SEED_TRY(r.Text("alias", &room.alias));
      SEED_TRY(r.Texts("members", &room.members));
      SEED_TRY(r.Texts("invite", &room.invite));
      SEED_TRY(r.Flag("direct", &room.direct));
      SEED_TRY(r.Flag("public", &room.is_public));
      SEED_TRY(r.Flag("encrypted", &room.encrypted));
      seed.rooms.push_back(std::move(room));
    }
  }
  return seed;
}

}  // namespace

core::Result<Seed> ParseSeed(std::string_view text, bool is_json) {
  json root;
  if (is_json) {
    // With exceptions turned off, the parser reports bad input through a discarded value, which is
    // tested next.
    root = json::parse(text, nullptr, false);
    if (root.is_discarded()) return core::Fail("seed: invalid JSON");
  } else {
    // Covers both steps: Load throws on bad syntax, and yamlToJSON throws when a mapping key can't
    // be read as a text.
    try {
      root = yamlToJSON(YAML::Load(std::string(text)));
    } catch (const YAML::Exception& e) {
      return core::Fail(fmt::format("seed: invalid YAML: {}", e.what()));
    }
  }
  return fromJSON(root);
}

core::Result<Seed> LoadSeed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail(fmt::format("open {}: cannot read file", path), core::ErrorKind::NotFound);
  std::stringstream ss;
  ss << in.rdbuf();
  // The last five characters must be exactly ".json"; the comparison minds case, so seed.JSON is
  // read as YAML.
  bool is_json = path.size() >= 5 && path.compare(path.size() - 5, 5, ".json") == 0;
  auto seed = ParseSeed(ss.str(), is_json);
  if (!seed) return core::Wrap(fmt::format("read seed {}", path), seed.error());
  return seed;
}

// Stops at the first user or room that is refused and puts its name in front of the error.
core::Status ApplySeed(Homeserver& hs, const Seed& seed) {
  for (const auto& u : seed.users) {
    CreateUserOptions o;
    o.displayname = u.displayname;
    o.access_token = u.access_token;
    o.device_id = u.device_id;
    o.password = u.password;
    if (auto r = hs.CreateUser(u.localpart, o); !r) {
      return core::Wrap(fmt::format("seed user {}", u.localpart), r.error());
    }
  }
  for (size_t i = 0; i < seed.rooms.size(); ++i) {
    const auto& s = seed.rooms[i];
    RoomOptions o;
    o.name = s.name;
    o.topic = s.topic;
    o.alias = s.alias;
    o.join = s.members;
    o.invite = s.invite;
    o.direct = s.direct;
    o.is_public = s.is_public;
    o.encrypted = s.encrypted;
    if (auto r = hs.CreateRoom(s.creator, o); !r) {
      // A room without a name is reported by its index, counted from 0, so the second room shows
      // up as "seed room 1".
      return core::Wrap(fmt::format("seed room {}", s.name.empty() ? std::to_string(i) : s.name),
                        r.error());
    }
  }
  return {};
}

}  // namespace testsupport
