// What the MCP client tests share: where the npm servers are, free ports, and counting the
// children and threads this process has, to show nothing is left behind.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/context.h"
#include "core/subprocess.h"

namespace mcp_test {

inline std::string EverythingServer() {
  return std::string(MCP_PEERS_DIR) + "/@modelcontextprotocol/server-everything/dist/index.js";
}
inline std::string FilesystemServer() {
  return std::string(MCP_PEERS_DIR) + "/@modelcontextprotocol/server-filesystem/dist/index.js";
}
inline bool PeersInstalled() { return std::filesystem::exists(EverythingServer()); }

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

// A port free at the moment of asking (the kernel's pick for port 0).
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

}  // namespace mcp_test
