// What an agent remembers for the long term: facts about subjects and the chat history of
// each conversation.
#pragma once

#include <chrono>
#include <string>

#include "pkg/llm/message.h"

namespace pkg::memory {

// A key/value pair about a subject (a user, a topic). The subject "_summary" holds
// conversation summaries keyed by their time.
struct Fact {
  std::string AgentID;
  std::string Subject;
  std::string Key;
  std::string Value;
  // Time of the last write; set by the store, ignored when saving.
  std::chrono::system_clock::time_point UpdatedAt;

  bool operator==(const Fact&) const = default;
};

// One persisted turn of a conversation.
struct HistoryMessage {
  std::string AgentID;
  // The conversation key: a room id, or a thread's key when threads keep their own memory.
  std::string RoomID;
  llm::Role Role;
  std::string Content;
  // Time of the write; set by the store, ignored when saving.
  std::chrono::system_clock::time_point CreatedAt;

  bool operator==(const HistoryMessage&) const = default;
};

inline constexpr char SummarySubject[] = "_summary";

}  // namespace pkg::memory
