// The bounded conversation window: a value whose operations return new values.
#pragma once

#include <memory>
#include <vector>

#include "pkg/llm/message.h"

namespace pkg::memory {

// Copies share one immutable list, so copying a window costs a reference count; Append
// builds a new list (at most MaxSize turns) and never touches the one earlier copies see.
class Window {
 public:
  // A window that keeps at most maxSize turns; a maxSize of 0 or less keeps none.
  explicit Window(int maxSize = 0) : maxSize_(maxSize) {}

  // The turns plus message; only the last MaxSize() remain.
  Window Append(const llm::Message& message) const;
  // No turns, same MaxSize().
  Window Clear() const { return Window(maxSize_); }
  int Len() const { return messages_ ? static_cast<int>(messages_->size()) : 0; }
  int MaxSize() const { return maxSize_; }
  // A copy of the turns, oldest first.
  std::vector<llm::Message> ToLLMMessages() const;

 private:
  using List = std::vector<llm::Message>;
  Window(int maxSize, std::shared_ptr<const List> messages)
      : maxSize_(maxSize), messages_(std::move(messages)) {}

  int maxSize_ = 0;
  std::shared_ptr<const List> messages_;  // null when empty
};

}  // namespace pkg::memory
