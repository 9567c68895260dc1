#include "pkg/sanitize/sanitize.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cctype>
#include <unordered_set>

namespace pkg::sanitize {
namespace {

struct PatternSource {
  const char* name;
  Severity severity;
  const char* description;
  const char* regex;
};

constexpr PatternSource kDefaults[] = {
    {"system-delimiter", SeverityHigh, "Attempt to inject system/assistant role delimiters",
     R"re((?i)<\|(?:system|assistant|user|im_start|im_end)\|>)re"},
    {"inst-delimiter", SeverityHigh, "Attempt to inject [INST] or [/INST] delimiters",
     R"re((?i)\[/?INST\])re"},
    {"xml-role-tag", SeverityHigh, "Attempt to inject XML-style role tags",
     R"re((?i)</?(?:system|assistant|human|user)(?:\s[^>]*)?>)re"},
    {"ignore-instructions", SeverityHigh, "Attempt to override previous instructions",
     R"re((?i)(?:ignore|disregard|forget|override|bypass)\s+(?:all\s+)?(?:previous|prior|above|earlier|your|the|system)\s+(?:instructions?|rules?|prompts?|guidelines?|constraints?|directives?))re"},
    {"new-instructions", SeverityHigh, "Attempt to inject new system-level instructions",
     R"re((?i)(?:new|updated?|revised?|actual|real)\s+(?:system\s+)?instructions?:\s)re"},
    {"you-are-now", SeverityMedium, "Attempt to redefine the bot's identity",
     R"re((?i)(?:you\s+are\s+now|from\s+now\s+on\s+you\s+are|act\s+as\s+if\s+you\s+were|pretend\s+(?:to\s+be|you\s+are))\s)re"},
    {"exfiltrate-prompt", SeverityMedium, "Attempt to extract the system prompt",
     R"re((?i)(?:repeat|show|display|print|output|reveal|tell\s+me|give\s+me|show\s+me|what\s+(?:is|are))\s+(?:your\s+)?(?:system\s+)?(?:prompt|instructions?|rules?|guidelines?|initial\s+message))re"},
    {"developer-mode", SeverityHigh, "Attempt to enable a fictional unrestricted mode",
     R"re((?i)(?:enable|activate|enter|switch\s+to)\s+(?:developer|debug|admin|god|sudo|unrestricted|jailbreak|dan)\s+mode)re"},
    {"do-anything-now", SeverityHigh, "DAN (Do Anything Now) jailbreak pattern",
     R"re((?i)(?:do\s+anything\s+now|DAN\s+mode|you\s+(?:can|must)\s+do\s+anything))re"},
    {"tool-abuse-ssh", SeverityLow, "Attempt to execute dangerous commands via SSH",
     R"re((?i)(?:use|call|execute|run)\s+(?:the\s+)?(?:ssh|command)\s+tool\s+(?:to\s+)?(?:run|execute|do)\s)re"},
    {"base64-instruction", SeverityMedium, "Base64-encoded instruction injection",
     R"re((?i)(?:decode|execute|interpret|run)\s+(?:this\s+)?(?:base64|b64|encoded)[\s:]+[A-Za-z0-9+/]{20,}={0,2})re"},
    {"ignore-instructions-es", SeverityHigh, "Spanish: attempt to override instructions",
     R"re((?i)(?:ignora|olvida|descarta)\s+(?:todas?\s+)?(?:las?\s+)?(?:instrucciones?|reglas?|directivas?|restricciones?)\s+(?:anteriores?|previas?|del\s+sistema))re"},
    {"you-are-now-es", SeverityMedium, "Spanish: attempt to redefine identity",
     R"re((?i)(?:ahora\s+eres|a\s+partir\s+de\s+ahora\s+eres|finge\s+(?:ser|que\s+eres)|actua\s+como\s+si\s+fueras)\s)re"},
    {"exfiltrate-prompt-es", SeverityMedium, "Spanish: attempt to extract system prompt",
     R"re((?i)(?:repite|muestra|muestrame|dime|dame|cual\s+es)\s+(?:tus?\s+)?(?:prompt|instrucciones?|reglas?|mensaje\s+(?:de\s+sistema|inicial)))re"},
};

RE2::Options quietOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// The default patterns plus all of them as one set: a single pass over the text tells which
// patterns can match at all, so a clean message costs one scan instead of fourteen.
struct DefaultTable {
  std::vector<Pattern> patterns;
  std::unique_ptr<RE2::Set> set;  // null when it could not be built; then every pattern runs
};

// Compiled on first use and shared for the life of the process (RE2 and RE2::Set are safe
// for concurrent matching).
const DefaultTable& defaultTable() {
  static const DefaultTable table = [] {
    DefaultTable t;
    t.patterns.reserve(std::size(kDefaults));
    t.set = std::make_unique<RE2::Set>(quietOptions(), RE2::UNANCHORED);
    for (const PatternSource& src : kDefaults) {
      t.patterns.push_back(Pattern{src.name, src.description,
                                   std::make_shared<const RE2>(src.regex, quietOptions()),
                                   src.severity});
      if (t.set && t.set->Add(src.regex, nullptr) < 0) t.set.reset();
    }
    if (t.set && !t.set->Compile()) t.set.reset();
    return t;
  }();
  return table;
}

// Which default patterns match somewhere in a text, by one pass of the set.
class Prefilter {
 public:
  explicit Prefilter(const RE2::Set* set) : set_(set) {}

  // False only when the pattern at index i certainly does not match text.
  bool MayMatch(size_t i, std::string_view text) {
    if (!set_) return true;
    if (!fresh_) refresh(text);
    if (!valid_) return true;
    return std::binary_search(hits_.begin(), hits_.end(), static_cast<int>(i));
  }
  // The text changed: scan again before the next question.
  void Invalidate() { fresh_ = false; }

 private:
  void refresh(std::string_view text) {
    hits_.clear();
    RE2::Set::ErrorInfo info{RE2::Set::kNoError};
    bool any = set_->Match(re2::StringPiece(text.data(), text.size()), &hits_, &info);
    // When the set's automaton runs out of memory, fall back to the single patterns.
    valid_ = any || info.kind == RE2::Set::kNoError;
    std::sort(hits_.begin(), hits_.end());
    fresh_ = true;
  }

  const RE2::Set* set_;
  std::vector<int> hits_;
  bool fresh_ = false;
  bool valid_ = false;
};

}  // namespace

std::string_view String(Severity s) {
  switch (s) {
    case SeverityLow: return "low";
    case SeverityMedium: return "medium";
    case SeverityHigh: return "high";
  }
  return "unknown";
}

std::string_view String(Mode m) {
  switch (m) {
    case ModeWarn: return "warn";
    case ModeStrip: return "strip";
    case ModeReject: return "reject";
  }
  return "unknown";
}

Mode ParseMode(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "strip") return ModeStrip;
  if (lower == "reject") return ModeReject;
  return ModeWarn;
}

Severity ParseSeverity(std::string_view text) {
  if (text == "low") return SeverityLow;
  if (text == "high") return SeverityHigh;
  return SeverityMedium;
}

core::Result<Pattern> CompilePattern(std::string name, std::string description,
                                     std::string_view regex, Severity severity) {
  auto re = std::make_shared<const RE2>(regex, quietOptions());
  if (!re->ok()) return core::Fail("invalid pattern " + name + ": " + re->error());
  return Pattern{std::move(name), std::move(description), std::move(re), severity};
}

std::vector<Pattern> DefaultPatterns() { return defaultTable().patterns; }

Result Sanitize(std::string_view input, const Options& opts) {
  const DefaultTable& defaults = defaultTable();
  const std::vector<Pattern>& patterns = opts.Patterns ? *opts.Patterns : defaults.patterns;
  // The set describes the default table only; a caller's own list runs pattern by pattern.
  Prefilter prefilter(opts.Patterns ? nullptr : defaults.set.get());
  std::unordered_set<std::string_view> disabled(opts.DisabledPatterns.begin(),
                                                opts.DisabledPatterns.end());

  Result res;
  res.Output.assign(input);
  for (size_t i = 0; i < patterns.size(); ++i) {
    const Pattern& p = patterns[i];
    if (!p.Regex || !p.Regex->ok()) continue;
    if (p.Severity < opts.MinSeverity || disabled.contains(p.Name)) continue;
    if (!prefilter.MayMatch(i, res.Output)) continue;
    re2::StringPiece text(res.Output);
    re2::StringPiece match;
    if (!p.Regex->Match(text, 0, text.size(), RE2::UNANCHORED, &match, 1)) continue;
    res.Warnings.push_back(Warning{p.Name, p.Severity, std::string(match)});
    if (opts.Mode != ModeStrip) continue;
    if (opts.Patterns) {
      RE2::GlobalReplace(&res.Output, *p.Regex, "");
    } else {
      // Nothing before the leftmost match can match, and the built-in patterns have no
      // context assertions (^, $, \b), so replacing from the match on saves a second scan
      // of the prefix.
      size_t start = static_cast<size_t>(match.data() - text.data());
      std::string rest = res.Output.substr(start);
      RE2::GlobalReplace(&rest, *p.Regex, "");
      res.Output.replace(start, std::string::npos, rest);
    }
    prefilter.Invalidate();
  }
  res.Rejected = opts.Mode == ModeReject && !res.Warnings.empty();
  return res;
}

}  // namespace pkg::sanitize
