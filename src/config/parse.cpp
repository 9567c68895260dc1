/*
 * Turns YAML text into an AgentConfig or SpecialConfig record, and lists and checks the keys of
 * both formats, all from one set of tables. A Schema<T> pairs the description of a key with a
 * reader that fills its field, and a section points to the schema of its member record, so
 * agentConfig() and specialConfig() are the roots of two trees that share llm(). Parsing runs the
 * readers over the document, AgentKeys and SpecialKeys flatten the descriptions into paths, and
 * CheckKeys walks a document against the same descriptions. The schemas are function-local
 * statics, built on first use and constant from then on.
 */
#include "config/parse.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>

#include "config/keys.h"
#include "core/yaml.h"

namespace config {

namespace {

using core::yaml::Decoder;
using core::yaml::Map;

// One key of a record type as its table describes it; children for sections and records.
struct Key {
  // A view, not a copy: the tables pass string literals, which live as long as the program. A name
  // built at run time would dangle here and in the reader that captures it.
  std::string_view name;
  KeyType type;
  // Words for a human reader. They reach KeyDoc as they stand and are not applied to a record, so
  // changing a default here does not change what a missing key yields.
  std::string_view def;
  std::string_view meaning;
  // The words walk() accepts for this key; empty means that any value passes. Decoding does not
  // consult the list, so a word outside it becomes a finding of CheckKeys, not a parse error.
  std::vector<std::string_view> values;
  bool noEffect = false;
  // The keys_ of the nested record's schema, not owned; null for a plain value. The type of this
  // key then tells flatten() and walk() how one level leads to the next.
  const std::vector<Key>* children = nullptr;
};

// Reading one value by the type of its field.
void readLeaf(const Map& m, std::string_view k, std::string& out) { m.Text(k, out); }
void readLeaf(const Map& m, std::string_view k, bool& out) { m.Bool(k, out); }
// The optional keeps a third state, so that a key left unset can be told from one set to false;
// leafType() still describes both kinds of field as a boolean.
void readLeaf(const Map& m, std::string_view k, std::optional<bool>& out) { m.OptBool(k, out); }
void readLeaf(const Map& m, std::string_view k, int& out) { m.Int(k, out); }
void readLeaf(const Map& m, std::string_view k, double& out) { m.Real(k, out); }
void readLeaf(const Map& m, std::string_view k, core::Duration& out) { m.Dur(k, out); }
void readLeaf(const Map& m, std::string_view k, std::vector<std::string>& out) {
  m.TextList(k, out);
}
void readLeaf(const Map& m, std::string_view k, std::map<std::string, std::string>& out) {
  m.TextMap(k, out);
}

// Maps the C++ type of a field to the type shown in its description. It covers the same types as
// the readLeaf overloads, and the two sets have to grow together: key() uses both for each field,
// one to describe it and the other to read it.
template <class V>
constexpr KeyType leafType() {
  if constexpr (std::is_same_v<V, std::string>) return KeyType::Text;
  if constexpr (std::is_same_v<V, bool> || std::is_same_v<V, std::optional<bool>>)
    return KeyType::Bool;
  if constexpr (std::is_same_v<V, int>) return KeyType::Int;
  if constexpr (std::is_same_v<V, double>) return KeyType::Real;
  if constexpr (std::is_same_v<V, core::Duration>) return KeyType::Duration;
  if constexpr (std::is_same_v<V, std::vector<std::string>>) return KeyType::TextList;
  if constexpr (std::is_same_v<V, std::map<std::string, std::string>>) return KeyType::TextMap;
}

// Marks a key that the format accepts and the record keeps but that nothing reads.
struct NoEffect {};
// Passed where a default text would stand, this value selects the key() overload that marks the
// key as unused.
constexpr NoEffect kNoEffect;

// The keys of record type T in file order, each with the reader of its field.
template <class T>
class Schema {
 public:
  // A value key: the field's type decides how it is read.
  template <class V>
  Schema& key(std::string_view name, V T::*field, std::string_view def, std::string_view meaning,
              std::vector<std::string_view> values = {}) {
    // Every method that adds a key pushes one description and one reader, so keys_ and readers_
    // stay the same length and in the same order. The fields of Key not named here keep their
    // initialisers: noEffect false and children null.
    keys_.push_back({name, leafType<V>(), def, meaning, std::move(values)});
    // The reader holds the member pointer, not an address inside some record, so one schema can
    // fill any number of T objects. The type of out.*field picks the readLeaf overload at compile
    // time.
    readers_.push_back([name, field](const Map& m, T& out) { readLeaf(m, name, out.*field); });
    return *this;
  }
  template <class V>
  Schema& key(std::string_view name, V T::*field, NoEffect) {
    // Delegates to the ordinary overload, so the value is still read by the type of its field and
    // kept in the record. Leaving such a key out of the table instead would make CheckKeys report
    // it as unknown.
    key(name, field, "", "no effect: accepted and kept, not used");
    // Marks the description that the call above has just appended; nothing may be pushed between
    // the two lines.
    keys_.back().noEffect = true;
    return *this;
  }
  // A mapping of further keys read into a member record.
  template <class S>
  Schema& section(std::string_view name, S T::*field, const Schema<S>& sub,
                  std::string_view meaning) {
    // Keeps the address of sub's key list, and the reader keeps a reference to sub itself, so sub
    // must outlive this schema. The tables below meet this by passing references to function-local
    // statics; a temporary schema would leave both dangling.
    keys_.push_back({name, KeyType::Section, "", meaning, {}, false, &sub.Keys()});
    // The child map is read even when the section is missing, in contrast to optionalSection, so
    // the member record's own readers decide what an absent section means.
    readers_.push_back(
        [name, field, &sub](const Map& m, T& out) { sub.Read(m.Child(name), out.*field); });
    return *this;
  }
  // A section that may be absent as a whole (null counts as absent).
  template <class S>
  Schema& optionalSection(std::string_view name, std::optional<S> T::*field, const Schema<S>& sub,
                          std::string_view def, std::string_view meaning) {
    keys_.push_back({name, KeyType::Section, def, meaning, {}, false, &sub.Keys()});
    readers_.push_back([name, field, &sub](const Map& m, T& out) {
      // Returning before the assignment leaves the optional as it was, which is how the record
      // tells "no such section" from a section that is present but has few keys.
      if (!m.Has(name)) return;
      // The record is filled on its own and only then moved into the field, so the optional
      // becomes engaged in one step after the whole section has been read.
      S s;
      sub.Read(m.Child(name), s);
      out.*field = std::move(s);
    });
    return *this;
  }
  // A list of records.
  template <class R>
  Schema& records(std::string_view name, std::vector<R> T::*field, const Schema<R>& sub,
                  std::string_view meaning) {
    keys_.push_back({name, KeyType::RecordList, "", meaning, {}, false, &sub.Keys()});
    // Each list item gets a fresh R, so a key missing from the second item cannot inherit the
    // value of the first. Records are appended in the order in which Records() hands them over,
    // and whatever the vector held before stays in front.
    readers_.push_back([name, field, &sub](const Map& m, T& out) {
      m.Records(name, [&](const Map& item) {
        R r;
        sub.Read(item, r);
        (out.*field).push_back(std::move(r));
      });
    });
    return *this;
  }
  // A mapping of names to records.
  template <class R>
  Schema& entries(std::string_view name, std::map<std::string, R> T::*field, const Schema<R>& sub,
                  std::string_view meaning, bool noEffect = false) {
    // Unlike section() and records(), this method takes the noEffect flag for the mapping key
    // itself. The flag does not spread to the children; their own table has to mark them.
    keys_.push_back({name, KeyType::RecordMap, "", meaning, {}, noEffect, &sub.Keys()});
    readers_.push_back([name, field, &sub](const Map& m, T& out) {
      // The entry name is free text chosen in the file and becomes the map key. Assigning through
      // operator[] means that a name handed over twice leaves the later record in place.
      m.Entries(name, [&](const std::string& entry, const Map& item) {
        R r;
        sub.Read(item, r);
        (out.*field)[entry] = std::move(r);
      });
    });
    return *this;
  }

  // Runs the readers in table order. They look keys up by name, so a key that is not in the table
  // goes unnoticed here, which is why walk() exists. They return nothing either; decodeAs() learns
  // of failures from Decoder::Finish().
  void Read(const Map& m, T& out) const {
    for (const auto& read : readers_) read(m, out);
  }
  const std::vector<Key>& Keys() const { return keys_; }

 private:
  // The describing half, used by flatten() and walk(). Parent schemas hold the address of this
  // vector, so a schema used as a child must not be moved or destroyed while its parent is in use.
  std::vector<Key> keys_;
  // The reading half, one function for each entry of keys_. std::function erases the field types,
  // which lets text, number and section readers share one list.
  std::vector<std::function<void(const Map&, T&)>> readers_;
};

// ---- the agent file ----

constexpr std::string_view kProviders[] = {"openai", "ollama", "anthropic", "claude-code"};

// The pattern of all the table functions: a function-local static built on the first call, once
// even when several threads make it, and returned by reference, so that parents can keep pointers
// into it. "required" is only descriptive text; a missing agent.id passes the parse and is refused
// by Validate().
const Schema<AgentMeta>& agentMeta() {
  static const Schema<AgentMeta> s =
      Schema<AgentMeta>()
          .key("id", &AgentMeta::id, "required",
               "the agent's identity: registry key, rule set, log directory, bus address")
          .key("name", &AgentMeta::name, "", "display name in logs and command answers")
          .key("version", &AgentMeta::version, "", "shown by the version and info commands")
          .key("type", &AgentMeta::type, "",
               "\"robot\" makes a command-only robot that needs no model; anything else a full "
               "agent")
          .key("enabled", &AgentMeta::enabled, "false", "only an enabled agent is started")
          .key("template", &AgentMeta::template_, "false", "a template is never started")
          .key("description", &AgentMeta::description, "",
               "default system prompt; the agent's description for the orchestrator and listings")
          .key("tags", &AgentMeta::tags, "",
               "shown by the info command; the agent's capabilities for the orchestrator");
  return s;
}

// The order of the calls is the order in which the keys are listed and in which NearestKey() sees
// them, so it also settles which of two equally close names is suggested.
const Schema<PersonalityCommunicationCfg>& communication() {
  using C = PersonalityCommunicationCfg;
  static const Schema<C> s =
      Schema<C>()
          .key("formality", &C::formality, "", "how formal the answers are (prompt)")
          .key("humor", &C::humor, "", "how much humour (prompt)")
          .key("personality", &C::personality, "", "the character in a few words (prompt)")
          .key("response_style", &C::response_style, "", "the shape of the answers (prompt)")
          .key("quirks", &C::quirks, "", "habits of speech (prompt)")
          .key("avoid_topics", &C::avoid_topics, "", "topics to stay away from (prompt)")
          .key("catchphrases", &C::catchphrases, "", "phrases the agent likes to use (prompt)");
  return s;
}

// The keys marked kNoEffect stay in the table so that files which carry them still parse and bring
// no unknown-key finding. Removing such a line would turn working files into files with findings.
const Schema<PersonalityBehaviorCfg>& behavior() {
  using B = PersonalityBehaviorCfg;
  static const Schema<B> s =
      Schema<B>()
          .key("typing_indicator", &B::typing_indicator, "false",
               "show a typing notice while a message is handled")
          .key("proactive", &B::proactive, kNoEffect)
          .key("ask_confirmation", &B::ask_confirmation, kNoEffect)
          .key("show_reasoning", &B::show_reasoning, kNoEffect)
          .key("thread_replies", &B::thread_replies, kNoEffect)
          .key("acknowledge_receipt", &B::acknowledge_receipt, kNoEffect);
  return s;
}

// Although every key here is marked as unused, each is still read into its field, so a value that
// cannot be decoded as the field's type is not ignored just because nothing uses it.
const Schema<PersonalityTemplatesCfg>& templates() {
  using T = PersonalityTemplatesCfg;
  static const Schema<T> s = Schema<T>()
                                 .key("greeting", &T::greeting, kNoEffect)
                                 .key("unknown_command", &T::unknown_command, kNoEffect)
                                 .key("permission_denied", &T::permission_denied, kNoEffect)
                                 .key("error", &T::error, kNoEffect)
                                 .key("success", &T::success, kNoEffect)
                                 .key("busy", &T::busy, kNoEffect);
  return s;
}

// The templates section says "no effect" only in its meaning: section() leaves the noEffect flag
// of the section's own KeyDoc false. Code that filters on the flag therefore finds it set on the
// six template keys but not on personality.templates itself.
const Schema<PersonalityCfg>& personality() {
  using P = PersonalityCfg;
  static const Schema<P> s =
      Schema<P>()
          .key("tone", &P::tone, "", "tone of voice (prompt; shown by the info command)")
          .key("verbosity", &P::verbosity, "", "how long the answers are (prompt)")
          .key("role", &P::role, "", "who the agent is (prompt; info command)")
          .key("backstory", &P::backstory, "", "background story (prompt; info command)")
          .key("expertise", &P::expertise, "", "what the agent knows well (prompt)")
          .key("limitations", &P::limitations, "", "what the agent must not do (prompt)")
          .key("custom_directives", &P::custom_directives, "", "further instructions (prompt)")
          .section("communication", &P::communication, communication(), "style of speech")
          .section("behavior", &P::behavior, behavior(), "behaviour switches")
          .key("language", &P::language, kNoEffect)
          .key("emoji_style", &P::emoji_style, kNoEffect)
          .key("prefix", &P::prefix, kNoEffect)
          .key("error_style", &P::error_style, kNoEffect)
          .key("languages_supported", &P::languages_supported, kNoEffect)
          .section("templates", &P::templates, templates(), "answer templates (no effect)");
  return s;
}

// An empty default text means that the table states no default for the key, not that the default
// is an empty value.
const Schema<ClaudeCodeCfg>& claudeCode() {
  using C = ClaudeCodeCfg;
  static const Schema<C> s =
      Schema<C>()
          .key("binary", &C::binary, "claude", "the Claude Code program to run")
          .key("timeout", &C::timeout, "", "time limit of one call")
          .key("disable_tools", &C::disable_tools, "false", "run without the program's tools")
          .key("allowed_tools", &C::allowed_tools, "", "tools the program may use")
          .key("disallowed_tools", &C::disallowed_tools, "", "tools the program may not use")
          .key("working_dir", &C::working_dir, "", "directory the program runs in")
          .key("permission_mode", &C::permission_mode, "", "the program's permission mode")
          .key("model", &C::model, "", "model the program asks for")
          .key("fallback_model", &C::fallback_model, "", "the program's fallback model")
          .key("session_id", &C::session_id, "", "session to resume")
          .key("add_dirs", &C::add_dirs, "", "further directories the program may read")
          .key("streaming", &C::streaming, "false", "post partial answers while they arrive")
          .key("show_tool_progress", &C::show_tool_progress, "false",
               "post a line for every tool the program runs")
          .key("mcp_config_path", &C::mcp_config_path, "", "MCP configuration file for the program")
          .key("mcp_server_name", &C::mcp_server_name, "", "name of the MCP server in that file");
  return s;
}

// One table serves both llm.primary and llm.fallback, in agent files and in special files alike. A
// key added here appears at all of those paths at once, and the list of provider names is checked
// in each of them.
const Schema<LLMProviderCfg>& provider() {
  using P = LLMProviderCfg;
  static const Schema<P> s =
      Schema<P>()
          .key("provider", &P::provider, "", "which provider answers; required for llm.primary",
               {std::begin(kProviders), std::end(kProviders)})
          .key("model", &P::model, "", "model name sent with every request")
          .key("api_key_env", &P::api_key_env, "",
               "environment variable holding the API key (openai, anthropic)")
          .key("base_url", &P::base_url, "", "endpoint; empty: the provider's default")
          .key("max_tokens", &P::max_tokens, "", "most answer tokens per request")
          .key("temperature", &P::temperature, "", "sampling temperature")
          .section("claude_code", &P::claude_code, claudeCode(),
                   "settings of the claude-code provider");
  return s;
}

// The path of system_prompt_file is stored as written. Parsing works on text alone and knows no
// directory, so resolving it against the agent file's directory has to happen after loading.
const Schema<ReasoningCfg>& reasoning() {
  using R = ReasoningCfg;
  static const Schema<R> s =
      Schema<R>()
          .key("system_prompt_file", &R::system_prompt_file, "",
               "file (relative to the agent file's directory) whose text replaces "
               "agent.description as the system prompt")
          .key("context_window", &R::context_window, kNoEffect)
          .key("memory_messages", &R::memory_messages, kNoEffect);
  return s;
}

// The limit "5" is descriptive text like every other default here; a change has to be made where
// the value takes effect as well, or listing and behaviour drift apart.
const Schema<ToolUseCfg>& toolUse() {
  using T = ToolUseCfg;
  static const Schema<T> s =
      Schema<T>()
          .key("enabled", &T::enabled, "false", "offer the agent's tools to the model")
          .key("max_iterations", &T::max_iterations, "5", "model calls per message in the tool loop")
          .key("parallel_calls", &T::parallel_calls, kNoEffect);
  return s;
}

const Schema<LLMRateLimitCfg>& llmRateLimit() {
  using R = LLMRateLimitCfg;
  static const Schema<R> s = Schema<R>()
                                 .key("requests_per_minute", &R::requests_per_minute, kNoEffect)
                                 .key("tokens_per_minute", &R::tokens_per_minute, kNoEffect)
                                 .key("concurrent_requests", &R::concurrent_requests, kNoEffect);
  return s;
}

// The fallback's rule about taking the primary's model and max_tokens is not carried out while
// parsing: both sections are read independently, and the fallback record holds just what its own
// section gave.
const Schema<LLMCfg>& llm() {
  using L = LLMCfg;
  static const Schema<L> s =
      Schema<L>()
          .section("primary", &L::primary, provider(), "the model that answers")
          .section("fallback", &L::fallback, provider(),
                   "used when a primary call fails, only when its provider is set; empty model "
                   "and max_tokens take the primary's")
          .section("reasoning", &L::reasoning, reasoning(), "the system prompt")
          .section("tool_use", &L::tool_use, toolUse(), "the tool loop")
          .section("rate_limit", &L::rate_limit, llmRateLimit(), "model rate limits (no effect)");
  return s;
}

const Schema<SSHToolCfg>& sshTool() {
  using T = SSHToolCfg;
  static const Schema<T> s =
      Schema<T>()
          .key("enabled", &T::enabled, "false", "offer ssh_command")
          .key("allowed_targets", &T::allowed_targets, "", "targets (names under ssh.targets) the tool may use")
          .key("allowed_commands", &T::allowed_commands, "", "commands the tool may run")
          .key("forbidden_commands", &T::forbidden_commands, "", "commands the tool refuses")
          .key("timeout", &T::timeout, "30s", "time limit of one command")
          .key("max_concurrent", &T::max_concurrent, kNoEffect)
          .key("require_confirmation", &T::require_confirmation, kNoEffect);
  return s;
}

const Schema<HTTPToolCfg>& httpTool() {
  using T = HTTPToolCfg;
  static const Schema<T> s =
      Schema<T>()
          .key("enabled", &T::enabled, "false", "offer http_get and http_post")
          .key("allowed_domains", &T::allowed_domains, "", "domains the tools may reach")
          .key("timeout", &T::timeout, "30s", "time limit of one request")
          .key("max_retries", &T::max_retries, kNoEffect);
  return s;
}

// A section whose keys are all accepted and unused. Findings are still made inside it: a misspelt
// key such as tools.scripts.sandbx is reported like one in a section that is in use.
const Schema<ScriptsToolCfg>& scriptsTool() {
  using T = ScriptsToolCfg;
  static const Schema<T> s = Schema<T>()
                                 .key("enabled", &T::enabled, kNoEffect)
                                 .key("scripts_dir", &T::scripts_dir, kNoEffect)
                                 .key("allowed", &T::allowed, kNoEffect)
                                 .key("timeout", &T::timeout, kNoEffect)
                                 .key("sandbox", &T::sandbox, kNoEffect);
  return s;
}

const Schema<FileOpsToolCfg>& fileOpsTool() {
  using T = FileOpsToolCfg;
  static const Schema<T> s =
      Schema<T>()
          .key("enabled", &T::enabled, "false", "offer the file tools")
          .key("allowed_paths", &T::allowed_paths, "", "directories the file tools may touch")
          .key("read_only", &T::read_only, "false", "offer only the reading tools");
  return s;
}

// "every room" is a phrase, not a word to write in the file: the key is a list of texts, and the
// phrase describes what holds when it is not given.
const Schema<MatrixSendToolCfg>& matrixSendTool() {
  using T = MatrixSendToolCfg;
  static const Schema<T> s = Schema<T>().key(
      "allowed_rooms", &T::allowed_rooms, "every room", "rooms matrix_send may post to");
  return s;
}

const Schema<MCPSamplingCfg>& mcpSampling() {
  using S = MCPSamplingCfg;
  static const Schema<S> s =
      Schema<S>()
          .key("enabled", &S::enabled, "false", "let the server ask the agent's model for completions")
          .key("max_tokens", &S::max_tokens, "1024", "most answer tokens of one such request")
          .key("max_per_call", &S::max_per_call, "3",
               "such requests served during one tool call (none outside a call)");
  return s;
}

// The value lists hold exactly the words that can be written, while defaults such as "by the key"
// or "any free port" only explain what happens without the key. Secrets are named through
// environment variables, so the record carries the variable's name and not its content.
const Schema<MCPAuthCfg>& mcpAuth() {
  using A = MCPAuthCfg;
  static const Schema<A> s =
      Schema<A>()
          .key("grant", &A::grant, "authorization_code",
               "how tokens are had: a person's consent, the client's own credentials, or no "
               "authorization at all",
               {"authorization_code", "client_credentials", "none"})
          .key("consent", &A::consent, "operator",
               "who approves the authorization request: the operator (launcher mcp-login) or the "
               "launcher itself, following the server's redirects (servers that approve without "
               "a person)",
               {"operator", "automatic"})
          .key("client_id", &A::client_id, "", "a client registered beforehand")
          .key("client_secret_env", &A::client_secret_env, "",
               "environment variable holding that client's secret")
          .key("private_key_env", &A::private_key_env, "",
               "environment variable holding the PEM private key of private_key_jwt")
          .key("signing_alg", &A::signing_alg, "by the key",
               "algorithm of the client assertion", {"ES256", "RS256"})
          .key("token_endpoint_auth", &A::token_endpoint_auth, "from the server's metadata",
               "how the client authenticates at the token endpoint",
               {"client_secret_basic", "client_secret_post", "private_key_jwt", "none"})
          .key("client_metadata_url", &A::client_metadata_url, "",
               "URL of the client ID metadata document, used as the client id where the server "
               "accepts one")
          .key("scopes", &A::scopes, "", "scopes asked for when the server names none")
          .key("redirect_port", &A::redirect_port, "any free port",
               "loopback port of the login's redirect");
  return s;
}

// Used for the items of a list, so its keys are listed as tools.mcp.servers[].name, while a
// finding in the second server of a file carries the index: tools.mcp.servers[1].transport.
const Schema<MCPServerCfg>& mcpServer() {
  using S = MCPServerCfg;
  static const Schema<S> s =
      Schema<S>()
          .key("name", &S::name, "", "the server's name in logs and tool names")
          .key("transport", &S::transport, "stdio with command, else sse",
               "how the server is reached (http: Streamable HTTP)", {"stdio", "sse", "http"})
          .key("command", &S::command, "", "program to start (stdio)")
          .key("args", &S::args, "", "its arguments")
          .key("env", &S::env, "", "further environment of the program")
          .key("url", &S::url, "", "address of the server (sse, http)")
          .key("headers", &S::headers, "", "HTTP headers sent to the server")
          .key("tools", &S::tools, "every tool", "the server's tools to offer")
          .key("prefix", &S::prefix, "", "put before the server's tool names")
          .key("timeout", &S::timeout, "", "time limit of one call")
          .key("elicitation", &S::elicitation, "ask",
               "answer to the server's questions: ask the person whose message led to the call "
               "in the room (the defaults when nobody answers in time or there is nobody to "
               "ask), the form's defaults when every required field has one (else decline), "
               "always decline, or off (not offered)",
               {"ask", "defaults", "decline", "off"})
          .key("elicitation_timeout", &S::elicitation_timeout, "5m",
               "how long a question waits for the person's reply (at most the call's own time "
               "limit)")
          .section("sampling", &S::sampling, mcpSampling(), "the server's use of the agent's model")
          .section("auth", &S::auth, mcpAuth(), "OAuth authorization (sse, http)");

  return s;
}

const Schema<MCPExposeCfg>& mcpExpose() {
  using E = MCPExposeCfg;
  static const Schema<E> s =
      Schema<E>().key("port", &E::port, kNoEffect).key("tools", &E::tools, kNoEffect);
  return s;
}

// The one list of records among the tools. records() gives every server a record of its own, so
// settings such as timeout or auth have to be repeated for each server, or merged in with YAML's
// "<<".
const Schema<MCPToolCfg>& mcpTool() {
  using T = MCPToolCfg;
  static const Schema<T> s =
      Schema<T>()
          .key("enabled", &T::enabled, "false", "start the MCP client manager for the servers")
          .records("servers", &T::servers, mcpServer(), "the MCP servers")
          .section("expose", &T::expose, mcpExpose(), "no effect");
  return s;
}

const Schema<MemoryToolCfg>& memoryTool() {
  static const Schema<MemoryToolCfg> s = Schema<MemoryToolCfg>().key(
      "enabled", &MemoryToolCfg::enabled, "false",
      "offer the memory tools (needs memory.enabled)");
  return s;
}

const Schema<KnowledgeToolCfg>& knowledgeTool() {
  using T = KnowledgeToolCfg;
  static const Schema<T> s =
      Schema<T>()
          .key("enabled", &T::enabled, "false", "open the agent's knowledge base and offer its tools")
          .key("dir", &T::dir, "agents/<id>/knowledge", "directory of the knowledge documents");
  return s;
}

const Schema<SharedKnowledgeToolCfg>& sharedKnowledgeTool() {
  using T = SharedKnowledgeToolCfg;
  static const Schema<T> s =
      Schema<T>()
          .key("enabled", &T::enabled, "false", "open the shared knowledge base and offer its tools")
          .key("dir", &T::dir, "knowledges", "directory of the shared documents")
          .key("db_path", &T::db_path, "knowledges/data/knowledge.db", "index of the shared base");
  return s;
}

const Schema<SkillsToolCfg>& skillsTool() {
  static const Schema<SkillsToolCfg> s = Schema<SkillsToolCfg>().key(
      "allowed_interpreters", &SkillsToolCfg::allowed_interpreters, "bash, sh",
      "interpreters skill scripts may run under");
  return s;
}

const Schema<IMDbToolCfg>& imdbTool() {
  using T = IMDbToolCfg;
  static const Schema<T> s =
      Schema<T>()
          .key("enabled", &T::enabled, "false", "offer imdb_search")
          .key("api_key", &T::api_key, "", "the OMDb key written out (prefer api_key_env)")
          .key("api_key_env", &T::api_key_env, "", "environment variable holding the OMDb key")
          .key("timeout", &T::timeout, "10s", "time limit of one request");
  return s;
}

const Schema<ExchangeRateToolCfg>& exchangeTool() {
  using T = ExchangeRateToolCfg;
  static const Schema<T> s =
      Schema<T>()
          .key("enabled", &T::enabled, "false", "offer the exchange-rate tools")
          .key("api_key", &T::api_key, "", "the key written out (prefer api_key_env)")
          .key("api_key_env", &T::api_key_env, "",
               "environment variable holding the key; without a key the tools are left out")
          .key("timeout", &T::timeout, "10s", "time limit of one request");
  return s;
}

// Joins the tool tables. To add a tool, its configuration record needs a member, its keys a table
// function above, and this chain a section; the listing and the key check then follow without
// further code.
const Schema<ToolsCfg>& tools() {
  using T = ToolsCfg;
  static const Schema<T> s =
      Schema<T>()
          .section("ssh", &T::ssh, sshTool(), "the SSH tool (connections: section ssh)")
          .section("http", &T::http, httpTool(), "the HTTP tools")
          .section("scripts", &T::scripts, scriptsTool(), "no effect")
          .section("file_ops", &T::file_ops, fileOpsTool(), "the local file tools")
          .section("matrix_send", &T::matrix_send, matrixSendTool(),
                   "the matrix_send tool (always offered)")
          .section("mcp", &T::mcp, mcpTool(), "tools of MCP servers")
          .section("memory", &T::memory, memoryTool(), "the memory tools")
          .section("knowledge", &T::knowledge, knowledgeTool(), "the agent's knowledge base")
          .section("shared_knowledge", &T::shared_knowledge, sharedKnowledgeTool(),
                   "the knowledge base every agent shares")
          .section("skills", &T::skills, skillsTool(), "skill scripts (skills: section skills)")
          .section("imdb", &T::imdb, imdbTool(), "film search (OMDb)")
          .section("exchange_rate", &T::exchange_rate, exchangeTool(),
                   "exchange rates (ExchangeRate-API)");
  return s;
}

const Schema<MatrixEncryptionCfg>& encryption() {
  using E = MatrixEncryptionCfg;
  static const Schema<E> s =
      Schema<E>()
          .key("enabled", &E::enabled, "false", "set up end-to-end encryption")
          .key("store_path", &E::store_path, "the working directory",
               "directory of the encryption store crypto.db")
          .key("pickle_key_env", &E::pickle_key_env, "",
               "environment variable holding the store's pickle key")
          .key("recovery_key_env", &E::recovery_key_env, "",
               "environment variable holding the recovery key of the cross-signing keys")
          .key("trust_mode", &E::trust_mode, kNoEffect);
  return s;
}

const Schema<MatrixRoomsCfg>& rooms() {
  using R = MatrixRoomsCfg;
  static const Schema<R> s =
      Schema<R>()
          .key("listen", &R::listen, "every joined room", "rooms whose messages are handled")
          .key("respond", &R::respond, kNoEffect)
          .key("admin", &R::admin, kNoEffect);
  return s;
}

const Schema<MatrixFiltersCfg>& filters() {
  using F = MatrixFiltersCfg;
  static const Schema<F> s =
      Schema<F>()
          .key("command_prefix", &F::command_prefix, "",
               "prefix of chat commands; empty makes the first word of every message a command")
          .key("ignore_bots", &F::ignore_bots, "false",
               "ignore senders whose id ends with \"-bot:\" and the agent's server name")
          .key("ignore_users", &F::ignore_users, "", "senders to ignore")
          .key("mention_respond", &F::mention_respond, kNoEffect)
          .key("dm_respond", &F::dm_respond, kNoEffect)
          .key("allowed_users", &F::allowed_users, kNoEffect)
          .key("unauthorized_response", &F::unauthorized_response, kNoEffect)
          .key("min_power_level", &F::min_power_level, kNoEffect);
  return s;
}

const Schema<MatrixThreadsCfg>& threads() {
  using T = MatrixThreadsCfg;
  static const Schema<T> s =
      Schema<T>()
          .key("enabled", &T::enabled, "false", "detect the thread of incoming messages")
          .key("auto_thread", &T::auto_thread, "false",
               "answer a message outside a thread in a thread rooted at it");
  return s;
}

// homeserver and user_id are marked required for the reader only. Nothing here refuses a file
// without them; that rule is applied by Validate() after the parse.
const Schema<MatrixCfg>& matrix() {
  using M = MatrixCfg;
  static const Schema<M> s =
      Schema<M>()
          .key("homeserver", &M::homeserver, "required", "address of the Matrix homeserver")
          .key("user_id", &M::user_id, "required", "the agent's full Matrix user id")
          .key("access_token_env", &M::access_token_env, "",
               "environment variable holding the access token; unset fails the agent")
          .key("device_id", &M::device_id, "", "device id until encryption set-up asks the server")
          .section("encryption", &M::encryption, encryption(), "end-to-end encryption")
          .section("rooms", &M::rooms, rooms(), "which rooms")
          .section("filters", &M::filters, filters(), "which messages")
          .section("threads", &M::threads, threads(), "threads");
  return s;
}

const Schema<SSHDefaultsCfg>& sshDefaults() {
  using D = SSHDefaultsCfg;
  static const Schema<D> s =
      Schema<D>()
          .key("user", &D::user, "", "login user")
          .key("key_file_env", &D::key_file_env, "",
               "environment variable holding the path of the private key file")
          .key("known_hosts", &D::known_hosts, "", "known_hosts file the host keys are checked against")
          .key("port", &D::port, "22", "port")
          .key("keepalive_interval", &D::keepalive_interval, "", "keep-alive interval")
          .key("timeout", &D::timeout, "", "connection time limit");
  return s;
}

// Defaults such as "ssh.defaults.user" name another key. The inheritance is not resolved here: a
// target that sets no user is not given the one from ssh.defaults by its reader.
const Schema<SSHTargetCfg>& sshTarget() {
  using T = SSHTargetCfg;
  static const Schema<T> s =
      Schema<T>()
          .key("hosts", &T::hosts, "", "host names or addresses")
          .key("user", &T::user, "ssh.defaults.user", "login user")
          .key("port", &T::port, "ssh.defaults.port", "port")
          .key("jump_host", &T::jump_host, "", "host to connect through")
          .key("key_file_env", &T::key_file_env, "ssh.defaults.key_file_env",
               "environment variable holding the path of the private key file");
  return s;
}

// The targets are keyed by names the file chooses, so the keys below them are listed as
// ssh.targets.<name>.hosts, and a finding in a target called web reads ssh.targets.web.hosts.
const Schema<SSHCfg>& ssh() {
  using S = SSHCfg;
  static const Schema<S> s =
      Schema<S>()
          .section("defaults", &S::defaults, sshDefaults(), "defaults of every target")
          .entries("targets", &S::targets, sshTarget(), "named targets of the SSH tool");
  return s;
}

const Schema<SecurityRoleCfg>& role() {
  using R = SecurityRoleCfg;
  static const Schema<R> s =
      Schema<R>().key("users", &R::users, kNoEffect).key("actions", &R::actions, kNoEffect);
  return s;
}

const Schema<AuditCfg>& audit() {
  using A = AuditCfg;
  static const Schema<A> s =
      Schema<A>()
          .key("enabled", &A::enabled, "false", "write the audit trail")
          .key("log_file", &A::log_file, "", "audit file")
          .key("log_to_room", &A::log_to_room, "", "room that also receives the audit lines")
          .key("include", &A::include, "", "event types to record");
  return s;
}

const Schema<SecretsCfg>& secrets() {
  static const Schema<SecretsCfg> s =
      Schema<SecretsCfg>().key("provider", &SecretsCfg::provider, kNoEffect);
  return s;
}

const Schema<SanitizeCfg>& sanitize() {
  using Z = SanitizeCfg;
  static const Schema<Z> s =
      Schema<Z>()
          .key("enabled", &Z::enabled, "false", "screen user text for prompt injection")
          .key("mode", &Z::mode, "warn",
               "what a finding does (any case; other words mean warn)", {"warn", "strip", "reject"})
          .key("min_severity", &Z::min_severity, "medium",
               "lowest severity that counts (other words mean medium)", {"low", "medium", "high"})
          .key("disabled_patterns", &Z::disabled_patterns, "", "sanitizer patterns to skip");
  return s;
}

const Schema<ToolRateLimitCfg>& toolRateLimit() {
  using R = ToolRateLimitCfg;
  static const Schema<R> s =
      Schema<R>()
          .key("enabled", &R::enabled, "false", "limit tool calls")
          .key("max_calls_per_min", &R::max_calls_per_min, "10",
               "calls allowed per key in any 60 seconds")
          .key("cleanup_interval_s", &R::cleanup_interval_s, "60",
               "seconds between clean-ups of idle limiter entries");
  return s;
}

// roles passes true for noEffect, so the mapping itself is flagged as well as the two keys that
// role() marks. The secrets section can say so only in its meaning, because section() has no such
// parameter.
const Schema<SecurityCfg>& security() {
  using S = SecurityCfg;
  static const Schema<S> s =
      Schema<S>()
          .entries("roles", &S::roles, role(),
                   "no effect: access comes from security/*.yaml", true)
          .section("audit", &S::audit, audit(), "the audit trail")
          .section("secrets", &S::secrets, secrets(), "no effect")
          .section("sanitize", &S::sanitize, sanitize(), "the input sanitizer")
          .section("tool_rate_limit", &S::tool_rate_limit, toolRateLimit(), "tool rate limiting");
  return s;
}

// Which of message, template and prompt is needed depends on kind, but the table has no way to
// express that: all are read whenever they are present, and no combination is refused here. The
// C++ member is template_ because template is a keyword.
const Schema<ScheduleActionCfg>& scheduleAction() {
  using A = ScheduleActionCfg;
  static const Schema<A> s =
      Schema<A>()
          .key("kind", &A::kind, "", "what the schedule does", {"send_message", "llm_prompt"})
          .key("target", &A::target, kNoEffect)
          .key("command", &A::command, kNoEffect)
          .key("script", &A::script, kNoEffect)
          .key("message", &A::message, "", "text posted by send_message")
          .key("template", &A::template_, "", "template file whose text is posted")
          .key("prompt", &A::prompt, "", "prompt whose model answer llm_prompt posts");
  return s;
}

const Schema<ScheduleFailureCfg>& scheduleFailure() {
  using F = ScheduleFailureCfg;
  static const Schema<F> s = Schema<F>()
                                 .key("notify_room", &F::notify_room, kNoEffect)
                                 .key("escalate_to", &F::escalate_to, kNoEffect);
  return s;
}

// A schedule without output_room still parses and is kept in the record; the skipping described in
// the meaning is left to the code that runs schedules.
const Schema<ScheduleCfg>& schedule() {
  using S = ScheduleCfg;
  static const Schema<S> s =
      Schema<S>()
          .key("name", &S::name, "", "the schedule's name in logs")
          .key("cron", &S::cron, "", "when: a cron expression (5 fields, @every, CRON_TZ=)")
          .section("action", &S::action, scheduleAction(), "what it does")
          .section("on_failure", &S::on_failure, scheduleFailure(), "what a failure does")
          .key("output_room", &S::output_room, "",
               "room that receives the result; a schedule without it is skipped");
  return s;
}

const Schema<StorageStateCfg>& storageState() {
  using S = StorageStateCfg;
  static const Schema<S> s =
      Schema<S>().key("backend", &S::backend, kNoEffect).key("path", &S::path, kNoEffect);
  return s;
}

const Schema<StorageCacheCfg>& storageCache() {
  using C = StorageCacheCfg;
  static const Schema<C> s = Schema<C>()
                                 .key("enabled", &C::enabled, kNoEffect)
                                 .key("backend", &C::backend, kNoEffect)
                                 .key("ttl", &C::ttl, kNoEffect)
                                 .key("max_entries", &C::max_entries, kNoEffect);
  return s;
}

const Schema<StorageHistoryCfg>& storageHistory() {
  using H = StorageHistoryCfg;
  static const Schema<H> s = Schema<H>()
                                 .key("backend", &H::backend, kNoEffect)
                                 .key("path", &H::path, kNoEffect)
                                 .key("retention", &H::retention, kNoEffect);
  return s;
}

// The default of base_path depends on the environment and on the agent's id, so it cannot be
// filled in while the text is parsed; the table can only put it into words.
const Schema<StorageCfg>& storage() {
  using S = StorageCfg;
  static const Schema<S> s =
      Schema<S>()
          .key("base_path", &S::base_path, "$AGENTS_DATA_DIR/<id>, else data/ beside the agent file",
               "the agent's data directory")
          .section("state", &S::state, storageState(), "no effect")
          .section("cache", &S::cache, storageCache(), "no effect")
          .section("history", &S::history, storageHistory(), "no effect");
  return s;
}

const Schema<MemoryCfg>& memory() {
  using M = MemoryCfg;
  static const Schema<M> s =
      Schema<M>()
          .key("enabled", &M::enabled, "false", "open the persistent memory store")
          .key("window_size", &M::window_size, "20", "most messages kept per conversation window")
          .key("db_path", &M::db_path, "<data directory>/memory.db", "memory database file");
  return s;
}

const Schema<SkillsCfg>& skills() {
  using S = SkillsCfg;
  static const Schema<S> s =
      Schema<S>()
          .key("enabled", &S::enabled, "false", "load skills and run their scripts")
          .key("path", &S::path, "skills/", "base directory of the skills")
          .key("categories", &S::categories, "", "categories the skill search is restricted to")
          .key("timeout", &S::timeout, "60s", "time limit of one skill script");
  return s;
}

// The pairs host and device_id, device_agent_url and device_agent_url_env, and timeout_seconds and
// client_timeout_s are stored side by side as written. Choosing between them follows the rules in
// the meanings and is not done by the readers.
const Schema<DeviceMeshConfig>& deviceMesh() {
  using D = DeviceMeshConfig;
  static const Schema<D> s =
      Schema<D>()
          .key("enabled", &D::enabled, "false", "connect to a device agent and offer its tools")
          .key("host", &D::host, "device_id", "name of the device")
          .key("device_id", &D::device_id, "", "device id; stands in for host when that is empty")
          .key("mode", &D::mode, "user", "which built-in device tools are registered",
               {"user", "sudo", "all"})
          .key("device_agent_url", &D::device_agent_url, "", "base address of the device agent")
          .key("device_agent_url_env", &D::device_agent_url_env, "",
               "environment variable whose non-empty value replaces device_agent_url")
          .key("manifest_id", &D::manifest_id, kNoEffect)
          .key("tools_allowed", &D::tools_allowed, "every tool", "device tools to keep")
          .key("timeout_seconds", &D::timeout_seconds, "30", "request time limit in seconds")
          .key("client_timeout_s", &D::client_timeout_s, "",
               "the same time limit, used when timeout_seconds is 0")
          .key("expose_via_mcp", &D::expose_via_mcp, "true",
               "offer the device tools to the claude-code provider through the MCP bridge");
  return s;
}

// The root table of an agent file. Its first call builds every table below it, as each is an
// argument in the chain. The tables must stay free of cycles: a schema that reached itself would
// re-enter the initialisation of its own static, which is undefined, and flatten() would not come
// to an end.
const Schema<AgentConfig>& agentConfig() {
  using A = AgentConfig;
  static const Schema<A> s =
      Schema<A>()
          .section("agent", &A::agent, agentMeta(), "who the agent is and whether it starts")
          .section("personality", &A::personality, personality(),
                   "the character the system prompt describes")
          .section("llm", &A::llm, llm(), "the models")
          .section("tools", &A::tools, tools(), "the tools offered to the model")
          .section("matrix", &A::matrix, matrix(), "the Matrix account and what it listens to")
          .section("ssh", &A::ssh, ssh(), "connections of the SSH tool")
          .section("security", &A::security, security(), "audit, sanitizer, rate limits")
          .records("schedules", &A::schedules, schedule(), "the agent's cron jobs")
          .section("storage", &A::storage, storage(), "where the agent keeps its data")
          .section("memory", &A::memory, memory(), "persistent memory")
          .section("skills", &A::skills, skills(), "skills with scripts")
          .optionalSection("device_mesh", &A::device_mesh, deviceMesh(), "absent: off",
                           "a remote device agent's tools");
  return s;
}

// ---- a special agent's file ----

const Schema<SpecialMeta>& specialMeta() {
  using S = SpecialMeta;
  // A non-empty id here is also what hasSpecialID() looks for, so special.id does double duty: it
  // names the agent and decides which root table reads the file.
  static const Schema<S> s =
      Schema<S>()
          .key("id", &S::id, "required", "the special agent's id (its bus address)")
          .key("type", &S::type, "required", "kind of special agent", {"orchestrator"})
          .key("enabled", &S::enabled, "false", "the orchestrator starts only when true")
          .key("description", &S::description, kNoEffect);
  return s;
}

const Schema<OrchestrationRoomCfg>& orchestrationRoom() {
  using R = OrchestrationRoomCfg;
  static const Schema<R> s =
      Schema<R>()
          .key("room_id", &R::room_id, "", "the room; entries without one are skipped")
          .key("participants", &R::participants, "", "agent ids that answer there, in order");
  return s;
}

// The rooms are a list and not a mapping by room, so the order in the file is kept, and two items
// with the same room_id both reach the record; nothing in the table merges them.
const Schema<OrchestrationCfg>& orchestration() {
  using O = OrchestrationCfg;
  static const Schema<O> s =
      Schema<O>()
          .key("max_iterations", &O::max_iterations, "3", "most answers per message")
          .key("quality_threshold", &O::quality_threshold, "",
               "score at or above which an answer is final (0: every score)")
          .key("delegation_timeout", &O::delegation_timeout, "30s", "wait for one agent's answer")
          .key("repetition_threshold", &O::repetition_threshold, "0.6",
               "similarity at or above which an answer counts as a repetition")
          .key("commands_as_commands", &O::commands_as_commands, "false",
               "a command (\"!ping\") in a managed room is answered by every agent there as a "
               "command instead of being routed")
          .key("route_mentions", &O::route_mentions, "false",
               "a message that mentions exactly one participant goes to that participant "
               "without asking the model")
          .records("rooms", &O::rooms, orchestrationRoom(), "rooms managed from the start");
  return s;
}

// Reuses the whole llm() table, so the fallback, reasoning and tool_use sections also parse here
// and bring no finding, even though the meaning names only llm.primary as used. A top-level
// section of the agent format, such as matrix, is an unknown key in a special file.
const Schema<SpecialConfig>& specialConfig() {
  using S = SpecialConfig;
  static const Schema<S> s =
      Schema<S>()
          .section("special", &S::special, specialMeta(), "who the special agent is")
          .section("llm", &S::llm, llm(), "the orchestrator's model (llm.primary only)")
          .section("orchestration", &S::orchestration, orchestration(), "routing of shared rooms");
  return s;
}

// ---- descriptions and unknown keys ----

std::string join(std::string_view prefix, std::string_view name) {
  // Without this case a top-level key would get a leading dot, ".agent" instead of "agent".
  if (prefix.empty()) return std::string(name);
  return std::string(prefix) + "." + std::string(name);
}

// Lists each key before its children, depth first in table order, so a section always stands
// directly above what it contains. The views of the tables are copied into strings, which makes a
// KeyDoc independent of them.
void flatten(const std::vector<Key>& keys, const std::string& prefix, std::vector<KeyDoc>& out) {
  for (const auto& k : keys) {
    std::string path = join(prefix, k.name);
    out.push_back({path, k.type, std::string(k.def), std::string(k.meaning),
                   {k.values.begin(), k.values.end()}, k.noEffect});
    if (!k.children) continue;
    // The suffix is added after the key itself has been listed, so the list appears as "schedules"
    // and its children as "schedules[].name". A mapping works the same way: "ssh.targets", then
    // "ssh.targets.<name>.hosts".
    if (k.type == KeyType::RecordList) path += "[]";
    if (k.type == KeyType::RecordMap) path += ".<name>";
    flatten(*k.children, path, out);
  }
}

int mark(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  return m.is_null() || m.line < 0 ? 0 : m.line + 1;
}

// Compares a mapping with the keys of its table and adds what it finds to out in the order of the
// document. Nothing is decoded: a value of the wrong shape, such as a text where a section
// belongs, is passed over without a finding.
void walk(const YAML::Node& n, const std::vector<Key>& keys, const std::string& path,
          std::vector<KeyFinding>& out, int depth = 0) {
  // A step into children goes one level down a table and so ends by itself, but a merge goes on
  // with the same keys. The depth limit is what bounds a long or circular chain of merges; below
  // it, nothing more is reported.
  if (depth > 64 || !n.IsMap()) return;
  for (const auto& kv : n) {
    // A YAML key may itself be a list or a mapping. It has no name to compare with the table, and
    // asking it for a scalar would give nothing useful.
    if (!kv.first.IsScalar()) continue;
    const std::string& name = kv.first.Scalar();
    if (name == "<<") {  // merged mappings bring keys of this same mapping
      // The path stays the same because merged keys act as if written in this mapping. The line is
      // that of the merged key itself, so a finding can point to the anchor's place in the file,
      // and a mapping merged twice is reported for both places.
      if (kv.second.IsMap()) walk(kv.second, keys, path, out, depth + 1);
      // The list form of a merge, "<<: [*a, *b]": each mapping in it is checked in turn against
      // the same table.
      if (kv.second.IsSequence()) {
        for (const auto& m : kv.second) walk(m, keys, path, out, depth + 1);
      }
      // "<<" is in no table, so falling through would report it as an unknown key.
      continue;
    }
    auto it = std::find_if(keys.begin(), keys.end(), [&](const Key& k) { return k.name == name; });
    if (it == keys.end()) {
      std::vector<std::string_view> names;
      for (const auto& k : keys) names.push_back(k.name);
      // The line is that of the key, not of its value, which may start further down. The
      // suggestion is sought only among the keys of this level and is empty when none is close
      // enough.
      out.push_back({KeyFinding::Kind::UnknownKey, join(path, name), mark(kv.first),
                     NearestKey(name, names)});
      // Does not descend: no table describes what lies below an unknown key. A misspelt section
      // therefore gives one finding, not one for each line inside it.
      continue;
    }
    std::string sub = join(path, name);
    // An empty text and a null ("mode:" with nothing after it) count as not set and bring no
    // finding. Lists and mappings are skipped too, as they have no single word to compare.
    if (!it->values.empty() && kv.second.IsScalar() && !kv.second.Scalar().empty()) {
      const std::string& v = kv.second.Scalar();
      if (std::find(it->values.begin(), it->values.end(), v) == it->values.end()) {
        // Here the line is that of the value. The finding also carries the offending word and all
        // the accepted ones, so that Describe() can print them without access to the table.
        out.push_back({KeyFinding::Kind::BadValue, sub, mark(kv.second),
                       NearestKey(v, it->values), v, {it->values.begin(), it->values.end()}});
      }
    }
    if (!it->children) continue;
    if (it->type == KeyType::Section) {
      // No check for a mapping is needed first: walk() returns at once for anything else,
      // including a section left empty.
      walk(kv.second, *it->children, sub, out, depth + 1);
    } else if (it->type == KeyType::RecordList && kv.second.IsSequence()) {
      for (size_t i = 0; i < kv.second.size(); ++i) {
        // Indexes count from 0, so a wrong kind in the second schedule is reported at
        // "schedules[1].action.kind".
        walk(kv.second[i], *it->children, sub + "[" + std::to_string(i) + "]", out, depth + 1);
      }
    } else if (it->type == KeyType::RecordMap && kv.second.IsMap()) {
      // The entry names are the file's own choice and are not compared with anything; only the
      // record under each name is checked, with the name as part of the path.
      for (const auto& entry : kv.second) {
        if (entry.first.IsScalar()) {
          walk(entry.second, *it->children, sub + "." + entry.first.Scalar(), out, depth + 1);
        }
      }
    }
  }
}

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of two
// neighbours ("enabeld" is one step from "enabled").
size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i bytes of a and the first j bytes of b. The extra
  // row and column stand for the empty prefix, so empty words need no special case. The table
  // takes time and space in proportion to the product of both lengths, which is small for key
  // names.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  // Reaching an empty prefix from i bytes takes i deletions, and the next line does the same for j
  // insertions; the recurrence below starts from these two borders.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The cheapest of dropping a byte of a, inserting a byte of b, and matching or replacing the
      // last bytes. All three cells are already filled, because the loops go row by row and from
      // left to right.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two neighbours in swapped order cost one step instead of two replacements. For "enabeld"
      // and "enabled" the first four letters agree, so d[4][4] is 0; at i = j = 6 the pair "el"
      // meets "le" and d[6][6] becomes 1; the final "d" matches and the result is 1. The tests on
      // i and j keep the indexes i - 2 and j - 2 inside the table.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// ---- decoding ----

template <class T>
core::Result<T> decodeAs(const YAML::Node& doc, const Schema<T>& schema) {
  // yaml-cpp may still throw while walking odd documents; nothing may escape this module.
  try {
    // Shared by the root map and the readers run on it. They report nothing to their caller, so
    // the decoder has to live through the whole read and be asked for the outcome afterwards.
    Decoder d;
    T out;
    schema.Read(Map(d, doc, ""), out);
    // Has to follow Read() and precede the return: without it a record with unreadable values
    // would be handed out as a success. On failure the partly filled record is dropped.
    if (auto st = d.Finish(); !st) return core::Fail(std::move(st.error()));
    return out;
  } catch (const std::exception& e) {
    // Gives an exception the same form as other failures, so a caller needs only to look at the
    // Result. The "yaml: " prefix shows that the text comes from a caught exception.
    return core::Fail(std::string("yaml: ") + e.what(), core::ErrorKind::InvalidArgument);
  }
}

// Parses the text and decodes the document with the given table. A syntax error from Parse() is
// passed on unchanged, and no decoding is tried after it.
template <class T>
core::Result<T> parseAs(std::string_view text, const Schema<T>& schema) {
  auto doc = core::yaml::Parse(text);
  if (!doc) return core::Fail(std::move(doc.error()));
  return decodeAs<T>(*doc, schema);
}

// special.id as a non-empty scalar; anything else means "not a special file".
bool hasSpecialID(const YAML::Node& doc) {
  // An exception while looking for the id is answered with false, so a document this odd is
  // treated as an agent file and its real error comes from decoding it as one.
  try {
    if (!doc.IsMap()) return false;
    YAML::Node special = doc["special"];
    // The kind has to be known before the next lookup: yaml-cpp throws when a plain text, as in
    // "special: x", is subscripted.
    if (!special || !special.IsMap()) return false;
    YAML::Node id = special["id"];
    // "id:" without a value is null and not a scalar, and id: "" is empty, so both give false.
    // Such a file is then read with the agent table, where "special" is an unknown key.
    return id && id.IsScalar() && !id.Scalar().empty();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// The switch has no default label, so that compilers which warn about unhandled enumerators can
// point here when a KeyType is added.
std::string_view KeyTypeName(KeyType t) {
  switch (t) {
    case KeyType::Text: return "text";
    case KeyType::Bool: return "boolean";
    case KeyType::Int: return "integer";
    case KeyType::Real: return "real";
    case KeyType::Duration: return "duration";
    case KeyType::TextList: return "list of texts";
    case KeyType::TextMap: return "mapping of texts";
    case KeyType::Section: return "section";
    case KeyType::RecordList: return "list of records";
    case KeyType::RecordMap: return "mapping of records";
  }
  // Reached only for a value that is none of the enumerators; it keeps the function from running
  // off its end.
  return "";
}

// Flattened once, on the first call, and then shared; the reference stays valid for the rest of
// the program's run. Since the list comes from the table that also reads the file, the two cannot
// disagree about which keys exist.
const std::vector<KeyDoc>& AgentKeys() {
  static const std::vector<KeyDoc> keys = [] {
    std::vector<KeyDoc> out;
    flatten(agentConfig().Keys(), "", out);
    return out;
  }();
  return keys;
}

// The counterpart for special files. Its llm part has the same paths and texts as the one in
// AgentKeys(), because both trees hang on the same llm() table.
const std::vector<KeyDoc>& SpecialKeys() {
  static const std::vector<KeyDoc> keys = [] {
    std::vector<KeyDoc> out;
    flatten(specialConfig().Keys(), "", out);
    return out;
  }();
  return keys;
}

// Finds the candidate with the smallest editDistance() to word, provided it lies within a limit
// that grows with the length of the words. The result is empty when no candidate qualifies or
// there are none at all.
std::string NearestKey(std::string_view word, const std::vector<std::string_view>& candidates) {
  std::string best;
  size_t bestDistance = 0;
  for (auto c : candidates) {
    size_t d = editDistance(word, c);
    // A third of the longer word, but at least 1 and at most 3. For "prot" and "port" that is 4 /
    // 3 = 1, and the swap costs 1, so "port" is accepted. For words of 7 letters the limit is 2,
    // and from 12 letters on it stays at 3. The lower bound lets very short names have a
    // suggestion at all; the upper one keeps long names from matching unrelated ones.
    size_t limit = std::max<size_t>(1, std::min<size_t>(3, std::max(word.size(), c.size()) / 3));
    if (d > limit) continue;
    // An empty best means nothing has been accepted yet, since the candidates are not empty words.
    // The strict comparison lets the earlier candidate win a tie, so the table order decides.
    if (best.empty() || d < bestDistance) {
      best = std::string(c);
      bestDistance = d;
    }
  }
  return best;
}

// Findings are a successful result: a file full of unknown keys returns a list, and an error means
// only that the text could not be parsed or walked. An empty list means that nothing was found.
core::Result<std::vector<KeyFinding>> CheckKeys(std::string_view yaml_text) {
  auto doc = core::yaml::Parse(yaml_text);
  if (!doc) return core::Fail(std::move(doc.error()));
  std::vector<KeyFinding> out;
  try {
    // The same test as in ParseAgentOrSpecial(), so a file is checked against the table that would
    // read it. The choice binds a reference to one of two static lists and copies neither.
    const auto& keys = hasSpecialID(*doc) ? specialConfig().Keys() : agentConfig().Keys();
    walk(*doc, keys, "", out);
  } catch (const std::exception& e) {
    return core::Fail(std::string("yaml: ") + e.what(), core::ErrorKind::InvalidArgument);
  }
  return out;
}

// Puts a finding into one sentence, without its line number. A misspelt key gives "unknown key
// tools.http.enabeld (did you mean enabled?)". A wrong word gives: schedules[0].action.kind:
// "send_mesage" is not one of send_message, llm_prompt (did you mean send_message?).
std::string Describe(const KeyFinding& f) {
  std::string s;
  if (f.kind == KeyFinding::Kind::UnknownKey) {
    s = "unknown key " + f.path;
  } else {
    s = f.path + ": \"" + f.value + "\" is not one of ";
    for (size_t i = 0; i < f.allowed.size(); ++i) s += (i ? ", " : "") + f.allowed[i];
  }
  if (!f.suggestion.empty()) s += " (did you mean " + f.suggestion + "?)";
  return s;
}

// Parses the text once and lets special.id choose the table, so a caller need not know beforehand
// which kind of file it has. No validation takes place: the record is only known to have been
// decoded.
core::Result<std::variant<AgentConfig, SpecialConfig>> ParseAgentOrSpecial(
    std::string_view yaml_text) {
  auto doc = core::yaml::Parse(yaml_text);
  if (!doc) return core::Fail(std::move(doc.error()));
  // The choice is final. If a file with a special.id fails to decode, its error is returned and
  // the agent table is not tried, as that would hide the real cause behind a misleading one.
  if (hasSpecialID(*doc)) {
    auto special = decodeAs<SpecialConfig>(*doc, specialConfig());
    if (!special) return core::Fail(std::move(special.error()));
    // Moves the record out of its Result into the variant; the alternative it lands in is what
    // tells the caller which kind of file was read.
    return std::move(*special);
  }
  auto agent = decodeAs<AgentConfig>(*doc, agentConfig());
  if (!agent) return core::Fail(std::move(agent.error()));
  return std::move(*agent);
}

// Uses the agent table whatever the text holds, with no look at special.id. A special file given
// to it is read as an agent's, with its special section ignored.
core::Result<AgentConfig> ParseAgentConfig(std::string_view yaml_text) {
  return parseAs<AgentConfig>(yaml_text, agentConfig());
}

// The mirror case: without a special.id the text is still read with the special table, and the
// missing id is left for Validate() to refuse.
core::Result<SpecialConfig> ParseSpecialConfig(std::string_view yaml_text) {
  return parseAs<SpecialConfig>(yaml_text, specialConfig());
}

}  // namespace config
