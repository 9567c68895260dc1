/*
 * Answers a completion request by running the claude command-line program once per call, with the
 * conversation on its standard input. NewClaudeCodeComplete settles the configuration into a
 * Setup, which the returned function copies and later calls only read. runCall then builds
 * arguments, environment and working directory, starts the program in its own process group and
 * bounds it by a time limit. In json mode the whole output is captured and parsed at the end; in
 * stream mode each line is turned into an event for the caller's StreamFunc and the last result
 * line is kept. Both modes end in readResult and answerFrom when a result document arrived, and
 * have their own fallbacks when none did.
 */
#include "shell/llm/claude_code.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/secret_env.h"
#include "core/subprocess.h"

namespace shell::llm {

namespace {

using pkg::llm::CompletionRequest;
using pkg::llm::CompletionResponse;
using pkg::llm::StreamEvent;

// Applies when the configured timeout is zero or negative.
constexpr auto kDefaultTimeout = std::chrono::minutes(5);
// 1 MiB (1,048,576 bytes), the bound given to ReadLine for one line in stream mode.
constexpr size_t kMaxStreamLine = 1 << 20;
// 16 MiB (16,777,216 bytes). Captured standard output beyond it makes the call fail instead of
// returning a shortened answer.
constexpr size_t kMaxOutput = 16 << 20;  // json mode

// The result document (json mode, or a result line in stream mode).
struct ResultRecord {
  std::string type, subtype, result;
  bool isError = false;
  int numTurns = 0;
  double totalCost = 0;
  int inputTokens = 0, outputTokens = 0;
  std::vector<std::string> texts;  // text entries of "content"
};

// Lenient lookup: a missing member and one that is not a string both give "", so callers cannot
// tell them from an empty value.
std::string str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
// Goes through double so that 12 and 12.0 both read as 12; a fraction is dropped. Missing or
// non-numeric gives 0.
int integer(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? static_cast<int>(it->get<double>()) : 0;
}

// Does not fail on odd members: each is taken only when its type fits, so a change in one field of
// the program's output leaves the others usable.
ResultRecord readResult(const nlohmann::json& j) {
  ResultRecord r;
  r.type = str(j, "type");
  r.subtype = str(j, "subtype");
  r.result = str(j, "result");
  if (auto it = j.find("is_error"); it != j.end() && it->is_boolean()) r.isError = it->get<bool>();
  r.numTurns = integer(j, "num_turns");
  if (auto it = j.find("total_cost_usd"); it != j.end() && it->is_number()) {
    r.totalCost = it->get<double>();
  }
  if (auto u = j.find("usage"); u != j.end() && u->is_object()) {
    r.inputTokens = integer(*u, "input_tokens");
    r.outputTokens = integer(*u, "output_tokens");
  }
  if (auto c = j.find("content"); c != j.end() && c->is_array()) {
    for (const auto& item : *c) {
      // Empty texts are left out, so they add no blank lines when answerFrom joins the entries.
      if (item.is_object() && str(item, "type") == "text" && !str(item, "text").empty()) {
        r.texts.push_back(str(item, "text"));
      }
    }
  }
  return r;
}

// Shortens to at most 100 bytes, the dots included. Only longer strings are touched: 100 bytes
// stay whole, 101 become up to 97 plus "...".
std::string cut(const std::string& s) {
  if (s.size() <= 100) return s;
  // If byte 97 continues a UTF-8 character, the cut moves back to that character's first byte.
  // With a three-byte character starting at 96, n goes from 97 to 96 and the character is dropped
  // whole.
  size_t n = 97;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n) + "...";
}

// A string is shown without its JSON quotes; other values appear as JSON.
std::string defaultText(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

int64_t claudeMillisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

// For the log line only. The program receives the argument vector itself, so nothing is quoted
// here.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out;
}

// The launcher's environment without its secrets. The program runs a model with shell and
// file tools: it must not see the API keys, Matrix tokens, pickle and recovery keys of any
// agent (every variable a loaded configuration names in an *_env key), nor the management
// API's key; nor bill a key the operator gave the launcher for other purposes.
std::vector<std::string> childEnvironment() {
  // Collected anew for each child, together with the fixed list from kHiddenFromClaudeCode.
  std::set<std::string> hidden = config::LoadedSecretEnvNames();
  hidden.insert(std::begin(kHiddenFromClaudeCode), std::end(kHiddenFromClaudeCode));
  std::vector<std::string> env;
  for (auto& e : core::CurrentEnvironment()) {
    // Compares the whole name before the first '=', so "PATH=/bin" is looked up as "PATH". An
    // entry without '=' is compared as it is, since substr then takes all of it.
    if (hidden.contains(e.substr(0, e.find('=')))) continue;
    env.push_back(std::move(e));
  }
  return env;
}

// A private directory for one call, removed with everything in it when the call ends.
class CallDir {
 public:
  // On failure path_ stays empty, which callers must check and which tells the destructor to
  // remove nothing.
  CallDir() {
    std::error_code ec;
    std::string tmpl = (std::filesystem::temp_directory_path(ec) / "claude-agent-XXXXXX").string();
    if (!ec && ::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;  // mkdtemp makes it 0700
  }
  ~CallDir() {
    // The error_code form keeps remove_all from throwing on file system errors, which in a
    // destructor would end the process.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  // The object owns this directory. Do not copy it: the first copy destroyed would delete the
  // directory under the other.
  std::string path_;
};

// All that a call needs from the configuration, settled when the function is created.
struct Setup {
  std::string binary;
  // Greater than zero: NewClaudeCodeComplete replaces other values by the default.
  core::Duration timeout;
  std::string workDir;  // configured; empty: a fresh one per call
  config::ClaudeCodeCfg cfg;
  core::Logger log;
};

// Turns a result document into the response. An is_error document fails the call whatever the exit
// status. A document without it is used even if the program ended badly, and FinishReason "error"
// then marks it.
core::Result<CompletionResponse> answerFrom(const Setup& s, const ResultRecord& r, bool childFailed,
                                            std::chrono::steady_clock::time_point start) {
  if (r.isError) return core::Fail(fmt::format("claude-code error: {}", r.result));
  CompletionResponse out;
  out.Content = r.result;
  if (out.Content.empty()) {
    // Fallback for an empty "result": the text entries are joined by line breaks, so "a" and "b"
    // become two lines.
    for (size_t i = 0; i < r.texts.size(); ++i) out.Content += (i ? "\n" : "") + r.texts[i];
  }
  out.Usage = {r.inputTokens, r.outputTokens, r.inputTokens + r.outputTokens};
  out.FinishReason = childFailed ? "error" : "stop";
  s.log.Info("claude_code_response", {{"content_len", out.Content.size()},
                                      {"input_tokens", r.inputTokens},
                                      {"output_tokens", r.outputTokens},
                                      {"num_turns", r.numTurns},
                                      {"cost_usd", r.totalCost},
                                      {"elapsed_ms", claudeMillisSince(start)}});
  return out;
}

// Strips blanks, tabs and line ends from both ends: " a b" plus a newline has b = 1 and e = 3,
// giving the three characters "a b". Input of only such characters gives "".
std::string claudeTrimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Runs the program once, from start to reaped exit. Local objects are declared in the order their
// cleanup depends on, as destruction runs backwards: callback, process, directory, context.
core::Result<CompletionResponse> runCall(const Setup& s, const core::Context& parent,
                                         const CompletionRequest& req) {
  // The caller's context still applies; whichever of it and the time limit ends first stops the
  // call.
  auto [ctx, cancel] = core::WithTimeout(parent, s.timeout);
  // Cancels the derived context on every return path, early errors included.
  struct Cancel {
    core::CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  // Needs both the setting and a callback; with either missing, the call runs in json mode.
  const bool stream = s.cfg.streaming && static_cast<bool>(req.StreamFunc);
  auto args = BuildClaudeArgs(s.cfg, req.SystemPrompt, stream);
  std::string prompt = FlattenMessages(req.Messages);

  // Built in place and declared before the process, so the directory is removed only after the
  // process object is gone.
  std::optional<CallDir> fresh;
  std::string dir = s.workDir;
  if (dir.empty()) {
    fresh.emplace();
    dir = fresh->Path();
    if (dir.empty()) s.log.Error("claude-code: failed to create temp working dir", {{"err", "mkdtemp failed"}});
  }
  s.log.Debug("claude_code_exec", {{"binary", s.binary},
                                   {"args", joined(args)},
                                   {"prompt_len", prompt.size()},
                                   {"working_dir", dir},
                                   {"streaming", s.cfg.streaming}});

  core::SubprocessOptions o;
  o.argv.push_back(s.binary);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = childEnvironment();
  o.dir = dir;
  // On standard input the conversation is not bound by the system's limit on argument length,
  // which a long history could exceed.
  o.stdin_mode = core::StdinMode::Text;
  o.stdin_text = std::move(prompt);
  // Streaming reads the pipe while the program runs; json mode needs the output only after it has
  // ended.
  o.stdout_mode = stream ? core::OutputMode::Pipe : core::OutputMode::Capture;
  o.stderr_mode = core::OutputMode::Capture;
  o.capture_limit = kMaxOutput;
  // The model's tools start processes of their own. In a group of their own they can be killed
  // with the program, without touching the launcher.
  o.group = core::ProcessGroup::NewGroup;
  o.kill_grace = core::Duration::zero();  // the group gets SIGKILL at once
  o.kill_group_on_exit = true;             // stray grandchildren die with the program
  o.wait_delay = std::chrono::milliseconds(500);
  const auto start = std::chrono::steady_clock::now();
  auto child = core::Subprocess::Start(std::move(o));
  if (!child) {
    // The two modes word their start failure differently, so the text tells which one ran.
    if (stream) return core::Wrap("claude-code: start", child.error());
    return core::Fail(fmt::format("claude-code process failed: {}", child.error().Message()));
  }
  core::Subprocess& proc = **child;
  // Stops the program when the context ends. The callback refers to proc and s, so it must not
  // outlive them: it is declared after child and released once Wait has returned.
  auto onEnd = ctx.OnCancel([&s, &proc] {
    s.log.Info("killing claude-code process group", {{"pgid", proc.Pgid()}});
    (void)proc.Kill(SIGKILL);
  });

  // Why the call did not end cleanly: the time limit or cancellation, else the exit status.
  auto exitError = [&ctx](const core::Result<core::ExitStatus>& st) -> std::optional<std::string> {
    if (!st) return st.error().Message();
    // Asked before the exit status, because a program killed on timeout also has a failing status;
    // the caller should read of the time limit and not of the signal.
    if (auto err = ctx.Err()) return err->Message();
    if (!st->Success()) return st->Describe();
    return std::nullopt;
  };

  if (!stream) {
    // Waits on the background context on purpose: cancellation reaches the program through the
    // kill above, and waiting on ctx could return before the program has ended and been collected.
    auto st = proc.Wait(core::Context::Background());
    onEnd.Release();
    core::CapturedOutput captured = proc.TakeStdout();
    std::string out = std::move(captured.text);
    std::string err = proc.TakeStderr().text;
    std::optional<std::string> exitErr = exitError(st);
    s.log.Debug("claude_code_done", {{"elapsed_ms", claudeMillisSince(start)},
                                     {"stdout_len", out.size()},
                                     {"stderr_len", err.size()},
                                     {"exit_err", exitErr.value_or("")}});
    // A cut answer is no answer: it must not reach the room as if it were whole.
    if (captured.truncated) {
      return core::Fail(fmt::format("claude-code: output over the limit of {} bytes", kMaxOutput));
    }
    // A bad exit is fatal only when nothing was printed; otherwise the output is still examined.
    // The message prefers the program's own error text to the exit status.
    if (exitErr && out.empty()) {
      return core::Fail(fmt::format("claude-code process failed: {}", err.empty() ? *exitErr : claudeTrimmed(err)));
    }
    nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
    // Valid JSON that is not an object, such as an array, is handled like plain text: the trimmed
    // output becomes the answer, without token counts.
    if (doc.is_discarded() || !doc.is_object()) {
      s.log.Warn("claude_code_json_parse_failed",
                 {{"err", "output is not a JSON document"}, {"stdout_len", out.size()}});
      CompletionResponse resp;
      resp.Content = claudeTrimmed(out);
      resp.FinishReason = "stop";
      return resp;
    }
    return answerFrom(s, readResult(doc), exitErr.has_value(), start);
  }

  // Reading ends with the call's time limit too: a grandchild out of the program's group can
  // hold the pipe open long after the program itself has exited.
  std::optional<ResultRecord> kept;
  // Ends in one of three ways: the context is done, a read fails, or the output is at its end.
  while (true) {
    auto line = proc.ReadLine(ctx, core::Subprocess::Stream::Stdout, kMaxStreamLine);
    if (!line) {
      // Checked first so that a timeout or cancellation is not logged as a read error; exitError
      // reports it later.
      if (ctx.IsDone()) break;
      s.log.Warn("stream_scanner_error", {{"err", line.error()}});
      // Keep the pipe drained so the program is not blocked writing while it finishes.
      while (true) {
        // What is read here is thrown away. The inner loop stops at the end of output, on an error
        // or with the context.
        auto more = proc.ReadSome(ctx, core::Subprocess::Stream::Stdout);
        if (!more || !more->has_value()) break;
      }
      break;
    }
    // A successful read without a value means end of output, unlike an empty line, which is
    // skipped below.
    if (!line->has_value()) break;
    const std::string& text = **line;
    if (claudeTrimmed(text).empty()) continue;
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    // A line that is not a JSON object is skipped and the reading goes on, so stray output does
    // not end the call.
    if (doc.is_discarded() || !doc.is_object()) {
      s.log.Debug("stream_line_parse_error",
                  {{"err", "line is not a JSON object"}, {"line_len", text.size()}});
      continue;
    }
    auto ev = ParseStreamLine(text);
    // Runs on this thread between two reads, so a slow callback delays reading and can in turn
    // hold up the program's writes.
    if (ev) req.StreamFunc(*ev);
    // A later result line replaces an earlier one. The response is built from it only after the
    // program has ended.
    if (str(doc, "type") == "result") kept = readResult(doc);
  }
  auto st = proc.Wait(core::Context::Background());
  onEnd.Release();
  std::string err = proc.TakeStderr().text;
  std::optional<std::string> exitErr = exitError(st);
  s.log.Debug("claude_code_stream_done", {{"elapsed_ms", claudeMillisSince(start)},
                                          {"stderr_len", err.size()},
                                          {"exit_err", exitErr.value_or("")}});
  // A result that arrived counts even when the program then failed or was killed; answerFrom marks
  // that in FinishReason.
  if (kept) return answerFrom(s, *kept, exitErr.has_value(), start);
  // A clean exit without a result line gives an empty answer and no error.
  if (!exitErr) {
    CompletionResponse resp;
    resp.FinishReason = "stop";
    return resp;
  }
  return core::Fail(fmt::format("claude-code stream process failed: {}", err.empty() ? *exitErr : claudeTrimmed(err)));
}

}  // namespace

// Each list entry and each value becomes an argument of its own, so spaces in them need no
// quoting. Empty settings are left out, which leaves the program's own defaults in force.
std::vector<std::string> BuildClaudeArgs(const config::ClaudeCodeCfg& cfg,
                                         const std::string& systemPrompt, bool stream) {
  std::vector<std::string> a = {"--print", "--output-format", stream ? "stream-json" : "json"};
  // With --print, the program accepts stream-json only together with --verbose.
  if (stream) a.push_back("--verbose");
  if (!systemPrompt.empty()) {
    a.push_back("--system-prompt");
    a.push_back(systemPrompt);
  }
  if (!cfg.mcp_config_path.empty()) {
    a.push_back("--mcp-config");
    a.push_back(cfg.mcp_config_path);
  }
  // disable_tools counts only while allowed_tools is empty. One allowed tool is enough to take the
  // other branch, which is also the only one that passes disallowed_tools.
  if (cfg.disable_tools && cfg.allowed_tools.empty()) {
    a.push_back("--tools");
    a.push_back("");
  } else {
    if (!cfg.allowed_tools.empty()) {
      a.push_back("--allowedTools");
      a.insert(a.end(), cfg.allowed_tools.begin(), cfg.allowed_tools.end());
    }
    if (!cfg.disallowed_tools.empty()) {
      a.push_back("--disallowedTools");
      a.insert(a.end(), cfg.disallowed_tools.begin(), cfg.disallowed_tools.end());
    }
  }
  // Pointers into cfg, so no strings are copied; they are used only within this function.
  const std::pair<const char*, const std::string*> pairs[] = {
      {"--permission-mode", &cfg.permission_mode},
      {"--model", &cfg.model},
      {"--fallback-model", &cfg.fallback_model},
      {"--session-id", &cfg.session_id}};
  for (const auto& [flag, value] : pairs) {
    if (value->empty()) continue;
    a.push_back(flag);
    a.push_back(*value);
  }
  // The flag is repeated for each directory.
  for (const auto& d : cfg.add_dirs) {
    a.push_back("--add-dir");
    a.push_back(d);
  }
  return a;
}

// Renders the history as one labelled text, each message followed by a blank line: user "hi" and
// assistant "yo" give "User: hi" and "Assistant: yo". Messages of other roles, system ones
// included, are left out; the system prompt goes through BuildClaudeArgs. Only Content is used, so
// an assistant's tool calls do not appear.
std::string FlattenMessages(const std::vector<pkg::llm::Message>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (m.Role == pkg::llm::RoleUser) {
      out += "User: " + m.Content + "\n\n";
    } else if (m.Role == pkg::llm::RoleAssistant) {
      out += "Assistant: " + m.Content + "\n\n";
    } else if (m.Role == pkg::llm::RoleTool) {
      out += "Tool result: " + m.Content + "\n\n";
    }
  }
  return out;
}

// Makes a short label for a tool call. An object is reduced to its most telling member, "command"
// before "file_path": {"command":"ls -l","timeout":5} gives "ls -l". Other objects and values are
// shown as JSON, cut to length. Empty, invalid and null input give "".
std::string TruncateToolInput(const std::string& inputJSON) {
  if (inputJSON.empty()) return "";
  nlohmann::json v = nlohmann::json::parse(inputJSON, nullptr, false);
  if (v.is_discarded() || v.is_null()) return "";
  if (v.is_string()) return cut(v.get<std::string>());
  if (v.is_object()) {
    if (v.contains("command")) return cut(defaultText(v["command"]));
    if (v.contains("file_path")) return cut(defaultText(v["file_path"]));
  }
  return cut(v.dump());
}

// Gives one event per line, or nothing when the line is not a JSON object. Missing members leave
// their event fields empty.
std::optional<StreamEvent> ParseStreamLine(const std::string& line) {
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  StreamEvent ev;
  const std::string type = str(j, "type");
  if (type == "result") {
    ev.Kind = pkg::llm::StreamEventResult;
    ev.Content = str(j, "result");
    if (auto it = j.find("is_error"); it != j.end() && it->is_boolean()) ev.IsError = it->get<bool>();
  } else if (type == "system") {
    ev.Kind = pkg::llm::StreamEventInit;
  } else if (type == "assistant") {
    // Stands unless a block below changes it, so a message without a known block yields a text
    // event with no content.
    ev.Kind = pkg::llm::StreamEventText;
    auto msg = j.find("message");
    if (msg != j.end() && msg->is_object()) {
      auto content = msg->find("content");
      if (content != msg->end() && content->is_array()) {
        // The first block of a known type decides the event and ends the loop; other types are
        // passed over. With text first and tool_use second, the event carries the text alone.
        for (const auto& b : *content) {
          if (!b.is_object()) continue;
          const std::string bt = str(b, "type");
          if (bt == "tool_use") {
            ev.Kind = pkg::llm::StreamEventToolUse;
            ev.ToolName = str(b, "name");
            auto in = b.find("input");
            ev.ToolInput = in == b.end() ? "" : TruncateToolInput(in->dump());
            break;
          }
          if (bt == "tool_result") {
            ev.Kind = pkg::llm::StreamEventToolResult;
            break;
          }
          if (bt == "text") {
            ev.Content = str(b, "text");
            break;
          }
        }
      }
    }
  } else {
    // A line of another type becomes a text event whose content is the name of that type.
    ev.Kind = pkg::llm::StreamEventText;
    ev.Content = type;
  }
  return ev;
}

// Prepares what does not change between calls. Problems met here are logged and do not stop the
// function from being returned.
pkg::llm::CompleteFunc NewClaudeCodeComplete(const config::ClaudeCodeCfg& cfg, core::Logger log) {
  Setup s;
  s.cfg = cfg;
  s.log = log;
  s.timeout = cfg.timeout > core::Duration::zero() ? cfg.timeout : core::Duration(kDefaultTimeout);
  s.binary = cfg.binary.empty() ? "claude" : cfg.binary;
  // A relative path is the launcher's: each call runs in a directory of its own, where it
  // would name nothing. A bare name is looked up on the search path at each call.
  if (s.binary.find('/') != std::string::npos && !std::filesystem::path(s.binary).is_absolute()) {
    std::error_code ec;
    // Resolved against the current directory at creation: "./bin/claude" under /srv becomes
    // "/srv/bin/claude". If that fails, the configured path stays as it is.
    auto abs = std::filesystem::absolute(s.binary, ec);
    if (!ec) s.binary = abs.lexically_normal().string();
  }
  if (!cfg.working_dir.empty()) {
    s.workDir = cfg.working_dir;
    std::error_code ec;
    // Created once, here. Unlike a temporary directory it is shared by all calls and kept
    // afterwards.
    std::filesystem::create_directories(cfg.working_dir, ec);
    if (ec) {
      log.Error("claude-code: failed to create working dir", {{"dir", cfg.working_dir}, {"err", ec.message()}});
    }
  } else {
    std::error_code ec;
    log.Warn("claude-code working_dir is empty, using temporary directory",
             {{"dir", (std::filesystem::temp_directory_path(ec) / "claude-agent-*").string()}});
  }
  // Captures Setup by value, because the function outlives the cfg reference it was built from.
  return [s](const core::Context& ctx, const CompletionRequest& req) {
    return runCall(s, ctx, req);
  };
}

}  // namespace shell::llm
