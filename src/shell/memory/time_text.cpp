/*
 * Turns time points into the database's text form and back. FormatTime writes one fixed UTC
 * layout, while ParseTime walks the text from left to right with the small readers above it, which
 * share a position and move it past what they accept. Whatever the input's offset, the result is
 * an instant in UTC.
 */
#include "shell/memory/time_text.h"

#include <cctype>

#include <fmt/format.h>

#include "core/format.h"

namespace shell::memory {

namespace {

using std::chrono::system_clock;

// Reads exactly n digits at pos.
bool readDigits(std::string_view s, size_t& pos, size_t n, int& out) {
  // On failure neither pos nor out changes.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  pos += n;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  pos++;
  return true;
}

// "+hhmm", "+hh:mm", "-..." at pos; the offset in minutes east of UTC.
bool readOffset(std::string_view s, size_t& pos, int& minutes) {
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
  int sign = s[pos] == '-' ? -1 : 1;
  pos++;
  int hh = 0, mm = 0;
  if (!readDigits(s, pos, 2, hh)) return false;
  if (pos < s.size() && s[pos] == ':') pos++;
  if (!readDigits(s, pos, 2, mm)) return false;
  if (hh > 23 || mm > 59) return false;
  // "-0330" gives -1 * (3 * 60 + 30) = -210.
  minutes = sign * (hh * 60 + mm);
  return true;
}

}  // namespace

std::string FormatTime(system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // floor, not a truncating cast, keeps times before 1970 right: one nanosecond before the epoch
  // is day -1 with 23:59:59.999999999 left over, not day 0 with a negative rest.
  auto days = floor<std::chrono::days>(ns);
  year_month_day ymd{sys_days(days)};
  auto rest = ns - days;
  hh_mm_ss<nanoseconds> hms(rest);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}",
                                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  int64_t frac = hms.subseconds().count();
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    // 120000000 ns becomes ".12". Since frac is not zero, a digit other than 0 is always found.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += " +0000 UTC";
  return out;
}

core::Result<system_clock::time_point> ParseTime(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return core::Fail(fmt::format("parse time {}: unknown format", core::Quote(s))); };
  size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!readDigits(s, pos, 4, y) || !expect(s, pos, '-') || !readDigits(s, pos, 2, mo) ||
      !expect(s, pos, '-') || !readDigits(s, pos, 2, d)) {
    return bad();
  }
  if (pos >= s.size() || (s[pos] != ' ' && s[pos] != 'T')) return bad();
  pos++;
  if (!readDigits(s, pos, 2, h) || !expect(s, pos, ':') || !readDigits(s, pos, 2, mi) ||
      !expect(s, pos, ':') || !readDigits(s, pos, 2, sec)) {
    return bad();
  }
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t n = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // Digits after the ninth are read but dropped, as they are finer than a nanosecond.
      if (n < 9) frac = frac * 10 + (s[pos] - '0');
      n++;
      pos++;
    }
    if (n == 0) return bad();
    // Scales a short fraction to nanoseconds: ".5" has n = 1, so 5 gains eight zeros and becomes
    // 500000000.
    for (size_t i = n; i < 9; i++) frac *= 10;
  }
  // Stays 0 when the text ends here, so a time without a zone is taken as UTC.
  int offsetMin = 0;
  if (pos < s.size()) {
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
      pos++;
    } else {
      if (s[pos] == ' ') pos++;  // Go's String form: " +0000 UTC"
      if (!readOffset(s, pos, offsetMin)) return bad();
      if (pos < s.size()) {
        // A zone abbreviation after the offset carries nothing the offset does not say.
        if (s[pos] != ' ' || pos + 1 == s.size()) return bad();
        for (size_t i = pos + 1; i < s.size(); i++) {
          if (!std::isalnum(static_cast<unsigned char>(s[i])) && s[i] != '+' && s[i] != '-') {
            return bad();
          }
        }
      }
    }
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() rejects dates such as 2025-02-30. Second 60 is let through for leap seconds and rolls
  // over into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  // The offset is east of UTC, so it is subtracted: 10:00 at +02:00 is 08:00 UTC.
  auto tp = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(frac) -
            minutes(offsetMin);
  return time_point_cast<system_clock::duration>(tp);
}

}  // namespace shell::memory
