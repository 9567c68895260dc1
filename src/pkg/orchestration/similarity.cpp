/*
 * Compares texts by the character pairs they share and builds or shortens text for prompts and
 * logs. A comparison trims both texts, decodes them to code points, lower-cases those and counts
 * bigrams, so an accented letter weighs as much as a plain one. DetectRepetition applies it to the
 * last response against the earlier ones. The functions share no state and work only on their
 * arguments.
 */
#include "pkg/orchestration/similarity.h"

#include <algorithm>

#include <fmt/format.h>

namespace pkg::orchestration {
namespace {

std::string_view trimSpaceView(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// UTF-8 to code points; an invalid byte stands for itself as U+FFFD.
std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length; 0 marks a byte that cannot start a sequence. C3
    // gives 2, and C3 A9 then yields (3 << 6) | 0x29 = E9.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      // Advances one byte, not len, so that the bytes after a broken lead are read again: E2 28 A1
      // becomes U+FFFD, "(", U+FFFD.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Lower case for ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic capitals.
char32_t toLower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c == 0x178) return 0xFF;
  // 0x138 must stay out: it is a lower-case letter at an even position and would otherwise turn
  // into 0x139.
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // Capitals and small letters alternate here, but in these two runs the capitals are odd: 0x100
    // maps to 0x101, and 0x139 to 0x13A.
    bool evenUpper = !((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E));
    if (evenUpper ? (c % 2 == 0) : (c % 2 == 1)) return c + 1;
    return c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

}  // namespace

std::map<std::u32string, int> MakeBigrams(std::u32string_view text) {
  std::map<std::u32string, int> out;
  // Written as i + 1 < size because size() - 1 would wrap around for an empty text.
  for (size_t i = 0; i + 1 < text.size(); ++i) ++out[std::u32string(text.substr(i, 2))];
  return out;
}

double Similarity(std::string_view a, std::string_view b) {
  if (a == b) return 1;
  std::string_view ta = trimSpaceView(a), tb = trimSpaceView(b);
  std::u32string la = decode(ta), lb = decode(tb);
  for (auto& c : la) c = toLower(c);
  for (auto& c : lb) c = toLower(c);
  if (la == lb) return 1;
  // Counts bytes, not code points, so a lone "é" (two bytes) gets past this line with no bigrams.
  if (ta.size() <= 1 || tb.size() <= 1) return 0;
  auto ba = MakeBigrams(la), bb = MakeBigrams(lb);
  int na = 0, nb = 0, inter = 0;
  for (const auto& [k, n] : ba) {
    na += n;
    // The smaller count is what both share: "aaa" has "aa" twice and "aaaa" three times, so 2 are
    // common and the score is 4/5.
    if (auto it = bb.find(k); it != bb.end()) inter += std::min(n, it->second);
  }
  for (const auto& [k, n] : bb) nb += n;
  // Two different single non-ASCII letters get here without any pairs; this avoids 0/0.
  if (na + nb == 0) return 0;
  // "night" and "nacht" have four pairs each and share "ht": 2 * 1 / 8 = 0.25.
  return 2.0 * inter / (na + nb);
}

bool DetectRepetition(const std::vector<BotResponse>& responses, double threshold) {
  if (responses.size() < 2) return false;
  const std::string& newest = responses.back().Text;
  for (size_t i = 0; i + 1 < responses.size(); ++i) {
    if (Similarity(newest, responses[i].Text) >= threshold) return true;
  }
  return false;
}

std::string BuildParticipantsList(const std::vector<std::string>& botIDs,
                                  const std::string& exclude,
                                  const std::map<std::string, ParticipantInfo>& participants) {
  std::string out;
  for (const auto& id : botIDs) {
    if (id == exclude) continue;
    auto it = participants.find(id);
    if (it == participants.end()) {
      out += fmt::format("- {}: (no description available)\n", id);
      continue;
    }
    std::string caps;
    if (!it->second.Capabilities.empty()) {
      caps = " (capabilities: ";
      for (size_t i = 0; i < it->second.Capabilities.size(); ++i) {
        if (i) caps += ", ";
        caps += it->second.Capabilities[i];
      }
      caps += ")";
    }
    out += fmt::format("- {}: {}{}\n", id, it->second.Description, caps);
  }
  return out;
}

std::string Truncate(std::string_view text, size_t n) {
  size_t points = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are not counted, so the cut always falls before a lead byte. With n = 2,
    // "abc" gives "ab..." while "ab" comes back unchanged.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (points == n) return std::string(text.substr(0, i)) + "...";
    ++points;
  }
  return std::string(text);
}

std::string ReplaceAll(std::string text, std::string_view placeholder, std::string_view value) {
  // An empty placeholder is found at every position, so the loop would never end.
  if (placeholder.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(placeholder, pos)) != std::string::npos) {
    text.replace(pos, placeholder.size(), value);
    // Steps over the inserted value, so a placeholder inside it is not expanded again.
    pos += value.size();
  }
  return text;
}

}  // namespace pkg::orchestration
