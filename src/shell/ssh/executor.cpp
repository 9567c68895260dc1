/*
 * Runs one remote command over SSH and returns its exit status or signal with both output streams,
 * each cut at a fixed size. Execute resolves the target's settings, loads the key, has dial
 * connect and authenticate, then opens a channel and polls it until end of file, cancellation or
 * the deadline. The handle structs own the libssh objects, so every early return releases what was
 * acquired up to then. Their order of declaration in Execute matters: destruction runs backwards,
 * from the callbacks to the channel, the session and the key.
 */
#include "shell/ssh/executor.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "core/format.h"

namespace shell::ssh {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Applies when defaults.timeout is zero or negative.
constexpr auto kDefaultConnectTimeout = 10s;
constexpr int kDefaultPort = 22;
// Longest single wait for output. Execute checks for cancellation and the deadline between waits,
// so a silent command delays either by about this much.
constexpr int kPollMillis = 50;

// Each Executor constructor comes through here; call_once runs ssh_init a single time and makes
// concurrent constructors wait until it is done.
void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

struct KeyHandle {
  ssh_key key = nullptr;
  ~KeyHandle() {
    if (key != nullptr) ssh_key_free(key);
  }
};

// dial sets connected once ssh_connect has succeeded, so a session that failed earlier is freed
// without a disconnect. s is null if ssh_new failed, which dial reports.
struct SessionHandle {
  ssh_session s = ssh_new();
  bool connected = false;
  ~SessionHandle() {
    if (s == nullptr) return;
    if (connected) ssh_disconnect(s);
    ssh_free(s);
  }
};

// Must be declared after the SessionHandle: the channel belongs to the session and has to be
// closed and freed while that still exists.
struct ChannelHandle {
  ssh_channel c = nullptr;
  ~ChannelHandle() {
    if (c == nullptr) return;
    if (ssh_channel_is_open(c)) ssh_channel_close(c);
    ssh_channel_free(c);
  }
};

// Uses the steady clock, so setting the system time during a command does not distort duration_ms.
int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Keeps log lines short: a 200-byte command is logged as its first 80 bytes plus "...", 83 bytes
// in all.
std::string shortCommand(const std::string& command) {
  if (command.size() <= 80) return command;
  return command.substr(0, 80) + "...";
}

std::string sessionError(ssh_session s) {
  const char* msg = ssh_get_error(s);
  return msg != nullptr && *msg != '\0' ? std::string(msg) : std::string("unknown error");
}

// The private key in the file named by the environment variable keyEnv.
core::Status loadSigner(const std::string& keyEnv, const core::EnvLookup& env, KeyHandle& out) {
  // An empty keyEnv skips the lookup and ends in the same error as a variable without a value.
  const std::string path = keyEnv.empty() ? std::string() : env(keyEnv);
  if (path.empty()) return core::Fail(fmt::format("env var {} not set", keyEnv));
  // Checked before the import because errno tells a missing file from a forbidden one, which the
  // parse error below does not.
  if (::access(path.c_str(), R_OK) != 0) {
    return core::Fail(fmt::format("read key file {}: {}", path, std::strerror(errno)));
  }
  // Neither a passphrase nor a callback to supply one is passed, hence the error's mention of
  // unencrypted keys.
  if (ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &out.key) != SSH_OK) {
    return core::Fail(fmt::format(
        "parse key file {}: not an unencrypted private key in a supported format", path));
  }
  return core::Ok();
}

// A leading "~/" is the home directory, as in OpenSSH's own settings.
std::string expandHome(const std::string& path, const core::EnvLookup& env) {
  // With HOME=/home/bot, "~/.ssh/known_hosts" becomes "/home/bot/.ssh/known_hosts"; substr(1)
  // keeps the slash. "~other/x" is returned unchanged, as is any path when HOME is empty.
  if (!path.starts_with("~/")) return path;
  const std::string home = env("HOME");
  return home.empty() ? path : home + path.substr(1);
}

// Connects, verifies the server's key against knownHosts and logs in with key.
core::Status dial(SessionHandle& sess, const std::string& host, int port, const std::string& user,
                  const std::string& knownHosts, core::Duration timeout, ssh_key key) {
  // There is no fallback to an unverified connection: without a readable known_hosts file, dial
  // fails before it contacts the host.
  if (knownHosts.empty()) {
    return core::Fail("no known_hosts file configured, the host key cannot be verified",
                      core::ErrorKind::PermissionDenied);
  }
  if (::access(knownHosts.c_str(), R_OK) != 0) {
    return core::Fail(fmt::format("known_hosts file {}: {}", knownHosts, std::strerror(errno)),
                      core::ErrorKind::PermissionDenied);
  }
  ssh_session s = sess.s;
  if (s == nullptr) return core::Fail("cannot create an SSH session");
  // ssh_options_set takes untyped pointers, so these locals need exactly the types libssh reads
  // for each option: bool, unsigned int and long. An empty user is not set at all, which leaves
  // libssh its default, the local user name.
  bool no = false;
  unsigned int uport = static_cast<unsigned int>(port);
  // libssh takes whole seconds and the remaining microseconds as two options: 2.5 s gives secs 2
  // and usecs 500000, while 1 ms gives 0 and 1000.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  long secs = static_cast<long>(micros / 1000000);
  long usecs = static_cast<long>(micros % 1000000);
  // Only what is configured here counts: no ~/.ssh/config, no system-wide known hosts.
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) != 0 ||
      ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) != 0 ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &uport) != 0 ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str()) != 0 ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != 0 ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs) != 0 ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usecs) != 0 ||
      (!user.empty() && ssh_options_set(s, SSH_OPTIONS_USER, user.c_str()) != 0)) {
    return core::Fail(sessionError(s));
  }
  if (ssh_connect(s) != SSH_OK) return core::Fail(sessionError(s), core::ErrorKind::Unavailable);
  sess.connected = true;

  // Has to come before authentication, so the key is not used with a server whose identity did not
  // match. Unknown hosts are refused, not added to the file.
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      break;
    case SSH_KNOWN_HOSTS_CHANGED:
      return core::Fail("host key mismatch: the server's key differs from known_hosts",
                        core::ErrorKind::PermissionDenied);
    case SSH_KNOWN_HOSTS_OTHER:
      return core::Fail(
          "host key mismatch: known_hosts lists a key of another type for this host",
          core::ErrorKind::PermissionDenied);
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return core::Fail("host key not found in known_hosts", core::ErrorKind::PermissionDenied);
    case SSH_KNOWN_HOSTS_ERROR:
    // Shares the error branch so that a result not listed here is refused as well.
    default:
      return core::Fail(fmt::format("host key check: {}", sessionError(s)));
  }
  // Anything but full success fails, including a partial success where the server demands a
  // further method. The null user name selects the one set in the options.
  if (ssh_userauth_publickey(s, nullptr, key) != SSH_AUTH_SUCCESS) {
    return core::Fail("unable to authenticate with the public key",
                      core::ErrorKind::PermissionDenied);
  }
  return core::Ok();
}

// One output stream of the remote command: its first kMaxSSHStreamBytes are kept, the rest
// is read and counted but dropped, so a command that writes without end neither grows our
// memory nor stalls on a full SSH window.
struct Capture {
  std::string kept;
  uint64_t dropped = 0;

  void add(const char* data, size_t n) {
    constexpr size_t kMax = shell::effects::kMaxSSHStreamBytes;
    // The inner min keeps the subtraction from wrapping below zero. With 10 bytes of room left and
    // n = 16, take is 10 and dropped grows by 6.
    const size_t take = std::min(kMax - std::min(kept.size(), kMax), n);
    kept.append(data, take);
    dropped += n - take;
  }
  // Callable only on an rvalue because it moves kept out. The truncation note comes on top of the
  // limit, so a cut text is slightly longer than kMaxSSHStreamBytes.
  std::string text() && {
    if (dropped > 0) kept += fmt::format("\n... (truncated, {} more bytes dropped)", dropped);
    return std::move(kept);
  }
};

// Moves whatever is waiting on the stream into out; false on a broken connection.
bool drain(ssh_channel c, int isStderr, Capture& out) {
  char buf[16384];
  while (true) {
    int n = ssh_channel_read_nonblocking(c, buf, sizeof buf, isStderr);
    // Tested before the general n <= 0, since SSH_ERROR is negative too. Zero (nothing waiting)
    // and end of file both count as a successful drain.
    if (n == SSH_ERROR) return false;
    if (n <= 0) return true;
    out.add(buf, static_cast<size_t>(n));
  }
}

// The name of the signal that ended the remote command, as the server reports it
// ("exit-signal"); libssh keeps no record of it, so a channel callback takes it.
struct ExitSignal {
  // Stays empty unless a signal is reported; Execute relies on that to tell a killed command from
  // a lost result.
  std::string name;
  ssh_channel channel;
  ssh_channel_callbacks_struct callbacks{};

  explicit ExitSignal(ssh_channel c) : channel(c) {
    // The callback is a plain C function pointer and finds its object through userdata.
    callbacks.userdata = this;
    callbacks.channel_exit_signal_function = [](ssh_session, ssh_channel, const char* signal,
                                                int, const char*, const char*, void* self) {
      static_cast<ExitSignal*>(self)->name = signal != nullptr ? signal : "";
    };
    // Fills in the struct's size field, by which libssh tells which callbacks it holds, so it must
    // precede the registration.
    ssh_callbacks_init(&callbacks);
    ssh_set_channel_callbacks(c, &callbacks);
  }
  // Gone before the channel: closing it may still read packets.
  ~ExitSignal() { ssh_remove_channel_callbacks(channel, &callbacks); }
  // libssh keeps pointers to this object and its callbacks member, so it must stay at one address;
  // deleting the copies also rules out moves.
  ExitSignal(const ExitSignal&) = delete;
  ExitSignal& operator=(const ExitSignal&) = delete;
};

}  // namespace

Executor::Executor(config::SSHCfg cfg, core::Logger logger, core::EnvLookup env)
    : cfg_(std::move(cfg)), logger_(std::move(logger)), env_(std::move(env)) {
  initOnce();
}

// A command that ran is a success whatever its exit code. Errors mean that the target, key,
// connection or channel failed, that no result arrived, or that time ran out or the context ended.
core::Result<SSHOutput> Executor::Execute(const core::Context& ctx,
                                          const pkg::tools::SSHCommandSpec& spec) {
  const std::string& target = spec.Target;
  logger_.Info("ssh_exec_start", {{"target", target}, {"command", shortCommand(spec.Command)}});
  const auto start = Clock::now();

  auto it = cfg_.targets.find(target);
  if (it == cfg_.targets.end()) {
    logger_.Error("ssh_exec_error", {{"target", target}, {"err", "unknown target"}});
    return core::Fail(fmt::format("unknown SSH target: {}", target), core::ErrorKind::NotFound);
  }
  const config::SSHTargetCfg& t = it->second;
  if (t.hosts.empty()) {
    logger_.Error("ssh_exec_error", {{"target", target}, {"err", "no hosts"}});
    return core::Fail(fmt::format("no hosts for target: {}", target));
  }
  // The first host is used; later entries are not tried.
  const std::string host = t.hosts.front();
  const std::string user = !t.user.empty() ? t.user : cfg_.defaults.user;
  // Port 0 counts as unset: a target with 0 and a default of 2222 gives 2222, and 0 in both gives
  // 22.
  const int port = t.port != 0 ? t.port : (cfg_.defaults.port != 0 ? cfg_.defaults.port
                                                                     : kDefaultPort);
  const std::string keyEnv = !t.key_file_env.empty() ? t.key_file_env : cfg_.defaults.key_file_env;

  // Loaded before dialling, so a missing or unreadable key fails without network traffic.
  KeyHandle key;
  if (auto st = loadSigner(keyEnv, env_, key); !st) {
    logger_.Error("ssh_exec_error",
                  {{"target", target}, {"duration_ms", millisSince(start)}, {"err", st.error()}});
    return core::Wrap("load SSH key", st.error());
  }

  const std::string addr = fmt::format("{}:{}", host, port);
  core::Duration connectTimeout =
      cfg_.defaults.timeout > core::Duration::zero() ? cfg_.defaults.timeout
                                                     : core::Duration(kDefaultConnectTimeout);
  // The context's remaining time can only shorten the connect: 10 s configured with 3 s left gives
  // 3 s. If nothing is left, 1 ms is used, so dial does not get a zero or negative timeout.
  if (auto left = ctx.Remaining(); left) {
    connectTimeout = std::max(core::Duration(1ms), std::min(connectTimeout, *left));
  }
  SessionHandle sess;
  if (auto st = dial(sess, host, port, user, expandHome(cfg_.defaults.known_hosts, core::GetEnv),
                     connectTimeout, key.key);
      !st) {
    logger_.Error("ssh_exec_error", {{"target", target},
                                     {"host", addr},
                                     {"duration_ms", millisSince(start)},
                                     {"err", st.error()}});
    return core::Wrap(fmt::format("ssh dial {}", addr), st.error());
  }

  ChannelHandle ch;
  ch.c = ssh_channel_new(sess.s);
  // Registered before the exec request, so the signal of a command that dies at once is not
  // missed. Declared after ch so that it is removed first.
  std::optional<ExitSignal> exitSignal;
  if (ch.c != nullptr) exitSignal.emplace(ch.c);
  if (ch.c == nullptr || ssh_channel_open_session(ch.c) != SSH_OK ||
      ssh_channel_request_exec(ch.c, spec.Command.c_str()) != SSH_OK) {
    core::Error err(sessionError(sess.s));
    logger_.Error("ssh_exec_error",
                  {{"target", target}, {"duration_ms", millisSince(start)}, {"err", err}});
    return core::Wrap("ssh session", err);
  }

  // The command's own limit starts here, so connecting does not use it up. With no parsable
  // Timeout, only ctx bounds the run.
  std::optional<Clock::time_point> deadline;
  if (!spec.Timeout.empty()) {
    if (auto d = core::ParseDuration(spec.Timeout); d) deadline = Clock::now() + *d;
  }

  Capture stdoutCap, stderrCap;
  // Ends the call when polling or reading fails; output captured so far is discarded.
  auto dropped = [&]() -> core::Result<SSHOutput> {
    core::Error err(sessionError(sess.s), core::ErrorKind::Unavailable);
    logger_.Error("ssh_exec_error",
                  {{"target", target}, {"duration_ms", millisSince(start)}, {"err", err}});
    return core::Fail(err);
  };
  while (true) {
    const bool expired = deadline && Clock::now() >= *deadline;
    if (ctx.IsDone() || expired) {
      // A request whose result is ignored; returning then closes the channel whether or not the
      // remote command reacted.
      ssh_channel_request_send_signal(ch.c, "TERM");
      logger_.Warn("ssh_exec_cancelled", {{"target", target}, {"duration_ms", millisSince(start)}});
      // The context is asked first, so its error wins when the deadline has passed too.
      if (ctx.IsDone()) return core::Fail(ctx.Err().value_or(core::Error::Cancelled()));
      return core::Fail(core::Error::DeadlineExceeded());
    }
    // Waits on stdout only, hence both streams are drained after every poll, even one that timed
    // out; otherwise unread stderr could fill the window and stall the command.
    int rc = ssh_channel_poll_timeout(ch.c, kPollMillis, 0);
    if (rc == SSH_ERROR) return dropped();
    if (!drain(ch.c, 0, stdoutCap) || !drain(ch.c, 1, stderrCap)) return dropped();
    if (rc == SSH_EOF || ssh_channel_is_eof(ch.c)) {
      // Both streams end with the channel's end of file; take what is still buffered.
      if (!drain(ch.c, 0, stdoutCap) || !drain(ch.c, 1, stderrCap)) return dropped();
      break;
    }
  }
  // The exit status or signal arrives with or just after the end of file.
  int status = ssh_channel_get_exit_status(ch.c);
  if (status < 0 && exitSignal->name.empty()) {
    core::Error err("remote command ended without an exit status", core::ErrorKind::Unavailable);
    logger_.Error("ssh_exec_error",
                  {{"target", target}, {"duration_ms", millisSince(start)}, {"err", err}});
    return core::Fail(err);
  }
  SSHOutput out;
  out.Stdout = std::move(stdoutCap).text();
  out.Stderr = std::move(stderrCap).text();
  if (status < 0) {
    // -1 cannot be mistaken for a status, since those reaching the code below are zero or more.
    out.ExitCode = -1;
    out.Signal = exitSignal->name;
    logger_.Info("ssh_exec_end", {{"target", target},
                                  {"signal", out.Signal},
                                  {"duration_ms", millisSince(start)}});
    return out;
  }
  out.ExitCode = status;
  logger_.Info("ssh_exec_end",
               {{"target", target}, {"exit_code", status}, {"duration_ms", millisSince(start)}});
  return out;
}

std::shared_ptr<shell::effects::SSHExecutor> NewExecutor(const config::AgentConfig& cfg,
                                                         const core::Logger& logger) {
  // The executor holds its own copy of the ssh section, so cfg need not outlive it.
  return std::make_shared<Executor>(cfg.ssh, logger.With("component", "ssh"));
}

}  // namespace shell::ssh
