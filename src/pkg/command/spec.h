// Chat command descriptions, the built-in command table and help lines.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "pkg/decision/message_context.h"

namespace pkg::command {

struct Spec {
  std::string Name;                  // canonical, lower case, without prefix
  std::vector<std::string> Aliases;  // other names reaching the same handler
  std::string Description;           // one line, shown by help
  std::string Usage;                 // empty means "!" + Name
  bool Hidden = false;               // left out of help
};

// Answers one command with Markdown text. Handlers never fail: problems become text.
using CommandHandler =
    std::function<std::string(const core::Context&, const decision::MessageContext&)>;

// A command with its handler, as rule packages offer them for registration.
struct CommandEntry {
  command::Spec Spec;
  CommandHandler Handler;
};

// The built-in commands in help order; a fresh list on every call.
std::vector<Spec> Builtins();

// Every built-in name mapped to itself and every alias to its name; a fresh map.
std::map<std::string, std::string> BuiltinNames();

// Appends the help line of spec: "- `<usage>`<aliases> — <description>\n". Aliases always
// carry "!" whatever prefix the agent listens to.
void writeSpec(std::string& builder, const Spec& spec);

}  // namespace pkg::command
