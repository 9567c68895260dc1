// launcher: starts Matrix agents from configuration files.
#include <cstdio>
#include <iostream>
#include <string>
#include <variant>

#include "launcher/app.h"
#include "launcher/check.h"
#include "launcher/dotenv.h"
#include "launcher/mcp_login.h"
#include "launcher/options.h"
#include "launcher/version.h"

int main(int argc, char** argv) {
  std::string out, err;
  auto outcome = launcher::ParseCommandLine(argc, argv, out, err);
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
  if (auto* exit = std::get_if<launcher::ExitNow>(&outcome)) return exit->status;
  const auto& opts = std::get<launcher::Options>(outcome);
  if (opts.version) {
    std::printf("launcher %.*s (%.*s)\n", static_cast<int>(launcher::Version().size()),
                launcher::Version().data(), static_cast<int>(launcher::BuildInfo().size()),
                launcher::BuildInfo().data());
    return 0;
  }
  // The deployment's .env beside agents/, read before any thread exists; what the
  // environment already holds wins. Values are never printed.
  auto env = launcher::LoadDotEnv(".env");
  if (!env) {
    std::fprintf(stderr, "launcher: %s\n", env.error().Message().c_str());
    return 1;
  }
  for (const auto& why : env->ignored) std::fprintf(stderr, "launcher: .env %s, ignored\n", why.c_str());
  if (opts.check) return launcher::RunCheck(opts, std::cout);
  if (!opts.mcpLogin.empty()) return launcher::RunMCPLogin(opts, std::cout, std::cerr);
  return launcher::RunLauncher(opts);
}
