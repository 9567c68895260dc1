/*
 * Turns loosely typed JSON into Event values that can be read without checking types again.
 * DecodeEvent takes a wire object and MakeEvent takes ready parts; both store their own immutable
 * copy of the content and derive the relation from that copy through ReadRelation. Text members of
 * the wrong type read as empty instead of throwing.
 */
#include "shell/matrix/event.h"

#include <nlohmann/json.hpp>

namespace shell::matrix {

using nlohmann::json;

namespace {

// Static, so the reference Content returns for an event without a content pointer stays valid
// after the call.
const json& emptyObject() {
  static const json empty = json::object();
  return empty;
}

std::string textMember(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

const json& Event::Content() const { return content ? *content : emptyObject(); }

std::string Event::Membership() const { return textMember(Content(), "membership"); }

std::optional<Relation> ReadRelation(const json& content) {
  if (!content.is_object()) return std::nullopt;
  auto it = content.find("m.relates_to");
  if (it == content.end() || !it->is_object()) return std::nullopt;
  Relation rel;
  rel.relType = textMember(*it, "rel_type");
  rel.eventId = textMember(*it, "event_id");
  auto reply = it->find("m.in_reply_to");
  // The reply is not checked for being an object because textMember does that: a bare text here
  // leaves inReplyTo empty.
  if (reply != it->end()) rel.inReplyTo = textMember(*reply, "event_id");
  auto fb = it->find("is_falling_back");
  rel.isFallingBack = fb != it->end() && fb->is_boolean() && fb->get<bool>();
  return rel;
}

core::Result<Event> DecodeEvent(const json& wire, std::string_view roomId) {
  if (!wire.is_object()) return core::Fail("event is not a JSON object");
  Event ev;
  ev.type = textMember(wire, "type");
  if (ev.type.empty()) return core::Fail("event has no type");
  ev.roomId = textMember(wire, "room_id");
  if (ev.roomId.empty()) ev.roomId = std::string(roomId);
  ev.sender = textMember(wire, "sender");
  ev.eventId = textMember(wire, "event_id");
  // Presence is what counts: an empty state_key still makes a state event, while a missing one
  // leaves the optional unset.
  if (auto it = wire.find("state_key"); it != wire.end() && it->is_string()) {
    ev.stateKey = it->get<std::string>();
  }
  if (auto it = wire.find("origin_server_ts"); it != wire.end() && it->is_number_integer()) {
    ev.originServerTs = it->get<int64_t>();
  }
  auto c = wire.find("content");
  // The pointer is set even when the content is missing or no object, so the dereference for the
  // relation is valid.
  ev.content = std::make_shared<const json>(c != wire.end() && c->is_object() ? *c : json::object());
  ev.relation = ReadRelation(*ev.content);
  return ev;
}

Event MakeEvent(std::string type, std::string roomId, std::string sender, std::string eventId,
                const json& content, std::optional<std::string> stateKey) {
  Event ev;
  ev.type = std::move(type);
  ev.roomId = std::move(roomId);
  ev.sender = std::move(sender);
  ev.eventId = std::move(eventId);
  ev.stateKey = std::move(stateKey);
  ev.content = std::make_shared<const json>(content.is_object() ? content : json::object());
  ev.relation = ReadRelation(*ev.content);
  return ev;
}

}  // namespace shell::matrix
