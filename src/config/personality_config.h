// The `personality` section of an agent's file, copied whole into the agent's personality.
#pragma once

#include <string>
#include <vector>

namespace config {

// personality.communication
struct PersonalityCommunicationCfg {
  std::string formality;
  std::string humor;
  std::string personality;
  std::string response_style;
  std::vector<std::string> quirks;
  std::vector<std::string> avoid_topics;
  std::vector<std::string> catchphrases;
};

// personality.behavior; only typing_indicator has an effect.
struct PersonalityBehaviorCfg {
  bool typing_indicator = false;
  bool proactive = false;
  bool ask_confirmation = false;
  bool show_reasoning = false;
  bool thread_replies = false;
  bool acknowledge_receipt = false;
};

// personality.templates; accepted and kept, read by nothing.
struct PersonalityTemplatesCfg {
  std::string greeting;
  std::string unknown_command;
  std::string permission_denied;
  std::string error;
  std::string success;
  std::string busy;
};

struct PersonalityCfg {
  std::string tone;
  std::string verbosity;
  std::string role;
  std::string backstory;
  std::vector<std::string> expertise;
  std::vector<std::string> limitations;
  std::vector<std::string> custom_directives;
  PersonalityCommunicationCfg communication;
  PersonalityBehaviorCfg behavior;
  // Accepted and kept, read by nothing.
  std::string language;
  std::string emoji_style;
  std::string prefix;
  std::string error_style;
  std::vector<std::string> languages_supported;
  PersonalityTemplatesCfg templates;
};

}  // namespace config
