/*
 * Turns task records into JSON text and back, and reads the routing and quality answers that
 * arrive as JSON text. Writing goes through an ordered JSON value, so keys keep the order in which
 * they are assigned. Reading goes through parseObject, which hands the parsed object to a lambda
 * that fills a default-constructed record key by key. Inside those lambdas errors are thrown, and
 * parseObject turns them into failed results.
 */
#include "pkg/orchestration/records.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace pkg::orchestration {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Blank input must return early: b would be npos, and substr throws for a start past the end. The
// "" returned then fails in json::parse, so a blank answer becomes an InvalidArgument failure.
std::string trimmedContent(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Reads an object's key into out when present and not null; a value of another type throws.
template <class T>
void field(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  // Leaves out at its default, so no key is mandatory: "{}" parses into a record of empty texts
  // and zeros.
  if (it == obj.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) throw std::invalid_argument(fmt::format("{}: not a string", key));
    out = it->get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) throw std::invalid_argument(fmt::format("{}: not a boolean", key));
    out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    // Integers count as numbers here, so "score": 1 is read as 1.0.
    if (!it->is_number()) throw std::invalid_argument(fmt::format("{}: not a number", key));
    out = it->get<double>();
  } else if constexpr (std::is_same_v<T, int>) {
    // Checked before get because the library's get<int> also converts floats and booleans; without
    // it 2.7 would silently become 2. Even 2.0 is refused, being stored as a float.
    if (!it->is_number_integer()) {
      throw std::invalid_argument(fmt::format("{}: not an integer", key));
    }
    out = it->get<int>();
  }
}

// The result type follows from what fill returns. fill may throw any std::exception to reject the
// input.
template <class Fn>
auto parseObject(const std::string& text, Fn&& fill) -> core::Result<decltype(fill(json()))> {
  try {
    json j = json::parse(text);
    // Valid JSON of another kind stops here: "[1]" gives "expected a JSON object, got array".
    if (!j.is_object()) {
      return core::Fail(fmt::format("expected a JSON object, got {}", j.type_name()),
                        core::ErrorKind::InvalidArgument);
    }
    return fill(j);
  } catch (const std::exception& e) {
    return core::Fail(e.what(), core::ErrorKind::InvalidArgument);
  }
}

}  // namespace

std::string MarshalTaskEvent(const TaskEvent& ev) {
  ordered_json j;
  j["task_id"] = ev.TaskID;
  j["target_bot_id"] = ev.TargetBotID;
  j["target_room_id"] = ev.TargetRoomID;
  j["original_sender"] = ev.OriginalSender;
  j["original_question"] = ev.OriginalQuestion;
  j["iteration"] = ev.Iteration;
  // Leaving the key out loses nothing, since UnmarshalTaskEvent reads a missing list as an empty
  // one.
  if (!ev.PreviousResponses.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& r : ev.PreviousResponses) {
      ordered_json o;
      o["bot_id"] = r.BotID;
      o["text"] = r.Text;
      list.push_back(std::move(o));
    }
    j["previous_responses"] = std::move(list);
  }
  if (!ev.RoomContext.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& m : ev.RoomContext) {
      ordered_json o;
      o["sender_id"] = m.SenderID;
      o["content"] = m.Content;
      list.push_back(std::move(o));
    }
    j["room_context"] = std::move(list);
  }
  // Compact output on one line with non-ASCII text unescaped. The replace handler writes U+FFFD
  // for invalid UTF-8, where the default handler would throw, so such bytes do not survive a round
  // trip.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

core::Result<TaskEvent> UnmarshalTaskEvent(const std::string& text) {
  return parseObject(text, [](const json& j) {
    TaskEvent ev;
    field(j, "task_id", ev.TaskID);
    field(j, "target_bot_id", ev.TargetBotID);
    field(j, "target_room_id", ev.TargetRoomID);
    field(j, "original_sender", ev.OriginalSender);
    field(j, "original_question", ev.OriginalQuestion);
    field(j, "iteration", ev.Iteration);
    // null counts as absent, as in field. One element of the wrong type fails the whole event
    // rather than being skipped.
    if (auto it = j.find("previous_responses"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw std::invalid_argument("previous_responses: not a list");
      for (const auto& o : *it) {
        if (!o.is_object()) throw std::invalid_argument("previous_responses: not an object");
        BotResponse r;
        field(o, "bot_id", r.BotID);
        field(o, "text", r.Text);
        ev.PreviousResponses.push_back(std::move(r));
      }
    }
    if (auto it = j.find("room_context"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw std::invalid_argument("room_context: not a list");
      for (const auto& o : *it) {
        if (!o.is_object()) throw std::invalid_argument("room_context: not an object");
        ContextMessage m;
        field(o, "sender_id", m.SenderID);
        field(o, "content", m.Content);
        ev.RoomContext.push_back(std::move(m));
      }
    }
    return ev;
  });
}

std::string MarshalTaskResult(const TaskResult& r) {
  ordered_json j;
  j["task_id"] = r.TaskID;
  j["bot_id"] = r.BotID;
  j["text"] = r.Text;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

core::Result<TaskResult> UnmarshalTaskResult(const std::string& text) {
  return parseObject(text, [](const json& j) {
    TaskResult r;
    field(j, "task_id", r.TaskID);
    field(j, "bot_id", r.BotID);
    field(j, "text", r.Text);
    field(j, "error", r.Error);
    return r;
  });
}

// Success only means the types were right: without "bot_id" the target is empty, and without
// "confidence" it is 0.
core::Result<RoutingDecision> ParseRoutingDecision(const std::string& content) {
  return parseObject(trimmedContent(content), [](const json& j) {
    RoutingDecision d;
    field(j, "bot_id", d.TargetBotID);
    field(j, "confidence", d.Confidence);
    field(j, "reason", d.Reason);
    return d;
  });
}

// A missing "continue" reads as false, while the text "true" in its place fails.
core::Result<QualityScore> ParseQualityScore(const std::string& content) {
  return parseObject(trimmedContent(content), [](const json& j) {
    QualityScore q;
    field(j, "score", q.Score);
    field(j, "continue", q.Continue);
    field(j, "reason", q.Reason);
    return q;
  });
}

}  // namespace pkg::orchestration
