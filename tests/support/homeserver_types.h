// Value types of the test homeserver's control API.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

// A user's login on one device.
struct UserInfo {
  std::string user_id;
  std::string access_token;
  std::string device_id;
};

struct CreateUserOptions {
  std::string displayname;
  std::string avatar_url;
  std::string access_token;  // generated when empty
  std::string device_id;     // generated when empty
  std::string password;      // empty: password login is refused for this user
};

// What the control API's CreateRoom does besides creating the room.
struct RoomOptions {
  std::string name;
  std::string topic;
  std::string alias;  // local part of the canonical alias ("general" -> #general:<server>)
  std::vector<std::string> invite;  // user ids (or local parts) invited by the creator
  std::vector<std::string> join;    // user ids (or local parts) invited and joined at once
  bool direct = false;              // marks the invites is_direct
  bool is_public = false;           // public_chat preset: anybody may join
  bool encrypted = false;           // adds m.room.encryption (megolm)
};

// One room event as the server stored it.
struct Event {
  uint64_t stream_pos = 0;
  std::string event_id;
  std::string room_id;
  std::string sender;
  std::string type;
  std::optional<std::string> state_key;
  nlohmann::json content = nlohmann::json::object();
  int64_t origin_server_ts = 0;

  // The client-server "ClientEvent" form, room_id included.
  nlohmann::json ToJSON() const;
  // content.body when it is a text, else "".
  std::string Body() const;
};

struct PresenceInfo {
  std::string presence;  // online, offline, unavailable
  std::string status_msg;
  int64_t last_active_ts = 0;  // ms since the epoch
};

struct TypingNotice {
  std::string user_id;
  bool typing = false;
  std::optional<int64_t> timeout_ms;  // absent when the request carried none
};

struct MediaInfo {
  std::string content_uri;  // mxc://<server>/<media id>
  std::string media_id;
  std::string content_type;
  std::string filename;
  std::string uploader;
  std::string data;
};

struct Profile {
  std::string displayname;
  std::string avatar_url;
};

// Makes the next `count` requests matching method and path fail (or wait).
struct Fault {
  std::string method;  // empty: any method
  // Request path, without the query. '*' matches any run of characters ('/' included),
  // e.g. "/_matrix/client/v3/rooms/*/send/*".
  std::string path;
  int count = 1;  // < 0: until ClearFaults
  int status = 500;  // 0: no failure, only the delay below, then normal handling
  std::string errcode;  // default by status: 429 M_LIMIT_EXCEEDED, 401 M_UNKNOWN_TOKEN, ...
  std::string error;
  std::optional<int64_t> retry_after_ms;  // added to the error body (and Retry-After)
  std::optional<std::string> body;  // raw body replacing the error JSON (e.g. truncated JSON)
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // wait before answering
};

// One request the server answered (faults and control requests included).
struct RecordedRequest {
  std::string method;
  std::string path;   // decoded path, no query
  std::string query;  // raw query string
  std::string user_id;  // empty when unauthenticated
  int status = 0;
  std::string body;  // request body (cut at 64 KiB; media uploads omitted)
  std::string accept_encoding;  // the Accept-Encoding header as sent (empty when absent)
};

}  // namespace testsupport
