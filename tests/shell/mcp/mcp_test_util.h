// What the MCP client tests share: where the npm servers are, free ports, and counting the
// children and threads this process has, to show nothing is left behind.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/context.h"
#include "core/subprocess.h"
#include "tests/common/process_count.h"

namespace mcp_test {

inline std::string EverythingServer() {
  return std::string(MCP_PEERS_DIR) + "/@modelcontextprotocol/server-everything/dist/index.js";
}
inline std::string FilesystemServer() {
  return std::string(MCP_PEERS_DIR) + "/@modelcontextprotocol/server-filesystem/dist/index.js";
}
inline bool PeersInstalled() { return std::filesystem::exists(EverythingServer()); }

// Children and threads of this process, to show nothing is left behind.
using testutil::ChildCount;
using testutil::ThreadCount;
using testutil::WarmUp;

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
