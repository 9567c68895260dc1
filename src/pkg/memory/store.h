// The persistent memory of an agent: facts and conversation history, scoped by agent id.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "pkg/memory/records.h"

namespace pkg::memory {

// Implementations are safe for concurrent use. An absent key or room (nullopt) is distinct
// from an empty text: absent widens the operation to every key of the subject, or every
// room of the agent.
class Store {
 public:
  virtual ~Store() = default;

  // Writes the fact, replacing the one with the same (agent, subject, key).
  virtual core::Status SaveFact(const core::Context& ctx, const Fact& fact) = 0;
  // The facts of the subject (only the one with key, when given), in no particular order.
  virtual core::Result<std::vector<Fact>> RecallFacts(const core::Context& ctx,
                                                      const std::string& agentID,
                                                      const std::string& subject,
                                                      const std::optional<std::string>& key) = 0;
  // Deleting nothing is success.
  virtual core::Status DeleteFacts(const core::Context& ctx, const std::string& agentID,
                                   const std::string& subject,
                                   const std::optional<std::string>& key) = 0;

  virtual core::Status SaveMessage(const core::Context& ctx, const HistoryMessage& msg) = 0;
  // The newest `limit` messages of the conversation, oldest first.
  virtual core::Result<std::vector<HistoryMessage>> LoadMessages(const core::Context& ctx,
                                                                 const std::string& agentID,
                                                                 const std::string& roomID,
                                                                 int limit) = 0;
  // The messages of one room, or of every room of the agent when roomID is absent.
  virtual core::Status DeleteMessages(const core::Context& ctx, const std::string& agentID,
                                      const std::optional<std::string>& roomID) = 0;

  virtual core::Status Close() = 0;
};

}  // namespace pkg::memory
