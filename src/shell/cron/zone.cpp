/*
 * Gives UTC offsets from the C library for the local zone and from the date library for named
 * ones, and maps a wall-clock time back to instants. Resolve needs no transition table: it tries
 * the offsets found a day to either side and asks the zone whether they hold at the resulting
 * instants.
 */
#include "shell/cron/zone.h"

#include <time.h>

#include <date/tz.h>
#include <fmt/format.h>

#include <exception>

namespace shell::cron {
namespace {

using std::chrono::seconds;

class LibcLocal final : public Zone {
 public:
  seconds OffsetAt(Seconds t) const override {
    time_t tt = static_cast<time_t>(t.time_since_epoch().count());
    struct tm tm {};
    // A time localtime_r cannot convert is treated as UTC.
    if (!localtime_r(&tt, &tm)) return seconds(0);
    return seconds(tm.tm_gmtoff);
  }
  std::string Name() const override { return "Local"; }
};

class TzZone final : public Zone {
 public:
  explicit TzZone(const date::time_zone* tz) : tz_(tz) {}
  seconds OffsetAt(Seconds t) const override { return tz_->get_info(t).offset; }
  std::string Name() const override { return std::string(tz_->name()); }

 private:
  const date::time_zone* tz_;
};

}  // namespace

std::shared_ptr<const Zone> LocalZone() {
  static const auto local = std::make_shared<const LibcLocal>();
  return local;
}

core::Result<std::shared_ptr<const Zone>> LoadZone(std::string_view name) {
  if (name.empty()) return core::Fail("empty time zone name");
  try {
    // locate_zone reports an unknown name by throwing; the catch turns that into a NotFound error.
    return std::shared_ptr<const Zone>(std::make_shared<TzZone>(date::locate_zone(name)));
  } catch (const std::exception& e) {
    return core::Fail(fmt::format("unknown time zone {}: {}", name, e.what()),
                      core::ErrorKind::NotFound);
  }
}

WallResolution Resolve(const Zone& zone, WallSeconds w) {
  const Seconds asUTC{w};
  const seconds before = zone.OffsetAt(asUTC - std::chrono::days(1));
  const seconds after = zone.OffsetAt(asUTC + std::chrono::days(1));
  const Seconds tBefore = asUTC - before;
  const Seconds tAfter = asUTC - after;
  // Say the offset goes from +1 h to +2 h at 01:00 UTC. Wall time 02:30 gives 01:30 and 00:30 UTC,
  // and neither holds, so it was skipped. In the reverse change 00:30 and 01:30 both hold: it came
  // twice.
  const bool beforeHolds = zone.OffsetAt(tBefore) == before;
  const bool afterHolds = zone.OffsetAt(tAfter) == after;

  WallResolution r;
  if (before == after || (beforeHolds && !afterHolds)) {
    r.first = r.second = tBefore;
    return r;
  }
  if (afterHolds && !beforeHolds) {
    r.first = r.second = tAfter;
    return r;
  }
  if (beforeHolds && afterHolds) {
    r.kind = WallResolution::Kind::Repeated;
    r.first = std::min(tBefore, tAfter);
    r.second = std::max(tBefore, tAfter);
    return r;
  }
  // Neither offset shows w: the clock jumped over it. Find the instant of the jump, the
  // first one whose offset is the later one.
  Seconds lo = std::min(tBefore, tAfter);  // still the earlier offset
  Seconds hi = std::max(tBefore, tAfter);  // already the later offset
  // Keeps lo before the jump and hi at or after it; in the example they close in on 01:00 UTC.
  while (hi - lo > seconds(1)) {
    Seconds mid = lo + (hi - lo) / 2;
    if (zone.OffsetAt(mid) == after) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  r.kind = WallResolution::Kind::Skipped;
  r.first = r.second = hi;
  return r;
}

}  // namespace shell::cron
