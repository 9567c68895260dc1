/*
 * Checks the logger from the outside: records are written to a MemoryLogSink, or a file, and the
 * resulting lines are compared with exact text. Most JSON tests cut off the varying time with
 * splitTime and compare the rest, so member order and number forms are part of what is fixed here.
 * Other tests cover level filtering, the text form, concurrent writers and the redaction of
 * secrets. The TZ variable, the default logger and the registered secrets are process-wide, so the
 * tests that change TZ or the default logger put them back.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstdlib>
#include <limits>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/redact.h"

using namespace std::chrono_literals;

namespace core {
namespace {

// Splits a JSON record into its time text and the rest after the time member.
struct SplitRecord {
  // The time text without its quotes.
  std::string time;
  // Begins at the member after time and keeps the closing brace, which is why expected texts start
  // with "level" and end in a brace.
  std::string rest;
};

SplitRecord splitTime(const std::string& line) {
  // The pattern demands that time is the first member and that another follows. Keep it to short
  // lines: some std::regex implementations recurse for each character that (.*) takes.
  static const std::regex re(R"re(^\{"time":"([^"]+)",(.*)$)re");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(line, m, re)) << line;
  // A failed match leaves m empty; the blank record then makes the caller's comparison fail as
  // well.
  if (m.empty()) return {};
  return {m[1], m[2]};
}

// A wrong number of lines is reported with the whole sink text but does not stop the test. The
// last line is returned, or an empty string, because back() on an empty vector is undefined.
std::string onlyLine(const MemoryLogSink& sink) {
  auto lines = sink.Lines();
  EXPECT_EQ(lines.size(), 1u) << sink.Text();
  return lines.empty() ? "" : lines.back();
}

TEST(JSONLogger, FieldOrderAndValueForms) {
  auto sink = std::make_shared<MemoryLogSink>();
  Logger base = Logger::JSON(sink, LogLevel::Debug).With("agent_id", "asistente");
  // Attributes come out in the order they were derived, after level and msg and before the fields
  // of the call.
  Logger llm = base.With("component", "llm").With({{"model", "gpt"}, {"attempt", 2}});
  std::vector<std::string> tools{"weather", "clock"};
  std::string room = "!room:example.org";
  // The values sit at the edges of their types: the largest uint64_t must not pass through a
  // signed type, int8_t must print as a number and not as a character, and a duration is written
  // as whole nanoseconds, 1500ms giving 1500000000. Both named variables and temporaries are
  // passed.
  llm.Info("llm_response",
           {{"room", room},
            {"tokens_used", 1234},
            {"big", std::numeric_limits<uint64_t>::max()},
            {"neg", int8_t{-5}},
            {"ratio", 0.25},
            {"ok", true},
            {"elapsed", 1500ms},
            {"err", Error::Wrap("call model", Error("timeout"))},
            {"tools", tools},
            {"empty", std::vector<std::string>{}},
            {"text", std::string("moved in")}});
  auto rec = splitTime(onlyLine(*sink));
  EXPECT_EQ(rec.rest,
            R"("level":"INFO","msg":"llm_response","agent_id":"asistente","component":"llm",)"
            R"("model":"gpt","attempt":2,"room":"!room:example.org","tokens_used":1234,)"
            R"("big":18446744073709551615,"neg":-5,"ratio":0.25,"ok":true,)"
            R"("elapsed":1500000000,"err":"call model: timeout","tools":["weather","clock"],)"
            R"("empty":[],"text":"moved in"})");
  // Deriving never changes the logger derived from.
  base.Warn("plain");
  rec = splitTime(sink->Lines().back());
  EXPECT_EQ(rec.rest, R"("level":"WARN","msg":"plain","agent_id":"asistente"})");
}

// Each key once per record, the first value given: a reader of the JSON keeps one value of a
// repeated key (which one depends on the reader), so the record must not offer two.
TEST(Logger, ARecordCarriesEachKeyOnceWithItsFirstValue) {
  struct Case {
    const char* name;
    std::function<void(const Logger&)> log;  // logs one record on the JSON logger of agent "a"
    std::string want;                        // the record after its time
  } cases[] = {
      {"a component derived twice",
       [](const Logger& l) { l.With("component", "orchestrator").With("component", "llm").Info("m"); },
       R"("level":"INFO","msg":"m","agent_id":"a","component":"orchestrator"})"},
      {"one With repeating a key",
       [](const Logger& l) { l.With({{"k", 1}, {"k", 2}, {"j", 3}}).Info("m"); },
       R"("level":"INFO","msg":"m","agent_id":"a","k":1,"j":3})"},
      {"a field repeating an attribute",
       [](const Logger& l) { l.Info("m", {{"agent_id", "b"}, {"x", 1}}); },
       R"("level":"INFO","msg":"m","agent_id":"a","x":1})"},
      {"a field repeating an earlier field",
       [](const Logger& l) { l.Info("m", {{"x", 1}, {"y", 2}, {"x", 3}}); },
       R"("level":"INFO","msg":"m","agent_id":"a","x":1,"y":2})"},
      {"the record's own keys",
       [](const Logger& l) {
         // time, level and msg belong to the record itself and count as given first, so attributes
         // and fields of those names are dropped and only z remains.
         l.With({{"msg", "attr"}, {"time", "t"}}).Info("m", {{"level", "DEBUG"}, {"z", 0}});
       },
       R"("level":"INFO","msg":"m","agent_id":"a","z":0})"},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<MemoryLogSink>();
    // agent_id is attached before the case runs, so it precedes whatever the case adds and wins
    // over a field of the same name.
    c.log(Logger::JSON(sink).With("agent_id", "a"));
    EXPECT_EQ(splitTime(onlyLine(*sink)).rest, c.want) << c.name;
  }
  // The text form follows the same rule.
  auto sink = std::make_shared<MemoryLogSink>();
  Logger::Text(sink).With("component", "orchestrator").With("component", "llm").Info("m", {{"component", "x"}});
  // The newline in the searched text shows that no second component follows the first one.
  EXPECT_NE(sink->Text().find("INFO m component=orchestrator\n"), std::string::npos) << sink->Text();
}

TEST(JSONLogger, TimeIsRFC3339WithTrimmedNanoseconds) {
  // Each case on a fresh thread: the formatted second is cached per thread.
  auto timeIn = [](const char* tz) {
    std::string out;
    std::thread([&] {
      // The environment belongs to the whole process, not to this thread. The join below ends each
      // thread before the next one changes TZ.
      setenv("TZ", tz, 1);
      tzset();
      auto sink = std::make_shared<MemoryLogSink>();
      Logger::JSON(sink).Info("x");
      out = splitTime(onlyLine(*sink)).time;
    }).join();
    return out;
  };
  const char* oldTZ = std::getenv("TZ");
  // The value is copied because a later setenv may invalidate the pointer from getenv. Afterwards
  // oldTZ serves only as a null test, telling an unset TZ from an empty one.
  std::string saved = oldTZ ? oldTZ : "";

  std::string utc = timeIn("UTC");
  // A fraction must end in 1 to 9, so trailing zeros are trimmed, and a fraction of zero has to
  // vanish together with its point.
  EXPECT_TRUE(std::regex_match(utc, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z)")))
      << utc;
  // The offset is +01:00 or +02:00 depending on the season in which the test runs, so the pattern
  // takes both.
  std::string madrid = timeIn("Europe/Madrid");
  EXPECT_TRUE(std::regex_match(
      madrid, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?\+0[12]:00)")))
      << madrid;
  // The text reads back as the same instant and formats to the same text.
  std::thread([&] {
    // This has to run before TZ is restored, because formatting must use the Madrid offset again
    // to give the same text.
    auto t = ParseRFC3339(madrid);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(FormatRFC3339Nano(*t), madrid);
  }).join();

  if (oldTZ) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Makes the C library read the restored TZ again.
  tzset();
}

TEST(JSONLogger, FloatForms) {
  // Plain digits are used from 0.000001 up to below 1e21, and an exponent outside that range: 1e20
  // is written out in full, 1e21 is not. Negative zero keeps its sign, and 0.1f shows the digits
  // of the double it widens to. JSON has no number for NaN or infinity, so those become strings.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1.5, "1.5"},          {0.25, "0.25"},
      {3.0, "3"},            {0.1, "0.1"},
      {-2.75, "-2.75"},      {0.0, "0"},
      {-0.0, "-0"},          {1e20, "100000000000000000000"},
      {1e21, "1e+21"},       {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"}, {1e-7, "1e-7"},
      {2.5e-10, "2.5e-10"},  {123456789.125, "123456789.125"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::nan(""), "\"NaN\""}, {-INFINITY, "\"-Inf\""},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<MemoryLogSink>();
    Logger::JSON(sink).Info("m", {{"v", c.v}});
    EXPECT_EQ(splitTime(onlyLine(*sink)).rest,
              std::string(R"("level":"INFO","msg":"m","v":)") + c.want + "}")
        << c.want;
  }
}

TEST(JSONLogger, StringEscaping) {
  struct Case {
    // A std::string rather than a char pointer, since one case holds a NUL byte: its length of 5
    // counts n, u, l, NUL and x.
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\x7f", R"("\u0001\u001f)"
                       "\x7f\""},
      {"<b>&amp;</b>", R"("<b>&amp;</b>")"},
      {"año ✓ 😀", "\"año ✓ 😀\""},
      {"bad\xff" "byte", R"("bad\ufffdbyte")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"cut\xe2\x9c", R"("cut\ufffd\ufffd")"},      // truncated sequence
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", R"("line\u2028sep\u2029")"},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<MemoryLogSink>();
    // The same text serves as message, key and value, so one expected string, quotes included,
    // checks the escaping in all three places.
    Logger::JSON(sink).Info(c.in, {{c.in, c.in}});
    std::string rest = splitTime(onlyLine(*sink)).rest;
    EXPECT_EQ(rest, R"("level":"INFO","msg":)" + c.want + "," + c.want + ":" + c.want + "}")
        << c.in;
    EXPECT_TRUE(nlohmann::json::accept(sink->Lines().at(0))) << c.in;
  }
}

TEST(Logger, LevelsFilterRecords) {
  auto sink = std::make_shared<MemoryLogSink>();
  Logger log = Logger::JSON(sink, LogLevel::Warn).With("agent_id", "a");
  EXPECT_FALSE(log.Enabled(LogLevel::Debug));
  EXPECT_FALSE(log.Enabled(LogLevel::Info));
  EXPECT_TRUE(log.Enabled(LogLevel::Warn));
  EXPECT_TRUE(log.Enabled(LogLevel::Error));
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  auto lines = sink->Lines();
  // Stops the test here if a line is missing, since the next checks index into the vector.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["level"], "WARN");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["level"], "ERROR");

  // The zero level is info.
  EXPECT_EQ(LogLevel{}, LogLevel::Info);
  Logger atZero = Logger::JSON(sink, LogLevel{});
  EXPECT_FALSE(atZero.Enabled(LogLevel::Debug));
  EXPECT_TRUE(atZero.Enabled(LogLevel::Info));
}

TEST(LogLevel, ParseAndName) {
  struct Case {
    const char* text;
    LogLevel level;
    const char* name;
  } cases[] = {
      {"debug", LogLevel::Debug, "DEBUG"}, {"INFO", LogLevel::Info, "INFO"},
      {"Warn", LogLevel::Warn, "WARN"},    {"error", LogLevel::Error, "ERROR"},
  };
  for (const auto& c : cases) {
    auto l = ParseLogLevel(c.text);
    ASSERT_TRUE(l.has_value()) << c.text;
    EXPECT_EQ(*l, c.level);
    EXPECT_EQ(LogLevelName(*l), c.name);
  }
  // Names are matched without regard to case but otherwise exactly: a trailing space or a longer
  // spelling such as "warning" is refused.
  for (const char* bad : {"", "warning", "trace", "info "}) {
    auto l = ParseLogLevel(bad);
    ASSERT_FALSE(l.has_value()) << bad;
    EXPECT_TRUE(l.error().Is(ErrorKind::InvalidArgument));
  }
}

TEST(LogValue, ConstructorsPickTheRightKind) {
  char buf[] = "mutable";
  char* mutableText = buf;
  // In C++ a pointer converts to bool more readily than to a string class, so without suitable
  // constructors text would be logged as true. Both const char* and char* are checked for that.
  EXPECT_EQ(LogValue("text").kind(), LogValue::Kind::String);
  EXPECT_EQ(LogValue(mutableText).kind(), LogValue::Kind::String);
  EXPECT_EQ(LogValue(static_cast<const char*>(nullptr)).AsString(), "");
  EXPECT_EQ(LogValue(true).kind(), LogValue::Kind::Bool);
  EXPECT_EQ(LogValue(size_t{3}).kind(), LogValue::Kind::Uint);
  EXPECT_EQ(LogValue(short{-3}).AsInt(), -3);
  // 2.5 is exact in binary, so widening the float loses nothing and plain equality holds.
  EXPECT_EQ(LogValue(2.5f).AsFloat(), 2.5);
  EXPECT_EQ(LogValue(2min).AsDuration(), 120s);
  EXPECT_EQ(LogValue(std::chrono::duration<double>(0.5)).AsDuration(), 500ms);
  EXPECT_EQ(LogValue(Error("boom")).AsString(), "boom");

  // Temporaries are owned: the value stays valid after the temporary is gone.
  LogField owned{"k", std::string(100, 'x')};
  LogField copied = owned;
  EXPECT_EQ(copied.value.AsString(), std::string(100, 'x'));
  LogField list{"l", std::vector<std::string>{"a", "b"}};
  LogField listCopy = list;
  EXPECT_EQ(listCopy.value.AsList(), (std::vector<std::string>{"a", "b"}));
}

TEST(TextLogger, GoStyleLine) {
  auto sink = std::make_shared<MemoryLogSink>();
  Logger log = Logger::Text(sink).With("agent_id", "x");
  // Text has no level argument here, and its default must hold back debug records; the count of
  // two lines below depends on it.
  log.Debug("hidden");
  log.Info("agent starting", {{"rooms", 3}});
  // A value is quoted when it is empty or holds a space, a quote, an equals sign or a no-break
  // space. That is why the list [a b] gets quotes and [a] does not, and why ñandú/path-1 stays
  // bare. Floats switch to an exponent earlier than in JSON: 1e6 prints as 1e+06.
  log.Warn("reload failed", {{"err", Error("open x: no such file")},
                             {"backoff", 90s},
                             {"empty", ""},
                             {"quote", "a\"b"},
                             {"eq", "a=b"},
                             {"nbsp", "a\u00a0b"},
                             {"ok", "ñandú/path-1"},
                             {"ids", std::vector<std::string>{"a", "b"}},
                             {"one", std::vector<std::string>{"a"}},
                             {"f", 1e6},
                             {"g", 123456.5},
                             {"small", 0.00001},
                             {"on", false}});
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  // m holds iterators into the matched string, so lines has to stay alive and unchanged while m is
  // read.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, prefix)) << lines[0];
  EXPECT_EQ(m[1], "INFO agent starting agent_id=x rooms=3");
  ASSERT_TRUE(std::regex_match(lines[1], m, prefix)) << lines[1];
  EXPECT_EQ(m[1],
            "WARN reload failed agent_id=x err=\"open x: no such file\" backoff=1m30s empty=\"\" "
            "quote=\"a\\\"b\" eq=\"a=b\" nbsp=\"a\\u00a0b\" ok=ñandú/path-1 ids=\"[a b]\" "
            "one=[a] f=1e+06 g=123456.5 small=1e-05 on=false");
}

TEST(Logger, DefaultAndDiscard) {
  // Use no ASSERT between replacing the default and restoring it: ASSERT returns at once and would
  // leave later tests logging to this sink.
  Logger saved = Logger::Default();
  auto sink = std::make_shared<MemoryLogSink>();
  Logger::SetDefault(Logger::Text(sink, LogLevel::Debug));
  Logger unset;  // follows the process-wide default
  EXPECT_TRUE(unset.Enabled(LogLevel::Debug));
  unset.Info("via default", {{"k", 1}});
  unset.With("agent", "a").Debug("derived");
  Logger::SetDefault(saved);
  // Logged through the same object as before, so the default must be looked up at each call and
  // not fixed when unset was built. The sink still holding two lines proves it.
  unset.Info("after restore");  // goes to standard error, not to sink

  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" INFO via default k=1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" DEBUG derived agent=a"), std::string::npos) << lines[1];

  // Deriving from a discarding logger must not switch it on, not even for errors.
  Logger discard = Logger::Discard().With("k", "v");
  EXPECT_FALSE(discard.Enabled(LogLevel::Error));
  discard.Error("nothing");
}

TEST(JSONLogger, ConcurrentRecordsStayWholeLines) {
  auto sink = std::make_shared<MemoryLogSink>();
  Logger log = Logger::JSON(sink).With("agent_id", "a");
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop goes on changing its own t while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        // The padding runs from 0 to 299 characters, so the records differ in length and an
        // interleaved write would break the JSON or the line count.
        log.Info("tick", {{"thread", t}, {"i", i}, {"pad", std::string(static_cast<size_t>(i % 300), 'p')}});
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  // Holds the next i expected from each thread. Threads may mix freely in the sink, but a gap, a
  // repeat or a swap within one thread fails the comparison below.
  std::vector<int> seen(kThreads, 0);
  for (const auto& line : lines) {
    auto j = nlohmann::json::parse(line);
    int t = j["thread"];
    EXPECT_EQ(j["i"], seen[t]++);  // per thread, records keep their order
  }
}

TEST(JSONLogger, HugeRecordThenSmallOnes) {
  auto sink = std::make_shared<MemoryLogSink>();
  Logger log = Logger::JSON(sink);
  log.Info("big", {{"blob", std::string(200000, 'b')}});
  log.Info("small");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["blob"].get<std::string>().size(), 200000u);
  // The short record must carry nothing over from the 200000-byte one written before it on the
  // same thread.
  EXPECT_EQ(splitTime(lines[1]).rest, R"("level":"INFO","msg":"small"})");
}

TEST(FileSink, AppendsAndReportsOpenErrors) {
  std::string path = ::testing::TempDir() + "log_test_file_sink.jsonl";
  // Clears what an earlier run may have left, so that both records found below come from this run.
  std::remove(path.c_str());
  // The second round opens a file that already holds a record. Truncating on open would lose
  // "n":0.
  for (int round = 0; round < 2; round++) {
    auto sink = OpenFileSink(path);
    ASSERT_TRUE(sink.has_value()) << sink.error().Message();
    Logger::JSON(*sink).Info("round", {{"n", round}});
  }
  FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  // Two short records fit well within this buffer, so a single read takes the whole file.
  char buf[4096];
  size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  std::string text(buf, n);
  EXPECT_NE(text.find("\"n\":0}\n"), std::string::npos);
  EXPECT_NE(text.find("\"n\":1}\n"), std::string::npos);
  std::remove(path.c_str());

  auto bad = OpenFileSink("/nonexistent-dir/x.jsonl");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "open /nonexistent-dir/x.jsonl: no such file or directory");
}

// A token or a provider key put in any field by mistake never reaches the line: the
// message, attributes added by With, fields, errors and lists, in both line forms.
TEST(Logger, SecretsAreRedactedInEveryField) {
  // Recognised by its shape alone, as it is never registered; key takes the other route.
  const std::string token = "syt_dGVzdC1ib3Q_aBcDeFgHiJkLmNoPqRsT_1a2B3c";
  const std::string key = "sk-proj-registered-key-0123";  // no token shape: registered
  RegisterSecret(key);
  for (bool json : {true, false}) {
    auto sink = std::make_shared<MemoryLogSink>();
    Logger base = json ? Logger::JSON(sink) : Logger::Text(sink);
    Logger log = base.With("token_by_mistake", token);
    log.Error("env var " + token + " is not set",
              {{"err", Error("POST /x?k=" + key + ": 401")},
               {"list", std::vector<std::string>{"a", token}},
               {"both", token + "," + key}});
    std::string line = onlyLine(*sink);
    EXPECT_EQ(line.find("syt_"), std::string::npos) << line;
    EXPECT_EQ(line.find(key), std::string::npos) << line;
    size_t marks = 0;
    for (size_t p = line.find("[REDACTED]"); p != std::string::npos;
         p = line.find("[REDACTED]", p + 1)) {
      ++marks;
    }
    // One mark each for the attribute, the message, err and the list, and two for both, where
    // token and key are separated by a comma: 1 + 1 + 1 + 1 + 2 = 6.
    EXPECT_EQ(marks, 6u) << line;
  }
}

TEST(RedactKnownSecrets, TokenShapesAndOrdinaryText) {
  RegisterSecret("short");  // under eight bytes: ignored
  // The prefix counts only at the start of a word: "format_code_block_rendering_option" contains
  // "mat_" with a long tail, yet must stay whole.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"syt_YWxpY2U_AbCdEfGhIjKlMnOpQrSt_0a1B2c", "[REDACTED]"},
      {"token=mct_0123456789abcdefghij end", "token=[REDACTED] end"},
      {"\"mat_0123456789abcdefghij\",\"syr_0123456789abcdefghij\"",
       "\"[REDACTED]\",\"[REDACTED]\""},
      // Too short a tail, or the prefix inside a word: ordinary text.
      {"syt_short_name", "syt_short_name"},
      {"format_code_block_rendering_option", "format_code_block_rendering_option"},
      {"a short secret stays: short", "a short secret stays: short"},
      {"", ""},
      {"syt", "syt"},
  };
  for (auto& c : cases) {
    std::string text = c.in;
    // The text is edited in place, hence the copy above, and the result tells whether anything was
    // replaced.
    EXPECT_EQ(RedactKnownSecrets(text), c.in != c.want) << c.in;
    EXPECT_EQ(text, c.want) << c.in;
  }
}

// A fleet registers one token per agent: every one of them is found, and of two registered
// secrets where one contains the other the longer one wins, whichever came first.
TEST(RedactKnownSecrets, ManySecretsAndNestedOnesInAnyOrder) {
  // The first pair is registered shorter first, the second longer first. If a shorter secret won,
  // "-and-more" would be left behind its mark.
  RegisterSecret("nested-key-0001");
  RegisterSecret("nested-key-0001-and-more");
  RegisterSecret("outer-key-0002-and-more");
  RegisterSecret("outer-key-0002");
  std::vector<std::string> fleet;
  // Some of these contain others: i = 97 gives 768143 and i = 970 gives 7681430. The loop below
  // tries both, and the second would leave a stray 0 if the shorter secret won.
  for (int i = 0; i < 2000; ++i) fleet.push_back("fleet-secret-" + std::to_string(i * 7919));
  for (const auto& s : fleet) RegisterSecret(s);
  RegisterSecret(fleet[5]);  // again: nothing changes
  std::string text = "a nested-key-0001-and-more b outer-key-0002-and-more c nested-key-0001 d";
  EXPECT_TRUE(RedactKnownSecrets(text));
  EXPECT_EQ(text, "a [REDACTED] b [REDACTED] c [REDACTED] d");
  for (size_t i = 0; i < fleet.size(); i += 97) {
    std::string line = "k=" + fleet[i] + ";";
    EXPECT_TRUE(RedactKnownSecrets(line)) << fleet[i];
    EXPECT_EQ(line, "k=[REDACTED];") << fleet[i];
  }
  // Shares only the beginning of the registered secrets, which must not be enough for a match.
  std::string clean = "fleet-secret-x is no secret";
  EXPECT_FALSE(RedactKnownSecrets(clean));
}

}  // namespace
}  // namespace core
