#include "shell/skills/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "core/yaml.h"

namespace shell::skills {

namespace {

namespace fs = std::filesystem;
using pkg::skills::Skill;
using pkg::skills::SkillMeta;

constexpr size_t kMaxLine = 65536;

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Directory entries that are directories (links to directories count), sorted by name.
core::Result<std::vector<std::string>> subdirs(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return core::Fail(fmt::format("open {}: {}", dir.string(), ec.message()));
  std::vector<std::string> out;
  for (const auto& e : it) {
    std::error_code sec;
    if (e.is_directory(sec)) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Regular files (not links) directly inside dir, sorted; none when dir is missing.
std::vector<std::string> plainFiles(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const auto& e : it) {
    std::error_code sec;
    if (e.is_regular_file(sec) && !e.is_symlink(sec)) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The file's text, at most maxBytes of it.
core::Result<std::string> readFile(const fs::path& p,
                                   size_t maxBytes = std::numeric_limits<size_t>::max()) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return core::Fail(fmt::format("open {}: {}", p.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::Fail(fmt::format("open {}: not a regular file", p.string()));
  }
  std::string out;
  char buf[16384];
  while (out.size() < maxBytes) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, maxBytes - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return core::Fail(fmt::format("read {}: {}", p.string(), std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool validName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Whether p is base itself or lies below it (both absolute and normal; a sibling whose name
// merely starts with base's name is outside).
bool within(const fs::path& base, const fs::path& p) {
  auto b = base.begin(), pe = p.begin();
  for (; b != base.end(); ++b, ++pe) {
    if (b->empty()) continue;  // trailing separator of base
    if (pe == p.end() || *pe != *b) return false;
  }
  return true;
}

// resourcePath resolved inside the skill's directory, links included, or an error.
core::Result<fs::path> confined(const std::string& baseDir, const std::string& resourcePath) {
  const auto traversal = [&] {
    return core::Fail(fmt::format("path traversal detected: {}", resourcePath),
                      core::ErrorKind::PermissionDenied);
  };
  if (resourcePath.empty() || resourcePath.front() == '/' ||
      resourcePath.find('\0') != std::string::npos) {
    return traversal();
  }
  std::error_code ec;
  fs::path base = fs::absolute(baseDir, ec);
  if (ec) return core::Fail(core::Error::Wrap("abs base path", core::Error(ec.message())));
  fs::path target = fs::absolute(base / resourcePath, ec);
  if (ec) return core::Fail(core::Error::Wrap("abs resource path", core::Error(ec.message())));
  base = base.lexically_normal();
  target = target.lexically_normal();
  if (!within(base, target)) return traversal();
  // The same check on the real paths: a link inside the skill must not lead out of it.
  fs::path realBase = fs::weakly_canonical(base, ec);
  if (ec) return core::Fail(core::Error::Wrap("abs base path", core::Error(ec.message())));
  fs::path realTarget = fs::weakly_canonical(target, ec);
  if (ec) return core::Fail(core::Error::Wrap("abs resource path", core::Error(ec.message())));
  if (!within(realBase, realTarget)) return traversal();
  return realTarget;
}

}  // namespace

core::Result<Skill> ParseSkillFile(std::string_view text) {
  Skill skill;
  std::string yaml;
  std::vector<std::string_view> body;
  bool inFront = false;
  bool closedOnce = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) return core::Fail("read skill file: line too long");
    if (trimSpace(line) == "---") {
      if (inFront) closedOnce = true;
      inFront = !inFront;
      continue;
    }
    if (inFront) {
      yaml.append(line).push_back('\n');
    } else if (closedOnce) {
      body.push_back(line);
    }
  }
  if (!yaml.empty()) {
    auto doc = core::yaml::Parse(yaml);
    if (!doc) return core::Wrap("parse yaml", doc.error());
    const YAML::Node& root = *doc;
    if (root.IsMap()) {
      auto name = core::yaml::AsText(root["name"], "name");
      if (!name) return core::Wrap("parse yaml", name.error());
      auto desc = core::yaml::AsText(root["description"], "description");
      if (!desc) return core::Wrap("parse yaml", desc.error());
      skill.Meta.Name = *name;
      skill.Meta.Description = *desc;
    } else if (!root.IsNull()) {
      return core::Fail("parse yaml: front matter is not a mapping");
    }
  }
  for (size_t i = 0; i < body.size(); ++i) {
    if (i > 0) skill.Instructions.push_back('\n');
    skill.Instructions.append(body[i]);
  }
  return skill;
}

core::Result<std::vector<SkillMeta>> Loader::LoadMeta() const {
  auto cats = subdirs(basePath_);
  if (!cats) return core::Wrap("read skills dir", cats.error());
  std::vector<SkillMeta> out;
  for (const auto& cat : *cats) {
    auto names = subdirs(fs::path(basePath_) / cat);
    if (!names) continue;
    for (const auto& name : *names) {
      const fs::path file = fs::path(basePath_) / cat / name / "SKILL.md";
      auto text = readFile(file);
      if (!text) continue;
      auto skill = ParseSkillFile(*text);
      if (!skill) continue;
      skill->Meta.Category = cat;
      out.push_back(std::move(skill->Meta));
    }
  }
  return out;
}

core::Result<Skill> Loader::LoadSkill(const std::string& name) const {
  auto cats = subdirs(basePath_);
  if (!cats) return core::Wrap("read skills dir", cats.error());
  if (validName(name)) {
    for (const auto& cat : *cats) {
      const fs::path dir = fs::path(basePath_) / cat / name;
      const fs::path file = dir / "SKILL.md";
      std::error_code ec;
      if (!fs::is_directory(dir, ec) || !fs::exists(file, ec)) continue;
      auto text = readFile(file);
      if (!text) return core::Wrap(fmt::format("parse {}", file.string()), text.error());
      auto skill = ParseSkillFile(*text);
      if (!skill) return core::Wrap(fmt::format("parse {}", file.string()), skill.error());
      skill->Meta.Category = cat;
      skill->BasePath = dir.string();
      skill->Scripts = plainFiles(dir / "scripts");
      skill->References = plainFiles(dir / "references");
      skill->Templates = plainFiles(dir / "templates");
      skill->Assets = plainFiles(dir / "assets");
      return std::move(*skill);
    }
  }
  return core::Fail(fmt::format("skill not found: {}", name), core::ErrorKind::NotFound);
}

core::Result<std::string> Loader::ReadResource(const std::string& skillName,
                                               const std::string& resourcePath,
                                               size_t maxBytes) const {
  auto skill = LoadSkill(skillName);
  if (!skill) return core::Fail(skill.error());
  auto path = confined(skill->BasePath, resourcePath);
  if (!path) return core::Fail(path.error());
  auto text = readFile(*path, maxBytes);
  if (!text) return core::Wrap("read resource", text.error());
  return std::move(*text);
}

std::string Loader::ScriptPath(const Skill& skill, const std::string& scriptName) const {
  if (std::find(skill.Scripts.begin(), skill.Scripts.end(), scriptName) == skill.Scripts.end()) {
    return "";
  }
  auto path = confined(skill.BasePath, "scripts/" + scriptName);
  return path ? path->string() : "";
}

}  // namespace shell::skills
