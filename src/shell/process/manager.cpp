/*
 * Finds, starts, stops and measures launcher processes, and keeps the registry of agents that run
 * inside this process. Agent ids come from the configuration files on disk, read again for each
 * lookup. Whether a separate process runs is pieced together from the PID file, a pgrep over
 * command lines and the children the Reaper still waits for; a start goes through startProcess,
 * which hands the child to the Reaper and then writes the PID file. The in-process registry is
 * guarded by unifiedMu_, and observerMu_ is taken before it wherever both are needed.
 */
#include "shell/process/manager.h"

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <deque>
#include <map>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "config/load.h"
#include "core/format.h"
#include "core/subprocess.h"
#include "core/task_group.h"

namespace shell::process {
namespace fs = std::filesystem;

namespace {

// The casts matter: isspace is undefined for negative values, which a plain char above 127 can be.
// A string of blanks gives an empty one.
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Accepts an optional sign followed by digits only; empty input, a lone sign or a stray character
// such as in "12a" gives nullopt. Callers trim first.
std::optional<long long> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // Checked before multiplying, so v * 10 + 9 always fits. The largest magnitude accepted is
    // therefore 9223372036854775799, slightly below INT64_MAX.
    if (v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

core::Error errnoError(int err) { return core::Error(std::strerror(err)); }

// Reads to the end of the stream instead of asking for a size first, since files under /proc
// report a size of zero. Only a failed open is an error; an empty file gives an empty string.
core::Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs argv and returns its standard output, or nullopt when it could not run or failed.
std::optional<std::string> runOutput(std::vector<std::string> argv) {
  core::SubprocessOptions opts;
  opts.argv = std::move(argv);
  opts.stdout_mode = core::OutputMode::Capture;
  opts.stderr_mode = core::OutputMode::Discard;
  opts.capture_limit = 1 << 20;
  auto p = core::Subprocess::Start(std::move(opts));
  if (!p) return std::nullopt;
  // Puts a deadline on the wait, because status queries run pgrep and ps through here and should
  // not hang with them.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  auto st = (*p)->Wait(ctx);
  cancel();
  // pgrep exits with 1 when nothing matches, so "no match" and "could not run" both end up as
  // nullopt.
  if (!st || !st->Success()) return std::nullopt;
  return (*p)->TakeStdout().text;
}

}  // namespace

// ---- OsProber ----

bool OsProber::isAlive(int pid) {
  // kill gives zero and negative numbers a special meaning (0 is the caller's own process group),
  // so they must not reach it.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests for existence. EPERM means that the process exists
  // but belongs to someone else.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The pattern is a regular expression matched against whole command lines because of -f. A failed
// run gives an empty list, just like no match.
std::vector<int> OsProber::pgrepPIDs(const std::string& pattern) {
  std::vector<int> out;
  auto text = runOutput({"pgrep", "-f", pattern});
  if (!text) return out;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    auto v = parseInt(trim(line));
    if (v && *v > 0 && *v <= INT32_MAX) out.push_back(static_cast<int>(*v));
  }
  return out;
}

// The kernel cuts this name to 15 characters and ends it with a newline, which trim removes. A
// process that is gone gives an empty string.
std::string OsProber::processComm(int pid) {
  auto text = readWhole(fmt::format("/proc/{}/comm", pid));
  return text ? trim(*text) : std::string();
}

// ---- Reaper: one owned task per started child, waiting for it to exit ----

struct Manager::Reaper {
  Reaper() {
    auto [c, cancel] = core::WithCancel(core::Context::Background());
    ctx = c;
    stop = cancel;
  }
  ~Reaper() {
    // Must come before the Wait: without the cancel, destruction would block until every started
    // child had exited.
    stop();  // the children outlive the manager; only the waiting ends
    tasks.Wait();
  }
  void Watch(const std::string& name, std::unique_ptr<core::Subprocess> child) {
    std::shared_ptr<core::Subprocess> p(std::move(child));
    {
      // The entry is made before the task starts, so a child that exits at once still finds its
      // entry to erase.
      std::lock_guard lock(mu);
      live[name] = p->Pid();
    }
    // Waiting also collects the exit status; an exited child that nobody reaped would still answer
    // signal 0 and look alive to isAlive. Capturing this is sound because the destructor joins the
    // tasks.
    tasks.Go([this, name, p, c = ctx] {
      (void)p->Reap(c);
      std::lock_guard lock(mu);
      auto it = live.find(name);
      // The PID is compared because the name may have been started again meanwhile: if 412 exits
      // after 530 was stored under the same name, the entry for 530 must stay.
      if (it != live.end() && it->second == p->Pid()) live.erase(it);
    });
  }
  // The PID of the child started under name that has not exited yet, or 0. Until the child
  // has executed the launcher its command line is still ours, so the process list alone
  // would not show it.
  int LiveChild(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = live.find(name);
    return it == live.end() ? 0 : it->second;
  }
  std::mutex mu;
  std::map<std::string, int> live;
  core::Context ctx = core::Context::Background();
  core::CancelFunc stop;
  core::TaskGroup tasks;
};

Manager::Manager() : reaper_(std::make_unique<Reaper>()) {}
// Defined here, where Reaper is a complete type, because the unique_ptr needs that to delete it.
Manager::~Manager() = default;

// ---- discovery ----

namespace {

// Leaves LoadError empty, which is how withState tells a readable configuration from a broken one.
AgentInfo infoOf(const config::AgentConfig& meta, const std::string& path) {
  AgentInfo info;
  info.ID = meta.agent.id;
  info.Name = meta.agent.name;
  info.Version = meta.agent.version;
  info.Desc = meta.agent.description;
  info.ConfigPath = path;
  info.Enabled = meta.agent.enabled;
  return info;
}

// The files of the pattern, sorted; an error only for a bad pattern.
core::Result<std::vector<std::string>> globFiles(const std::string& pattern) {
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> files;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) files.emplace_back(g.gl_pathv[i]);
  }
  // The paths were copied into files above, so glob's own memory can go before either return.
  globfree(&g);
  // A pattern without matches is not an error and gives an empty list.
  if (rc != 0 && rc != GLOB_NOMATCH) {
    return core::Fail(fmt::format("bad pattern {}", core::Quote(pattern)));
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

// Skips configurations that do not load, so lookups by id through configPathFor and ToggleEnabled
// see only readable ones.
core::Result<std::vector<AgentInfo>> Manager::Scan() const {
  auto files = globFiles(agentsGlob);
  if (!files) return std::unexpected(files.error());
  std::vector<AgentInfo> out;
  for (const auto& f : *files) {
    if (auto meta = config::LoadMeta(f)) out.push_back(infoOf(*meta, f));
  }
  return out;
}

// Keeps unreadable configurations as entries with LoadError set, so that the status lists show
// them as failed instead of dropping them.
core::Result<std::vector<AgentInfo>> Manager::ScanWithFailures() const {
  auto files = globFiles(agentsGlob);
  if (!files) return std::unexpected(files.error());
  std::vector<AgentInfo> out;
  for (const auto& f : *files) {
    auto meta = config::LoadMeta(f);
    if (meta) {
      out.push_back(infoOf(*meta, f));
      continue;
    }
    // Named after its directory (agents/<id>/config.yaml), where an operator looks for it.
    AgentInfo info;
    info.ID = std::filesystem::path(f).parent_path().filename().string();
    info.ConfigPath = f;
    info.LoadError = meta.error().Message();
    out.push_back(std::move(info));
  }
  return out;
}

// Loads the configurations on each call. If two share an id, the first in path order wins; an
// unknown id or a failed scan gives an empty string.
std::string Manager::configPathFor(const std::string& id) const {
  auto agents = Scan();
  if (!agents) return "";
  for (const auto& a : *agents) {
    if (a.ID == id) return a.ConfigPath;
  }
  return "";
}

// pgrep -f also matches a program that merely carries the launcher's command line among its
// arguments; such a process is told apart by its own command name. An empty wrapperComm turns the
// filter off.
std::vector<int> Manager::withoutWrapper(std::vector<int> pids) {
  if (wrapperComm.empty()) return pids;
  std::vector<int> out;
  for (int pid : pids) {
    if (prober->processComm(pid) != wrapperComm) out.push_back(pid);
  }
  return out;
}

// For agents/foo/config.yaml the search pattern is "launcher.*-c.*agents/foo/config.yaml". An id
// without a loadable configuration gives no PIDs, not even for a live child.
std::vector<int> Manager::findProcessPIDs(const std::string& id) {
  std::string path = configPathFor(id);
  if (path.empty()) return {};
  auto pids = withoutWrapper(prober->pgrepPIDs(fmt::format("launcher.*-c.*{}", path)));
  // A child this manager just started counts before its exec shows in the process list.
  if (int own = reaper_->LiveChild(id); own > 0 && std::ranges::find(pids, own) == pids.end()) {
    // Put in front because Status and Start report the first PID; the find above keeps it from
    // being counted twice.
    pids.insert(pids.begin(), own);
  }
  return pids;
}

std::vector<int> Manager::findUnifiedPIDs() {
  return withoutWrapper(prober->pgrepPIDs("launcher.*--log-level"));
}

// Fills in only what the process search shows; State and Error are added by withState.
AgentStatus Manager::Status(const AgentInfo& info) {
  AgentStatus st;
  static_cast<AgentInfo&>(st) = info;
  auto pids = findProcessPIDs(info.ID);
  st.Running = !pids.empty();
  st.PID = pids.empty() ? 0 : pids.front();
  st.Instances = static_cast<int>(pids.size());
  return st;
}

core::Result<std::vector<AgentStatus>> Manager::StatusAll() {
  auto agents = ScanWithFailures();
  if (!agents) return std::unexpected(agents.error());
  std::vector<AgentStatus> out;
  for (const auto& a : *agents) out.push_back(withState(Status(a)));
  return out;
}

core::Result<std::vector<AgentStatus>> Manager::StatusAllUnified() {
  auto agents = ScanWithFailures();
  if (!agents) return std::unexpected(agents.error());
  bool launcherRunning = IsUnifiedRunning();
  int pid = UnifiedPID();
  size_t registered;
  {
    // Held just for the count: IsUnifiedAgentRunning, UptimeSeconds and withState lock unifiedMu_
    // themselves, and one thread must not lock a shared mutex twice.
    std::shared_lock lock(unifiedMu_);
    registered = unifiedCancels_.size();
  }
  std::vector<AgentStatus> out;
  for (const auto& a : *agents) {
    AgentStatus st;
    static_cast<AgentInfo&>(st) = a;
    // Seen from outside, a launcher that registered nothing yet is assumed to run its
    // enabled agents; inside it the registry always knows.
    bool known = registered > 0 || selfIsUnified;
    // With nothing registered and a launcher seen from outside, an enabled agent counts as running
    // and a disabled one does not. With one or more registered, only the registry decides.
    st.Running = known ? IsUnifiedAgentRunning(a.ID) : (launcherRunning && a.Enabled);
    st.PID = st.Running ? pid : 0;
    st.Instances = st.Running ? 1 : 0;
    // Stays 0 for an agent merely assumed to run, since start times exist only for agents
    // registered in this process.
    st.UptimeSeconds = UptimeSeconds(a.ID);
    out.push_back(withState(std::move(st)));
  }
  return out;
}

// Running outranks any failure, so a recorded error is not shown for an agent that is up. Among
// failures a load error outranks the recorded one; without either, Enabled chooses between
// "stopped" and "disabled".
AgentStatus Manager::withState(AgentStatus st) const {
  std::string failure;
  {
    std::shared_lock lock(unifiedMu_);
    if (auto it = unifiedFailures_.find(st.ID); it != unifiedFailures_.end()) failure = it->second;
  }
  if (st.Running) {
    st.State = "running";
  } else if (!st.LoadError.empty() || !failure.empty()) {
    st.State = "failed";
    st.Error = st.LoadError.empty() ? failure : st.LoadError;
  } else {
    st.State = st.Enabled ? "stopped" : "disabled";
  }
  return st;
}

// Not a pure query: resolveRunningPID may rewrite or delete the PID file.
bool Manager::IsRunning(const std::string& id) { return resolveRunningPID(id) > 0; }

int Manager::InstanceCount(const std::string& id) {
  return static_cast<int>(findProcessPIDs(id).size());
}

// The unified launcher goes by the id "launcher", so its files are launcher.pid and launcher.log.
std::string Manager::PidPath(const std::string& id) const {
  return (fs::path(runDir) / (id + ".pid")).string();
}

std::string Manager::LogPath(const std::string& id) const {
  return (fs::path(runDir) / (id + ".log")).string();
}

// Gives 0 for a missing, unreadable, non-numeric or out-of-range file. A negative number in the
// file is returned as it is, so callers test for > 0.
int Manager::ReadPID(const std::string& id) const {
  auto text = readWhole(PidPath(id));
  if (!text) return 0;
  auto v = parseInt(trim(*text));
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return 0;
  return static_cast<int>(*v);
}

// The error_code form keeps a missing file or a failed removal from throwing; both are ignored.
void Manager::removePID(const std::string& id) const {
  std::error_code ec;
  fs::remove(PidPath(id), ec);
}

namespace {
core::Status writePIDFile(const std::string& path, int pid) {
  // O_TRUNC matters when the new PID is shorter: 99 written over 12345 would otherwise leave
  // 99345. O_NOFOLLOW makes the open fail if the path itself is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return core::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string text = std::to_string(pid);
  ssize_t n = ::write(fd, text.data(), text.size());
  // Saved now because close may change errno.
  int err = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO.
  if (n != static_cast<ssize_t>(text.size())) {
    return core::Fail(fmt::format("write {}: {}", path, std::strerror(n < 0 ? err : EIO)));
  }
  return core::Ok();
}
}  // namespace

// Trusts the PID file while its process lives and searches the process list otherwise. If the file
// holds a dead 412 and the search finds 530, the file is rewritten to 530; if nothing is found,
// the stale file is removed.
int Manager::resolveRunningPID(const std::string& id) {
  int pid = ReadPID(id);
  if (pid > 0 && prober->isAlive(pid)) return pid;
  auto pids = findProcessPIDs(id);
  if (!pids.empty()) {
    (void)writePIDFile(PidPath(id), pids.front());
    return pids.front();
  }
  if (pid > 0) removePID(id);
  return 0;
}

// ---- separate processes ----

std::string Manager::resolvedBin() const {
  // An explicit binPath wins, then bin/launcher under the working directory, then a launcher
  // beside this executable, and finally the bare name.
  if (!binPath.empty()) return binPath;
  std::error_code ec;
  if (fs::exists("bin/launcher", ec)) return "bin/launcher";
  // No installed program: the launcher of the build tree this program runs from.
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = self.parent_path() / "launcher";
    if (fs::exists(beside, ec)) return beside.string();
  }
  return "launcher";
}

std::vector<std::string> Manager::BuildEnv() const {
  std::vector<std::string> env = core::CurrentEnvironment();
  if (!envFile.empty()) {
    std::ifstream in(envFile);
    std::string line;
    while (in && std::getline(in, line)) {
      std::string t = trim(line);
      if (t.empty() || t[0] == '#') continue;
      auto eq = t.find('=');
      // Skips lines without "=" and lines that have no name before it.
      if (eq == std::string::npos || eq < 1) continue;
      // Appended after the inherited variables, so the file overrides them through the rule below:
      // inherited A=1, B=2 and a file line A=3 give B=2, A=3. Quotes around a value are kept.
      env.push_back(t);
    }
  }
  // The last occurrence of a name wins; keep the position of that last occurrence.
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < env.size(); ++i) last[env[i].substr(0, env[i].find('='))] = i;
  std::vector<std::string> out;
  for (size_t i = 0; i < env.size(); ++i) {
    if (last[env[i].substr(0, env[i].find('='))] == i) out.push_back(env[i]);
  }
  return out;
}

core::Status Manager::startProcess(const std::string& name, std::vector<std::string> args) {
  std::error_code ec;
  fs::create_directories(runDir, ec);
  if (ec) return core::Wrap("create run dir", core::Error(ec.message()));
  ::chmod(runDir.c_str(), 0755);
  std::string logPath = LogPath(name);
  // Appending keeps the output of earlier runs. Both output streams of the child share this
  // descriptor, and the parent closes its own copy once Start has returned, whether or not it
  // succeeded.
  int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return core::Wrap("open log", errnoError(errno));

  core::SubprocessOptions opts;
  opts.argv.push_back(resolvedBin());
  for (auto& a : args) opts.argv.push_back(std::move(a));
  opts.env = BuildEnv();
  opts.stdin_mode = core::StdinMode::Null;
  opts.stdout_mode = core::OutputMode::Fd;
  opts.stderr_mode = core::OutputMode::Fd;
  opts.stdout_fd = fd;
  opts.stderr_fd = fd;
  // In a session of its own the child does not get the terminal's interrupt or hangup meant for
  // this program.
  opts.group = core::ProcessGroup::NewSession;
  opts.kill_on_destroy = false;
  auto child = core::Subprocess::Start(std::move(opts));
  ::close(fd);
  if (!child) return core::Wrap("exec", child.error());
  int pid = (*child)->Pid();
  // Watched before the PID file is written: if that write fails, an error is returned although the
  // child runs on, and it is still reaped when it exits.
  reaper_->Watch(name, std::move(*child));
  if (auto st = writePIDFile(PidPath(name), pid); !st) return core::Wrap("write PID", st.error());
  return core::Ok();
}

core::Status Manager::Start(const AgentInfo& info) {
  auto pids = findProcessPIDs(info.ID);
  if (!pids.empty()) {
    return core::Fail(
        fmt::format("agent {} is already running (PID {})", core::Quote(info.ID), pids.front()));
  }
  // findProcessPIDs recognises an agent by "-c" and this path on the command line, so the
  // arguments and its pattern must change together.
  return startProcess(info.ID, {"-c", info.ConfigPath});
}

core::Status Manager::StartUnified() {
  if (IsUnifiedRunning()) {
    return core::Fail(fmt::format("unified launcher is already running (PID {})",
                                  ReadPID("launcher")));
  }
  // findUnifiedPIDs searches for "--log-level", so this argument also serves as the mark of a
  // unified launcher.
  return startProcess("launcher", {"--log-level", "info"});
}

std::vector<int> Manager::pidsToSignal(const std::string& id) {
  std::vector<int> pids =
      id == "launcher" ? findUnifiedPIDs() : findProcessPIDs(id);
  int filePid = ReadPID(id);
  // Adds the recorded process when the search missed it, for example because the agent's
  // configuration no longer loads, and avoids listing it twice.
  if (filePid > 0 && prober->isAlive(filePid) &&
      std::find(pids.begin(), pids.end(), filePid) == pids.end()) {
    pids.push_back(filePid);
  }
  return pids;
}

core::Status Manager::Stop(const std::string& id) {
  auto pids = pidsToSignal(id);
  if (pids.empty()) return core::Fail(fmt::format("agent {} is not running", core::Quote(id)));
  for (int pid : pids) ::kill(pid, SIGTERM);
  // Ten checks half a second apart give the processes about five seconds to end after SIGTERM; the
  // first check comes at once, so a quick exit costs no sleep.
  for (int i = 0; i < 10; ++i) {
    bool any = false;
    for (int pid : pids) any = any || prober->isAlive(pid);
    if (!any) {
      removePID(id);
      return core::Ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  for (int pid : pids) {
    // Only those that are still alive get SIGKILL, and nothing waits for them afterwards.
    if (prober->isAlive(pid)) ::kill(pid, SIGKILL);
  }
  removePID(id);
  return core::Ok();
}

core::Status Manager::Kill(const std::string& id) {
  auto pids = pidsToSignal(id);
  if (pids.empty()) return core::Fail(fmt::format("agent {} is not running", core::Quote(id)));
  core::Status last = core::Ok();
  for (int pid : pids) {
    // A failure does not stop the loop; the remaining PIDs are still signalled and the last error
    // is returned. A process that ended just before counts as such a failure.
    if (::kill(pid, SIGKILL) != 0) last = core::Fail(errnoError(errno));
  }
  removePID(id);
  return last;
}

// Each figure is gathered on its own, so a source that cannot be read leaves its field at the
// default without failing the rest.
ProcessStats Manager::statsForPID(int pid, const std::string& id) const {
  ProcessStats s;
  s.PID = pid;
  if (auto stat = readWhole(fmt::format("/proc/{}/stat", pid))) {
    // The command name (field 2) may hold blanks; it is enclosed in parentheses.
    std::vector<std::string> fields;
    std::istringstream in(*stat);
    std::string f;
    while (in >> f) fields.push_back(f);
    if (fields.size() >= 22) {
      auto start = parseInt(fields[21]);
      std::ifstream sys("/proc/stat");
      std::string line;
      std::optional<long long> btime;
      while (std::getline(sys, line)) {
        if (line.rfind("btime ", 0) == 0) btime = parseInt(trim(line.substr(6)));
      }
      if (start && btime) {
        long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        // btime is the boot time in epoch seconds, and start counts ticks from boot, taken as 100
        // per second. With now 1000100, btime 1000000 and start 5000 the uptime is 100 - 50 = 50
        // seconds.
        s.UptimeSecs = now - *btime - *start / 100;
      }
    }
  }
  if (auto status = readWhole(fmt::format("/proc/{}/status", pid))) {
    std::istringstream in(*status);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) {
        std::istringstream l(line);
        std::string key, value;
        // A line such as "VmRSS:   5120 kB" splits into the key and "5120"; the unit is left
        // unread.
        l >> key >> value;
        if (auto v = parseInt(value)) s.MemRSSKB = *v;
      }
    }
  }
  // The empty title after "pcpu=" suppresses the header line, so the output is just the number.
  if (auto out = runOutput({"ps", "-p", std::to_string(pid), "-o", "pcpu="})) {
    try {
      std::string t = trim(*out);
      if (!t.empty()) s.CPUPct = std::stod(t);
    } catch (...) {
      s.CPUPct = 0;
    }
  }
  std::error_code ec;
  // The error_code form lets a missing log leave LogBytes at its default instead of throwing.
  auto size = fs::file_size(LogPath(id), ec);
  if (!ec) s.LogBytes = static_cast<int64_t>(size);
  return s;
}

core::Result<ProcessStats> Manager::Stats(const std::string& id) {
  int pid = resolveRunningPID(id);
  if (pid == 0) return core::Fail(fmt::format("agent {} is not running", core::Quote(id)));
  return statsForPID(pid, id);
}

core::Result<ProcessStats> Manager::UnifiedStats() {
  int pid = UnifiedPID();
  if (pid == 0) return core::Fail("unified launcher is not running");
  return statsForPID(pid, "launcher");
}

core::Result<std::vector<std::string>> Manager::LogTail(const std::string& id, int lines) const {
  std::ifstream in(LogPath(id), std::ios::binary);
  // A failed stream open need not set errno, so ENOENT stands in when it is 0.
  if (!in) return core::Wrap("open log", errnoError(errno ? errno : ENOENT));
  constexpr size_t kMaxLine = 1 << 20;
  std::deque<std::string> tail;
  std::string line;
  while (std::getline(in, line)) {
    // One overlong line fails the whole call, even if it would not have been in the tail.
    if (line.size() > kMaxLine) return core::Fail("log line longer than 1 MiB");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    tail.push_back(std::move(line));
    // With lines = 2 and input a, b, c, the push of c drops a and leaves b, c. Zero or a negative
    // number keeps the whole file.
    if (lines > 0 && tail.size() > static_cast<size_t>(lines)) tail.pop_front();
  }
  return std::vector<std::string>(tail.begin(), tail.end());
}

core::Result<std::string> Manager::Build() {
  core::SubprocessOptions opts;
  opts.argv = {"bash", "build.sh"};
  opts.env = BuildEnv();
  opts.stdout_mode = core::OutputMode::Capture;
  // Merges error messages into the captured output, in the order they were written.
  opts.stderr_mode = core::OutputMode::Stdout;
  auto p = core::Subprocess::Start(std::move(opts));
  if (!p) return std::unexpected(p.error());
  // Has no deadline, so the caller is blocked until the build script ends.
  auto st = (*p)->Wait(core::Context::Background());
  std::string out = (*p)->TakeStdout().text;
  if (!st) return std::unexpected(st.error());
  if (auto err = st->Err(); !err) return std::unexpected(err.error());
  return out;
}

// ---- unified launcher ----

bool Manager::IsUnifiedRunning() {
  if (selfIsUnified) return true;
  int pid = ReadPID("launcher");
  if (pid > 0 && prober->isAlive(pid)) return true;
  return !findUnifiedPIDs().empty();
}

// Unlike IsUnifiedRunning, this records a PID found by the search in the PID file, so the next
// call need not search.
int Manager::UnifiedPID() {
  if (selfIsUnified) return static_cast<int>(::getpid());
  int pid = ReadPID("launcher");
  if (pid > 0 && prober->isAlive(pid)) return pid;
  auto pids = findUnifiedPIDs();
  if (pids.empty()) return 0;
  (void)writePIDFile(PidPath("launcher"), pids.front());
  return pids.front();
}

// ---- agents inside this launcher ----

void Manager::RegisterUnifiedAgent(const std::string& id, core::CancelFunc cancel) {
  // Held until the observer has returned, so notifications arrive in the order of the changes.
  // unifiedMu_ is released before that, so the observer can call reading methods such as
  // IsUnifiedAgentRunning.
  std::lock_guard observing(observerMu_);
  bool added;
  {
    std::unique_lock lock(unifiedMu_);
    // True only for a new id. Registering an id again replaces its cancel function and restarts
    // its uptime without notifying the observer.
    added = unifiedCancels_.insert_or_assign(id, std::move(cancel)).second;
    startedAt_[id] = std::chrono::steady_clock::now();
  }
  if (added && observer_) observer_(id, true);
}

void Manager::UnregisterUnifiedAgent(const std::string& id) {
  std::lock_guard observing(observerMu_);
  bool removed;
  {
    std::unique_lock lock(unifiedMu_);
    // Removing an unknown id is harmless and silent, so an agent that unregisters after
    // StopUnifiedAgent causes no second notification.
    removed = unifiedCancels_.erase(id) > 0;
    startedAt_.erase(id);
  }
  if (removed && observer_) observer_(id, false);
}

void Manager::SetUnifiedObserver(UnifiedObserver observer) {
  // Waits for a notification in progress, so the old observer is not replaced while it runs.
  // Agents already registered are not reported to the new one.
  std::lock_guard observing(observerMu_);
  observer_ = std::move(observer);
}

// An empty error clears the record. Registering an agent does not clear it, so an old failure
// shows again once the agent stops.
void Manager::SetUnifiedAgentFailure(const std::string& id, const std::string& error) {
  std::unique_lock lock(unifiedMu_);
  if (error.empty()) {
    unifiedFailures_.erase(id);
  } else {
    unifiedFailures_[id] = error;
  }
}

core::Status Manager::StopUnifiedAgent(const std::string& id) {
  core::CancelFunc cancel;
  {
    std::shared_lock lock(unifiedMu_);
    auto it = unifiedCancels_.find(id);
    if (it == unifiedCancels_.end()) {
      return core::Fail(fmt::format("agent {} is not registered in unified mode (not running)",
                                    core::Quote(id)));
    }
    // Copied so that it can be called without the lock; UnregisterUnifiedAgent takes unifiedMu_
    // exclusively and would deadlock if the shared lock were still held.
    cancel = it->second;
  }
  if (cancel) cancel();
  UnregisterUnifiedAgent(id);
  return core::Ok();
}

bool Manager::IsUnifiedAgentRunning(const std::string& id) const {
  std::shared_lock lock(unifiedMu_);
  return unifiedCancels_.count(id) > 0;
}

// Measured on the steady clock, so setting the system time does not distort it. An unregistered id
// gives 0.
int64_t Manager::UptimeSeconds(const std::string& id) const {
  std::shared_lock lock(unifiedMu_);
  auto it = startedAt_.find(id);
  if (it == startedAt_.end()) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                          it->second)
      .count();
}

// ---- configuration edit ----

core::Status Manager::ToggleEnabled(const std::string& id, bool enabled) {
  auto agents = Scan();
  if (!agents) return std::unexpected(agents.error());
  const AgentInfo* found = nullptr;
  for (const auto& a : *agents) {
    if (a.ID == id) {
      found = &a;
      break;
    }
  }
  if (!found) return core::Fail(fmt::format("agent {} not found", core::Quote(id)));
  auto text = readWhole(found->ConfigPath);
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text->find('\n', start);
    if (nl == std::string::npos) {
      // Keeps the piece after the last newline, even if empty: "a\nb\n" becomes a, b and "", and
      // the join below restores the final newline.
      lines.push_back(text->substr(start));
      break;
    }
    lines.push_back(text->substr(start, nl - start));
    start = nl + 1;
  }
  for (auto& line : lines) {
    if (trim(line).rfind("enabled:", 0) == 0) {
      size_t indent = 0;
      while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t')) ++indent;
      // The indentation is kept because YAML nesting depends on it. Whatever followed the old
      // value on the line, such as a comment, is dropped.
      line = line.substr(0, indent) + "enabled: " + (enabled ? "true" : "false");
      break;
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  // Replace the file in one step so a crash never leaves half a configuration behind.
  std::string tmp = found->ConfigPath + ".tmp-toggle";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    if (!o) return core::Fail(fmt::format("open {}: {}", tmp, std::strerror(errno)));
    o << out;
    // Flushed explicitly because a full disk may show only when the buffer is written, and that
    // must be noticed before the rename.
    if (!o.flush()) return core::Fail(fmt::format("write {}: {}", tmp, std::strerror(errno)));
  }
  std::error_code ec;
  struct stat st {};
  // The new file would otherwise get default permissions; the mask strips the file type bits from
  // st_mode.
  if (::stat(found->ConfigPath.c_str(), &st) == 0) ::chmod(tmp.c_str(), st.st_mode & 07777);
  fs::rename(tmp, found->ConfigPath, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return core::Fail(fmt::format("write {}: {}", found->ConfigPath, ec.message()));
  }
  return core::Ok();
}

}  // namespace shell::process
