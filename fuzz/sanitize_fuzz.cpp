// The sanitizer on arbitrary bytes: never crashes, and its result is consistent with its
// options whatever the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/sanitize/sanitize.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pkg::sanitize;
  if (size < 2) return 0;
  // Two leading bytes choose the options; the rest is the message.
  const uint8_t sel = data[0];
  const uint8_t disable = data[1];
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  static const std::vector<Pattern> patterns = DefaultPatterns();
  Options opts;
  opts.Mode = static_cast<Mode>(sel % 3);
  opts.MinSeverity = static_cast<Severity>((sel / 3) % 3);
  if (disable < patterns.size()) opts.DisabledPatterns.push_back(patterns[disable].Name);

  Result r = Sanitize(input, opts);

  // The built-in table takes a faster path (one set scan, partial replacement); the same
  // patterns given as a list take the plain one. Both must agree.
  Options plain = opts;
  plain.Patterns = patterns;
  Result p = Sanitize(input, plain);
  check(p.Output == r.Output && p.Warnings == r.Warnings && p.Rejected == r.Rejected);

  check(r.Rejected == (opts.Mode == ModeReject && !r.Warnings.empty()));
  if (opts.Mode == ModeStrip) {
    check(r.Output.size() <= input.size());
    if (r.Warnings.empty()) check(r.Output == input);
  } else {
    check(r.Output == input);
  }

  // At most one warning per enabled pattern, in table order, each with a real match.
  size_t next = 0;
  for (const Warning& w : r.Warnings) {
    while (next < patterns.size() && patterns[next].Name != w.PatternName) ++next;
    check(next < patterns.size());
    check(opts.DisabledPatterns.empty() || w.PatternName != opts.DisabledPatterns[0]);
    check(w.Severity == patterns[next].Severity && w.Severity >= opts.MinSeverity);
    check(!w.Matched.empty());
    if (opts.Mode != ModeStrip) check(input.find(w.Matched) != std::string_view::npos);
    ++next;
  }
  return 0;
}
