// One Matrix event as the sync loop delivers it to callbacks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace shell::matrix {

// The relation a typed reader finds in m.relates_to.
struct Relation {
  std::string relType;  // m.thread, m.replace, m.annotation; empty for a plain reply
  std::string eventId;
  std::string inReplyTo;
  bool isFallingBack = false;
};

struct Event {
  std::string type;
  std::string roomId;
  std::string sender;
  std::string eventId;  // empty for the stripped state of an invitation
  std::optional<std::string> stateKey;
  int64_t originServerTs = 0;
  // Read from the content when it is decoded. A crypto engine may set it on a decrypted
  // event from the cleartext relation of its encrypted form.
  std::optional<Relation> relation;
  // True for the cleartext produced by the crypto engine.
  bool decrypted = false;

  bool IsState() const { return stateKey.has_value(); }
  // The content object: an empty object when the event had none or a non-object one.
  const nlohmann::json& Content() const;
  // content.membership for m.room.member events; empty when absent or not a text.
  std::string Membership() const;

  // Set by DecodeEvent; shared so copies of an event stay cheap.
  std::shared_ptr<const nlohmann::json> content;
};

// Decodes a wire event. Only a missing or non-text `type` fails; other members of the
// wrong JSON type are treated as absent. roomId is used when the event carries none.
core::Result<Event> DecodeEvent(const nlohmann::json& wire, std::string_view roomId);

// Builds an event from parts (tests, synthesized events, crypto engines).
Event MakeEvent(std::string type, std::string roomId, std::string sender, std::string eventId,
                const nlohmann::json& content, std::optional<std::string> stateKey = std::nullopt);

// The typed relation of a content object, when m.relates_to is an object.
std::optional<Relation> ReadRelation(const nlohmann::json& content);

}  // namespace shell::matrix
