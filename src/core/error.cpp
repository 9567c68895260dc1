/*
 * Walks and extends the cause chain of Error values, whose links are shared and immutable.
 */
#include "core/error.h"

namespace core {

Error Error::Wrap(std::string_view context, Error cause) {
  // kind_ stays Unknown here, so Kind() goes on to the kind of the cause.
  Error e;
  e.message_.reserve(context.size() + 2 + cause.message_.size());
  e.message_.append(context).append(": ").append(cause.message_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

ErrorKind Error::Kind() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ != ErrorKind::Unknown) return e->kind_;
  }
  return ErrorKind::Unknown;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

}  // namespace core
