/*
 * Converts strings, durations and times to text and parses durations and times back, mostly in the
 * notation of Go. Quote decodes UTF-8 rune by rune and escapes what isPrint refuses; the two
 * parsers use it to show rejected input in their InvalidArgument errors. FormatDuration and
 * formatTime share fraction() for decimals without trailing zeros. The functions keep no state
 * between calls, though local times depend on the process's time zone.
 */
#include "core/format.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <ctime>

namespace core {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length, or -1 and 1
// for an invalid byte (as Go does).
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  int32_t r;
  // Smallest rune that needs this length. It exposes overlong forms: C0 80 decodes to 0, below
  // 0x80, and is refused.
  int32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; k++) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    // Each continuation byte adds six bits: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
    r = (r << 6) | (b & 0x3F);
  }
  // Besides overlong forms, refuses values past the end of Unicode and the UTF-16 surrogates.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, n};
}

// Go's unicode.IsPrint for the runes that matter in practice: controls, separators other
// than the ASCII space, format characters, private use and non-characters are not printable.
bool isPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xA0 || r == 0xAD || r == 0x1680 || r == 0x180E) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  // The mask ignores the plane, so the last two code points of each plane match, such as 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE0000) return false;
  return true;
}

// Formats v / 10^prec with trailing zeros (and a bare point) dropped: 1500,3 -> "1.5".
std::string fraction(uint64_t v, int prec, uint64_t& intPart) {
  // The whole part leaves through intPart and only the fraction is returned, with its point: 1500
  // with prec 3 sets intPart to 1 and returns ".5".
  uint64_t div = 1;
  for (int i = 0; i < prec; i++) div *= 10;
  intPart = v / div;
  uint64_t frac = v % div;
  if (frac == 0) return "";
  // Padding to prec digits keeps the leading zeros: 1050 with prec 3 leaves 50, written "050" and
  // trimmed to ".05".
  std::string digits = fmt::format("{:0{}}", frac, prec);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string zone(long offsetSeconds, bool utc) {
  if (utc || offsetSeconds == 0) return "Z";
  char sign = offsetSeconds < 0 ? '-' : '+';
  // Splits the magnitude, so that the sign appears once: -19800 becomes "-05:30".
  long a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
}

std::string formatTime(std::chrono::system_clock::time_point t, bool utc, bool nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t sub = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 can leave a negative remainder: -0.25 s
  // gives secs 0 and sub -250000000, corrected to -1 and 750000000.
  if (sub < 0) {
    sub += 1'000'000'000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos && sub != 0) {
    // Required by fraction() but not used: sub is below one second, so the whole part is 0.
    uint64_t ip;
    out += fraction(static_cast<uint64_t>(sub), 9, ip);
  }
  out += zone(utc ? 0 : tm.tm_gmtoff, utc);
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    // Escapes just this one byte and decodes afresh from the next, so valid text after a broken
    // sequence survives.
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += fmt::format("\\x{:02x}", r);
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", r);
          } else {
            out += fmt::format("\\U{:08x}", r);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Work on the magnitude as unsigned so the most negative value does not overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  uint64_t ip;
  // Below one second a single unit is used, the largest that keeps the whole part at least 1:
  // 1500000 ns is "1.5ms".
  if (u < 1'000'000'000ULL) {
    std::string frac;
    const char* unit;
    if (u < 1'000ULL) {
      ip = u;
      unit = "ns";
    } else if (u < 1'000'000ULL) {
      frac = fraction(u, 3, ip);
      unit = "µs";
    } else {
      frac = fraction(u, 6, ip);
      unit = "ms";
    }
    out = fmt::format("{}{}{}", ip, frac, unit);
  } else {
    std::string frac = fraction(u, 9, ip);  // ip = whole seconds
    uint64_t secs = ip % 60;
    uint64_t mins = (ip / 60) % 60;
    uint64_t hours = ip / 3600;
    // Units below the largest one are written even when zero: 3600 s is "1h0m0s", and 5400.5 s is
    // "1h30m0.5s".
    if (hours > 0) {
      out = fmt::format("{}h{}m{}{}s", hours, mins, secs, frac);
    } else if (mins > 0) {
      out = fmt::format("{}m{}{}s", mins, secs, frac);
    } else {
      out = fmt::format("{}{}s", secs, frac);
    }
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(text), ErrorKind::InvalidArgument); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return invalid();
  // Total in nanoseconds, as an unsigned magnitude checked against int64 range.
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX) + 1;  // allows the most negative
  uint64_t total = 0;
  // Each pass takes one number with its unit and adds it to total: "1h30m" is 3600 s plus 1800 s.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    bool overflow = false;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // Tested before the multiplication: up to this bound, whole * 10 + 9 still fits. The scan
      // goes on to the last digit and the flag is checked afterwards.
      if (whole > (UINT64_MAX - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    bool pre = i > 0;
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      i++;
      size_t start = i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
        // Skips the scale step as well, so frac / scale keeps its value.
        if (frac > (UINT64_MAX - 9) / 10) continue;  // extra digits cannot matter
        frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
      post = i > start;
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    if (overflow) return invalid();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) {
      return Fail("time: missing unit in duration " + Quote(text), ErrorKind::InvalidArgument);
    }
    uint64_t mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "µs" || unit == "μs") {
      // Accepts both the micro sign (U+00B5) and the Greek letter mu (U+03BC), which look alike.
      mult = 1'000;
    } else if (unit == "ms") {
      mult = 1'000'000;
    } else if (unit == "s") {
      mult = 1'000'000'000ULL;
    } else if (unit == "m") {
      mult = 60'000'000'000ULL;
    } else if (unit == "h") {
      mult = 3'600'000'000'000ULL;
    } else {
      return Fail("time: unknown unit " + Quote(unit) + " in duration " + Quote(text),
                  ErrorKind::InvalidArgument);
    }
    // Dividing the limit avoids the overflow that multiplying first could cause.
    if (whole > kMax / mult) return invalid();
    uint64_t v = whole * mult;
    // For "1.5s" frac is 5 and scale 10, so this adds 5 * (1e9 / 10) = 500000000. Parts of a
    // nanosecond are cut off.
    if (frac > 0) v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(mult) / scale));
    // v is compared first, so kMax - v cannot wrap around.
    if (v > kMax || total > kMax - v) return invalid();
    total += v;
    s.remove_prefix(u);
  }
  // A magnitude of 2^63 fits int64 only as a negative value.
  if (!neg && total > static_cast<uint64_t>(INT64_MAX)) return invalid();
  // Negates while unsigned, where wrapping is defined, so 2^63 becomes INT64_MIN.
  int64_t ns = neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return Duration(ns);
}

// Items are joined with spaces and not quoted, so {"a b", "c"} gives "[a b c]"; an empty list
// gives "[]".
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, bool utc) {
  return formatTime(t, utc, true);
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t, bool utc) {
  return formatTime(t, utc, false);
}

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Fail("parsing time " + Quote(s) + " as RFC 3339", ErrorKind::InvalidArgument);
  };
  // Reads exactly len digits at pos; a sign, a space or the end of the text makes it fail.
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // 20 is the shortest valid form, 19 characters up to the seconds plus "Z"; checking it first
  // keeps the fixed indexes below in range.
  if (s.size() < 20 || !num(0, 4, Y) || s[4] != '-' || !num(5, 2, M) || s[7] != '-' ||
      !num(8, 2, D) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, m) || s[16] != ':' || !num(17, 2, sec)) {
    return bad();
  }
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    int digits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // Digits after the ninth are consumed but dropped, as they are finer than a nanosecond.
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        digits++;
      }
    }
    if (i == start) return bad();
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and becomes 500000000.
    for (; digits < 9; digits++) nanos *= 10;
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) {
      return bad();
    }
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  struct tm tm {};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC whatever the local zone is. The offset says how far the written
  // time is ahead, so it is subtracted: 12:00+02:00 is 10:00 UTC.
  time_t secs = timegm(&tm) - offset;
  // The cast is needed where the system clock ticks more coarsely than nanoseconds.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}


std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the '&' of an inserted entity is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace core
