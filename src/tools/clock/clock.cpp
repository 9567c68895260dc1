#include "tools/clock/clock.h"

#include <ctime>
#include <string>

#include <fmt/format.h>

#include "core/format.h"

namespace tools::clock {

namespace {

// Bounds the output of a user-chosen format ("%c%c%c..." repeated) so a hostile format
// cannot make us allocate without end.
constexpr size_t kMaxFormatted = 4096;

std::string formatLocal(const std::tm& tm, const std::string& format) {
  // strftime returns 0 both for "did not fit" and for an empty result; grow until it fits
  // or the bound is reached.
  for (size_t size = 256; size <= kMaxFormatted; size *= 2) {
    std::string buf(size, '\0');
    size_t n = std::strftime(buf.data(), buf.size(), format.c_str(), &tm);
    if (n > 0) {
      buf.resize(n);
      return buf;
    }
  }
  return "";
}

}  // namespace

Tool NewCurrentTime(NowFunc now) {
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  Def def{
      "current_time",
      "Returns the current date and time in the server's timezone. Use this when you need to "
      "know the current time or date.",
      {{"format", "string",
        "Optional time format in C strftime notation (e.g. '%Y-%m-%d %H:%M'); RFC 3339 is "
        "used when empty.",
        false}}};
  auto exec = [now](const core::Context&, const Args& args) -> Result {
    const auto t = now();
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    std::string format = GetString(args, "format");
    std::string formatted = format.empty() ? core::FormatRFC3339(t) : formatLocal(tm, format);
    std::string zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
    return Result::Ok(fmt::format("Current time: {}\nTimezone: {}", formatted, zone));
  };
  return Tool{std::move(def), std::move(exec)};
}

}  // namespace tools::clock
