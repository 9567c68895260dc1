/*
 * Turns log calls into single text or JSON lines and writes them to a sink. Logger::Log takes its
 * own handler or the process default, asks Enabled, and only then stamps the time and calls
 * Handle. The handler renders the record into a per-thread buffer, redacts the whole line and
 * passes it to the LogSink in one call. With builds a new handler whose attributes are already
 * rendered, so existing handlers stay unchanged and can be shared between loggers and threads. The
 * default handler can be replaced at run time and is guarded by defaultMu; the sinks defined here
 * do their own locking.
 */
#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "core/format.h"
#include "core/json_string.h"
#include "core/redact.h"

namespace core {

// Only ASCII letters are folded, so the result does not depend on the locale. Blanks are not
// trimmed: "WARN" is accepted, " warn" is not. The error quotes the text as given, not the lowered
// copy.
Result<LogLevel> ParseLogLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "info") return LogLevel::Info;
  if (lower == "warn") return LogLevel::Warn;
  if (lower == "error") return LogLevel::Error;
  return Fail(fmt::format("unknown log level {}", Quote(text)), ErrorKind::InvalidArgument);
}

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "INFO";
}

// ---- LogValue ----

LogValue::LogValue(std::chrono::system_clock::time_point t) : v_(FormatRFC3339Nano(t)) {}

// Goes by the position of each alternative in the variant, so reordering or inserting one there
// means renumbering these cases. Two alternatives each stand for String and List: one that owns
// its data and one that refers to the caller's.
LogValue::Kind LogValue::kind() const {
  switch (v_.index()) {
    case 0:
    case 1: return Kind::String;
    case 2: return Kind::Int;
    case 3: return Kind::Uint;
    case 4: return Kind::Float;
    case 5: return Kind::Bool;
    case 6: return Kind::Duration;
    default: return Kind::List;
  }
}

// The view points either into this value or at the text it was made from, so it must not outlive
// them. On a value of another kind std::get throws std::bad_variant_access; check kind() first.
std::string_view LogValue::AsString() const {
  if (auto* sv = std::get_if<std::string_view>(&v_)) return *sv;
  return std::get<std::string>(v_);
}

// A borrowed list is held as a pointer, so the caller's vector has to live until the value has
// been rendered.
const std::vector<std::string>& LogValue::AsList() const {
  if (auto* p = std::get_if<const std::vector<std::string>*>(&v_)) return **p;
  return std::get<std::vector<std::string>>(v_);
}

namespace {

// ---- rendering helpers ----

template <class T>
void appendInt(std::string& out, T v) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest round-trip digits; JSON uses plain notation except below 1e-6 and from 1e21,
// as Go's encoding/json does, and writes exponents like "1e-7" and "1e+21".
void appendJSONFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    // JSON has no such numbers; keep the line valid and the value readable.
    out.append(std::isnan(f) ? "\"NaN\"" : (f > 0 ? "\"+Inf\"" : "\"-Inf\""));
    return;
  }
  double a = std::fabs(f);
  // Zero is kept out of the exponent form explicitly, since it is below 1e-6 too.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  size_t len = static_cast<size_t>(r.ptr - buf);
  // to_chars writes at least two exponent digits, so "1e-07" has its padding zero overwritten by
  // the 7 and becomes "1e-7". "1e-10" has no zero there and stays. Positive exponents start at 21
  // and never carry padding.
  if (sci && len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
    buf[len - 2] = buf[len - 1];
    len--;
  }
  out.append(buf, len);
}

// Go's strconv 'g' with the shortest precision: exponent form when the exponent is below
// -4 or at least 6 ("1e+06", "1.5e-05"), plain otherwise.
void appendTextFloat(std::string& out, double f) {
  if (std::isnan(f)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(f)) {
    out.append(f > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[64];
  // The scientific form is made first because it yields the decimal exponent of the rounded
  // shortest digits. 1500000 gives "1.5e+06", exponent 6, and is written so; 150000 gives exponent
  // 5 and is formatted again as plain "150000".
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sciText(buf, static_cast<size_t>(r.ptr - buf));
  int exp = 0;
  auto epos = sciText.find('e');
  // from_chars accepts a leading '-' but not a '+', so a plus sign is stepped over.
  std::from_chars(sciText.data() + epos + (sciText[epos + 1] == '+' ? 2 : 1),
                  sciText.data() + sciText.size(), exp);
  if (f == 0) exp = 0;
  if (exp < -4 || exp >= 6) {
    out.append(sciText);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void appendJSONValue(std::string& out, const LogValue& v) {
  switch (v.kind()) {
    case LogValue::Kind::String: AppendJSONString(out, v.AsString()); break;
    case LogValue::Kind::Int: appendInt(out, v.AsInt()); break;
    case LogValue::Kind::Uint: appendInt(out, v.AsUint()); break;
    case LogValue::Kind::Float: appendJSONFloat(out, v.AsFloat()); break;
    case LogValue::Kind::Bool: out.append(v.AsBool() ? "true" : "false"); break;
    // JSON carries the bare tick count as a number, while the text form below goes through
    // FormatDuration.
    case LogValue::Kind::Duration: appendInt(out, v.AsDuration().count()); break;
    case LogValue::Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, item);
      }
      out.push_back(']');
      break;
    }
  }
}

// The leading comma is part of the field, so rendered fields can be joined end to end and placed
// right after the msg value.
void appendJSONField(std::string& out, const LogField& f) {
  out.push_back(',');
  AppendJSONString(out, f.key);
  out.push_back(':');
  appendJSONValue(out, f.value);
}

// Whether a text value needs quotes in a text line: empty texts, blanks, '=', '"',
// control characters, invalid UTF-8 and non-printable or space runes do.
bool textNeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = p[i];
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      i++;
      continue;
    }
    size_t len = UTF8SequenceLength(p + i, s.size() - i);
    if (len == 0) return true;
    // Quote keeps printable runes as they are and escapes everything else.
    std::string_view rune = s.substr(i, len);
    // A printable rune comes back unchanged between two quote characters, hence len + 2; any
    // escape makes it longer. Runes are tested one at a time so that the loop can stop at the
    // first that needs quoting.
    if (Quote(rune).size() != len + 2) return true;
    i += len;
  }
  return false;
}

void appendTextString(std::string& out, std::string_view s) {
  if (textNeedsQuoting(s)) {
    out.append(Quote(s));
  } else {
    out.append(s);
  }
}

void appendTextValue(std::string& out, const LogValue& v) {
  switch (v.kind()) {
    case LogValue::Kind::String: appendTextString(out, v.AsString()); break;
    case LogValue::Kind::Int: appendInt(out, v.AsInt()); break;
    case LogValue::Kind::Uint: appendInt(out, v.AsUint()); break;
    case LogValue::Kind::Float: appendTextFloat(out, v.AsFloat()); break;
    case LogValue::Kind::Bool: out.append(v.AsBool() ? "true" : "false"); break;
    case LogValue::Kind::Duration: out.append(FormatDuration(v.AsDuration())); break;
    // The list becomes one text first and is then quoted as a whole if it holds a blank or the
    // like, so it stays a single value on the line.
    case LogValue::Kind::List: appendTextString(out, FormatList(v.AsList())); break;
  }
}

void appendTextField(std::string& out, const LogField& f) {
  out.push_back(' ');
  appendTextString(out, f.key);
  out.push_back('=');
  appendTextValue(out, f.value);
}

// RFC 3339 with nanoseconds in local time. The whole-second part (and the zone) changes
// once a second, so it is formatted once per second per thread and reused.
void appendRecordTime(std::string& out, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t sub = ns % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 need moving to the second below: -1 ns
  // gives secs 0 and sub -1, corrected to secs -1 and sub 999999999.
  if (sub < 0) {
    sub += 1'000'000'000;
    secs -= 1;
  }
  thread_local int64_t cachedSecs = INT64_MIN;
  thread_local std::string cached;
  thread_local size_t zonePos = 0;
  if (secs != cachedSecs) {
    cached = FormatRFC3339(std::chrono::system_clock::time_point(std::chrono::seconds(secs)));
    // The search starts at the hour, after the 11 characters of "2026-12-15T", because the hyphens
    // of the date would otherwise be taken for the zone's sign. The fraction is inserted at this
    // position.
    zonePos = cached.find_first_of("Z+-", 11);
    if (zonePos == std::string::npos) zonePos = cached.size();
    cachedSecs = secs;
  }
  out.append(cached, 0, zonePos);
  // The digits are filled from the right and trailing zeros cut: 120000000 becomes ".120000000"
  // and then ".12". A whole second gets no fraction at all, and since sub is not zero here the
  // trimming loop always meets a digit to stop at.
  if (sub != 0) {
    char digits[10];
    digits[0] = '.';
    int64_t v = sub;
    for (int k = 9; k >= 1; k--) {
      digits[k] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    size_t len = 10;
    while (digits[len - 1] == '0') len--;
    out.append(digits, len);
  }
  out.append(cached, zonePos, std::string::npos);
}

// "2026/12/15 11:47:43 " in local time, cached per second.
void appendTextTime(std::string& out, std::chrono::system_clock::time_point t) {
  // Floor, not a truncating cast, so that a time before 1970 also falls in the second that
  // contains it.
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  thread_local int64_t cachedSecs = INT64_MIN;
  thread_local char cached[32];
  thread_local size_t cachedLen = 0;
  if (secs != cachedSecs) {
    time_t tt = static_cast<time_t>(secs);
    struct tm tm {};
    localtime_r(&tt, &tm);
    auto r = fmt::format_to_n(cached, sizeof cached - 1, "{:04}/{:02}/{:02} {:02}:{:02}:{:02} ",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                              tm.tm_min, tm.tm_sec);
    // format_to_n reports the size the full text would have had, which can exceed what it stored;
    // the length is capped to the bytes really written.
    cachedLen = r.size < sizeof cached ? r.size : sizeof cached - 1;
    cachedSecs = secs;
  }
  out.append(cached, cachedLen);
}

// One reusable line buffer per thread, so a record costs no allocation once the buffer
// has grown. A nested record (a sink that logs) gets a buffer of its own.
class LineBuffer {
 public:
  // Only the outermost buffer on a thread takes shared_. If a sink logs while its line is being
  // written, the inner record uses own_, since clearing shared_ would destroy the line still in
  // use. clear() keeps the capacity for reuse.
  LineBuffer() : buf_(depth_++ == 0 ? &shared_ : &own_) { buf_->clear(); }
  ~LineBuffer() {
    if (buf_ == &shared_ && shared_.capacity() > kKeep) {
      shared_.clear();
      shared_.shrink_to_fit();
    }
    // Must mirror the increment in the constructor, or later records on this thread would no
    // longer get the shared buffer.
    depth_--;
  }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  std::string& str() { return *buf_; }

 private:
  // An occasional huge record must not pin its memory for the life of the thread.
  static constexpr size_t kKeep = 64 * 1024;
  static thread_local std::string shared_;
  static thread_local int depth_;
  std::string own_;
  std::string* buf_;
};
thread_local std::string LineBuffer::shared_;
thread_local int LineBuffer::depth_ = 0;

// ---- handlers ----

// A record carries each key once: the first value given for a key stays, and a later
// attribute or field with a key the record already has (time, level, msg, an attribute of
// the logger, an earlier field of the call) is left out. JSON readers keep only one value
// of a repeated key, and which one differs between them.
class KeySet {
 public:
  bool Has(std::string_view key) const {
    // The built-in names count as taken from the start, in text lines as well, although those
    // print the three without keys.
    if (key == "time" || key == "level" || key == "msg") return true;
    return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
  }
  // Adds key; false when the record already has it.
  bool Add(std::string_view key) {
    if (Has(key)) return false;
    keys_.emplace_back(key);
    return true;
  }

 private:
  std::vector<std::string> keys_;
};

// Whether fields[i] is the first field of the call with its key and not a key of the logger.
bool firstOfItsKey(const KeySet& attrKeys, std::span<const LogField> fields, size_t i) {
  // Compares with the earlier fields directly rather than filling a KeySet, which would copy every
  // key for each record. The cost grows with the square of the field count, which suits short
  // lists. For keys a, b, a the third is dropped.
  const std::string& key = fields[i].key;
  if (attrKeys.Has(key)) return false;
  for (size_t j = 0; j < i; ++j) {
    if (fields[j].key == key) return false;
  }
  return true;
}

// Renders records as one JSON object per line. attrs_ holds the logger's attributes already in
// output form, and keys_ has to list exactly those keys, because Handle relies on it to drop
// repeats.
class JSONHandler final : public LogHandler {
 public:
  JSONHandler(std::shared_ptr<LogSink> sink, LogLevel level, std::string attrs, KeySet keys)
      : sink_(std::move(sink)), level_(level), attrs_(std::move(attrs)), keys_(std::move(keys)) {}

  bool Enabled(LogLevel level) const override { return level >= level_; }

  // The order is fixed: time, level, msg, the logger's attributes, then the call's fields.
  // Redaction comes last so that it sees the finished line, attributes included. The status of the
  // write is dropped, so a failing sink does not disturb the code that logs.
  void Handle(const LogRecord& r) const override {
    LineBuffer lb;
    std::string& out = lb.str();
    out.append("{\"time\":\"");
    appendRecordTime(out, r.time);
    out.append("\",\"level\":\"");
    out.append(LogLevelName(r.level));
    out.append("\",\"msg\":");
    AppendJSONString(out, r.msg);
    out.append(attrs_);
    for (size_t i = 0; i < r.fields.size(); ++i) {
      if (firstOfItsKey(keys_, r.fields, i)) appendJSONField(out, r.fields[i]);
    }
    out.append("}\n");
    RedactKnownSecrets(out);  // whatever field a secret was put in by mistake
    (void)sink_->Write(out);
  }

  // Works on copies, so this handler and loggers using it are unaffected. The values are rendered
  // now, which means borrowed texts and lists need not outlive the call. The new handler shares
  // the sink and level.
  std::shared_ptr<const LogHandler> WithAttrs(std::span<const LogField> attrs) const override {
    std::string rendered = attrs_;
    KeySet keys = keys_;
    for (const auto& f : attrs) {
      if (keys.Add(f.key)) appendJSONField(rendered, f);
    }
    return std::make_shared<JSONHandler>(sink_, level_, std::move(rendered), std::move(keys));
  }

 private:
  std::shared_ptr<LogSink> sink_;
  LogLevel level_;
  std::string attrs_;  // ,"key":value of every attribute added by With
  KeySet keys_;        // their keys
};

// The text counterpart of JSONHandler, with the same duplicate rule and the same final redaction.
// Fields are written as " key=value", each bringing its own leading blank, so attrs_ can follow
// the message directly.
class TextHandler final : public LogHandler {
 public:
  TextHandler(std::shared_ptr<LogSink> sink, LogLevel level, std::string attrs, KeySet keys)
      : sink_(std::move(sink)), level_(level), attrs_(std::move(attrs)), keys_(std::move(keys)) {}

  bool Enabled(LogLevel level) const override { return level >= level_; }

  void Handle(const LogRecord& r) const override {
    LineBuffer lb;
    std::string& out = lb.str();
    appendTextTime(out, r.time);
    out.append(LogLevelName(r.level));
    out.push_back(' ');
    out.append(r.msg);
    out.append(attrs_);
    for (size_t i = 0; i < r.fields.size(); ++i) {
      if (firstOfItsKey(keys_, r.fields, i)) appendTextField(out, r.fields[i]);
    }
    out.push_back('\n');
    RedactKnownSecrets(out);
    (void)sink_->Write(out);
  }

  std::shared_ptr<const LogHandler> WithAttrs(std::span<const LogField> attrs) const override {
    std::string rendered = attrs_;
    KeySet keys = keys_;
    for (const auto& f : attrs) {
      if (keys.Add(f.key)) appendTextField(rendered, f);
    }
    return std::make_shared<TextHandler>(sink_, level_, std::move(rendered), std::move(keys));
  }

 private:
  std::shared_ptr<LogSink> sink_;
  LogLevel level_;
  std::string attrs_;
  KeySet keys_;
};

// Reports every level as disabled, so Logger::Log returns before reading the clock. Adding
// attributes gives back the one shared instance, as there is nothing to render them for.
class DiscardHandler final : public LogHandler {
 public:
  bool Enabled(LogLevel) const override { return false; }
  void Handle(const LogRecord&) const override {}
  std::shared_ptr<const LogHandler> WithAttrs(std::span<const LogField>) const override {
    return instance();
  }
  static const std::shared_ptr<const LogHandler>& instance() {
    static const std::shared_ptr<const LogHandler> h = std::make_shared<DiscardHandler>();
    return h;
  }
};

// ---- sinks ----

Error fileErrnoError(std::string_view op, std::string_view path, int err) {
  std::string text = std::strerror(err);
  // Lowers the first letter so the text reads well after the colon: "No such file" becomes "no
  // such file". It is left alone when the second character is not past 'Z', as in "I/O error".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  ErrorKind kind = err == ENOENT ? ErrorKind::NotFound
                   : (err == EACCES || err == EPERM) ? ErrorKind::PermissionDenied
                                                     : ErrorKind::Unknown;
  return Error(fmt::format("{} {}: {}", op, path, text), kind);
}

// Writes each line with as few write calls as the kernel allows, serialised so that lines
// from several threads never interleave.
class FdSink final : public LogSink {
 public:
  FdSink(int fd, bool owned, std::string name) : fd_(fd), owned_(owned), name_(std::move(name)) {}
  ~FdSink() override {
    if (owned_) ::close(fd_);
  }
  Status Write(std::string_view line) override {
    // Held for the whole loop, because a line may take several partial writes and another thread's
    // line must not get between them.
    std::lock_guard lock(mu_);
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        // A signal arrived before anything was written; the rest is simply tried again. Other
        // errors end the call, and the part of the line already written stays in the file.
        if (errno == EINTR) continue;
        return Fail(fileErrnoError("write", name_, errno));
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

 private:
  std::mutex mu_;
  int fd_;
  bool owned_;
  std::string name_;
};

// A function-local static is built on first use, so logging from another file's static initialiser
// finds it ready. The same holds for the slot below, which must be read and replaced only with
// this mutex held.
std::mutex& defaultMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const LogHandler>& defaultHandlerSlot() {
  static std::shared_ptr<const LogHandler> h = NewTextHandler(StderrSink(), LogLevel::Info);
  return h;
}

}  // namespace

std::shared_ptr<LogSink> StdoutSink() {
  // One instance per process, so all users share its mutex and their lines stay whole. The
  // descriptor is not owned and is left open at exit.
  static const std::shared_ptr<LogSink> s = std::make_shared<FdSink>(1, false, "/dev/stdout");
  return s;
}

std::shared_ptr<LogSink> StderrSink() {
  static const std::shared_ptr<LogSink> s = std::make_shared<FdSink>(2, false, "/dev/stderr");
  return s;
}

Result<std::shared_ptr<LogSink>> OpenFileSink(const std::string& path) {
  // O_APPEND puts each write at the current end of the file, even when another process appends to
  // it too; O_CLOEXEC keeps the descriptor out of programs started later.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(fileErrnoError("open", path, errno));
  return std::make_shared<FdSink>(fd, true, path);
}

struct MemoryLogSink::State {
  mutable std::mutex mu;
  std::string text;
};

MemoryLogSink::MemoryLogSink() : s_(std::make_unique<State>()) {}
MemoryLogSink::~MemoryLogSink() = default;

Status MemoryLogSink::Write(std::string_view line) {
  std::lock_guard lock(s_->mu);
  s_->text.append(line);
  return Ok();
}

std::string MemoryLogSink::Text() const {
  std::lock_guard lock(s_->mu);
  return s_->text;
}

std::vector<std::string> MemoryLogSink::Lines() const {
  // Takes a copy through Text(), which locks, and splits it without the lock. "a\n\nb" gives "a",
  // "" and "b"; a final newline adds no empty line.
  std::string text = Text();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.emplace_back(text, start, nl - start);
    start = nl + 1;
  }
  return lines;
}

std::shared_ptr<const LogHandler> NewJSONHandler(std::shared_ptr<LogSink> sink, LogLevel level) {
  return std::make_shared<JSONHandler>(std::move(sink), level, std::string(), KeySet());
}

std::shared_ptr<const LogHandler> NewTextHandler(std::shared_ptr<LogSink> sink, LogLevel level) {
  return std::make_shared<TextHandler>(std::move(sink), level, std::string(), KeySet());
}

// ---- Logger ----

Logger Logger::Default() {
  std::lock_guard lock(defaultMu());
  return Logger(defaultHandlerSlot());
}

void Logger::SetDefault(Logger logger) {
  // Has to come before the lock: resolved() takes the same mutex when the logger has no handler of
  // its own, and std::mutex cannot be locked twice by one thread.
  auto h = logger.resolved();
  std::lock_guard lock(defaultMu());
  defaultHandlerSlot() = std::move(h);
}

Logger Logger::Discard() { return Logger(DiscardHandler::instance()); }

std::shared_ptr<const LogHandler> Logger::resolved() const {
  // A logger without a handler looks the default up at each use, so it follows later calls of
  // SetDefault.
  if (handler_) return handler_;
  std::lock_guard lock(defaultMu());
  return defaultHandlerSlot();
}

Logger Logger::With(std::string_view key, LogValue value) const {
  LogField f{std::string(key), std::move(value)};
  // The span refers to the local f, which is enough because the handlers here render attributes
  // before WithAttrs returns.
  return With(std::span<const LogField>(&f, 1));
}

Logger Logger::With(std::initializer_list<LogField> attrs) const {
  return With(std::span<const LogField>(attrs.begin(), attrs.size()));
}

Logger Logger::With(std::span<const LogField> attrs) const {
  // Returning the logger itself leaves one without a handler still following the default. With
  // attributes, the result is tied to the handler that was current at this moment.
  if (attrs.empty()) return *this;
  return Logger(resolved()->WithAttrs(attrs));
}

bool Logger::Enabled(LogLevel level) const {
  if (handler_) return handler_->Enabled(level);
  return resolved()->Enabled(level);
}

void Logger::Log(LogLevel level, std::string_view msg, std::span<const LogField> fields) const {
  // Keeps the default handler alive until Handle returns, even if another thread replaces it
  // meanwhile. A logger with its own handler uses the plain pointer and avoids both the lock and a
  // reference count change.
  std::shared_ptr<const LogHandler> fallback;
  const LogHandler* h = handler_.get();
  if (!h) {
    fallback = resolved();
    h = fallback.get();
  }
  if (!h->Enabled(level)) return;
  h->Handle(LogRecord{std::chrono::system_clock::now(), level, msg, fields});
}

}  // namespace core
