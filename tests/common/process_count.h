// Counting the child processes and threads this test process has, to show that a piece of
// work left none behind.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "core/context.h"
#include "core/subprocess.h"

namespace testutil {

// Children of this process that are still around (zombies included).
inline int ChildCount() {
  int n = 0;
  const std::string self = std::to_string(getpid());
  DIR* d = opendir("/proc");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) ++n;
  }
  closedir(d);
  return n;
}

inline int ThreadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Starts the process-wide helpers (timers, child reaping) that live for the whole process,
// so that the counts above measure only what a test leaves behind.
inline void WarmUp() {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
  core::SubprocessOptions o;
  o.argv = {"true"};
  (void)core::Run(ctx, std::move(o));
  cancel();
}

}  // namespace testutil
