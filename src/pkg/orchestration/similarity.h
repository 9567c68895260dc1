// Pure helpers of the routing pipeline: text similarity for repetition detection, the
// participants list of the prompts and the preview of a message in the logs.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/orchestration/records.h"

namespace pkg::orchestration {

// Counts of adjacent code-point pairs ("ab" -> {"ab": 1}); n code points give n-1 pairs.
std::map<std::u32string, int> MakeBigrams(std::u32string_view text);

// Sørensen-Dice coefficient over character bigrams, after trimming and lower-casing:
// 1 for equal texts, 0 when either has at most one byte left.
double Similarity(std::string_view a, std::string_view b);

// Whether the newest response is at least `threshold` similar to any earlier one.
bool DetectRepetition(const std::vector<BotResponse>& responses, double threshold);

// One "- id: description (capabilities: a, b)\n" line per agent of the room, skipping
// `exclude`; unregistered ids read "(no description available)".
std::string BuildParticipantsList(const std::vector<std::string>& botIDs,
                                  const std::string& exclude,
                                  const std::map<std::string, ParticipantInfo>& participants);

// The text cut to its first n code points, with "..." appended when it was longer.
std::string Truncate(std::string_view text, size_t n);

// Every occurrence of placeholder replaced.
std::string ReplaceAll(std::string text, std::string_view placeholder, std::string_view value);

}  // namespace pkg::orchestration
