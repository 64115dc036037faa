/*
 * Builds, walks and rebuilds chains of immutable nodes shared through reference-counted handles.
 * Is and HasSysError start at the outermost error and step through Unwrap until an empty handle
 * ends the loop. Equality compares node addresses, not texts, so each sentinel is a function-local
 * static that hands out the same node on every call.
 */
#include "base/error.h"

#include <cstring>
#include <new>

namespace base {

namespace {
// Gives Message something to refer to when there is no node, since it returns a reference.
const std::string kEmpty;
}  // namespace

const std::string& Error::Message() const noexcept { return node_ ? node_->message : kEmpty; }

Error Error::Unwrap() const { return node_ ? node_->cause : Error(); }

Error Error::MapMessages(const std::function<std::string(std::string_view)>& fix) const {
  if (!node_) return {};
  // Causes are mapped first, down to the empty handle that ends the recursion. A changed cause
  // forces a new node here even when this text stays the same.
  Error cause = node_->cause.MapMessages(fix);
  std::string message = fix(node_->message);
  if (cause == node_->cause && message == node_->message) return *this;
  return Error(std::make_shared<const internal::ErrorNode>(
      internal::ErrorNode{std::move(message), std::move(cause), node_->detail, node_->type}));
}

Error Error::Plain(std::string message, Error cause) {
  return Error(std::make_shared<const internal::ErrorNode>(
      internal::ErrorNode{std::move(message), std::move(cause), nullptr, std::type_index(typeid(void))}));
}

bool Is(const Error& err, const Error& target) {
  // The loop below never visits the empty handle, so an empty target is settled here: it matches
  // only an empty err.
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

Error FromErrno(int code, std::string_view text) {
  std::string message = text.empty() ? std::string(std::strerror(code)) : std::string(text);
  return Error::WithDetail(SysError{code}, std::move(message));
}

bool HasSysError(const Error& err, int code) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (const SysError* s = e.Detail<SysError>(); s && s->code == code) return true;
  }
  return false;
}

bool IsTimeout(const Error& err) { return As<TimeoutDetail>(err) != nullptr; }

const Error& ErrOutOfMemory() {
  static const Error e = New("out of memory");
  return e;
}

Error CurrentException() {
  try {
    // Rethrows the exception in flight to sort it by type; with none being handled, this would
    // terminate the process.
    throw;
  } catch (const std::bad_alloc&) {
    return ErrOutOfMemory();
  } catch (const std::exception& e) {
    try {
      return New(e.what());
    } catch (...) {
      return ErrOutOfMemory();  // no room even for the text
    }
  } catch (...) {
    return New("unexpected exception");
  }
}

const Error& ErrCanceled() {
  static const Error e = New("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::WithDetail(TimeoutDetail{}, "context deadline exceeded");
  return e;
}

}  // namespace base
