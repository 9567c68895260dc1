/*
 * Gives a model access to a library of skills: it can search them, load one's instructions, read
 * its files and run its scripts. The intended path is search, then load, then read or run, but
 * only the tool descriptions suggest it. No step leaves state for the next; each call finds its
 * skill again by name through the shared library. Failures are wrapped with the step that failed.
 * Register decides which of the tools an agent gets, depending on whether a library and a script
 * runner are present.
 */
#include "tools/skilltools/skill_tools.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "tools/read_cap.h"

namespace tools::skilltools {

namespace {

// Upper bound on the matches listed in one answer; the header line still gives the full count, so
// 8 matches read "Found 8" followed by 5 entries.
constexpr size_t kListed = 5;

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    // Testing out rather than an index puts the separator between names only: {"a", "b"} gives "a,
    // b", and an empty list gives "".
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

Tool NewSkillSearch(std::shared_ptr<const pkg::skills::Library> loader,
                    std::vector<std::string> categories) {
  Def def{"skill_search",
          "Search for skills relevant to a query. Returns a list of skills with their names, "
          "descriptions, and relevance scores. Use this when you need to find a skill to help "
          "with a task.",
          {{"query", "string", "Search query describing the task or capability needed", true}}};
  auto exec = [loader, categories = std::move(categories)](const core::Context&,
                                                           const Args& args) -> Result {
    const std::string query = GetString(args, "query");
    if (query.empty()) return Result::Fail("query is required");
    // Read from the library on every search rather than once when the tool is built.
    auto metas = loader->LoadMeta();
    if (!metas) return Result::Fail(core::Error::Wrap("load skills metadata", metas.error()));
    // Filtering comes before matching, so skills outside the agent's categories neither appear nor
    // add to the count. The list is cut in the order Match returns it.
    auto matches = pkg::skills::Match(query, pkg::skills::FilterByCategory(*metas, categories));
    if (matches.empty()) return Result::Ok("No skills found matching the query.");
    std::vector<std::string> pieces;
    // This piece and each description end in a newline of their own, and the join below adds
    // another. That leaves a blank line after the header and between entries, while a name line
    // and its description stay adjacent.
    pieces.push_back(fmt::format("Found {} relevant skill(s):\n", matches.size()));
    for (size_t i = 0; i < matches.size() && i < kListed; ++i) {
      const auto& m = matches[i];
      pieces.push_back(fmt::format("{}. **{}** (category: {}, confidence: {:.2f})", i + 1,
                                   m.Skill.Name, m.Skill.Category, m.Confidence));
      pieces.push_back(fmt::format("   {}\n", m.Skill.Description));
    }
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) out += "\n";
      out += pieces[i];
    }
    return Result::Ok(std::move(out));
  };
  return Tool{std::move(def), std::move(exec)};
}

Tool NewSkillLoad(std::shared_ptr<const pkg::skills::Library> loader) {
  Def def{"skill_load",
          "Load the complete instructions for a skill. This returns the full markdown content of "
          "the skill, which you should follow to complete the task. Use this after finding a "
          "skill with skill_search.",
          {{"skill_name", "string", "Name of the skill to load", true}}};
  auto exec = [loader](const core::Context&, const Args& args) -> Result {
    const std::string name = GetString(args, "skill_name");
    if (name.empty()) return Result::Fail("skill_name is required");
    auto skill = loader->LoadSkill(name);
    if (!skill) return Result::Fail(core::Error::Wrap("load skill", skill.error()));
    std::string out = fmt::format("# Skill: {}\n\n**Category**: {}\n\n**Description**: {}\n\n",
                                  skill->Meta.Name, skill->Meta.Category, skill->Meta.Description);
    // The three lists appear only when they have entries. They tell the model which names it can
    // pass to skill_read_resource and skill_run_script.
    if (!skill->Scripts.empty()) out += fmt::format("**Scripts available**: {}\n", joinNames(skill->Scripts));
    if (!skill->References.empty()) {
      out += fmt::format("**References available**: {}\n", joinNames(skill->References));
    }
    if (!skill->Templates.empty()) {
      out += fmt::format("**Templates available**: {}\n", joinNames(skill->Templates));
    }
    // Separates the generated header from the skill's own markdown, which follows unchanged.
    out += "\n---\n\n";
    out += skill->Instructions;
    return Result::Ok(std::move(out));
  };
  return Tool{std::move(def), std::move(exec)};
}

Tool NewSkillReadResource(std::shared_ptr<const pkg::skills::Library> loader) {
  Def def{"skill_read_resource",
          "Read a specific resource file from a skill (script, reference doc, template, or "
          "asset). Use this to load additional documentation or code referenced in the skill "
          "instructions.",
          {{"skill_name", "string", "Name of the skill", true},
           {"resource_path", "string",
            "Path to the resource relative to the skill directory (e.g., 'scripts/deploy.sh', "
            "'references/api.md')",
            true}}};
  auto exec = [loader](const core::Context&, const Args& args) -> Result {
    const std::string name = GetString(args, "skill_name");
    const std::string path = GetString(args, "resource_path");
    if (name.empty() || path.empty()) {
      return Result::Fail("skill_name and resource_path are required");
    }
    // The extra byte reveals a longer file: 65536 bytes come back whole, while 65537 exceed the
    // cap and are cut and marked. With a limit of exactly kMaxReadBytes a cut file would look
    // complete.
    auto text = loader->ReadResource(name, path, kMaxReadBytes + 1);
    if (!text) return Result::Fail(core::Error::Wrap("read resource", text.error()));
    return Result::Ok(CapReadOutput(std::move(*text)));
  };
  return Tool{std::move(def), std::move(exec)};
}

// Resolves the script through the library and hands the resulting path to the runner, so the model
// supplies a script name and not the path that is run.
Tool NewSkillRunScript(std::shared_ptr<const pkg::skills::Library> loader,
                       std::shared_ptr<const pkg::skills::ScriptRunner> executor) {
  Def def{"skill_run_script",
          "Execute a script from a skill with the given arguments. The script must be in the "
          "skill's scripts/ directory and use an allowed interpreter. Returns the script output.",
          {{"skill_name", "string", "Name of the skill", true},
           {"script_name", "string", "Name of the script file (e.g., 'deploy.sh')", true},
           {"args", "array", "Array of arguments to pass to the script", false}}};
  auto exec = [loader, executor](const core::Context& ctx, const Args& args) -> Result {
    const std::string name = GetString(args, "skill_name");
    const std::string script = GetString(args, "script_name");
    if (name.empty() || script.empty()) {
      return Result::Fail("skill_name and script_name are required");
    }
    auto skill = loader->LoadSkill(name);
    if (!skill) return Result::Fail(core::Error::Wrap("load skill", skill.error()));
    const std::string path = loader->ScriptPath(*skill, script);
    // An empty path is how the library reports that the skill has no such script; it must not
    // reach the runner.
    if (path.empty()) return Result::Fail(fmt::format("script not found in skill: {}", script));
    std::vector<std::string> argv;
    // find with a key is valid only on a JSON object, hence the check. A missing or non-array args
    // runs the script without arguments.
    if (args.is_object()) {
      auto it = args.find("args");
      if (it != args.end() && it->is_array()) {
        // An element that is not a string becomes "" instead of being dropped, so later arguments
        // keep their positions: ["a", 5, "b"] gives "a", "", "b".
        for (const auto& a : *it) argv.push_back(a.is_string() ? a.get<std::string>() : "");
      }
    }
    auto outcome = executor->Run(ctx, path, argv);
    if (outcome.Err) {
      // The model sees only the error text of a failed call, so what the script printed
      // travels inside it.
      core::Error err = core::Error::Wrap("script execution failed", *outcome.Err);
      if (!outcome.Output.empty()) {
        // Rebuilt from the message because text is appended; the kind is carried over so callers
        // can still classify the failure. This has to happen before Output is moved away below.
        err = core::Error(err.Message() + "\n" + outcome.Output, err.Kind());
      }
      Result r = Result::Fail(std::move(err));
      // The output is also kept in its own field, for callers that look at more than the error.
      r.Output = std::move(outcome.Output);
      return r;
    }
    return Result::Ok(std::move(outcome.Output));
  };
  return Tool{std::move(def), std::move(exec)};
}

// Without a library no skill tool is registered, and without a runner only skill_run_script is
// left out, so the model is never offered a tool that could not work. The configured categories
// narrow the search alone; the other tools take a skill by name.
void Register(Registry& reg, const config::AgentConfig& cfg,
              std::shared_ptr<const pkg::skills::Library> loader,
              std::shared_ptr<const pkg::skills::ScriptRunner> executor,
              const core::Logger& logger) {
  if (!loader) return;
  reg.Register(NewSkillSearch(loader, cfg.skills.categories));
  reg.Register(NewSkillLoad(loader));
  reg.Register(NewSkillReadResource(loader));
  if (executor) reg.Register(NewSkillRunScript(loader, executor));
  logger.Debug("registered skills tools");
}

}  // namespace tools::skilltools
