/*
 * Turns a configuration file into a checked record. The full loaders read the text, expand
 * environment variables, parse, register the names of secret variables and then validate; for an
 * agent they finally set ConfigDir. LoadMeta and CheckFileKeys skip the expansion and work on the
 * text as written. A failure at any of these steps ends the load, and nearly every error is
 * wrapped with the step and the path.
 */
#include "config/load.h"

#include <utility>
#include <vector>

#include "config/parse.h"
#include "config/secret_env.h"
#include "core/small_file.h"

namespace config {

namespace {

core::Result<std::string> readFile(const std::string& path) {
  return core::ReadSmallFile(path);
}

// Go's path cleaning (filepath.Clean) for '/'-separated paths.
std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it, unless that is itself a kept "..". With nothing to
      // remove, a relative path keeps it and a rooted one drops it: "a/../../c" gives "../c",
      // while "/../c" gives "/c".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // Parts can cancel out completely, as in "a/..", which must still name a directory.
  if (out.empty()) return ".";
  return out;
}

std::string wrapText(std::string_view what, const std::string& path) {
  std::string s(what);
  s.append(" ").append(path);
  return s;
}

}  // namespace

std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash stays in the cut so that "/config.yaml" yields "/"; without it the directory would
  // be empty and clean would answer ".".
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return clean(dir);
}

// Stops at the first missing field, so a file lacking several reports them one at a time, in this
// order.
core::Status Validate(const AgentConfig& cfg) {
  if (cfg.agent.id.empty()) return core::Fail("agent.id is required", core::ErrorKind::InvalidArgument);
  if (cfg.matrix.homeserver.empty()) {
    return core::Fail("matrix.homeserver is required", core::ErrorKind::InvalidArgument);
  }
  if (cfg.matrix.user_id.empty()) {
    return core::Fail("matrix.user_id is required", core::ErrorKind::InvalidArgument);
  }
  // Placed after the matrix checks because a robot still needs a homeserver and a user id.
  if (cfg.agent.IsRobot()) return core::Ok();  // robots need no model
  if (cfg.llm.primary.provider.empty()) {
    return core::Fail("llm.primary.provider is required", core::ErrorKind::InvalidArgument);
  }
  return core::Ok();
}

// Requires no matrix fields, unlike the agent's version.
core::Status Validate(const SpecialConfig& cfg) {
  if (cfg.special.id.empty()) {
    return core::Fail("special.id is required", core::ErrorKind::InvalidArgument);
  }
  if (cfg.special.type.empty()) {
    return core::Fail("special.type is required", core::ErrorKind::InvalidArgument);
  }
  if (cfg.llm.primary.provider.empty()) {
    return core::Fail("llm.primary.provider is required", core::ErrorKind::InvalidArgument);
  }
  return core::Ok();
}

core::Result<AgentConfig> Load(const std::string& path, const core::EnvLookup& lookup) {
  auto text = readFile(path);
  if (!text) return core::Wrap(wrapText("read config", path), std::move(text.error()));
  // Expansion runs on the raw text before parsing, so a substituted number or boolean is typed
  // just like one written in the file.
  auto cfg = ParseAgentConfig(core::ExpandEnv(*text, lookup));
  if (!cfg) return core::Wrap(wrapText("parse config", path), std::move(cfg.error()));
  // Comes before validation so that the names are registered even when the configuration is then
  // rejected.
  RememberSecretEnvNames(SecretEnvNames(*cfg));
  if (auto st = Validate(*cfg); !st) {
    return core::Wrap(wrapText("invalid config", path), std::move(st.error()));
  }
  cfg->ConfigDir = DirOf(path);
  return cfg;
}

core::Result<AgentConfig> LoadMeta(const std::string& path) {
  auto text = readFile(path);
  if (!text) return core::Wrap(wrapText("read config", path), std::move(text.error()));
  // Parsed without expansion, so variable references stay as written in the result. Beyond the id
  // nothing is validated, and ConfigDir isn't set, so this record is no substitute for the one
  // Load returns.
  auto cfg = ParseAgentConfig(*text);
  if (!cfg) return core::Wrap(wrapText("parse config", path), std::move(cfg.error()));
  if (cfg->agent.id.empty()) return core::Fail("agent.id is required", core::ErrorKind::InvalidArgument);
  return cfg;
}

core::Result<AgentOrSpecial> LoadAgentOrSpecial(const std::string& path,
                                                const core::EnvLookup& lookup) {
  auto text = readFile(path);
  if (!text) return core::Wrap(wrapText("read config", path), std::move(text.error()));
  auto parsed = ParseAgentOrSpecial(core::ExpandEnv(*text, lookup));
  if (!parsed) return core::Wrap(wrapText("parse config", path), std::move(parsed.error()));
  // The generic lambda picks the SecretEnvNames overload for whichever record was parsed, again
  // ahead of validation.
  std::visit([](const auto& c) { RememberSecretEnvNames(SecretEnvNames(c)); }, *parsed);
  if (auto* special = std::get_if<SpecialConfig>(&*parsed)) {
    if (auto st = Validate(*special); !st) {
      return core::Wrap(wrapText("invalid special config", path), std::move(st.error()));
    }
    return parsed;
  }
  // std::get throws on any other alternative, so a further record type needs its own branch above.
  // The reference points into parsed, which is why setting ConfigDir below reaches the returned
  // value.
  auto& cfg = std::get<AgentConfig>(*parsed);
  if (auto st = Validate(cfg); !st) {
    return core::Wrap(wrapText("invalid config", path), std::move(st.error()));
  }
  cfg.ConfigDir = DirOf(path);
  return parsed;
}

core::Result<std::vector<KeyFinding>> CheckFileKeys(const std::string& path) {
  auto text = readFile(path);
  if (!text) return core::Wrap(wrapText("read config", path), std::move(text.error()));
  // Keys are checked against the unexpanded text, so findings refer to what the file itself says.
  auto found = CheckKeys(*text);
  if (!found) return core::Wrap(wrapText("parse config", path), std::move(found.error()));
  return found;
}

core::Result<SpecialConfig> LoadSpecial(const std::string& path, const core::EnvLookup& lookup) {
  auto text = readFile(path);
  if (!text) return core::Wrap(wrapText("read special config", path), std::move(text.error()));
  // Follows the same order as Load but reads the text only as a special agent's file, with no
  // agent fallback, and sets no directory.
  auto cfg = ParseSpecialConfig(core::ExpandEnv(*text, lookup));
  if (!cfg) return core::Wrap(wrapText("parse special config", path), std::move(cfg.error()));
  RememberSecretEnvNames(SecretEnvNames(*cfg));
  if (auto st = Validate(*cfg); !st) {
    return core::Wrap(wrapText("invalid special config", path), std::move(st.error()));
  }
  return cfg;
}

}  // namespace config
