/*
 * Lets an agent whose model is the Claude Code program reach its device mesh over MCP.
 * ApplyMCPBridge drives the rest: it finds the server binary, the device-agent URL and the tool
 * names left after mode and filter, has WriteMCPConfig store a JSON file in this user's private
 * directory, and then points the agent configuration at it. One name list feeds both the server's
 * arguments, unchanged, and the program's permission list, in wire form. When a step fails, the
 * reason is logged and the configuration stays as it was.
 */
#include "devagents/mcp_bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/format.h"
#include "pkg/devicemesh/registry.h"

namespace devagents {

namespace fs = std::filesystem;

namespace {

constexpr char kDefaultServerName[] = "devicemesh";

bool isRegularCandidate(const fs::path& p) {
  // The error_code overloads make a failed lookup count as "no candidate" instead of throwing.
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

// Puts the comma before every element but the first: {"fs.read", "fs.list"} gives
// "fs.read,fs.list", and an empty list gives "".
std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

// Writes data to path without ever following a link planted there: a fresh file created
// exclusively beside it, then renamed over it.
core::Status writePrivateFile(const std::string& path, const std::string& data) {
  // The process id keeps two launchers writing the same path from sharing a temporary file.
  const std::string tmp = fmt::format("{}.tmp{}", path, ::getpid());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(std::error_code(errno, std::generic_category()).message());
  size_t done = 0;
  // write may accept only part of the data, so the loop resumes at done until all of it is out; a
  // call interrupted by a signal is simply retried.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return core::Fail(std::error_code(e, std::generic_category()).message());
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // Both names lie in one directory, so the rename swaps the file in one step: a reader sees the
  // old content or the new, never half of it.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return core::Fail(std::error_code(e, std::generic_category()).message());
  }
  return core::Ok();
}

}  // namespace

core::Result<std::string> BridgeDir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  const std::string dir = (base / fmt::format("launcher-{}", ::getuid())).string();
  // An existing entry is accepted here because a second run finds its own directory; the checks
  // below decide whether it may be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return core::Fail(fmt::format("create {}: {}", dir, std::error_code(errno, std::generic_category()).message()));
  }
  struct stat st {};
  // lstat rather than stat, so a symbolic link is seen as a link and fails the directory test
  // below.
  if (::lstat(dir.c_str(), &st) != 0) return core::Fail(fmt::format("stat {}", dir));
  // The mask 0077 covers every group and other bit: mode 0700 leaves 0 and passes, 0750 leaves
  // 0050 and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
    return core::Fail(fmt::format("{} is not a private directory of this user", dir));
  }
  return dir;
}

core::Result<std::string> ResolveDevicemeshMCPBinary() {
  std::error_code ec;
  // Looks beside the running executable first, which does not depend on the working directory; the
  // bin/ fallback below does.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path beside = self.parent_path() / "devicemesh-mcp";
    if (isRegularCandidate(beside)) return beside.string();
  }
  fs::path local = fs::absolute("bin/devicemesh-mcp", ec);
  if (!ec && isRegularCandidate(local)) return local.string();
  return core::Fail("devicemesh-mcp binary not found (looked next to launcher and at bin/devicemesh-mcp)");
}

std::string ResolveDeviceAgentURL(const config::DeviceMeshConfig& dm) { return dm.ResolvedDeviceAgentURL(); }

core::Result<std::vector<std::string>> ResolveBridgedToolNames(const config::DeviceMeshConfig* dm) {
  if (dm == nullptr) return core::Fail("nil DeviceMeshConfig");
  // This registry serves only to compute names and is dropped on return; no tool is run through
  // it.
  auto reg = pkg::devicemesh::NewToolRegistry(nullptr);
  pkg::devicemesh::RegisterBuiltins(*reg, dm->EffectiveMode());
  reg = pkg::devicemesh::FilterByAllowed(reg, dm->tools_allowed);
  return reg->Names();
}

std::vector<std::string> BuildClaudeAllowedToolNames(const std::string& serverName,
                                                     const std::vector<std::string>& names) {
  const std::string server = serverName.empty() ? kDefaultServerName : serverName;
  // Replaces each byte outside the permitted set, so a non-ASCII character encoded in two bytes
  // becomes two underscores.
  auto wire = [](std::string s) {
    for (char& c : s) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (!ok) c = '_';
    }
    return s;
  };
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(fmt::format("mcp__{}__{}", wire(server), wire(n)));
  // Sorted after conversion, so the result does not depend on the order in which names come in.
  std::sort(out.begin(), out.end());
  return out;
}

core::Result<std::string> WriteMCPConfig(const std::string& agentID, const std::string& serverName,
                                         const std::string& binPath, const std::string& deviceAgentURL,
                                         const std::string& mode,
                                         const std::vector<std::string>& toolNames) {
  if (agentID.empty()) return core::Fail("agent_id is empty");
  if (binPath.empty()) return core::Fail("binPath is empty");
  // The id becomes part of a file name under BridgeDir, and a slash would let the path lead out of
  // that directory.
  if (agentID.find('/') != std::string::npos || agentID == "." || agentID == "..") {
    return core::Fail(fmt::format("agent_id {} is not a file name", core::Quote(agentID)));
  }
  auto dir = BridgeDir();
  if (!dir) return core::Fail(dir.error());
  const std::string path = fmt::format("{}/{}-mcp-config.json", *dir, agentID);
  std::vector<std::string> args = {"--device-agent", deviceAgentURL};
  // An empty mode or tool list leaves its flag out altogether, instead of passing an empty value.
  if (!mode.empty()) {
    args.push_back("--mode");
    args.push_back(mode);
  }
  if (!toolNames.empty()) {
    args.push_back("--tools-allowed");
    args.push_back(joinComma(toolNames));
  }
  args.push_back("--server-name");
  args.push_back(serverName);
  nlohmann::json doc;  // keys sorted
  doc["mcpServers"][serverName] = {{"args", args},
                                   {"command", binPath},
                                   {"env", {{"MCP_DEBUG_LOG", fmt::format("{}/{}-mcp.log", *dir, agentID)}}}};
  std::string text;
  // dump throws when a string is not valid UTF-8; caught here so that bad configuration text
  // becomes an ordinary error.
  try {
    text = doc.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(fmt::format("marshal mcp config: {}", e.what()));
  }
  if (auto st = writePrivateFile(path, text); !st) {
    return core::Wrap(fmt::format("write {}", path), st.error());
  }
  return path;
}

// All checks come before the first change to cfg, so a false return leaves both cfg and out
// untouched.
bool ApplyMCPBridge(config::AgentConfig& cfg, const core::Logger& logger, MCPBridgeResult* out) {
  if (!cfg.device_mesh) return false;
  const auto& dm = *cfg.device_mesh;
  if (!config::ShouldExposeViaMCP(cfg.device_mesh)) {
    logger.Debug("mcp bridge skipped: device_mesh.ShouldExposeViaMCP()=false",
                 {{"enabled", dm.enabled}, {"expose_via_mcp", dm.expose_via_mcp.value_or(true)}});
    return false;
  }
  auto& primary = cfg.llm.primary;
  if (primary.provider != "claude-code") {
    logger.Debug("mcp bridge skipped: primary provider is not claude-code", {{"provider", primary.provider}});
    return false;
  }
  auto bin = ResolveDevicemeshMCPBinary();
  if (!bin) {
    logger.Warn("mcp bridge skipped: cannot resolve binary", {{"err", bin.error()}});
    return false;
  }
  const std::string url = ResolveDeviceAgentURL(dm);
  if (url.empty()) {
    logger.Warn("mcp bridge skipped: no device_agent URL resolved",
                {{"url_env", dm.device_agent_url_env}, {"host", config::ResolvedHost(cfg.device_mesh)}});
    return false;
  }
  auto names = ResolveBridgedToolNames(&dm);
  if (!names) {
    logger.Warn("mcp bridge skipped: cannot resolve bridged tools", {{"err", names.error()}});
    return false;
  }
  // Must stop here: WriteMCPConfig omits --tools-allowed for an empty list, so the file would no
  // longer say that nothing is allowed.
  if (names->empty()) {
    logger.Warn("mcp bridge skipped: zero tools after filtering",
                {{"mode", dm.mode}, {"tools_allowed", dm.tools_allowed}});
    return false;
  }
  auto& cc = primary.claude_code;
  // Settled once and used for the file's server key, the stored name and the tool prefixes; these
  // must agree for the allowed names to match the server.
  const std::string server = cc.mcp_server_name.empty() ? kDefaultServerName : cc.mcp_server_name;
  auto path = WriteMCPConfig(cfg.agent.id, server, *bin, url, dm.mode, *names);
  if (!path) {
    logger.Warn("mcp bridge skipped: cannot write config", {{"err", path.error()}});
    return false;
  }
  cc.mcp_config_path = *path;
  cc.mcp_server_name = server;
  // The names the program really calls (fs.read -> mcp__devicemesh__fs_read); the dotted
  // form would be refused by its permission check.
  cc.allowed_tools = BuildClaudeAllowedToolNames(server, *names);
  // The tools just allowed would conflict with a setting that turns tools off, so the bridge
  // overrides it and logs that it did.
  if (cc.disable_tools) {
    logger.Warn("mcp bridge forcing disable_tools=false (was true) — AllowedTools takes precedence",
                {{"agent_id", cfg.agent.id}});
    cc.disable_tools = false;
  }
  logger.Info("mcp bridge applied", {{"agent_id", cfg.agent.id},
                                     {"config_path", *path},
                                     {"binary", *bin},
                                     {"server_name", server},
                                     {"device_agent_url", url},
                                     {"tool_count", cc.allowed_tools.size()},
                                     {"tool_names", cc.allowed_tools}});
  if (out) *out = {*path, server, cc.allowed_tools, *bin, url};
  return true;
}

void ApplyMCPBridgeBeforeBuild(config::AgentConfig& cfg, const core::Logger& logger) {
  if (ApplyMCPBridge(cfg, logger)) logger.Info("device_mesh MCP bridge wired", {{"agent", cfg.agent.id}});
}

}  // namespace devagents
