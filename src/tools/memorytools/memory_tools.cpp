/*
 * Builds the tools through which a model saves, recalls, deletes and summarises facts in long-term
 * memory and empties its conversation window. Every factory pairs a definition for the model with
 * a lambda that holds what the call needs: the agent id and shared store, or the clearer and room
 * context. A call checks its arguments, performs one store or clear operation and returns a text
 * or an error. The agent id comes from the factory, not from the arguments, so the model cannot
 * choose it. The lambdas change nothing they capture, so facts persist only through the store.
 */
#include "tools/memorytools/memory_tools.h"

#include <optional>

#include <fmt/format.h>

#include "core/format.h"

namespace tools::memorytools {

namespace {

// Wraps the store's error under the tool's name, so that a failed save and a failed recall stay
// distinguishable to whoever reads the error.
Result storeFailure(std::string_view tool, const core::Error& err) {
  return Result::Fail(core::Error::Wrap(tool, err));
}

// Turns an empty key into nullopt, which the store calls take as "no key given". An omitted key
// and an explicit "" therefore both select the whole subject.
std::optional<std::string> optionalKey(std::string key) {
  if (key.empty()) return std::nullopt;
  return key;
}

// "2025-03-01T10:20:30" in UTC: summaries written within one second share a key, the later
// replacing the earlier.
std::string summaryKey(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounds down, not to nearest: 10:20:30.900 yields 10:20:30, so a key never names a second that
  // has not begun.
  auto secs = floor<seconds>(t);
  // Splits the time at UTC midnight: the whole days give the calendar date, and the remainder,
  // always from 0 up to less than 24 hours, gives the clock fields.
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss hms(secs - days);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace

Tool NewMemorySave(std::string agentID, std::shared_ptr<MemoryStore> store) {
  Def def{"memory_save",
          "Save a fact to long-term memory. Use this to remember important information about "
          "users, topics, or preferences.",
          {{"subject", "string", "The subject this fact is about (e.g. a username, a topic)", true},
           {"key", "string", "The fact key (e.g. 'favorite_language', 'timezone')", true},
           {"value", "string", "The fact value to store", true}}};
  // The closure owns the id and a share of the store, since it runs long after this factory has
  // returned.
  auto exec = [agentID = std::move(agentID), store = std::move(store)](
                  const core::Context& ctx, const Args& args) -> Result {
    std::string subject = GetString(args, "subject");
    std::string key = GetString(args, "key");
    std::string value = GetString(args, "value");
    // An empty value is refused like a missing one, so saving "" cannot serve to erase a fact;
    // memory_forget does that.
    if (subject.empty() || key.empty() || value.empty()) {
      return Result::Fail("memory_save: subject, key, and value are required");
    }
    auto st = store->SaveFact(ctx, pkg::memory::Fact{agentID, subject, key, value, {}});
    if (!st) return storeFailure("memory_save", st.error());
    return Result::Ok(fmt::format("saved: {}.{} = {}", subject, key, value));
  };
  return Tool{std::move(def), std::move(exec)};
}

Tool NewMemoryRecall(std::string agentID, std::shared_ptr<MemoryStore> store) {
  Def def{"memory_recall",
          "Recall facts from long-term memory about a subject. Omit key to get all facts for the "
          "subject.",
          {{"subject", "string", "The subject to recall facts about", true},
           {"key", "string", "Optional specific fact key to recall", false}}};
  auto exec = [agentID = std::move(agentID), store = std::move(store)](
                  const core::Context& ctx, const Args& args) -> Result {
    std::string subject = GetString(args, "subject");
    if (subject.empty()) return Result::Fail("memory_recall: subject is required");
    auto facts = store->RecallFacts(ctx, agentID, subject, optionalKey(GetString(args, "key")));
    if (!facts) return storeFailure("memory_recall", facts.error());
    // Finding nothing is a successful answer, not an error, so the model can tell an unknown fact
    // from a failing store.
    if (facts->empty()) {
      return Result::Ok(fmt::format("no facts found for subject {}", core::Quote(subject)));
    }
    std::string out;
    for (const auto& f : *facts) out += fmt::format("{}.{} = {}\n", f.Subject, f.Key, f.Value);
    return Result::Ok(std::move(out));
  };
  return Tool{std::move(def), std::move(exec)};
}

Tool NewMemoryForget(std::string agentID, std::shared_ptr<MemoryStore> store) {
  Def def{"memory_forget",
          "Delete facts from long-term memory. Omit key to delete all facts for the subject.",
          {{"subject", "string", "The subject whose facts to delete", true},
           {"key", "string", "Optional specific fact key to delete; omit to delete all", false}}};
  auto exec = [agentID = std::move(agentID), store = std::move(store)](
                  const core::Context& ctx, const Args& args) -> Result {
    std::string subject = GetString(args, "subject");
    if (subject.empty()) return Result::Fail("memory_forget: subject is required");
    // Kept in a variable because it is needed twice: to choose what is deleted and, afterwards, to
    // word the answer.
    auto key = optionalKey(GetString(args, "key"));
    auto st = store->DeleteFacts(ctx, agentID, subject, key);
    if (!st) return storeFailure("memory_forget", st.error());
    // The answer reflects the request, not a count of deleted rows: the store's status is checked
    // for failure only.
    if (key) return Result::Ok(fmt::format("forgot {}.{}", subject, *key));
    return Result::Ok(fmt::format("forgot all facts about {}", subject));
  };
  return Tool{std::move(def), std::move(exec)};
}

Tool NewMemorySummary(std::string agentID, std::shared_ptr<MemoryStore> store, Clock now) {
  Def def{"memory_summary",
          "Save an important summary or takeaway from the current conversation to long-term "
          "memory.",
          {{"text", "string", "The summary text to save", true}}};
  auto exec = [agentID = std::move(agentID), store = std::move(store), now = std::move(now)](
                  const core::Context& ctx, const Args& args) -> Result {
    std::string text = GetString(args, "text");
    if (text.empty()) return Result::Fail("memory_summary: text is required");
    // The clock is read at each call, not when the tool is built; otherwise all summaries of one
    // tool would share a single key.
    std::string key = summaryKey(now());
    auto st = store->SaveFact(
        ctx, pkg::memory::Fact{agentID, pkg::memory::SummarySubject, key, text, {}});
    if (!st) return storeFailure("memory_summary", st.error());
    return Result::Ok("summary saved");
  };
  return Tool{std::move(def), std::move(exec)};
}

Tool NewMemoryClearContext(WindowClearer clear, std::shared_ptr<RoomContext> room) {
  Def def{"memory_clear_context",
          "Clear the conversation context window. Useful to start fresh. Omit room_id to clear "
          "the current room.",
          {{"room_id", "string", "Optional room ID to clear; defaults to current room", false}}};
  auto exec = [clear = std::move(clear), room = std::move(room)](const core::Context&,
                                                                 const Args& args) -> Result {
    std::string roomID = GetString(args, "room_id");
    // The running turn's own conversation first; the shared current room only outside one.
    if (roomID.empty()) roomID = TurnConversation::Current();
    // room may be null; then only an explicit room_id or the turn's conversation can name the
    // target.
    if (roomID.empty() && room) roomID = room->Get();
    if (roomID.empty()) {
      return Result::Fail("memory_clear_context: no room_id provided and no current room");
    }
    // clear must hold a callable, because calling an empty std::function throws. It returns
    // nothing, so the success text below means only that it came back.
    clear(roomID);
    return Result::Ok(fmt::format("conversation context cleared for room {}", roomID));
  };
  return Tool{std::move(def), std::move(exec)};
}

}  // namespace tools::memorytools
