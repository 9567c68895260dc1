/*
 * Turns a completion request into one HTTP POST and its JSON reply into a CompletionResponse.
 * NewAnthropicComplete fixes the URL once and returns a closure; each call reads the key, builds a
 * tool name map, sends the output of requestBody and hands a 200 reply to fromAnthropicResponse.
 * The same map serves both directions: names go out in wire form and come back as the real ones,
 * so it must be built from the request's own tools. Nothing is kept between calls, and failures
 * come back as error results whose text has had the key removed wherever it quotes the reply.
 */
#include "shell/llm/anthropic_complete.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/http.h"
#include "pkg/llm/schema_json.h"
#include "pkg/llm/tool_names.h"
#include "shell/llm/redact.h"

namespace shell::llm {

namespace {

using json = nlohmann::ordered_json;
using pkg::llm::CompletionRequest;
using pkg::llm::CompletionResponse;
using pkg::llm::ToolNameMap;

// Value of the "provider" field in the log entries below, so that entries of several providers can
// be told apart.
constexpr char kProvider[] = "anthropic";

// Content block; every key but type is left out when empty. A tool_use block always carries
// input: the API refuses a tool_use without it, and calls without arguments are common.
json toolUseBlock(const pkg::llm::ToolCall& call, const ToolNameMap& names) {
  // ordered_json keeps insertion order, so "type" is written first.
  json block = json::object();
  block["type"] = "tool_use";
  if (!call.ID.empty()) block["id"] = call.ID;
  if (!call.Name.empty()) block["name"] = names.Wire(call.Name);
  // Parsed without exceptions: empty or malformed Arguments give a discarded value, which is not
  // an object. So "", "oops" and "[1]" are all sent as {}, and only a real object goes through
  // unchanged.
  json input = json::parse(call.Arguments, nullptr, false);
  block["input"] = input.is_object() ? std::move(input) : json::object();
  return block;
}

// Picks one of three shapes. An assistant turn with calls becomes an array of blocks, a tool
// result becomes a user message holding one tool_result block, and the rest keep their role with
// the content as a plain string.
json toAnthropicMessage(const pkg::llm::Message& m, const ToolNameMap& names) {
  json out = json::object();
  if (m.Role == pkg::llm::RoleAssistant && !m.ToolCalls.empty()) {
    out["role"] = pkg::llm::RoleAssistant;
    json content = json::array();
    // The text goes before the calls, and an empty text is left out because the API refuses empty
    // text blocks.
    if (!m.Content.empty()) content.push_back(json{{"type", "text"}, {"text", m.Content}});
    for (const auto& c : m.ToolCalls) content.push_back(toolUseBlock(c, names));
    out["content"] = std::move(content);
    return out;
  }
  if (m.Role == pkg::llm::RoleTool) {
    // The Messages API has no tool role: results are sent by the user side and tied to their call
    // by tool_use_id.
    out["role"] = pkg::llm::RoleUser;
    json block = json::object();
    block["type"] = "tool_result";
    if (!m.ToolCallID.empty()) block["tool_use_id"] = m.ToolCallID;
    if (!m.Content.empty()) block["content"] = m.Content;
    // Must be an array even for one block, since requestBody appends the blocks of following
    // results to it.
    out["content"] = json::array({std::move(block)});
    return out;
  }
  out["role"] = m.Role;
  out["content"] = m.Content;
  return out;
}

// Builds the JSON body. Messages are converted one at a time, so the only state across them is
// whether the last one pushed holds tool results.
std::string requestBody(const CompletionRequest& req, const ToolNameMap& names) {
  json body = json::object();
  body["model"] = req.Model;
  // The API refuses a request without a positive max_tokens: 0 means our default.
  body["max_tokens"] = req.MaxTokens > 0 ? req.MaxTokens : kAnthropicDefaultMaxTokens;
  if (!req.SystemPrompt.empty()) body["system"] = req.SystemPrompt;
  json messages = json::array();
  // True only after a push, so messages.back() exists whenever the merge below runs.
  bool lastHoldsToolResults = false;
  for (const auto& m : req.Messages) {
    // Skipped before the flag is touched, so a system message between two tool results does not
    // keep them from being merged.
    if (m.Role == pkg::llm::RoleSystem) continue;  // the system prompt travels in "system"
    json converted = toAnthropicMessage(m, names);
    const bool toolResult = m.Role == pkg::llm::RoleTool;
    // Every result of one assistant turn's calls must come in the one user message that
    // follows it: the API refuses a turn whose results are spread over several.
    if (toolResult && lastHoldsToolResults) {
      // For an assistant turn with calls A and B followed by two tool messages, the first result
      // is pushed as a user message and the second adds its block there: two messages go out, not
      // three.
      for (auto& block : converted["content"]) messages.back()["content"].push_back(std::move(block));
      continue;
    }
    messages.push_back(std::move(converted));
    // A user or assistant message clears the flag, so results of a later turn start a message of
    // their own.
    lastHoldsToolResults = toolResult;
  }
  body["messages"] = std::move(messages);
  if (!req.Tools.empty()) {
    json tools = json::array();
    for (const auto& t : req.Tools) {
      json tool = json::object();
      // Must be the same wire form that toolUseBlock gives to earlier calls in the history, hence
      // the shared map.
      tool["name"] = names.Wire(t.Name);
      tool["description"] = t.Description;
      tool["input_schema"] = json(pkg::llm::InputSchemaObject(t));
      tools.push_back(std::move(tool));
    }
    body["tools"] = std::move(tools);
  }
  // Compact output. Invalid UTF-8, for instance from a tool's raw output, is replaced by U+FFFD;
  // the default handler would throw here instead.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Reads a token count leniently: missing, non-numeric, negative or too large gives 0, so odd usage
// data does not cost the caller the answer.
int count(const json& usage, const char* key) {
  if (!usage.is_object()) return 0;
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  // Checked before the cast, because converting a double outside int's range is undefined. Written
  // negated so that NaN fails too. 12.7 becomes 12, 3e9 becomes 0.
  if (!(v >= 0 && v <= double(std::numeric_limits<int>::max()))) return 0;
  return int(v);
}

// Checks the member types as a strict decoder would; the first mismatch is the error.
core::Result<CompletionResponse> fromAnthropicResponse(const json& doc, const ToolNameMap& names) {
  if (!doc.is_object()) return core::Fail("expected a JSON object");
  CompletionResponse out;
  // Absent and null leave dst as it was; any other non-string fails with its place, such as
  // "content[1].id: expected a string".
  auto text = [](const json& obj, const char* key, std::string& dst,
                 const std::string& path) -> core::Status {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return core::Ok();
    if (!it->is_string()) return core::Fail(fmt::format("{}.{}: expected a string", path, key));
    dst = it->get<std::string>();
    return core::Ok();
  };
  if (auto it = doc.find("content"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return core::Fail("content: expected an array");
    // Text blocks are joined with no separator and calls keep their order. Blocks of other types
    // are passed over, but they too must be objects whose type, if given, is a string.
    for (size_t i = 0; i < it->size(); ++i) {
      const json& b = (*it)[i];
      const std::string path = fmt::format("content[{}]", i);
      if (!b.is_object()) return core::Fail(path + ": expected an object");
      std::string type;
      if (auto st = text(b, "type", type, path); !st) return core::Fail(st.error());
      if (type == "text") {
        std::string t;
        if (auto st = text(b, "text", t, path); !st) return core::Fail(st.error());
        out.Content += t;
      } else if (type == "tool_use") {
        pkg::llm::ToolCall call;
        if (auto st = text(b, "id", call.ID, path); !st) return core::Fail(st.error());
        if (auto st = text(b, "name", call.Name, path); !st) return core::Fail(st.error());
        // Undoes the wire form, so the caller finds the tool under the name it put in the request.
        call.Name = names.Real(call.Name);
        auto input = b.find("input");
        // Arguments is JSON text, so a call without input gets "{}" and not an empty string.
        call.Arguments = (input == b.end() || input->is_null()) ? "{}" : input->dump();
        out.ToolCalls.push_back(std::move(call));
      }
    }
  }
  // Passed on in the API's own words, for example "end_turn" or "tool_use".
  if (auto st = text(doc, "stop_reason", out.FinishReason, "response"); !st) {
    return core::Fail(st.error());
  }
  if (auto usage = doc.find("usage"); usage != doc.end()) {
    out.Usage.InputTokens = count(*usage, "input_tokens");
    out.Usage.OutputTokens = count(*usage, "output_tokens");
    out.Usage.TotalTokens = out.Usage.InputTokens + out.Usage.OutputTokens;
  }
  return out;
}

// Uses the steady clock, so setting the system time does not distort a duration.
int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Appends the endpoint after dropping trailing slashes: a base ending in "/v1//" gives
// "/v1/messages".
std::string messagesURL(std::string base) {
  if (base.empty()) base = kAnthropicDefaultBaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/messages";
}

}  // namespace

pkg::llm::CompleteFunc NewAnthropicComplete(std::string apiKeyEnv, std::string baseURL,
                                            core::Logger log) {
  const std::string url = messagesURL(std::move(baseURL));
  return [apiKeyEnv = std::move(apiKeyEnv), url, log](
             const core::Context& ctx,
             const CompletionRequest& req) -> core::Result<CompletionResponse> {
    // Without a variable name the environment is not asked at all; the empty key then fails the
    // call like an unset variable.
    const std::string key = apiKeyEnv.empty() ? std::string() : core::GetEnv(apiKeyEnv);
    if (key.empty()) return core::Fail(fmt::format("env var {} is not set", apiKeyEnv));

    // Sizes only, no message text. The count is taken before system messages are dropped and tool
    // results merged, so it can exceed what is sent.
    log.Info("llm_request", {{"provider", kProvider},
                             {"model", req.Model},
                             {"messages", req.Messages.size()},
                             {"tools", req.Tools.size()}});
    const ToolNameMap names = ToolNameMap::For(req.Tools);

    core::HttpRequest http;
    http.method = "POST";
    http.url = url;
    http.headers = {{"x-api-key", key},
                    {"anthropic-version", kAnthropicVersion},
                    {"content-type", "application/json"}};
    http.body = requestBody(req, names);

    const auto start = std::chrono::steady_clock::now();
    auto res = core::HttpClient::Shared().Do(ctx, http);
    // No HTTP status was obtained; the cause is logged and returned with a prefix.
    if (!res) {
      log.Error("llm_error",
                {{"provider", kProvider}, {"duration_ms", millisSince(start)}, {"err", res.error()}});
      return core::Wrap("anthropic request", res.error());
    }
    // Anything but 200 is an error, other 2xx codes included. The log gets the status alone, while
    // the body goes into the returned error.
    if (res->status != 200) {
      log.Error("llm_error", {{"provider", kProvider},
                              {"duration_ms", millisSince(start)},
                              {"status", res->status}});
      // The API's own error document, with the key removed should it be echoed.
      return core::Fail(fmt::format("anthropic error {}: {}", res->status,
                                    RedactSecret(res->body, key)));
    }

    // Parsing without exceptions marks bad input as discarded, which the next statement turns into
    // an ordinary error.
    json doc = json::parse(res->body, nullptr, false);
    core::Result<CompletionResponse> out =
        doc.is_discarded() ? core::Fail("not valid JSON") : fromAnthropicResponse(doc, names);
    if (!out) {
      // Redacted once, before the text goes both to the log and to the caller.
      core::Error err(RedactSecret(out.error().Message(), key));
      log.Error("llm_error",
                {{"provider", kProvider}, {"duration_ms", millisSince(start)}, {"err", err}});
      return core::Wrap("unmarshal response", err);
    }
    log.Info("llm_response", {{"provider", kProvider},
                              {"model", req.Model},
                              {"duration_ms", millisSince(start)},
                              {"tokens_used", out->Usage.TotalTokens},
                              {"input_tokens", out->Usage.InputTokens},
                              {"output_tokens", out->Usage.OutputTokens},
                              {"tool_calls", out->ToolCalls.size()},
                              {"finish_reason", out->FinishReason}});
    return out;
  };
}

}  // namespace shell::llm
