#include "shell/audit/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace shell::audit {

namespace {

core::Error errnoError(int err) { return core::Error(std::strerror(err)); }

// mkdir -p with mode 0755 for every missing level.
core::Status makeDirs(const std::filesystem::path& dir) {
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

core::Result<std::unique_ptr<Writer>> Writer::New(const config::AuditCfg& cfg,
                                                  MatrixSender sender, core::Logger logger) {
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
        p += n;
        left -= static_cast<size_t>(n);
      }
    }
  }

  if (sender_ && !cfg_.log_to_room.empty()) sender_(cfg_.log_to_room, RoomText(event));
}

core::Status Writer::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return core::Ok();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return core::Wrap("close audit log", errnoError(errno));
  return core::Ok();
}

}  // namespace shell::audit
