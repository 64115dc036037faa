/*
 * Stores entries in a fixed circle of slots, overwriting the oldest once it is full. Adding takes
 * the lock exclusively, while readers share it. Readers get copies, so later adds cannot change
 * what they hold.
 */
#include "logging/ring.h"

#include <algorithm>
#include <mutex>

namespace logging {

void Entry::ToJSON(base::json::Writer& w) const {
  w.BeginObject();
  w.Field("seq", Seq);
  w.Field("time", base::FormatRFC3339Nano(Time));
  w.Field("level", Level);
  w.Field("message", Message);
  if (!Attrs.empty()) w.Field("attrs", Attrs);
  w.EndObject();
}

Ring::Ring(int size) : buf_(size < 1 ? 500 : static_cast<size_t>(size)) {}

std::shared_ptr<Ring> NewRing(int size) { return std::make_shared<Ring>(size); }

void Ring::add(Entry entry) {
  std::unique_lock lock(mu_);
  // Numbered under the same lock as the store, so slot order and number order agree.
  entry.Seq = ++seq_;
  buf_[next_] = std::move(entry);
  next_ = (next_ + 1) % buf_.size();
  if (next_ == 0) full_ = true;
}

std::vector<Entry> Ring::Entries(int limit) const {
  std::shared_lock lock(mu_);
  size_t held = heldLocked();
  size_t take = limit > 0 && static_cast<size_t>(limit) <= held ? static_cast<size_t>(limit) : held;
  std::vector<Entry> out;
  out.reserve(take);
  for (size_t i = held - take; i < held; ++i) out.push_back(atLocked(i));
  return out;
}

uint64_t Ring::LastSeq() const {
  std::shared_lock lock(mu_);
  return seq_;
}

EntriesAfter Ring::EntriesSince(uint64_t after, int limit) const {
  std::shared_lock lock(mu_);
  EntriesAfter out;
  out.last = seq_;
  size_t held = heldLocked();
  if (held == 0) return out;
  // Held numbers are consecutive and end at seq_.
  uint64_t oldest = seq_ - held + 1;
  // With 4 slots and seq_ at 10, oldest is 7: after 8 starts at index 2 (entry 9), while after 3
  // starts at 0 and lost becomes 3 (entries 4 to 6). A number beyond seq_ makes start equal to
  // held, so nothing is returned.
  size_t start = after < oldest ? 0 : static_cast<size_t>(std::min<uint64_t>(after - oldest + 1, held));
  size_t end = limit > 0 ? std::min(held, start + static_cast<size_t>(limit)) : held;
  for (size_t i = start; i < end; ++i) out.entries.push_back(atLocked(i));
  if (after + 1 < oldest) out.lost = oldest - after - 1;
  return out;
}

}  // namespace logging
