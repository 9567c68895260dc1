// Two agents of one launcher writing the shared knowledge base at the same time: the real
// launcher binary, the in-process test homeserver and a fake model that makes every agent
// call shared_knowledge_write for each message it gets.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/sqlite.h"
#include "core/subprocess.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/fake_openai.h"
#include "tests/support/homeserver.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::FakeChatReply;
using testsupport::FakeChatRequest;

constexpr int kPerAgent = 12;
const char* const kAgents[] = {"kb-a", "kb-b"};

std::string agentConfig(const std::string& id, const std::string& modelURL) {
  return e2e::AgentSection(id, "", "agent", "  description: Guarda notas.\n") +
         e2e::ModelSection("openai", "m", modelURL, "E2E_MODEL_KEY",
                           "  tool_use:\n    enabled: true\n    max_iterations: 3\n") +
         e2e::MatrixSection(id) +
         "tools:\n  knowledge:\n    enabled: true\n  shared_knowledge:\n    enabled: true\n";
}

// The model: "guarda <slug>" makes it write that shared document; once the tool has answered
// it reports the tool's result.
FakeChatReply respond(const FakeChatRequest& r) {
  const json& msgs = r.json.value("messages", json::array());
  if (!msgs.empty() && msgs.back().value("role", "") == "tool") {
    return FakeChatReply::Text("hecho: " + msgs.back().value("content", ""));
  }
  const std::string text = r.LastUserText();
  const auto pos = text.find("guarda ");
  if (pos == std::string::npos) return FakeChatReply::Text("nada que guardar");
  const std::string slug = text.substr(pos + 7);
  json args = {{"slug", slug}, {"content", "# Nota " + slug + "\nContenido compartido de " + slug + "."}};
  return FakeChatReply::Calls({{"", "shared_knowledge_write", args.dump()}});
}

TEST(KnowledgeE2E, TwoAgentsWriteTheSharedBaseAtOnce) {
  testsupport::Homeserver hs;
  ASSERT_TRUE(hs.Start().has_value());
  std::map<std::string, std::string> tokens, rooms;
  ASSERT_TRUE(e2e::CreateUsers(hs, {"alice", "kb-a", "kb-b"}, tokens));
  for (auto id : kAgents) {
    auto room = hs.CreateRoom("alice", {.join = {id}, .direct = true});
    ASSERT_TRUE(room.has_value());
    rooms[id] = *room;
  }
  testsupport::FakeOpenAI model;
  ASSERT_TRUE(model.Start().has_value());
  model.SetResponder(respond);

  e2e::WorkDir work{"knowledge-e2e"};
  for (auto id : kAgents) work.WriteAgent(id, agentConfig(id, model.BaseURL()));
  // A document already in the shared directory is indexed when the agents start.
  work.Write("knowledges/existing-note.md", "# Existing\nwritten by hand");

  e2e::Launcher proc;
  ASSERT_TRUE(proc.Start(
      work, hs, {.env = e2e::WithTokens({"E2E_MODEL_KEY=sk-e2e"}, tokens, {"kb-a", "kb-b"})}));
  for (auto id : kAgents) ASSERT_TRUE(e2e::WaitSyncing(hs, id, 30s)) << id << " never synced";

  // Every message goes out before any answer is awaited: both agents write at once.
  std::vector<std::pair<std::string, std::string>> sent;  // room, event id
  std::set<std::string> slugs = {"existing-note"};
  for (int i = 0; i < kPerAgent; ++i) {
    for (auto id : kAgents) {
      const std::string slug = std::string(id) + "-note-" + std::to_string(i);
      auto ev = hs.Send(rooms[id], "alice", json{{"msgtype", "m.text"}, {"body", "guarda " + slug}});
      ASSERT_TRUE(ev.has_value());
      sent.emplace_back(rooms[id], *ev);
      slugs.insert(slug);
    }
  }
  for (const auto& [room, ev] : sent) {
    auto reply = hs.WaitForEvent(
        room,
        [&](const testsupport::Event& e) {
          return e.sender.rfind("@kb-", 0) == 0 && e2e::IsReplyTo(e, e.sender, ev) &&
                 e.Body().rfind("hecho: ", 0) == 0;
        },
        60s);
    ASSERT_TRUE(reply.has_value()) << "no answer to " << ev;
    EXPECT_NE(reply->Body().find("shared document saved: "), std::string::npos) << reply->Body();
  }

  EXPECT_EQ(proc.Stop(SIGTERM, 30s), 0);

  // Every document is on disk and in the one shared index, once.
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(work.Join("knowledges"))) {
    if (e.is_regular_file()) files.insert(e.path().filename().string());
  }
  std::set<std::string> want;
  for (const auto& s : slugs) want.insert(s + ".md");
  EXPECT_EQ(files, want);
  auto db = core::Database::Open(work.Join("knowledges/data/knowledge.db"));
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  auto rows = db->Query("SELECT slug FROM documents ORDER BY slug");
  ASSERT_TRUE(rows.has_value());
  std::set<std::string> indexed;
  for (const auto& r : *rows) indexed.insert(r.Text(0));
  EXPECT_EQ(indexed, slugs);
  EXPECT_EQ(rows->size(), slugs.size());
  // Each agent's private base was set up beside it, with its index in its data directory.
  for (auto id : kAgents) {
    EXPECT_TRUE(fs::is_directory(work.Join(std::string("agents/") + id + "/knowledge"))) << id;
    const std::string log = work.LogOf(id);
    EXPECT_EQ(e2e::CountMsg(log, "shared knowledge enabled"), 1) << log;
  }
  model.Stop();
}

}  // namespace
