// Errors as values: a message, an optional kind and an optional wrapped cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace core {

// Kinds that callers test for. Most errors are Unknown; Kind() looks through
// the cause chain, so a wrapped "not found" is still a "not found".
enum class ErrorKind {
  Unknown,
  NotFound,
  Cancelled,
  DeadlineExceeded,
  InvalidArgument,
  AlreadyExists,
  PermissionDenied,
  Unavailable,
  Closed,
  // What the call needs has not arrived yet (such as a room key still on its way): the
  // same call may succeed later.
  Pending,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Unknown)
      : message_(std::move(message)), kind_(kind) {}

  // "<context>: <cause text>", with the cause still reachable through Cause().
  static Error Wrap(std::string_view context, Error cause);

  // The full text, wrapped causes included.
  const std::string& Message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  // The first kind other than Unknown along the chain.
  ErrorKind Kind() const;
  bool Is(ErrorKind kind) const { return Kind() == kind; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return cause_.get(); }
  // The innermost error of the chain (itself when nothing is wrapped).
  const Error& Root() const;

  static Error Cancelled() { return Error("context canceled", ErrorKind::Cancelled); }
  static Error DeadlineExceeded() {
    return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Unknown;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthands for returning failures from functions that return Result/Status.
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Unknown) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Wrap(std::string_view context, Error cause) {
  return std::unexpected<Error>(Error::Wrap(context, std::move(cause)));
}
inline Status Ok() { return {}; }

}  // namespace core
