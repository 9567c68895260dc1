// What the MCP client tests share: where the npm servers are, free ports, and counting the
// children and threads this process has, to show nothing is left behind.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// One of the node MCP servers of these tests (argv after "node"), started in a process group
// of its own; it prints its port on its first line. Killed and reaped when it goes.
struct NodeServer {
  std::unique_ptr<core::Subprocess> proc;
  std::string base;  // "http://127.0.0.1:<port>"

  NodeServer() = default;
  NodeServer(NodeServer&&) = default;
  ~NodeServer() { Stop(); }
  void Stop() {
    if (!proc) return;
    (void)proc->Kill(SIGKILL);
    (void)proc->Wait(core::Context::Background());
    proc.reset();
  }
};

inline core::Result<NodeServer> StartNodeServer(std::vector<std::string> args) {
  core::SubprocessOptions o;
  o.argv = {"node"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdout_mode = core::OutputMode::Pipe;
  o.stderr_mode = core::OutputMode::Discard;
  o.group = core::ProcessGroup::NewGroup;
  auto p = core::Subprocess::Start(std::move(o));
  if (!p) return core::Fail(p.error());
  NodeServer s;
  s.proc = std::move(*p);
  auto port = s.proc->ReadLine(core::Context::Background(), core::Subprocess::Stream::Stdout);
  if (!port || !*port) return core::Fail("the server printed no port");
  s.base = "http://127.0.0.1:" + **port;
  return s;
}

}  // namespace mcp_test
