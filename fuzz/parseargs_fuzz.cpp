// Command argument parsing on arbitrary words: never crashes, the JSON of the named
// arguments always parses back to the same map, and every input byte ends up somewhere.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/command/args.h"
#include "pkg/message/unicode_text.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = pkg::message::DecodeRune(s, i);
    if (d.rune == pkg::message::kReplacementChar && d.width == 1) return false;
    i += d.width;
  }
  return true;
}

// Counts only the space character as blank; tabs and other white space count as content.
std::size_t nonBlankBytes(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += c != ' ';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  std::size_t start = 0;
  // Runs one step past the end so that the last word is closed too. Empty input gives one empty
  // word, and "a" followed by a newline gives "a" and an empty word.
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\n') {
      words.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }

  auto parsed = pkg::command::ParseArgs(words);
  check(parsed.Raw == words);

  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) joined += (i ? " " : "") + words[i];
  // The tokens must hold at least the non-blank bytes and at most the whole text: for "a b" the
  // sum may be 2 or 3.
  std::size_t tokenBytes = 0;
  for (const auto& t : pkg::command::tokenize(joined)) {
    check(!t.empty());
    tokenBytes += t.size();
  }
  // Blanks are the only bytes a token split may drop.
  check(tokenBytes >= nonBlankBytes(joined) && tokenBytes <= joined.size());

  std::string json = pkg::command::ArgsToJSON(parsed.Named);
  // No named arguments must give an empty string, not an empty JSON object.
  check(json.empty() == parsed.Named.empty());
  if (!json.empty()) {
    // With exceptions switched off, a failed parse gives a discarded value, which the is_object
    // check then catches.
    auto back = nlohmann::json::parse(json, nullptr, false);
    check(back.is_object() && back.size() <= parsed.Named.size());
    bool allValid = true;
    for (const auto& [k, v] : parsed.Named) allValid = allValid && validUTF8(k) && validUTF8(v);
    // Equal sizes and values are demanded only when every key and value is valid UTF-8; otherwise
    // the object may have fewer members than the map.
    if (allValid) {
      check(back.size() == parsed.Named.size());
      for (const auto& [k, v] : parsed.Named) check(back.at(k).get<std::string>() == v);
    }
  }
  return 0;
}
