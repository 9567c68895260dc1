// launcher: starts Matrix agents from configuration files.
#include <cstdio>
#include <string>
#include <variant>

#include "launcher/options.h"

int main(int argc, char** argv) {
  std::string out, err;
  auto outcome = launcher::ParseCommandLine(argc, argv, out, err);
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
  if (auto* exit = std::get_if<launcher::ExitNow>(&outcome)) return exit->status;
  // The agent runtime is wired in as it lands; until then the launcher only checks its
  // command line and says what it would start.
  auto& opts = std::get<launcher::Options>(outcome);
  auto paths = opts.configs.empty() ? launcher::DiscoverConfigs() : opts.configs;
  if (paths.empty()) {
    std::fputs("no agent configs found — nothing to start\n", stderr);
    return 0;
  }
  for (const auto& p : paths) std::fprintf(stderr, "config: %s\n", p.c_str());
  std::fputs("the agent runtime is not part of this build yet\n", stderr);
  return 0;
}
