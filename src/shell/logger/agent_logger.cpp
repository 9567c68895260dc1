/*
 * Builds an agent's logger together with whatever has to be shut down later. For file logging, one
 * shared writer goes to both the logger and Resources, whose chore deletes outdated files from the
 * writer's directory and then schedules itself again. The returned cleanup function holds
 * Resources, tying the sweep's lifetime to it.
 */
#include "shell/logger/agent_logger.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "core/chores.h"
#include "shell/logger/daily_rotating_writer.h"
#include "shell/logger/day_logs.h"
#include "shell/logger/fs_util.h"

namespace shell::logger {

namespace {

constexpr std::string_view kStdout = "stdout";

bool nameEndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The sweep and the writer of one logger. The sweep is a chore on the shared background
// threads (a fleet would otherwise keep one sleeping thread per agent for it): it runs at
// once, then every interval. Stopping is idempotent; destruction stops the sweep too, so a
// dropped cleanup function never leaves it scheduled.
class Resources {
 public:
  Resources(std::shared_ptr<DailyRotatingWriter> writer, int maxAgeDays,
            std::chrono::nanoseconds interval)
      : writer_(std::move(writer)),
        sweep_([this, dir = writer_->Dir(), maxAgeDays, interval] {
          sweepOldFiles(dir, maxAgeDays, std::chrono::system_clock::now());
          sweep_.ScheduleAt(core::Chore::Clock::now() +
                            std::chrono::duration_cast<core::Chore::Clock::duration>(interval));
        }) {
    // Started from the constructor body, once all members exist, because the chore's own function
    // uses sweep_ to set its next run.
    sweep_.Schedule();
  }
  ~Resources() { sweep_.Cancel(); }

  void cleanup() {
    sweep_.Cancel();
    // The sweep is cancelled before the writer is closed, and call_once keeps a repeated cleanup
    // from closing it again.
    std::call_once(closed_, [&] { (void)writer_->Close(); });
  }

 private:
  // Must stay declared before sweep_: members are initialised in declaration order, and the
  // initialiser of sweep_ reads writer_->Dir().
  std::shared_ptr<DailyRotatingWriter> writer_;
  std::once_flag closed_;
  core::Chore sweep_;
};

}  // namespace

void sweepOldFiles(const std::string& dir, int maxAgeDays,
                   std::chrono::system_clock::time_point now) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  auto cutoff = now - std::chrono::days(maxAgeDays);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!nameEndsWith(name, ".jsonl") && !nameEndsWith(name, ".jsonl.gz")) continue;
    auto date = parseDateFromFilename(name);
    if (!date) continue;
    // A file's date counts as midnight UTC. With now at 10 March 15:00 and 7 days, the cutoff is 3
    // March 15:00, so the file of 3 March is deleted and that of 4 March stays.
    if (std::chrono::sys_days(*date) >= cutoff) continue;
    std::string path = dir + "/" + std::string(name);
    struct stat st {};
    // lstat does not follow symbolic links, so a link to a directory is not taken for a directory,
    // and unlink removes the link, not its target.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    ::unlink(path.c_str());
  }
  ::closedir(d);
}

core::Result<AgentLogger> NewAgentLogger(LoggerConfig cfg) {
  if (cfg.BaseDir == kStdout) {
    auto logger = core::Logger::JSON(core::StdoutSink(), cfg.Level).With("agent_id", cfg.AgentID);
    // The empty cleanup lets callers invoke it without checking which kind of logger they got.
    return AgentLogger{std::move(logger), [] {}};
  }
  if (cfg.BaseDir.empty()) cfg.BaseDir = "logs";
  if (cfg.MaxSizeMB <= 0) cfg.MaxSizeMB = 50;
  if (cfg.MaxAgeDays <= 0) cfg.MaxAgeDays = 7;
  if (cfg.CleanupInterval <= std::chrono::nanoseconds::zero()) {
    cfg.CleanupInterval = std::chrono::hours(24);
  }
  auto writer = NewDailyRotatingWriter(cfg.BaseDir, cfg.AgentID, cfg.MaxSizeMB, cfg.Compress);
  if (!writer) return core::Fail(writer.error());
  auto logger = core::Logger::JSON(*writer, cfg.Level).With("agent_id", cfg.AgentID);
  auto res = std::make_shared<Resources>(*writer, cfg.MaxAgeDays, cfg.CleanupInterval);
  return AgentLogger{std::move(logger), [res] { res->cleanup(); }};
}

}  // namespace shell::logger
