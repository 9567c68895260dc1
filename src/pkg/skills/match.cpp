/*
 * Ranks skills against a free-text query by plain substring tests. Match lower-cases and splits
 * the query, passes the words with each skill to ScoreSkill, drops zero scores and sorts the rest.
 * FilterByCategory works apart from this and keeps the order of its input.
 */
#include <algorithm>
#include <cctype>
#include <sstream>

#include "pkg/skills/skill.h"

namespace pkg::skills {

namespace {

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, which a plain char can hold for
  // non-ASCII bytes; hence the detour over unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> fields(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(std::move(w));
  return out;
}

}  // namespace

double ScoreSkill(const std::vector<std::string>& queryWords, const SkillMeta& skill) {
  if (queryWords.empty()) return 0;
  const std::string name = lower(skill.Name);
  std::string joined;
  for (const auto& w : queryWords) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  if (joined == name) return 1.0;
  // Substrings count, in any order: "tools pdf" scores 0.8 for the name "pdf-tools".
  if (std::all_of(queryWords.begin(), queryWords.end(),
                  [&](const std::string& w) { return name.find(w) != std::string::npos; })) {
    return 0.8;
  }
  const std::vector<std::string> descWords = fields(lower(skill.Description));
  size_t matched = 0;
  for (const auto& q : queryWords) {
    for (const auto& d : descWords) {
      if (d.find(q) != std::string::npos || q.find(d) != std::string::npos) {
        ++matched;
        // A query word counts once, however many description words it meets, so the share cannot
        // exceed 1.
        break;
      }
    }
  }
  if (matched == 0) return 0;
  // One matching word out of three gives 0.2; even a full match stays below a name match.
  return 0.6 * static_cast<double>(matched) / static_cast<double>(queryWords.size());
}

std::vector<SkillMatch> Match(const std::string& query, const std::vector<SkillMeta>& skills) {
  const std::vector<std::string> words = fields(lower(query));
  std::vector<SkillMatch> out;
  if (words.empty()) return out;
  for (const auto& s : skills) {
    double score = ScoreSkill(words, s);
    if (score > 0) out.push_back({s, score});
  }
  // Stable, so equally scored skills stay in input order.
  std::stable_sort(out.begin(), out.end(), ByConfidence{});
  return out;
}

std::vector<SkillMeta> FilterByCategory(const std::vector<SkillMeta>& skills,
                                        const std::vector<std::string>& categories) {
  if (categories.empty()) return skills;
  std::vector<SkillMeta> out;
  for (const auto& s : skills) {
    const std::string cat = lower(s.Category);
    for (const auto& c : categories) {
      if (lower(c) == cat) {
        out.push_back(s);
        // Stops a skill from being added twice when categories repeats a name.
        break;
      }
    }
  }
  return out;
}

}  // namespace pkg::skills
