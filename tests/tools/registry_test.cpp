/*
 * Drives a tool registry through its whole path: a tool is registered under its name, a call
 * arrives as JSON text, the text is parsed, the executor runs, and the outcome is logged and
 * passed to an audit callback. Probe tools record the arguments that get through, which lets the
 * tests tell a refused call from one that ran. The room variant puts a rate limiter in front of
 * that path, with a clock held still by the test. The remaining tests cover the schemas given to
 * the model, the lenient argument readers, the audit text and calls from several threads.
 */
#include "tools/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "tests/tools/log_capture.h"
#include "tools/rate_limiter.h"

namespace tools {
namespace {

using tools_test::LogCapture;

// A tool that records the arguments of each call and answers with a scripted result.
struct Probe {
  // Shared rather than held by value: the executor stored in the registry appends to the same
  // vector that the test reads through its Probe.
  std::shared_ptr<std::vector<nlohmann::json>> calls =
      std::make_shared<std::vector<nlohmann::json>>();

  Tool Make(const std::string& name, Result answer = Result::Ok("ok")) const {
    // The lambda captures the pointer and the answer by value and not the Probe itself, so a
    // registered tool stays usable after its Probe is gone.
    return Tool{Def{name, "probe " + name, {}},
                [calls = calls, answer](const core::Context&, const Args& args) {
                  calls->push_back(args);
                  return answer;
                }};
  }
};

// Owns copies of what the audit callback receives by reference, so the entries can be checked
// after the call has returned.
struct AuditCall {
  std::string name;
  int64_t ms;
  std::optional<core::Error> err;
};

TEST(Registry, NamesAreSortedByBytesAndRegisterReplaces) {
  Registry reg;
  Probe probe;
  // Registered out of order on purpose. By byte value 'A' (65) sorts before 'a' (97) and 'b' (98),
  // so the upper-case name comes first, which a case-blind sort would not guarantee.
  for (const char* n : {"b", "A", "a"}) reg.Register(probe.Make(n));
  EXPECT_EQ(reg.Names(), (std::vector<std::string>{"A", "a", "b"}));
  EXPECT_EQ(reg.Len(), 3);

  // Reusing the name "a" swaps the definition and leaves the count at 3. A null executor is
  // accepted at registration; it matters when the tool is executed.
  reg.Register(Tool{Def{"a", "second", {}}, nullptr});
  EXPECT_EQ(reg.Len(), 3);
  ASSERT_TRUE(reg.Get("a").has_value());
  EXPECT_EQ(reg.Get("a")->Def.Description, "second");
  EXPECT_FALSE(reg.Get("c").has_value());
}

TEST(Registry, ArgumentTexts) {
  struct Case {
    std::string args;
    bool runs;
    std::string wantErrPrefix;
    nlohmann::json seen;
  };
  // Empty text and "null" both stand for a call without arguments and reach the tool as an empty
  // object. Blanks alone do not count as empty and fail. Valid JSON of another type is named in
  // the error, whereas for broken JSON just the start of the message is compared, because the
  // parser's own wording follows it.
  const std::vector<Case> cases = {
      {"", true, "", nlohmann::json::object()},
      {"null", true, "", nlohmann::json::object()},
      {R"({"city":"Madrid","n":3})", true, "", {{"city", "Madrid"}, {"n", 3}}},
      {"[1,2]", false, "parse args for \"t\": expected a JSON object, got array", {}},
      {"hello", false, "parse args for \"t\": parse error", {}},
      {"\"text\"", false, "parse args for \"t\": expected a JSON object, got string", {}},
      {"42", false, "parse args for \"t\": expected a JSON object, got number", {}},
      {R"({"a":)", false, "parse args for \"t\": parse error", {}},
      {"  ", false, "parse args for \"t\": ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // A fresh registry and probe for each case, so the call count below belongs to this case
    // alone.
    Registry reg;
    Probe probe;
    reg.Register(probe.Make("t"));
    Result r = reg.Execute(core::Context::Background(), "t", c.args);
    if (c.runs) {
      // The streamed message is evaluated when the expectation fails and not otherwise, so Err is
      // not dereferenced on a successful result.
      EXPECT_FALSE(r.Failed()) << r.Err->Message();
      ASSERT_EQ(probe.calls->size(), 1u);
      EXPECT_EQ(probe.calls->front(), c.seen);
    } else {
      ASSERT_TRUE(r.Failed());
      // rfind with position 0 can match at the start alone, which makes this a prefix test; the
      // full message is printed on a mismatch.
      EXPECT_EQ(r.Err->Message().rfind(c.wantErrPrefix, 0), 0u) << r.Err->Message();
      EXPECT_TRUE(probe.calls->empty());
    }
  }
}

TEST(Registry, ExecutionIsLoggedAndAudited) {
  LogCapture logs;
  Registry reg(logs.logger);
  Probe probe;
  reg.Register(probe.Make("good", Result::Ok("fine")));
  reg.Register(probe.Make("bad", Result::Fail("bad: broken")));
  std::vector<AuditCall> audits;
  reg.SetAuditFunc([&](const std::string& n, int64_t ms, const std::optional<core::Error>& e) {
    audits.push_back({n, ms, e});
  });

  Result ok = reg.Execute(core::Context::Background(), "good", "{}");
  EXPECT_EQ(ok.Output, "fine");
  EXPECT_FALSE(ok.Failed());
  Result bad = reg.Execute(core::Context::Background(), "bad", "");
  ASSERT_TRUE(bad.Failed());
  EXPECT_EQ(bad.Err->Message(), "bad: broken");  // the tool's error, unchanged

  // Success and failure both reach the audit callback, in the order of execution, and the error is
  // absent for the good call.
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0].name, "good");
  EXPECT_FALSE(audits[0].err.has_value());
  EXPECT_GE(audits[0].ms, 0);
  EXPECT_EQ(audits[1].name, "bad");
  ASSERT_TRUE(audits[1].err.has_value());
  EXPECT_EQ(audits[1].err->Message(), "bad: broken");

  auto registered = logs.WithMsg("tool_registered");
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(registered[0]["name"], "good");
  EXPECT_EQ(registered[0]["component"], "tools");
  EXPECT_EQ(registered[0]["level"], "DEBUG");

  auto starts = logs.WithMsg("tool_exec_start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["tool"], "good");
  EXPECT_EQ(starts[0]["level"], "INFO");
  // Two starts but one end: a call closes with either tool_exec_end or tool_exec_error, so the
  // failed call must not show up here.
  auto ends = logs.WithMsg("tool_exec_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["tool"], "good");
  EXPECT_TRUE(ends[0]["duration_ms"].is_number_integer());
  auto errors = logs.WithMsg("tool_exec_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["level"], "WARN");
  EXPECT_EQ(errors[0]["tool"], "bad");
  EXPECT_EQ(errors[0]["err"], "bad: broken");
  EXPECT_TRUE(errors[0]["duration_ms"].is_number_integer());
}

TEST(Registry, UnknownToolAndBadArgumentsAreNeitherRunNorAudited) {
  LogCapture logs;
  Registry reg(logs.logger);
  Probe probe;
  reg.Register(probe.Make("t"));
  int audits = 0;
  reg.SetAuditFunc([&](const std::string&, int64_t, const std::optional<core::Error>&) {
    ++audits;
  });

  // The quote in the name shows the difference between the two outputs: the error message escapes
  // it, while the log field checked below holds the raw name.
  Result missing = reg.Execute(core::Context::Background(), "no\"pe", "{}");
  ASSERT_TRUE(missing.Failed());
  EXPECT_EQ(missing.Err->Message(), R"(tool "no\"pe" not found)");
  Result badArgs = reg.Execute(core::Context::Background(), "t", "[]");
  ASSERT_TRUE(badArgs.Failed());

  // Lookup and parsing come before the start log and the audit, so a call refused by either leaves
  // no trace in them.
  EXPECT_EQ(audits, 0);
  EXPECT_TRUE(probe.calls->empty());
  EXPECT_TRUE(logs.WithMsg("tool_exec_start").empty());
  auto notFound = logs.WithMsg("tool_not_found");
  ASSERT_EQ(notFound.size(), 1u);
  EXPECT_EQ(notFound[0]["tool"], "no\"pe");
  auto invalid = logs.WithMsg("tool_args_invalid");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0]["tool"], "t");
  // The log has the bare reason; the "parse args for" prefix belongs to the error handed to the
  // caller.
  EXPECT_EQ(invalid[0]["err"], "expected a JSON object, got array");
}

TEST(Registry, ThrowingOrEmptyExecutorBecomesAnError) {
  Registry reg;
  // An exception must not leave Execute. It comes back as a failed result, with the tool's name
  // put before the exception text.
  reg.Register(Tool{Def{"boom", "", {}}, [](const core::Context&, const Args&) -> Result {
                      throw std::runtime_error("kaput");
                    }});
  reg.Register(Tool{Def{"empty", "", {}}, nullptr});
  Result r = reg.Execute(core::Context::Background(), "boom", "");
  ASSERT_TRUE(r.Failed());
  EXPECT_EQ(r.Err->Message(), "boom: kaput");
  EXPECT_TRUE(reg.Execute(core::Context::Background(), "empty", "").Failed());
}

TEST(Registry, ExecuteForRoomAppliesThePerRoomLimit) {
  LogCapture logs;
  Registry reg(logs.logger);
  Probe probe;
  reg.Register(probe.Make("t"));
  const auto ctx = core::Context::Background();

  // Without a limiter nothing is limited.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(reg.ExecuteForRoom(ctx, "t", "", "!r:x").Failed());

  // The limiter's clock reads this variable by reference and nothing advances it, so no slot is
  // freed by passing time during the test.
  auto now = core::Clock::time_point{};
  reg.SetRateLimiter(std::make_shared<RateLimiter>(2, std::chrono::seconds(60), [&] { return now; }));
  EXPECT_FALSE(reg.ExecuteForRoom(ctx, "t", "", "!r:x").Failed());
  // An unknown tool still takes a slot: the limit is checked before the lookup.
  EXPECT_EQ(reg.ExecuteForRoom(ctx, "nope", "", "!r:x").Err->Message(), "tool \"nope\" not found");
  // The budget of 2 is spent by the "t" call and the "nope" call, which makes this the third
  // attempt in the room.
  Result limited = reg.ExecuteForRoom(ctx, "t", "", "!r:x");
  ASSERT_TRUE(limited.Failed());
  EXPECT_EQ(limited.Err->Message(),
            "rate limit exceeded for room !r:x: too many tool calls per minute");
  // Other rooms have their own budget; an empty room is never limited.
  EXPECT_FALSE(reg.ExecuteForRoom(ctx, "t", "", "!other:x").Failed());
  // Five calls exceed the limit of 2, so they would fail if the empty room were counted as a key
  // like the others.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(reg.ExecuteForRoom(ctx, "t", "", "").Failed());

  // One refusal gives one log entry; the calls that went through add none.
  auto rl = logs.WithMsg("tool_rate_limited");
  ASSERT_EQ(rl.size(), 1u);
  EXPECT_EQ(rl[0]["tool"], "t");
  EXPECT_EQ(rl[0]["room"], "!r:x");
  EXPECT_EQ(rl[0]["level"], "WARN");
}

TEST(Registry, SpecsCarryTheExactSchema) {
  Registry reg;
  auto noop = [](const core::Context&, const Args&) { return Result::Ok(""); };
  reg.Register(Tool{Def{"weather",
                        "Get weather.",
                        {{"city", "string", "City name", true},
                         {"days", "integer", "How many days", false},
                         {"tags", "array", "Labels", true}}},
                    noop});
  reg.Register(Tool{Def{"clock", "Time.", {}}, noop});
  reg.Register(Tool{Def{"opt", "Optional only.", {{"x", "boolean", "Flag", false}}}, noop});

  // Specs come back sorted by name, not in the order of registration, so "weather" is last
  // although it was registered first.
  auto specs = reg.ToLLMSpecs();
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].Name, "clock");
  EXPECT_EQ(specs[0].Description, "Time.");
  EXPECT_EQ(specs[0].InputSchema, R"({"type":"object","properties":{}})");
  EXPECT_EQ(specs[1].Name, "opt");
  EXPECT_EQ(specs[1].InputSchema,
            R"({"type":"object","properties":{"x":{"type":"boolean","description":"Flag"}}})");
  EXPECT_EQ(specs[2].Name, "weather");
  // The schema is compared as text, so the order of keys counts: properties keep their declared
  // order (city, days, tags) rather than an alphabetical or hashed one. "required" lists city and
  // tags, and the key is left out altogether when no parameter is required, as in the two schemas
  // above.
  EXPECT_EQ(specs[2].InputSchema,
            R"({"type":"object","properties":{"city":{"type":"string","description":"City name"},)"
            R"("days":{"type":"integer","description":"How many days"},)"
            R"("tags":{"type":"array","description":"Labels"}},"required":["city","tags"]})");
}

TEST(Registry, ArgumentReaders) {
  const auto args = nlohmann::json::parse(R"({
    "s": "text", "n": 42, "neg": -7.9, "f": 3.99, "big": 1e300, "u": 18446744073709551615,
    "numtext": "12", "b": true, "nul": null, "list": [1], "obj": {"a": 1}
  })");
  struct Case {
    const char* key;
    std::string str;
    int64_t num;
  };
  // The readers do not fail; a value of the wrong type gives "" or 0. Fractions are cut toward
  // zero, so -7.9 becomes -7 and 3.99 becomes 3. Numbers above the int64 range, such as 1e300 and
  // 18446744073709551615, are held at its maximum instead of overflowing. The text "12" is not
  // converted to a number.
  const std::vector<Case> cases = {
      {"s", "text", 0},
      {"n", "", 42},
      {"neg", "", -7},
      {"f", "", 3},
      {"big", "", std::numeric_limits<int64_t>::max()},
      {"u", "", std::numeric_limits<int64_t>::max()},
      {"numtext", "12", 0},
      {"b", "", 0},
      {"nul", "", 0},
      {"list", "", 0},
      {"obj", "", 0},
      {"absent", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(GetString(args, c.key), c.str);
    EXPECT_EQ(GetInt(args, c.key), c.num);
  }
  // Arguments that are not an object at all, here an array and a null, are read as if the key were
  // absent.
  EXPECT_EQ(GetString(nlohmann::json::array(), "s"), "");
  EXPECT_EQ(GetInt(nlohmann::json(), "n"), 0);
}

TEST(Registry, AuditDetailText) {
  // The error part is appended just when there is an error, so a successful call ends after the
  // duration.
  EXPECT_EQ(ToolExecAuditDetail("get_weather", 12, std::nullopt), "tool=get_weather duration_ms=12");
  EXPECT_EQ(ToolExecAuditDetail("get_weather", 3, core::Error("get_weather: city is required")),
            "tool=get_weather duration_ms=3 error=get_weather: city is required");
}

TEST(Registry, ConcurrentExecutionsAllRun) {
  Registry reg;
  std::atomic<int> runs{0};
  reg.Register(Tool{Def{"t", "", {}}, [&](const core::Context&, const Args& args) {
                      runs.fetch_add(static_cast<int>(GetInt(args, "n")));
                      return Result::Ok("");
                    }});
  // 8 threads with 50 calls each make 400, well below the limit of 1000, so no refusal can lower
  // the sum. All threads use the same room and so contend for the same limiter entry.
  reg.SetRateLimiter(std::make_shared<RateLimiter>(1000, std::chrono::seconds(60)));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) reg.ExecuteForRoom(core::Context::Background(), "t", R"({"n":1})", "!r");
    });
  }
  // Joining first makes sure that each thread has finished its calls before the sum is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 400);
}

}  // namespace
}  // namespace tools
