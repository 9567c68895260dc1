// The records of an agent's configuration file (agents/<id>/config.yaml).
//
// Every record keeps the values as written in the file (zero when absent); nothing is filled
// in at load time, so "as configured" stays visible (listings, the info command, the device
// mesh bridge passing `mode` only when written). Where a key has a default, the record offers an
// accessor in UpperCamelCase that applies it, e.g. `tool_use.MaxIterations()`. Durations whose
// default applies "when not set" fall back only when the value is exactly zero: a negative value
// is passed on, so the component that uses it reports it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/device_mesh_config.h"
#include "config/llm_config.h"
#include "config/personality_config.h"
#include "core/env.h"
#include "core/signal.h"  // core::Duration

namespace config {

// ---- agent ----

struct AgentMeta {
  std::string id;
  std::string name;
  std::string version;
  std::string type;  // "robot": command-only robot; anything else: full agent
  bool enabled = false;
  bool template_ = false;  // `agent.template`: a template is never started
  std::string description;
  std::vector<std::string> tags;

  bool IsRobot() const { return type == "robot"; }
};

// ---- tools ----

struct SSHToolCfg {
  bool enabled = false;
  std::vector<std::string> allowed_targets;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> forbidden_commands;
  core::Duration timeout{};
  int max_concurrent = 0;                         // no effect
  std::vector<std::string> require_confirmation;  // no effect

  // Per-command time limit: timeout, or 30 s when it is zero.
  core::Duration Timeout() const;
};

struct HTTPToolCfg {
  bool enabled = false;
  std::vector<std::string> allowed_domains;
  core::Duration timeout{};
  int max_retries = 0;  // no effect

  // Whole-request time limit: timeout, or 30 s when it is zero.
  core::Duration Timeout() const;
};

// tools.scripts; accepted and kept, read by nothing.
struct ScriptsToolCfg {
  bool enabled = false;
  std::string scripts_dir;
  std::vector<std::string> allowed;
  core::Duration timeout{};
  bool sandbox = false;
};

struct FileOpsToolCfg {
  bool enabled = false;
  std::vector<std::string> allowed_paths;
  bool read_only = false;
};

struct MatrixSendToolCfg {
  std::vector<std::string> allowed_rooms;  // empty = every room
};

// tools.mcp.servers[].auth: how the launcher authorizes itself to an HTTP server (OAuth).
// Secrets only by the names of environment variables.
struct MCPAuthCfg {
  std::string grant;        // authorization_code (empty), client_credentials or none
  std::string consent;      // operator (empty): launcher mcp-login; automatic
  std::string client_id;    // a pre-registered client
  std::string client_secret_env;
  std::string private_key_env;  // PEM key of private_key_jwt
  std::string signing_alg;      // ES256 or RS256; empty: by the key
  std::string token_endpoint_auth;  // empty: chosen from the server's metadata
  std::string client_metadata_url;  // the client ID metadata document's URL
  std::vector<std::string> scopes;  // asked for when the server names none
  int redirect_port = 0;
};

// One entry of tools.mcp.servers.
// What an MCP server may ask of the agent's own model (sampling/createMessage).
struct MCPSamplingCfg {
  bool enabled = false;
  int max_tokens = 0;    // 0: 1024
  int max_per_call = 0;  // 0: 3

  int MaxTokens() const { return max_tokens > 0 ? max_tokens : 1024; }
  int MaxPerCall() const { return max_per_call > 0 ? max_per_call : 3; }
};

struct MCPServerCfg {
  std::string name;
  std::string transport;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
  std::map<std::string, std::string> headers;
  std::vector<std::string> tools;
  std::string prefix;
  core::Duration timeout{};
  std::string elicitation;  // "ask" (when empty), "defaults", "decline" or "off"
  core::Duration elicitation_timeout{};  // zero: 5 minutes
  MCPSamplingCfg sampling;
  MCPAuthCfg auth;
};

// tools.mcp.expose; accepted and kept, read by nothing.
struct MCPExposeCfg {
  int port = 0;
  std::vector<std::string> tools;
};

struct MCPToolCfg {
  bool enabled = false;
  std::vector<MCPServerCfg> servers;
  MCPExposeCfg expose;
};

struct MemoryToolCfg {
  bool enabled = false;
};

struct KnowledgeToolCfg {
  bool enabled = false;
  std::string dir;

  // The documents' directory: dir, or "agents/<agent_id>/knowledge" when empty.
  std::string Dir(std::string_view agent_id) const;
};

struct SharedKnowledgeToolCfg {
  bool enabled = false;
  std::string dir;
  std::string db_path;

  // dir, or "knowledges" when empty.
  std::string Dir() const;
  // db_path, or "knowledges/data/knowledge.db" when empty.
  std::string DbPath() const;
};

struct SkillsToolCfg {
  std::vector<std::string> allowed_interpreters;

  // allowed_interpreters, or {"bash", "sh"} when empty.
  std::vector<std::string> AllowedInterpreters() const;
};

struct IMDbToolCfg {
  bool enabled = false;
  std::string api_key;
  std::string api_key_env;
  core::Duration timeout{};

  // HTTP time limit: timeout, or 10 s when it is zero.
  core::Duration Timeout() const;
  // api_key when set, else the value of the variable named by api_key_env (may be empty).
  std::string ResolvedAPIKey(const core::EnvLookup& lookup = core::GetEnv) const;
};

struct ExchangeRateToolCfg {
  bool enabled = false;
  std::string api_key;
  std::string api_key_env;
  core::Duration timeout{};

  // HTTP time limit: timeout, or 10 s when it is zero.
  core::Duration Timeout() const;
  // api_key when set, else the value of the variable named by api_key_env (may be empty).
  std::string ResolvedAPIKey(const core::EnvLookup& lookup = core::GetEnv) const;
};

struct ToolsCfg {
  SSHToolCfg ssh;
  HTTPToolCfg http;
  ScriptsToolCfg scripts;
  FileOpsToolCfg file_ops;
  MatrixSendToolCfg matrix_send;
  MCPToolCfg mcp;
  MemoryToolCfg memory;
  KnowledgeToolCfg knowledge;
  SharedKnowledgeToolCfg shared_knowledge;
  SkillsToolCfg skills;
  IMDbToolCfg imdb;
  ExchangeRateToolCfg exchange_rate;
};

// ---- matrix ----

struct MatrixEncryptionCfg {
  bool enabled = false;
  std::string store_path;  // empty: the working directory
  std::string pickle_key_env;
  std::string recovery_key_env;
  std::string trust_mode;  // no effect

  // The store file: store_path (the working directory when empty) joined with "crypto.db",
  // cleaned.
  std::string StoreFile() const;
};

struct MatrixRoomsCfg {
  std::vector<std::string> listen;   // empty = all rooms
  std::vector<std::string> respond;  // no effect
  std::vector<std::string> admin;    // no effect
};

struct MatrixFiltersCfg {
  std::string command_prefix;
  bool ignore_bots = false;
  std::vector<std::string> ignore_users;
  bool mention_respond = false;        // no effect
  bool dm_respond = false;             // no effect
  std::vector<std::string> allowed_users;  // no effect
  std::string unauthorized_response;   // no effect
  int min_power_level = 0;             // no effect
};

struct MatrixThreadsCfg {
  bool enabled = false;
  bool auto_thread = false;
};

struct MatrixCfg {
  std::string homeserver;
  std::string user_id;
  std::string access_token_env;
  std::string device_id;
  MatrixEncryptionCfg encryption;
  MatrixRoomsCfg rooms;
  MatrixFiltersCfg filters;
  MatrixThreadsCfg threads;
};

// ---- ssh ----

struct SSHDefaultsCfg {
  std::string user;
  std::string key_file_env;
  std::string known_hosts;
  int port = 0;
  core::Duration keepalive_interval{};
  core::Duration timeout{};
};

struct SSHTargetCfg {
  std::vector<std::string> hosts;
  std::string user;
  int port = 0;
  std::string jump_host;
  std::string key_file_env;
};

struct SSHCfg {
  SSHDefaultsCfg defaults;
  std::map<std::string, SSHTargetCfg> targets;  // by target name
};

// ---- security ----

// security.roles.<name>; no effect (access comes from the central policy).
struct SecurityRoleCfg {
  std::vector<std::string> users;
  std::vector<std::string> actions;
};

struct AuditCfg {
  bool enabled = false;
  std::string log_file;
  std::string log_to_room;
  std::vector<std::string> include;
};

struct SecretsCfg {
  std::string provider;  // no effect
};

// Mode and severity stay as written: the sanitizer interprets them ("strip"/"reject" without
// regard to case, otherwise warn; exactly "low"/"high", otherwise medium).
struct SanitizeCfg {
  bool enabled = false;
  std::string mode;
  std::string min_severity;
  std::vector<std::string> disabled_patterns;
};

struct ToolRateLimitCfg {
  bool enabled = false;
  int max_calls_per_min = 0;
  int cleanup_interval_s = 0;

  // max_calls_per_min, or 10 when it is 0 or less.
  int MaxCallsPerMin() const { return max_calls_per_min <= 0 ? 10 : max_calls_per_min; }
  // cleanup_interval_s seconds, or 60 s when it is 0 or less.
  core::Duration CleanupInterval() const;
};

struct SecurityCfg {
  std::map<std::string, SecurityRoleCfg> roles;  // no effect
  AuditCfg audit;
  SecretsCfg secrets;
  SanitizeCfg sanitize;
  ToolRateLimitCfg tool_rate_limit;
};

// ---- schedules ----

struct ScheduleActionCfg {
  std::string kind;  // "send_message" or "llm_prompt"
  std::string target;
  std::string command;
  std::string script;
  std::string message;
  std::string template_;  // `template`
  std::string prompt;
};

struct ScheduleFailureCfg {
  std::string notify_room;
  std::string escalate_to;
};

struct ScheduleCfg {
  std::string name;
  std::string cron;
  ScheduleActionCfg action;
  ScheduleFailureCfg on_failure;
  std::string output_room;  // a schedule without it is skipped
};

// ---- storage, memory, skills ----

struct StorageStateCfg {
  std::string backend;
  std::string path;
};

struct StorageCacheCfg {
  bool enabled = false;
  std::string backend;
  core::Duration ttl{};
  int max_entries = 0;
};

struct StorageHistoryCfg {
  std::string backend;
  std::string path;
  core::Duration retention{};
};

struct StorageCfg {
  std::string base_path;  // the data directory, used unchanged when set
  // Accepted and kept, read by nothing.
  StorageStateCfg state;
  StorageCacheCfg cache;
  StorageHistoryCfg history;
};

struct MemoryCfg {
  bool enabled = false;
  int window_size = 0;
  std::string db_path;

  // Messages per conversation window: window_size, or 20 when it is 0 or less or when the
  // memory store is off.
  int WindowSize() const { return !enabled || window_size <= 0 ? 20 : window_size; }
  // db_path, or "<data_dir>/memory.db" when empty.
  std::string DbPath(std::string_view data_dir) const;
};

struct SkillsCfg {
  bool enabled = false;
  std::string path;
  std::vector<std::string> categories;
  core::Duration timeout{};

  // path, or "skills/" when empty.
  std::string Path() const { return path.empty() ? std::string("skills/") : path; }
  // Time limit of one script: timeout, or 60 s when it is zero.
  core::Duration Timeout() const;
};

// ---- the whole file ----

struct AgentConfig {
  AgentMeta agent;
  PersonalityCfg personality;
  LLMCfg llm;
  ToolsCfg tools;
  MatrixCfg matrix;
  SSHCfg ssh;
  SecurityCfg security;
  std::vector<ScheduleCfg> schedules;
  StorageCfg storage;
  MemoryCfg memory;
  SkillsCfg skills;
  std::optional<DeviceMeshConfig> device_mesh;  // nullopt when the section is absent
  // Not read from the file: Load sets it to the file's directory ("." for a bare file name).
  std::string ConfigDir;
};

}  // namespace config
