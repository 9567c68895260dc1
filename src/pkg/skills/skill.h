// Skills: instructions and helper files the model discovers and uses on demand. The records,
// the relevance matching and what the skill tools need of a skills tree and a script runner.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace pkg::skills {

struct SkillMeta {
  std::string Name;         // front matter "name"
  std::string Description;  // front matter "description"
  std::string Category;     // the category directory the skill was found in
};

struct Skill {
  SkillMeta Meta;
  std::string Instructions;  // the Markdown body of SKILL.md
  std::string BasePath;      // the skill's directory
  // Plain file names directly inside scripts/, references/, templates/, assets/, sorted.
  std::vector<std::string> Scripts;
  std::vector<std::string> References;
  std::vector<std::string> Templates;
  std::vector<std::string> Assets;
};

struct SkillMatch {
  SkillMeta Skill;
  double Confidence = 0;  // 0..1
};

// Orders matches by decreasing confidence.
struct ByConfidence {
  bool operator()(const SkillMatch& a, const SkillMatch& b) const {
    return a.Confidence > b.Confidence;
  }
};

// The skills with a score above 0 for query, best first; none for a blank query.
std::vector<SkillMatch> Match(const std::string& query, const std::vector<SkillMeta>& skills);
// 1.0 when the words joined by blanks equal the name; 0.8 when every word occurs in the
// name; else 0.6 x the share of words matching a description word (either containing the
// other). Name and description are compared lower-cased; queryWords are lower-case already.
double ScoreSkill(const std::vector<std::string>& queryWords, const SkillMeta& skill);
// The skills whose category equals one of categories, ignoring case; all without categories.
std::vector<SkillMeta> FilterByCategory(const std::vector<SkillMeta>& skills,
                                        const std::vector<std::string>& categories);

// A skills tree, as the tools read it.
class Library {
 public:
  virtual ~Library() = default;
  virtual core::Result<std::vector<SkillMeta>> LoadMeta() const = 0;
  virtual core::Result<Skill> LoadSkill(const std::string& name) const = 0;
  // The first maxBytes bytes (at most) of a file of the skill: however large the file,
  // no more is read.
  virtual core::Result<std::string> ReadResource(const std::string& skillName,
                                                 const std::string& resourcePath,
                                                 size_t maxBytes) const = 0;
  // The path to run for scriptName when it is one of skill.Scripts and still lies inside
  // the skill once links are resolved; "" otherwise.
  virtual std::string ScriptPath(const Skill& skill, const std::string& scriptName) const = 0;
};

// Runs one script. On failure the output printed so far is returned beside the error.
struct ScriptOutcome {
  std::string Output;
  std::optional<core::Error> Err;
};
class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;
  virtual ScriptOutcome Run(const core::Context& ctx, const std::string& scriptPath,
                            const std::vector<std::string>& args) const = 0;
};

}  // namespace pkg::skills
