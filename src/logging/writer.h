// The outputs log lines are written to: standard error, the rotating
// agent.log, and the fan-out that feeds several of them. Every write goes
// straight to the file, unbuffered, so a line is on disk and on the terminal
// as soon as it is logged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/time.h"

namespace logging {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual base::Error Write(std::string_view data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Error Close() = 0;
};

// The process's standard error.
std::shared_ptr<Writer> StderrWriter();

// Writes each line to each output in turn; when a write fails, the later
// outputs do not get that line. With no outputs lines are discarded.
class FanOut final : public Writer {
 public:
  explicit FanOut(std::vector<std::shared_ptr<Writer>> outputs) : outputs_(std::move(outputs)) {}
  base::Error Write(std::string_view data) override;

 private:
  std::vector<std::shared_ptr<Writer>> outputs_;
};

struct RotateLimits {
  int64_t maxBytes = 5 * 1024 * 1024;                       // agent.log never grows past this
  int maxBackups = 5;                                       // rotated files kept (0: no count limit)
  std::chrono::hours maxAge = std::chrono::hours(24 * 30);  // rotated files older are removed (0: none)
  bool compress = true;                                     // gzip rotated files (name gains .gz)
};

// A log file that rotates by size. A write that would take the file past
// maxBytes first renames it to <name>-YYYY-MM-DDTHH-MM-SS.mmm<ext> (UTC, the
// moment of rotation) and starts a new file; the file is opened on the first
// write, appending to what is there, and opened afresh when it has
// disappeared (its folder deleted, say). Old rotated files are pruned (count
// and age, by the time in their names) and compressed on a background
// thread that the writer owns while the file is open: after a rotation, and
// once when the file is opened.
//
// Rotated names only grow, also across restarts: a clock set back (or a
// wrong clock corrected) names the next file just after the newest one
// there, not in the past. So the order of the names is the order in which
// the files were made, the file just rotated is always the newest and is
// never pruned, and the age limit never removes a file rotated since this
// writer first opened the log.
class RotatingFile final : public Writer, public Closer {
 public:
  explicit RotatingFile(std::string path, RotateLimits limits = {});
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  base::Error Write(std::string_view data) override;
  // Closes the file, lets the background thread finish what it was asked
  // to do and joins it. A later write opens the file again.
  base::Error Close() override;

 private:
  base::Error openExistingOrNew(size_t writeLen);
  base::Error openNew();
  base::Error rotate();
  std::string backupName(base::Time t);
  // The rotated files beside the log, newest name first.
  struct Backup {
    std::string name;
    base::Time time;
  };
  std::vector<Backup> backups() const;
  void requestMill();
  void millLoop(const std::stop_token& stop);
  void millRunOnce();

  const std::string path_;
  const std::string dir_, prefix_, ext_;  // "logs", "agent-", ".log"
  const RotateLimits limits_;

  std::mutex mu_;  // guards the file and the background thread's lifetime
  base::File file_;
  int64_t size_ = 0;
  base::Time lastBackup_;  // the time in the latest rotated name
  bool seenBackups_ = false;
  std::jthread mill_;  // runs while the file is open

  std::mutex millMu_;  // guards what follows
  std::condition_variable_any millCv_;
  bool millPending_ = false;
  // The newest rotated name when the log was first opened: later names were
  // rotated by this writer, and the age limit spares them.
  base::Time ownAfter_;
};

}  // namespace logging
