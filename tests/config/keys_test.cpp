// The key tables: the warnings about keys the parser ignores, the values outside a key's few
// words, and the reference in docs/agent-file.md, which must list every key of the tables.
#include "config/keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/load.h"

namespace {

namespace fs = std::filesystem;

// One YAML text with a single misspelt or foreign key, and the finding it must give. The path is
// the full one, with list indexes, while the suggestion is the bare key; an empty suggestion means
// that no known key is close enough.
struct Case {
  std::string yaml;
  std::string path;  // the finding's key
  int line;
  std::string suggestion;
};

TEST(KeyTable, UnknownKeysAreNamedWithTheirLineAndTheNearestKnownKey) {
  const std::vector<Case> cases = {
      {"agent:\n  id: a\nmatrix:\n  acces_token_env: T\n", "matrix.acces_token_env", 4,
       "access_token_env"},
      {"agent:\n  enabeld: true\n", "agent.enabeld", 2, "enabled"},
      {"tools:\n  mcp:\n    servers:\n      - name: x\n        comand: y\n",
       "tools.mcp.servers[0].comand", 5, "command"},
      {"ssh:\n  targets:\n    web:\n      usr: root\n", "ssh.targets.web.usr", 4, "user"},
      {"tools:\n  mcp:\n    servers:\n      - name: x\n        auth:\n          client_secret_evn: s\n",
       "tools.mcp.servers[0].auth.client_secret_evn", 6, "client_secret_env"},
      {"schedules:\n  - name: n\n    action:\n      knd: send_message\n",
       "schedules[0].action.knd", 4, "kind"},
      {"llm:\n  primary:\n    provider: openai\n  fallbak: {}\n", "llm.fallbak", 4, "fallback"},
      {"colour: blue\n", "colour", 1, ""},
      {"special:\n  id: orchestrator\norchestration:\n  route_mention: true\n",
       "orchestration.route_mention", 4, "route_mentions"},
  };
  for (const auto& c : cases) {
    auto found = config::CheckKeys(c.yaml);
    ASSERT_TRUE(found) << found.error().Message();
    // Exactly one finding also shows that the correctly spelt neighbours of the bad key are known,
    // and it keeps the index below in range.
    ASSERT_EQ(found->size(), 1u) << c.yaml;
    const auto& f = (*found)[0];
    EXPECT_EQ(f.kind, config::KeyFinding::Kind::UnknownKey) << c.yaml;
    EXPECT_EQ(f.path, c.path) << c.yaml;
    EXPECT_EQ(f.line, c.line) << c.yaml;
    EXPECT_EQ(f.suggestion, c.suggestion) << c.yaml;
  }
  auto found = config::CheckKeys("matrix:\n  acces_token_env: T\n");
  ASSERT_TRUE(found);
  EXPECT_EQ(config::Describe((*found)[0]),
            "unknown key matrix.acces_token_env (did you mean access_token_env?)");
}

TEST(KeyTable, ValuesOutsideAKeysWordsAreFound) {
  auto found = config::CheckKeys(
      "llm:\n  primary:\n    provider: opnai\nsecurity:\n  sanitize:\n    mode: strip\n"
      "device_mesh:\n  mode: root\n");
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].kind, config::KeyFinding::Kind::BadValue);
  EXPECT_EQ(config::Describe((*found)[0]),
            "llm.primary.provider: \"opnai\" is not one of openai, ollama, anthropic, "
            "claude-code (did you mean openai?)");
  EXPECT_EQ((*found)[0].line, 3);
  EXPECT_EQ((*found)[1].path, "device_mesh.mode");
}

TEST(KeyTable, MergedMappingsAndEmptyFilesAreRead) {
  // The merge key copies homeserver from the anchored mapping into matrix, where it is a known
  // key. Treating the merge sign itself as a key, or checking homeserver against the wrong
  // section, would add a second finding.
  auto found = config::CheckKeys(
      "base: &b\n  homeserver: h\nmatrix:\n  <<: *b\n  user_id: u\n");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);  // "base" itself is unknown; the merged keys are known
  EXPECT_EQ((*found)[0].path, "base");
  // An empty text is a success with no findings, whereas the unclosed list below is not YAML at
  // all and comes back as an error.
  found = config::CheckKeys("");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  EXPECT_FALSE(config::CheckKeys("a: [").has_value());
}

// What ships in examples/ uses no key the launcher would ignore.
TEST(KeyTable, EveryExampleFileUsesKnownKeysOnly) {
  const fs::path root = fs::path(LAUNCHER_SOURCE_DIR) / "examples/agents";
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() != "config.yaml") continue;
    ++files;
    auto found = config::CheckFileKeys(entry.path().string());
    ASSERT_TRUE(found) << found.error().Message();
    for (const auto& f : *found) {
      // Adds a failure without stopping, so one run lists all unknown keys of a file with their
      // lines.
      ADD_FAILURE() << entry.path() << ":" << f.line << ": " << config::Describe(f);
    }
  }
  // Guards against passing without checking anything, for example after the example directories
  // were moved or the file name changed.
  EXPECT_GT(files, 10);
}

TEST(NearestKey, OnlySlipsAreSuggested) {
  // A suggestion needs a small slip such as swapped, missing or changed letters. Being part of a
  // known key is not enough: token gives nothing although access_token_env contains it.
  std::vector<std::string_view> keys = {"enabled", "access_token_env", "homeserver", "id"};
  EXPECT_EQ(config::NearestKey("enabeld", keys), "enabled");
  EXPECT_EQ(config::NearestKey("acess_token_env", keys), "access_token_env");
  EXPECT_EQ(config::NearestKey("homserver", keys), "homeserver");
  EXPECT_EQ(config::NearestKey("ix", keys), "id");
  EXPECT_EQ(config::NearestKey("colour", keys), "");
  EXPECT_EQ(config::NearestKey("token", keys), "");
}

// ---- docs/agent-file.md ----

std::string defaultText(const config::KeyDoc& k) {
  // A default written in the table wins; otherwise the text shows the empty or zero value that
  // belongs to the key's type.
  if (!k.def.empty()) return k.def;
  switch (k.type) {
    case config::KeyType::Text:
    case config::KeyType::TextList:
    case config::KeyType::TextMap:
    case config::KeyType::RecordList:
    case config::KeyType::RecordMap: return "empty";
    case config::KeyType::Bool: return "false";
    case config::KeyType::Int:
    case config::KeyType::Real:
    case config::KeyType::Duration: return "0";
    // A section has no value of its own, so renderTables leaves its default cell blank.
    case config::KeyType::Section: return "";
  }
  return "";
}

// The generated tables: one per top-level section, a row per key.
std::string renderTables(const std::vector<config::KeyDoc>& keys) {
  std::ostringstream out;
  std::string section;
  for (const auto& k : keys) {
    // Cuts at the first dot or bracket: a.b and a[0].b both give a. Without either, find_first_of
    // returns npos and substr keeps the whole path.
    std::string top = k.path.substr(0, k.path.find_first_of(".["));
    // A heading is written whenever the section differs from that of the previous row, so the keys
    // of one section must stand together in the list or its heading would appear twice.
    if (top != section) {
      section = top;
      out << "\n### `" << top << "`\n\n| key | type | default | meaning |\n|---|---|---|---|\n";
    }
    std::string meaning = k.meaning;
    if (!k.values.empty()) {
      meaning += "; one of";
      // The first word follows a space and later ones a comma, which gives "; one of a, b" with
      // each word in backticks.
      for (size_t i = 0; i < k.values.size(); ++i) meaning += (i ? ", `" : " `") + k.values[i] + "`";
    }
    std::string def = defaultText(k);
    out << "| `" << k.path << "` | " << config::KeyTypeName(k.type) << " | "
        << (def.empty() ? "" : "`" + def + "`") << " | " << meaning << " |\n";
  }
  return out.str();
}

// The text between the begin and end markers of a generated block, replaced by fresh when
// LAUNCHER_UPDATE_DOCS is set (then the file is rewritten).
std::string block(std::string& doc, const std::string& name, const std::string& fresh,
                  bool update) {
  // The begin marker includes its newline, so the block's text starts on the line after it. The
  // fresh text is compared exactly, blank lines included.
  const std::string begin = "<!-- generated: " + name + " -->\n";
  const std::string end = "<!-- end of generated: " + name + " -->";
  size_t b = doc.find(begin);
  size_t e = doc.find(end);
  // This text can never equal a rendered table, so a missing or reversed marker fails the caller's
  // comparison and names the block.
  if (b == std::string::npos || e == std::string::npos || e < b) return "(no block " + name + ")";
  b += begin.size();
  if (update) doc.replace(b, e - b, fresh);
  return doc.substr(b, e - b);
}

TEST(KeyTable, TheReferenceListsEveryKeyAsTheTablesDescribeIt) {
  const fs::path path = fs::path(LAUNCHER_SOURCE_DIR) / "docs/agent-file.md";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  std::string doc = text.str();
  // Being set is what counts: even an empty value or 0 turns the rewriting on.
  const bool update = std::getenv("LAUNCHER_UPDATE_DOCS") != nullptr;
  std::string agent = renderTables(config::AgentKeys());
  std::string special = renderTables(config::SpecialKeys());
  // EXPECT rather than ASSERT, so that a difference does not end the test before the file is
  // written below.
  EXPECT_EQ(block(doc, "agent keys", agent, update), agent)
      << "docs/agent-file.md is out of date: LAUNCHER_UPDATE_DOCS=1 " << "config_keys_test";
  EXPECT_EQ(block(doc, "special keys", special, update), special);
  // By now doc carries the changes to both blocks, since block edits the caller's string in place.
  if (update) std::ofstream(path) << doc;
  for (const auto* keys : {&config::AgentKeys(), &config::SpecialKeys()}) {
    for (const auto& k : *keys) {
      // Looks for the start of each key's row, so a failure names the missing key directly instead
      // of leaving it to be found in a long table comparison.
      EXPECT_NE(doc.find("| `" + k.path + "` |"), std::string::npos) << k.path;
    }
  }
}

}  // namespace
