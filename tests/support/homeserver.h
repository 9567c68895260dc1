// An in-memory Matrix homeserver over real HTTP on the loopback interface, for tests and
// the local demo. It speaks the client-server API (v3) like a real server - accounts with
// access tokens, rooms and membership, timelines, long-poll /sync with since tokens,
// typing, presence, media, profiles, account data, to-device messages - and offers a
// control API (this class, and the same operations over HTTP under /_test/) to set up
// scenes, act as users, read back what clients did and inject faults.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "tests/support/homeserver_types.h"

namespace testsupport {

class HomeserverState;

struct HomeserverOptions {
  std::string server_name = "localhost";
  // Loopback addresses only (127.0.0.0/8, ::1, localhost); Start refuses anything else.
  std::string bind_address = "127.0.0.1";
  // Bearer token of the HTTP control API under /_test/; empty switches that API off.
  std::string control_token;
  size_t max_upload_bytes = 50u << 20;
  // Most requests Requests() keeps (oldest dropped first).
  size_t request_log_limit = 10000;
};

class Homeserver {
 public:
  explicit Homeserver(HomeserverOptions options = {});
  ~Homeserver();  // stops the listener
  Homeserver(const Homeserver&) = delete;
  Homeserver& operator=(const Homeserver&) = delete;

  // --- listener. State lives in this object, so Stop() then Start() keeps every user,
  // room and event. Port 0 picks a free port on the first start and reuses the same port
  // on later starts. Returns the bound port.
  core::Result<int> Start(int port = 0);
  // Ends waiting long-polls at once, closes the listener and joins its threads.
  void Stop();
  bool Running() const;
  int Port() const;
  std::string BaseURL() const;  // "http://127.0.0.1:<port>"
  const std::string& ServerName() const;
  // "@name:<server>" for "name"; full user ids pass through.
  std::string UserID(const std::string& localpart_or_id) const;

  // --- control operations. Users may be named by local part or full id; rooms by id or
  // alias. They act as the given user and follow the room rules of the client API, except
  // Join, which ignores join rules.
  core::Result<UserInfo> CreateUser(const std::string& localpart,
                                    const std::string& displayname = "");
  core::Result<UserInfo> CreateUser(const std::string& localpart, const CreateUserOptions& opts);
  // Another device of an existing user, with its own token.
  core::Result<UserInfo> AddDevice(const std::string& user, const std::string& device_id = "");
  // Invalidates a token (the device goes away), as a logout does.
  core::Status RevokeToken(const std::string& access_token);
  std::vector<UserInfo> Users() const;

  core::Result<std::string> CreateRoom(const std::string& creator, const RoomOptions& opts = {});
  core::Status Invite(const std::string& room, const std::string& inviter,
                      const std::string& invitee);
  core::Status Join(const std::string& room, const std::string& user);
  core::Status Leave(const std::string& room, const std::string& user);
  // Sends a room event as the user; returns its event id.
  core::Result<std::string> Send(const std::string& room, const std::string& as_user,
                                 const nlohmann::json& content,
                                 const std::string& type = "m.room.message");
  // An m.text message with the given body.
  core::Result<std::string> SendText(const std::string& room, const std::string& as_user,
                                     const std::string& body);
  core::Result<std::string> SendState(const std::string& room, const std::string& as_user,
                                      const std::string& type, const std::string& state_key,
                                      const nlohmann::json& content);
  core::Status SetAccountData(const std::string& user, const std::string& type,
                              const nlohmann::json& content, const std::string& room = "");
  core::Status SendToDevice(const std::string& sender, const std::string& user,
                            const std::string& device_id, const std::string& type,
                            const nlohmann::json& content);
  core::Status SetPresence(const std::string& user, const std::string& presence,
                           const std::string& status_msg = "");

  // --- read-back
  // Every event of the room in order (empty for an unknown room).
  std::vector<Event> Timeline(const std::string& room) const;
  // The first event (after after_event_id, when given) that satisfies pred, waiting up to
  // timeout for it to arrive. pred runs under the server's lock: it must not call back.
  std::optional<Event> WaitForEvent(const std::string& room,
                                    const std::function<bool(const Event&)>& pred,
                                    std::chrono::milliseconds timeout,
                                    const std::string& after_event_id = "") const;
  std::optional<std::string> Membership(const std::string& room, const std::string& user) const;
  std::vector<std::string> JoinedMembers(const std::string& room) const;
  std::optional<PresenceInfo> Presence(const std::string& user) const;
  std::vector<std::string> Typing(const std::string& room) const;  // typing now
  std::vector<TypingNotice> TypingLog(const std::string& room) const;  // every request
  std::vector<MediaInfo> Media() const;
  std::optional<MediaInfo> MediaByURI(const std::string& mxc_uri) const;
  std::optional<Profile> ProfileOf(const std::string& user) const;

  // --- faults and request log
  void InjectFault(Fault fault);
  void ClearFaults();
  // Injected faults not yet used up; a fault is used when its request arrives, before its
  // delay.
  size_t FaultsLeft() const;
  // Answered requests, oldest first; path_glob filters by path (see Fault::path).
  std::vector<RecordedRequest> Requests(const std::string& path_glob = "") const;
  void ClearRequests();

  // The world behind the API, for extensions that add endpoints' data directly.
  HomeserverState& State();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The error of a client-API failure as a core::Error: "<errcode>: <message>", with a kind
// matching the status (404 NotFound, 403 PermissionDenied, 400 InvalidArgument, ...).
core::Error ToError(int status, const std::string& errcode, const std::string& message);

// Whether an address names the loopback interface.
bool IsLoopbackAddress(const std::string& address);

}  // namespace testsupport
