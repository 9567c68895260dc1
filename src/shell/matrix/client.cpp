/*
 * Speaks the Matrix client-server API over HTTP for one account. New checks the configuration and
 * takes the token from the environment; after that, requests go through call, which adds the token
 * and returns whatever status came back, or through callJSON, which also demands a 2xx answer
 * holding a JSON object. Room events take a longer path: sendMessage and SendEvent lead to
 * sendEvent, which encrypts if the room needs it, picks one transaction id and retries. One mutex
 * guards the replaceable settings and the callback lists, a second one the answer counts, and
 * neither is held during a request.
 */
#include "shell/matrix/client.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/format.h"
#include "core/json_read.h"
#include "core/redact.h"
#include "shell/matrix/api_error.h"
#include "shell/matrix/markdown.h"

namespace shell::matrix {

using nlohmann::json;

namespace {

// Given to each attempt anew, so a send that times out four times can run for 8 minutes plus the
// waits, unless ctx ends first.
constexpr core::Duration kRequestTimeout = 2min;
constexpr core::Duration kUploadTimeout = 5min;
constexpr const char* kClientAPI = "/_matrix/client/v3";
// Sends: the first try and up to three more for 429, 5xx and broken connections.
constexpr int kSendAttempts = 4;
// A 429 asking for longer than this waits this long.
constexpr core::Duration kMaxSendRetryAfter = std::chrono::seconds(30);
// How many answered events keep their count of answers (oldest forgotten first).
constexpr size_t kAnswerMemory = 4096;

std::string enc(const std::string& s) { return core::URLEncode(s); }

// Random per client so transaction ids never repeat across restarts of the process: the
// homeserver treats a repeated id as a retransmission and would drop the message.
std::string randomPrefix() {
  std::random_device rd;
  // The clock is mixed in so that two runs differ even where random_device yields a fixed
  // sequence.
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd() ^
                      static_cast<uint64_t>(
                          std::chrono::system_clock::now().time_since_epoch().count()));
  return fmt::format("{:016x}", gen());
}

json markdownContent(const std::string& markdown) {
  return json{{"msgtype", "m.text"},
              {"body", markdown},
              {"format", "org.matrix.custom.html"},
              {"formatted_body", MarkdownToHTML(markdown)}};
}

// /etc/mime.types, read once: "type ext ext ..." per line, '#' starts a comment.
const std::unordered_map<std::string, std::string>& mimeTable() {
  // A function-local static is initialised once even when threads meet here, and it is read-only
  // afterwards, so lookups need no lock. Without the file the table is empty and lookups end in
  // the octet-stream default.
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> t;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      while (words >> ext) {
        // The cast comes first because tolower is undefined for negative char values other than
        // EOF.
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        t.emplace(ext, type);  // the first line naming an extension wins
      }
    }
    return t;
  }();
  return table;
}

std::string baseName(std::string_view path) {
  // A path ending in '/' gives an empty name.
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string ServerName(std::string_view userId) {
  // Cut at the first colon, so a port stays with the server: "@u:h:8448" gives "h:8448". Without a
  // colon the result is empty.
  auto colon = userId.find(':');
  if (colon == std::string_view::npos) return {};
  return std::string(userId.substr(colon + 1));
}

std::string MimeTypeForPath(std::string_view path) {
  std::string name = baseName(path);
  // Only the last extension of the last path part counts, in lower case: "v1.2/Photo.JPG" looks up
  // "jpg". "README", "name." and unknown extensions get the default type.
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return "application/octet-stream";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto& table = mimeTable();
  auto it = table.find(ext);
  return it == table.end() ? "application/octet-stream" : it->second;
}

// The checks run in a fixed order: the variable's name, then its value, then the URL. The variable
// must be set and non-empty; an empty access_token_env ends in the "is not set" error as well. The
// caller owns the client, and nothing is sent to the homeserver here.
core::Result<std::unique_ptr<Client>> Client::New(const config::MatrixCfg& cfg) {
  // A token written where its variable's name belongs must not reach the error text.
  if (!cfg.access_token_env.empty() && !core::IsEnvName(cfg.access_token_env)) {
    return core::Fail(
        "access_token_env is not a valid environment variable name (write the variable's "
        "name there, not its value)");
  }
  const char* token = cfg.access_token_env.empty() ? nullptr
                                                   : std::getenv(cfg.access_token_env.c_str());
  if (token == nullptr || *token == '\0') {
    // A variable name that is itself a token (a ${VAR} that expanded to one) stays out.
    std::string text = fmt::format("env var {} is not set", cfg.access_token_env);
    core::RedactKnownSecrets(text);
    return core::Fail(std::move(text));
  }
  // Registered before the errors below and before the first request, so that redaction knows the
  // token from here on.
  core::RegisterSecret(token);
  if (cfg.homeserver.empty()) {
    return core::Wrap("create matrix client", core::Error("homeserver URL is empty"));
  }
  if (cfg.homeserver.rfind("http://", 0) != 0 && cfg.homeserver.rfind("https://", 0) != 0) {
    return core::Wrap("create matrix client",
                      core::Error(fmt::format("homeserver URL {} is not http(s)",
                                              core::Quote(cfg.homeserver))));
  }
  std::unique_ptr<Client> c(new Client(cfg, token));
  // No lock is needed, as c is not shared yet.
  if (!cfg.device_id.empty()) c->deviceId_ = cfg.device_id;
  return c;
}

// Trailing slashes go because the request paths begin with '/'; a base ending in "//" loses both.
// crypto_ starts as the no-op engine, so sendEvent can call through it without a null test.
Client::Client(const config::MatrixCfg& cfg, std::string token)
    : cfg_(cfg),
      homeserver_(cfg.homeserver),
      userId_(cfg.user_id),
      token_(std::move(token)),
      // The fleet's agents talk to one homeserver: their idle connections are shared.
      http_(std::make_unique<core::HttpClient>(core::HttpClient::Connections::Shared)),
      txnPrefix_(randomPrefix()),
      crypto_(std::make_shared<NoopCryptoEngine>()),
      logger_() {
  while (!homeserver_.empty() && homeserver_.back() == '/') homeserver_.pop_back();
}

Client::~Client() = default;

// The counter tells this client's sends apart, even from several threads, and the prefix tells
// clients apart: a counter at 0 gives "<prefix>.1".
std::string Client::nextTxnID() {
  return fmt::format("{}.{}", txnPrefix_, txnCounter_.fetch_add(1) + 1);
}

// A non-2xx answer is a success here: only a request that Do reports as failed gives an error, so
// callers must check the status. path begins with '/' and may carry a query, which is kept out of
// the error text.
core::Result<Client::Response> Client::call(const core::Context& ctx, const std::string& method,
                                            const std::string& path, const std::string& body,
                                            const std::string& contentType,
                                            core::Duration timeout, bool compressed) {
  core::HttpRequest req;
  req.compressed = compressed;
  req.method = method;
  req.url = homeserver_ + path;
  req.headers.emplace_back("Authorization", "Bearer " + token_);
  if (!contentType.empty()) req.headers.emplace_back("Content-Type", contentType);
  req.body = body;
  req.timeout = timeout;
  auto pathOnly = path.substr(0, path.find('?'));
  auto resp = http_->Do(ctx, req);
  if (!resp) return core::Wrap(fmt::format("{} {}", method, pathOnly), resp.error());
  return Response{resp->status, std::move(resp->body), std::move(resp->headers)};
}

// body may be null, which sends no payload and no Content-Type. The status is checked before
// parsing, so an error page that is not JSON still yields a StatusError.
core::Result<json> Client::callJSON(const core::Context& ctx, const std::string& method,
                                    const std::string& path, const json* body) {
  // The library's default handler throws on invalid UTF-8; replace puts U+FFFD in its place, so
  // text cut inside a character does not abort the request.
  std::string payload = body ? body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : std::string();
  auto resp = call(ctx, method, path, payload, body ? "application/json" : "", kRequestTimeout);
  if (!resp) return core::Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return core::Fail(StatusError(method, path, resp->status, resp->body, token_));
  }
  // A parse failure turns into a null value, and the test below refuses it along with arrays and
  // scalars.
  json doc = core::ReadJSON(resp->body).value_or(json());
  if (doc.is_discarded() || !doc.is_object()) {
    auto pathOnly = path.substr(0, path.find('?'));
    return core::Fail(fmt::format("{} {}: response is not a JSON object", method, pathOnly));
  }
  return doc;
}

// ---- sending ----

core::Result<std::string> Client::SendEvent(const core::Context& ctx, const std::string& room,
                                            const std::string& eventType, const json& content) {
  return sendEvent(ctx, room, eventType, content, "");
}

// An answer's transaction id follows from the event it answers (and how many answers to it
// this client has sent): when the same event is handled again after a crash, its answer
// goes out under the id it had before, and the homeserver takes it for the same send.
std::string Client::answerTxnID(const std::string& answering) {
  // FNV-1a: stable across builds and runs, unlike std::hash.
  uint64_t h = 1469598103934665603ull;
  // unsigned char keeps bytes above 127 from being sign-extended into the upper bits of h.
  for (unsigned char c : answering) {
    h ^= c;
    h *= 1099511628211ull;
  }
  int n;
  {
    std::lock_guard lock(answersMu_);
    // try_emplace leaves an existing count alone, so the first answer to an event gives 1 and the
    // next gives 2. Failed sends count too, while retries inside sendEvent do not, since the id is
    // made once per send.
    auto [it, fresh] = answers_.try_emplace(answering, 0);
    n = ++it->second;
    // Only a first answer enters the queue, so answerOrder_ holds each key of answers_ once and a
    // later answer does not renew its place. The 4097th event pushes out the first, which would
    // then count from 1 again.
    if (fresh) {
      answerOrder_.push_back(answering);
      if (answerOrder_.size() > kAnswerMemory) {
        answers_.erase(answerOrder_.front());
        answerOrder_.pop_front();
      }
    }
  }
  return fmt::format("ans.{:016x}.{}", h, n);
}

// An empty answering marks an event that answers nothing and gets a counted transaction id;
// otherwise the id is derived from the event answered. Returns the homeserver's event id, or the
// last failure once retrying ends.
core::Result<std::string> Client::sendEvent(const core::Context& ctx, const std::string& room,
                                            const std::string& eventType, const json& content,
                                            const std::string& answering) {
  // Working copies for Encrypt to change; path and body are therefore built only after it has run.
  std::string type = eventType;
  json payload = content;
  // Taken once, so the whole send uses one engine even if SetCryptoEngine replaces it meanwhile.
  std::shared_ptr<CryptoEngine> crypto = Crypto();
  auto encrypted = crypto->IsRoomEncrypted(ctx, room);
  // With the room's state unknown nothing is sent, since going on could put plain text into an
  // encrypted room.
  if (!encrypted) return core::Wrap("check room encryption", encrypted.error());
  if (*encrypted) {
    if (auto st = crypto->Encrypt(ctx, room, type, payload); !st) {
      return core::Wrap("encrypt event", st.error());
    }
  }
  // Every attempt uses the same transaction id: a homeserver that did store an attempt
  // whose answer was lost returns the same event instead of storing it twice.
  const std::string txn = answering.empty() ? nextTxnID() : answerTxnID(answering);
  std::string path = fmt::format("{}/rooms/{}/send/{}/{}", kClientAPI, enc(room), enc(type),
                                 enc(txn));
  // Dumped once, so that all attempts repeat the same bytes under the same id.
  const std::string body = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  core::Logger log = logger();
  core::Duration backoff = sendRetryBase_;
  // Without a wait named by the homeserver, the pauses before tries 2, 3 and 4 are the base, twice
  // the base and four times the base; a failure of the fourth try is returned.
  for (int attempt = 1;; ++attempt) {
    // The answer is an event id: not worth compressing.
    auto resp = call(ctx, "PUT", path, body, "application/json", kRequestTimeout, false);
    std::optional<core::Error> failure;
    std::optional<core::Duration> wait;
    bool retryable = false;
    if (!resp) {
      failure = resp.error();
      // A broken connection or a request that timed out may be tried again; the end of
      // the caller's context may not.
      retryable = !ctx.IsDone() && (resp.error().Is(core::ErrorKind::Unavailable) ||
                                    resp.error().Is(core::ErrorKind::DeadlineExceeded));
    } else if (resp->status >= 200 && resp->status <= 299) {
      json doc = core::ReadJSON(resp->body).value_or(json());
      auto it = doc.is_object() ? doc.find("event_id") : doc.end();
      // The homeserver has accepted the event by its status, so an answer without an id is an
      // error that is not retried.
      if (!doc.is_object() || it == doc.end() || !it->is_string()) {
        return core::Fail(fmt::format("PUT {}: response has no event_id", path));
      }
      return it->get<std::string>();
    } else {
      failure = StatusError("PUT", path, resp->status, resp->body, token_);
      retryable = resp->status == 429 || resp->status >= 500;
      // Only a 429 is searched for a wait; a 5xx uses the backoff.
      if (resp->status == 429) wait = RetryAfter(resp->body, resp->headers);
    }
    if (!retryable || attempt >= kSendAttempts) {
      // A send abandoned because its caller stopped (a stop's deadline) is no failure of
      // the homeserver; the message it answers comes again with the next run.
      if (!ctx.IsDone()) {
        log.Error("send failed", {{"room", room}, {"event", answering}, {"err", *failure}});
      }
      return core::Fail(std::move(*failure));
    }
    // A requested 45 s is cut to 30 s, and a requested 0 retries at once. The backoff doubles even
    // when it was not the delay used.
    core::Duration delay = wait ? std::min(*wait, kMaxSendRetryAfter) : backoff;
    backoff *= 2;
    log.Warn("send failed, retrying",
             {{"room", room},
              {"event", answering},
              {"attempt", attempt},
              {"retry_in_ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()},
              {"err", *failure}});
    // A sleep cut short gives back the send's own failure, not an error about the context.
    if (!ctx.Sleep(delay)) return core::Fail(std::move(*failure));
  }
}

core::Result<std::string> Client::sendMessage(const core::Context& ctx, const std::string& room,
                                              const json& content, const std::string& answering) {
  return sendEvent(ctx, room, "m.room.message", content, answering);
}

core::Status Client::SendText(const core::Context& ctx, const std::string& room,
                              const std::string& text) {
  auto r = sendMessage(ctx, room, json{{"msgtype", "m.text"}, {"body", text}});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Status Client::SendMarkdown(const core::Context& ctx, const std::string& room,
                                  const std::string& markdown) {
  auto r = SendMarkdownGetID(ctx, room, markdown);
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<std::string> Client::SendMarkdownGetID(const core::Context& ctx,
                                                    const std::string& room,
                                                    const std::string& markdown) {
  return sendMessage(ctx, room, markdownContent(markdown));
}

core::Status Client::SendReplyMarkdown(const core::Context& ctx, const std::string& room,
                                       const std::string& inReplyTo,
                                       const std::string& markdown) {
  json content = markdownContent(markdown);
  // Without an event to answer this is a plain message: no relation, and a counted transaction id
  // instead of a derived one.
  if (!inReplyTo.empty()) {
    content["m.relates_to"] = json{{"m.in_reply_to", json{{"event_id", inReplyTo}}}};
  }
  auto r = sendMessage(ctx, room, content, inReplyTo);
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Status Client::SendThreadMarkdown(const core::Context& ctx, const std::string& room,
                                        const std::string& threadRootID,
                                        const std::string& inReplyTo,
                                        const std::string& markdown) {
  return sendInThread(ctx, room, threadRootID, inReplyTo, markdownContent(markdown));
}

core::Status Client::SendReplyHTML(const core::Context& ctx, const std::string& room,
                                   const std::string& threadRootID,
                                   const std::string& inReplyTo, const std::string& plain,
                                   const std::string& html) {
  json content = {{"msgtype", "m.text"},
                  {"body", plain},
                  {"format", "org.matrix.custom.html"},
                  {"formatted_body", html}};
  // A thread root wins over a plain reply; sendInThread then sets the relation itself.
  if (!threadRootID.empty()) return sendInThread(ctx, room, threadRootID, inReplyTo, content);
  if (!inReplyTo.empty()) {
    content["m.relates_to"] = json{{"m.in_reply_to", json{{"event_id", inReplyTo}}}};
  }
  auto r = sendMessage(ctx, room, content, inReplyTo);
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Status Client::sendInThread(const core::Context& ctx, const std::string& room,
                                  const std::string& threadRootID, const std::string& inReplyTo,
                                  json content) {
  json rel = json{{"rel_type", "m.thread"}, {"event_id", threadRootID}};
  // The fallback names the message answered, else the root, so clients without thread
  // support still show what this answers.
  const std::string& fallback = inReplyTo.empty() ? threadRootID : inReplyTo;
  if (!fallback.empty()) {
    rel["m.in_reply_to"] = json{{"event_id", fallback}};
    rel["is_falling_back"] = true;
  }
  content["m.relates_to"] = std::move(rel);
  // The same choice decides the transaction id, so with no inReplyTo the message counts as an
  // answer to the root.
  auto r = sendMessage(ctx, room, content, inReplyTo.empty() ? threadRootID : inReplyTo);
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Status Client::EditMessage(const core::Context& ctx, const std::string& room,
                                 const std::string& originalEventID,
                                 const std::string& markdown) {
  // Rendered once and used twice: the outer fields with "* " are what clients without edit support
  // show, and m.new_content is what the others put in place of the original.
  std::string html = MarkdownToHTML(markdown);
  json content = {{"msgtype", "m.text"},
                  {"body", "* " + markdown},
                  {"format", "org.matrix.custom.html"},
                  {"formatted_body", "* " + html},
                  {"m.relates_to", json{{"rel_type", "m.replace"}, {"event_id", originalEventID}}},
                  {"m.new_content", json{{"msgtype", "m.text"},
                                         {"body", markdown},
                                         {"format", "org.matrix.custom.html"},
                                         {"formatted_body", html}}}};
  auto r = sendMessage(ctx, room, content);
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Status Client::SendReaction(const core::Context& ctx, const std::string& room,
                                  const std::string& eventID, const std::string& reaction) {
  json content = {{"m.relates_to", json{{"rel_type", "m.annotation"},
                                        {"event_id", eventID},
                                        {"key", reaction}}}};
  // Goes through SendEvent, so a reaction gets the same encryption check and retries as a message.
  auto r = SendEvent(ctx, room, "m.reaction", content);
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

// Uses callJSON, not sendEvent: a typing notice has no transaction id and is not encrypted, and a
// failure is returned at once without a retry.
core::Status Client::SendTyping(const core::Context& ctx, const std::string& room, bool typing) {
  json body = {{"typing", typing}};
  auto r = callJSON(ctx, "PUT",
                    fmt::format("{}/rooms/{}/typing/{}", kClientAPI, enc(room), enc(userId_)),
                    &body);
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

// ---- presence, profile, media ----

core::Status Client::SetPresence(const core::Context& ctx, const std::string& status) {
  json body = {{"presence", status}};
  auto r = callJSON(ctx, "PUT", fmt::format("{}/presence/{}/status", kClientAPI, enc(userId_)),
                    &body);
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<std::string> Client::UploadMedia(const core::Context& ctx,
                                              const std::string& filePath) {
  std::ifstream in(filePath, std::ios::binary);
  if (!in) {
    return core::Wrap(fmt::format("open {}", filePath), core::Error(std::strerror(errno)));
  }
  struct stat st {};
  if (::stat(filePath.c_str(), &st) != 0) {
    return core::Wrap(fmt::format("stat {}", filePath), core::Error(std::strerror(errno)));
  }
  // Opening a directory for reading can succeed on Linux, so the open test alone does not catch
  // it.
  if (S_ISDIR(st.st_mode)) {
    return core::Wrap(fmt::format("open {}", filePath), core::Error("is a directory"));
  }
  std::string data;
  // The size comes from stat: a file that shrinks before the read fails as a short read, and bytes
  // added later are not sent. An empty file skips the read and uploads an empty body.
  data.resize(static_cast<size_t>(st.st_size));
  if (!data.empty() && !in.read(data.data(), static_cast<std::streamsize>(data.size()))) {
    return core::Wrap(fmt::format("read {}", filePath), core::Error("short read"));
  }
  in.close();

  std::string path = fmt::format("/_matrix/media/v3/upload?filename={}", enc(baseName(filePath)));
  auto resp = call(ctx, "POST", path, data, MimeTypeForPath(filePath), kUploadTimeout);
  if (!resp) return core::Wrap("upload media", resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return core::Wrap("upload media",
                      StatusError("POST", path, resp->status, resp->body, token_));
  }
  json doc = core::ReadJSON(resp->body).value_or(json());
  std::string uri;
  if (doc.is_object()) {
    if (auto it = doc.find("content_uri"); it != doc.end() && it->is_string()) uri = *it;
  }
  // An absent or non-string content_uri leaves uri empty, which fails here as well.
  if (uri.rfind("mxc://", 0) != 0) {
    return core::Wrap("upload media", core::Error("response has no content_uri"));
  }
  return uri;
}

namespace {

// mxc://<server>/<media id>, both parts non-empty, no further '/'.
core::Status parseContentURI(const std::string& uri) {
  constexpr std::string_view scheme = "mxc://";
  if (uri.rfind(scheme, 0) != 0) return core::Fail("not an mxc:// URI");
  std::string_view rest(uri);
  rest.remove_prefix(scheme.size());
  auto slash = rest.find('/');
  // For the rest "s/m1" the slash is at 1 and the size is 4, which passes. "/m1" has it at 0, "s/"
  // has nothing after it, and "s/m/1" has a second one.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size() ||
      rest.find('/', slash + 1) != std::string_view::npos) {
    return core::Fail("expected mxc://<server>/<media id>");
  }
  return core::Ok();
}

}  // namespace

// The URI is checked before any request, so a malformed one costs no round trip. An empty string
// is refused too, so this cannot be used to clear the avatar.
core::Status Client::SetAvatarURL(const core::Context& ctx, const std::string& mxcURI) {
  if (auto st = parseContentURI(mxcURI); !st) {
    return core::Wrap(fmt::format("parse mxc URI {}", core::Quote(mxcURI)), st.error());
  }
  json body = {{"avatar_url", mxcURI}};
  auto r = callJSON(ctx, "PUT", fmt::format("{}/profile/{}/avatar_url", kClientAPI, enc(userId_)),
                    &body);
  if (!r) return core::Wrap("set avatar URL", r.error());
  return core::Ok();
}

core::Result<std::string> Client::SetAvatar(const core::Context& ctx,
                                            const std::string& filePath) {
  auto uri = UploadMedia(ctx, filePath);
  if (!uri) return core::Fail(uri.error());
  // If this step fails the upload has already happened, but its URI is not returned.
  if (auto st = SetAvatarURL(ctx, *uri); !st) return core::Fail(st.error());
  return uri;
}

core::Status Client::SetDisplayName(const core::Context& ctx, const std::string& name) {
  json body = {{"displayname", name}};
  auto r = callJSON(ctx, "PUT",
                    fmt::format("{}/profile/{}/displayname", kClientAPI, enc(userId_)), &body);
  if (!r) return core::Wrap("set display name", r.error());
  return core::Ok();
}

// ---- account and rooms ----

core::Result<WhoAmI> Client::Whoami(const core::Context& ctx) {
  auto r = callJSON(ctx, "GET", fmt::format("{}/account/whoami", kClientAPI), nullptr);
  if (!r) return core::Fail(r.error());
  WhoAmI w;
  if (auto it = r->find("user_id"); it != r->end() && it->is_string()) w.userId = *it;
  if (auto it = r->find("device_id"); it != r->end() && it->is_string()) w.deviceId = *it;
  // user_id is required, while a missing device_id just leaves that field empty.
  if (w.userId.empty()) return core::Fail("whoami: response has no user_id");
  return w;
}

core::Result<std::string> Client::JoinRoom(const core::Context& ctx,
                                           const std::string& roomIdOrAlias) {
  // An empty object, not a null body, so that the request still carries JSON.
  json body = json::object();
  auto r = callJSON(ctx, "POST", fmt::format("{}/join/{}", kClientAPI, enc(roomIdOrAlias)),
                    &body);
  if (!r) return core::Fail(r.error());
  if (auto it = r->find("room_id"); it != r->end() && it->is_string()) {
    return it->get<std::string>();
  }
  // With no room_id in the answer the caller gets its own argument back, which may be an alias.
  return roomIdOrAlias;
}

core::Result<std::vector<std::string>> Client::JoinedRooms(const core::Context& ctx) {
  auto r = callJSON(ctx, "GET", fmt::format("{}/joined_rooms", kClientAPI), nullptr);
  if (!r) return core::Fail(r.error());
  std::vector<std::string> rooms;
  auto it = r->find("joined_rooms");
  // A missing list is an error, so it cannot be mistaken for an account that is in no room;
  // entries that are not strings are skipped.
  if (it == r->end() || !it->is_array()) return core::Fail("joined_rooms: malformed response");
  for (const auto& v : *it) {
    if (v.is_string()) rooms.push_back(v.get<std::string>());
  }
  return rooms;
}

core::Result<std::map<std::string, JoinedMember>> Client::JoinedMembers(
    const core::Context& ctx, const std::string& roomId) {
  auto r = callJSON(ctx, "GET", fmt::format("{}/rooms/{}/joined_members", kClientAPI, enc(roomId)),
                    nullptr);
  if (!r) return core::Fail(r.error());
  auto it = r->find("joined");
  if (it == r->end() || !it->is_object()) return core::Fail("joined_members: malformed response");
  std::map<std::string, JoinedMember> members;
  for (const auto& [user, info] : it->items()) {
    // A member whose info is not an object is still listed, with nothing filled in.
    JoinedMember m;
    if (info.is_object()) {
      if (auto d = info.find("display_name"); d != info.end() && d->is_string()) m.displayName = *d;
      if (auto a = info.find("avatar_url"); a != info.end() && a->is_string()) m.avatarUrl = *a;
    }
    members.emplace(user, std::move(m));
  }
  return members;
}

// ---- settings ----

void Client::SetSyncStore(std::shared_ptr<SyncStore> store) {
  std::lock_guard lock(mu_);
  syncStore_ = std::move(store);
}

void Client::SetSyncOptions(const SyncOptions& opts) {
  std::lock_guard lock(mu_);
  syncOpts_ = opts;
}

void Client::SetCryptoEngine(std::shared_ptr<CryptoEngine> engine) {
  std::lock_guard lock(mu_);
  // A null engine selects the no-op one, so callers of Crypto() need no null test.
  crypto_ = engine ? std::move(engine) : std::make_shared<NoopCryptoEngine>();
}

// Hands out a shared pointer: the caller can use the engine after the lock is gone, and it stays
// alive even if it is replaced meanwhile.
std::shared_ptr<CryptoEngine> Client::Crypto() const {
  std::lock_guard lock(mu_);
  return crypto_;
}

// Copied under the lock so that the logging itself happens without it.
core::Logger Client::logger() const {
  std::lock_guard lock(mu_);
  return logger_;
}

void Client::SetLogger(core::Logger logger) {
  std::lock_guard lock(mu_);
  logger_ = std::move(logger);
}

void Client::SetDeviceID(const std::string& deviceId) {
  std::lock_guard lock(mu_);
  deviceId_ = deviceId;
}

std::string Client::DeviceID() const {
  std::lock_guard lock(mu_);
  return deviceId_;
}

std::string Client::SyncPosition() const {
  std::lock_guard lock(mu_);
  return since_;
}

// Copy, change, swap: the current set is not edited in place, so code holding the older pointer
// can go through its lists without the lock. Handles come from one counter shared with OnAnyEvent,
// so a handle names one callback across both kinds.
uint64_t Client::OnEvent(const std::string& eventType, EventCallback cb) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Callbacks>(*callbacks_);
  uint64_t id = ++nextCallbackId_;
  next->byType[eventType].emplace_back(id, std::move(cb));
  callbacks_ = std::move(next);
  return id;
}

uint64_t Client::OnAnyEvent(EventCallback cb) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Callbacks>(*callbacks_);
  uint64_t id = ++nextCallbackId_;
  next->any.emplace_back(id, std::move(cb));
  callbacks_ = std::move(next);
  return id;
}

// Searches both kinds of list, since a handle does not say where it belongs; an unknown one
// changes nothing. A holder of the previous set still sees the removed callback and may call it
// after this returns.
void Client::RemoveCallback(uint64_t handle) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Callbacks>(*callbacks_);
  auto drop = [handle](auto& list) {
    std::erase_if(list, [handle](const auto& entry) { return entry.first == handle; });
  };
  drop(next->any);
  for (auto& [type, list] : next->byType) drop(list);
  callbacks_ = std::move(next);
}

}  // namespace shell::matrix
