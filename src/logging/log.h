// The process-wide structured logger. Every part of the agent logs through
// it with a short lower-case message and named, typed attributes:
//
//   logging::Info("relay started", {{"version", version}, {"instance", id}});
//   logging::Warn("poll failed", {{"error", err}, {"retry_in", 5s}});
//
// Each record becomes one key=value line (time=… level=… msg=… key=value…)
// in agent.log, and on standard error in console mode, and a copy in the log
// ring (see Setup in logging/setup.h). Before Setup, and in processes that
// never call it, lines go to standard error at INFO and above.
//
// Never pass a secret as an attribute: lines reach the log file, the
// settings page and the server.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/time.h"

namespace logging {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelName(Level level);

// An attribute's value, typed so that each kind gets its own text form.
class Value {
 public:
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(bool v) : v_(v) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(v);
    } else {
      v_ = static_cast<uint64_t>(v);
    }
  }
  Value(double v) : v_(v) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(base::Error v) : v_(std::move(v)) {}
  Value(base::Time v) : v_(v) {}

  // The text form kept in ring entries: strings verbatim, numbers in
  // decimal (fractions in their shortest form), durations as 1m30s, errors
  // by their message, times in RFC 3339.
  std::string Text() const;
  // Appends the form written in log lines: strings (and error messages)
  // quoted when they need it, times with milliseconds.
  void AppendTo(std::string& line) const;

 private:
  std::variant<std::string, int64_t, uint64_t, bool, double, std::chrono::nanoseconds, base::Error, base::Time> v_;
};

struct Attr {
  std::string key;
  Value value;
};

// One log record as handlers see it; the attributes live only as long as the
// call that logged them.
struct Record {
  base::Time time;
  Level level;
  std::string_view message;
  std::span<const Attr> attrs;
};

// Where records go. Handle may be called from many threads at once.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(const Record& record) = 0;
};

// The handler every log call goes through, and its replacement.
std::shared_ptr<Handler> Default();
void SetDefault(std::shared_ptr<Handler> handler);

// True when a record at this level would be written.
bool Enabled(Level level);

void Log(Level level, std::string_view msg, std::span<const Attr> attrs);
inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::Debug, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::Info, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::Warn, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::Error, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}

}  // namespace logging
