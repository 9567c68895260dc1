// Message parsing on arbitrary bytes: never crashes, and the command word and arguments
// are always consistent with the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/message/parse.h"
#include "pkg/message/unicode_text.h"

namespace {

// Traps instead of using assert, which NDEBUG would remove; the fuzzer then reports the input as a
// crash.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = pkg::message::DecodeRune(s, i);
    // A width of 1 tells a decoding failure from a real U+FFFD in the text, which takes three
    // bytes and passes.
    if (d.rune == pkg::message::kReplacementChar && d.width == 1) return false;
    i += d.width;
  }
  return true;
}

bool hasSpace(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = pkg::message::DecodeRune(s, i);
    if (pkg::message::IsSpace(d.rune)) return true;
    i += d.width;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kPrefixes[] = {"!", "", "bot:", "\xC3\xA9"};
  // The low two bits choose the prefix and three higher bits switch options on. For example 0x71
  // gives prefix 1 (empty), a bot id, a mention list and a true flag for Parse.
  const uint8_t selector = data[0];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  pkg::message::ParseOptions opts;
  opts.CommandPrefix = kPrefixes[selector % 4];
  if (selector & 0x10) opts.BotUserID = "@bot:srv";
  if (selector & 0x20) opts.MentionedUserIDs = {"@x:srv", "@bot:srv"};

  auto m = pkg::message::Parse(body, "@u:srv", "!r:srv", 0, (selector & 0x40) != 0, opts);

  check(m.Content == body);
  // Works out the expected mention from the input alone: there must be a bot id, and either the
  // list names it or the body contains it.
  check(m.IsMention == (!opts.BotUserID.empty() &&
                        ((selector & 0x20) || body.find(opts.BotUserID) != body.npos)));
  if (m.Command.empty()) {
    check(m.Args.empty());
  } else {
    check(validUTF8(m.Command));
    check(!hasSpace(m.Command));
    check(m.Command == pkg::message::ToLower(m.Command));
  }
  for (const auto& arg : m.Args) {
    check(!arg.empty());
    // Arguments must be unchanged pieces of the body, so a parser that rewrote them would fail
    // here.
    check(body.find(arg) != body.npos);
  }

  // The text helpers on their own.
  auto lowered = pkg::message::ToLower(body);
  // Must hold even when the body itself is not valid UTF-8.
  check(validUTF8(lowered));
  auto trimmed = pkg::message::TrimSpace(body);
  check(body.find(trimmed) != body.npos);
  for (auto f : pkg::message::Fields(body)) check(!f.empty() && !hasSpace(f));
  return 0;
}
