/*
 * Exercises the knowledge base tools end to end: calls go by name through a Registry to tools
 * built over a real FileStore, and the exact output or error text is compared. The private and the
 * shared tool sets sit on one store here, so a case that runs for both flavours must leave the
 * store empty before the second one starts. Argument and store errors are expected as failed
 * Results whose message begins with the tool name. A separate test drives the registration
 * functions and checks how config switches, available stores and log records fit together.
 */
#include "tools/knowledgetools/knowledge_tools.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "shell/knowledge/file_store.h"
#include "tests/common/temp_dir.h"
#include "tests/tools/log_capture.h"

namespace tools::knowledgetools {
namespace {

const core::Context bg = core::Context::Background();

// The private and the shared set differ only in names and texts; every case runs on both.
struct Flavour {
  // Goes in front of the tool name and, since errors begin with that name, in front of the
  // expected error texts as well.
  std::string prefix;
  // The first and last are whole outputs; saved is just the start of one and is followed by the
  // slug and the size in bytes.
  std::string noHits, saved, empty;
};
const Flavour kFlavours[] = {
    {"", "no documents found matching your query", "document saved: ", "knowledge base is empty"},
    {"shared_", "no documents found in shared knowledge base matching your query",
     "shared document saved: ", "shared knowledge base is empty"},
};

// Members are destroyed in reverse order of declaration: the registry with its tools goes first,
// then the store, and last the directory object under which the store's files lie.
class KnowledgeTools : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use store and reg
  // without checking them again.
  void SetUp() override {
    auto s = shell::knowledge::FileStore::New(tmp.Join("docs"), tmp.Join("k.db"), core::Logger::Discard());
    ASSERT_TRUE(s.has_value());
    store = std::shared_ptr<shell::knowledge::FileStore>(std::move(*s));
    reg.Register(NewKnowledgeSearch(store));
    reg.Register(NewKnowledgeRead(store));
    reg.Register(NewKnowledgeWrite(store));
    reg.Register(NewKnowledgeList(store));
    // The returned container is a temporary that lives until the loop ends; taking its elements by
    // non-const reference lets each tool be moved into the registry.
    for (Tool& t : NewSharedKnowledgeTools(store)) reg.Register(std::move(t));
  }
  // Dumps the arguments to JSON text because Execute takes them in that form, so a test covers
  // lookup by name as well as the tool itself.
  Result call(const std::string& name, const nlohmann::json& args) {
    return reg.Execute(bg, name, args.dump());
  }

  testutil::TempDir tmp{"knowledge-tools"};
  std::shared_ptr<shell::knowledge::FileStore> store;
  Registry reg;
};

// Pins the texts and the parameter order a model is shown. The parameter count is asserted before
// the names are indexed, so a missing parameter ends the test instead of reading past the end.
TEST_F(KnowledgeTools, Definitions) {
  struct Case {
    std::string name, description;
    std::vector<std::string> params;
  };
  const Case cases[] = {
      {"knowledge_search", "Search your knowledge base for relevant documents. Returns matching snippets ranked by relevance.", {"query", "limit"}},
      {"knowledge_read", "Read the full content of a knowledge document by its slug.", {"slug"}},
      {"knowledge_write", "Create or update a knowledge document. Use this to save new knowledge or improve existing documents.", {"slug", "content"}},
      {"knowledge_list", "List all documents in your knowledge base with their titles.", {}},
      {"shared_knowledge_search", "Search the shared knowledge base accessible by all agents. Use this to find information other agents have recorded.", {"query", "limit"}},
      {"shared_knowledge_read", "Read the full content of a shared knowledge document by its slug. This document is accessible by all agents.", {"slug"}},
      {"shared_knowledge_write", "Create or update a shared knowledge document accessible by all agents. Use this to share knowledge with other agents.", {"slug", "content"}},
      {"shared_knowledge_list", "List all documents in the shared knowledge base accessible by all agents.", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = reg.Get(c.name);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->Def.Description, c.description);
    ASSERT_EQ(t->Def.Parameters.size(), c.params.size());
    for (size_t i = 0; i < c.params.size(); ++i) EXPECT_EQ(t->Def.Parameters[i].Name, c.params[i]);
  }
  // The loop has already asserted that these tools exist and how many parameters they have, so the
  // lookups below are dereferenced directly.
  auto write = reg.Get("knowledge_write");
  EXPECT_EQ(write->Def.Parameters[0].Description, "Document slug (lowercase, hyphens, e.g. \"matrix-tips\")");
  EXPECT_EQ(write->Def.Parameters[1].Description, "Full markdown content of the document");
  auto search = reg.Get("shared_knowledge_search");
  EXPECT_EQ(search->Def.Parameters[0].Description, "Search terms or phrase");
  EXPECT_EQ(search->Def.Parameters[1].Description, "Max results (default 5)");
  EXPECT_EQ(search->Def.Parameters[1].Type, "integer");
  EXPECT_FALSE(search->Def.Parameters[1].Required);
  EXPECT_TRUE(reg.Get("knowledge_read")->Def.Parameters[0].Description.starts_with("Document slug (e.g. \""));
}

// Order matters: the empty-store messages come first, then two writes, then reads that depend on
// both documents.
TEST_F(KnowledgeTools, WriteReadListSearch) {
  for (const Flavour& f : kFlavours) {
    SCOPED_TRACE(f.prefix);
    Result r = call(f.prefix + "knowledge_list", nlohmann::json::object());
    ASSERT_FALSE(r.Failed());
    EXPECT_EQ(r.Output, f.empty);
    r = call(f.prefix + "knowledge_search", {{"query", "anything"}});
    ASSERT_FALSE(r.Failed());
    EXPECT_EQ(r.Output, f.noHits);

    // The size counts bytes of content: 14 for the heading line, 1 for the newline and 23 for the
    // sentence make 38.
    r = call(f.prefix + "knowledge_write", {{"slug", "deploy-guide"}, {"content", "# Deploy guide\nUse the canary rollout."}});
    ASSERT_FALSE(r.Failed()) << r.Err->Message();
    EXPECT_EQ(r.Output, f.saved + "deploy-guide (38 bytes)");
    r = call(f.prefix + "knowledge_write", {{"slug", "ops-notes"}, {"content", "rollout rollout rollout"}});
    ASSERT_FALSE(r.Failed());

    r = call(f.prefix + "knowledge_read", {{"slug", "deploy-guide"}});
    ASSERT_FALSE(r.Failed());
    EXPECT_EQ(r.Output, "# Deploy guide\nUse the canary rollout.");

    r = call(f.prefix + "knowledge_list", nlohmann::json::object());
    ASSERT_FALSE(r.Failed());
    // Flooring the system clock to days gives the UTC calendar day, so the listing is expected to
    // show its update dates in UTC rather than local time.
    const auto ymd = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
    char today[16];
    std::snprintf(today, sizeof today, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
    // The two titles have different sources: "Deploy guide" matches the document's heading, while
    // ops-notes has no heading and its title is formed from the slug, with the hyphen turned into
    // a space and the first letter raised.
    EXPECT_EQ(r.Output, std::string("- `deploy-guide`: Deploy guide (updated ") + today + ")\n" +
                            "- `ops-notes`: Ops notes (updated " + today + ")\n");

    // Both documents contain "rollout", once in deploy-guide and three times in ops-notes. With a
    // limit of 1 just the better match may come back, so this checks the ranking and the limit
    // together.
    r = call(f.prefix + "knowledge_search", {{"query", "rollout"}, {"limit", 1}});
    ASSERT_FALSE(r.Failed());
    EXPECT_EQ(r.Output, "1. **Ops notes** (`ops-notes`)\n   **rollout** **rollout** **rollout**\n");
    // Without a limit the single match is still numbered from 1. The newline inside the snippet is
    // the document's own, which is why the second text line has no indent.
    r = call(f.prefix + "knowledge_search", {{"query", "canary"}});
    EXPECT_EQ(r.Output, "1. **Deploy guide** (`deploy-guide`)\n   # Deploy guide\nUse the **canary** rollout.\n");
    // Same store behind both sets in this test: start the next flavour empty.
    for (auto slug : {"deploy-guide", "ops-notes"}) ASSERT_TRUE(store->Delete(bg, slug).has_value());
  }
}

// Covers three kinds of refusal: arguments that are absent, empty or of the wrong type, slugs and
// sizes that are not accepted, and failures reported by the store. In each one the message must
// carry the full tool name, prefix included.
TEST_F(KnowledgeTools, BadArguments) {
  for (const Flavour& f : kFlavours) {
    const std::string p = f.prefix;
    struct Case {
      std::string tool;
      nlohmann::json args;
      std::string want;
    };
    // A number given as query is treated like a missing one. The oversized content is 65537 bytes,
    // exactly one above the limit of 65536, so an off-by-one in the comparison would show.
    const Case cases[] = {
        {p + "knowledge_search", nlohmann::json::object(), p + "knowledge_search: query is required"},
        {p + "knowledge_search", {{"query", 5}}, p + "knowledge_search: query is required"},
        {p + "knowledge_search", {{"query", "\"open"}}, ""},  // store error, checked by prefix
        {p + "knowledge_read", {{"slug", ""}}, p + "knowledge_read: slug is required"},
        {p + "knowledge_read", {{"slug", "../../etc/passwd"}}, p + "knowledge_read: invalid slug: \"../../etc/passwd\""},
        {p + "knowledge_read", {{"slug", "missing-doc"}}, p + "knowledge_read: document not found: \"missing-doc\""},
        {p + "knowledge_write", {{"slug", "ab"}}, p + "knowledge_write: slug and content are required"},
        {p + "knowledge_write", {{"content", "x"}}, p + "knowledge_write: slug and content are required"},
        {p + "knowledge_write", {{"slug", "a/b"}, {"content", "x"}}, p + "knowledge_write: invalid slug: \"a/b\""},
        {p + "knowledge_write", {{"slug", "big"}, {"content", std::string(65537, 'x')}},
         p + "knowledge_write: document too large: 65537 bytes (max 65536)"},
    };
    for (const Case& c : cases) {
      // Cutting the dump at 60 characters keeps the 65537-byte content out of the failure trace.
      SCOPED_TRACE(c.tool + " " + c.args.dump().substr(0, 60));
      Result r = call(c.tool, c.args);
      ASSERT_TRUE(r.Failed());
      // The query with an unclosed quote fails inside the search, so just the wrapping in front of
      // the store's own words is compared.
      if (c.want.empty()) {
        EXPECT_TRUE(r.Err->Message().starts_with(c.tool + ": knowledge search: ")) << r.Err->Message();
      } else {
        EXPECT_EQ(r.Err->Message(), c.want);
      }
    }
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("a")));
  // The oversized write must be refused without leaving a document behind in the store's
  // directory.
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("docs/big.md")));
}

// A tool set is registered when its switch is on and its store is present; either one missing
// leaves it out without affecting the other set. Each set adds four tools, so the expected totals
// are 0, 4 or 8.
TEST(KnowledgeRegistration, FollowsConfigAndStores) {
  testutil::TempDir tmp{"knowledge-reg"};
  auto s = shell::knowledge::FileStore::New(tmp.Join("d"), tmp.Join("k.db"), core::Logger::Discard());
  std::shared_ptr<pkg::knowledge::Store> store(std::move(*s));
  struct Case {
    bool privOn, sharedOn, havePriv, haveShared;
    size_t want;
  };
  const Case cases[] = {
      {false, false, true, true, 0}, {true, false, true, true, 4}, {true, true, true, true, 8},
      {true, true, false, true, 4},  {true, true, false, false, 0},
  };
  for (const Case& c : cases) {
    // A new capture and registry for each case keep records and tools of earlier cases out of the
    // counts below.
    tools_test::LogCapture logs;
    Registry reg(logs.logger);
    config::AgentConfig cfg;
    cfg.tools.knowledge.enabled = c.privOn;
    cfg.tools.shared_knowledge.enabled = c.sharedOn;
    // A null pointer stands for a store that is not available. With both switches on and just the
    // private store missing, the four shared tools must still appear.
    RegisterPrivate(reg, cfg, c.havePriv ? store : nullptr, logs.logger);
    RegisterShared(reg, cfg, c.haveShared ? store : nullptr, logs.logger);
    EXPECT_EQ(static_cast<size_t>(reg.Len()), c.want);
    // The summary record is expected once when the shared set was registered and not at all when
    // it was skipped, so a skipped set cannot look registered in the log.
    auto shared = logs.WithMsg("registered shared knowledge tools");
    if (c.sharedOn && c.haveShared) {
      ASSERT_EQ(shared.size(), 1u);
      EXPECT_EQ(shared[0]["count"], 4);
    } else {
      EXPECT_TRUE(shared.empty());
    }
    EXPECT_EQ(logs.WithMsg("registered knowledge tools").size(), c.privOn && c.havePriv ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tools::knowledgetools
