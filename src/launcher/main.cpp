// launcher: starts Matrix agents from configuration files.
#include <cstdio>
#include <string>
#include <variant>

#include "launcher/app.h"
#include "launcher/options.h"

int main(int argc, char** argv) {
  std::string out, err;
  auto outcome = launcher::ParseCommandLine(argc, argv, out, err);
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
  if (auto* exit = std::get_if<launcher::ExitNow>(&outcome)) return exit->status;
  return launcher::RunLauncher(std::get<launcher::Options>(outcome));
}
