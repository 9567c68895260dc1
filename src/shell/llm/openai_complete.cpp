/*
 * Turns a completion request into a chat-completions POST and the JSON answer back into a
 * CompletionResponse. The closure made by NewOpenAIComplete drives a call: it picks the key,
 * builds a name map from the request's tools, serialises the body, sends it, checks the status,
 * parses the answer and reads the first choice. The same name map serves both directions, so a
 * tool call comes back under the name the caller used. ResponseReader keeps the first type
 * mismatch while reading goes on, so the closure has to check it before returning a result.
 * Nothing is carried over from one call to the next.
 */
#include "shell/llm/openai_complete.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/http.h"
#include "core/json_read.h"
#include "pkg/llm/schema_json.h"
#include "pkg/llm/tool_names.h"

namespace shell::llm {

namespace {

using json = nlohmann::ordered_json;
using pkg::llm::CompletionRequest;
using pkg::llm::CompletionResponse;

// How much of an error answer's body goes into the error text.
constexpr size_t kBodyExcerptBytes = 512;

// Strips only space, tab, CR and LF. A body made of nothing else becomes empty, which callers test
// to leave the excerpt out of the error text.
std::string openaiTrimmed(std::string_view s) {
  const auto notSpace = [](char c) { return c != ' ' && c != '\n' && c != '\r' && c != '\t'; };
  while (!s.empty() && !notSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && !notSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The start of a body for an error text, cut on a UTF-8 character boundary. Servers
// sometimes echo the key they refused, so the key never reaches the text.
std::string bodyExcerpt(std::string_view body, const std::string& apiKey) {
  std::string text = openaiTrimmed(body);
  if (text.size() > kBodyExcerptBytes) {
    // UTF-8 continuation bytes have the form 10xxxxxx. If a three-byte character starts at byte
    // 511, text[512] is its second byte, so cut steps back to 511 and the whole character is
    // dropped instead of being split.
    size_t cut = kBodyExcerptBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  if (apiKey.size() >= 4) {
    for (size_t pos = text.find(apiKey); pos != std::string::npos;
         pos = text.find(apiKey, pos)) {
      text.replace(pos, apiKey.size(), "[REDACTED]");
    }
  }
  return text;
}

// Roles the API knows for input messages stay; everything else is a user turn.
std::string openAIRole(const std::string& role) {
  if (role == pkg::llm::RoleTool || role == pkg::llm::RoleSystem ||
      role == pkg::llm::RoleAssistant) {
    return role;
  }
  return pkg::llm::RoleUser;
}

// Content is written even when empty, for example on an assistant turn that only calls tools. The
// role tested below is the mapped one, so tool calls attached to any other role are not sent.
json toOpenAIMessage(const pkg::llm::Message& m, const pkg::llm::ToolNameMap& names) {
  json out = json::object();
  const std::string role = openAIRole(m.Role);
  out["role"] = role;
  out["content"] = m.Content;
  if (!m.ToolCallID.empty()) out["tool_call_id"] = m.ToolCallID;
  if (role == pkg::llm::RoleAssistant && !m.ToolCalls.empty()) {
    json calls = json::array();
    for (const auto& c : m.ToolCalls) {
      // Arguments go out as a JSON string holding JSON text, not as a nested object. The name has
      // to pass through the same map as the tool list, or the history would mention tools the
      // request does not declare.
      calls.push_back(json{{"id", c.ID},
                           {"type", "function"},
                           {"function", json{{"name", names.Wire(c.Name)}, {"arguments", c.Arguments}}}});
    }
    out["tool_calls"] = std::move(calls);
  }
  return out;
}

json toOpenAITools(const std::vector<pkg::llm::ToolSpec>& tools,
                   const pkg::llm::ToolNameMap& names) {
  json out = json::array();
  for (const auto& t : tools) {
    json function = json::object();
    function["name"] = names.Wire(t.Name);
    function["description"] = t.Description;
    // Converted to the ordered json type used in this file, so the schema can be nested in the
    // request body.
    function["parameters"] = json(pkg::llm::InputSchemaObject(t));
    out.push_back(json{{"type", "function"}, {"function", std::move(function)}});
  }
  return out;
}

// The API takes temperature as a 32-bit float; written with the shortest digits that
// read back as that float, so 0.7 goes out as 0.7 and not 0.699999988079071.
double asFloat32(double v) {
  return std::stod(fmt::format("{}", static_cast<float>(v)));
}

std::string openaiRequestBody(const CompletionRequest& req, const pkg::llm::ToolNameMap& names) {
  json body = json::object();
  body["model"] = req.Model;
  json messages = json::array();
  // The system prompt has no field of its own in this API; it travels as the first message, ahead
  // of the conversation.
  if (!req.SystemPrompt.empty()) {
    messages.push_back(json{{"role", pkg::llm::RoleSystem}, {"content", req.SystemPrompt}});
  }
  for (const auto& m : req.Messages) messages.push_back(toOpenAIMessage(m, names));
  body["messages"] = std::move(messages);
  // Zero counts as unset for both max_tokens and temperature: the member is left out and the
  // server applies its own default.
  if (req.MaxTokens != 0) body["max_tokens"] = req.MaxTokens;
  if (req.Temperature != 0) body["temperature"] = asFloat32(req.Temperature);
  if (!req.Tools.empty()) body["tools"] = toOpenAITools(req.Tools, names);
  // Texts the model or a user wrote may hold invalid UTF-8; replace it rather than fail.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Reads the parts of a chat-completions answer we use, checking each member's type.
class ResponseReader {
 public:
  const std::string& Error() const { return err_; }

  // A missing or null member, or a parent that is not an object, reads as "" without an error;
  // only a present value of another type is recorded. Null has to pass because an answer
  // consisting of tool calls may carry a null content.
  std::string Text(const json& obj, const char* key, std::string_view path) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return "";
    if (!it->is_string()) {
      fail(fmt::format("{}.{}: expected a string", path, key));
      return "";
    }
    return it->get<std::string>();
  }

  // Token counts are informational: an odd value reads as 0 rather than failing an
  // otherwise good answer.
  static int Count(const json& obj, const char* key) {
    if (!obj.is_object()) return 0;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return 0;
    // Read as double first: a value beyond int's range must not be converted.
    double v = it->get<double>();
    // Written as a negated range test so that NaN, which fails both comparisons, also ends up as
    // 0. A count of 3000000000 exceeds a 32-bit int and reads as 0, while 12.7 is cut to 12.
    if (!(v >= double(std::numeric_limits<int>::min()) &&
          v <= double(std::numeric_limits<int>::max()))) {
      return 0;
    }
    return int(v);
  }

  // The returned pointer refers into obj and is valid only while that document lives unchanged.
  // nullptr covers both an absent member and a wrong type; Error() tells the two apart.
  const json* Object(const json& obj, const char* key, std::string_view path) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    if (!it->is_object()) {
      fail(fmt::format("{}.{}: expected an object", path, key));
      return nullptr;
    }
    return &*it;
  }

  const json* Array(const json& obj, const char* key, std::string_view path) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    if (!it->is_array()) {
      fail(fmt::format("{}.{}: expected an array", path, key));
      return nullptr;
    }
    return &*it;
  }

  // The first error wins, since later ones may only follow from it. Readers return an empty value
  // and carry on, which lets the caller check once after several reads.
  void fail(std::string e) {
    if (err_.empty()) err_ = std::move(e);
  }

 private:
  std::string err_;
};

// Tool calls of the first choice, in order. Arguments are a JSON text on the wire; a
// server that sends an object instead gets it serialised.
std::vector<pkg::llm::ToolCall> readToolCalls(ResponseReader& r, const json& message,
                                            const pkg::llm::ToolNameMap& names) {
  std::vector<pkg::llm::ToolCall> out;
  const json* calls = r.Array(message, "tool_calls", "choices[0].message");
  // Absent, null and wrongly typed tool_calls all stop here with an empty list; the last has
  // already been recorded in r.
  if (calls == nullptr) return out;
  for (size_t i = 0; i < calls->size(); ++i) {
    const json& c = (*calls)[i];
    // Used as the prefix of error texts: a numeric name in the second call gives
    // "choices[0].message.tool_calls[1].function.name: expected a string".
    const std::string path = fmt::format("choices[0].message.tool_calls[{}]", i);
    if (!c.is_object()) {
      r.fail(path + ": expected an object");
      // The calls gathered so far are returned, but the caller drops them because r now holds an
      // error.
      return out;
    }
    pkg::llm::ToolCall call;
    call.ID = r.Text(c, "id", path);
    if (const json* fn = r.Object(c, "function", path)) {
      // Real undoes the Wire mapping applied when the request was built, so the caller can look
      // the tool up by its own name.
      call.Name = names.Real(r.Text(*fn, "name", path + ".function"));
      auto args = fn->find("arguments");
      if (args != fn->end() && args->is_object()) {
        call.Arguments = args->dump();
      } else {
        call.Arguments = r.Text(*fn, "arguments", path + ".function");
      }
    }
    // A call without a function member is still added, with an empty name and empty arguments, so
    // the list matches the server's in length and order.
    out.push_back(std::move(call));
  }
  return out;
}

// Uses the steady clock, so adjusting the system time during a call cannot distort the logged
// duration.
int64_t openaiMillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Trailing slashes are removed before joining, so bases ending in "/v1" and "/v1/" both give
// "/v1/chat/completions" without a double slash.
std::string chatCompletionsURL(std::string base) {
  if (base.empty()) base = kOpenAIDefaultBaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/chat/completions";
}

}  // namespace

std::string PlaceholderAPIKey() {
  std::string v = core::GetEnv(kPlaceholderAPIKeyEnv);
  return v.empty() ? std::string(kDefaultPlaceholderAPIKey) : v;
}

pkg::llm::CompleteFunc NewOpenAIComplete(std::string apiKeyEnv, std::string baseURL,
                                         core::Logger log) {
  // The URL is fixed once for the life of the closure, unlike the key, which is looked up again on
  // each call.
  const std::string url = chatCompletionsURL(std::move(baseURL));
  return [apiKeyEnv = std::move(apiKeyEnv), url, log](
             const core::Context& ctx,
             const CompletionRequest& req) -> core::Result<CompletionResponse> {
    // Read on every call: a changed environment takes effect without a restart.
    std::string key = apiKeyEnv.empty() ? std::string() : core::GetEnv(apiKeyEnv);
    if (key.empty()) key = PlaceholderAPIKey();

    core::HttpRequest http;
    http.method = "POST";
    http.url = url;
    http.headers = {{"Authorization", "Bearer " + key},
                    {"Content-Type", "application/json"},
                    {"Accept", "application/json"}};
    // Built per request because the tools can differ between calls. It must stay alive until the
    // answer is read, as readToolCalls needs it to translate names back.
    const pkg::llm::ToolNameMap names = pkg::llm::ToolNameMap::For(req.Tools);
    http.body = openaiRequestBody(req, names);

    log.Info("llm_request", {{"provider", "openai"},
                             {"model", req.Model},
                             {"messages", req.Messages.size()},
                             {"tools", req.Tools.size()}});
    const auto start = std::chrono::steady_clock::now();

    // Logs the bare error with the elapsed time but returns it wrapped with "openai completion",
    // so the caller sees which provider failed.
    auto failed = [&](const core::Error& err) -> std::unexpected<core::Error> {
      core::Error wrapped = core::Error::Wrap("openai completion", err);
      log.Error("llm_error",
                {{"provider", "openai"}, {"duration_ms", openaiMillisSince(start)}, {"err", err}});
      return std::unexpected<core::Error>(std::move(wrapped));
    };

    auto res = core::HttpClient::Shared().Do(ctx, http);
    if (!res) return failed(res.error());
    if (res->status < 200 || res->status > 299) {
      std::string excerpt = bodyExcerpt(res->body, key);
      return failed(core::Error(excerpt.empty()
                                    ? fmt::format("status {}", res->status)
                                    : fmt::format("status {}: {}", res->status, excerpt)));
    }

    auto parsed = core::ReadOrderedJSON(res->body);
    // rfind with position 0 is a prefix test. This depends on the wording of the message from
    // ReadOrderedJSON: if that changes, a too deeply nested answer is reported as invalid JSON
    // with a body excerpt instead.
    if (!parsed && parsed.error().Message().rfind("JSON nested deeper", 0) == 0) {
      return failed(core::Error("decode response: " + parsed.error().Message()));
    }
    if (!parsed) {
      std::string excerpt = bodyExcerpt(res->body, key);
      return failed(core::Error(
          fmt::format("decode response: not valid JSON: {}", excerpt.empty() ? "(empty body)"
                                                                             : excerpt)));
    }
    // choices, first and message below all point into doc, so it must not be changed or moved from
    // while they are in use.
    json doc = std::move(*parsed);
    if (!doc.is_object()) return failed(core::Error("decode response: expected a JSON object"));

    ResponseReader r;
    const json* choices = r.Array(doc, "choices", "response");
    // Checked before the null test, because Array returns nullptr for a wrong type too; otherwise
    // a choices member that is a string would be reported as "empty choices".
    if (!r.Error().empty()) return failed(core::Error("decode response: " + r.Error()));
    if (choices == nullptr || choices->empty()) {
      log.Error("llm_error", {{"provider", "openai"},
                              {"duration_ms", openaiMillisSince(start)},
                              {"err", "empty choices"}});
      return core::Fail("openai: empty choices");
    }

    const json& first = (*choices)[0];
    if (!first.is_object()) return failed(core::Error("decode response: choices[0]: expected an object"));
    CompletionResponse out;
    // A choice without a message is not an error: it gives empty content and no tool calls.
    if (const json* message = r.Object(first, "message", "choices[0]")) {
      out.Content = r.Text(*message, "content", "choices[0].message");
      out.ToolCalls = readToolCalls(r, *message, names);
    }
    out.FinishReason = r.Text(first, "finish_reason", "choices[0]");
    if (auto usage = doc.find("usage"); usage != doc.end()) {
      out.Usage.InputTokens = ResponseReader::Count(*usage, "prompt_tokens");
      out.Usage.OutputTokens = ResponseReader::Count(*usage, "completion_tokens");
      out.Usage.TotalTokens = ResponseReader::Count(*usage, "total_tokens");
    }
    // One check covers the message, the tool calls and the finish reason. On a mismatch the partly
    // filled response is discarded, so a caller never receives half an answer.
    if (!r.Error().empty()) return failed(core::Error("decode response: " + r.Error()));

    log.Info("llm_response", {{"provider", "openai"},
                              {"model", req.Model},
                              {"duration_ms", openaiMillisSince(start)},
                              {"tokens_used", out.Usage.TotalTokens},
                              {"input_tokens", out.Usage.InputTokens},
                              {"output_tokens", out.Usage.OutputTokens},
                              {"tool_calls", out.ToolCalls.size()},
                              {"finish_reason", out.FinishReason}});
    return out;
  };
}

}  // namespace shell::llm
