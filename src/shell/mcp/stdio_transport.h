// MCP over a child process: one JSON message per line on its standard input and output.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "shell/mcp/transport.h"

namespace shell::mcp {

struct StdioOptions {
  std::string command;
  std::vector<std::string> args;
  // Added to the launcher's environment ("NAME=value"); a name here overrides an inherited one.
  std::vector<std::string> env;
  // Longest line accepted from the server; a longer one ends the connection.
  size_t maxLineBytes = 16 << 20;
  // Longest standard-error line logged; longer ones are skipped (and reading goes on).
  size_t maxStderrLineBytes = 64 << 10;
  // After standard input is closed, how long the child may take to exit before SIGTERM, and
  // how long after SIGTERM before SIGKILL.
  core::Duration exitWait = std::chrono::seconds(2);
  core::Duration killGrace = std::chrono::seconds(2);
};

// The child runs in a process group of its own; Close ends its input, then sends the group
// SIGTERM and, after the grace period, SIGKILL, and reaps it. Its standard error goes to the
// launcher's debug log line by line.
std::unique_ptr<Transport> NewStdioTransport(StdioOptions options, core::Logger log);

}  // namespace shell::mcp
