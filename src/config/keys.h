// The keys of the agent file and of a special agent's file, described once: the parser reads
// the files by these tables, the launcher warns about keys that are not in them, `launcher
// check` tests values against them and docs/agent-file.md is checked against them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace config {

enum class KeyType {
  Text,
  Bool,
  Int,
  Real,
  Duration,
  TextList,
  TextMap,
  Section,     // a mapping of further keys
  RecordList,  // a list of mappings, each with the same keys
  RecordMap,   // a mapping of names to mappings, each with the same keys
};

// "text", "boolean", "integer", "real", "duration", "list of texts", "mapping of texts",
// "section", "list of records", "mapping of records".
std::string_view KeyTypeName(KeyType t);

// One key, with its whole dotted path: "agent.id", "tools.mcp.servers[].name",
// "ssh.targets.<name>.user". Sections come before their keys, in file order.
struct KeyDoc {
  std::string path;
  KeyType type;
  std::string def;      // the default as a reader sees it; empty: the type's zero value
  std::string meaning;  // one line
  std::vector<std::string> values;  // the words the key accepts, when only a few do
  bool noEffect = false;  // accepted and kept, but nothing reads it
};

const std::vector<KeyDoc>& AgentKeys();
const std::vector<KeyDoc>& SpecialKeys();

// What a file holds that its table does not expect.
struct KeyFinding {
  enum class Kind {
    UnknownKey,  // a key the table does not know (it is ignored)
    BadValue,    // a value outside the few words the key accepts
  };
  Kind kind = Kind::UnknownKey;
  std::string path;        // dotted, with list indexes and entry names: "matrix.acces_token_env"
  int line = 0;            // 1-based; 0 when unknown
  std::string suggestion;  // the nearest known key of that mapping, or the nearest allowed word
  std::string value;                 // BadValue: the value as written
  std::vector<std::string> allowed;  // BadValue: the words the key accepts
};

// The findings of the YAML text against the agent's table (the special agent's, for a text
// with a special.id), in file order. Fails only when the text is not YAML.
core::Result<std::vector<KeyFinding>> CheckKeys(std::string_view yaml_text);

// "unknown key matrix.acces_token_env (did you mean access_token_env?)",
// "llm.primary.provider: \"opnai\" is not one of openai, ollama, anthropic, claude-code (did you
// mean openai?)".
std::string Describe(const KeyFinding& f);

// The known key nearest to word among candidates by edit distance, when it is near enough to
// be a slip (at most a third of the longer word's letters, and at most 3); else empty.
std::string NearestKey(std::string_view word, const std::vector<std::string_view>& candidates);

}  // namespace config
