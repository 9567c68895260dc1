/*
 * Checks slugs and derives a document's title from its first heading, or from the slug when none
 * is found.
 */
#include "pkg/knowledge/document.h"

#include <re2/re2.h>

#include <cctype>

namespace pkg::knowledge {

namespace {

std::string_view trimSpace(std::string_view s) {
  // The cast matters: isspace is undefined for negative char values, which UTF-8 bytes can be.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool ValidSlug(std::string_view slug) {
  // Two end characters plus up to 62 between them give the 2 to 64 limit; compiled once, on first
  // use.
  static const RE2 pattern("^[a-z0-9][a-z0-9-]{0,62}[a-z0-9]$");
  return RE2::FullMatch(slug, pattern);
}

std::string ExtractTitle(std::string_view content, std::string_view slug) {
  constexpr int kPieces = 20;
  std::string_view rest = content;
  for (int i = 0; i < kPieces; ++i) {
    std::string_view piece = rest;
    size_t nl = rest.find('\n');
    const bool last = i == kPieces - 1 || nl == std::string_view::npos;
    if (!last) {
      piece = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
    }
    std::string_view t = trimSpace(piece);
    // Trimming comes first, so a bare "# " shrinks to "#" and is passed over, as is "## Part".
    if (t.starts_with("# ")) return std::string(t.substr(2));
    if (last) break;
  }
  std::string title(slug);
  // For example, "api-notes" becomes "Api notes".
  for (char& c : title) {
    if (c == '-') c = ' ';
  }
  if (!title.empty()) title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  return title;
}

}  // namespace pkg::knowledge
