#include "pkg/memory/window.h"

#include <algorithm>

namespace pkg::memory {

Window Window::Append(const llm::Message& message) const {
  if (maxSize_ <= 0) return Window(maxSize_);
  const List empty;
  const List& old = messages_ ? *messages_ : empty;
  // Keep the newest maxSize_-1 old turns so that the new one fits.
  size_t keep = std::min(old.size(), static_cast<size_t>(maxSize_ - 1));
  auto next = std::make_shared<List>();
  next->reserve(keep + 1);
  next->insert(next->end(), old.end() - static_cast<std::ptrdiff_t>(keep), old.end());
  next->push_back(message);
  return Window(maxSize_, std::move(next));
}

std::vector<llm::Message> Window::ToLLMMessages() const {
  return messages_ ? *messages_ : List{};
}

}  // namespace pkg::memory
