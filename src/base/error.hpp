#pragma once
// Errors are values: an immutable chain of messages with an optional cause, an optional typed
// payload (for example an APIError) and pointer identity for sentinels. Cheap to copy, safe to
// share between threads.
#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ulvane {

class Error {
 public:
  // A new error with no cause. Each construction is a distinct identity, so a sentinel is simply
  // an Error created once and compared with Is().
  explicit Error(std::string message)
      : node_(std::make_shared<const Node>(Node{std::move(message), {}, {}})) {}

  // A new error whose full text is `message` and which keeps `cause` reachable through Is/As.
  static Error WithCause(std::string message, Error cause) {
    return Error(std::make_shared<const Node>(Node{std::move(message), std::move(cause.node_), {}}));
  }

  // A new error carrying a typed payload; the payload is found by As<T>() anywhere in a chain.
  template <typename T>
  static Error WithPayload(std::string message, T payload) {
    return Error(std::make_shared<const Node>(Node{std::move(message), {}, std::any(std::move(payload))}));
  }

  // A new error that keeps `cause` reachable and carries a payload of its own.
  template <typename T>
  static Error WithCauseAndPayload(std::string message, Error cause, T payload) {
    return Error(std::make_shared<const Node>(
        Node{std::move(message), std::move(cause.node_), std::any(std::move(payload))}));
  }

  const std::string& Message() const { return node_->message; }

  // The wrapped cause, if any.
  std::optional<Error> Cause() const {
    if (!node_->cause) return std::nullopt;
    return Error(node_->cause);
  }

  // The payload of this error itself (not of a cause), or nullptr.
  template <typename T>
  const T* Payload() const {
    return std::any_cast<T>(&node_->payload);
  }

  // Same identity (not same text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Result<void> success value.
inline Result<void> Ok() {
  return {};
}

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// "prefix: <cause message>", keeping the cause.
inline Error Wrap(const Error& cause, std::string_view prefix) {
  return Error::WithCause(fmt::format("{}: {}", prefix, cause.Message()), cause);
}

// Formats `format` with `args` followed by the cause's message as the last argument, so the
// last "{}" stands where a Go format has its "%w"; keeps the cause.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args..., const std::string&> format, Args&&... args) {
  return Error::WithCause(fmt::format(format, std::forward<Args>(args)..., cause.Message()), cause);
}

// A new error from a format, no cause.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// True when `target` (by identity) is `err` or any of its causes.
inline bool Is(const Error& err, const Error& target) {
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

// The first payload of type T in the chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    if (const T* p = e->Payload<T>()) return p;
  }
  return nullptr;
}

}  // namespace ulvane

template <>
struct fmt::formatter<ulvane::Error> : fmt::formatter<std::string_view> {
  auto format(const ulvane::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
