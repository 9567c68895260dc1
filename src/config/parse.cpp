#include "config/parse.h"

#include <yaml-cpp/yaml.h>

#include <exception>
#include <string>

#include "core/yaml.h"

namespace config {

namespace {

using core::yaml::Decoder;
using core::yaml::Map;

void decode(const Map& m, AgentMeta& a) {
  m.Text("id", a.id);
  m.Text("name", a.name);
  m.Text("version", a.version);
  m.Text("type", a.type);
  m.Bool("enabled", a.enabled);
  m.Bool("template", a.template_);
  m.Text("description", a.description);
  m.TextList("tags", a.tags);
}

void decode(const Map& m, PersonalityCfg& p) {
  m.Text("tone", p.tone);
  m.Text("verbosity", p.verbosity);
  m.Text("role", p.role);
  m.Text("backstory", p.backstory);
  m.TextList("expertise", p.expertise);
  m.TextList("limitations", p.limitations);
  m.TextList("custom_directives", p.custom_directives);
  {
    Map c = m.Child("communication");
    auto& cc = p.communication;
    c.Text("formality", cc.formality);
    c.Text("humor", cc.humor);
    c.Text("personality", cc.personality);
    c.Text("response_style", cc.response_style);
    c.TextList("quirks", cc.quirks);
    c.TextList("avoid_topics", cc.avoid_topics);
    c.TextList("catchphrases", cc.catchphrases);
  }
  {
    Map b = m.Child("behavior");
    auto& bb = p.behavior;
    b.Bool("typing_indicator", bb.typing_indicator);
    b.Bool("proactive", bb.proactive);
    b.Bool("ask_confirmation", bb.ask_confirmation);
    b.Bool("show_reasoning", bb.show_reasoning);
    b.Bool("thread_replies", bb.thread_replies);
    b.Bool("acknowledge_receipt", bb.acknowledge_receipt);
  }
  m.Text("language", p.language);
  m.Text("emoji_style", p.emoji_style);
  m.Text("prefix", p.prefix);
  m.Text("error_style", p.error_style);
  m.TextList("languages_supported", p.languages_supported);
  {
    Map t = m.Child("templates");
    auto& tt = p.templates;
    t.Text("greeting", tt.greeting);
    t.Text("unknown_command", tt.unknown_command);
    t.Text("permission_denied", tt.permission_denied);
    t.Text("error", tt.error);
    t.Text("success", tt.success);
    t.Text("busy", tt.busy);
  }
}

void decode(const Map& m, ClaudeCodeCfg& c) {
  m.Text("binary", c.binary);
  m.Dur("timeout", c.timeout);
  m.Bool("disable_tools", c.disable_tools);
  m.TextList("allowed_tools", c.allowed_tools);
  m.TextList("disallowed_tools", c.disallowed_tools);
  m.Text("working_dir", c.working_dir);
  m.Text("permission_mode", c.permission_mode);
  m.Text("model", c.model);
  m.Text("fallback_model", c.fallback_model);
  m.Text("session_id", c.session_id);
  m.TextList("add_dirs", c.add_dirs);
  m.Bool("streaming", c.streaming);
  m.Bool("show_tool_progress", c.show_tool_progress);
  m.Text("mcp_config_path", c.mcp_config_path);
  m.Text("mcp_server_name", c.mcp_server_name);
}

void decode(const Map& m, LLMProviderCfg& p) {
  m.Text("provider", p.provider);
  m.Text("model", p.model);
  m.Text("api_key_env", p.api_key_env);
  m.Text("base_url", p.base_url);
  m.Int("max_tokens", p.max_tokens);
  m.Real("temperature", p.temperature);
  decode(m.Child("claude_code"), p.claude_code);
}

void decode(const Map& m, LLMCfg& l) {
  decode(m.Child("primary"), l.primary);
  decode(m.Child("fallback"), l.fallback);
  {
    Map r = m.Child("reasoning");
    r.Text("system_prompt_file", l.reasoning.system_prompt_file);
    r.Int("context_window", l.reasoning.context_window);
    r.Int("memory_messages", l.reasoning.memory_messages);
  }
  {
    Map t = m.Child("tool_use");
    t.Bool("enabled", l.tool_use.enabled);
    t.Int("max_iterations", l.tool_use.max_iterations);
    t.Bool("parallel_calls", l.tool_use.parallel_calls);
  }
  {
    Map r = m.Child("rate_limit");
    r.Int("requests_per_minute", l.rate_limit.requests_per_minute);
    r.Int("tokens_per_minute", l.rate_limit.tokens_per_minute);
    r.Int("concurrent_requests", l.rate_limit.concurrent_requests);
  }
}

void decode(const Map& m, MCPServerCfg& s) {
  m.Text("name", s.name);
  m.Text("transport", s.transport);
  m.Text("command", s.command);
  m.TextList("args", s.args);
  m.TextMap("env", s.env);
  m.Text("url", s.url);
  m.TextMap("headers", s.headers);
  m.TextList("tools", s.tools);
  m.Text("prefix", s.prefix);
  m.Dur("timeout", s.timeout);
}

void decode(const Map& m, ToolsCfg& t) {
  {
    Map s = m.Child("ssh");
    s.Bool("enabled", t.ssh.enabled);
    s.TextList("allowed_targets", t.ssh.allowed_targets);
    s.TextList("allowed_commands", t.ssh.allowed_commands);
    s.TextList("forbidden_commands", t.ssh.forbidden_commands);
    s.Dur("timeout", t.ssh.timeout);
    s.Int("max_concurrent", t.ssh.max_concurrent);
    s.TextList("require_confirmation", t.ssh.require_confirmation);
  }
  {
    Map h = m.Child("http");
    h.Bool("enabled", t.http.enabled);
    h.TextList("allowed_domains", t.http.allowed_domains);
    h.Dur("timeout", t.http.timeout);
    h.Int("max_retries", t.http.max_retries);
  }
  {
    Map s = m.Child("scripts");
    s.Bool("enabled", t.scripts.enabled);
    s.Text("scripts_dir", t.scripts.scripts_dir);
    s.TextList("allowed", t.scripts.allowed);
    s.Dur("timeout", t.scripts.timeout);
    s.Bool("sandbox", t.scripts.sandbox);
  }
  {
    Map f = m.Child("file_ops");
    f.Bool("enabled", t.file_ops.enabled);
    f.TextList("allowed_paths", t.file_ops.allowed_paths);
    f.Bool("read_only", t.file_ops.read_only);
  }
  m.Child("matrix_send").TextList("allowed_rooms", t.matrix_send.allowed_rooms);
  {
    Map mcp = m.Child("mcp");
    mcp.Bool("enabled", t.mcp.enabled);
    mcp.Records("servers", [&](const Map& item) {
      MCPServerCfg s;
      decode(item, s);
      t.mcp.servers.push_back(std::move(s));
    });
    Map e = mcp.Child("expose");
    e.Int("port", t.mcp.expose.port);
    e.TextList("tools", t.mcp.expose.tools);
  }
  m.Child("memory").Bool("enabled", t.memory.enabled);
  {
    Map k = m.Child("knowledge");
    k.Bool("enabled", t.knowledge.enabled);
    k.Text("dir", t.knowledge.dir);
  }
  {
    Map k = m.Child("shared_knowledge");
    k.Bool("enabled", t.shared_knowledge.enabled);
    k.Text("dir", t.shared_knowledge.dir);
    k.Text("db_path", t.shared_knowledge.db_path);
  }
  m.Child("skills").TextList("allowed_interpreters", t.skills.allowed_interpreters);
  {
    Map i = m.Child("imdb");
    i.Bool("enabled", t.imdb.enabled);
    i.Text("api_key", t.imdb.api_key);
    i.Text("api_key_env", t.imdb.api_key_env);
    i.Dur("timeout", t.imdb.timeout);
  }
  {
    Map x = m.Child("exchange_rate");
    x.Bool("enabled", t.exchange_rate.enabled);
    x.Text("api_key", t.exchange_rate.api_key);
    x.Text("api_key_env", t.exchange_rate.api_key_env);
    x.Dur("timeout", t.exchange_rate.timeout);
  }
}

void decode(const Map& m, MatrixCfg& x) {
  m.Text("homeserver", x.homeserver);
  m.Text("user_id", x.user_id);
  m.Text("access_token_env", x.access_token_env);
  m.Text("device_id", x.device_id);
  {
    Map e = m.Child("encryption");
    e.Bool("enabled", x.encryption.enabled);
    e.Text("store_path", x.encryption.store_path);
    e.Text("pickle_key_env", x.encryption.pickle_key_env);
    e.Text("recovery_key_env", x.encryption.recovery_key_env);
    e.Text("trust_mode", x.encryption.trust_mode);
  }
  {
    Map r = m.Child("rooms");
    r.TextList("listen", x.rooms.listen);
    r.TextList("respond", x.rooms.respond);
    r.TextList("admin", x.rooms.admin);
  }
  {
    Map f = m.Child("filters");
    f.Text("command_prefix", x.filters.command_prefix);
    f.Bool("ignore_bots", x.filters.ignore_bots);
    f.TextList("ignore_users", x.filters.ignore_users);
    f.Bool("mention_respond", x.filters.mention_respond);
    f.Bool("dm_respond", x.filters.dm_respond);
    f.TextList("allowed_users", x.filters.allowed_users);
    f.Text("unauthorized_response", x.filters.unauthorized_response);
    f.Int("min_power_level", x.filters.min_power_level);
  }
  {
    Map t = m.Child("threads");
    t.Bool("enabled", x.threads.enabled);
    t.Bool("auto_thread", x.threads.auto_thread);
  }
}

void decode(const Map& m, SSHCfg& s) {
  {
    Map d = m.Child("defaults");
    d.Text("user", s.defaults.user);
    d.Text("key_file_env", s.defaults.key_file_env);
    d.Text("known_hosts", s.defaults.known_hosts);
    d.Int("port", s.defaults.port);
    d.Dur("keepalive_interval", s.defaults.keepalive_interval);
    d.Dur("timeout", s.defaults.timeout);
  }
  m.Entries("targets", [&](const std::string& name, const Map& item) {
    SSHTargetCfg t;
    item.TextList("hosts", t.hosts);
    item.Text("user", t.user);
    item.Int("port", t.port);
    item.Text("jump_host", t.jump_host);
    item.Text("key_file_env", t.key_file_env);
    s.targets[name] = std::move(t);
  });
}

void decode(const Map& m, SecurityCfg& s) {
  m.Entries("roles", [&](const std::string& name, const Map& item) {
    SecurityRoleCfg r;
    item.TextList("users", r.users);
    item.TextList("actions", r.actions);
    s.roles[name] = std::move(r);
  });
  {
    Map a = m.Child("audit");
    a.Bool("enabled", s.audit.enabled);
    a.Text("log_file", s.audit.log_file);
    a.Text("log_to_room", s.audit.log_to_room);
    a.TextList("include", s.audit.include);
  }
  m.Child("secrets").Text("provider", s.secrets.provider);
  {
    Map z = m.Child("sanitize");
    z.Bool("enabled", s.sanitize.enabled);
    z.Text("mode", s.sanitize.mode);
    z.Text("min_severity", s.sanitize.min_severity);
    z.TextList("disabled_patterns", s.sanitize.disabled_patterns);
  }
  {
    Map r = m.Child("tool_rate_limit");
    r.Bool("enabled", s.tool_rate_limit.enabled);
    r.Int("max_calls_per_min", s.tool_rate_limit.max_calls_per_min);
    r.Int("cleanup_interval_s", s.tool_rate_limit.cleanup_interval_s);
  }
}

void decode(const Map& m, ScheduleCfg& s) {
  m.Text("name", s.name);
  m.Text("cron", s.cron);
  {
    Map a = m.Child("action");
    a.Text("kind", s.action.kind);
    a.Text("target", s.action.target);
    a.Text("command", s.action.command);
    a.Text("script", s.action.script);
    a.Text("message", s.action.message);
    a.Text("template", s.action.template_);
    a.Text("prompt", s.action.prompt);
  }
  {
    Map f = m.Child("on_failure");
    f.Text("notify_room", s.on_failure.notify_room);
    f.Text("escalate_to", s.on_failure.escalate_to);
  }
  m.Text("output_room", s.output_room);
}

void decode(const Map& m, StorageCfg& s) {
  m.Text("base_path", s.base_path);
  {
    Map st = m.Child("state");
    st.Text("backend", s.state.backend);
    st.Text("path", s.state.path);
  }
  {
    Map c = m.Child("cache");
    c.Bool("enabled", s.cache.enabled);
    c.Text("backend", s.cache.backend);
    c.Dur("ttl", s.cache.ttl);
    c.Int("max_entries", s.cache.max_entries);
  }
  {
    Map h = m.Child("history");
    h.Text("backend", s.history.backend);
    h.Text("path", s.history.path);
    h.Dur("retention", s.history.retention);
  }
}

void decode(const Map& m, DeviceMeshConfig& d) {
  m.Bool("enabled", d.enabled);
  m.Text("host", d.host);
  m.Text("device_id", d.device_id);
  m.Text("mode", d.mode);
  m.Text("device_agent_url", d.device_agent_url);
  m.Text("device_agent_url_env", d.device_agent_url_env);
  m.Text("manifest_id", d.manifest_id);
  m.TextList("tools_allowed", d.tools_allowed);
  m.Int("timeout_seconds", d.timeout_seconds);
  m.Int("client_timeout_s", d.client_timeout_s);
  m.OptBool("expose_via_mcp", d.expose_via_mcp);
}

void decode(const Map& root, AgentConfig& c) {
  decode(root.Child("agent"), c.agent);
  decode(root.Child("personality"), c.personality);
  decode(root.Child("llm"), c.llm);
  decode(root.Child("tools"), c.tools);
  decode(root.Child("matrix"), c.matrix);
  decode(root.Child("ssh"), c.ssh);
  decode(root.Child("security"), c.security);
  root.Records("schedules", [&](const Map& item) {
    ScheduleCfg s;
    decode(item, s);
    c.schedules.push_back(std::move(s));
  });
  decode(root.Child("storage"), c.storage);
  {
    Map m = root.Child("memory");
    m.Bool("enabled", c.memory.enabled);
    m.Int("window_size", c.memory.window_size);
    m.Text("db_path", c.memory.db_path);
  }
  {
    Map s = root.Child("skills");
    s.Bool("enabled", c.skills.enabled);
    s.Text("path", c.skills.path);
    s.TextList("categories", c.skills.categories);
    s.Dur("timeout", c.skills.timeout);
  }
  // A section written as null ("device_mesh:") counts as absent, like a missing one.
  if (root.Has("device_mesh")) {
    DeviceMeshConfig d;
    decode(root.Child("device_mesh"), d);
    c.device_mesh = std::move(d);
  }
}

void decode(const Map& root, SpecialConfig& c) {
  {
    Map s = root.Child("special");
    s.Text("id", c.special.id);
    s.Text("type", c.special.type);
    s.Bool("enabled", c.special.enabled);
    s.Text("description", c.special.description);
  }
  decode(root.Child("llm"), c.llm);
  {
    Map o = root.Child("orchestration");
    auto& oc = c.orchestration;
    o.Int("max_iterations", oc.max_iterations);
    o.Real("quality_threshold", oc.quality_threshold);
    o.Dur("delegation_timeout", oc.delegation_timeout);
    o.Real("repetition_threshold", oc.repetition_threshold);
    o.Records("rooms", [&](const Map& item) {
      OrchestrationRoomCfg r;
      item.Text("room_id", r.room_id);
      item.TextList("participants", r.participants);
      oc.rooms.push_back(std::move(r));
    });
  }
}

template <class T>
core::Result<T> decodeAs(const YAML::Node& doc) {
  // yaml-cpp may still throw while walking odd documents; nothing may escape this module.
  try {
    Decoder d;
    T out;
    decode(Map(d, doc, ""), out);
    if (auto st = d.Finish(); !st) return core::Fail(std::move(st.error()));
    return out;
  } catch (const std::exception& e) {
    return core::Fail(std::string("yaml: ") + e.what(), core::ErrorKind::InvalidArgument);
  }
}

template <class T>
core::Result<T> parseAs(std::string_view text) {
  auto doc = core::yaml::Parse(text);
  if (!doc) return core::Fail(std::move(doc.error()));
  return decodeAs<T>(*doc);
}

// special.id as a non-empty scalar; anything else means "not a special file".
bool hasSpecialID(const YAML::Node& doc) {
  try {
    if (!doc.IsMap()) return false;
    YAML::Node special = doc["special"];
    if (!special || !special.IsMap()) return false;
    YAML::Node id = special["id"];
    return id && id.IsScalar() && !id.Scalar().empty();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

core::Result<std::variant<AgentConfig, SpecialConfig>> ParseAgentOrSpecial(
    std::string_view yaml_text) {
  auto doc = core::yaml::Parse(yaml_text);
  if (!doc) return core::Fail(std::move(doc.error()));
  if (hasSpecialID(*doc)) {
    auto special = decodeAs<SpecialConfig>(*doc);
    if (!special) return core::Fail(std::move(special.error()));
    return std::move(*special);
  }
  auto agent = decodeAs<AgentConfig>(*doc);
  if (!agent) return core::Fail(std::move(agent.error()));
  return std::move(*agent);
}

core::Result<AgentConfig> ParseAgentConfig(std::string_view yaml_text) {
  return parseAs<AgentConfig>(yaml_text);
}

core::Result<SpecialConfig> ParseSpecialConfig(std::string_view yaml_text) {
  return parseAs<SpecialConfig>(yaml_text);
}

}  // namespace config
