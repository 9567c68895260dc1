/*
 * Checks how YAML text becomes configuration records, without any file on disk. One long document
 * covers the agent sections field by field, and small inline documents cover what a mostly empty
 * file leaves behind, a null or empty section, unknown keys and the special-agent variant. Each
 * test tests the parse result for success before it dereferences it, since a failed result carries
 * an error and no record. The values expected here are the raw ones as written, while defaults are
 * applied later by accessor methods such as MaxIterations().
 */
#include "config/parse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

// Every key of an agent file with a distinct, non-default value, so that a key read into the
// wrong field or under a misspelt name shows up.
constexpr const char* kEveryKey = R"(
agent:
  id: a1
  name: Agent One
  version: 2.1
  type: assistant
  enabled: true
  template: true
  description: desc
  tags: [t1, t2]
personality:
  tone: tone1
  verbosity: verb1
  role: role1
  backstory: story1
  expertise: [e1]
  limitations: [l1]
  custom_directives: [d1, d2]
  communication:
    formality: f1
    humor: h1
    personality: p1
    response_style: rs1
    quirks: [q1]
    avoid_topics: [at1]
    catchphrases: [c1]
  behavior:
    typing_indicator: true
    proactive: true
    ask_confirmation: true
    show_reasoning: true
    thread_replies: true
    acknowledge_receipt: true
  language: es
  emoji_style: none
  prefix: ">"
  error_style: dry
  languages_supported: [es, en]
  templates:
    greeting: g
    unknown_command: u
    permission_denied: pd
    error: e
    success: s
    busy: b
llm:
  primary:
    provider: claude-code
    model: pm
    api_key_env: PKEY
    base_url: http://p
    max_tokens: 1000
    temperature: 0.5
    claude_code:
      binary: /bin/claude
      timeout: 2m
      disable_tools: true
      allowed_tools: [Read]
      disallowed_tools: [Bash]
      working_dir: /w
      permission_mode: plan
      model: cm
      fallback_model: cfm
      session_id: sid
      add_dirs: [/x, /y]
      streaming: true
      show_tool_progress: true
      mcp_config_path: /m.json
      mcp_server_name: devmesh
  fallback:
    provider: openai
    model: fm
    api_key_env: FKEY
    base_url: http://f
    max_tokens: 10
    temperature: 1
  reasoning:
    system_prompt_file: prompt.md
    context_window: 8000
    memory_messages: 12
  tool_use:
    enabled: true
    max_iterations: 9
    parallel_calls: true
  rate_limit:
    requests_per_minute: 60
    tokens_per_minute: 1000
    concurrent_requests: 2
tools:
  ssh:
    enabled: true
    allowed_targets: [web]
    allowed_commands: [uptime]
    forbidden_commands: [rm]
    timeout: 45s
    max_concurrent: 3
    require_confirmation: [reboot]
  http:
    enabled: true
    allowed_domains: [example.org]
    timeout: 20s
    max_retries: 2
  scripts:
    enabled: true
    scripts_dir: sd
    allowed: [s1]
    timeout: 5s
    sandbox: true
  file_ops:
    enabled: true
    allowed_paths: [/data]
    read_only: true
  matrix_send:
    allowed_rooms: ["!r:hs"]
  mcp:
    enabled: true
    servers:
      - name: fs
        transport: stdio
        command: npx
        args: [-y, server]
        env: {A: "1", B: two}
        url: http://u
        headers: {X-K: v}
        tools: [read]
        prefix: fs_
        timeout: 12s
      - name: second
    expose:
      port: 9100
      tools: [x]
  memory:
    enabled: true
  knowledge:
    enabled: true
    dir: kdir
  shared_knowledge:
    enabled: true
    dir: sdir
    db_path: sdb
  skills:
    allowed_interpreters: [python3]
  imdb:
    enabled: true
    api_key: ik
    api_key_env: IKEY
    timeout: 3s
  exchange_rate:
    enabled: true
    api_key: xk
    api_key_env: XKEY
    timeout: 4s
matrix:
  homeserver: http://hs
  user_id: "@a1:hs"
  access_token_env: TOK
  device_id: DEV
  encryption:
    enabled: true
    store_path: /crypto
    pickle_key_env: PICK
    recovery_key_env: REC
    trust_mode: tofu
  rooms:
    listen: ["!l:hs"]
    respond: ["!rs:hs"]
    admin: ["!ad:hs"]
  filters:
    command_prefix: "!"
    ignore_bots: true
    ignore_users: ["@x:hs"]
    mention_respond: true
    dm_respond: true
    allowed_users: ["@y:hs"]
    unauthorized_response: no
    min_power_level: 50
  threads:
    enabled: true
    auto_thread: true
ssh:
  defaults:
    user: root
    key_file_env: SKEY
    known_hosts: /kh
    port: 22
    keepalive_interval: 15s
    timeout: 8s
  targets:
    web:
      hosts: [w1, w2]
      user: www
      port: 2222
      jump_host: jump
      key_file_env: WKEY
    db:
      hosts: [d1]
security:
  roles:
    admin:
      users: ["@u:hs"]
      actions: [all]
  audit:
    enabled: true
    log_file: audit.log
    log_to_room: "!audit:hs"
    include: [tool_call]
  secrets:
    provider: vault
  sanitize:
    enabled: true
    mode: STRIP
    min_severity: HIGH
    disabled_patterns: [p1]
  tool_rate_limit:
    enabled: true
    max_calls_per_min: 7
    cleanup_interval_s: 30
schedules:
  - name: s1
    cron: "*/5 * * * *"
    action:
      kind: send_message
      target: tg
      command: cmd
      script: scr
      message: msg
      template: tpl
      prompt: pr
    on_failure:
      notify_room: "!n:hs"
      escalate_to: "@boss:hs"
    output_room: "!o:hs"
  - name: s2
storage:
  base_path: /base
  state:
    backend: sqlite
    path: st
  cache:
    enabled: true
    backend: mem
    ttl: 1m
    max_entries: 99
  history:
    backend: file
    path: hist
    retention: 24h
memory:
  enabled: true
  window_size: 33
  db_path: /mem.db
skills:
  enabled: true
  path: sk
  categories: [c1, c2]
  timeout: 90s
device_mesh:
  enabled: true
  host: h1
  device_id: d1
  mode: sudo
  device_agent_url: http://dev
  device_agent_url_env: DEVURL
  manifest_id: man
  tools_allowed: [ls]
  timeout_seconds: 20
  client_timeout_s: 45
  expose_via_mcp: false
)";

// Parses kEveryKey once and then walks the record section by section in the order of the document.
// A new key needs a line in kEveryKey and an expectation here, with a value that its neighbours do
// not use. Flags are written as true, apart from expose_via_mcp, whose false has a meaning of its
// own.
TEST(ParseAgentConfig, ReadsEveryKeyIntoItsField) {
  auto r = config::ParseAgentConfig(kEveryKey);
  // ASSERT ends the test here on a parse failure, because the next line dereferences the result.
  // The error message is streamed only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(r) << r.error().Message();
  const config::AgentConfig& c = *r;

  EXPECT_EQ(c.agent.id, "a1");
  EXPECT_EQ(c.agent.name, "Agent One");
  // The document has 2.1 without quotes, which YAML could take for a number. The field is text and
  // must hold the characters as written.
  EXPECT_EQ(c.agent.version, "2.1");
  EXPECT_EQ(c.agent.type, "assistant");
  EXPECT_TRUE(c.agent.enabled);
  // The key is template, but that is a reserved word in C++, so the field carries a trailing
  // underscore.
  EXPECT_TRUE(c.agent.template_);
  EXPECT_EQ(c.agent.description, "desc");
  // The parentheses around Texts{...} are needed: the preprocessor does not treat braces as
  // grouping, so the comma between the elements would otherwise split the macro argument.
  EXPECT_EQ(c.agent.tags, (Texts{"t1", "t2"}));

  const auto& p = c.personality;
  EXPECT_EQ(p.tone, "tone1");
  EXPECT_EQ(p.verbosity, "verb1");
  EXPECT_EQ(p.role, "role1");
  EXPECT_EQ(p.backstory, "story1");
  EXPECT_EQ(p.expertise, (Texts{"e1"}));
  EXPECT_EQ(p.limitations, (Texts{"l1"}));
  EXPECT_EQ(p.custom_directives, (Texts{"d1", "d2"}));
  EXPECT_EQ(p.communication.formality, "f1");
  EXPECT_EQ(p.communication.humor, "h1");
  // This personality is a text inside communication, not the section of the same name that holds
  // it. The value p1 shows that the inner key was read.
  EXPECT_EQ(p.communication.personality, "p1");
  EXPECT_EQ(p.communication.response_style, "rs1");
  EXPECT_EQ(p.communication.quirks, (Texts{"q1"}));
  EXPECT_EQ(p.communication.avoid_topics, (Texts{"at1"}));
  EXPECT_EQ(p.communication.catchphrases, (Texts{"c1"}));
  EXPECT_TRUE(p.behavior.typing_indicator);
  EXPECT_TRUE(p.behavior.proactive);
  EXPECT_TRUE(p.behavior.ask_confirmation);
  EXPECT_TRUE(p.behavior.show_reasoning);
  EXPECT_TRUE(p.behavior.thread_replies);
  EXPECT_TRUE(p.behavior.acknowledge_receipt);
  EXPECT_EQ(p.language, "es");
  EXPECT_EQ(p.emoji_style, "none");
  // The document quotes this value because a bare > would start a folded block in YAML.
  EXPECT_EQ(p.prefix, ">");
  EXPECT_EQ(p.error_style, "dry");
  EXPECT_EQ(p.languages_supported, (Texts{"es", "en"}));
  EXPECT_EQ(p.templates.greeting, "g");
  EXPECT_EQ(p.templates.unknown_command, "u");
  EXPECT_EQ(p.templates.permission_denied, "pd");
  EXPECT_EQ(p.templates.error, "e");
  EXPECT_EQ(p.templates.success, "s");
  EXPECT_EQ(p.templates.busy, "b");

  const auto& pr = c.llm.primary;
  EXPECT_EQ(pr.provider, "claude-code");
  // The key model occurs three times under llm: pm here, cm inside claude_code and fm in the
  // fallback. Different values show that no level is read in place of another.
  EXPECT_EQ(pr.model, "pm");
  EXPECT_EQ(pr.api_key_env, "PKEY");
  EXPECT_EQ(pr.base_url, "http://p");
  EXPECT_EQ(pr.max_tokens, 1000);
  EXPECT_DOUBLE_EQ(pr.temperature, 0.5);
  const auto& cc = pr.claude_code;
  EXPECT_EQ(cc.binary, "/bin/claude");
  // Durations are written as a number with a unit and compared as chrono values, so 2m has to come
  // out as two minutes, not two milliseconds or a bare 2.
  EXPECT_EQ(cc.timeout, 2min);
  EXPECT_TRUE(cc.disable_tools);
  EXPECT_EQ(cc.allowed_tools, (Texts{"Read"}));
  EXPECT_EQ(cc.disallowed_tools, (Texts{"Bash"}));
  EXPECT_EQ(cc.working_dir, "/w");
  EXPECT_EQ(cc.permission_mode, "plan");
  EXPECT_EQ(cc.model, "cm");
  EXPECT_EQ(cc.fallback_model, "cfm");
  EXPECT_EQ(cc.session_id, "sid");
  EXPECT_EQ(cc.add_dirs, (Texts{"/x", "/y"}));
  EXPECT_TRUE(cc.streaming);
  EXPECT_TRUE(cc.show_tool_progress);
  EXPECT_EQ(cc.mcp_config_path, "/m.json");
  EXPECT_EQ(cc.mcp_server_name, "devmesh");
  // The fallback has the same keys as the primary provider but different values, so reading the
  // primary section twice would fail on each of these lines.
  const auto& fb = c.llm.fallback;
  EXPECT_EQ(fb.provider, "openai");
  EXPECT_EQ(fb.model, "fm");
  EXPECT_EQ(fb.api_key_env, "FKEY");
  EXPECT_EQ(fb.base_url, "http://f");
  EXPECT_EQ(fb.max_tokens, 10);
  // The document says 1 with no decimal point, so an integer literal must be accepted for a
  // floating-point field.
  EXPECT_DOUBLE_EQ(fb.temperature, 1.0);
  EXPECT_EQ(c.llm.reasoning.system_prompt_file, "prompt.md");
  EXPECT_EQ(c.llm.reasoning.context_window, 8000);
  EXPECT_EQ(c.llm.reasoning.memory_messages, 12);
  EXPECT_TRUE(c.llm.tool_use.enabled);
  EXPECT_EQ(c.llm.tool_use.max_iterations, 9);
  EXPECT_TRUE(c.llm.tool_use.parallel_calls);
  EXPECT_EQ(c.llm.rate_limit.requests_per_minute, 60);
  EXPECT_EQ(c.llm.rate_limit.tokens_per_minute, 1000);
  EXPECT_EQ(c.llm.rate_limit.concurrent_requests, 2);

  const auto& t = c.tools;
  EXPECT_TRUE(t.ssh.enabled);
  EXPECT_EQ(t.ssh.allowed_targets, (Texts{"web"}));
  EXPECT_EQ(t.ssh.allowed_commands, (Texts{"uptime"}));
  EXPECT_EQ(t.ssh.forbidden_commands, (Texts{"rm"}));
  // The tool timeouts all differ (45s, 20s, 5s, 12s, 3s and 4s), so a timeout that lands in
  // another tool's record is noticed.
  EXPECT_EQ(t.ssh.timeout, 45s);
  EXPECT_EQ(t.ssh.max_concurrent, 3);
  EXPECT_EQ(t.ssh.require_confirmation, (Texts{"reboot"}));
  EXPECT_TRUE(t.http.enabled);
  EXPECT_EQ(t.http.allowed_domains, (Texts{"example.org"}));
  EXPECT_EQ(t.http.timeout, 20s);
  EXPECT_EQ(t.http.max_retries, 2);
  EXPECT_TRUE(t.scripts.enabled);
  EXPECT_EQ(t.scripts.scripts_dir, "sd");
  EXPECT_EQ(t.scripts.allowed, (Texts{"s1"}));
  EXPECT_EQ(t.scripts.timeout, 5s);
  EXPECT_TRUE(t.scripts.sandbox);
  EXPECT_TRUE(t.file_ops.enabled);
  EXPECT_EQ(t.file_ops.allowed_paths, (Texts{"/data"}));
  EXPECT_TRUE(t.file_ops.read_only);
  // Room names start with an exclamation mark, which introduces a tag in YAML, so the document has
  // to quote them.
  EXPECT_EQ(t.matrix_send.allowed_rooms, (Texts{"!r:hs"}));
  EXPECT_TRUE(t.mcp.enabled);
  // This must be an ASSERT: the lines below index the vector, and going on with fewer than two
  // servers would read past its end.
  ASSERT_EQ(t.mcp.servers.size(), 2u);
  const auto& s0 = t.mcp.servers[0];
  EXPECT_EQ(s0.name, "fs");
  EXPECT_EQ(s0.transport, "stdio");
  EXPECT_EQ(s0.command, "npx");
  // A dash directly followed by a letter is ordinary text in YAML, so -y is an argument here and
  // does not open a nested list.
  EXPECT_EQ(s0.args, (Texts{"-y", "server"}));
  // The value of A is the quoted text "1" and stays a string. Maps compare by content, so the
  // order of the keys in the document does not matter.
  EXPECT_EQ(s0.env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "two"}}));
  EXPECT_EQ(s0.url, "http://u");
  EXPECT_EQ(s0.headers, (std::map<std::string, std::string>{{"X-K", "v"}}));
  EXPECT_EQ(s0.tools, (Texts{"read"}));
  EXPECT_EQ(s0.prefix, "fs_");
  EXPECT_EQ(s0.timeout, 12s);
  EXPECT_EQ(t.mcp.servers[1].name, "second");
  // The second server gives only its name. Its timeout must be zero and not the 12s of the entry
  // before it, so nothing carries over between list entries.
  EXPECT_EQ(t.mcp.servers[1].timeout, 0s);
  EXPECT_EQ(t.mcp.expose.port, 9100);
  EXPECT_EQ(t.mcp.expose.tools, (Texts{"x"}));
  // This is the switch under tools; the top-level memory section is a separate record, checked
  // further down. The same holds for tools.skills and the top-level skills.
  EXPECT_TRUE(t.memory.enabled);
  EXPECT_TRUE(t.knowledge.enabled);
  EXPECT_EQ(t.knowledge.dir, "kdir");
  EXPECT_TRUE(t.shared_knowledge.enabled);
  EXPECT_EQ(t.shared_knowledge.dir, "sdir");
  EXPECT_EQ(t.shared_knowledge.db_path, "sdb");
  EXPECT_EQ(t.skills.allowed_interpreters, (Texts{"python3"}));
  EXPECT_TRUE(t.imdb.enabled);
  EXPECT_EQ(t.imdb.api_key, "ik");
  EXPECT_EQ(t.imdb.api_key_env, "IKEY");
  EXPECT_EQ(t.imdb.timeout, 3s);
  EXPECT_TRUE(t.exchange_rate.enabled);
  EXPECT_EQ(t.exchange_rate.api_key, "xk");
  EXPECT_EQ(t.exchange_rate.api_key_env, "XKEY");
  EXPECT_EQ(t.exchange_rate.timeout, 4s);

  const auto& m = c.matrix;
  EXPECT_EQ(m.homeserver, "http://hs");
  // User names begin with @, a character YAML reserves at the start of a plain value, hence the
  // quotes in the document.
  EXPECT_EQ(m.user_id, "@a1:hs");
  EXPECT_EQ(m.access_token_env, "TOK");
  EXPECT_EQ(m.device_id, "DEV");
  EXPECT_TRUE(m.encryption.enabled);
  EXPECT_EQ(m.encryption.store_path, "/crypto");
  EXPECT_EQ(m.encryption.pickle_key_env, "PICK");
  EXPECT_EQ(m.encryption.recovery_key_env, "REC");
  EXPECT_EQ(m.encryption.trust_mode, "tofu");
  EXPECT_EQ(m.rooms.listen, (Texts{"!l:hs"}));
  EXPECT_EQ(m.rooms.respond, (Texts{"!rs:hs"}));
  EXPECT_EQ(m.rooms.admin, (Texts{"!ad:hs"}));
  EXPECT_EQ(m.filters.command_prefix, "!");
  EXPECT_TRUE(m.filters.ignore_bots);
  EXPECT_EQ(m.filters.ignore_users, (Texts{"@x:hs"}));
  EXPECT_TRUE(m.filters.mention_respond);
  EXPECT_TRUE(m.filters.dm_respond);
  EXPECT_EQ(m.filters.allowed_users, (Texts{"@y:hs"}));
  EXPECT_EQ(m.filters.unauthorized_response, "no");  // a text keeps its written form
  EXPECT_EQ(m.filters.min_power_level, 50);
  EXPECT_TRUE(m.threads.enabled);
  EXPECT_TRUE(m.threads.auto_thread);

  EXPECT_EQ(c.ssh.defaults.user, "root");
  EXPECT_EQ(c.ssh.defaults.key_file_env, "SKEY");
  EXPECT_EQ(c.ssh.defaults.known_hosts, "/kh");
  // The default port is 22 while the web target has 2222, so the two levels cannot be mistaken for
  // each other. The same goes for user (root and www) and key_file_env (SKEY and WKEY).
  EXPECT_EQ(c.ssh.defaults.port, 22);
  EXPECT_EQ(c.ssh.defaults.keepalive_interval, 15s);
  EXPECT_EQ(c.ssh.defaults.timeout, 8s);
  // Targets are a map keyed by name, not a list. The size is checked first because at() throws for
  // a missing name.
  ASSERT_EQ(c.ssh.targets.size(), 2u);
  const auto& web = c.ssh.targets.at("web");
  EXPECT_EQ(web.hosts, (Texts{"w1", "w2"}));
  EXPECT_EQ(web.user, "www");
  EXPECT_EQ(web.port, 2222);
  EXPECT_EQ(web.jump_host, "jump");
  EXPECT_EQ(web.key_file_env, "WKEY");
  // The db target sets hosts alone, which shows that a target with its other keys left out still
  // parses.
  EXPECT_EQ(c.ssh.targets.at("db").hosts, (Texts{"d1"}));

  const auto& sec = c.security;
  // Checked with ASSERT so that the at("admin") calls below cannot throw.
  ASSERT_EQ(sec.roles.count("admin"), 1u);
  EXPECT_EQ(sec.roles.at("admin").users, (Texts{"@u:hs"}));
  EXPECT_EQ(sec.roles.at("admin").actions, (Texts{"all"}));
  EXPECT_TRUE(sec.audit.enabled);
  EXPECT_EQ(sec.audit.log_file, "audit.log");
  EXPECT_EQ(sec.audit.log_to_room, "!audit:hs");
  EXPECT_EQ(sec.audit.include, (Texts{"tool_call"}));
  EXPECT_EQ(sec.secrets.provider, "vault");
  EXPECT_TRUE(sec.sanitize.enabled);
  // The upper-case spelling is deliberate input: the parser hands over mode and min_severity as
  // written and does not fold their case.
  EXPECT_EQ(sec.sanitize.mode, "STRIP");
  EXPECT_EQ(sec.sanitize.min_severity, "HIGH");
  EXPECT_EQ(sec.sanitize.disabled_patterns, (Texts{"p1"}));
  EXPECT_TRUE(sec.tool_rate_limit.enabled);
  EXPECT_EQ(sec.tool_rate_limit.max_calls_per_min, 7);
  // This key is a plain count of seconds held in an integer, unlike the duration fields, which
  // take a unit. CleanupInterval() is what turns it into a duration.
  EXPECT_EQ(sec.tool_rate_limit.cleanup_interval_s, 30);

  ASSERT_EQ(c.schedules.size(), 2u);
  const auto& s = c.schedules[0];
  EXPECT_EQ(s.name, "s1");
  // An unquoted value starting with * would be a YAML alias, so the cron text is quoted in the
  // document.
  EXPECT_EQ(s.cron, "*/5 * * * *");
  EXPECT_EQ(s.action.kind, "send_message");
  EXPECT_EQ(s.action.target, "tg");
  EXPECT_EQ(s.action.command, "cmd");
  EXPECT_EQ(s.action.script, "scr");
  EXPECT_EQ(s.action.message, "msg");
  EXPECT_EQ(s.action.template_, "tpl");
  EXPECT_EQ(s.action.prompt, "pr");
  EXPECT_EQ(s.on_failure.notify_room, "!n:hs");
  EXPECT_EQ(s.on_failure.escalate_to, "@boss:hs");
  EXPECT_EQ(s.output_room, "!o:hs");
  // The second schedule has a name and nothing else; its output room must be empty instead of
  // repeating the one from s1.
  EXPECT_EQ(c.schedules[1].name, "s2");
  EXPECT_EQ(c.schedules[1].output_room, "");

  EXPECT_EQ(c.storage.base_path, "/base");
  EXPECT_EQ(c.storage.state.backend, "sqlite");
  EXPECT_EQ(c.storage.state.path, "st");
  EXPECT_TRUE(c.storage.cache.enabled);
  EXPECT_EQ(c.storage.cache.backend, "mem");
  // Here 1m means one minute. The history retention below uses hours, so the units s, m and h are
  // all exercised by this document.
  EXPECT_EQ(c.storage.cache.ttl, 1min);
  EXPECT_EQ(c.storage.cache.max_entries, 99);
  EXPECT_EQ(c.storage.history.backend, "file");
  EXPECT_EQ(c.storage.history.path, "hist");
  EXPECT_EQ(c.storage.history.retention, 24h);

  EXPECT_TRUE(c.memory.enabled);
  // The window size is the stored number. WindowSize() is the accessor that also looks at enabled
  // and falls back to 20.
  EXPECT_EQ(c.memory.window_size, 33);
  EXPECT_EQ(c.memory.db_path, "/mem.db");
  EXPECT_TRUE(c.skills.enabled);
  EXPECT_EQ(c.skills.path, "sk");
  EXPECT_EQ(c.skills.categories, (Texts{"c1", "c2"}));
  EXPECT_EQ(c.skills.timeout, 90s);

  // The section is held in an optional, so its presence has to be asserted before the dereference
  // on the next line.
  ASSERT_TRUE(c.device_mesh.has_value());
  const auto& d = *c.device_mesh;
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.host, "h1");
  EXPECT_EQ(d.device_id, "d1");
  EXPECT_EQ(d.mode, "sudo");
  EXPECT_EQ(d.device_agent_url, "http://dev");
  EXPECT_EQ(d.device_agent_url_env, "DEVURL");
  EXPECT_EQ(d.manifest_id, "man");
  EXPECT_EQ(d.tools_allowed, (Texts{"ls"}));
  // Both timeouts are plain integers and get different values, because ResolvedTimeoutSeconds()
  // prefers this one and uses client_timeout_s only when this one is not positive.
  EXPECT_EQ(d.timeout_seconds, 20);
  EXPECT_EQ(d.client_timeout_s, 45);
  // Compares against an optional that holds false. EXPECT_FALSE would look at whether a value is
  // present, not at the value, and a written false must stay distinct from an absent key.
  EXPECT_EQ(d.expose_via_mcp, std::optional<bool>(false));

  EXPECT_EQ(c.ConfigDir, "");  // set by Load only
}

// A document with nothing but an agent id parses, and whatever it leaves out stays zero or empty.
// The parser must not fill in defaults, because the accessors recognise an unset value by its
// being zero.
TEST(ParseAgentConfig, AbsentKeysAreZero) {
  auto r = config::ParseAgentConfig("agent:\n  id: a\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->llm.tool_use.max_iterations, 0);  // kept as written; MaxIterations() gives 5
  EXPECT_EQ(r->tools.ssh.timeout, 0s);
  EXPECT_EQ(r->security.sanitize.mode, "");
  EXPECT_TRUE(r->schedules.empty());
  EXPECT_TRUE(r->tools.mcp.servers.empty());
  // An absent section gives an empty optional, not a record with zeroed fields.
  EXPECT_FALSE(r->device_mesh.has_value());
}

// Separates the states a device_mesh section can be in. Absence or null gives no record, while an
// empty map gives a record whose fields are unset. Within a record, expose_via_mcp has three
// states: unset, true and false.
TEST(ParseAgentConfig, DeviceMeshSectionPresence) {
  struct Case {
    const char* yaml;
    bool present;
    // Compared only when the section is present; in the rows without a section it is a filler.
    std::optional<bool> expose;
  };
  // A null counts as absent at both levels, but with different reach: "device_mesh:" drops the
  // whole section, while "expose_via_mcp:" leaves the section present and only that field unset.
  const Case cases[] = {
      {"agent: {id: a}\n", false, std::nullopt},
      {"device_mesh:\n", false, std::nullopt},  // null counts as absent
      {"device_mesh: {}\n", true, std::nullopt},
      {"device_mesh:\n  enabled: true\n", true, std::nullopt},
      {"device_mesh:\n  expose_via_mcp:\n", true, std::nullopt},
      {"device_mesh:\n  expose_via_mcp: true\n", true, true},
      {"device_mesh:\n  expose_via_mcp: false\n", true, false},
  };
  for (const auto& c : cases) {
    auto r = config::ParseAgentConfig(c.yaml);
    // Only the first row has an agent section, so this also requires the parser to accept a
    // document without an agent id.
    ASSERT_TRUE(r) << c.yaml << ": " << r.error().Message();
    EXPECT_EQ(r->device_mesh.has_value(), c.present) << c.yaml;
    if (r->device_mesh) {
      EXPECT_EQ(r->device_mesh->expose_via_mcp, c.expose) << c.yaml;
    }
  }
}

// Puts unknown keys at four depths: inside a known section, as a tool of its own, inside a list
// entry and at the top level. Their values include maps and lists, so skipping must work for
// nested content and not only for single values.
TEST(ParseAgentConfig, UnknownKeysAnywhereAreIgnored) {
  auto r = config::ParseAgentConfig(
      "agent:\n  id: a\n  colour: blue\n  nested: {deep: [1, 2]}\n"
      "tools:\n  teleport: {enabled: true}\n  mcp:\n    servers:\n      - name: s\n        extra: x\n"
      "future_section:\n  anything: [goes]\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->agent.id, "a");
  // The unknown key extra sits in this server entry; the entry must survive with its name instead
  // of being dropped.
  ASSERT_EQ(r->tools.mcp.servers.size(), 1u);
  EXPECT_EQ(r->tools.mcp.servers[0].name, "s");
}

// The same text holds both an agent and a special section. The special parser takes its id from
// special, so s and not a, and still reads llm, which both kinds of file use.
TEST(ParseSpecialConfig, IgnoresAgentSections) {
  auto r = config::ParseSpecialConfig("agent: {id: a}\nspecial: {id: s}\nllm: {primary: {provider: p}}\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->special.id, "s");
  EXPECT_EQ(r->llm.primary.provider, "p");
}

}  // namespace
