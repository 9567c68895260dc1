// One agent's Matrix connection over the client-server API (v3): sending, profile, rooms,
// media, and the /sync loop with its event dispatcher. Safe to use from many threads.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <unordered_map>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/agent_config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/log.h"
#include "shell/matrix/crypto.h"
#include "shell/matrix/event.h"
#include "shell/matrix/position_tracker.h"
#include "shell/matrix/sender.h"
#include "shell/matrix/sync_store.h"

namespace shell::matrix {

using namespace std::chrono_literals;

struct LateKeyEvent;

struct WhoAmI {
  std::string userId;
  std::string deviceId;
};

struct JoinedMember {
  std::string displayName;
  std::string avatarUrl;
};

// Called on the sync thread, one event at a time, in delivery order.
using EventCallback = std::function<void(const core::Context& ctx, const Event& ev)>;

// How long an encrypted event waits for its room key (see LateKeyQueue) before it is given
// up: a key that comes at all comes within seconds (the sender shares it as it sends), or
// after a delayed to-device message or a forwarded key, within a few syncs.
inline constexpr core::Duration kLateKeyWait = 5min;
// Most encrypted events waiting for their keys at once; beyond it the oldest is given up.
inline constexpr size_t kLateKeyCapacity = 256;

struct SyncOptions {
  // How long the homeserver may hold one /sync open.
  core::Duration pollTimeout = 30s;
  // Waits after a failed /sync double from min to max; 429 answers wait as told.
  core::Duration minBackoff = 1s;
  core::Duration maxBackoff = 30s;
  // How many recent event ids are remembered to drop repeated deliveries.
  size_t dedupeCapacity = 4096;
  // Most timeline events per room in one incremental sync. A longer gap (the agent was
  // offline while a room was busy) comes back limited and is paged back with /messages,
  // at most gapLimit events per room and sync; a longer one is cut, with a warning.
  int timelineLimit = 100;
  int gapLimit = 1000;
  // An encrypted event whose room key has not come yet holds the position until the key
  // comes (its next syncs), for at most lateKeyWait; at most lateKeyCapacity wait at once.
  core::Duration lateKeyWait = kLateKeyWait;
  size_t lateKeyCapacity = kLateKeyCapacity;
};

class Client final : public MatrixSender {
 public:
  // Reads the access token from the variable named by matrix.access_token_env.
  // Makes no request.
  static core::Result<std::unique_ptr<Client>> New(const config::MatrixCfg& cfg);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // --- messages (m.room.message, msgtype m.text) ---
  core::Status SendText(const core::Context& ctx, const std::string& room,
                        const std::string& text) override;
  core::Status SendMarkdown(const core::Context& ctx, const std::string& room,
                            const std::string& markdown) override;
  core::Result<std::string> SendMarkdownGetID(const core::Context& ctx, const std::string& room,
                                              const std::string& markdown) override;
  core::Status SendReplyMarkdown(const core::Context& ctx, const std::string& room,
                                 const std::string& inReplyTo,
                                 const std::string& markdown) override;
  core::Status SendThreadMarkdown(const core::Context& ctx, const std::string& room,
                                  const std::string& threadRootID, const std::string& inReplyTo,
                                  const std::string& markdown) override;
  core::Status SendReplyHTML(const core::Context& ctx, const std::string& room,
                             const std::string& threadRootID, const std::string& inReplyTo,
                             const std::string& plain, const std::string& html) override;
  core::Status EditMessage(const core::Context& ctx, const std::string& room,
                           const std::string& originalEventID,
                           const std::string& markdown) override;
  core::Status SendTyping(const core::Context& ctx, const std::string& room,
                          bool typing) override;
  core::Status SendReaction(const core::Context& ctx, const std::string& room,
                            const std::string& eventID, const std::string& reaction);
  // Sends any room event (encrypted first when the room is); returns its event id.
  core::Result<std::string> SendEvent(const core::Context& ctx, const std::string& room,
                                      const std::string& eventType,
                                      const nlohmann::json& content);

  // --- presence, profile, media ---
  core::Status SetPresence(const core::Context& ctx, const std::string& status);
  // Returns the content URI (mxc://server/id).
  core::Result<std::string> UploadMedia(const core::Context& ctx, const std::string& filePath);
  core::Status SetAvatarURL(const core::Context& ctx, const std::string& mxcURI);
  core::Result<std::string> SetAvatar(const core::Context& ctx, const std::string& filePath);
  core::Status SetDisplayName(const core::Context& ctx, const std::string& name);

  // --- account and rooms ---
  core::Result<WhoAmI> Whoami(const core::Context& ctx);
  // Joins by room id or alias; returns the joined room's id.
  core::Result<std::string> JoinRoom(const core::Context& ctx, const std::string& roomIdOrAlias);
  core::Result<std::vector<std::string>> JoinedRooms(const core::Context& ctx);
  core::Result<std::map<std::string, JoinedMember>> JoinedMembers(const core::Context& ctx,
                                                                  const std::string& roomId);

  // --- sync ---
  // Callbacks for one event type, and for every event. Register before Sync runs; all
  // callbacks of an event run before the next event is looked at: every-event callbacks
  // first, then the type's, each in registration order. The returned handle removes it.
  uint64_t OnEvent(const std::string& eventType, EventCallback cb);
  uint64_t OnAnyEvent(EventCallback cb);
  void RemoveCallback(uint64_t handle);
  // Long-polls /sync until ctx ends (returns ctx's error) or the homeserver rejects the
  // access token (returns that error). Other failures are logged and retried with back-off.
  core::Status Sync(const core::Context& ctx);
  // The position the next /sync starts from (empty before the first one).
  std::string SyncPosition() const;
  // From an event callback: keeps the position of the batch being dispatched from being
  // stored until the hold is released as handled (see PositionHold). Empty outside Sync.
  PositionHold HoldPosition();
  // Blocks until the newest position that may be stored has been written.
  void FlushPosition();
  // How the sync loop fares, for health reports.
  struct SyncHealth {
    bool running = false;  // inside Sync
    std::optional<std::chrono::system_clock::time_point> lastSuccess;
    std::optional<std::chrono::system_clock::time_point> positionAdvanced;
    int consecutiveFailures = 0;
    std::string lastError;  // of the latest failed /sync (tokens are never part of it)
    int64_t undecryptable = 0;  // encrypted timeline events that failed to decrypt
  };
  SyncHealth Health() const;

  void SetSyncStore(std::shared_ptr<SyncStore> store);
  void SetSyncOptions(const SyncOptions& opts);
  void SetCryptoEngine(std::shared_ptr<CryptoEngine> engine);
  std::shared_ptr<CryptoEngine> Crypto() const;
  void SetLogger(core::Logger logger);
  void SetDeviceID(const std::string& deviceId);
  // The first wait before a failed send is tried again (doubling after each try).
  void SetSendRetryBase(core::Duration d) { sendRetryBase_ = d; }

  const std::string& UserID() const { return userId_; }
  const std::string& Homeserver() const { return homeserver_; }
  std::string DeviceID() const;
  const config::MatrixCfg& Config() const { return cfg_; }

 private:
  Client(const config::MatrixCfg& cfg, std::string token);

  struct Response {
    int status = 0;
    std::string body;
    core::HttpHeaders headers;
  };
  // One authenticated request; a non-2xx answer becomes an error naming the Matrix errcode.
  // compressed: offer gzip for the answer (off for the small answers of the message path).
  core::Result<Response> call(const core::Context& ctx, const std::string& method,
                              const std::string& path, const std::string& body,
                              const std::string& contentType, core::Duration timeout,
                              bool compressed = true);
  core::Result<nlohmann::json> callJSON(const core::Context& ctx, const std::string& method,
                                        const std::string& path, const nlohmann::json* body);
  std::string nextTxnID();
  core::Logger logger() const;
  // answering: the event an answer answers (empty for other sends); it fixes the
  // transaction id and names the event in the log when the send fails for good.
  core::Result<std::string> sendMessage(const core::Context& ctx, const std::string& room,
                                        const nlohmann::json& content,
                                        const std::string& answering = "");
  core::Result<std::string> sendEvent(const core::Context& ctx, const std::string& room,
                                      const std::string& eventType,
                                      const nlohmann::json& content,
                                      const std::string& answering);
  std::string answerTxnID(const std::string& answering);
  // content with the thread relation (and its reply fallback) added, sent.
  core::Status sendInThread(const core::Context& ctx, const std::string& room,
                            const std::string& threadRootID, const std::string& inReplyTo,
                            nlohmann::json content);

  // sync internals (sync.cpp)
  struct SyncState;
  void dispatch(const core::Context& ctx, const Event& ev);
  // Per room, the events its limited timeline left out (see fillGap).
  using GapEvents = std::map<std::string, std::vector<nlohmann::json>>;
  void processSync(const core::Context& ctx, const nlohmann::json& resp, bool initial,
                   SyncState& st, const GapEvents& gaps);
  void deliverCurrentState(const core::Context& ctx, const nlohmann::json& room,
                           const std::string& roomId, SyncState& st);
  void deliverRoomEvent(const core::Context& ctx, const nlohmann::json& wire,
                        const std::string& roomId, SyncState& st);
  // The cleartext of an encrypted event, dispatched.
  void deliverDecrypted(const core::Context& ctx, const Event& encrypted, Event clear);
  // Events waiting for room keys: those whose keys came with this sync are delivered
  // (newKeys: the sync brought to-device messages), those waiting too long given up.
  void redeliverLateKeys(const core::Context& ctx, SyncState& st, bool newKeys);
  // The event's hold is released (the position may pass it) and it counts as undecryptable.
  void giveUpLateKey(LateKeyEvent& e, const char* reason);
  void failedToDecrypt(const Event& ev, const core::Error& err);
  // sync_gap.cpp: the events a limited timeline left out, oldest first. Fetched before any
  // event of the sync is dispatched: when a page cannot be had, the sync is retried as a
  // whole rather than its messages skipped.
  core::Result<std::vector<nlohmann::json>> fillGap(const core::Context& ctx,
                                                    const std::string& roomId,
                                                    const std::string& prevBatch, SyncState& st);
  core::Result<GapEvents> fillGaps(const core::Context& ctx, const nlohmann::json& resp,
                                   SyncState& st);

  config::MatrixCfg cfg_;
  std::string homeserver_;
  std::string userId_;
  std::string token_;
  std::unique_ptr<core::HttpClient> http_;
  std::string txnPrefix_;
  std::atomic<uint64_t> txnCounter_{0};
  std::mutex answersMu_;  // guards answers_ and answerOrder_
  std::unordered_map<std::string, int> answers_;  // answered event -> answers sent
  std::deque<std::string> answerOrder_;

  mutable std::mutex mu_;  // guards everything below
  std::string deviceId_;
  std::string since_;
  SyncOptions syncOpts_;
  std::shared_ptr<SyncStore> syncStore_;
  std::shared_ptr<PositionTracker> tracker_;  // of the latest Sync run
  // While an event that waited for its room key is dispatched: the hold of its batch, which
  // HoldPosition hands further holds on (the sync thread's own).
  const PositionHold* redelivering_ = nullptr;
  SyncHealth health_;
  core::Duration sendRetryBase_ = std::chrono::milliseconds(500);  // set before use
  std::shared_ptr<CryptoEngine> crypto_;
  core::Logger logger_;
  // Replaced as a whole on registration, so dispatch reads a snapshot without copying.
  struct Callbacks {
    std::vector<std::pair<uint64_t, EventCallback>> any;
    std::map<std::string, std::vector<std::pair<uint64_t, EventCallback>>> byType;
  };
  uint64_t nextCallbackId_ = 0;
  std::shared_ptr<const Callbacks> callbacks_ = std::make_shared<const Callbacks>();
};

// serverName of a user id: the text after the first ':' when the id splits into exactly two
// parts there ("@a:host:8448" gives "host:8448"), else empty.
std::string ServerName(std::string_view userId);

// The MIME type for a file name by its extension (from /etc/mime.types);
// application/octet-stream when unknown or without extension.
std::string MimeTypeForPath(std::string_view path);

}  // namespace shell::matrix
