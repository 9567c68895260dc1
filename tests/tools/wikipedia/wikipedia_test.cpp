/*
 * Runs the wikipedia_search tool over HTTP against a local fake that serves several language
 * editions under one address. A call first asks the search endpoint for one title and then fetches
 * the summary of that title, both from the edition chosen by the cleaned-up "lang" argument.
 * Finding no title is a normal answer and skips the second request, while a bad status, an
 * unreadable body or a timeout makes the call fail with the name of the step. The tests at the end
 * check the language clean-up and the shortening of long extracts directly, without a server.
 */
#include "tools/wikipedia/wikipedia.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "tests/support/fake_services.h"

namespace tools::wikipedia {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeReply;
using testsupport::FakeWikipedia;

// Spelled out here rather than taken from the tool, so a change of the header sent to Wikipedia
// makes a test fail.
constexpr char kUA[] = "wikipedia-bot/1.0 (Matrix agent; educational use)";

// The same title exists in Spanish and English with different texts, so a report from the wrong
// edition is noticed. The other two articles have empty fields, to show which lines of the report
// are left out.
class Wikipedia : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.Start().has_value());
    fake.AddArticle({"es", "Albert Einstein", "Físico teórico alemán",
                     "Albert Einstein fue un físico.",
                     "https://es.wikipedia.org/wiki/Albert_Einstein"});
    fake.AddArticle({"en", "Albert Einstein", "German-born physicist (1879–1955)",
                     "Albert Einstein was a physicist.",
                     "https://en.wikipedia.org/wiki/Albert_Einstein"});
    fake.AddArticle({"es", "Fotosíntesis", "", "La fotosíntesis es un proceso.", ""});
    fake.AddArticle({"en", "AC/DC", "Australian rock band", "", ""});
  }

  Result run(const nlohmann::json& args, core::Duration timeout = 5s) {
    Options o;
    // The edition becomes the first part of the path on the fake, as in "/es/w/api.php", which
    // lets one server stand for all languages and lets the tests read the chosen language from the
    // request.
    o.baseURL = fake.EditionTemplate();
    o.timeout = timeout;
    return NewWikipediaSearch(o).Exec(core::Context::Background(), args);
  }

  FakeWikipedia fake;
};

TEST_F(Wikipedia, Definition) {
  Tool tool = NewWikipediaSearch(Options{});
  EXPECT_EQ(tool.Def.Name, "wikipedia_search");
  EXPECT_EQ(tool.Def.Description,
            "Search Wikipedia and retrieve a structured article summary. Returns the title, "
            "description, extract (plain text summary), and article URL. Supports multiple "
            "languages via the 'lang' parameter (e.g. 'es', 'en', 'fr'). Use this tool whenever "
            "the user asks about a topic, person, place, concept, or event that would have a "
            "Wikipedia article.");
  ASSERT_EQ(tool.Def.Parameters.size(), 2u);
  EXPECT_EQ(tool.Def.Parameters[0].Name, "query");
  EXPECT_TRUE(tool.Def.Parameters[0].Required);
  EXPECT_EQ(tool.Def.Parameters[0].Description,
            "Search term or topic to look up on Wikipedia (e.g. 'Albert Einstein', "
            "'fotosíntesis', 'Segunda Guerra Mundial')");
  EXPECT_EQ(tool.Def.Parameters[1].Name, "lang");
  EXPECT_FALSE(tool.Def.Parameters[1].Required);
  EXPECT_EQ(tool.Def.Parameters[1].Description,
            "Wikipedia language code (default: 'es' for Spanish). Common values: 'es' (Spanish), "
            "'en' (English), 'fr' (French), 'de' (German), 'pt' (Portuguese)");
}

TEST_F(Wikipedia, SearchesThenSummarises) {
  Result r = run({{"query", "einstein"}});
  ASSERT_FALSE(r.Failed()) << r.Err->Message();
  EXPECT_EQ(r.Output,
            "📖 **Albert Einstein**\n"
            "_Físico teórico alemán_\n"
            "\n"
            "Albert Einstein fue un físico.\n"
            "\n🔗 https://es.wikipedia.org/wiki/Albert_Einstein\n"
            "_(Wikipedia ES)_");

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target,
            "/es/w/api.php?action=opensearch&search=einstein&limit=1&namespace=0&format=json"
            "&redirects=resolve");
  // The summary is fetched under the title the search returned, "Albert Einstein", and not under
  // the typed "einstein". In a path the space has to be %20.
  EXPECT_EQ(reqs[1].target, "/es/api/rest_v1/page/summary/Albert%20Einstein");
  for (const auto& req : reqs) {
    EXPECT_EQ(req.Header("User-Agent"), kUA);
    EXPECT_EQ(req.Header("Accept"), "application/json");
  }
}

TEST_F(Wikipedia, LanguageSelectsTheEdition) {
  struct Case {
    nlohmann::json args;
    std::string edition;
    std::string footer;
  };
  // "EN" is lowered to "en". "!!*" has nothing usable left after cleaning and the number 5 is not
  // a string, so both fall back to Spanish instead of failing the call.
  const std::vector<Case> cases = {
      {{{"query", "Albert Einstein"}, {"lang", "EN"}}, "/en/", "_(Wikipedia EN)_"},
      {{{"query", "Albert Einstein"}, {"lang", "!!*"}}, "/es/", "_(Wikipedia ES)_"},
      {{{"query", "Albert Einstein"}, {"lang", 5}}, "/es/", "_(Wikipedia ES)_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    fake.ClearRequests();
    Result r = run(c.args);
    ASSERT_FALSE(r.Failed()) << r.Err->Message();
    // Compares the end of the output. Output shorter than the footer would make the subtraction
    // wrap around, and substr would then throw, which also fails the test.
    EXPECT_EQ(r.Output.substr(r.Output.size() - c.footer.size()), c.footer);
    for (const auto& req : fake.Requests()) EXPECT_EQ(req.path.rfind(c.edition, 0), 0u) << req.path;
  }
}

TEST_F(Wikipedia, EscapesQueryAndTitle) {
  Result r = run({{"query", "fotosíntesis"}});
  ASSERT_FALSE(r.Failed()) << r.Err->Message();
  // No description and no page address: those lines are left out.
  EXPECT_EQ(r.Output, "📖 **Fotosíntesis**\n\nLa fotosíntesis es un proceso.\n_(Wikipedia ES)_");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // "í" is the two UTF-8 bytes C3 AD, and each is escaped by itself in the query as well as in the
  // path.
  EXPECT_NE(reqs[0].target.find("&search=fotos%C3%ADntesis&"), std::string::npos) << reqs[0].target;
  EXPECT_EQ(reqs[1].target, "/es/api/rest_v1/page/summary/Fotos%C3%ADntesis");

  fake.ClearRequests();
  r = run({{"query", "ac/dc band"}, {"lang", "en"}});
  ASSERT_FALSE(r.Failed());
  EXPECT_EQ(r.Output, "No se encontraron artículos en Wikipedia (en) para: \"ac/dc band\"");
  // With no title found the call stops after the search, so one request is all that may be
  // recorded. In the query a slash is sent as %2F and a space as "+".
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_NE(fake.Requests()[0].target.find("&search=ac%2Fdc+band&"), std::string::npos);

  fake.ClearRequests();
  r = run({{"query", "AC/DC"}, {"lang", "en"}});
  ASSERT_FALSE(r.Failed()) << r.Err->Message();
  EXPECT_EQ(r.Output, "📖 **AC/DC**\n_Australian rock band_\n\n_(Wikipedia EN)_");
  ASSERT_EQ(fake.Requests().size(), 2u);
  // The slash in the title must be escaped, since a plain one would split it into two path
  // segments and ask for another page. The article has an empty extract and no address, so its
  // report goes from the description straight to the footer.
  EXPECT_EQ(fake.Requests()[1].target, "/en/api/rest_v1/page/summary/AC%2FDC");
}

TEST_F(Wikipedia, NoArticleIsAnAnswerNotAnError) {
  struct Case {
    std::string name;
    std::optional<FakeReply> search;
  };
  // An empty list and a list whose titles are missing or of the wrong type are treated like a
  // search without a match. Only a reply that is not a list at all is an error, as the Failures
  // test shows.
  const std::vector<Case> cases = {
      {"no match", std::nullopt},
      {"empty list", FakeReply{200, "[]"}},
      {"titles not a list", FakeReply{200, R"(["zzz","Zzz",[],[]])"}},
      {"titles not texts", FakeReply{200, R"(["zzz",[1],[],[]])"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ClearRequests();
    fake.SetSearchReply(c.search);
    Result r = run({{"query", "zzz \"q\""}});
    ASSERT_FALSE(r.Failed()) << r.Err->Message();
    // The query is quoted in the answer, with its inner quotes escaped by a backslash.
    EXPECT_EQ(r.Output, R"(No se encontraron artículos en Wikipedia (es) para: "zzz \"q\"")");
    EXPECT_TRUE(fake.RequestsTo("/es/api/").empty());
  }
}

TEST_F(Wikipedia, Failures) {
  struct Case {
    std::string name;
    nlohmann::json args;
    std::optional<FakeReply> search;
    std::optional<FakeReply> summary;
    std::string wantPrefix;
  };
  // The prefix names the step that failed. In the "Ghost" case the search reply is canned but the
  // fake has no such article, so the title is found and the summary request is what fails.
  const std::vector<Case> cases = {
      {"no query", {{"lang", "en"}}, {}, {}, "wikipedia_search: query is required"},
      {"search status", {{"query", "einstein"}}, FakeReply{503, "busy"}, {},
       "wikipedia_search: search failed: API returned HTTP 503"},
      {"search not JSON", {{"query", "einstein"}}, FakeReply{200, "<html>"}, {},
       "wikipedia_search: search failed: parse response: parse error"},
      {"search not a list", {{"query", "einstein"}}, FakeReply{200, R"({"error":"x"})"}, {},
       "wikipedia_search: search failed: parse response: expected a JSON list, got object"},
      {"title without article", {{"query", "ghost"}},
       FakeReply{200, R"(["ghost",["Ghost"],[""],[""]])"}, {},
       R"(wikipedia_search: summary fetch failed: article "Ghost" not found)"},
      {"summary status", {{"query", "einstein"}}, {}, FakeReply{500, "oops"},
       "wikipedia_search: summary fetch failed: API returned HTTP 500"},
      {"summary not JSON", {{"query", "einstein"}}, {}, FakeReply{200, "{\"title\":"},
       "wikipedia_search: summary fetch failed: parse response: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.SetSearchReply(c.search);
    fake.SetSummaryReply(c.summary);
    Result r = run(c.args);
    ASSERT_TRUE(r.Failed()) << r.Output;
    EXPECT_EQ(r.Err->Message().rfind(c.wantPrefix, 0), 0u) << r.Err->Message();
  }
}

TEST_F(Wikipedia, TimeoutEndsTheCall) {
  // The body would be a valid "no match" answer if it came in time, so a failure here can only be
  // due to the 200 ms limit against the 3 s delay.
  fake.SetSearchReply(FakeReply{200, "[]", "application/json", 3s});
  Result r = run({{"query", "einstein"}}, 200ms);
  ASSERT_TRUE(r.Failed());
  EXPECT_EQ(r.Err->Message().rfind("wikipedia_search: search failed: http request: GET "
                                   "http://127.0.0.1:",
                                   0),
            0u)
      << r.Err->Message();
  EXPECT_TRUE(r.Err->Is(core::ErrorKind::DeadlineExceeded));
}

TEST_F(Wikipedia, LongExtractIsCut) {
  // 2000 bytes with one full stop at index 1200. The cut keeps the text up to and including it,
  // 1201 bytes, and then adds the " [...]" mark.
  std::string extract = std::string(1200, 'a') + "." + std::string(799, 'b');
  fake.AddArticle({"es", "Largo", "", extract, ""});
  Result r = run({{"query", "largo"}});
  ASSERT_FALSE(r.Failed()) << r.Err->Message();
  EXPECT_EQ(r.Output, "📖 **Largo**\n\n" + std::string(1200, 'a') + ". [...]\n_(Wikipedia ES)_");
}

TEST(WikipediaText, SanitizeLang) {
  // Letters are lowered, hyphens stay, and spaces, underscores, dots, slashes and non-ASCII bytes
  // are dropped. This matters because the result becomes part of the address: "../fr" comes out as
  // "fr". If nothing is left, the result is "es".
  const std::map<std::string, std::string> cases = {
      {"", "es"}, {"EN", "en"}, {"pt-BR", "pt-br"}, {"!!*", "es"},
      {"e s", "es"}, {"zh_yue", "zhyue"}, {"../fr", "fr"}, {"ÿen", "en"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeLang(in), want) << in;
}

TEST(WikipediaText, CutExtract) {
  // Replaces the characters at the given indexes by full stops, so the length of the text stays
  // the same and each dot position in the table is an exact byte index.
  auto with = [](std::string s, std::initializer_list<size_t> dots) {
    for (size_t d : dots) s[d] = '.';
    return s;
  };
  const std::string plain(2000, 'x');
  struct Case {
    std::string name;
    std::string in;
    size_t keep;  // bytes kept before " [...]"; npos: unchanged
  };
  // Text of 1500 bytes is left whole. In longer text a full stop found after index 1000 ends the
  // cut and is kept, so a dot at 1200 keeps 1201 bytes. Earlier dots, such as the one at 500, are
  // not used; without a later one 1001 bytes are kept.
  const std::vector<Case> cases = {
      {"short", std::string(1500, 'x'), std::string::npos},
      {"dot in range", with(plain, {1200, 1600}), 1201},
      {"dot at 1500", with(plain, {1500, 1700}), 1501},
      {"dot at 1001", with(plain, {1001}), 1002},
      {"dot only before 1001", with(plain, {1000, 500}), 1001},
      {"no dot", plain, 1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = c.keep == std::string::npos ? c.in : c.in.substr(0, c.keep) + " [...]";
    EXPECT_EQ(CutExtract(c.in), want);
  }
  // A two-byte character across byte 1000: cut before it rather than through it.
  std::string accented = std::string(1000, 'a') + "é" + std::string(600, 'b');
  // The text has 1602 bytes, so it is long enough to be cut. "é" fills indexes 1000 and 1001, and
  // the usual 1001 bytes would end on its first half, so 1000 are kept.
  EXPECT_EQ(CutExtract(accented), std::string(1000, 'a') + " [...]");
}

}  // namespace
}  // namespace tools::wikipedia
