/*
 * Runs the IMDb search tool against a fake OMDb server and checks the formatted text, the query
 * that was sent and the error messages. The fixture points the tool at the fake and answers its
 * environment lookups from a map, so a test can remove or add the key at will. Tests of results
 * and errors build a new tool per call through run, while the key test keeps one tool across two
 * calls. The last two tests go through the Registry with captured logs to cover auditing and
 * registration.
 */
#include "tools/imdb/imdb.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "tests/support/fake_omdb.h"
#include "tests/tools/log_capture.h"
#include "tools/registry.h"

namespace tools::imdb {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeOMDb;
using testsupport::FakeReply;

// The fake server and the fixture's env map share this value, and the leak test searches for it in
// errors, audit entries and logs.
constexpr char kOmdbKey[] = "omdb-key-7f3a9c";

class IMDb : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server that
  // did not start.
  void SetUp() override { ASSERT_TRUE(fake.Start().has_value()); }

  // An empty base selects the fake server, with a slash added. The env lambda points at this
  // fixture, so a tool built from these options must not use it after the test ends.
  Options opts(std::string base = "") {
    Options o;
    o.baseURL = base.empty() ? fake.BaseURL() + "/" : base;
    o.cfg.enabled = true;
    o.cfg.api_key_env = "TEST_OMDB_KEY";
    o.cfg.timeout = 5s;
    // Reads the map at each call, so later changes to env take effect. count comes first because
    // operator[] would insert an empty entry for an unknown name.
    o.env = [this](std::string_view name) { return env.count(std::string(name)) ? env[std::string(name)] : ""; };
    return o;
  }

  Result run(const nlohmann::json& args, std::string base = "") {
    return NewIMDbSearch(opts(base)).Exec(core::Context::Background(), args);
  }

  void addFilms(int n) {
    for (int i = 1; i <= n; ++i) {
      fake.AddFilm({"Matrix " + std::to_string(i), std::to_string(1998 + i),
                    "tt01" + std::to_string(i), "movie", "https://img.example/" + std::to_string(i)});
    }
  }

  FakeOMDb fake{kOmdbKey};
  std::map<std::string, std::string> env{{"TEST_OMDB_KEY", kOmdbKey}};
};

TEST_F(IMDb, Definition) {
  Tool t = NewIMDbSearch(opts());
  EXPECT_EQ(t.Def.Name, "imdb_search");
  EXPECT_EQ(t.Def.Description,
            "Search for movies or series on IMDb by title. Returns up to 5 results with title, "
            "year, type, poster image URL, and IMDb ID.");
  ASSERT_EQ(t.Def.Parameters.size(), 2u);
  EXPECT_EQ(t.Def.Parameters[0].Name, "query");
  EXPECT_EQ(t.Def.Parameters[0].Type, "string");
  EXPECT_EQ(t.Def.Parameters[0].Description, "The movie or series title to search for");
  EXPECT_TRUE(t.Def.Parameters[0].Required);
  EXPECT_EQ(t.Def.Parameters[1].Name, "year");
  EXPECT_EQ(t.Def.Parameters[1].Type, "integer");
  EXPECT_EQ(t.Def.Parameters[1].Description, "Optional year to filter results (e.g., 2020)");
  EXPECT_FALSE(t.Def.Parameters[1].Required);
}

TEST_F(IMDb, FormatsResultsAndSendsSortedQuery) {
  fake.AddFilm({"The Matrix", "1999", "tt0133093", "movie", "https://img.example/m.jpg"});
  fake.AddFilm({"The Matrix Reloaded", "2003", "tt0234215", "movie", "N/A"});
  Result r = run({{"query", "the matrix"}});
  ASSERT_FALSE(r.Failed()) << r.Err->Message();
  EXPECT_EQ(r.Output,
            "🎬 Resultados de IMDb para 'the matrix':\n\n"
            "1. **The Matrix** (1999)\n"
            "   • Tipo: movie\n"
            "   • IMDb ID: tt0133093\n"
            "   • Poster: https://img.example/m.jpg\n"
            "   • Link: https://www.imdb.com/title/tt0133093/\n"
            "\n"
            "2. **The Matrix Reloaded** (2003)\n"
            "   • Tipo: movie\n"
            "   • IMDb ID: tt0234215\n"
            "   • Poster: No disponible\n"
            "   • Link: https://www.imdb.com/title/tt0234215/\n");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The whole target is compared, which fixes the parameter order by name and the encoding of the
  // space as +.
  EXPECT_EQ(reqs[0].target, std::string("/?apikey=") + kOmdbKey + "&s=the+matrix&type=movie");
}

TEST_F(IMDb, YearArgument) {
  fake.AddFilm({"Dune", "1984", "tt0087182"});
  fake.AddFilm({"Dune", "2021", "tt1160419"});
  struct Case {
    const char* name;
    nlohmann::json year;
    std::string wantQueryY;  // "" when no y= is sent
  };
  // A positive number becomes y with its fraction dropped: 1984.9 is sent as 1984. Text such as
  // "2020" is ignored without an error, and so are 0 and -5.
  const Case cases[] = {
      {"integer", 2021, "2021"},
      {"fraction truncated", 1984.9, "1984"},
      {"text ignored", "2020", ""},
      {"zero ignored", 0, ""},
      {"negative ignored", -5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by the rows, so old requests are cleared to keep the count below at one.
    fake.ClearRequests();
    Result r = run({{"query", "dune"}, {"year", c.year}});
    ASSERT_FALSE(r.Failed()) << r.Err->Message();
    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Query("y"), c.wantQueryY);
    EXPECT_EQ(reqs[0].query.count("y"), c.wantQueryY.empty() ? 0u : 1u);
  }
}

TEST_F(IMDb, MoreThanFiveResults) {
  addFilms(8);
  Result r = run({{"query", "matrix"}});
  ASSERT_FALSE(r.Failed());
  EXPECT_NE(r.Output.find("5. **Matrix 5**"), std::string::npos);
  EXPECT_EQ(r.Output.find("Matrix 6"), std::string::npos);
  // Eight matches less the five shown leave 3.
  EXPECT_TRUE(r.Output.ends_with("\n\n... y 3 resultado(s) más")) << r.Output;
}

TEST_F(IMDb, NotFoundAnswersAreOutputs) {
  struct Case {
    const char* name;
    std::optional<FakeReply> reply;
    std::string want;
  };
  // With no canned reply the fake answers from its film list, which is empty here. A successful
  // reply with an empty list gets a different sentence, and both are outputs, not failures.
  const Case cases[] = {
      {"service says False", std::nullopt,
       "No se encontraron resultados para 'nothing'. Error: Movie not found!"},
      {"empty list", FakeReply{200, R"({"Search":[],"Response":"True"})"},
       "No se encontraron películas para 'nothing'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.SetSearchReply(c.reply);
    Result r = run({{"query", "nothing"}});
    ASSERT_FALSE(r.Failed()) << r.Err->Message();
    EXPECT_EQ(r.Output, c.want);
  }
}

TEST_F(IMDb, Errors) {
  struct Case {
    const char* name;
    nlohmann::json args;
    std::optional<FakeReply> reply;
    std::string wantPrefix;
  };
  // The first two rows need no reply, and 42 is reported like a missing query. The last body never
  // closes its array, so parsing fails however much of it is read.
  const Case cases[] = {
      {"missing query", nlohmann::json::object(), std::nullopt, "imdb_search: query is required"},
      {"query of the wrong type", {{"query", 42}}, std::nullopt, "imdb_search: query is required"},
      {"status", {{"query", "x"}}, FakeReply{503, "busy"}, "imdb_search: HTTP 503"},
      {"garbage", {{"query", "x"}}, FakeReply{200, "<html>"}, "imdb_search: parse response: "},
      {"cut body", {{"query", "x"}}, FakeReply{200, "{\"Search\":[" + std::string(70000, ' ')},
       "imdb_search: parse response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.SetSearchReply(c.reply);
    Result r = run(c.args);
    ASSERT_TRUE(r.Failed());
    EXPECT_TRUE(r.Err->Message().starts_with(c.wantPrefix)) << r.Err->Message();
  }
}

TEST_F(IMDb, KeyReadAtEveryCall) {
  env.clear();
  Tool t = NewIMDbSearch(opts());
  Result r = t.Exec(core::Context::Background(), {{"query", "x"}});
  ASSERT_TRUE(r.Failed());
  EXPECT_EQ(r.Err->Message(),
            "imdb_search: API key not configured (set imdb.api_key or imdb.api_key_env in config)");
  EXPECT_TRUE(fake.Requests().empty());
  // The same tool object succeeds once the map holds the key, so the key is read in Exec and not
  // when the tool is built.
  env["TEST_OMDB_KEY"] = kOmdbKey;
  fake.AddFilm({"X-Men", "2000", "tt0120903"});
  r = t.Exec(core::Context::Background(), {{"query", "x"}});
  EXPECT_FALSE(r.Failed()) << r.Err->Message();
}

// The key travels in the address: neither the tool's error nor the registry's log and audit
// lines may show it.
TEST_F(IMDb, KeyNeverInErrorsLogsOrAudit) {
  tools_test::LogCapture logs;
  Registry reg(logs.logger);
  std::vector<std::string> audit;
  reg.SetAuditFunc([&](const std::string& name, int64_t ms, const std::optional<core::Error>& err) {
    audit.push_back(ToolExecAuditDetail(name, ms, err));
  });
  // Port 1 is expected to have no listener, so the connection fails while the request address
  // holds the key.
  reg.Register(NewIMDbSearch(opts("http://127.0.0.1:1")));
  Result r = reg.Execute(core::Context::Background(), "imdb_search", R"({"query":"x"})");
  ASSERT_TRUE(r.Failed());
  EXPECT_TRUE(r.Err->Message().starts_with("imdb_search: ")) << r.Err->Message();
  EXPECT_EQ(r.Err->Message().find(kOmdbKey), std::string::npos) << r.Err->Message();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].find(kOmdbKey), std::string::npos) << audit[0];
  for (const auto& line : logs.sink->Lines()) EXPECT_EQ(line.find(kOmdbKey), std::string::npos) << line;
}

TEST_F(IMDb, RegisterFollowsEnabled) {
  for (bool enabled : {false, true}) {
    tools_test::LogCapture logs;
    Registry reg(logs.logger);
    config::IMDbToolCfg cfg;
    cfg.enabled = enabled;
    // The test sets no key, and an enabled tool is registered all the same. Each pass has a fresh
    // registry and log, so the counts don't mix.
    Register(reg, cfg, logs.logger);
    EXPECT_EQ(reg.Has("imdb_search"), enabled);
    EXPECT_EQ(logs.WithMsg("registered imdb tool").size(), enabled ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tools::imdb
