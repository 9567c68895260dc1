// What the launcher tells the terminal: besides the JSON log files, one human line on
// standard error per agent started, stopped with an error or failed, for the orchestrator and
// the management API, and every fatal start-up error. Under systemd (JOURNAL_STREAM or
// INVOCATION_ID set) every log record goes to standard error as a text line instead, so the
// journal holds the whole log.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/log.h"

namespace launcher {

enum class ConsoleMode {
  Events,  // one human line per start-up event worth a look
  All,     // every record at the log's level, as a text line
};

// All when the environment says the process runs under systemd, else Events.
ConsoleMode ConsoleModeFromEnv();

class Console {
 public:
  Console(ConsoleMode mode, std::shared_ptr<core::LogSink> sink);

  // A logger that writes what base writes and also tells the console. agent names the agent
  // the logger belongs to (empty for the launcher's own; an "agent" attribute added later
  // names it too).
  core::Logger Wrap(const core::Logger& base, std::string_view agent = {}) const;

  // "launcher: <text>" on its own line.
  void Say(std::string_view text) const;

 private:
  ConsoleMode mode_;
  std::shared_ptr<core::LogSink> sink_;
};

}  // namespace launcher
