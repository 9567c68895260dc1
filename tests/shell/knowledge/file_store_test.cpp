#include "shell/knowledge/file_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "shell/knowledge/agent_bases.h"
#include "tests/common/temp_dir.h"

namespace shell::knowledge {
namespace {

namespace fs = std::filesystem;
using pkg::knowledge::Document;

const core::Context bg = core::Context::Background();

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Store : public ::testing::Test {
 protected:
  std::unique_ptr<FileStore> open() {
    auto s = FileStore::New(tmp.Join("docs"), tmp.Join("data/knowledge.db"), core::Logger::Discard());
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  Document doc(std::string slug, std::string content) {
    Document d;
    d.Slug = std::move(slug);
    d.Content = std::move(content);
    return d;
  }
  int64_t rowsFor(FileStore& s, const std::string& slug) {
    auto list = s.List(bg);
    int64_t n = 0;
    for (auto& d : *list) n += d.Slug == slug;
    return n;
  }
  testutil::TempDir tmp{"knowledge"};
};

TEST_F(Store, NewCreatesDirectoriesAndTable) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(fs::is_directory(tmp.Join("docs")));
  EXPECT_TRUE(fs::exists(tmp.Join("data/knowledge.db")));
  auto list = s->List(bg);
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
}

TEST_F(Store, NewErrors) {
  tmp.Write("file", "x");
  struct Case {
    const char* name;
    std::string dir, db, wantPrefix;
  };
  const Case cases[] = {
      {"dir under a file", tmp.Join("file/docs"), tmp.Join("k.db"), "create knowledge dir: "},
      {"db dir under a file", tmp.Join("docs"), tmp.Join("file/data/k.db"), "create knowledge db dir: "},
      {"db is a directory", tmp.Join("docs"), tmp.Path(), "open knowledge db: "},
  };
  for (const Case& c : cases) {
    auto s = FileStore::New(c.dir, c.db, core::Logger::Discard());
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_TRUE(s.error().Message().starts_with(c.wantPrefix)) << c.name << ": " << s.error().Message();
  }
}

TEST_F(Store, PutGetListSearch) {
  auto s = open();
  ASSERT_TRUE(s->Put(bg, doc("deploy-guide", "\n\n# Deploy guide\nRun the rollout with care.")).has_value());
  ASSERT_TRUE(s->Put(bg, doc("matrix-tips", "Rooms and spaces. Rollout of threads.")).has_value());
  EXPECT_EQ(readFile(tmp.Join("docs/deploy-guide.md")), "\n\n# Deploy guide\nRun the rollout with care.");
  struct stat st {};
  ASSERT_EQ(::stat(tmp.Join("docs/deploy-guide.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto got = s->Get(bg, "deploy-guide");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Title, "Deploy guide");
  EXPECT_EQ(got->Content, "\n\n# Deploy guide\nRun the rollout with care.");

  auto list = s->List(bg);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Slug, "deploy-guide");
  EXPECT_EQ((*list)[1].Slug, "matrix-tips");
  EXPECT_EQ((*list)[1].Title, "Matrix tips");
  EXPECT_TRUE((*list)[0].Content.empty());
  auto age = std::chrono::system_clock::now() - (*list)[0].UpdatedAt;
  EXPECT_LT(std::chrono::abs(age), std::chrono::hours(1));

  auto hits = s->Search(bg, "rollout", 0);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 2u);
  for (auto& h : *hits) EXPECT_NE(h.Snippet.find("**"), std::string::npos) << h.Snippet;
  EXPECT_LE((*hits)[0].Rank, (*hits)[1].Rank);

  auto limited = s->Search(bg, "rollout", 1);
  ASSERT_EQ(limited->size(), 1u);
  EXPECT_EQ((*limited)[0].Slug, (*hits)[0].Slug);
}

TEST_F(Store, SizeLimit) {
  auto s = open();
  EXPECT_TRUE(s->Put(bg, doc("big", std::string(65536, 'x'))).has_value());
  auto st = s->Put(bg, doc("bigger", std::string(65537, 'x')));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "document too large: 65537 bytes (max 65536)");
  EXPECT_FALSE(fs::exists(tmp.Join("docs/bigger.md")));
}

TEST_F(Store, ReplaceKeepsOneRow) {
  auto s = open();
  ASSERT_TRUE(s->Put(bg, doc("notes", "# One\nfirst")).has_value());
  ASSERT_TRUE(s->Put(bg, doc("notes", "# Two\nsecond")).has_value());
  EXPECT_EQ(rowsFor(*s, "notes"), 1);
  EXPECT_EQ(readFile(tmp.Join("docs/notes.md")), "# Two\nsecond");
  EXPECT_EQ((*s->Search(bg, "first", 5)).size(), 0u);
  EXPECT_EQ((*s->Search(bg, "second", 5)).size(), 1u);
  // No temporary file is left behind.
  int files = 0;
  for (auto& e : fs::directory_iterator(tmp.Join("docs"))) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(Store, BadSlugsTouchNothingOutside) {
  auto s = open();
  for (const std::string slug : {"../escape", "..", "a/b", "Upper", "x", "/abs/path", "a.b"}) {
    SCOPED_TRACE(slug);
    auto put = s->Put(bg, doc(slug, "content"));
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().Message(), "invalid slug: \"" + slug + "\"");
    auto get = s->Get(bg, slug);
    ASSERT_FALSE(get.has_value());
    EXPECT_EQ(get.error().Message(), "invalid slug: \"" + slug + "\"");
    EXPECT_FALSE(s->Delete(bg, slug).has_value());
  }
  EXPECT_FALSE(fs::exists(tmp.Join("escape.md")));
}

// A <slug>.md that is a link to a file elsewhere is neither read nor indexed, and writing the
// slug replaces the link, leaving its target untouched.
TEST_F(Store, LinksAreNotFollowed) {
  tmp.Write("outside/secret.md", "# Secret\ntop secret");
  auto s = open();
  fs::create_symlink(tmp.Join("outside/secret.md"), tmp.Join("docs/leak.md"));
  auto get = s->Get(bg, "leak");
  ASSERT_FALSE(get.has_value());
  EXPECT_TRUE(get.error().Message().starts_with("read document: ")) << get.error().Message();
  ASSERT_TRUE(s->Sync(bg).has_value());
  EXPECT_EQ(rowsFor(*s, "leak"), 0);
  EXPECT_EQ((*s->Search(bg, "secret", 5)).size(), 0u);

  ASSERT_TRUE(s->Put(bg, doc("leak", "replaced")).has_value());
  EXPECT_EQ(readFile(tmp.Join("outside/secret.md")), "# Secret\ntop secret");
  EXPECT_FALSE(fs::is_symlink(tmp.Join("docs/leak.md")));
  EXPECT_EQ(readFile(tmp.Join("docs/leak.md")), "replaced");
}

TEST_F(Store, SyncRebuildsFromDirectory) {
  tmp.Write("docs/good-one.md", "# Good\nalpha");
  tmp.Write("docs/Notes.md", "upper case");
  tmp.Write("docs/a.md", "too short");
  tmp.Write("docs/readme.txt", "not markdown");
  tmp.Write("docs/sub-dir.md/inner.md", "a directory named like a document");
  tmp.Write("docs/plain-two.md", "beta");
  auto s = open();
  ASSERT_TRUE(s->Sync(bg).has_value());
  auto list = s->List(bg);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Slug, "good-one");
  EXPECT_EQ((*list)[0].Title, "Good");
  EXPECT_EQ((*list)[1].Slug, "plain-two");
  EXPECT_EQ((*list)[1].Title, "Plain two");

  // A file removed behind the store's back: read fails, the index keeps it until the next Sync.
  fs::remove(tmp.Join("docs/plain-two.md"));
  auto get = s->Get(bg, "plain-two");
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().Message(), "document not found: \"plain-two\"");
  EXPECT_EQ(rowsFor(*s, "plain-two"), 1);
  ASSERT_TRUE(s->Sync(bg).has_value());
  EXPECT_EQ(rowsFor(*s, "plain-two"), 0);
}

TEST_F(Store, MalformedQueryIsAnError) {
  auto s = open();
  ASSERT_TRUE(s->Put(bg, doc("ab", "text")).has_value());
  auto hits = s->Search(bg, "\"unbalanced", 5);
  ASSERT_FALSE(hits.has_value());
  EXPECT_TRUE(hits.error().Message().starts_with("knowledge search: ")) << hits.error().Message();
}

TEST_F(Store, DeleteRemovesFileAndRow) {
  auto s = open();
  ASSERT_TRUE(s->Put(bg, doc("gone", "x")).has_value());
  ASSERT_TRUE(s->Delete(bg, "gone").has_value());
  EXPECT_FALSE(fs::exists(tmp.Join("docs/gone.md")));
  EXPECT_EQ(rowsFor(*s, "gone"), 0);
  EXPECT_TRUE(s->Delete(bg, "gone").has_value());  // already gone: fine
}

TEST_F(Store, ClosedStoreFailsCleanly) {
  auto s = open();
  ASSERT_TRUE(s->Close().has_value());
  EXPECT_FALSE(s->List(bg).has_value());
  EXPECT_FALSE(s->Put(bg, doc("ab", "x")).has_value());
}

// Two stores on one directory and index, as two agents sharing a base: writers on two
// threads lose nothing, and each slug's file and index row come from the same writer.
TEST_F(Store, TwoStoresWritingAtOnceLoseNothing) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  constexpr int kDocs = 60;
  auto writer = [&](FileStore* s, const std::string& who, std::vector<std::string>* errs) {
    for (int i = 0; i < kDocs; ++i) {
      auto st = s->Put(bg, doc(who + "-" + std::to_string(i), "# " + who + "\nword" + std::to_string(i)));
      if (!st) errs->push_back(st.error().Message());
      // Both also write one common slug, over and over.
      st = s->Put(bg, doc("common", "# Common\nwriter " + who));
      if (!st) errs->push_back(st.error().Message());
    }
  };
  std::vector<std::string> errsA, errsB;
  std::thread ta(writer, a.get(), "alpha", &errsA);
  std::thread tb(writer, b.get(), "beta", &errsB);
  ta.join();
  tb.join();
  EXPECT_TRUE(errsA.empty()) << errsA.front();
  EXPECT_TRUE(errsB.empty()) << errsB.front();

  for (FileStore* s : {a.get(), b.get()}) {
    auto list = s->List(bg);
    ASSERT_TRUE(list.has_value());
    std::set<std::string> slugs;
    for (auto& d : *list) slugs.insert(d.Slug);
    EXPECT_EQ(list->size(), 2u * kDocs + 1);
    EXPECT_EQ(slugs.size(), 2u * kDocs + 1);
    EXPECT_EQ((*s->Search(bg, "word17", 10)).size(), 2u);
  }
  // The common document's file and its index row agree.
  const std::string file = readFile(tmp.Join("docs/common.md"));
  auto hits = a->Search(bg, "writer", 5);
  ASSERT_EQ(hits->size(), 1u);
  const std::string who = file.substr(file.rfind(' ') + 1);
  EXPECT_NE((*hits)[0].Snippet.find(who), std::string::npos) << (*hits)[0].Snippet << " vs " << file;

  int files = 0;
  for (auto& e : fs::directory_iterator(tmp.Join("docs"))) files += e.is_regular_file();
  EXPECT_EQ(files, 2 * kDocs + 1);
  // A fresh store rebuilding the index sees the same documents.
  auto c = open();
  ASSERT_TRUE(c->Sync(bg).has_value());
  EXPECT_EQ(c->List(bg)->size(), 2u * kDocs + 1);
}

// A Sync running while another store writes keeps every document the directory holds.
TEST_F(Store, SyncDuringWritesKeepsEverything) {
  auto a = open();
  auto b = open();
  constexpr int kDocs = 40;
  std::thread writer([&] {
    for (int i = 0; i < kDocs; ++i) ASSERT_TRUE(a->Put(bg, doc("doc-" + std::to_string(i), "x")).has_value());
  });
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(b->Sync(bg).has_value());
  writer.join();
  EXPECT_EQ(b->List(bg)->size(), static_cast<size_t>(kDocs));
}

TEST(AgentBases, OpensEnabledBasesAndLogsFailures) {
  testutil::TempDir tmp{"knowledge-agent"};
  tmp.Write("blocker", "a file where a directory should be");
  tmp.Write("shared/hello-world.md", "# Hello\nshared text");
  auto sink = std::make_shared<core::MemoryLogSink>();
  core::Logger logger = core::Logger::JSON(sink, core::LogLevel::Debug);
  config::AgentConfig cfg;
  cfg.agent.id = "bot";
  cfg.tools.knowledge.enabled = true;
  cfg.tools.knowledge.dir = tmp.Join("blocker/private");
  cfg.tools.shared_knowledge.enabled = true;
  cfg.tools.shared_knowledge.dir = tmp.Join("shared");
  cfg.tools.shared_knowledge.db_path = tmp.Join("shared/data/knowledge.db");
  AgentBases bases = OpenAgentBases(cfg, tmp.Join("data"), logger);
  EXPECT_FALSE(bases.Private);
  ASSERT_TRUE(bases.Shared);
  EXPECT_EQ(bases.Shared->List(bg)->size(), 1u);
  std::string all;
  for (auto& l : sink->Lines()) all += l + "\n";
  EXPECT_NE(all.find("\"msg\":\"knowledge_store_init_failed\""), std::string::npos) << all;
  EXPECT_NE(all.find("create knowledge dir: "), std::string::npos) << all;
  EXPECT_NE(all.find("\"msg\":\"shared knowledge enabled\""), std::string::npos) << all;
  EXPECT_NE(all.find("\"msg\":\"knowledge_sync\""), std::string::npos) << all;
  bases.Close();
  EXPECT_NE(sink->Lines().back().find("knowledge_store_closed"), std::string::npos);

  // Disabled bases are not opened at all.
  config::AgentConfig off;
  AgentBases none = OpenAgentBases(off, tmp.Join("data"), logger);
  EXPECT_FALSE(none.Private);
  EXPECT_FALSE(none.Shared);
}

}  // namespace
}  // namespace shell::knowledge
