// Tools that let the model keep facts in long-term memory and clear its conversation window.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pkg/memory/store.h"
#include "tools/memorytools/room_context.h"
#include "tools/tool.h"

namespace tools::memorytools {

// The fact tools use only SaveFact, RecallFacts and DeleteFacts of the store.
using MemoryStore = pkg::memory::Store;
// Empties the conversation window of a room (the agent's ClearWindow).
using WindowClearer = std::function<void(const std::string& roomID)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Each fact tool is bound to one agent id, so the model only reaches its own agent's facts.
// The store must stay usable for as long as the tool exists.
Tool NewMemorySave(std::string agentID, std::shared_ptr<MemoryStore> store);
Tool NewMemoryRecall(std::string agentID, std::shared_ptr<MemoryStore> store);
Tool NewMemoryForget(std::string agentID, std::shared_ptr<MemoryStore> store);
// Saves the text under subject "_summary", keyed by the current UTC time to the second
// ("2025-03-01T10:20:30"); now is replaceable for tests.
Tool NewMemorySummary(std::string agentID, std::shared_ptr<MemoryStore> store,
                      Clock now = std::chrono::system_clock::now);
// Clears the window of the given room_id, else of the room the context holds.
Tool NewMemoryClearContext(WindowClearer clear, std::shared_ptr<RoomContext> room);

}  // namespace tools::memorytools
