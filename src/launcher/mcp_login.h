// `launcher mcp-login <agent> <server>`: the operator's one-time authorization of an agent to
// an MCP server that asks for a person's consent (OAuth authorization code with PKCE). It
// prints the address to open, receives the redirect on a loopback port and stores the tokens
// in the agent's data directory, where the running agent finds them.
#pragma once

#include <iosfwd>

#include "launcher/options.h"

namespace launcher {

// Exit status 0 when the tokens are stored; 1 with the reason on err otherwise.
int RunMCPLogin(const Options& opts, std::ostream& out, std::ostream& err);

}  // namespace launcher
