// The handlers behind the logger: the text handler that writes key=value
// lines, and the ring handler that copies every accepted record into the log
// ring before passing it on.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "logging/log.h"
#include "logging/ring.h"
#include "logging/writer.h"

namespace logging {

// One record as a text line, line feed included:
//   time=2026-03-01T14:30:00.000+05:30 level=INFO msg="relay started" version=0.2.0
// Keys, the message and string values are quoted (base::Quote) when empty or
// when they hold a blank, "=", a double quote, a control, space or non-printing
// character, or invalid UTF-8; a backslash alone keeps them bare.
std::string FormatLine(const Record& record);

// Writes each record at or above its threshold as one line to its output.
// Writes are serialised; a failed write is not reported to the caller.
class TextHandler final : public Handler {
 public:
  TextHandler(std::shared_ptr<Writer> out, Level threshold) : out_(std::move(out)), threshold_(threshold) {}
  bool Enabled(Level level) const override { return level >= threshold_; }
  void Handle(const Record& record) override;

 private:
  std::mutex mu_;
  std::shared_ptr<Writer> out_;
  Level threshold_;
};

// Copies every record its inner handler accepts into the ring (first), then
// hands it to the inner handler, so the ring holds exactly what the text
// output writes.
class RingHandler final : public Handler {
 public:
  RingHandler(std::shared_ptr<Handler> inner, std::shared_ptr<Ring> ring)
      : inner_(std::move(inner)), ring_(std::move(ring)) {}
  bool Enabled(Level level) const override { return inner_->Enabled(level); }
  void Handle(const Record& record) override;

 private:
  std::shared_ptr<Handler> inner_;
  std::shared_ptr<Ring> ring_;
};

}  // namespace logging
