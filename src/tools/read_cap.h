// Tools that hand the model the text of a file (read_file, knowledge_read,
// skill_read_resource) hand at most the first 64 KiB of it, marked when cut. They read at
// most one byte more than that, which tells a cut file from one of exactly the limit.
#pragma once

#include <cstddef>
#include <string>

namespace tools {

inline constexpr size_t kMaxReadBytes = 64 << 10;
inline constexpr char kTruncatedMarker[] = "\n... (truncated)";

// text as read with a limit of kMaxReadBytes + 1 bytes (or more): unchanged up to
// kMaxReadBytes, else its first kMaxReadBytes bytes followed by kTruncatedMarker.
std::string CapReadOutput(std::string text);

}  // namespace tools
