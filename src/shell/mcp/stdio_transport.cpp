#include "shell/mcp/stdio_transport.h"

#include <signal.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/subprocess.h"
#include "core/task_group.h"

namespace shell::mcp {

namespace {

class StdioTransport : public Transport {
 public:
  StdioTransport(StdioOptions o, core::Logger log) : opts_(std::move(o)), log_(std::move(log)) {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    readCtx_ = ctx;
    cancelRead_ = cancel;
  }
  ~StdioTransport() override { (void)Close(); }

  core::Status Start(const core::Context&, MessageFunc onMessage, ClosedFunc onClosed) override {
    core::SubprocessOptions so;
    so.argv.push_back(opts_.command);
    so.argv.insert(so.argv.end(), opts_.args.begin(), opts_.args.end());
    so.env_overrides = opts_.env;
    so.stdin_mode = core::StdinMode::Pipe;
    so.stdout_mode = core::OutputMode::Pipe;
    so.stderr_mode = core::OutputMode::Pipe;
    so.group = core::ProcessGroup::NewGroup;
    so.kill_grace = opts_.killGrace;
    so.kill_group_on_exit = true;
    so.wait_delay = std::chrono::milliseconds(200);
    auto child = core::Subprocess::Start(std::move(so));
    if (!child) return core::Fail(child.error());
    child_ = std::move(*child);
    onMessage_ = std::move(onMessage);
    onClosed_ = std::move(onClosed);
    readers_.Go([this] { readStdout(); });
    readers_.Go([this] { readStderr(); });
    return core::Ok();
  }

  core::Status Send(const core::Context& ctx, const std::string& message) override {
    if (closed_.load()) return core::Fail("mcp stdio: connection closed", core::ErrorKind::Unavailable);
    std::string line = message;
    line += '\n';
    auto st = child_->WriteStdin(ctx, line);
    if (!st) return core::Wrap("mcp stdio: send", st.error());
    return core::Ok();
  }

  core::Status Close() override {
    std::lock_guard lock(closeMu_);
    if (!child_ || closeDone_) return core::Ok();
    closeDone_ = true;
    closed_.store(true);
    auto st = endChild();
    cancelRead_();
    readers_.Wait();
    if (!st) return core::Wrap("mcp stdio: wait", st.error());
    return core::Ok();
  }

  std::string Kind() const override { return "stdio"; }

 private:
  void readStdout() {
    std::optional<core::Error> reason;
    while (true) {
      auto line = child_->ReadLine(readCtx_, core::Subprocess::Stream::Stdout, opts_.maxLineBytes);
      if (!line) {
        reason = core::Error::Wrap("mcp stdio: read", line.error());
        // The stream can no longer be read in step: end the server.
        (void)child_->Kill(SIGKILL);
        break;
      }
      if (!line->has_value()) {
        reason = core::Error("mcp stdio: server closed its output", core::ErrorKind::Unavailable);
        break;
      }
      if ((*line)->empty()) continue;
      onMessage_(**line);
    }
    closed_.store(true);
    onClosed_(*reason);
    // A server that went away is reaped now rather than when the agent stops: there is no
    // reconnection, so nothing else would. Close, when it runs already, does it itself.
    std::unique_lock lock(closeMu_, std::try_to_lock);
    if (lock.owns_lock() && !closeDone_) (void)endChild();
  }

  // Closes the server's input and reaps it. A well-behaved server exits when its input ends;
  // one that does not gets SIGTERM, then SIGKILL (Wait does both when its context ends).
  // Called with closeMu_ held.
  core::Result<core::ExitStatus> endChild() {
    if (exit_) return *exit_;
    child_->CloseStdin();
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), opts_.exitWait);
    auto st = child_->Wait(ctx);
    cancel();
    exit_ = st;
    return st;
  }

  // Logs the server's standard error line by line. A line over the limit is skipped, not
  // fatal: the pipe must keep being drained, or a server that writes much there blocks.
  void readStderr() {
    std::string line;
    bool skipping = false;  // inside a line over the limit
    size_t skipped = 0;
    while (true) {
      auto chunk = child_->ReadSome(readCtx_, core::Subprocess::Stream::Stderr, 64 << 10);
      if (!chunk || !chunk->has_value()) break;
      std::string_view rest = **chunk;
      while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view piece = rest.substr(0, nl);
        if (skipping) {
          skipped += piece.size();
        } else if (line.size() + piece.size() > opts_.maxStderrLineBytes) {
          skipping = true;
          skipped = line.size() + piece.size();
          line.clear();
        } else {
          line.append(piece);
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
        if (skipping) {
          log_.Debug("mcp server stderr line too long, skipped", {{"bytes", skipped}});
          skipping = false;
        } else {
          logStderr(line);
        }
        line.clear();
      }
    }
    if (!skipping && !line.empty()) logStderr(line);
  }

  void logStderr(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    log_.Debug("mcp server stderr", {{"line", line}});
  }

  StdioOptions opts_;
  core::Logger log_;
  std::unique_ptr<core::Subprocess> child_;
  MessageFunc onMessage_;
  ClosedFunc onClosed_;
  core::Context readCtx_ = core::Context::Background();
  core::CancelFunc cancelRead_;
  std::atomic<bool> closed_{false};
  std::mutex closeMu_;
  bool closeDone_ = false;
  std::optional<core::Result<core::ExitStatus>> exit_;  // once reaped
  core::TaskGroup readers_;
};

}  // namespace

std::unique_ptr<Transport> NewStdioTransport(StdioOptions options, core::Logger log) {
  return std::make_unique<StdioTransport>(std::move(options), std::move(log));
}

}  // namespace shell::mcp
