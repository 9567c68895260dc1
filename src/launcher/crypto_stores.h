// The encryption stores claimed by the agents of one load: each store belongs to one agent
// (two agents on one store would each overwrite the other's account and sessions).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "config/agent_config.h"

namespace launcher {

class CryptoStoreClaims {
 public:
  // Records that the agent of the configuration file path uses cfg's encryption store.
  // When an earlier file already uses that store, nothing is recorded and the error names
  // both files. Agents without encryption claim nothing.
  std::optional<std::string> Claim(const config::AgentConfig& cfg, const std::string& path);

 private:
  std::map<std::string, std::string> owners_;  // absolute store file -> configuration file
};

}  // namespace launcher
