// Knowledge documents and search hits, the slug rule and how a document's title is found.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace pkg::knowledge {

// The most bytes one document may hold.
inline constexpr size_t kMaxDocumentBytes = 65536;

struct Document {
  std::string Slug;
  std::string Title;
  std::string Content;  // Markdown; empty in listings
  // UTC; the zero value (time_point{}) when unknown.
  std::chrono::system_clock::time_point UpdatedAt{};
};

struct SearchResult {
  std::string Slug;
  std::string Title;
  std::string Snippet;
  double Rank = 0;  // smaller is better
};

// 2 to 64 characters of a-z, 0-9 and '-', not starting or ending with '-'. A valid slug is
// also a safe file name: no separator, no dot, nothing hidden.
bool ValidSlug(std::string_view slug);

// The first of the content's first 20 lines (the 20th holding the rest) that, trimmed,
// starts with "# " gives the title; otherwise the slug with '-' as blanks and its first
// letter upper-cased.
std::string ExtractTitle(std::string_view content, std::string_view slug);

}  // namespace pkg::knowledge
