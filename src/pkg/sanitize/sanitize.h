// Screening of user text for prompt-injection phrases.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace re2 {
class RE2;
}

namespace pkg::sanitize {

enum Severity : int { SeverityLow = 0, SeverityMedium = 1, SeverityHigh = 2 };
enum Mode : int { ModeWarn = 0, ModeStrip = 1, ModeReject = 2 };

// "low", "medium", "high"; "unknown" for any other value.
std::string_view String(Severity s);
// "warn", "strip", "reject"; "unknown" for any other value.
std::string_view String(Mode m);

// Lower-cases text: "strip" and "reject" select those modes, anything else ModeWarn.
Mode ParseMode(std::string_view text);
// Case-sensitive: "low" and "high" select those severities, anything else SeverityMedium.
Severity ParseSeverity(std::string_view text);

struct Pattern {
  std::string Name;
  std::string Description;
  std::shared_ptr<const re2::RE2> Regex;  // compiled once, shared by every copy
  ::pkg::sanitize::Severity Severity = SeverityLow;
};

// Compiles regex (RE2 syntax) into a pattern; fails with the compiler's message.
core::Result<Pattern> CompilePattern(std::string name, std::string description,
                                     std::string_view regex,
                                     ::pkg::sanitize::Severity severity);

// The fourteen built-in English and Spanish patterns in evaluation order. The list is new
// on each call; the compiled expressions are shared.
std::vector<Pattern> DefaultPatterns();

struct Options {
  ::pkg::sanitize::Mode Mode = ModeWarn;
  Severity MinSeverity = SeverityLow;
  std::optional<std::vector<Pattern>> Patterns;  // absent: DefaultPatterns()
  std::vector<std::string> DisabledPatterns;     // pattern names to skip
};

struct Warning {
  std::string PatternName;
  ::pkg::sanitize::Severity Severity = SeverityLow;
  std::string Matched;  // the pattern's first match

  bool operator==(const Warning&) const = default;
};

struct Result {
  std::string Output;
  std::vector<Warning> Warnings;  // in pattern order, at most one per pattern
  bool Rejected = false;          // only in ModeReject, only with a warning
};

// Runs every enabled pattern at or above MinSeverity over the text. ModeStrip removes every
// match of each firing pattern, and later patterns see the stripped text; the other modes
// leave the text unchanged.
Result Sanitize(std::string_view input, const Options& opts);

}  // namespace pkg::sanitize
