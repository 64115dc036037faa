// The log ring: the most recent log records in memory, for the settings
// page and for shipping to the server. Each entry gets a sequence number
// that only grows, so a reader can ask for what came after the last entry it
// saw and learn how many it missed when the ring wrapped in between.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace logging {

struct Entry {
  uint64_t Seq = 0;   // 1 for the ring's first entry; assigned by the ring
  base::Time Time;    // when the record was made
  std::string Level;  // "DEBUG", "INFO", "WARN" or "ERROR"
  std::string Message;
  std::map<std::string, std::string> Attrs;  // each value in its text form; left out of JSON when empty

  // {"seq":…,"time":"RFC 3339 local","level":…,"message":…,"attrs":{sorted}}
  void ToJSON(base::json::Writer& w) const;
};

// What EntriesSince found.
struct EntriesAfter {
  std::vector<Entry> entries;  // oldest first
  uint64_t last = 0;           // the last sequence number the ring issued
  uint64_t lost = 0;           // entries after the caller's number that were overwritten unseen
};

class Ring {
 public:
  // A ring of size slots; below 1 means 500.
  explicit Ring(int size);

  // The newest limit entries (all held when limit is 0, negative or larger
  // than what is held), oldest first; empty, never absent, when none.
  std::vector<Entry> Entries(int limit) const;

  // The held entries numbered above after, oldest first, at most limit of
  // them (no limit when limit < 1). Pass back the last number handled; 0
  // asks for everything held.
  EntriesAfter EntriesSince(uint64_t after, int limit) const;

  // The last sequence number the ring issued; 0 before the first entry.
  uint64_t LastSeq() const;

  size_t Capacity() const { return buf_.size(); }

 private:
  friend class RingHandler;
  void add(Entry entry);
  size_t heldLocked() const { return full_ ? buf_.size() : next_; }
  // The i-th held entry, oldest first.
  const Entry& atLocked(size_t i) const { return buf_[((full_ ? next_ : 0) + i) % buf_.size()]; }

  mutable std::shared_mutex mu_;
  std::vector<Entry> buf_;
  size_t next_ = 0;
  bool full_ = false;
  uint64_t seq_ = 0;
};

std::shared_ptr<Ring> NewRing(int size);

}  // namespace logging
