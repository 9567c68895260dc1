// The launcher's command line.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "core/log.h"

namespace launcher {

struct Options {
  std::vector<std::string> configs;  // explicit config files; empty means discovery
  std::string logLevel = "info";
  std::string logDir = "logs";
  int apiPort = 0;
  std::string apiKey;
  // The broker of a fleet spread over several launchers (nats://host:port, also
  // AGENTS_BUS_URL); empty keeps the agent bus inside this process.
  std::string busUrl;
  // The fleet's name on that broker (also AGENTS_FLEET).
  std::string fleet = "default";
  // `launcher check` or --check: validate the files and exit, starting nothing.
  bool check = false;
  // --version: print the version and build and exit.
  bool version = false;
  // `launcher mcp-login <agent> <server>`: the agent id and the server name.
  std::vector<std::string> mcpLogin;
};

// What parsing decided: run with options, or exit at once with a status (after --help,
// or after the parser printed its error).
struct ExitNow {
  int status;
};
using ParseOutcome = std::variant<Options, ExitNow>;

// Parses argv; help and errors are printed to out/err as the parser formats them.
ParseOutcome ParseCommandLine(int argc, const char* const* argv, std::string& out,
                              std::string& err);

// "debug", "warn" and "error" map exactly (case-sensitive); anything else is info.
core::LogLevel ParseLevel(const std::string& text);

// Sorted agents/*/config.yaml, then sorted agents/_specials/*/config.yaml, under root.
std::vector<std::string> DiscoverConfigs(const std::string& root = ".");

}  // namespace launcher
