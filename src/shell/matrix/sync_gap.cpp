// Filling the gap of a limited timeline: when more happened in a room since the last sync
// than one sync returns, the older events are paged back with /messages (newest first,
// from the timeline's prev_batch back to the position this sync started from) and handed
// on, oldest first, before the timeline's own events.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/matrix/api_error.h"
#include "shell/matrix/sync_state.h"

namespace shell::matrix {

using nlohmann::json;

namespace {
// Upper bound for one request; fillGap asks for less when fewer events remain under the cap.
constexpr int kPageSize = 100;
}  // namespace

// Returns the missed events oldest first, or an error with no partial list. It looks ids up in
// st.seen but does not record them, since Repeated would then report these events as already
// delivered.
core::Result<std::vector<json>> Client::fillGap(const core::Context& ctx,
                                               const std::string& roomId,
                                               const std::string& prevBatch, SyncState& st) {
  int cap;
  {
    // The lock covers only the copy of the option, so it is not held during the requests below. A
    // negative limit counts as 0, which skips the loop and ends in the warning.
    std::lock_guard lock(mu_);
    cap = std::max(syncOpts_.gapLimit, 0);
  }
  core::Logger log = logger();
  std::vector<json> newestFirst;
  std::string from = prevBatch;
  bool reachedKnown = false;
  bool complete = false;
  std::optional<core::Error> failure;
  while (!ctx.IsDone() && static_cast<int>(newestFirst.size()) < cap) {
    // With a cap of 250 and full pages, the requests ask for 100, 100 and then 50 events.
    int limit = std::min(kPageSize, cap - static_cast<int>(newestFirst.size()));
    std::string path = fmt::format("/_matrix/client/v3/rooms/{}/messages?dir=b&limit={}&from={}",
                                   core::URLEncode(roomId), limit, core::URLEncode(from));
    // Without a starting position there is no lower bound, so paging ends at a seen event, the
    // start of the history or the cap.
    if (!st.since.empty()) path += "&to=" + core::URLEncode(st.since);
    auto page = callJSON(ctx, "GET", path, nullptr);
    if (!page) {
      failure = page.error();
      break;
    }
    const json* chunk = nullptr;
    if (auto it = page->find("chunk"); it != page->end() && it->is_array()) chunk = &*it;
    if (chunk == nullptr || chunk->empty()) {
      complete = true;
      break;
    }
    for (const auto& e : *chunk) {
      // An event delivered earlier in this run marks where the gap began.
      if (auto id = e.find("event_id"); id != e.end() && id->is_string() &&
                                        st.seen.contains(id->get<std::string>())) {
        reachedKnown = true;
        break;
      }
      newestFirst.push_back(e);
      // A page may hold more events than asked for, so the cap is enforced here too.
      if (static_cast<int>(newestFirst.size()) >= cap) break;
    }
    if (reachedKnown) {
      complete = true;
      break;
    }
    auto end = page->find("end");
    // A missing token means there is nothing older; an unchanged one would fetch the same page
    // forever.
    if (end == page->end() || !end->is_string() || end->get<std::string>() == from) {
      complete = true;
      break;
    }
    from = end->get<std::string>();
  }
  if (failure) {
    return core::Fail(core::Error::Wrap("fill sync gap of " + roomId, *failure));
  }
  // Cancellation also ends the loop, and without this check a partly filled gap would be returned
  // as a success.
  if (ctx.IsDone()) return core::Fail(ctx.Err().value_or(core::Error::Cancelled()));
  if (!complete) {
    log.Warn("sync gap longer than the limit, older events of the room were skipped",
             {{"room", roomId}, {"limit", cap}});
  } else {
    log.Info("sync gap filled", {{"room", roomId}, {"events", newestFirst.size()}});
  }
  // Pages arrive newest first and were appended in that order, so one reversal puts the whole list
  // in order.
  std::reverse(newestFirst.begin(), newestFirst.end());
  return newestFirst;
}

// Rooms without a limited timeline get no entry in the result.
core::Result<Client::GapEvents> Client::fillGaps(const core::Context& ctx, const json& resp,
                                                 SyncState& st) {
  GapEvents gaps;
  auto rooms = resp.find("rooms");
  if (rooms == resp.end() || !rooms->is_object()) return gaps;
  auto join = rooms->find("join");
  if (join == rooms->end() || !join->is_object()) return gaps;
  for (const auto& [roomId, room] : join->items()) {
    if (!room.is_object()) continue;
    auto timeline = room.find("timeline");
    if (timeline == room.end() || !timeline->is_object()) continue;
    auto limited = timeline->find("limited");
    if (limited == timeline->end() || !limited->is_boolean() || !limited->get<bool>()) continue;
    auto prev = timeline->find("prev_batch");
    if (prev == timeline->end() || !prev->is_string()) continue;  // reported when delivered
    auto events = fillGap(ctx, roomId, prev->get<std::string>(), st);
    // One failing room fails the whole call, and gaps already collected for other rooms are
    // dropped.
    if (!events) return core::Fail(events.error());
    gaps.emplace(roomId, std::move(*events));
  }
  return gaps;
}

}  // namespace shell::matrix
