/*
 * Finds the log files of one agent by name and answers two questions: which plain file of the
 * newest day changed last, and what the latest records are. parseName sorts out the names,
 * listLogFiles collects those it accepts, and both public functions work from that one listing.
 * CurrentLogFile then asks the file system for modification times, while TailLogs reads contents
 * through readLogFile in the order dayFiles sets. Files may vanish between listing and use, so one
 * that fails then is skipped.
 */
#include "shell/logger/log_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <tuple>

#include <fmt/format.h>

#include "shell/logger/day_logs.h"
#include "shell/logger/fs_util.h"

namespace shell::logger {
namespace {

// One file of an agent's log directory, told from its name.
struct LogFile {
  std::chrono::year_month_day date;
  int suffix = 0;  // continuation number, 0 for the day's first file
  bool gz = false;
  std::string name;
};

// "YYYY-MM-DD[.N].jsonl[.gz]"; anything else is not a log file of ours.
std::optional<LogFile> parseName(std::string_view name) {
  LogFile f;
  f.name = std::string(name);
  if (name.ends_with(".gz")) {
    f.gz = true;
    name.remove_suffix(3);
  }
  if (!name.ends_with(".jsonl")) return std::nullopt;
  name.remove_suffix(6);
  // substr stops at the end of the text, so a short name reaches parseDay with the wrong length
  // and is refused; past this point the name has at least ten characters.
  auto day = parseDay(name.substr(0, 10));
  if (!day) return std::nullopt;
  f.date = *day;
  std::string_view rest = name.substr(10);
  if (rest.empty()) return f;
  if (rest.size() < 2 || rest[0] != '.') return std::nullopt;
  rest.remove_prefix(1);
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), f.suffix);
  // The whole rest must be a positive number: ".2" gives 2, while ".0", ".2x" and ".x" are
  // refused.
  if (ec != std::errc() || end != rest.data() + rest.size() || f.suffix <= 0) return std::nullopt;
  return f;
}

core::Result<std::vector<LogFile>> listLogFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return core::Wrap(fmt::format("read dir {}", dir), osError("open", dir, errno));
  }
  std::vector<LogFile> files;
  while (dirent* e = ::readdir(d)) {
    if (auto f = parseName(e->d_name)) files.push_back(std::move(*f));
  }
  ::closedir(d);
  return files;
}

// The day's files in writing order; a file being compressed counts once, as its plain form.
std::vector<std::string> dayFiles(const std::string& dir, std::vector<LogFile> files,
                                  std::chrono::year_month_day date) {
  std::erase_if(files, [&](const LogFile& f) { return f.date != date; });
  std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
    // The suffix compares as a number, so 2 comes before 10, and false before true puts a plain
    // file ahead of its .gz twin.
    return std::tie(a.suffix, a.gz) < std::tie(b.suffix, b.gz);
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < files.size(); ++i) {
    // Keeps the first of two files with the same suffix; reading both would give the same records
    // twice.
    if (i > 0 && files[i].suffix == files[i - 1].suffix) continue;
    out.push_back(dir + "/" + files[i].name);
  }
  return out;
}

}  // namespace

std::optional<std::string> CurrentLogFile(std::string_view baseDir, std::string_view agentID) {
  std::string dir = joinPath(baseDir, agentID);
  auto files = listLogFiles(dir);
  if (!files) return std::nullopt;
  std::erase_if(*files, [](const LogFile& f) { return f.gz; });
  if (files->empty()) return std::nullopt;
  auto latest = std::max_element(files->begin(), files->end(), [](const auto& a, const auto& b) {
                  return a.date < b.date;
                })->date;
  // After a restart the writer may append to an earlier continuation file of the day than
  // the highest one, so the file changed last is the one being written.
  std::optional<std::tuple<int64_t, int, std::string>> best;
  for (const auto& f : *files) {
    if (f.date != latest) continue;
    std::string path = dir + "/" + f.name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    // Whole nanoseconds, so that writes within one second still compare.
    int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    std::tuple<int64_t, int, std::string> key{mtime, f.suffix, path};
    // Tuples compare from the left: mtime first, then the suffix, then the path.
    if (!best || key > *best) best = std::move(key);
  }
  if (!best) return std::nullopt;
  return std::get<2>(*best);
}

core::Result<std::vector<std::string>> TailLogs(std::string_view baseDir,
                                                std::string_view agentID,
                                                std::chrono::system_clock::time_point now,
                                                size_t n) {
  std::string dir = joinPath(baseDir, agentID);
  auto files = listLogFiles(dir);
  if (!files) return std::unexpected(files.error());
  auto today = std::chrono::floor<std::chrono::days>(now);
  std::vector<std::string> lines;
  // Today is read first, and the day before only when today holds fewer than n lines; its lines go
  // in front, so the result runs from oldest to newest. With n = 100, 60 lines today and 500
  // yesterday, all 560 are gathered and the cut below leaves yesterday's last 40 and today's 60.
  for (auto day : {today, today - std::chrono::days(1)}) {
    std::vector<std::string> dayLines;
    for (const auto& path : dayFiles(dir, *files, std::chrono::year_month_day{day})) {
      auto got = readLogFile(path);
      if (!got) continue;  // as ReadDayLogs: an unreadable file is left out
      dayLines.insert(dayLines.end(), std::make_move_iterator(got->begin()),
                      std::make_move_iterator(got->end()));
    }
    lines.insert(lines.begin(), std::make_move_iterator(dayLines.begin()),
                 std::make_move_iterator(dayLines.end()));
    if (lines.size() >= n) break;
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<ptrdiff_t>(n));
  return lines;
}

}  // namespace shell::logger
