/*
 * Filters audit events, appends them to a file and hands them to a background task that posts them
 * to a room. Emit does its file write and the queueing under mu_, while the task in RoomQueue
 * takes texts from the queue and calls the sender. Close first marks the writer closed under the
 * same lock, then drains the queue and closes the file, so an Emit either finishes before that or
 * does nothing.
 */
#include "shell/audit/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/channel.h"
#include "core/signal.h"
#include "core/task_group.h"

namespace shell::audit {

namespace {

core::Error errnoError(int err) { return core::Error(std::strerror(err)); }

// mkdir -p with mode 0755 for every missing level.
core::Status makeDirs(const std::filesystem::path& dir) {
  // For "a/b" this makes "a", then "a/b". EEXIST is also reported for a plain file, so the check
  // after the loop decides whether the path really is a directory.
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return core::Fail(fmt::format("mkdir {}: {}", cur.string(), std::strerror(errno)));
    }
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return core::Fail(fmt::format("mkdir {}: not a directory", dir.string()));
  }
  return core::Ok();
}

}  // namespace

struct Writer::RoomQueue {
  RoomQueue(size_t capacity, MatrixSender send, std::string room)
      : queue(std::max<size_t>(capacity, 1)), send(std::move(send)), room(std::move(room)) {
    auto [c, cancelFn] = core::WithCancel(core::Context::Background());
    ctx = c;
    cancel = cancelFn;
    // Ends when the queue is closed and empty or when ctx is cancelled; only then is drained
    // closed, which flushRoomQueue waits for.
    tasks.Go([this] {
      while (auto text = queue.Recv(ctx)) this->send(ctx, this->room, *text);
      drained.Close();
    });
  }
  // Cancels before waiting, so a post still under way is told to give up instead of being waited
  // out.
  ~RoomQueue() {
    queue.Close();
    cancel();
    tasks.Wait();
  }

  core::Channel<std::string> queue;
  MatrixSender send;
  std::string room;
  core::Context ctx = core::Context::Background();
  core::CancelFunc cancel;
  core::Signal drained;  // closed when the posting task has ended
  std::atomic<uint64_t> dropped{0};
  core::TaskGroup tasks;  // last: joined first
};

core::Result<std::unique_ptr<Writer>> Writer::New(const config::AuditCfg& cfg,
                                                  MatrixSender sender, core::Logger logger,
                                                  size_t roomQueueCapacity) {
  std::unique_ptr<Writer> w(new Writer());
  w->cfg_ = cfg;
  w->sender_ = std::move(sender);
  w->logger_ = logger.With("component", "audit");
  w->include_.insert(cfg.include.begin(), cfg.include.end());

  if (!cfg.log_file.empty()) {
    std::filesystem::path dir = std::filesystem::path(cfg.log_file).parent_path();
    if (!dir.empty()) {
      if (auto st = makeDirs(dir); !st) {
        return core::Wrap(fmt::format("create audit log dir {}", dir.string()), st.error());
      }
    }
    int fd = ::open(cfg.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      return core::Wrap(fmt::format("open audit log {}", cfg.log_file), errnoError(errno));
    }
    w->fd_ = fd;
  }
  if (w->sender_ && !cfg.log_to_room.empty()) {
    // Comes after the file is open, so a failed open returns without having started a task.
    w->room_ = std::make_unique<RoomQueue>(roomQueueCapacity, w->sender_, cfg.log_to_room);
  }
  return w;
}

Writer::~Writer() { (void)Close(); }

void Writer::Emit(Event event) {
  if (!include_.empty() && !include_.contains(event.EventType)) return;
  if (event.Time == std::chrono::system_clock::time_point{}) {
    event.Time = std::chrono::system_clock::now();
  }

  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (fd_ >= 0) {
      std::string line = EncodeJSON(event);
      line.push_back('\n');
      // O_APPEND puts the whole line at the end; a short write (full disk) continues where
      // it stopped so that a line is never cut in the middle by us.
      const char* p = line.data();
      size_t left = line.size();
      while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
          if (errno == EINTR) continue;
          logger_.Error("audit_write_error", {{"err", errnoError(errno)}});
          break;
        }
        // If 100 bytes are due and 60 get written, the next round writes the remaining 40.
        p += n;
        left -= static_cast<size_t>(n);
      }
    }
    // Queued under the lock, so nothing is queued once Close has begun.
    if (room_ && !room_->queue.TrySend(RoomText(event))) {
      uint64_t dropped = ++room_->dropped;
      logger_.Warn("audit room queue full, event not posted",
                   {{"event_type", event.EventType}, {"dropped", dropped}});
    }
  }
}

void Writer::flushRoomQueue() {
  if (!room_) return;
  room_->queue.Close();  // the task posts what is queued, then ends
  if (!room_->drained.WaitFor(kRoomFlushLimit)) {
    // Time is up: cancel the running post and wait for the task to end, so that nothing else takes
    // from the queue while the leftovers are counted. The interrupted post is not in that count.
    room_->cancel();
    room_->tasks.Wait();
    size_t left = 0;
    while (room_->queue.TryRecv()) ++left;
    logger_.Warn("audit room posts dropped at stop", {{"dropped", left}});
  }
  room_->tasks.Wait();
}

core::Status Writer::Close() {
  int fd = -1;
  {
    // The descriptor is taken over under the lock, but the flush runs outside it: an Emit arriving
    // meanwhile returns at once instead of waiting for the room. A second Close, such as the
    // destructor's, finds closed_ set and does nothing.
    std::lock_guard lock(mu_);
    if (closed_) return core::Ok();
    closed_ = true;
    fd = fd_;
    fd_ = -1;
  }
  flushRoomQueue();
  if (fd >= 0 && ::close(fd) != 0) return core::Wrap("close audit log", errnoError(errno));
  return core::Ok();
}

}  // namespace shell::audit
