// core/error.hpp: Error with a code, a message and a retrievable cause; Result<T>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vrek::core {

// A small fixed set, so that callers can act on the kind of failure without parsing text.
enum class ErrorCode {
  kCancelled,
  kDeadlineExceeded,
  kInvalidArgument,
  kNotFound,
  kUnavailable,
  kResourceExhausted,
  kProtocolViolation,
  kUnauthenticated,
  kInternal,
};

std::string_view to_string(ErrorCode code) noexcept;

// An error value in Go's style: wrapping puts a context in front ("context: cause") and keeps
// the cause retrievable. Copies share the immutable cause chain.
class [[nodiscard]] Error {
 public:
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  // Wraps `cause` under `message`: text() is "message: cause.text()"; the code is the
  // cause's, since the kind of failure does not change by being passed upwards.
  static Error wrap(std::string message, Error cause);
  // As wrap(), with a code of its own.
  static Error wrap(ErrorCode code, std::string message, Error cause);

  // Same as Error::wrap(std::move(context), *this).
  Error wrap(std::string context) const& { return Error::wrap(std::move(context), *this); }
  Error wrap(std::string context) && { return Error::wrap(std::move(context), std::move(*this)); }

  ErrorCode code() const noexcept { return code_; }
  // This level's own message, without the cause.
  const std::string& message() const noexcept { return message_; }
  // The whole wrapped text, as Go's %v prints it.
  std::string text() const;
  // The next error down the chain, or nullptr.
  const Error* cause() const noexcept { return cause_.get(); }
  // The innermost error of the chain (this one when there is no cause).
  const Error& root() const noexcept;

  // True when this error or any error in its cause chain has `code`.
  bool is(ErrorCode code) const noexcept;

 private:
  ErrorCode code_;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// A value or an Error. A class rather than an alias of std::expected so that dropping one is a
// compiler warning (an error in this build): a failure must be looked at, or discarded on
// purpose with (void). Everything of std::expected works on it.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}        // NOLINT(google-explicit-constructor)
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT(google-explicit-constructor)
};

// For operations that return nothing on success (the same [[nodiscard]] class).
using Status = Result<void>;

inline std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected<Error>(Error(code, std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Go's canonical context errors, by text.
inline constexpr std::string_view kCanceledText = "context canceled";
inline constexpr std::string_view kDeadlineExceededText = "context deadline exceeded";

}  // namespace vrek::core
