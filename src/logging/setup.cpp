/*
 * Builds the chain a record passes through, last stage first: outputs, fan-out, text handler, ring
 * handler. SetDefault comes last, so an early error leaves the current logger in place.
 */
#include "logging/setup.h"

#include <filesystem>

#include "base/file.h"
#include "logging/handler.h"

namespace logging {

base::Result<Installed> Setup(const std::string& logDir, bool console, bool debug, int ringSize, RotateLimits limits) {
  std::vector<std::shared_ptr<Writer>> outputs;
  std::shared_ptr<RotatingFile> file;
  if (!logDir.empty()) {
    if (base::Error err = base::MkdirAll(logDir, 0755)) return std::unexpected(err);
    file = std::make_shared<RotatingFile>(base::UTF8FromPath(base::PathFromUTF8(logDir) / "agent.log"), limits);
    outputs.push_back(file);
  }
  // Placed after the file because FanOut stops at the first failure: a failing standard error then
  // costs no file line.
  if (console) outputs.push_back(StderrWriter());
  auto text =
      std::make_shared<TextHandler>(std::make_shared<FanOut>(std::move(outputs)), debug ? Level::Debug : Level::Info);
  auto ring = NewRing(ringSize);
  SetDefault(std::make_shared<RingHandler>(text, ring));
  return Installed{ring, file};
}

}  // namespace logging
