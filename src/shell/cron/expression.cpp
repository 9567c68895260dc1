/*
 * Turns a cron line into one 64-bit mask per field and searches those masks for the next firing
 * time. Parse cuts the text at blanks, takes off a zone prefix, expands a descriptor into five
 * fields and sends them through parseField, parseRange and value, where the first error ends the
 * parse. Next walks wall-clock time in the expression's zone, skipping whole months, days and
 * hours that cannot match, and turns a match into an instant through Resolve. An @every expression
 * leaves the masks at zero and is computed by adding its step.
 */
#include "shell/cron/expression.h"

#include <date/date.h>
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>
#include <vector>

#include "core/format.h"

namespace shell::cron {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Range of values a field accepts. A max of 7 also serves as the mark of the weekday field, which
// parseRange and parseField test for, so no other field may have that maximum.
struct Bounds {
  int min, max;
  const std::array<std::string_view, 13>* names;  // index = value; may be null
};

// The blank first entry makes the index equal the month number.
constexpr std::array<std::string_view, 13> kMonths = {"",    "jan", "feb", "mar", "apr",
                                                      "may", "jun", "jul", "aug", "sep",
                                                      "oct", "nov", "dec"};
// Padded with blanks to the length of kMonths so that one pointer type fits both; value() passes
// over blanks.
constexpr std::array<std::string_view, 13> kDays = {"sun", "mon", "tue", "wed", "thu",
                                                    "fri", "sat", "",    "",    "",
                                                    "",    "",    ""};

constexpr Bounds kMinute{0, 59, nullptr};
constexpr Bounds kHour{0, 23, nullptr};
constexpr Bounds kDom{1, 31, nullptr};
constexpr Bounds kMonth{1, 12, &kMonths};
// 7 is Sunday as well, as most crons read it.
constexpr Bounds kDow{0, 7, &kDays};

// Keeps empty parts: "1,,2" gives three, and the empty one is then refused by value().
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads a name or a whole number; the field's limits are checked by parseRange, since the step
// goes through here too. Names must match whole but in either case, so "MON" gives 1 for weekdays
// while "monday" falls through to the number parse and fails.
core::Result<int> value(std::string_view text, const Bounds& b) {
  if (b.names) {
    std::string l = lower(text);
    for (size_t i = 0; i < b.names->size(); ++i) {
      if (!(*b.names)[i].empty() && (*b.names)[i] == l) return static_cast<int>(i);
    }
  }
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it can't use, so the end is compared to refuse "5x".
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return core::Fail(fmt::format("failed to parse int from {}", text),
                      core::ErrorKind::InvalidArgument);
  }
  if (v < 0) {
    return core::Fail(fmt::format("negative number ({}) not allowed: {}", v, text),
                      core::ErrorKind::InvalidArgument);
  }
  return v;
}

// One range of a list: "*", "?", "a", "a-b", each optionally with "/step".
core::Result<uint64_t> parseRange(std::string_view expr, const Bounds& b) {
  auto stepParts = split(expr, '/');
  if (stepParts.size() > 2) {
    return core::Fail(fmt::format("too many slashes: {}", expr), core::ErrorKind::InvalidArgument);
  }
  auto lowHigh = split(stepParts[0], '-');
  if (lowHigh.size() > 2) {
    return core::Fail(fmt::format("too many hyphens: {}", expr), core::ErrorKind::InvalidArgument);
  }
  int start = 0, end = 0;
  bool star = lowHigh[0] == "*" || lowHigh[0] == "?";
  if (star) {
    if (lowHigh.size() > 1) {
      return core::Fail(fmt::format("too many hyphens: {}", expr),
                        core::ErrorKind::InvalidArgument);
    }
    start = b.min;
    end = b.max == 7 ? 6 : b.max;  // "*" in the weekday field is 0-6
  } else {
    auto s = value(lowHigh[0], b);
    if (!s) return std::unexpected(s.error());
    start = end = *s;
    if (lowHigh.size() == 2) {
      auto e = value(lowHigh[1], b);
      if (!e) return std::unexpected(e.error());
      end = *e;
    }
  }
  int step = 1;
  if (stepParts.size() == 2) {
    // Without names, "mon" is no valid step; value() does not look at the zero limits.
    auto st = value(stepParts[1], Bounds{0, 0, nullptr});
    if (!st) return std::unexpected(st.error());
    step = *st;
    if (step <= 0) {
      return core::Fail(fmt::format("step of range should be a positive number: {}", expr),
                        core::ErrorKind::InvalidArgument);
    }
    // "a/n" means a to the end of the field.
    if (!star && lowHigh.size() == 1) end = b.max == 7 ? 6 : b.max;
  }
  if (start < b.min) {
    return core::Fail(fmt::format("beginning of range ({}) below minimum ({}): {}", start, b.min,
                                  expr),
                      core::ErrorKind::InvalidArgument);
  }
  if (end > b.max) {
    return core::Fail(fmt::format("end of range ({}) above maximum ({}): {}", end, b.max, expr),
                      core::ErrorKind::InvalidArgument);
  }
  // Ranges do not wrap: "fri-mon" is 5 to 1 and refused, while "fri-7" reaches Sunday.
  if (start > end) {
    return core::Fail(fmt::format("beginning of range ({}) beyond end of range ({}): {}", start,
                                  end, expr),
                      core::ErrorKind::InvalidArgument);
  }
  // "10-30/10" sets bits 10, 20 and 30. The largest maximum, 59, fits the 64 bits.
  uint64_t bits = 0;
  for (int v = start; v <= end; v += step) bits |= uint64_t{1} << v;
  return bits;
}

core::Result<uint64_t> parseField(std::string_view field, const Bounds& b) {
  uint64_t bits = 0;
  for (std::string_view part : split(field, ',')) {
    auto r = parseRange(part, b);
    if (!r) return std::unexpected(r.error());
    bits |= *r;
  }
  // Sunday given as 7 moves to bit 0, the one dayMatches tests: "5-7" becomes bits 0, 5 and 6.
  if (b.max == 7 && (bits & (uint64_t{1} << 7))) bits = (bits | 1) & ~(uint64_t{1} << 7);
  return bits;
}

bool has(uint64_t bits, unsigned v) { return (bits >> v) & 1; }

}  // namespace

core::Result<Expression> Expression::Parse(std::string_view spec,
                                           std::shared_ptr<const Zone> local) {
  Expression e;
  e.zone_ = local ? std::move(local) : LocalZone();
  auto trimmed = fields(spec);
  if (trimmed.empty()) return core::Fail("empty spec string", core::ErrorKind::InvalidArgument);

  std::string_view first = trimmed[0];
  for (std::string_view prefix : {std::string_view("CRON_TZ="), std::string_view("TZ=")}) {
    if (first.starts_with(prefix)) {
      std::string_view name = first.substr(prefix.size());
      auto zone = LoadZone(name);
      if (!zone) return core::Wrap(fmt::format("provided bad location {}", name), zone.error());
      e.zone_ = *zone;
      trimmed.erase(trimmed.begin());
      break;
    }
  }
  // A prefix with nothing behind it leaves no fields, and trimmed[0] below needs one.
  if (trimmed.empty()) return core::Fail("empty spec string", core::ErrorKind::InvalidArgument);

  std::string_view five[5];
  if (trimmed[0].starts_with("@")) {
    std::string d = lower(trimmed[0]);
    if (d == "@every") {
      if (trimmed.size() != 2) {
        return core::Fail(fmt::format("@every takes one duration: {}", spec),
                          core::ErrorKind::InvalidArgument);
      }
      auto dur = core::ParseDuration(trimmed[1]);
      if (!dur) {
        return core::Wrap(fmt::format("failed to parse duration {}", trimmed[1]), dur.error());
      }
      if (*dur <= core::Duration::zero()) {
        return core::Fail(fmt::format("@every needs a positive duration: {}", trimmed[1]),
                          core::ErrorKind::InvalidArgument);
      }
      // The masks stay zero here, so Next must test every_ before it searches.
      e.every_ = *dur;
      return e;
    }
    if (trimmed.size() != 1) {
      return core::Fail(fmt::format("unrecognized descriptor: {}", spec),
                        core::ErrorKind::InvalidArgument);
    }
    static const std::pair<std::string_view, std::array<std::string_view, 5>> kDescriptors[] = {
        {"@yearly", {"0", "0", "1", "1", "*"}},  {"@annually", {"0", "0", "1", "1", "*"}},
        {"@monthly", {"0", "0", "1", "*", "*"}}, {"@weekly", {"0", "0", "*", "*", "0"}},
        {"@daily", {"0", "0", "*", "*", "*"}},   {"@midnight", {"0", "0", "*", "*", "*"}},
        {"@hourly", {"0", "*", "*", "*", "*"}},
    };
    bool found = false;
    for (const auto& [name, f] : kDescriptors) {
      if (name == d) {
        for (int i = 0; i < 5; ++i) five[i] = f[i];
        found = true;
      }
    }
    if (!found) {
      return core::Fail(fmt::format("unrecognized descriptor: {}", trimmed[0]),
                        core::ErrorKind::InvalidArgument);
    }
  } else {
    if (trimmed.size() != 5) {
      return core::Fail(fmt::format("expected exactly 5 fields, found {}: {}", trimmed.size(),
                                    spec),
                        core::ErrorKind::InvalidArgument);
    }
    for (int i = 0; i < 5; ++i) five[i] = trimmed[i];
  }

  const Bounds* bounds[5] = {&kMinute, &kHour, &kDom, &kMonth, &kDow};
  // Same order as five and bounds; the three arrays are read by one index.
  uint64_t* out[5] = {&e.minute_, &e.hour_, &e.dom_, &e.month_, &e.dow_};
  for (int i = 0; i < 5; ++i) {
    auto bits = parseField(five[i], *bounds[i]);
    if (!bits) return std::unexpected(bits.error());
    *out[i] = *bits;
  }
  e.domStar_ = five[2].starts_with("*") || five[2].starts_with("?");
  e.dowStar_ = five[4].starts_with("*") || five[4].starts_with("?");
  return e;
}

bool Expression::dayMatches(int year, unsigned month, unsigned day) const {
  bool domOK = has(dom_, day);
  // c_encoding counts from Sunday as 0, matching the bits of dow_.
  date::weekday wd{date::sys_days(date::year(year) / date::month(month) / date::day(day))};
  bool dowOK = has(dow_, wd.c_encoding());
  // Both fields restricted: either may match. One of them "*": both must.
  if (domStar_ || dowStar_) return domOK && dowOK;
  // "0 0 13 * fri" fires on the 13th of a month and also on Fridays.
  return domOK || dowOK;
}

std::optional<TimePoint> Expression::Next(TimePoint after) const {
  if (every_) {
    // Whole seconds, at least one.
    auto step = std::max<core::Duration>(std::chrono::floor<seconds>(*every_), seconds(1));
    // Counted from the given time, with no fixed grid: 90s after 10:00:00.7 gives 10:01:30, and
    // 1500ms steps by 1 s.
    return std::chrono::floor<seconds>(after) + step;
  }
  return nextField(after);
}

std::optional<TimePoint> Expression::nextField(TimePoint afterTP) const {
  // Dropping the fraction loses nothing: a whole second greater than the floor is also greater
  // than afterTP.
  const Seconds after = std::chrono::floor<seconds>(afterTP);
  // Wall-clock minutes from the one after `after`'s own.
  WallSeconds w = std::chrono::floor<minutes>(zone_->ToWall(after)) + minutes(1);
  // Ends the search for dates that do not come: started in 2024, it gives up on reaching 2030.
  const date::year limit =
      date::year_month_day(date::sys_days(std::chrono::floor<date::days>(w))).year() +
      date::years(5);

  for (;;) {
    const date::sys_days day{std::chrono::floor<date::days>(w)};
    const date::year_month_day ymd(day);
    if (ymd.year() > limit) return std::nullopt;
    const unsigned mon = static_cast<unsigned>(ymd.month());
    if (!has(month_, mon)) {
      // First of the next month at 00:00, so no day or hour of it is missed; December carries into
      // the next year.
      w = (date::sys_days((ymd.year() / ymd.month() / 1) + date::months(1))).time_since_epoch();
      continue;
    }
    if (!dayMatches(static_cast<int>(ymd.year()), mon, static_cast<unsigned>(ymd.day()))) {
      w = (day + date::days(1)).time_since_epoch();
      continue;
    }
    const auto inDay = w - day.time_since_epoch();
    const auto h = std::chrono::floor<std::chrono::hours>(inDay);
    if (!has(hour_, static_cast<unsigned>(h.count()))) {
      // From hour 23 this lands on the next day's midnight, which is why the loop starts over with
      // the month and day tests.
      w = day.time_since_epoch() + h + std::chrono::hours(1);
      continue;
    }
    const auto m = std::chrono::floor<minutes>(inDay - h);
    if (!has(minute_, static_cast<unsigned>(m.count()))) {
      w += minutes(1);
      continue;
    }

    // A matching wall-clock minute: where is it on the time line?
    WallResolution r = Resolve(*zone_, w);
    // For a skipped 02:30, first is the instant of the jump. Asked again from that instant, the
    // search begins after the gap, so an entry with several times inside the gap fires once for
    // them.
    if (r.first > after) return TimePoint(r.first);
    // The earlier occurrence of a repeated time has passed: it fired then, not again.
    w += minutes(1);
  }
}

}  // namespace shell::cron
