// An agent's character and the system-prompt section built from it.
#pragma once

#include <string>
#include <vector>

#include "config/personality_config.h"

namespace pkg::personality {

// Free-form texts: no set of values is enforced, whatever is configured is printed.
using Tone = std::string;
using Verbosity = std::string;
using EmojiStyle = std::string;
using ErrorStyle = std::string;
using Formality = std::string;
using Humor = std::string;
using PersonalityType = std::string;
using ResponseStyle = std::string;

struct Templates {
  std::string Greeting;
  std::string UnknownCommand;
  std::string PermissionDenied;
  std::string Error;
  std::string Success;
  std::string Busy;

  bool operator==(const Templates&) const = default;
};

struct Behavior {
  bool Proactive = false;
  bool AskConfirmation = false;
  bool ShowReasoning = false;
  bool ThreadReplies = false;
  bool TypingIndicator = false;
  bool AcknowledgeReceipt = false;

  bool operator==(const Behavior&) const = default;
};

struct Communication {
  ::pkg::personality::Formality Formality;
  ::pkg::personality::Humor Humor;
  PersonalityType Personality;
  ::pkg::personality::ResponseStyle ResponseStyle;
  std::vector<std::string> Quirks;
  std::vector<std::string> AvoidTopics;
  std::vector<std::string> Catchphrases;

  bool operator==(const Communication&) const = default;
};

struct Personality {
  ::pkg::personality::Tone Tone;
  ::pkg::personality::Verbosity Verbosity;
  std::string Language;
  std::vector<std::string> LanguagesSupported;
  ::pkg::personality::EmojiStyle EmojiStyle;
  std::string Prefix;
  ::pkg::personality::ErrorStyle ErrorStyle;
  ::pkg::personality::Templates Templates;
  ::pkg::personality::Behavior Behavior;
  std::string Role;
  std::string Backstory;
  std::vector<std::string> Expertise;
  std::vector<std::string> Limitations;
  ::pkg::personality::Communication Communication;
  std::vector<std::string> CustomDirectives;

  bool operator==(const Personality&) const = default;
};

// Copies every field of the configuration section as it is.
Personality FromConfig(const config::PersonalityCfg& cfg);

// The Markdown section "## Tu personalidad" for the system prompt, or "" when the
// personality sets none of the fields that enter it.
std::string BuildPersonalityPrompt(const Personality& p);

}  // namespace pkg::personality
