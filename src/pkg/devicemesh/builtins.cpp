// The sixteen built-in device-mesh tools: schemas, argument mappings and descriptions.
#include <cctype>
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "pkg/devicemesh/registry.h"
#include "pkg/devicemesh/validate.h"

namespace pkg::devicemesh {

namespace {

using json = nlohmann::json;

// Treats an explicit null like a missing key. An empty string passes, so a mapping that needs real
// text has to check for that itself, as shell.eval does.
core::Result<std::string> requireString(const json& in, const std::string& key) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return core::Fail(key + " is required");
  if (!it->is_string()) return core::Fail(fmt::format("{} must be a string, got {}", key, KindName(*it)));
  return it->get<std::string>();
}

// Stops at the first element that is not text and reports its position counted from 0: ["ls", 5]
// fails at index 1. An empty array passes, and callers that need an element test for it.
core::Result<std::vector<std::string>> requireStringSlice(const json& in, const std::string& key) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return core::Fail(key + " is required");
  if (!it->is_array()) return core::Fail(fmt::format("expected array of strings, got {}", KindName(*it)));
  std::vector<std::string> out;
  for (size_t i = 0; i < it->size(); ++i) {
    const json& v = (*it)[i];
    if (!v.is_string()) return core::Fail(fmt::format("index {}: expected string, got {}", i, KindName(v)));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Reads a number leniently and never fails. Fractions are cut towards zero, so 2.9 gives 2 and
// -2.9 gives -2; text, booleans, null and floats out of range give def. A missing key is not
// handled here: callers look it up first.
int64_t toInt(const json& v, int64_t def) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Converting a double that does not fit int64_t is undefined behaviour. The bound 9e18 lies
    // just under 2^63, about 9.22e18, and isfinite rules out NaN and infinity.
    if (std::isfinite(d) && std::fabs(d) < 9e18) return static_cast<int64_t>(d);
  }
  return def;
}

// Copies key when it holds a non-empty text.
void textIfSet(const json& in, json& out, const char* key) {
  auto it = in.find(key);
  // A value of another type is dropped without an error, and an empty one is dropped too, so the
  // request looks as if the key had not been given.
  if (it != in.end() && it->is_string() && !it->get<std::string>().empty()) out[key] = *it;
}

// Builds the schema of a closed object: additionalProperties is false, so a key missing from props
// is not allowed by the schema. Each name in required should therefore also be in props. With no
// required names the "required" key is left out altogether, as for proc.list.
json obj(std::initializer_list<std::pair<const char*, json>> props, std::vector<std::string> required) {
  json p = json::object();
  for (const auto& [k, v] : props) p[k] = v;
  json s = {{"type", "object"}, {"properties", p}, {"additionalProperties", false}};
  if (!required.empty()) s["required"] = required;
  return s;
}
json str() { return {{"type", "string"}}; }
json integer() { return {{"type", "integer"}}; }
// The doubled braces matter: {{"type", "string"}} becomes an object, while {"type", "string"}
// would become an array of two strings.
json strList() { return {{"type", "array"}, {"items", {{"type", "string"}}}}; }

ToolSpec spec(std::string name, std::string capability, bool approval, json schema,
              ArgMappingFunc mapping, std::string description) {
  ToolSpec s;
  s.Name = std::move(name);
  s.Capability = std::move(capability);
  s.RequiresApproval = approval;
  s.InputSchema = std::move(schema);
  s.ArgMapping = std::move(mapping);
  s.Description = std::move(description);
  return s;
}

}  // namespace

// Builds a fresh list on each call. Each argument mapping starts a new object and copies only the
// keys it knows, so anything else in the input goes no further. Bad input comes back as a failed
// Result. The lambdas capture nothing and keep no state between calls. A new parameter has to be
// added in two places, the schema and the mapping, or it is declared but never sent.
std::vector<ToolSpec> BuiltinSpecs() {
  std::vector<ToolSpec> out;

  // exec
  {
    auto s = spec(
        "exec", "shell.exec", false,
        obj({{"argv", strList()}, {"cwd", str()}, {"timeout_s", integer()}}, {"argv"}),
        [](const json& in) -> core::Result<json> {
          auto argv = requireStringSlice(in, "argv");
          if (!argv) return core::Fail(argv.error());
          // An empty array satisfies both the schema and requireStringSlice, yet it names no
          // program to run.
          if (argv->empty()) return core::Fail("argv must not be empty");
          json out = {{"argv", *argv}};
          textIfSet(in, out, "cwd");
          // The 30 is not a default for a missing key, which simply stays out of the request. It
          // replaces a value that is present but unusable: "fast" gives 30, while 12.7 gives 12.
          if (auto t = in.find("timeout_s"); t != in.end()) out["timeout_s"] = toInt(*t, 30);
          return out;
        },
        "Execute a command on the remote device. argv is run directly as a program and its "
        "arguments, with NO shell. Returns stdout, stderr, exit_code and duration_ms. Use it to "
        "list files, run scripts and invoke command-line programs already installed on the "
        "device. Do NOT use it for shell redirection, pipes or globs.");
    // Normalizes the reply so that stdout, stderr and exit_code are present whatever the device
    // sent, and a field of the wrong type cannot reach the reader. duration_ms appears only when
    // it was reported, and other fields are dropped.
    s.ResultMapping = [](const json& r) -> core::Result<json> {
      json out = {{"stdout", ""}, {"stderr", ""}, {"exit_code", 0}};
      if (!r.is_object()) return out;
      if (r.contains("stdout") && r["stdout"].is_string()) out["stdout"] = r["stdout"];
      if (r.contains("stderr") && r["stderr"].is_string()) out["stderr"] = r["stderr"];
      if (r.contains("exit_code")) out["exit_code"] = toInt(r["exit_code"], 0);
      if (r.contains("duration_ms")) out["duration_ms"] = toInt(r["duration_ms"], 0);
      return out;
    };
    out.push_back(std::move(s));
  }
  // shell.eval
  {
    // The nested braces again decide the JSON type: lists of key and value pairs turn into
    // objects, while the three plain strings under "enum" turn into an array.
    json schema = obj({{"cmd", {{"type", "string"},
                                {"minLength", 1},
                                {"description", "Shell command string. Bash or PowerShell syntax depending on device OS."}}},
                       {"shell", {{"type", "string"},
                                  {"enum", {"auto", "bash", "powershell"}},
                                  {"description", "Force shell. 'auto' (default) picks by device OS."}}},
                       {"cwd", {{"type", "string"}, {"description", "Optional absolute path to run from."}}}},
                      {"cmd"});
    auto s = spec(
        "shell.eval", "shell.eval", false, schema,
        [](const json& in) -> core::Result<json> {
          auto cmd = requireString(in, "cmd");
          if (!cmd) return core::Fail(cmd.error());
          // Repeats the schema's minLength rule, because requireString lets an empty string
          // through.
          if (cmd->empty()) return core::Fail("cmd must not be empty");
          json out = {{"cmd", *cmd}};
          textIfSet(in, out, "shell");
          textIfSet(in, out, "cwd");
          return out;
        },
        "Evaluate a free-form shell command on the device. Auto-detects bash (Linux/WSL) or "
        "powershell (Windows). Hardcoded safety blocklist applies (rm -rf /, dd, mkfs, "
        "fork-bombs, shutdown, etc.) — these always reject. Auto-approve patterns ('^git ', "
        "'^ls ', '^cat ', etc.) execute directly. Other commands may require operator approval "
        "(returns approval_status='queued' and the operator must confirm in Element).");
    // Passes an object on unchanged, unlike exec, so that fields such as approval_status reach the
    // caller. Any other kind of reply becomes an empty object.
    s.ResultMapping = [](const json& r) -> core::Result<json> {
      return r.is_object() ? r : json::object();
    };
    out.push_back(std::move(s));
  }
  out.push_back(spec(
      "fs.read", "fs.read", false, obj({{"path", str()}, {"max_bytes", integer()}}, {"path"}),
      [](const json& in) -> core::Result<json> {
        auto path = requireString(in, "path");
        if (!path) return core::Fail(path.error());
        json out = {{"path", *path}};
        // A missing max_bytes is not sent at all; one that is not a number is sent as 0.
        if (auto m = in.find("max_bytes"); m != in.end()) out["max_bytes"] = toInt(*m, 0);
        return out;
      },
      "Read a file on the remote device. Returns content_b64 (base64) or content (utf8), size, "
      "mtime. Use max_bytes to cap large files."));
  out.push_back(spec(
      "fs.write", "fs.write", false,
      obj({{"path", str()}, {"content", str()}, {"content_b64", str()}, {"mode", integer()}}, {"path"}),
      [](const json& in) -> core::Result<json> {
        auto path = requireString(in, "path");
        if (!path) return core::Fail(path.error());
        json out = {{"path", *path}};
        // The schema can only demand path, so the rule that at least one form of content is needed
        // is enforced here. Both may be given, and both are then sent. textIfSet would not do for
        // this: it drops "", which is valid content for an empty file.
        bool any = false;
        for (const char* k : {"content", "content_b64"}) {
          if (auto it = in.find(k); it != in.end() && it->is_string()) {
            out[k] = *it;
            any = true;
          }
        }
        if (!any) return core::Fail("fs.write requires content or content_b64");
        // The number is passed on as it stands; no octal conversion happens here.
        if (auto m = in.find("mode"); m != in.end()) out["mode"] = toInt(*m, 0);
        return out;
      },
      "Write a file on the remote device. Creates parent dirs if missing. Overwrites if the file "
      "exists. Use content_b64 for binary; use content for utf8. Optional mode (octal int)."));
  out.push_back(spec(
      "fs.list", "fs.list", false, obj({{"dir", str()}, {"glob", str()}}, {"dir"}),
      [](const json& in) -> core::Result<json> {
        auto dir = requireString(in, "dir");
        if (!dir) return core::Fail(dir.error());
        json out = {{"dir", *dir}};
        textIfSet(in, out, "glob");
        return out;
      },
      "List a directory on the remote device. Returns entries: [{name, kind, size, mtime}]. "
      "Optional glob filter."));
  out.push_back(spec(
      "fs.stat", "fs.stat", false, obj({{"path", str()}}, {"path"}),
      [](const json& in) -> core::Result<json> {
        auto path = requireString(in, "path");
        if (!path) return core::Fail(path.error());
        // Doubled braces give an object with the single key path; single braces would give the
        // array ["path", value].
        return json{{"path", *path}};
      },
      "Stat a file or dir on the remote device. Returns kind, size, mtime, mode."));
  out.push_back(spec(
      "git.clone", "git.clone", false, obj({{"url", str()}, {"dest", str()}, {"branch", str()}}, {"url", "dest"}),
      [](const json& in) -> core::Result<json> {
        // The checks run in order and stop at the first failure, so when both keys are missing the
        // error names url.
        auto url = requireString(in, "url");
        if (!url) return core::Fail(url.error());
        auto dest = requireString(in, "dest");
        if (!dest) return core::Fail(dest.error());
        json out = {{"url", *url}, {"dest", *dest}};
        textIfSet(in, out, "branch");
        return out;
      },
      "Clone a git repository on the remote device. Returns commit_sha and branch."));
  out.push_back(spec(
      "git.commit", "git.commit", false,
      obj({{"repo", str()}, {"message", str()}, {"files", strList()}}, {"repo", "message"}),
      [](const json& in) -> core::Result<json> {
        auto repo = requireString(in, "repo");
        if (!repo) return core::Fail(repo.error());
        auto message = requireString(in, "message");
        if (!message) return core::Fail(message.error());
        json out = {{"repo", *repo}, {"message", *message}};
        // The list is taken whole or not at all: if it is empty or holds anything but text, files
        // stays out, the same request as when it was never given. The test for empty is needed
        // because all_of is true for an empty range.
        if (auto f = in.find("files"); f != in.end() && f->is_array() && !f->empty() &&
                                      std::all_of(f->begin(), f->end(), [](const json& x) { return x.is_string(); })) {
          out["files"] = *f;
        }
        return out;
      },
      "Stage and commit changes in a repo on the remote device. Stages all changes by default; "
      "pass files: [\"a\",\"b\"] to stage a subset. Returns commit_sha."));
  out.push_back(spec(
      "git.push", "git.push", false, obj({{"repo", str()}, {"remote", str()}, {"branch", str()}}, {"repo"}),
      [](const json& in) -> core::Result<json> {
        auto repo = requireString(in, "repo");
        if (!repo) return core::Fail(repo.error());
        json out = {{"repo", *repo}};
        // No defaults are filled in here; without these keys the choice of remote and branch is
        // left to the device.
        textIfSet(in, out, "remote");
        textIfSet(in, out, "branch");
        return out;
      },
      "Push the current branch of a repo. Optional remote (default origin) and branch (default "
      "current)."));
  // The true marks the tool as needing approval; of the built-in tools only this one and proc.kill
  // set it. The mapping itself neither checks nor waits for an approval.
  out.push_back(spec(
      "pkg.install", "pkg.install", true, obj({{"name", str()}}, {"name"}),
      [](const json& in) -> core::Result<json> {
        auto name = requireString(in, "name");
        if (!name) return core::Fail(name.error());
        return json{{"name", *name}};
      },
      "Install an OS package (apt/dnf/pacman depending on host). Requires approval — the "
      "operator must accept the action in #operator-approvals before it executes."));
  out.push_back(spec(
      "pkg.search", "pkg.search", false, obj({{"query", str()}}, {"query"}),
      [](const json& in) -> core::Result<json> {
        auto q = requireString(in, "query");
        if (!q) return core::Fail(q.error());
        return json{{"query", *q}};
      },
      "Search the OS package cache. No install. Returns matching packages."));
  out.push_back(spec(
      "proc.list", "proc.list", false, obj({{"user", str()}, {"name_like", str()}}, {}),
      [](const json& in) -> core::Result<json> {
        // Starts as an explicit object because a default-built json is null, and with no filter
        // given that null would be sent in place of {}.
        json out = json::object();
        textIfSet(in, out, "user");
        textIfSet(in, out, "name_like");
        return out;
      },
      "List processes on the remote device. Optional filters: user, name_like."));
  out.push_back(spec(
      "proc.kill", "proc.kill", true, obj({{"pid", integer()}, {"signal", str()}}, {"pid"}),
      [](const json& in) -> core::Result<json> {
        // Presence is tested by hand because requireString would refuse a number.
        auto pid = in.find("pid");
        if (pid == in.end() || pid->is_null()) return core::Fail("proc.kill: pid is required");
        json out = {{"pid", toInt(*pid, 0)}};
        if (auto s = in.find("signal"); s != in.end() && s->is_string() && !s->get<std::string>().empty()) {
          std::string sig = s->get<std::string>();
          // Signal names are accepted in any case, so "term" is sent as "TERM". The cast to
          // unsigned char is required: toupper is undefined for negative values other than EOF,
          // which a plain char can hold for bytes above 127.
          for (char& c : sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          out["signal"] = sig;
        }
        return out;
      },
      "Send a signal to a process. Signal default TERM. Killing destructive signals on processes "
      "owned by another uid requires approval."));
  out.push_back(spec(
      "docker.list", "docker.container.list", false, obj({{"all", {{"type", "boolean"}}}}, {}),
      [](const json& in) -> core::Result<json> {
        json out = json::object();
        // Only a real boolean is copied, false included; the text "true" is ignored.
        if (auto a = in.find("all"); a != in.end() && a->is_boolean()) out["all"] = *a;
        return out;
      },
      "List Docker containers on the remote device. Pass all=true to include stopped."));
  out.push_back(spec(
      "docker.exec", "docker.container.exec", false, obj({{"container", str()}, {"argv", strList()}}, {"container", "argv"}),
      [](const json& in) -> core::Result<json> {
        auto c = requireString(in, "container");
        if (!c) return core::Fail(c.error());
        auto argv = requireStringSlice(in, "argv");
        if (!argv) return core::Fail(argv.error());
        // The same rule as in exec: an empty argv passes requireStringSlice but leaves nothing to
        // run.
        if (argv->empty()) return core::Fail("argv must not be empty");
        return json{{"container", *c}, {"argv", *argv}};
      },
      "Exec a command in a Docker container. argv is a string list (no shell)."));
  out.push_back(spec(
      "docker.logs", "docker.container.logs", false, obj({{"container", str()}, {"tail", integer()}}, {"container"}),
      [](const json& in) -> core::Result<json> {
        auto c = requireString(in, "container");
        if (!c) return core::Fail(c.error());
        json out = {{"container", *c}};
        // As with timeout_s, 100 only replaces a tail that is present but not a usable number; a
        // missing tail is not sent.
        if (auto t = in.find("tail"); t != in.end()) out["tail"] = toInt(*t, 100);
        return out;
      },
      "Read the last N lines of a Docker container's logs."));
  return out;
}

}  // namespace pkg::devicemesh
