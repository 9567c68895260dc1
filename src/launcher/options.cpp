#include "launcher/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <system_error>

namespace launcher {

ParseOutcome ParseCommandLine(int argc, const char* const* argv, std::string& out,
                              std::string& err) {
  Options opts;
  CLI::App app{"Start Matrix agents from config files", "launcher"};
  // Positional arguments are accepted and ignored; unknown flags are still errors.
  std::vector<std::string> ignored;
  app.add_option("args", ignored)->group("");
  app.add_option("-c,--config", opts.configs,
                 "Agent config file(s). If omitted, discovers all agents/*/config.yaml")
      // One word per occurrence, split on commas below: with the parser's own delimiter a
      // word of commas only gave no value and the option went on to take the next flag.
      ->allow_extra_args(false);  // later words stay positional
  app.add_option("--log-level", opts.logLevel, "Log level: debug | info | warn | error")
      ->capture_default_str();
  app.add_option("--log-dir", opts.logDir,
                 "Log directory (logs/<agent>/YYYY-MM-DD.jsonl). Use \"stdout\" for console only")
      ->capture_default_str();
  app.add_option("--api-port", opts.apiPort,
                 "HTTP API port (0 = disabled). Requires AGENTS_API_KEY env var.")
      ->capture_default_str();
  app.add_option("--api-key", opts.apiKey,
                 "HTTP API Bearer key (overrides AGENTS_API_KEY env var)");
  app.add_option("--bus", opts.busUrl,
                 "NATS broker shared with other launchers, nats://host:port (comma-separated "
                 "for a cluster). Without it the agent bus stays inside this process")
      ->envname("AGENTS_BUS_URL");
  app.add_option("--fleet", opts.fleet,
                 "Fleet name on the broker; prefixes every subject (letters, digits, - and _)")
      ->envname("AGENTS_FLEET")
      ->capture_default_str();
  app.add_flag("--version", opts.version, "Print the version and build, and exit");
  app.add_flag("--check", opts.check,
               "Check the agent files, the security policy and the orchestrator's file without "
               "starting or contacting anything; exit 1 naming each fault (also: launcher check)");
  app.footer(
      "Commands:\n  check                        the same as --check\n"
      "  mcp-login <agent> <server>   authorize the agent to an MCP server (OAuth): prints the\n"
      "                               address to open and waits for the redirect");
  // A bad command line shows the error followed by the usage.
  app.failure_message(CLI::FailureMessage::help);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::ostringstream o, r;
    int code = app.exit(e, o, r);
    out = o.str();
    err = r.str();
    return ExitNow{code == 0 ? 0 : 1};
  }
  // The word "check" in first place is the check command; other positional words are
  // ignored as before.
  if (!ignored.empty() && ignored.front() == "check") opts.check = true;
  if (!ignored.empty() && ignored.front() == "mcp-login") {
    if (ignored.size() != 3) {
      err = "launcher mcp-login: usage: launcher mcp-login <agent id> <server name>\n";
      return ExitNow{1};
    }
    opts.mcpLogin = {ignored[1], ignored[2]};
  }
  // Empty entries from "a,,b" or a trailing comma name no file.
  std::vector<std::string> words = std::move(opts.configs);
  opts.configs.clear();
  for (const auto& word : words) {
    std::istringstream parts(word);
    for (std::string part; std::getline(parts, part, ',');) {
      if (!part.empty()) opts.configs.push_back(part);
    }
  }
  return opts;
}

core::LogLevel ParseLevel(const std::string& text) {
  if (text == "debug") return core::LogLevel::Debug;
  if (text == "warn") return core::LogLevel::Warn;
  if (text == "error") return core::LogLevel::Error;
  return core::LogLevel::Info;
}

namespace {

// Matches of <root>/<dir>/*/config.yaml as "<dir>/<name>/config.yaml", sorted by bytes.
std::vector<std::string> configsUnder(const std::filesystem::path& root, const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(root / dir, ec);
  if (ec) return found;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    std::error_code fec;
    if (std::filesystem::exists(entry.path() / "config.yaml", fec)) {
      found.push_back(dir + "/" + name + "/config.yaml");
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

std::vector<std::string> DiscoverConfigs(const std::string& root) {
  auto paths = configsUnder(root, "agents");
  auto specials = configsUnder(root, "agents/_specials");
  paths.insert(paths.end(), specials.begin(), specials.end());
  return paths;
}

}  // namespace launcher
