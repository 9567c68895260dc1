// The agent's ten built-in chat commands (!help, !tools, !tool, !ping, !status, !info,
// !clear, !prompts, !version, !metrics). Each handler reads the agent's state through a
// CommandEnv at call time and returns Markdown; none sends anything or fails: every problem
// becomes the reply text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "pkg/command/spec.h"
#include "pkg/decision/message_context.h"

namespace config {
struct AgentConfig;
}
namespace pkg::personality {
struct Personality;
}
namespace tools {
class Registry;
}

namespace devagents {

// What the built-in handlers read of their agent. The pointers refer to the agent's own
// members, which outlive the handlers; the maps and lists they point at may still be
// filled after the handlers are installed (custom commands, prompt commands), since the
// handlers read them only when a command arrives.
struct CommandEnv {
  const config::AgentConfig* Config = nullptr;                     // required
  const pkg::personality::Personality* Personality = nullptr;      // nullptr: none set
  const tools::Registry* Tools = nullptr;                          // nullptr: no tools
  const std::vector<pkg::command::Spec>* CustomSpecs = nullptr;    // registration order
  const std::map<std::string, std::string>* PromptCmds = nullptr;  // name -> content
  std::chrono::system_clock::time_point StartTime;
  int WindowSize = 20;
  // Rooms holding a conversation window; the agent counts them under its windows lock.
  std::function<int()> ActiveRooms;
  // Empties the conversation window of a memory key and deletes its stored turns.
  std::function<void(const std::string& key)> ClearWindow;
  // Base directory of the agent logs; empty when the launcher keeps none.
  std::string LogDir;
  // How many skills the skill loader lists; empty when there is no loader.
  std::function<core::Result<int>()> SkillCount;
  core::Logger Logger = core::Logger::Discard();
  // The clock of !ping, !status, !info and !metrics; empty means the system clock.
  std::function<std::chrono::system_clock::time_point()> Now;
};

// Every built-in handler has this shape; the registration binds it to one CommandEnv.
using BuiltinFunc = std::string (*)(const CommandEnv& env, const core::Context& ctx,
                                    const pkg::decision::MessageContext& msg);

std::string HandleHelp(const CommandEnv& env, const core::Context& ctx,
                       const pkg::decision::MessageContext& msg);
std::string HandleTools(const CommandEnv& env, const core::Context& ctx,
                        const pkg::decision::MessageContext& msg);
// !tool <name> [key=value ...]: runs the tool under the room's rate limit; every value
// reaches the tool as a JSON string.
std::string HandleTool(const CommandEnv& env, const core::Context& ctx,
                       const pkg::decision::MessageContext& msg);
std::string HandlePing(const CommandEnv& env, const core::Context& ctx,
                       const pkg::decision::MessageContext& msg);
std::string HandleStatus(const CommandEnv& env, const core::Context& ctx,
                         const pkg::decision::MessageContext& msg);
std::string HandleInfo(const CommandEnv& env, const core::Context& ctx,
                       const pkg::decision::MessageContext& msg);
// Clears the window of the message's room (not of a thread it was sent in).
std::string HandleClear(const CommandEnv& env, const core::Context& ctx,
                        const pkg::decision::MessageContext& msg);
std::string HandlePrompts(const CommandEnv& env, const core::Context& ctx,
                          const pkg::decision::MessageContext& msg);
std::string HandleVersion(const CommandEnv& env, const core::Context& ctx,
                          const pkg::decision::MessageContext& msg);
// Aggregates the agent's log records of the current local day.
std::string HandleMetrics(const CommandEnv& env, const core::Context& ctx,
                          const pkg::decision::MessageContext& msg);

// The built-in name -> handler pairs, in help order.
std::vector<std::pair<std::string, BuiltinFunc>> BuiltinHandlers();

// Puts the ten built-in handlers, bound to env, into commands under their canonical names
// (replacing entries of the same name).
void InstallBuiltinCommands(std::shared_ptr<const CommandEnv> env,
                            std::map<std::string, pkg::command::CommandHandler>& commands);

// The counters !metrics shows, taken from one day's raw log lines.
struct DayMetrics {
  int64_t Messages = 0;      // "handling event"
  int64_t Commands = 0;      // "command_received"
  int64_t LLMCalls = 0;      // "LLM responded"
  int64_t LatencySumMs = 0;  // duration_ms of "LLM responded" and "LLM call failed"
  int64_t Tokens = 0;        // tokens_used of any record
  int64_t ToolCalls = 0;     // "tool_exec_end" and "tool_exec_error"
  int64_t ToolErrors = 0;    // "tool_exec_error"
  int64_t Errors = 0;        // level "ERROR"
  int64_t Entries = 0;       // every line, parsed or not

  bool operator==(const DayMetrics&) const = default;
};

// Counts the lines; a line that is not a JSON object counts only as an entry.
DayMetrics AggregateDayLogs(const std::vector<std::string>& lines);

}  // namespace devagents
