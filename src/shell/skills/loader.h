// Reading a skills tree: <root>/<category>/<skill>/SKILL.md plus the skill's scripts/,
// references/, templates/ and assets/. Nothing is cached, so edits to the tree are seen at
// once.
#pragma once

#include <string>
#include <vector>

#include "pkg/skills/skill.h"

namespace shell::skills {

// Parses a SKILL.md text: a "---" line opens front matter and the next one closes it (again
// for every later pair); front-matter lines are read together as YAML (name, description),
// lines after the first closed front matter form the instructions. Errors: a line longer than
// 65536 bytes ("line too long"), "parse yaml: <cause>".
core::Result<pkg::skills::Skill> ParseSkillFile(std::string_view text);

// Safe for concurrent use (it holds only the root's path).
class Loader final : public pkg::skills::Library {
 public:
  explicit Loader(std::string basePath) : basePath_(std::move(basePath)) {}

  // Name, description and category of every readable skill, categories and skills in name
  // order; unreadable categories and unparsable SKILL.md files are skipped.
  core::Result<std::vector<pkg::skills::SkillMeta>> LoadMeta() const override;
  // The skill in the first category (in name order) that has a directory called name. A
  // name with a '/' or equal to "." or ".." finds nothing. Errors: "read skills dir: <cause>",
  // "parse <file>: <cause>", "skill not found: <name>".
  core::Result<pkg::skills::Skill> LoadSkill(const std::string& name) const override;
  // The text of a file inside the skill's directory. A path that is absolute, climbs out, or
  // leads out through a symbolic link fails with "path traversal detected: <path>". Reads
  // at most maxBytes.
  core::Result<std::string> ReadResource(const std::string& skillName,
                                         const std::string& resourcePath,
                                         size_t maxBytes) const override;
  std::string ScriptPath(const pkg::skills::Skill& skill,
                         const std::string& scriptName) const override;

  const std::string& BasePath() const { return basePath_; }

 private:
  std::string basePath_;
};

}  // namespace shell::skills
