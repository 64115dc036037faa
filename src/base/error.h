// Errors are values: a cheap, immutable, nullable handle with a message, an
// optional cause and an optional typed detail. A wrapped error reads
// "prefix: cause" and keeps the cause reachable, so Is and As look through any
// depth of wrapping.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include <fmt/format.h>

namespace base {

namespace internal {
struct ErrorNode;
}

class [[nodiscard]] Error {
 public:
  Error() noexcept = default;

  // True when this is an error (not the empty, default-made value).
  explicit operator bool() const noexcept { return node_ != nullptr; }

  // The whole text, the causes' texts included; empty for no error.
  const std::string& Message() const noexcept;

  // The wrapped cause; no error when there is none.
  Error Unwrap() const;

  // The typed detail stored in this very error (not its causes), or null.
  template <class T>
  const T* Detail() const;

  // Identity: two handles are equal when they share the same error value.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

  // Makes an error with the given text, cause and typed detail.
  template <class T>
  static Error WithDetail(T detail, std::string message, Error cause = {});
  static Error Plain(std::string message, Error cause = {});

  // This error with every text in its chain passed through fix. Each part of
  // the chain keeps its typed detail, and a part whose text (and causes)
  // fix leaves alone stays the very same error, so Is and As still find
  // sentinels and details.
  Error MapMessages(const std::function<std::string(std::string_view)>& fix) const;

 private:
  explicit Error(std::shared_ptr<const internal::ErrorNode> node) : node_(std::move(node)) {}
  std::shared_ptr<const internal::ErrorNode> node_;
};

namespace internal {
struct ErrorNode {
  std::string message;
  Error cause;
  std::shared_ptr<const void> detail;
  std::type_index type = std::type_index(typeid(void));
};
}  // namespace internal

template <class T>
const T* Error::Detail() const {
  if (!node_ || !node_->detail || node_->type != std::type_index(typeid(T))) return nullptr;
  return static_cast<const T*>(node_->detail.get());
}

template <class T>
Error Error::WithDetail(T detail, std::string message, Error cause) {
  return Error(std::make_shared<const internal::ErrorNode>(internal::ErrorNode{
      std::move(message), std::move(cause), std::make_shared<const T>(std::move(detail)), std::type_index(typeid(T))}));
}

// A value, or the error that stands in its place.
template <class T>
using Result = std::expected<T, Error>;

// A new error with this text and no cause. Sentinels are made once with New and
// compared by identity with Is.
inline Error New(std::string message) { return Error::Plain(std::move(message)); }

// A new error with formatted text and no cause.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::Plain(fmt::format(f, std::forward<Args>(args)...));
}

// An error that reads "prefix: <cause's text>" and keeps cause in its chain.
template <class... Args>
Error Wrap(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  text += ": ";
  text += cause ? cause.Message() : std::string("%!w(<nil>)");
  return Error::Plain(std::move(text), std::move(cause));
}

// True when target is err itself or any of its causes (by identity).
bool Is(const Error& err, const Error& target);

// The first detail of type T along err's chain of causes, or null.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (const T* d = e.Detail<T>()) return d;
  }
  return nullptr;
}

// An operating-system error number (errno, a Windows error or socket code),
// as a typed detail, so callers can test for ECONNREFUSED and friends.
struct SysError {
  int code = 0;
};
// An error carrying SysError{code}; its text is the system's text for the code
// unless one is given.
Error FromErrno(int code, std::string_view text = {});
// True when err's chain holds a SysError with this code.
bool HasSysError(const Error& err, int code);

// A transport failure that ran out of time (a connect, handshake or read
// time-out), as a typed detail.
struct TimeoutDetail {};
bool IsTimeout(const Error& err);

// "out of memory": a failed allocation, made up front so that reporting one
// needs none.
const Error& ErrOutOfMemory();
// Inside a catch block: the exception being handled as an error value, for
// places that nothing may be thrown across. A failed allocation is
// ErrOutOfMemory, any other exception its own text.
Error CurrentException();

// The two context errors: "context canceled" and "context deadline exceeded".
// ErrDeadlineExceeded reports itself as a time-out.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Message()) : "<nil>", ctx);
  }
};
