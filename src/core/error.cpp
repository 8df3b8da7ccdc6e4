// core/error.cpp: Error wrapping and rendering.
#include "core/error.hpp"

namespace vrek::core {

// Names error codes, builds chains of errors and reads them back. Wrapping moves the cause into a
// shared immutable node; rendering, root lookup and code matching then follow those links inwards
// until there is no further cause.
std::string_view to_string(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::kCancelled: return "cancelled";
    case ErrorCode::kDeadlineExceeded: return "deadline exceeded";
    case ErrorCode::kInvalidArgument: return "invalid argument";
    case ErrorCode::kNotFound: return "not found";
    case ErrorCode::kUnavailable: return "unavailable";
    case ErrorCode::kResourceExhausted: return "resource exhausted";
    case ErrorCode::kProtocolViolation: return "protocol violation";
    case ErrorCode::kUnauthenticated: return "unauthenticated";
    case ErrorCode::kInternal: return "internal";
  }
  return "unknown";
}

Error Error::wrap(std::string message, Error cause) {
  // Read before the call: cause is moved from among the arguments, whose evaluation order is not
  // fixed.
  const ErrorCode code = cause.code();
  return wrap(code, std::move(message), std::move(cause));
}

Error Error::wrap(ErrorCode code, std::string message, Error cause) {
  Error e(code, std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string Error::text() const {
  std::string out = message_;
  // Adds messages only, never codes: "dial" around "refused" gives "dial: refused".
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

const Error& Error::root() const noexcept {
  const Error* e = this;
  while (e->cause() != nullptr) e = e->cause();
  return *e;
}

bool Error::is(ErrorCode code) const noexcept {
  // Starts at this error, so a wrap with its own code matches that code and its cause's.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_ == code) return true;
  }
  return false;
}

}  // namespace vrek::core
