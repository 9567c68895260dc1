// Every tool that hands the model the text of a file caps it alike: read_file, knowledge_read
// (a document put into the directory by other means than the tool) and skill_read_resource.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/log.h"
#include "shell/knowledge/file_store.h"
#include "shell/skills/loader.h"
#include "tests/common/temp_dir.h"
#include "tools/file/file_tools.h"
#include "tools/knowledgetools/knowledge_tools.h"
#include "tools/read_cap.h"
#include "tools/skilltools/skill_tools.h"

namespace {

using nlohmann::json;

// The one table of readers runs through one table of sizes, so a tool whose cap differs by a byte
// or whose marker text differs fails here.
TEST(ReadCaps, EveryFileReadingToolCapsItsOutput) {
  testutil::TempDir tmp("read-caps");
  tmp.Write("skills/ops/big/SKILL.md", "---\nname: big\ndescription: Big files\n---\nBody");
  auto store = shell::knowledge::FileStore::New(tmp.Join("kb"), tmp.Join("kb.db"), core::Logger::Discard());
  ASSERT_TRUE(store) << store.error().Message();
  std::shared_ptr<shell::knowledge::FileStore> kb = std::move(*store);
  config::FileOpsToolCfg files;
  files.enabled = true;
  files.allowed_paths = {tmp.Join("files")};

  struct Reader {
    std::string what;
    std::string file;  // where the text goes, relative to tmp
    tools::Tool tool;
    json args;
  } readers[] = {
      {"read_file", "files/doc.md", tools::file::NewReadFile(files), {{"path", tmp.Join("files/doc.md")}}},
      {"knowledge_read", "kb/doc.md", tools::knowledgetools::NewKnowledgeRead(kb), {{"slug", "doc"}}},
      {"skill_read_resource", "skills/ops/big/references/doc.md",
       tools::skilltools::NewSkillReadResource(std::make_shared<shell::skills::Loader>(tmp.Join("skills"))),
       {{"skill_name", "big"}, {"resource_path", "references/doc.md"}}},
  };
  const size_t limit = tools::kMaxReadBytes;
  // The literal pins the constant itself; the sizes below are built from it and would follow a
  // changed value without failing.
  ASSERT_EQ(limit, 65536u);
  // The cap is inclusive: 65536 bytes come back whole, while 65537 bytes lose their last byte and
  // gain the marker.
  struct Size {
    size_t bytes;
    bool cut;
  } sizes[] = {{10, false}, {limit, false}, {limit + 1, true}, {8 * limit, true}};
  for (const auto& r : readers) {
    for (const auto& size : sizes) {
      SCOPED_TRACE(r.what + " of " + std::to_string(size.bytes) + " bytes");
      const std::string text(size.bytes, 'k');
      // Each size overwrites the same file after the tools were built, so a tool that kept the
      // text of an earlier call would fail on the next size. For knowledge_read the file also
      // appears behind the store's back.
      tmp.Write(r.file, text);
      auto res = r.tool.Exec(core::Context::Background(), r.args);
      ASSERT_FALSE(res.Failed()) << res.Err->Message();
      // The marker comes on top of the cap, so a cut result is 65536 + 16 = 65552 bytes long.
      EXPECT_EQ(res.Output, size.cut ? std::string(limit, 'k') + "\n... (truncated)" : text);
    }
  }
}

}  // namespace
