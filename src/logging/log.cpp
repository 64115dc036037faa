/*
 * Keeps one process-wide handler behind a mutex and sends each log call through it. Callers get
 * their own shared_ptr, so the lock covers only the copy. A handler replaced in the middle of a
 * call lives on until that call ends.
 */
#include "logging/log.h"

#include <mutex>

#include "logging/handler.h"

namespace logging {

namespace {

struct DefaultHandler {
  std::mutex mu;
  std::shared_ptr<Handler> handler = std::make_shared<TextHandler>(StderrWriter(), Level::Info);
};

DefaultHandler& defaultHandler() {
  static DefaultHandler* d = new DefaultHandler;  // lives until the process ends, past static destructors
  return *d;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only by a value outside the four named levels.
  return "INFO";
}

std::shared_ptr<Handler> Default() {
  DefaultHandler& d = defaultHandler();
  std::lock_guard lock(d.mu);
  return d.handler;
}

void SetDefault(std::shared_ptr<Handler> handler) {
  DefaultHandler& d = defaultHandler();
  std::lock_guard lock(d.mu);
  d.handler = std::move(handler);
}

bool Enabled(Level level) { return Default()->Enabled(level); }

void Log(Level level, std::string_view msg, std::span<const Attr> attrs) {
  // The same h answers both calls below, so a SetDefault in between cannot split them.
  std::shared_ptr<Handler> h = Default();
  if (!h->Enabled(level)) return;
  h->Handle(Record{base::Now(), level, msg, attrs});
}

}  // namespace logging
