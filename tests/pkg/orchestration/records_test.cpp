/*
 * Checks the JSON records passed around in orchestration, the parsing of model answers, the text
 * similarity used to spot repeated answers, and the helpers that assemble prompt text. Records are
 * written to JSON and read back, while parsers are given good and bad text and must return an
 * empty optional for the bad. The tests are independent and work on literals alone.
 */
#include "pkg/orchestration/records.h"

#include <gtest/gtest.h>

#include "pkg/orchestration/similarity.h"

namespace pkg::orchestration {
namespace {

TEST(Records, TaskEventRoundTripsWithKeysInOrder) {
  TaskEvent ev{"orch-!r:x-a-1", "a", "!r:x", "@u:x", "¿Qué tal?", 1,
               {{"b", "primera"}, {"c", "segunda"}}, {}};
  std::string text = MarshalTaskEvent(ev);
  EXPECT_EQ(text,
            "{\"task_id\":\"orch-!r:x-a-1\",\"target_bot_id\":\"a\",\"target_room_id\":\"!r:x\","
            "\"original_sender\":\"@u:x\",\"original_question\":\"¿Qué tal?\",\"iteration\":1,"
            "\"previous_responses\":[{\"bot_id\":\"b\",\"text\":\"primera\"},"
            "{\"bot_id\":\"c\",\"text\":\"segunda\"}]}");
  auto back = UnmarshalTaskEvent(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, ev);

  // With both trailing lists empty, their keys are left out altogether rather than written as
  // empty arrays.
  TaskEvent bare{"t", "a", "!r", "@u", "q", 0, {}, {}};
  EXPECT_EQ(MarshalTaskEvent(bare).find("previous_responses"), std::string::npos);
  EXPECT_EQ(MarshalTaskEvent(bare).find("room_context"), std::string::npos);
}

TEST(Records, TaskResultLeavesOutAnEmptyError) {
  EXPECT_EQ(MarshalTaskResult({"t", "a", "hola", ""}),
            "{\"task_id\":\"t\",\"bot_id\":\"a\",\"text\":\"hola\"}");
  // Only the error key depends on its value: an empty text is still written.
  EXPECT_EQ(MarshalTaskResult({"t", "a", "", "boom"}),
            "{\"task_id\":\"t\",\"bot_id\":\"a\",\"text\":\"\",\"error\":\"boom\"}");
  auto r = UnmarshalTaskResult("{\"task_id\":\"t\",\"bot_id\":\"a\",\"text\":\"x\",\"extra\":1}");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Text, "x");
  EXPECT_FALSE(UnmarshalTaskResult("{\"text\": 5}").has_value());
  EXPECT_FALSE(UnmarshalTaskResult("nope").has_value());
}

TEST(Records, ModelAnswersParseOnlyAsBareObjectsOfTheRightTypes) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Blanks around the object are fine, and so are missing keys and a whole number for confidence.
  // A code fence, leading prose or a value of the wrong type makes the whole answer fail, with no
  // attempt to dig the object out.
  const Case routing[] = {
      {"{\"bot_id\":\"a\",\"confidence\":0.9,\"reason\":\"r\"}", true},
      {"  \n{\"bot_id\":\"a\",\"confidence\":1,\"reason\":\"r\"}\n ", true},
      {"{\"bot_id\":\"a\"}", true},
      {"```json\n{\"bot_id\":\"a\",\"confidence\":0.9,\"reason\":\"r\"}\n```", false},
      {"Elijo a: {\"bot_id\":\"a\"}", false},
      {"{\"bot_id\":7,\"confidence\":0.9,\"reason\":\"r\"}", false},
      {"{\"bot_id\":\"a\",\"confidence\":\"alta\",\"reason\":\"r\"}", false},
      {"[\"a\"]", false},
      {"", false},
  };
  for (const Case& c : routing) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseRoutingDecision(c.text).has_value(), c.ok);
  }
  // Keep the first row a valid answer, since its result is dereferenced here without another
  // check.
  auto d = ParseRoutingDecision(routing[0].text);
  EXPECT_EQ(d->TargetBotID, "a");
  EXPECT_DOUBLE_EQ(d->Confidence, 0.9);

  const Case quality[] = {
      {"{\"score\":0.4,\"continue\":true,\"reason\":\"corta\"}", true},
      {"{\"score\":1,\"continue\":false,\"reason\":\"ok\"}", true},
      {"{\"score\":\"0.4\",\"continue\":true,\"reason\":\"x\"}", false},
      {"{\"score\":0.4,\"continue\":\"yes\",\"reason\":\"x\"}", false},
      {"score: 0.4", false},
  };
  for (const Case& c : quality) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseQualityScore(c.text).has_value(), c.ok);
  }
  auto q = ParseQualityScore(quality[0].text);
  EXPECT_DOUBLE_EQ(q->Score, 0.4);
  EXPECT_TRUE(q->Continue);
}

TEST(Similarity, Table) {
  struct Case {
    const char* a;
    const char* b;
    double want;
  };
  // The score is twice the shared bigrams over the sum of both counts, after trimming and
  // lowering. "night" and "nacht" have four each and share only "ht": 2 * 1 / (4 + 4) = 0.25.
  // Repeats count as often as both sides have them, so "aaaa" (three) and "aa" (one) share one.
  // Equal texts score 1 even when empty and without bigrams.
  const Case cases[] = {
      {"Hola", " hola ", 1},
      {"a", "b", 0},
      {"night", "nacht", 0.25},
      {"", "", 1},
      {"abc", "abc", 1},
      {"ÁRBOL", "árbol", 1},
      {"ab", "x", 0},
      {"aaaa", "aa", 2.0 * 1 / (3 + 1)},
      {"El cielo es azul", "el cielo es azul.", 2.0 * 15 / (15 + 16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_NEAR(Similarity(c.a, c.b), c.want, 1e-9);
  }
  auto bigrams = MakeBigrams(U"aaab");
  EXPECT_EQ(bigrams.size(), 2u);
  EXPECT_EQ(bigrams[U"aa"], 2);
  EXPECT_EQ(bigrams[U"ab"], 1);
}

TEST(Similarity, RepetitionComparesTheNewestWithEveryEarlierAnswer) {
  std::vector<BotResponse> r = {{"a", "La capital de Francia es París."}};
  EXPECT_FALSE(DetectRepetition(r, 0.6));
  r.push_back({"b", "Los gatos duermen mucho."});
  EXPECT_FALSE(DetectRepetition(r, 0.6));
  r.push_back({"c", "La capital de Francia es París, claro."});
  // The third answer resembles the first, not the one just before it. It shares 29 bigrams with
  // the first, 2 * 29 / (30 + 37), about 0.87, which lies between the two thresholds.
  EXPECT_TRUE(DetectRepetition(r, 0.6));
  EXPECT_FALSE(DetectRepetition(r, 0.99));
}

TEST(Prompts, ParticipantsListTruncateAndReplace) {
  std::map<std::string, ParticipantInfo> p = {
      {"a", {"a", "@a:x", "Sabe de clima", {"weather", "maps"}}},
      {"b", {"b", "@b:x", "Sabe de cine", {}}},
  };
  // Lines follow the order of the id list, and an id missing from the map still gets a line. The
  // second argument names a bot to leave out; empty leaves out nobody.
  EXPECT_EQ(BuildParticipantsList({"a", "b", "zz"}, "", p),
            "- a: Sabe de clima (capabilities: weather, maps)\n- b: Sabe de cine\n"
            "- zz: (no description available)\n");
  EXPECT_EQ(BuildParticipantsList({"a", "b"}, "a", p), "- b: Sabe de cine\n");

  EXPECT_EQ(Truncate("corto", 80), "corto");
  // The limit counts characters, not bytes, and excludes the dots: "ñan" is three characters but
  // four bytes.
  EXPECT_EQ(Truncate("ñandúes", 3), "ñan...");
  EXPECT_EQ(Truncate(std::string(80, 'x'), 80), std::string(80, 'x'));

  // The replacement contains the searched text, so scanning must resume after the inserted part or
  // it would never end.
  EXPECT_EQ(ReplaceAll("{{P}} y {{P}}", "{{P}}", "x{{P}}"), "x{{P}} y x{{P}}");
}

}  // namespace
}  // namespace pkg::orchestration
