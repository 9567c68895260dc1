// Room history for the test homeserver: GET /rooms/{roomId}/messages, the way clients page
// back through a gap that a limited sync timeline left.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "tests/support/homeserver_impl.h"

namespace testsupport {

using nlohmann::json;

namespace {

// "s<pos>" (a sync or pagination token); nullopt when malformed.
std::optional<uint64_t> parseToken(const std::string& t) {
  // The number must fill the rest of the text. "s12" gives 12, while "s", "12", "s-1" and "s12x"
  // give nullopt, as does a number too large for 64 bits.
  uint64_t pos = 0;
  if (t.size() < 2 || t[0] != 's') return std::nullopt;
  auto [ptr, ec] = std::from_chars(t.data() + 1, t.data() + t.size(), pos);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return pos;
}

}  // namespace

ApiResult<json> HomeserverState::Messages(const Session& s, const std::string& room_id,
                                          const std::string& from, const std::string& to,
                                          const std::string& dir, int limit) const {
  if (dir != "b" && dir != "f") return ApiFail(400, "M_INVALID_PARAM", "Unknown dir");
  // Held to the end of the method, since room and its event list belong to the shared state.
  std::lock_guard lock(mu_);
  const Room* room = findRoom(room_id);
  if (!room) return ApiFail(404, "M_NOT_FOUND", "Unknown room");
  if (auto st = checkJoined(*room, s.user_id); !st) return std::unexpected(st.error());
  const bool back = dir == "b";
  // A token sN marks the point just after position N: going back returns events at N or below,
  // going forward those above N. Without a from token, back starts at the present and forward
  // before the first event.
  uint64_t start = back ? pos_ : 0;
  if (!from.empty()) {
    auto p = parseToken(from);
    if (!p) return ApiFail(400, "M_INVALID_PARAM", fmt::format("Invalid from token: {}", from));
    start = *p;
  }
  std::optional<uint64_t> stop;
  if (!to.empty()) {
    stop = parseToken(to);
    if (!stop) return ApiFail(400, "M_INVALID_PARAM", fmt::format("Invalid to token: {}", to));
  }
  // Zero and negative limits become 1, larger ones stop at 1000, so a page can hold at least one
  // event.
  limit = std::clamp(limit, 1, 1000);

  json chunk = json::array();
  uint64_t last = start;
  bool more = false;
  const auto& events = room->events;
  if (back) {
    // appendEvent adds events with rising positions, so the reverse walk sees them newest first
    // and can stop for good at the first one at or below the bound.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      uint64_t p = (*it)->stream_pos;
      if (p > start) continue;
      if (stop && p <= *stop) break;
      // Tested before adding, so more is set only when a further event within the bounds exists. A
      // page that ends exactly on the last event gets no end token.
      if (static_cast<int>(chunk.size()) == limit) {
        more = true;
        break;
      }
      chunk.push_back(clientEvent(**it, &s, true));
      // Back includes its start position, so the token steps one below the last event sent. With
      // events at 3, 5 and 8, from s8 and limit 2, the page holds 8 and 5, end is s4, and the next
      // page starts with 3.
      last = p - 1;
    }
  } else {
    for (const auto& e : events) {
      uint64_t p = e->stream_pos;
      if (p <= start) continue;
      if (stop && p > *stop) break;
      if (static_cast<int>(chunk.size()) == limit) {
        more = true;
        break;
      }
      chunk.push_back(clientEvent(*e, &s, true));
      // Forward excludes its start position, so the last event's own position serves as the token.
      // With events at 3, 5 and 8, from s0 and limit 2, end is s5 and the next page starts with 8.
      last = p;
    }
  }
  json resp = {{"chunk", chunk}, {"start", fmt::format("s{}", start)}};
  // No end token once the history (or the `to` bound) is exhausted.
  if (more) resp["end"] = fmt::format("s{}", last);
  return resp;
}

void RegisterMessagesRoutes(Homeserver::Impl& impl) {
  HomeserverState& st = impl.state;
  impl.AddRoute("GET", "/_matrix/client/v3/rooms/{roomId}/messages", Auth::User,
                [&st](Call& c) {
                  auto room = st.ResolveRoom(c.Param("roomId"));
                  if (!room) return Reply::Error(room.error());
                  int limit = 10;
                  if (c.HasQuery("limit")) {
                    std::string l = c.Query("limit");
                    // The whole text must be a number: "20" passes, while "20x" and an empty limit
                    // are refused with 400.
                    auto [ptr, ec] = std::from_chars(l.data(), l.data() + l.size(), limit);
                    if (ec != std::errc() || ptr != l.data() + l.size()) {
                      return Reply::Error(400, "M_INVALID_PARAM", "limit is not an integer");
                    }
                  }
                  std::string dir = c.HasQuery("dir") ? c.Query("dir") : "b";
                  auto r = st.Messages(c.session, *room, c.Query("from"), c.Query("to"), dir,
                                       limit);
                  if (!r) return Reply::Error(r.error());
                  return Reply::Json(*r);
                });
}

}  // namespace testsupport
