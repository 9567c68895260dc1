// The launcher as the end-to-end tests run it when they need schedules to fire quickly: the
// same program, with the schedulers' clock running LAUNCHER_TEST_CLOCK_SCALE times faster.
// Only this test binary reads the variable; the real launcher has no such switch.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "launcher/app.h"
#include "launcher/options.h"
#include "shell/cron/clock.h"

int main(int argc, char** argv) {
  if (const char* scale = std::getenv("LAUNCHER_TEST_CLOCK_SCALE")) {
    shell::cron::SetDefaultClockForTesting(shell::cron::ScaledClock(std::atof(scale)));
  }
  std::string out, err;
  auto outcome = launcher::ParseCommandLine(argc, argv, out, err);
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
  if (auto* exit = std::get_if<launcher::ExitNow>(&outcome)) return exit->status;
  return launcher::RunLauncher(std::get<launcher::Options>(outcome));
}
