// Structured logging: a cheap Logger value over a shared handler that renders records as
// JSON lines or plain text lines and hands each line to a sink in one write.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.h"

namespace core {

// The zero value is Info, so a default-initialised level means "info".
enum class LogLevel : int8_t { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "debug", "info", "warn", "error", in any case.
Result<LogLevel> ParseLogLevel(std::string_view text);
// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LogLevelName(LogLevel level);

// One attribute value. Strings and lists passed as lvalues are referenced, not copied, so
// a LogValue must not outlive the call it is built for (the usual `{{"k", v}}` use);
// temporaries (rvalue strings, lists, errors) are moved into the value.
class LogValue {
 public:
  enum class Kind : uint8_t { String, Int, Uint, Float, Bool, Duration, List };

  LogValue() : v_(std::string_view()) {}
  LogValue(const char* s) : v_(s ? std::string_view(s) : std::string_view()) {}
  LogValue(std::string_view s) : v_(s) {}
  LogValue(const std::string& s) : v_(std::string_view(s)) {}
  LogValue(std::string&& s) : v_(std::move(s)) {}
  LogValue(bool b) : v_(b) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  LogValue(T n) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(n);
    } else {
      v_ = static_cast<uint64_t>(n);
    }
  }
  template <class T>
    requires std::is_floating_point_v<T>
  LogValue(T f) : v_(static_cast<double>(f)) {}
  template <class Rep, class Period>
  LogValue(std::chrono::duration<Rep, Period> d)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  LogValue(const Error& e) : v_(std::string_view(e.Message())) {}
  LogValue(Error&& e) : v_(std::string(e.Message())) {}
  LogValue(const std::vector<std::string>& list) : v_(&list) {}
  LogValue(std::vector<std::string>&& list) : v_(std::move(list)) {}
  // Written as an RFC 3339 text with fraction digits.
  LogValue(std::chrono::system_clock::time_point t);

  Kind kind() const;
  // Valid for the kind reported by kind().
  std::string_view AsString() const;
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  bool AsBool() const { return std::get<bool>(v_); }
  std::chrono::nanoseconds AsDuration() const { return std::get<std::chrono::nanoseconds>(v_); }
  const std::vector<std::string>& AsList() const;

 private:
  std::variant<std::string_view, std::string, int64_t, uint64_t, double, bool,
               std::chrono::nanoseconds, const std::vector<std::string>*,
               std::vector<std::string>>
      v_;
};

struct LogField {
  std::string key;
  LogValue value;
};

struct LogRecord {
  std::chrono::system_clock::time_point time;
  LogLevel level = LogLevel::Info;
  std::string_view msg;
  std::span<const LogField> fields;
};

// Where rendered lines go. Write receives one whole line (newline included) per record.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual Status Write(std::string_view line) = 0;
};

// Process-wide sinks for the standard streams (one write per line, serialised).
std::shared_ptr<LogSink> StdoutSink();
std::shared_ptr<LogSink> StderrSink();
// A file opened for appending (created with mode 0644).
Result<std::shared_ptr<LogSink>> OpenFileSink(const std::string& path);

// Keeps every line in memory; handy for checking what a component logged.
class MemoryLogSink : public LogSink {
 public:
  MemoryLogSink();
  ~MemoryLogSink() override;
  Status Write(std::string_view line) override;
  // The lines written so far, without their trailing newline.
  std::vector<std::string> Lines() const;
  std::string Text() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Renders and emits records. Handlers are immutable once built; WithAttrs returns a new
// handler that writes the given attributes after `msg` on every record.
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual bool Enabled(LogLevel level) const = 0;
  // Write failures are dropped: logging never fails the caller.
  virtual void Handle(const LogRecord& record) const = 0;
  virtual std::shared_ptr<const LogHandler> WithAttrs(std::span<const LogField> attrs) const = 0;
};

// One JSON object per line: time, level, msg, attributes in the order added, then the
// call's fields in call order.
std::shared_ptr<const LogHandler> NewJSONHandler(std::shared_ptr<LogSink> sink,
                                                 LogLevel level = LogLevel::Info);
// "2026/12/15 11:47:43 INFO agent starting agent_id=x rooms=3" in local time.
std::shared_ptr<const LogHandler> NewTextHandler(std::shared_ptr<LogSink> sink,
                                                 LogLevel level = LogLevel::Info);

// A cheap value: copies share the handler. A default-constructed Logger writes through the
// process-wide default (whatever it is at the time of the call).
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<const LogHandler> handler) : handler_(std::move(handler)) {}

  static Logger Default();
  static void SetDefault(Logger logger);
  static Logger Discard();
  static Logger JSON(std::shared_ptr<LogSink> sink, LogLevel level = LogLevel::Info) {
    return Logger(NewJSONHandler(std::move(sink), level));
  }
  static Logger Text(std::shared_ptr<LogSink> sink, LogLevel level = LogLevel::Info) {
    return Logger(NewTextHandler(std::move(sink), level));
  }

  Logger With(std::string_view key, LogValue value) const;
  Logger With(std::initializer_list<LogField> attrs) const;
  Logger With(std::span<const LogField> attrs) const;

  bool Enabled(LogLevel level) const;
  void Log(LogLevel level, std::string_view msg, std::span<const LogField> fields) const;
  void Debug(std::string_view msg, std::initializer_list<LogField> fields = {}) const {
    Log(LogLevel::Debug, msg, std::span<const LogField>(fields.begin(), fields.size()));
  }
  void Info(std::string_view msg, std::initializer_list<LogField> fields = {}) const {
    Log(LogLevel::Info, msg, std::span<const LogField>(fields.begin(), fields.size()));
  }
  void Warn(std::string_view msg, std::initializer_list<LogField> fields = {}) const {
    Log(LogLevel::Warn, msg, std::span<const LogField>(fields.begin(), fields.size()));
  }
  void Error(std::string_view msg, std::initializer_list<LogField> fields = {}) const {
    Log(LogLevel::Error, msg, std::span<const LogField>(fields.begin(), fields.size()));
  }

  const std::shared_ptr<const LogHandler>& Handler() const { return handler_; }

 private:
  std::shared_ptr<const LogHandler> resolved() const;
  std::shared_ptr<const LogHandler> handler_;
};

}  // namespace core
