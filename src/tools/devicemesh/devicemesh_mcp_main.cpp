// devicemesh-mcp: serves the device-mesh tools of one device agent over MCP on standard
// input and output, for the Claude Code program (which starts it from the MCP configuration
// file the launcher writes).
//   devicemesh-mcp --device-agent <url> [--mode user|all|sudo] [--tools-allowed a,b]
//                  [--server-name name]
// MCP_DEBUG_LOG names a file that gets one line per request (opened without following links).
#include <fcntl.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/devicemesh/registry.h"
#include "shell/devicemesh/client.h"
#include "tools/devicemesh/mcp_server.h"

namespace {

std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

int usage(const std::string& why) {
  std::cerr << "devicemesh-mcp: " << why << "\n"
            << "usage: devicemesh-mcp --device-agent <url> [--mode user|all|sudo] "
               "[--tools-allowed a,b] [--server-name name]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, mode, allowed, serverName = "devicemesh";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& dst) {
      if (i + 1 >= argc) return false;
      dst = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--device-agent") ok = value(url);
    else if (a == "--mode") ok = value(mode);
    else if (a == "--tools-allowed") ok = value(allowed);
    else if (a == "--server-name") ok = value(serverName);
    else return usage("unknown argument " + a);
    if (!ok) return usage(a + " needs a value");
  }
  if (url.empty()) return usage("--device-agent is required");

  auto client = shell::devicemesh::NewClient(url);
  auto registry = pkg::devicemesh::NewToolRegistry(client);
  const std::string effective = (mode == "all" || mode == "sudo") ? mode : "user";
  pkg::devicemesh::RegisterBuiltins(*registry, effective);
  registry = pkg::devicemesh::FilterByAllowed(registry, splitComma(allowed));

  tools::devicemesh::MCPServerOptions opts;
  opts.serverName = serverName;
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> logBuf;
  std::unique_ptr<std::ostream> log;
  if (const char* path = std::getenv("MCP_DEBUG_LOG"); path != nullptr && *path != '\0') {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      logBuf = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out);
      log = std::make_unique<std::ostream>(logBuf.get());
      opts.debugLog = log.get();
    }
  }
  std::ios::sync_with_stdio(false);
  tools::devicemesh::ServeMCP(std::cin, std::cout, registry, opts);
  return 0;
}
