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

#include "tests/support/free_port.h"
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

}  // namespace mcp_test
