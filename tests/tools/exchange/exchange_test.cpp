/*
 * Tests the four exchange-rate tools against a fake rate server over HTTP. The fixture fills the
 * server with a few rates, codes and one day of history, and opts() points a tool at it with a
 * fixed date and a key looked up in a map. Most tests go through run(), which builds a tool from a
 * constructor pointer, executes it once and returns the result; the texts and the requested
 * address are then compared. The later tests cover construction and registration without a key,
 * and check that the key does not reach errors, logs or audit lines.
 */
#include "tools/exchange/exchange.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "tests/support/fake_exchange_rate.h"
#include "tests/tools/log_capture.h"
#include "tools/registry.h"

namespace tools::exchange {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeExchangeRate;
using testsupport::FakeReply;

// Shared by the fake server and the tools' environment, and part of the expected request paths.
// The leak test searches for this exact text, so it has to be one that would not turn up by
// chance.
constexpr char kExchangeKey[] = "xr-key-51d0c2e8";

class Exchange : public ::testing::Test {
 protected:
  // Rates are units per US dollar. COP has a code but no rate, and the history has no MXN, which
  // the "currency absent" case depends on.
  void SetUp() override {
    ASSERT_TRUE(fake.Start().has_value());
    fake.SetRate("USD", 1.0);
    fake.SetRate("EUR", 0.5);
    fake.SetRate("MXN", 20.0);
    fake.AddCode("USD", "United States Dollar");
    fake.AddCode("EUR", "Euro");
    fake.AddCode("MXN", "Mexican Peso");
    fake.AddCode("COP", "Colombian Peso");
    fake.SetHistory("2024-01-05", {{"USD", 1.0}, {"EUR", 0.9134}});
  }

  // Options for a working tool. An empty base means the fake server; the leak test passes another
  // address to provoke a transport error.
  Options opts(std::string base = "") {
    Options o;
    o.baseURL = base.empty() ? fake.BaseURL() : base;
    o.cfg.enabled = true;
    o.cfg.api_key_env = "TEST_XR_KEY";
    o.cfg.timeout = 5s;
    // Looks in the fixture's map in place of the process environment, at the time of the lookup,
    // so a test can clear env beforehand. Counting first keeps a lookup of an unknown name from
    // adding an entry. The lambda holds this, so the tool must not outlive the fixture.
    o.env = [this](std::string_view n) { return env.count(std::string(n)) ? env[std::string(n)] : ""; };
    // A fixed "now": 2025-06-01T12:00:00Z.
    o.now = [] { return std::chrono::sys_days{std::chrono::year{2025} / 6 / 1} + 12h; };
    return o;
  }

  // For options with which construction succeeds, since the result is dereferenced after a check
  // that does not stop the test. The test for a missing key calls the constructors directly.
  Tool make(core::Result<Tool> (*ctor)(const Options&), std::string base = "") {
    auto t = ctor(opts(base));
    EXPECT_TRUE(t.has_value());
    return *t;
  }

  // Builds a new tool for each call, so nothing a tool may keep carries over from one case to the
  // next.
  Result run(core::Result<Tool> (*ctor)(const Options&), const nlohmann::json& args) {
    return make(ctor).Exec(core::Context::Background(), args);
  }

  // Declared with the key it should accept; env below hands the same key to the tools.
  FakeExchangeRate fake{kExchangeKey};
  std::map<std::string, std::string> env{{"TEST_XR_KEY", kExchangeKey}};
};

TEST_F(Exchange, Definitions) {
  // The constructors share one signature, so a plain function pointer is enough to put them in a
  // table.
  struct Case {
    core::Result<Tool> (*ctor)(const Options&);
    const char* name;
    std::vector<std::pair<std::string, std::string>> params;  // name, type
  };
  const Case cases[] = {
      {NewExchangeRateGet, "exchange_rate_get", {{"from", "string"}, {"to", "string"}}},
      {NewExchangeRateConvert, "exchange_rate_convert",
       {{"from", "string"}, {"to", "string"}, {"amount", "number"}}},
      {NewExchangeRateList, "exchange_rate_list", {{"filter", "string"}}},
      {NewExchangeRateHistorical, "exchange_rate_historical",
       {{"from", "string"}, {"to", "string"}, {"date", "string"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tool t = make(c.ctor);
    EXPECT_EQ(t.Def.Name, c.name);
    // Must stop the test on a mismatch, because the loop indexes both lists.
    ASSERT_EQ(t.Def.Parameters.size(), c.params.size());
    for (size_t i = 0; i < c.params.size(); ++i) {
      EXPECT_EQ(t.Def.Parameters[i].Name, c.params[i].first);
      EXPECT_EQ(t.Def.Parameters[i].Type, c.params[i].second);
      // The list filter is the one optional parameter; the others are required.
      EXPECT_EQ(t.Def.Parameters[i].Required, std::string(c.name) != "exchange_rate_list");
    }
  }
  EXPECT_EQ(make(NewExchangeRateHistorical).Def.Parameters[2].Description,
            "Date in YYYY-MM-DD format (e.g. 2024-01-15). Must be in the past.");
}

TEST_F(Exchange, MainPaths) {
  struct Case {
    const char* name;
    core::Result<Tool> (*ctor)(const Options&);
    nlohmann::json args;
    // Path the server must have received, which shows how the arguments were cleaned before
    // sending.
    std::string wantTarget;
    std::string want;
  };
  // Codes are trimmed and put in upper case (" usd " becomes USD), the amount goes out with two
  // decimals (1500.5 as 1500.50, times 20 gives 30010.00), and the date loses its leading zeros in
  // the path (2024-01-05 as 2024/1/5). The filter is trimmed too and ignores case, so " PESO "
  // finds both pesos.
  const Case cases[] = {
      {"get", NewExchangeRateGet, {{"from", " usd "}, {"to", "eur"}},
       std::string("/v6/") + kExchangeKey + "/pair/USD/EUR",
       "💱 **USD → EUR**\n\nTasa actual: **0.500000**\n\n"
       "_Actualizado: Fri, 10 Jan 2025 00:00:01 +0000_\n"
       "_Próxima actualización: Sat, 11 Jan 2025 00:00:01 +0000_"},
      {"convert", NewExchangeRateConvert, {{"from", "USD"}, {"to", "MXN"}, {"amount", 1500.5}},
       std::string("/v6/") + kExchangeKey + "/pair/USD/MXN/1500.50",
       "💰 **Conversión de divisas**\n\n1500.50 **USD** = **30010.00 MXN**\n\n"
       "Tasa: 1 USD = 20.000000 MXN"},
      {"historical", NewExchangeRateHistorical,
       {{"from", "usd"}, {"to", "eur"}, {"date", " 2024-01-05 "}},
       std::string("/v6/") + kExchangeKey + "/history/USD/2024/1/5",
       "📅 **Tasa histórica — 2024-01-05**\n\n**USD → EUR**\nTasa: **0.913400**\n\n"
       "_Datos del 2024-01-05 (cierre de mercado)_"},
      {"list filtered", NewExchangeRateList, {{"filter", " PESO "}},
       std::string("/v6/") + kExchangeKey + "/codes",
       "🌐 **Monedas disponibles**\n\n• **MXN** — Mexican Peso\n• **COP** — Colombian Peso\n"},
      {"list unfiltered", NewExchangeRateList, nlohmann::json::object(),
       std::string("/v6/") + kExchangeKey + "/codes",
       "🌐 **Monedas disponibles**\n\n• **USD** — United States Dollar\n• **EUR** — Euro\n"
       "• **MXN** — Mexican Peso\n• **COP** — Colombian Peso\n\n_Total: 4 monedas disponibles_"},
      {"list no match", NewExchangeRateList, {{"filter", "rupee"}},
       std::string("/v6/") + kExchangeKey + "/codes",
       "🌐 **Monedas disponibles**\n\nNo se encontraron monedas que coincidan con \"rupee\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied so that the count below covers this case alone: one execution must make exactly one
    // request.
    fake.ClearRequests();
    Result r = run(c.ctor, c.args);
    ASSERT_FALSE(r.Failed()) << r.Err->Message();
    EXPECT_EQ(r.Output, c.want);
    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.wantTarget);
    EXPECT_EQ(reqs[0].Header("User-Agent"), "exchange-bot/1.0 (Matrix agent)");
    EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  }
}

TEST_F(Exchange, ListStopsAtOneHundred) {
  // 160 codes on top of the 4 from SetUp make 164, well over the limit.
  for (int i = 0; i < 160; ++i) fake.AddCode("C" + std::to_string(100 + i), "Currency");
  Result r = run(NewExchangeRateList, nlohmann::json::object());
  ASSERT_FALSE(r.Failed());
  size_t lines = 0;
  // Counts bullets. Going on from p + 1 is enough to leave the match just found behind.
  for (size_t p = r.Output.find("• "); p != std::string::npos; p = r.Output.find("• ", p + 1)) ++lines;
  EXPECT_EQ(lines, 100u);
  // The total in the last line is the number of entries shown, 100, and not the 164 that the
  // server knows.
  EXPECT_TRUE(r.Output.ends_with(
      "\n_... y más. Usa 'filter' para buscar una moneda específica._\n_Total: 100 monedas disponibles_"))
      << r.Output.substr(r.Output.size() - 200);
}

// Bad arguments and refusals by the server. Two rules about order and type show in the table: the
// amount is checked before the codes, so an empty call complains about the amount, and an amount
// given as text is refused even when it reads as a number.
TEST_F(Exchange, Errors) {
  struct Case {
    const char* name;
    core::Result<Tool> (*ctor)(const Options&);
    nlohmann::json args;
    std::string want;  // exact text, or a prefix ending in ": "
  };
  // Dates must be real days in the padded form: month 13, 30 February and "2024-1-5" get the same
  // message. With today fixed at 2025-06-01, the 2nd is already the future. In the last case the
  // slash must be escaped: sent raw, the path would read /pair/USD/EUR/X, with X where a
  // conversion has its amount.
  const Case cases[] = {
      {"get missing to", NewExchangeRateGet, {{"from", "USD"}, {"to", "  "}},
       "exchange_rate_get: 'from' and 'to' are required"},
      {"get unsupported code", NewExchangeRateGet, {{"from", "USD"}, {"to", "XXX"}},
       "exchange_rate_get: API error: unsupported-code"},
      {"convert amount as text", NewExchangeRateConvert, {{"from", "USD"}, {"to", "EUR"}, {"amount", "100"}},
       "exchange_rate_convert: 'amount' must be a number"},
      {"convert amount missing before codes", NewExchangeRateConvert, nlohmann::json::object(),
       "exchange_rate_convert: 'amount' must be a number"},
      {"convert codes missing", NewExchangeRateConvert, {{"amount", 5}},
       "exchange_rate_convert: 'from' and 'to' are required"},
      {"convert zero", NewExchangeRateConvert, {{"from", "USD"}, {"to", "EUR"}, {"amount", 0}},
       "exchange_rate_convert: 'amount' must be greater than 0"},
      {"convert negative", NewExchangeRateConvert, {{"from", "USD"}, {"to", "EUR"}, {"amount", -3}},
       "exchange_rate_convert: 'amount' must be greater than 0"},
      {"historical bad month", NewExchangeRateHistorical, {{"from", "USD"}, {"to", "EUR"}, {"date", "2024-13-01"}},
       "exchange_rate_historical: invalid date format \"2024-13-01\" — use YYYY-MM-DD"},
      {"historical no such day", NewExchangeRateHistorical, {{"from", "USD"}, {"to", "EUR"}, {"date", "2023-02-30"}},
       "exchange_rate_historical: invalid date format \"2023-02-30\" — use YYYY-MM-DD"},
      {"historical unpadded", NewExchangeRateHistorical, {{"from", "USD"}, {"to", "EUR"}, {"date", "2024-1-5"}},
       "exchange_rate_historical: invalid date format \"2024-1-5\" — use YYYY-MM-DD"},
      {"historical future", NewExchangeRateHistorical, {{"from", "USD"}, {"to", "EUR"}, {"date", "2025-06-02"}},
       "exchange_rate_historical: date must be in the past"},
      {"historical date missing", NewExchangeRateHistorical, {{"from", "USD"}, {"to", "EUR"}},
       "exchange_rate_historical: 'date' is required (YYYY-MM-DD)"},
      {"historical codes missing", NewExchangeRateHistorical, {{"date", "2024-01-05"}},
       "exchange_rate_historical: 'from' and 'to' are required"},
      {"historical currency absent", NewExchangeRateHistorical, {{"from", "USD"}, {"to", "MXN"}, {"date", "2024-01-05"}},
       "exchange_rate_historical: currency MXN not found in historical data"},
      {"code with a slash stays one segment", NewExchangeRateGet, {{"from", "USD/EUR"}, {"to", "x"}},
       "exchange_rate_get: API error: malformed-request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = run(c.ctor, c.args);
    ASSERT_TRUE(r.Failed()) << r.Output;
    // The whole message is compared, including the tool's name in front.
    EXPECT_EQ(r.Err->Message(), c.want);
  }
}

TEST_F(Exchange, TodayIsAcceptedForHistory) {
  // The same day as the fixed now. The limit is inclusive: this day is accepted, while the day
  // after is refused in the Errors table.
  fake.SetHistory("2025-06-01", {{"EUR", 0.88}});
  Result r = run(NewExchangeRateHistorical, {{"from", "USD"}, {"to", "EUR"}, {"date", "2025-06-01"}});
  ASSERT_FALSE(r.Failed()) << r.Err->Message();
}

// Answers that parse but have the wrong shape: a field missing, a number sent as text, an object
// where a list belongs and the reverse. Each must become an error, not a made-up value.
TEST_F(Exchange, UnexpectedResponses) {
  struct Case {
    const char* name;
    const char* endpoint;
    core::Result<Tool> (*ctor)(const Options&);
    nlohmann::json args;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"get rate missing", "pair", NewExchangeRateGet, {{"from", "USD"}, {"to", "EUR"}},
       R"({"result":"success"})", "exchange_rate_get: unexpected API response"},
      {"convert result text", "pair", NewExchangeRateConvert,
       {{"from", "USD"}, {"to", "EUR"}, {"amount", 1}}, R"({"conversion_result":"2"})",
       "exchange_rate_convert: unexpected API response"},
      {"list not a list", "codes", NewExchangeRateList, nlohmann::json::object(),
       R"({"supported_codes":{}})", "exchange_rate_list: unexpected API response"},
      {"history not an object", "history", NewExchangeRateHistorical,
       {{"from", "USD"}, {"to", "EUR"}, {"date", "2024-01-05"}}, R"({"conversion_rates":[]})",
       "exchange_rate_historical: unexpected API response"},
      {"error without type", "pair", NewExchangeRateGet, {{"from", "USD"}, {"to", "EUR"}},
       R"({"result":"error"})", "exchange_rate_get: API error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent with status 500, yet the expected messages do not mention it: the tools judge these
    // answers by their body.
    fake.SetReply(c.endpoint, FakeReply{500, c.body});
    Result r = run(c.ctor, c.args);
    // Takes the scripted reply away again, so that the next case starts from the fake's normal
    // answers.
    fake.SetReply(c.endpoint, std::nullopt);
    ASSERT_TRUE(r.Failed());
    EXPECT_EQ(r.Err->Message(), c.want);
  }
  // A body that is not JSON.
  fake.SetReply("pair", FakeReply{200, "<html>"});
  Result r = run(NewExchangeRateGet, {{"from", "USD"}, {"to", "EUR"}});
  ASSERT_TRUE(r.Failed());
  // Prefix only, as the rest is the JSON library's own description.
  EXPECT_TRUE(r.Err->Message().starts_with("exchange_rate_get: parse JSON: ")) << r.Err->Message();
  // A convert answer without a rate shows rate 0.
  fake.SetReply("pair", FakeReply{200, R"({"conversion_result":3})"});
  // The converted amount is present, so the call succeeds; just the line with the rate suffers.
  // Compare the "convert result text" case above, where the amount itself is unusable and the call
  // fails.
  r = run(NewExchangeRateConvert, {{"from", "USD"}, {"to", "EUR"}, {"amount", 1}});
  ASSERT_FALSE(r.Failed());
  EXPECT_TRUE(r.Output.ends_with("Tasa: 1 USD = 0.000000 EUR")) << r.Output;
}

TEST_F(Exchange, NoKeyFailsConstruction) {
  // Has to come before opts() and the constructor, as the key is looked up while the tool is
  // built.
  env.clear();
  for (auto ctor : {NewExchangeRateGet, NewExchangeRateConvert, NewExchangeRateList,
                    NewExchangeRateHistorical}) {
    auto t = ctor(opts());
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Message(),
              "exchange rate: no API key configured (set api_key or api_key_env in config)");
  }
}

// Without a key, registration does not fail as a whole: each tool is left out with a warning of
// its own. Register takes the config and no Options, so the fixture's env map plays no part here.
TEST_F(Exchange, RegisterWithoutKeyWarnsForEachTool) {
  tools_test::LogCapture logs;
  Registry reg(logs.logger);
  config::ExchangeRateToolCfg cfg;
  cfg.enabled = true;
  cfg.api_key_env = "LAUNCHER_TEST_SURELY_UNSET_XR_KEY";
  Register(reg, cfg, logs.logger);
  EXPECT_EQ(reg.Len(), 0);
  for (const char* name : {"exchange_rate_get", "exchange_rate_convert", "exchange_rate_list",
                           "exchange_rate_historical"}) {
    auto recs = logs.WithMsg(std::string(name) + " disabled: API key not configured");
    // Exactly one record per tool, neither missing nor repeated.
    ASSERT_EQ(recs.size(), 1u) << name;
    EXPECT_EQ(recs[0]["level"], "WARN");
    EXPECT_EQ(recs[0]["err"],
              "exchange rate: no API key configured (set api_key or api_key_env in config)");
  }
  // A key written in the config is enough by itself, although api_key_env still names a variable
  // without a value. The second registry starts empty, so its names come from this call alone.
  cfg.api_key = "k";
  Registry reg2(logs.logger);
  Register(reg2, cfg, logs.logger);
  EXPECT_EQ(reg2.Names(), (std::vector<std::string>{"exchange_rate_convert", "exchange_rate_get",
                                                    "exchange_rate_historical", "exchange_rate_list"}));
}

// The key is a path segment of every request: a transport error quoting the address must
// not show it, nor may the registry's log and audit lines.
TEST_F(Exchange, KeyNeverInErrorsLogsOrAudit) {
  tools_test::LogCapture logs;
  Registry reg(logs.logger);
  std::vector<std::string> audit;
  // Keeps the detail line that would be audited for each execution, to be searched for the key
  // later.
  reg.SetAuditFunc([&](const std::string& name, int64_t ms, const std::optional<core::Error>& err) {
    audit.push_back(ToolExecAuditDetail(name, ms, err));
  });
  // Nothing is expected to listen on this port, so the request fails in transport, where the error
  // text could quote the full address with the key in it.
  reg.Register(make(NewExchangeRateGet, "http://127.0.0.1:1"));
  reg.Register(make(NewExchangeRateList));
  // The other way in: a body that is not JSON and contains the key, which a parse error could
  // quote.
  fake.SetReply("codes", FakeReply{200, std::string("not json ") + kExchangeKey});
  for (auto [name, args] : {std::pair{"exchange_rate_get", R"({"from":"USD","to":"EUR"})"},
                            std::pair{"exchange_rate_list", "{}"}}) {
    // Executed through the registry rather than directly, so that its logging and audit callback
    // run as well.
    Result r = reg.Execute(core::Context::Background(), name, args);
    ASSERT_TRUE(r.Failed()) << name;
    EXPECT_TRUE(r.Err->Message().starts_with(std::string(name) + ": ")) << r.Err->Message();
    EXPECT_EQ(r.Err->Message().find(kExchangeKey), std::string::npos) << r.Err->Message();
  }
  // One line per call. Without this check the search below would pass on an empty list.
  ASSERT_EQ(audit.size(), 2u);
  for (const auto& a : audit) EXPECT_EQ(a.find(kExchangeKey), std::string::npos) << a;
  for (const auto& line : logs.sink->Lines()) EXPECT_EQ(line.find(kExchangeKey), std::string::npos) << line;
}

TEST(NormalizeCurrency, TrimsAndUpperCases) {
  // Tabs count as blanks to trim, and empty text stays empty instead of failing.
  EXPECT_EQ(NormalizeCurrency("  usd\t"), "USD");
  EXPECT_EQ(NormalizeCurrency(""), "");
}

}  // namespace
}  // namespace tools::exchange
