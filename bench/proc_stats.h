// Resident memory and CPU time of another process, read from /proc, for the benchmark
// programs that run the real launcher.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

// Resident memory of a process in KiB (VmRSS), 0 when it cannot be read.
inline long residentKiB(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Samples VmRSS every 250 ms until two samples in a row differ by less than 1% (or 10 s).
inline long settledResidentKiB(int pid) {
  long last = residentKiB(pid);
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    long now = residentKiB(pid);
    if (std::labs(now - last) * 100 < std::max(last, 1L)) return now;
    last = now;
  }
  return last;
}

// CPU time (user + system) a process has used so far, in milliseconds; 0 when unreadable.
inline double cpuMillis(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double mib(long kib) { return static_cast<double>(kib) / 1024.0; }
