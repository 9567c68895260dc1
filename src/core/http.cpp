#include "core/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>

#include "core/format.h"
#include "core/host_limiter.h"

namespace core {

namespace {

constexpr Duration kDefaultConnectTimeout = std::chrono::seconds(10);
constexpr size_t kDefaultMaxBody = size_t{64} << 20;
// Idle handles kept for reuse by one client, and by the clients that share connections;
// each keeps its keep-alive connections.
constexpr size_t kMaxIdleHandles = 16;
constexpr size_t kMaxSharedIdleHandles = 64;
// Requests open at once to one host; more wait for a place.
constexpr size_t kMaxRequestsPerHost = 16;
constexpr size_t kMaxSharedRequestsPerHost = 64;
// Upper bound of one wait, a safety net only: cancellation (curl_multi_wakeup) and curl's
// own timers (time-outs, resolver, retries) wake the loop when there is something to do.
// A short bound would wake every idle long-poll for nothing: a thousand agents waiting in
// /sync cost a thousand wake-ups a second at one second.
constexpr int kPollMillis = 60000;
constexpr const char* kUserAgent = "launcher/1.0";
// curl's receive buffer, held while a transfer runs: an agent's /sync long-poll runs all
// the time, so with curl's 16 KiB a thousand agents held 16 MiB in buffers that see a
// few hundred bytes a minute. A larger body costs a few more reads of 4 KiB.
constexpr long kReceiveBuffer = 4096;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

bool hasControlBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

const std::string* findHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return &v;
  }
  return nullptr;
}

// Texts that must never show up in an error: the query string, the userinfo and every
// header value of the request. curl's own messages do not carry them today; this keeps
// it that way whatever a future libcurl prints.
std::string scrub(std::string text, const std::string& url, const HttpHeaders& headers) {
  std::vector<std::string> secrets;
  if (auto q = url.find('?'); q != std::string::npos) {
    auto end = url.find('#', q);
    secrets.push_back(url.substr(q + 1, end == std::string::npos ? std::string::npos : end - q - 1));
  }
  if (auto scheme = url.find("://"); scheme != std::string::npos) {
    auto authEnd = url.find_first_of("/?#", scheme + 3);
    auto authority = url.substr(scheme + 3, authEnd == std::string::npos ? std::string::npos
                                                                           : authEnd - scheme - 3);
    if (auto at = authority.rfind('@'); at != std::string::npos) {
      secrets.push_back(authority.substr(0, at));
    }
  }
  for (const auto& [name, value] : headers) {
    // Short values (a content type, "1") cannot be tokens and would mangle the text.
    if (value.size() >= 8) secrets.push_back(value);
  }
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t pos = text.find(secret); pos != std::string::npos;
         pos = text.find(secret, pos + 8)) {
      text.replace(pos, secret.size(), "REDACTED");
    }
  }
  return text;
}

std::string ipText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// A parsed URL; curl's own parser so that what we check is what curl requests.
class Url {
 public:
  Url() : h_(curl_url()) {}
  ~Url() { curl_url_cleanup(h_); }
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  bool Set(const std::string& url) {
    return h_ != nullptr && curl_url_set(h_, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  }
  // Resolves ref (absolute or relative) against the URL already set.
  bool Resolve(const std::string& ref) {
    return curl_url_set(h_, CURLUPART_URL, ref.c_str(), 0) == CURLUE_OK;
  }
  std::optional<std::string> Get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h_, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }

 private:
  CURLU* h_;
};

// One reusable transfer slot: a multi handle (which owns the connection cache and can be
// woken from another thread) driving a single easy handle. A slot is used by one call at
// a time, so its connections are never touched by two threads.
struct Slot {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  ~Slot() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

// DNS and TLS session caches shared by every slot of a client.
class Share {
 public:
  Share() : sh_(curl_share_init()) {
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(sh_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return sh_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks_[static_cast<size_t>(data) % kLocks].unlock();
  }
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* sh_;
  std::array<std::mutex, kLocks> locks_;
};

Result<std::string> resolveLocation(const std::string& base, const std::string& location) {
  Url u;
  if (!u.Set(base) || !u.Resolve(location)) {
    return Fail(fmt::format("invalid redirect location {}", Quote(RedactURL(location))));
  }
  auto scheme = lower(u.Get(CURLUPART_SCHEME).value_or(""));
  auto full = u.Get(CURLUPART_URL);
  if ((scheme != "http" && scheme != "https") || !full) {
    return Fail(fmt::format("redirect to unsupported address {}", Quote(RedactURL(location))));
  }
  return *full;
}

bool sameOrSubdomain(const std::string& host, const std::string& origin) {
  if (host == origin) return true;
  return host.size() > origin.size() && host.ends_with(origin) &&
         host[host.size() - origin.size() - 1] == '.';
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one HTTP exchange (one hop of a redirect chain), seen by curl's callbacks.
struct Exchange {
  const HttpRequest& req;
  const Context& ctx;
  bool followRedirects;
  size_t cap;

  int status = 0;
  HttpHeaders headers;
  enum class Sink { Undecided, Collect, Lines, Discard } sink = Sink::Undecided;
  std::string body;
  std::string pending;  // a line not yet ended
  size_t discarded = 0;
  bool truncated = false;
  bool stopped = false;  // ended early on purpose (caller's stop or truncation)
  std::optional<Error> failure;
  // Why an address was refused; reported only when no allowed address worked out.
  std::optional<Error> refusal;

  void decideSink() {
    if (sink != Sink::Undecided) return;
    if (followRedirects && isRedirect(status) && findHeader(headers, "location") != nullptr) {
      sink = Sink::Discard;
    } else if (req.onLine && status / 100 == 2) {
      sink = Sink::Lines;
    } else {
      sink = Sink::Collect;
    }
  }

  Error tooLarge() const {
    if (sink == Sink::Lines) {
      return Error(fmt::format("response body too large: a line exceeds {} bytes", cap));
    }
    return Error(fmt::format("response body too large: over {} bytes", cap));
  }

  // False when the caller asked to stop or a callback failed.
  bool deliverLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    try {
      if (!req.onLine(line)) {
        stopped = true;
        return false;
      }
    } catch (const std::exception& e) {
      failure = Error(fmt::format("line handler failed: {}", e.what()));
      return false;
    } catch (...) {
      failure = Error("line handler failed");
      return false;
    }
    return true;
  }

  size_t onBody(const char* data, size_t len) {
    decideSink();
    switch (sink) {
      case Sink::Discard:
        discarded += len;
        if (discarded > cap) {
          failure = tooLarge();
          return 0;
        }
        return len;
      case Sink::Collect:
        if (body.size() + len > cap) {
          if (req.truncateBody) {
            body.append(data, cap - body.size());
            truncated = true;
            stopped = true;
          } else {
            failure = tooLarge();
          }
          return 0;
        }
        body.append(data, len);
        return len;
      case Sink::Lines: {
        pending.append(data, len);
        size_t start = 0;
        for (size_t nl = pending.find('\n'); nl != std::string::npos;
             nl = pending.find('\n', start)) {
          if (!deliverLine(std::string_view(pending).substr(start, nl - start))) {
            pending.clear();
            return 0;
          }
          start = nl + 1;
        }
        pending.erase(0, start);
        if (pending.size() > cap) {
          failure = tooLarge();
          return 0;
        }
        return len;
      }
      case Sink::Undecided:
        break;
    }
    return 0;
  }

  void onHeaderLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response begins (after 1xx ones): only the final one's headers count.
      status = 0;
      headers.clear();
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto code = line.substr(sp + 1, 3);
        int value = 0;
        for (char c : code) {
          if (c < '0' || c > '9') {
            value = 0;
            break;
          }
          value = value * 10 + (c - '0');
        }
        status = value;
      }
      return;
    }
    if (line.empty()) return;
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      // Obsolete line folding: a continuation of the previous value.
      headers.back().second.append(" ").append(trim(line));
      return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }

  // Called for each connect attempt and before every request on a connection.
  bool approveAddress(const std::string& ip) {
    if (!req.connectCheck) return true;
    try {
      auto st = req.connectCheck(ip);
      if (st) return true;
      if (!refusal) refusal = st.error();
    } catch (const std::exception& e) {
      if (!refusal) refusal = Error(fmt::format("address check failed: {}", e.what()));
    } catch (...) {
      if (!refusal) refusal = Error("address check failed");
    }
    return false;
  }
};

size_t writeCallback(char* data, size_t size, size_t n, void* p) {
  return static_cast<Exchange*>(p)->onBody(data, size * n);
}

size_t headerCallback(char* data, size_t size, size_t n, void* p) {
  static_cast<Exchange*>(p)->onHeaderLine(std::string_view(data, size * n));
  return size * n;
}

int progressCallback(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(p)->ctx.IsDone() ? 1 : 0;
}

// Refuses a peer before the TCP connection is even attempted.
curl_socket_t openSocketCallback(void* p, curlsocktype, curl_sockaddr* addr) {
  auto* ex = static_cast<Exchange*>(p);
  if (!ex->approveAddress(ipText(&addr->addr))) return CURL_SOCKET_BAD;
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Covers reused connections too: a kept-alive connection opened for another caller is
// checked again before this request goes out on it.
int prereqCallback(void* p, char* primaryIp, char*, int, int) {
  auto* ex = static_cast<Exchange*>(p);
  return ex->approveAddress(primaryIp != nullptr ? primaryIp : "") ? CURL_PREREQFUNC_OK
                                                                   : CURL_PREREQFUNC_ABORT;
}

class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  void Add(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

ErrorKind curlErrorKind(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::DeadlineExceeded;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return ErrorKind::Unavailable;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::InvalidArgument;
    default:
      return ErrorKind::Unknown;
  }
}

long millis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::max<int64_t>(1, ms));
}

// Methods a server must treat the same when they arrive twice.
bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS";
}

// The body of a request that must not reach the server twice. When a kept-alive connection
// dies before any byte of the answer, curl sends the request again on a new connection by
// itself; for a body it has sent that needs a rewind, and a body handed over through this
// callback (with no seek callback) cannot be rewound, so curl fails the transfer with
// CURLE_SEND_FAIL_REWIND instead, and the caller decides whether to try again.
struct OnceBody {
  std::string_view data;
  size_t offset = 0;
};

size_t readOnceBody(char* buf, size_t size, size_t n, void* p) {
  auto* b = static_cast<OnceBody*>(p);
  size_t len = std::min(size * n, b->data.size() - b->offset);
  std::memcpy(buf, b->data.data() + b->offset, len);
  b->offset += len;
  return len;
}

struct Hop {
  std::string method;
  std::string url;
  std::string body;
  bool sendBody = false;
  HttpHeaders headers;
};

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view lowerName) const {
  for (const auto& [k, v] : headers) {
    if (k == lowerName) return v;
  }
  return std::nullopt;
}

namespace {

// Idle slots with their kept-alive connections: a client's own, or the pool that clients
// made with Connections::Shared have in common. Taking up a connection another client
// opened is safe: a request carries its own headers, curl reuses a connection only for the
// same scheme, host, port, TLS and proxy settings, and a connect check is consulted again
// for a reused connection (prereqCallback).
class IdleSlots {
 public:
  // The shared pool. Never destroyed: requests may still run on other threads while the
  // process exits.
  static IdleSlots& Shared() {
    static auto* pool = new IdleSlots(kMaxSharedIdleHandles);
    return *pool;
  }
  explicit IdleSlots(size_t max) : max_(max) {}

  std::unique_ptr<Slot> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto slot = std::move(idle_.back());
        idle_.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    if (slot->multi == nullptr || slot->easy == nullptr) return nullptr;
    return slot;
  }

  void Give(std::unique_ptr<Slot> slot) {
    std::unique_lock lock(mu_);
    if (idle_.size() >= max_) {
      lock.unlock();
      return;  // closed outside the lock (slot goes out of scope)
    }
    idle_.push_back(std::move(slot));
  }

 private:
  const size_t max_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;
};

}  // namespace

struct HttpClient::Impl {
  Share share;
  Impl(size_t perHost, Connections connections)
      : hosts(perHost),
        own(connections == Connections::Own ? std::make_unique<IdleSlots>(kMaxIdleHandles)
                                            : nullptr),
        idle(own ? *own : IdleSlots::Shared()) {}
  HostLimiter hosts;
  std::unique_ptr<IdleSlots> own;  // destroyed before share: its slots use it
  IdleSlots& idle;

  std::unique_ptr<Slot> acquire() { return idle.Take(); }
  void release(std::unique_ptr<Slot> slot) {
    // A shared slot outlives this client: it must not keep using our share.
    if (!own) curl_easy_setopt(slot->easy, CURLOPT_SHARE, nullptr);
    idle.Give(std::move(slot));
  }

  // Runs one request/response exchange on the slot. The returned error is unprefixed.
  Status perform(Slot& slot, const Hop& hop, const HttpRequest& req, Exchange& ex,
                 std::optional<Clock::time_point> timeoutAt);
};

Status HttpClient::Impl::perform(Slot& slot, const Hop& hop, const HttpRequest& req,
                                 Exchange& ex, std::optional<Clock::time_point> timeoutAt) {
  CURL* e = slot.easy;
  curl_easy_reset(e);
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(e, CURLOPT_SHARE, share.get());
  curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  // gzip only: a server offered brotli may pick its slowest level (cpp-httplib does), which
  // costs milliseconds on every small JSON answer; gzip still shrinks large ones.
  if (req.compressed) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
  // Do not wait for a stuck resolver thread when a transfer is abandoned.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
#endif
  if (!req.proxyFromEnvironment || req.connectCheck) curl_easy_setopt(e, CURLOPT_PROXY, "");

  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeCallback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, headerCallback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, progressCallback);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ex);
  if (req.connectCheck) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocketCallback);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &ex);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, prereqCallback);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &ex);
  }

  Duration connectTimeout = req.connectTimeout > Duration::zero() ? req.connectTimeout
                                                                   : kDefaultConnectTimeout;
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis(connectTimeout));
  if (timeoutAt) {
    auto left = *timeoutAt - Clock::now();
    if (left <= Duration::zero()) {
      return Fail("request timed out", ErrorKind::DeadlineExceeded);
    }
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, millis(left));
  }

  OnceBody once;
  if (hop.method == "GET" && !hop.sendBody) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (hop.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    if ((hop.sendBody || hop.method == "POST") && idempotent(hop.method)) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop.body.data());
    } else if (hop.sendBody || hop.method == "POST") {
      once.data = hop.body;
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, readOnceBody);
      curl_easy_setopt(e, CURLOPT_READDATA, &once);
      // Without a body byte sent curl would resend without any rewind: such a request
      // never goes out on a kept-alive connection.
      if (hop.body.empty()) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    }
  }

  HeaderList list;
  for (const auto& [name, value] : hop.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    list.Add(value.empty() ? name + ";" : name + ": " + value);
  }
  // curl would invent these; a request carries only what its caller set.
  if (findHeader(hop.headers, "expect") == nullptr) list.Add("Expect:");
  if (findHeader(hop.headers, "content-type") == nullptr) list.Add("Content-Type:");
  if (findHeader(hop.headers, "user-agent") == nullptr) list.Add(std::string("User-Agent: ") + kUserAgent);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

  // Wakes the loop below at once when the context ends, whatever curl is waiting for.
  auto registration = ex.ctx.OnCancel([multi = slot.multi] { curl_multi_wakeup(multi); });

  if (CURLMcode mc = curl_multi_add_handle(slot.multi, e); mc != CURLM_OK) {
    return Fail(curl_multi_strerror(mc));
  }
  std::optional<CURLcode> result;
  while (!result) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(slot.multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }
    if (result) break;
    if (ex.ctx.IsDone()) break;
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(slot.multi, e);
      return Fail(curl_multi_strerror(mc));
    }
    mc = curl_multi_poll(slot.multi, nullptr, 0, kPollMillis, nullptr);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(slot.multi, e);
      return Fail(curl_multi_strerror(mc));
    }
  }
  // Removing an unfinished transfer aborts it and closes its connection.
  curl_multi_remove_handle(slot.multi, e);
  registration.Release();

  if (!result || *result != CURLE_OK) {
    if (auto err = ex.ctx.Err()) return Fail(*err);
  }
  if (ex.failure) return Fail(*ex.failure);
  if (*result == CURLE_OK) {
    ex.decideSink();
    if (ex.sink == Exchange::Sink::Lines && !ex.pending.empty() && !ex.stopped) {
      std::string last = std::move(ex.pending);
      ex.pending.clear();
      ex.deliverLine(last);
      if (ex.failure) return Fail(*ex.failure);
    }
    return Ok();
  }
  if (*result == CURLE_WRITE_ERROR && ex.stopped) return Ok();
  if (ex.refusal) return Fail(*ex.refusal);
  if (*result == CURLE_SEND_FAIL_REWIND) {
    return Fail("connection closed before an answer; the request was not sent again",
                ErrorKind::Unavailable);
  }
  std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(*result);
  return Fail(scrub(std::move(text), hop.url, hop.headers), curlErrorKind(*result));
}

HttpClient::HttpClient() : HttpClient(kMaxRequestsPerHost) {}

HttpClient::HttpClient(Connections connections) : HttpClient(kMaxRequestsPerHost, connections) {}

HttpClient::HttpClient(size_t maxRequestsPerHost, Connections connections) {
  globalInit();
  impl_ = std::make_unique<Impl>(maxRequestsPerHost, connections);
}

HttpClient::~HttpClient() = default;

HttpClient& HttpClient::Shared() {
  // Never destroyed: requests may still run on other threads while the process exits.
  static HttpClient* shared = new HttpClient(kMaxSharedRequestsPerHost);
  return *shared;
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) {
  Hop hop;
  hop.method = req.method.empty() ? "GET" : req.method;
  hop.url = req.url;
  hop.body = req.body;
  hop.sendBody = !req.body.empty();
  hop.headers = req.headers;
  auto prefix = [&hop] { return fmt::format("{} {}", hop.method, RedactURL(hop.url)); };

  if (!isToken(hop.method)) {
    return Fail(fmt::format("invalid HTTP method {}", Quote(hop.method)), ErrorKind::InvalidArgument);
  }
  for (const auto& [name, value] : hop.headers) {
    if (!isToken(name)) {
      return Wrap(prefix(), Error(fmt::format("invalid header name {}", Quote(name)),
                                  ErrorKind::InvalidArgument));
    }
    if (hasControlBreak(value)) {
      return Wrap(prefix(), Error(fmt::format("invalid value of header {}", Quote(name)),
                                  ErrorKind::InvalidArgument));
    }
  }
  if (auto err = ctx.Err()) return Wrap(prefix(), *err);

  auto permit = impl_->hosts.Acquire(ctx, HostLimiter::KeyOf(req.url));
  if (!permit) return Wrap(prefix(), permit.error());
  std::unique_ptr<Slot> slot = impl_->acquire();
  if (!slot) return Wrap(prefix(), Error("cannot create a curl handle"));

  std::optional<Clock::time_point> timeoutAt;
  if (req.timeout > Duration::zero()) timeoutAt = Clock::now() + req.timeout;
  size_t cap = req.maxBodyBytes > 0 ? req.maxBodyBytes : kDefaultMaxBody;
  const bool follow = req.maxRedirects > 0;
  Url origin;
  std::string originHost;
  if (origin.Set(req.url)) originHost = lower(origin.Get(CURLUPART_HOST).value_or(""));

  for (int redirects = 0;; ++redirects) {
    Exchange ex{req, ctx, follow, cap};
    if (auto st = impl_->perform(*slot, hop, req, ex, timeoutAt); !st) {
      impl_->release(std::move(slot));
      return Wrap(prefix(), st.error());
    }
    const std::string* location = findHeader(ex.headers, "location");
    if (!follow || !isRedirect(ex.status) || location == nullptr) {
      impl_->release(std::move(slot));
      HttpResponse resp;
      resp.status = ex.status;
      resp.headers = std::move(ex.headers);
      if (ex.sink != Exchange::Sink::Lines) resp.body = std::move(ex.body);
      resp.effectiveUrl = hop.url;
      resp.truncated = ex.truncated;
      return resp;
    }
    if (redirects >= req.maxRedirects) {
      impl_->release(std::move(slot));
      return Wrap(prefix(), Error(fmt::format("stopped after {} redirects", req.maxRedirects)));
    }

    auto nextUrl = resolveLocation(hop.url, *location);
    if (!nextUrl) {
      impl_->release(std::move(slot));
      return Wrap(prefix(), nextUrl.error());
    }
    std::string nextHost;
    if (Url u; u.Set(*nextUrl)) nextHost = lower(u.Get(CURLUPART_HOST).value_or(""));

    // Browsers' rule: 303 always, and 301/302 after a POST, continue as a GET without body.
    if ((ex.status == 303 && hop.method != "HEAD") ||
        ((ex.status == 301 || ex.status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.body.clear();
      hop.sendBody = false;
      std::erase_if(hop.headers, [](const auto& h) {
        return equalFold(h.first, "content-type") || equalFold(h.first, "content-length");
      });
    }
    // Credentials go only to the original host and its subdomains.
    if (!sameOrSubdomain(nextHost, originHost)) {
      std::erase_if(hop.headers, [](const auto& h) {
        return equalFold(h.first, "authorization") || equalFold(h.first, "www-authenticate") ||
               equalFold(h.first, "cookie") || equalFold(h.first, "cookie2");
      });
    }
    hop.url = std::move(*nextUrl);
    if (req.redirectCheck) {
      Status st;
      try {
        st = req.redirectCheck(hop.url);
      } catch (const std::exception& e) {
        st = Fail(fmt::format("redirect check failed: {}", e.what()));
      }
      if (!st) {
        impl_->release(std::move(slot));
        return Wrap(prefix(), st.error());
      }
    }
  }
}

std::optional<std::string> URLOrigin(const std::string& url) {
  Url u;
  if (!u.Set(url)) return std::nullopt;
  auto scheme = lower(u.Get(CURLUPART_SCHEME).value_or(""));
  auto host = u.Get(CURLUPART_HOST);
  if ((scheme != "http" && scheme != "https") || !host || host->empty()) return std::nullopt;
  auto port = u.Get(CURLUPART_PORT);
  return fmt::format("{}://{}:{}", scheme, lower(*host),
                     port ? *port : (scheme == "https" ? "443" : "80"));
}

std::string RedactURL(std::string_view url) {
  std::string out;
  size_t authStart = 0;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) authStart = scheme + 3;
  size_t authEnd = url.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = url.size();
  std::string_view authority = url.substr(authStart, authEnd - authStart);
  out.append(url.substr(0, authStart));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.append("REDACTED@").append(authority.substr(at + 1));
  } else {
    out.append(authority);
  }
  std::string_view rest = url.substr(authEnd);
  size_t q = rest.find_first_of("?#");
  out.append(rest.substr(0, q));
  if (q != std::string_view::npos && rest[q] == '?') out.append("?REDACTED");
  return out;
}

std::string URLEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace core
