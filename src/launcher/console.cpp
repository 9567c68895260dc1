/*
 * Puts a second listener on the launcher's loggers. Console::Wrap builds a ConsoleHandler around a
 * logger's own handler; a record goes to that handler if its level allows, and then to the
 * terminal sink, either as a full text line (All) or as one sentence looked up by message text
 * (Events). The sentence functions read their values from the record through Event. Handlers
 * derived with WithAttrs share the sink and carry the agent's name along. Console::Say bypasses
 * the handlers and writes straight to the sink.
 */
#include "launcher/console.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <vector>

namespace launcher {
namespace {

std::string valueText(const core::LogValue& v) {
  using K = core::LogValue::Kind;
  switch (v.kind()) {
    case K::String: return std::string(v.AsString());
    case K::Int: return std::to_string(v.AsInt());
    case K::Uint: return std::to_string(v.AsUint());
    case K::Float: return fmt::format("{}", v.AsFloat());
    case K::Bool: return v.AsBool() ? "true" : "false";
    // The count is taken as nanoseconds: 1500000000 prints as 1500ms.
    case K::Duration: return fmt::format("{}ms", v.AsDuration().count() / 1000000);
    case K::List: return fmt::format("[{}]", fmt::join(v.AsList(), " "));
  }
  return {};
}

// The value of key among the record's fields, or empty.
std::string field(const core::LogRecord& r, std::string_view key) {
  for (const auto& f : r.fields) {
    if (f.key == key) return valueText(f.value);
  }
  return {};
}

// The record seen by the console: its fields plus the agent the logger belongs to.
struct Event {
  // Both members are references, so an Event is valid only during the Handle call that made it.
  const core::LogRecord& r;
  const std::string& agent;
  std::string operator[](std::string_view key) const { return field(r, key); }
  // A logger that belongs to no agent leaves the name to the record's id field.
  std::string who() const { return agent.empty() ? field(r, "id") : agent; }
};

using Line = std::function<std::string(const Event&)>;

// The log messages worth a line on the terminal, and that line.
const std::map<std::string, Line, std::less<>>& eventLines() {
  // Built once, on the first lookup. The keys must equal the logged messages to the character, so
  // whoever rewords a log message has to change its key here too.
  static const std::map<std::string, Line, std::less<>> lines = {
      {"runner started",
       [](const Event& e) { return fmt::format("agent {} started ({})", e.who(), e["type"]); }},
      {"runner stopped with error",
       [](const Event& e) { return fmt::format("agent {} stopped: {}", e.who(), e["err"]); }},
      {"failed to create agent",
       [](const Event& e) { return fmt::format("agent {} failed: {}", e["id"], e["err"]); }},
      {"failed to create robot",
       [](const Event& e) { return fmt::format("agent {} failed: {}", e["id"], e["err"]); }},
      {"reload: failed to create agent",
       [](const Event& e) { return fmt::format("agent {} failed on reload: {}", e["id"], e["err"]); }},
      {"reload: failed to create robot",
       [](const Event& e) { return fmt::format("agent {} failed on reload: {}", e["id"], e["err"]); }},
      {"agent refused",
       [](const Event& e) { return fmt::format("agent {} not started: {}", e["id"], e["err"]); }},
      {"fleet registry joined",
       [](const Event& e) {
         return fmt::format("fleet {}: this launcher is {}", e["fleet"], e["launcher"]);
       }},
      {"fleet registry unreachable, retrying in the background",
       [](const Event& e) { return fmt::format("warning: fleet registry unreachable: {}", e["err"]); }},
      {"agent also runs on another launcher",
       [](const Event& e) { return fmt::format("agent {} also runs elsewhere: {}", e["agent"], e["err"]); }},
      {"failed to load config",
       [](const Event& e) { return fmt::format("agent file skipped: {}", e["err"]); }},
      {"unknown key in config",
       [](const Event& e) {
         std::string hint = e["did_you_mean"];
         return fmt::format("warning: {}:{}: unknown key {}{}", e["path"], e["line"], e["key"],
                            hint.empty() ? "" : " (did you mean " + hint + "?)");
       }},
      {"orchestrator initialized", [](const Event&) { return std::string("orchestrator started"); }},
      {"orchestrator not started",
       [](const Event& e) { return fmt::format("orchestrator not started: {}", e["err"]); }},
      {"http api enabled",
       [](const Event& e) { return fmt::format("management API listening on port {}", e["port"]); }},
      {"api server stopped",
       [](const Event& e) { return fmt::format("management API stopped: {}", e["err"]); }},
      {"all agents stopped while launcher active — restarting after backoff",
       [](const Event& e) {
         return fmt::format("every agent has stopped; starting them again in {}", e["backoff"]);
       }},
      {"launcher shutting down", [](const Event&) { return std::string("stopped"); }},
  };
  return lines;
}

// Warnings the launcher logs without fields whose text already is the line.
bool sayAsIs(std::string_view msg) {
  // Compares beginnings only, so the messages may go on after these words; Handle then prints the
  // whole message.
  return msg.starts_with("api-port set but AGENTS_API_KEY is empty") ||
         msg.starts_with("no agent configs found");
}

// inner_ must not be null, as it is used unchecked; text_ may be null in Events mode, where Handle
// does not reach it.
class ConsoleHandler final : public core::LogHandler {
 public:
  ConsoleHandler(std::shared_ptr<const core::LogHandler> inner,
                 std::shared_ptr<const core::LogHandler> text, ConsoleMode mode,
                 std::shared_ptr<core::LogSink> sink, std::string agent)
      : inner_(std::move(inner)), text_(std::move(text)), mode_(mode), sink_(std::move(sink)),
        agent_(std::move(agent)) {}

  bool Enabled(core::LogLevel level) const override {
    // A true answer does not mean the log takes the record. With the log at Error, an Info record
    // still passes in Events mode, so Handle has to ask inner_ again.
    if (inner_->Enabled(level)) return true;
    // The events are told even when the log's level hides them.
    return mode_ == ConsoleMode::Events && level >= core::LogLevel::Info;
  }

  void Handle(const core::LogRecord& r) const override {
    bool logged = inner_->Enabled(r.level);
    if (logged) inner_->Handle(r);
    // The text lines follow the log's level: text_ itself is built to accept Debug, so logged is
    // what filters them.
    if (mode_ == ConsoleMode::All) {
      if (logged) text_->Handle(r);
      return;
    }
    std::string line;
    if (auto it = eventLines().find(r.msg); it != eventLines().end()) {
      line = it->second(Event{r, agent_});
    } else if (sayAsIs(r.msg)) {
      line = std::string(r.msg);
    } else {
      return;
    }
    (void)sink_->Write("launcher: " + line + "\n");
  }

  std::shared_ptr<const core::LogHandler> WithAttrs(
      std::span<const core::LogField> attrs) const override {
    // The last matching string attribute wins: "agent" a followed by "agent_id" b names b. With
    // none, the name so far is kept.
    std::string agent = agent_;
    for (const auto& a : attrs) {
      if ((a.key == "agent" || a.key == "agent_id") && a.value.kind() == core::LogValue::Kind::String)
        agent = std::string(a.value.AsString());
    }
    // Both handlers beneath get the attributes, so the log and the text lines carry the same ones.
    return std::make_shared<ConsoleHandler>(inner_->WithAttrs(attrs),
                                            text_ ? text_->WithAttrs(attrs) : nullptr, mode_,
                                            sink_, std::move(agent));
  }

 private:
  std::shared_ptr<const core::LogHandler> inner_;
  std::shared_ptr<const core::LogHandler> text_;  // All mode only
  ConsoleMode mode_;
  std::shared_ptr<core::LogSink> sink_;
  std::string agent_;
};

}  // namespace

ConsoleMode ConsoleModeFromEnv() {
  for (const char* name : {"JOURNAL_STREAM", "INVOCATION_ID"}) {
    // A variable that is set but empty counts as absent.
    const char* v = std::getenv(name);
    if (v && *v) return ConsoleMode::All;
  }
  return ConsoleMode::Events;
}

Console::Console(ConsoleMode mode, std::shared_ptr<core::LogSink> sink)
    : mode_(mode), sink_(std::move(sink)) {}

// Wrapping an already wrapped logger nests two console handlers, and each event would then be told
// twice.
core::Logger Console::Wrap(const core::Logger& base, std::string_view agent) const {
  // A base logger without a handler writes through the default logger's.
  std::shared_ptr<const core::LogHandler> inner = base.Handler();
  if (!inner) inner = core::Logger::Default().Handler();
  std::shared_ptr<const core::LogHandler> text;
  if (mode_ == ConsoleMode::All) {
    text = core::NewTextHandler(sink_, core::LogLevel::Debug);
    // The attribute goes to the text lines alone; inner is passed on without it, so the log behind
    // base gains no extra field.
    if (!agent.empty()) {
      core::LogField attr{"agent_id", std::string(agent)};
      text = text->WithAttrs(std::span<const core::LogField>(&attr, 1));
    }
  }
  return core::Logger(
      std::make_shared<ConsoleHandler>(std::move(inner), std::move(text), mode_, sink_,
                                       std::string(agent)));
}

// Writes whatever the mode and the log level.
void Console::Say(std::string_view text) const {
  (void)sink_->Write("launcher: " + std::string(text) + "\n");
}

}  // namespace launcher
