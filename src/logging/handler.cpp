/*
 * Turns each record into one text line or one ring entry, in the thread that logs it.
 */
#include "logging/handler.h"

namespace logging {

void TextHandler::Handle(const Record& record) {
  if (!Enabled(record.level)) return;
  std::string line = FormatLine(record);
  std::lock_guard lock(mu_);
  (void)out_->Write(line);
}

void RingHandler::Handle(const Record& record) {
  Entry e;
  e.Time = record.time;
  e.Level = std::string(LevelName(record.level));
  e.Message = std::string(record.message);
  // A repeated key keeps only its last value here, unlike in the text line.
  for (const Attr& a : record.attrs) e.Attrs.insert_or_assign(a.key, a.value.Text());
  ring_->add(std::move(e));
  inner_->Handle(record);
}

}  // namespace logging
