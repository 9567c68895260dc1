#include "tools/read_cap.h"

namespace tools {

std::string CapReadOutput(std::string text) {
  if (text.size() <= kMaxReadBytes) return text;
  text.resize(kMaxReadBytes);  // may split a multi-byte character, as the model is told
  return text + kTruncatedMarker;
}

}  // namespace tools
