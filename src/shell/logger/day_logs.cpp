/*
 * Reads an agent's log records back for one calendar day and turns the dates in file names into
 * calendar values. ReadDayLogs gathers the directory's names that match the day, sorts them and
 * hands each to readLogFile, which picks the plain or the zlib reader from the name. Both readers
 * push raw chunks through a LineSplitter that appends to the caller's vector, and finish must
 * follow the last chunk so that an unterminated final line is kept. A directory that cannot be
 * opened is an error, while a file that fails is dropped with all its lines.
 */
#include "shell/logger/day_logs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "shell/logger/fs_util.h"

namespace shell::logger {

namespace {

// A line of this length or more makes the whole file unreadable.
constexpr size_t kMaxLine = 1024 * 1024;
constexpr size_t kReadChunk = 64 * 1024;

// The length test comes first because substr would throw on the position that wraps round when s
// is shorter than suffix.
bool pathEndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Zero-padded to match the file names: 4 March 2025 gives "2025-03-04".
std::string formatDay(std::chrono::year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

// Splits a byte stream into lines: drops a trailing '\r' from each line, leaves empty lines
// out and fails once a line reaches kMaxLine bytes.
class LineSplitter {
 public:
  explicit LineSplitter(std::vector<std::string>& out) : out_(out) {}

  // A line may span chunks: "a\nb" then "c\n" emits "a", keeps "b" pending and then emits "bc".
  // After false the pending line is overlong and the caller must stop reading.
  bool feed(std::string_view data) {
    while (!data.empty()) {
      auto nl = data.find('\n');
      if (nl == std::string_view::npos) {
        pending_.append(data);
        // Checked without a newline too, so a file with none stops growing the buffer within one
        // chunk of the limit.
        return pending_.size() < kMaxLine;
      }
      pending_.append(data.substr(0, nl));
      if (pending_.size() >= kMaxLine) return false;
      emit();
      data.remove_prefix(nl + 1);
    }
    return true;
  }

  void finish() { emit(); }

 private:
  void emit() {
    // The '\r' goes before the emptiness test, so a bare "\r\n" counts as an empty line.
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    if (!pending_.empty()) out_.push_back(std::move(pending_));
    // A moved-from string has an unspecified value, so it is reset before the next line.
    pending_.clear();
  }

  std::vector<std::string>& out_;
  std::string pending_;
};

core::Status readPlain(const std::string& path, LineSplitter& lines) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(osError("open", path, errno));
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kReadChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      return core::Fail(osError("read", path, err));
    }
    if (n == 0) break;
    if (!lines.feed(std::string_view(buf.get(), static_cast<size_t>(n)))) {
      ::close(fd);
      return core::Fail(fmt::format("read {}: line too long", path));
    }
  }
  ::close(fd);
  return core::Ok();
}

core::Status readGzip(const std::string& path, LineSplitter& lines) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(osError("open", path, errno));
  // On success gz owns fd and gzclose closes both; on failure fd is still ours to close.
  gzFile gz = gzdopen(fd, "rb");
  if (gz == nullptr) {
    ::close(fd);
    return core::Fail(fmt::format("gzip {}: cannot open", path));
  }
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  core::Status result = core::Ok();
  for (;;) {
    int n = gzread(gz, buf.get(), static_cast<unsigned>(kReadChunk));
    int errnum = Z_OK;
    // Asked even when bytes came back: a gzip stream cut short can deliver data together with
    // Z_BUF_ERROR, and such a file fails as a whole.
    const char* msg = gzerror(gz, &errnum);
    if (n < 0 || (errnum != Z_OK && errnum != Z_STREAM_END)) {
      result = core::Fail(fmt::format("gzip {}: {}", path, msg ? msg : "read error"));
      break;
    }
    // gzread passes data that is not gzip through unchanged; such a file is not ours.
    if (gzdirect(gz)) {
      result = core::Fail(fmt::format("gzip {}: invalid header", path));
      break;
    }
    if (n == 0) break;
    if (!lines.feed(std::string_view(buf.get(), static_cast<size_t>(n)))) {
      result = core::Fail(fmt::format("read {}: line too long", path));
      break;
    }
  }
  gzclose(gz);
  return result;
}

}  // namespace

core::Result<std::vector<std::string>> readLogFile(const std::string& path) {
  std::vector<std::string> out;
  LineSplitter lines(out);
  auto s = pathEndsWith(path, ".gz") ? readGzip(path, lines) : readPlain(path, lines);
  if (!s) return core::Fail(s.error());
  lines.finish();
  return out;
}

core::Result<std::vector<std::string>> ReadDayLogs(std::string_view baseDir,
                                                   std::string_view agentID,
                                                   std::chrono::year_month_day date) {
  std::string dir = joinPath(baseDir, agentID);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return core::Wrap(fmt::format("read dir {}", dir), osError("open", dir, errno));
  }
  std::string prefix = formatDay(date);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    if (!pathEndsWith(name, ".jsonl") && !pathEndsWith(name, ".jsonl.gz")) continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  // readdir promises no order. Byte-wise, '1' sorts before 'j', so ".1.jsonl" precedes ".jsonl" of
  // the same day, and ".10" precedes ".2".
  std::sort(names.begin(), names.end());

  std::vector<std::string> records;
  for (const auto& name : names) {
    auto lines = readLogFile(dir + "/" + name);
    if (!lines) continue;  // an unreadable file is left out, the others still count
    records.insert(records.end(), std::make_move_iterator(lines->begin()),
                   std::make_move_iterator(lines->end()));
  }
  return records;
}

core::Result<std::vector<std::string>> ReadDayLogs(std::string_view baseDir,
                                                   std::string_view agentID,
                                                   std::chrono::system_clock::time_point t,
                                                   bool utc) {
  if (utc) {
    // floor rounds towards the past, so times before 1970 fall on their own day as well.
    return ReadDayLogs(baseDir, agentID,
                       std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(t)});
  }
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  // tm counts years from 1900 and months from 0: March 2025 is tm_year 125 and tm_mon 2.
  std::chrono::year_month_day day{std::chrono::year(tm.tm_year + 1900),
                                  std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                  std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
  return ReadDayLogs(baseDir, agentID, day);
}

std::optional<std::chrono::year_month_day> parseDay(std::string_view s) {
  // The length test guards the fixed indexes used here and below.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto num = [&](size_t pos, size_t len, int& v) {
    v = 0;
    for (size_t i = pos; i < pos + len; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, m, d;
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // Digits alone are not enough: "2025-02-30" gives three numbers but no date.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::optional<std::chrono::year_month_day> parseDateFromFilename(std::string_view name) {
  if (pathEndsWith(name, ".gz")) name.remove_suffix(3);
  if (pathEndsWith(name, ".jsonl")) name.remove_suffix(6);
  // "2025-03-04.2.jsonl.gz" is down to "2025-03-04.2" here, and the part before the last dot is
  // the date. A day's first file has no dot left and goes to the parse below.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
    if (auto d = parseDay(name.substr(0, dot))) return d;
  }
  return parseDay(name);
}

}  // namespace shell::logger
