// The conversation windows and the model's tool-use loop.
#include "devagents/conversation.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/format.h"
#include "core/small_file.h"
#include "devagents/agent.h"
#include "pkg/memory/store.h"
#include "shell/effects/progress_reporter.h"
#include "pkg/message/unicode_text.h"
#include "tools/memorytools/room_context.h"
#include "tools/registry.h"

namespace devagents {

using pkg::llm::Message;

// Only the HTML body is escaped; the plain body carries the name as it is. A tool named "a<b"
// gives "🔨 a<b" and "🔨 <em>a&lt;b</em>".
ToolNotice toolNotice(std::string_view toolName) {
  return {fmt::format("🔨 {}", toolName), fmt::format("🔨 <em>{}</em>", core::EscapeHTML(toolName))};
}

std::string joinConfigPath(std::string_view dir, std::string_view name) {
  std::string joined;
  if (dir.empty()) {
    joined = std::string(name);
  } else if (name.empty()) {
    joined = std::string(dir);
  } else {
    // Joined as text because filesystem::path's operator/ would drop dir for an absolute name:
    // "/etc/bot" with "/p.md" becomes "/etc/bot//p.md", then "/etc/bot/p.md" once normalised.
    joined = std::string(dir) + "/" + std::string(name);
  }
  // Two empty parts stay empty and do not turn into ".".
  if (joined.empty()) return joined;
  // The cleaning is purely lexical, so symbolic links are not followed: "a/b" with "../p.md" gives
  // "a/p.md". A trailing slash survives normalisation, hence the loop below, which leaves a lone
  // "/" intact.
  std::string out = std::filesystem::path(joined).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

namespace {

core::Result<std::string> readWholeFile(const std::string& path) {
  // A directory would open as a stream on Linux and then read as nothing.
  std::error_code ec;
  // With the error_code overload a missing path does not throw; it counts as no directory and goes
  // on to ReadSmallFile.
  if (std::filesystem::is_directory(path, ec)) {
    return core::Fail(fmt::format("read {}: is a directory", path));
  }
  return core::ReadSmallFile(path);
}

}  // namespace

// ---- windows

void Agent::ensureWindowLoaded(const core::Context& ctx, const std::string& key) {
  // Held across the first load, so no turn can be appended to a window that the stored
  // history would then overwrite.
  std::unique_lock lock(windowsMu_);
  // The presence of the key marks the window as loaded, even when it is empty after a clear or a
  // failed load.
  if (windows_.contains(key)) return;
  pkg::memory::Window window(windowSize_);
  if (memStore_) {
    loadHistory(ctx, key, window);
  }
  windows_.emplace(key, std::move(window));
}

// Append's result replaces the stored window, so the exclusive lock must span lookup and
// replacement; otherwise two concurrent appends could start from the same base and one message
// would be lost. An unknown key starts a new window.
void Agent::appendToWindow(const std::string& key, const Message& message) {
  std::unique_lock lock(windowsMu_);
  auto it = windows_.find(key);
  pkg::memory::Window base = it != windows_.end() ? it->second : pkg::memory::Window(windowSize_);
  windows_.insert_or_assign(key, base.Append(message));
}

// Returns the messages by value, so the caller can work on them after the lock is released. An
// unknown key gives an empty list, which runLLM handles by falling back to the incoming message.
std::vector<Message> Agent::getWindowMessages(const std::string& key) const {
  std::shared_lock lock(windowsMu_);
  auto it = windows_.find(key);
  if (it == windows_.end()) return {};
  return it->second.ToLLMMessages();
}

void Agent::ClearWindow(const std::string& key) {
  {
    std::unique_lock lock(windowsMu_);
    // Replaced by an empty window, not erased: without the key, ensureWindowLoaded would read the
    // stored history again, which may still be there if the deletion fails.
    windows_.insert_or_assign(key, pkg::memory::Window(windowSize_));
  }
  if (memStore_) deleteHistory(key);
}

// Needs a non-null memStore_, which the caller checks. It fills only the window it is given, which
// is not yet in windows_, so other threads never see a half-loaded conversation.
void Agent::loadHistory(const core::Context& ctx, const std::string& key,
                        pkg::memory::Window& window) {
  auto history = memStore_->LoadMessages(ctx, cfg_->agent.id, key, windowSize_);
  if (!history) {
    // The window stays empty and is not loaded again: the conversation goes on without it.
    logger_.Warn("failed to load message history", {{"room", key}, {"err", history.error()}});
    return;
  }
  for (const auto& h : *history) {
    // Turns are appended in the order the store returns them. Only role and text come back; the
    // tool-call fields stay empty, as persistMessage stores neither.
    window = window.Append(Message{h.Role, h.Content, "", {}});
  }
  if (!history->empty()) {
    logger_.Debug("loaded message history", {{"room", key}, {"count", history->size()}});
  }
}

// True means the store accepted the message, and appendUserTurn records a turn ID only on that.
// Having no store also gives false; a failed save is logged and the conversation goes on.
bool Agent::persistMessage(const core::Context& ctx, const std::string& key,
                           const std::string& role, const std::string& content) {
  if (!memStore_) return false;
  pkg::memory::HistoryMessage h;
  h.AgentID = cfg_->agent.id;
  h.RoomID = key;
  h.Role = role;
  h.Content = content;
  if (auto st = memStore_->SaveMessage(ctx, h); !st) {
    logger_.Warn("failed to persist message", {{"room", key}, {"err", st.error()}});
    return false;
  }
  return true;
}

void Agent::appendUserTurn(const core::Context& ctx, const std::string& key,
                           const std::string& content, const std::string& turnID) {
  const Message turn{pkg::llm::RoleUser, content, "", {}};
  if (storedTurns_ && !turnID.empty() && storedTurns_->Contains(turnID)) {
    // Handled before and cut short after the turn was stored: this agent loaded the stored
    // history into the window, turn included. The window gets it only when it is not there
    // (the history could not be loaded), so the model still sees the question once.
    logger_.Debug("user turn already stored, not stored again", {{"room", key}});
    std::unique_lock lock(windowsMu_);
    auto it = windows_.find(key);
    pkg::memory::Window base = it != windows_.end() ? it->second : pkg::memory::Window(windowSize_);
    auto turns = base.ToLLMMessages();
    // Only the last turn is compared. A loaded window ending in the same user text is left alone,
    // while an empty one gets the turn. The lock covers both the check and the insert.
    if (turns.empty() || turns.back() != turn) windows_.insert_or_assign(key, base.Append(turn));
    return;
  }
  // The window comes first, so the model sees the question even when storing it fails.
  appendToWindow(key, turn);
  // Recorded after the commit: a kill between the two costs a second copy of the turn on
  // the next delivery, never a lost one.
  if (persistMessage(ctx, key, pkg::llm::RoleUser, content) && storedTurns_ && !turnID.empty()) {
    if (auto st = storedTurns_->Record(turnID); !st) {
      logger_.Warn("could not record stored user turn", {{"room", key}, {"err", st.error()}});
    }
  }
}

void Agent::deleteHistory(const std::string& key) {
  // Uses a background context because ClearWindow has none to pass on. If this fails, the window
  // is empty for now, but the stored turns would be loaded again after a restart.
  if (auto st = memStore_->DeleteMessages(core::Context::Background(), cfg_->agent.id, key);
      !st) {
    logger_.Warn("failed to delete persisted messages on clear", {{"room", key}, {"err", st.error()}});
  }
}

// ---- the loop

std::string Agent::systemPrompt() {
  // The description is the fallback: a prompt file that can be read replaces it entirely, and the
  // personality block is appended to whichever was chosen.
  std::string prompt = cfg_->agent.description;
  const std::string& file = cfg_->llm.reasoning.system_prompt_file;
  if (!file.empty()) {
    // Read on every call, so an edited prompt applies without a reload.
    const std::string path = joinConfigPath(cfg_->ConfigDir, file);
    if (auto text = readWholeFile(path); text) {
      prompt = std::move(*text);
    } else {
      logger_.Warn("failed to load system_prompt_file, using description",
                   {{"path", path}, {"err", text.error()}});
    }
  }
  if (std::string block = pkg::personality::BuildPersonalityPrompt(personality_); !block.empty()) {
    prompt += "\n\n" + block;
  }
  return prompt;
}

// Asks the model repeatedly until it answers without tool calls. Each round's tool requests and
// results are added to a local message list that is sent again; they never enter the conversation
// window. A failed model call ends the turn with its error, while a failed tool becomes text the
// model can react to.
core::Result<std::string> Agent::runLLM(
    const core::Context& ctx, const pkg::decision::MessageContext& msg, const std::string& key,
    const std::shared_ptr<shell::effects::ProgressReporter>& progress) {
  const auto& primary = cfg_->llm.primary;
  logger_.Debug("calling LLM", {{"model", primary.model}, {"provider", primary.provider}});

  // Built once per turn, so every round uses the same prompt even if the file is edited meanwhile.
  const std::string system = systemPrompt();

  std::vector<Message> messages = getWindowMessages(key);
  if (messages.empty()) messages.push_back(Message{pkg::llm::RoleUser, msg.Content, "", {}});

  // Stays empty unless tool use is on and the registry has tools. The loop below relies on this: a
  // non-empty list also proves that toolReg_ is not null.
  std::vector<pkg::llm::ToolSpec> toolSpecs;
  if (cfg_->llm.tool_use.enabled && toolReg_ && toolReg_->Len() > 0) {
    toolSpecs = toolReg_->ToLLMSpecs();
    logger_.Debug("tools available for LLM", {{"count", toolSpecs.size()}});
  }

  const int maxIterations = cfg_->llm.tool_use.MaxIterations();
  pkg::llm::StreamFunc stream;
  if (progress) stream = progress->StreamFunc();

  // The limit counts model calls, not tools. With a limit of 3, tools requested by the third reply
  // still run, but no fourth call reads their results and the fixed reply is returned.
  for (int i = 0; i < maxIterations; ++i) {
    pkg::llm::CompletionRequest req;
    req.Model = primary.model;
    req.Messages = messages;
    req.Tools = toolSpecs;
    req.MaxTokens = primary.max_tokens;
    req.Temperature = primary.temperature;
    req.Stream = false;
    req.SystemPrompt = system;
    req.StreamFunc = stream;

    // A steady clock keeps the duration right when the system time is adjusted.
    auto callStart = std::chrono::steady_clock::now();
    auto resp = llm_(ctx, req);
    int64_t durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - callStart)
                             .count();
    if (!resp) {
      logger_.Error("LLM call failed",
                    {{"model", req.Model}, {"err", resp.error()}, {"duration_ms", durationMs}});
      emitAudit("llm_error", "", "",
                fmt::format("provider={} model={} error={}", primary.provider, req.Model,
                            resp.error().Message()));
      return std::unexpected(resp.error());
    }
    // At info: !metrics and /metrics count model calls and their latency from it.
    logger_.Info("LLM responded", {{"content_len", resp->Content.size()},
                                   {"tool_calls", resp->ToolCalls.size()},
                                   {"finish_reason", resp->FinishReason},
                                   {"duration_ms", durationMs}});
    emitAudit("llm_request", "", "",
              fmt::format("provider={} model={} content_len={} tool_calls={}", primary.provider,
                          req.Model, resp->Content.size(), resp->ToolCalls.size()));

    if (resp->ToolCalls.empty()) {
      // Nothing to say is said by saying nothing: an empty event would reach the room.
      if (pkg::message::TrimSpace(resp->Content).empty()) {
        logger_.Warn("model gave an empty answer, nothing sent",
                     {{"model", req.Model}, {"finish_reason", resp->FinishReason}});
        return std::string();
      }
      return std::move(resp->Content);
    }

    // The assistant message must precede its tool results, since these refer to its calls by ID.
    // The calls are copied, not moved, because the loop below still walks them.
    messages.push_back(Message{pkg::llm::RoleAssistant, resp->Content, "", resp->ToolCalls});
    for (const pkg::llm::ToolCall& call : resp->ToolCalls) {
      logger_.Info("executing tool", {{"tool", call.Name}, {"call_id", call.ID}});
      std::string output;
      if (toolSpecs.empty()) {
        // No tool was offered (tool use is off, or there are none): a call the model makes
        // anyway runs nothing.
        logger_.Warn("tool call refused: no tools offered", {{"tool", call.Name}});
        output = "error: " + call.Name + ": tool use is disabled for this agent";
      } else if (acl_.CanDo(msg.SenderID, "tool:" + call.Name)) {
        const ToolNotice notice = toolNotice(call.Name);
        // A notice that cannot be sent is only logged; the tool runs anyway.
        if (auto st = sender_->SendReplyHTML(ctx, msg.RoomID, msg.ThreadID, msg.EventID,
                                             notice.plain, notice.html);
            !st) {
          logger_.Warn("failed to send tool call notice", {{"tool", call.Name}, {"err", st.error()}});
        }
        // Must be a named local, so that it lives until ExecuteForRoom has returned. It takes the
        // conversation key, while the call itself gets the room ID.
        tools::memorytools::TurnConversation turn(key);
        tools::Result r = toolReg_->ExecuteForRoom(ctx, call.Name, call.Arguments, msg.RoomID);
        if (r.Err) {
          output = "error: " + r.Err->Message();
          logger_.Warn("tool execution error", {{"tool", call.Name}, {"err", *r.Err}});
        } else {
          output = std::move(r.Output);
          logger_.Debug("tool executed", {{"tool", call.Name}, {"output_len", output.size()}});
        }
      } else {
        logger_.Info("tool_denied", {{"tool", call.Name}, {"sender", msg.SenderID}});
        output = "error: permission denied for tool " + call.Name;
      }
      // Each call gets exactly one result, also when it was refused or failed, so no call ID is
      // left unanswered in the next request.
      messages.push_back(Message{pkg::llm::RoleTool, std::move(output), call.ID, {}});
    }
  }

  logger_.Warn("tool-use loop reached max iterations", {{"max", maxIterations}});
  return std::string(kMaxIterationsReply);
}

}  // namespace devagents
