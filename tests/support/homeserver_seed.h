// Start-up contents for the test homeserver: users (with known tokens) and rooms, read from
// a YAML or JSON file.
//
//   users:
//     - localpart: alice
//       displayname: Alice          # optional
//       access_token_env: ALICE_TOKEN  # or access_token: <token>; generated when both absent
//       device_id: ALICEDEV         # optional
//       password: secret            # optional, enables password login
//   rooms:
//     - creator: alice
//       name: General               # optional, also topic
//       alias: general              # optional: #general:<server>
//       members: [bob, carol]       # joined at start
//       invite: [dave]              # invited only
//       direct: false
//       public: false
//       encrypted: false
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace testsupport {

class Homeserver;

struct SeedUser {
  std::string localpart;
  std::string displayname;
  std::string access_token;
  std::string device_id;
  std::string password;
};

struct SeedRoom {
  std::string creator;
  std::string name;
  std::string topic;
  std::string alias;
  std::vector<std::string> members;
  std::vector<std::string> invite;
  bool direct = false;
  bool is_public = false;
  bool encrypted = false;
};

struct Seed {
  std::vector<SeedUser> users;
  std::vector<SeedRoom> rooms;
};

// A file ending in .json is read as JSON, anything else as YAML. access_token_env names are
// resolved from the environment here; an unset variable is an error.
core::Result<Seed> LoadSeed(const std::string& path);
core::Result<Seed> ParseSeed(std::string_view text, bool is_json);

// Creates the users, then the rooms, in file order.
core::Status ApplySeed(Homeserver& hs, const Seed& seed);

}  // namespace testsupport
