#include "logging/writer.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <zlib.h>

#include "base/file.h"

namespace logging {

namespace {

class StderrOutput final : public Writer {
 public:
  base::Error Write(std::string_view data) override { return base::WriteStderr(data); }
};

constexpr std::string_view kTimeLayout = "YYYY-MM-DDTHH-MM-SS.mmm";

// The time in a rotated file's name (UTC), or nothing when the text is not
// one.
std::optional<base::Time> parseBackupTime(std::string_view s) {
  if (s.size() != kTimeLayout.size()) return std::nullopt;
  int f[7] = {};
  const size_t starts[7] = {0, 5, 8, 11, 14, 17, 20};
  const size_t widths[7] = {4, 2, 2, 2, 2, 2, 3};
  for (size_t i = 0; i < 7; ++i) {
    for (size_t j = 0; j < widths[i]; ++j) {
      char c = s[starts[i] + j];
      if (c < '0' || c > '9') return std::nullopt;
      f[i] = f[i] * 10 + (c - '0');
    }
  }
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' || s[16] != '-' || s[19] != '.') return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year(f[0]), month(static_cast<unsigned>(f[1])), day(static_cast<unsigned>(f[2]))};
  if (!ymd.ok() || f[3] > 23 || f[4] > 59 || f[5] > 59) return std::nullopt;
  return base::Time(sys_days(ymd).time_since_epoch() + hours(f[3]) + minutes(f[4]) + seconds(f[5]) +
                    milliseconds(f[6]));
}

// Streams what is left of in into out as one gzip member.
base::Error gzipCopy(base::File& in, base::File& out) {
  z_stream z{};
  // 15 window bits, plus 16 for the gzip header and trailer.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::New("gzip: cannot start");
  }
  base::Error err;
  char inBuf[64 * 1024], outBuf[64 * 1024];
  int flush = Z_NO_FLUSH;
  while (!err && flush != Z_FINISH) {
    auto n = in.Read(inBuf, sizeof inBuf);
    if (!n) {
      err = n.error();
      break;
    }
    flush = *n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(inBuf);
    z.avail_in = static_cast<uInt>(*n);
    do {  // until deflate has taken all of the input (and, at the end, written all)
      z.next_out = reinterpret_cast<Bytef*>(outBuf);
      z.avail_out = sizeof outBuf;
      if (deflate(&z, flush) == Z_STREAM_ERROR) {
        err = base::New("gzip: write failed");
        break;
      }
      err = out.Write(std::string_view(outBuf, sizeof outBuf - z.avail_out));
    } while (!err && z.avail_out == 0);
  }
  deflateEnd(&z);
  return err;
}

// The mode a file that takes the place of one (st, when it exists) is made
// with: the same people may read it. Where a mode read back does not say
// who may read (Windows), the owner alone, as every file the agent makes.
int keptMode(const base::Result<base::FileInfo>& st) { return st && base::kModeSaysWhoMayRead ? st->mode : 0600; }

// Compresses src into dst (gzip, same readers) and removes src. On failure
// the partial dst is removed and src stays.
base::Error compressFile(const std::string& src, const std::string& dst) {
  auto in = base::OpenFile(src, 0);
  if (!in) return in.error();
  auto out = base::OpenFile(dst, base::kOpenWrite | base::kOpenCreate | base::kOpenTruncate, keptMode(base::Stat(src)));
  if (!out) return out.error();
  base::Error err = gzipCopy(*in, *out);
  if (base::Error closed = out->Close(); closed && !err) err = closed;
  if (err) {
    (void)base::Remove(dst);
    return err;
  }
  (void)in->Close();
  (void)base::Remove(src);
  return {};
}

}  // namespace

std::shared_ptr<Writer> StderrWriter() {
  static const std::shared_ptr<Writer> w = std::make_shared<StderrOutput>();
  return w;
}

base::Error FanOut::Write(std::string_view data) {
  for (const auto& out : outputs_) {
    if (base::Error err = out->Write(data)) return err;
  }
  return {};
}

RotatingFile::RotatingFile(std::string path, RotateLimits limits)
    : path_(std::move(path)),
      dir_(base::UTF8FromPath(base::PathFromUTF8(path_).parent_path())),
      prefix_(base::UTF8FromPath(base::PathFromUTF8(path_).stem()) + "-"),
      ext_(base::UTF8FromPath(base::PathFromUTF8(path_).extension())),
      limits_(limits) {}

RotatingFile::~RotatingFile() { (void)Close(); }

base::Error RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // A log file deleted under the agent would take every later line with
  // it: a new one starts where it belongs.
  if (file_.IsOpen()) {
    if (auto st = base::Stat(path_); !st && base::IsNotExist(st.error())) (void)file_.Close();
  }
  if (!file_.IsOpen()) {
    if (base::Error err = openExistingOrNew(data.size())) return err;
  }
  // A line longer than the limit still goes in whole, alone in its file.
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > limits_.maxBytes) {
    if (base::Error err = rotate()) return err;
  }
  base::Error err = file_.Write(data);
  if (!err) size_ += static_cast<int64_t>(data.size());
  return err;
}

base::Error RotatingFile::Close() {
  // The background thread never takes mu_, so it is joined under it; a
  // write waiting meanwhile then starts a fresh thread, never a second one.
  std::lock_guard lock(mu_);
  base::Error err = file_.Close();
  if (mill_.joinable()) {
    mill_.request_stop();
    mill_.join();
  }
  return err;
}

base::Error RotatingFile::openExistingOrNew(size_t writeLen) {
  if (!seenBackups_) {
    // Names go on from the newest one there, whatever the clock says now.
    seenBackups_ = true;
    std::vector<Backup> existing = backups();
    if (!existing.empty()) lastBackup_ = std::max(lastBackup_, existing.front().time);
    std::lock_guard millLock(millMu_);
    ownAfter_ = lastBackup_;
  }
  if (!mill_.joinable()) mill_ = std::jthread([this](const std::stop_token& stop) { millLoop(stop); });
  requestMill();
  auto st = base::Stat(path_);
  if (!st) {
    if (base::IsNotExist(st.error())) return openNew();
    return base::Wrap(st.error(), "error getting log file info");
  }
  if (st->size > 0 && st->size + static_cast<int64_t>(writeLen) > limits_.maxBytes) return rotate();
  auto f = base::OpenFile(path_, base::kOpenAppend);
  if (!f) return openNew();  // unusable: move it aside and start a new one
  file_ = std::move(*f);
  size_ = st->size;
  return {};
}

base::Error RotatingFile::openNew() {
  if (!dir_.empty()) {
    if (base::Error err = base::MkdirAll(dir_, 0755)) return err;
  }
  const auto st = base::Stat(path_);
  const int mode = keptMode(st);
  if (st) {
    if (base::Error err = base::Rename(path_, backupName(base::Now()))) return err;
  }
  auto f = base::OpenFile(path_, base::kOpenAppend | base::kOpenCreate | base::kOpenTruncate, mode);
  if (!f) return f.error();
  file_ = std::move(*f);
  size_ = 0;
  return {};
}

base::Error RotatingFile::rotate() {
  (void)file_.Close();
  if (base::Error err = openNew()) return err;
  requestMill();
  return {};
}

// The rotated name for time t. Names only grow: a rotation within the same
// millisecond as the one before takes the next millisecond, so no rotated
// file is overwritten, and the newest file always has the latest name (the
// pruning keeps files by the time in their names).
std::string RotatingFile::backupName(base::Time t) {
  t = std::chrono::floor<std::chrono::milliseconds>(t);
  if (t <= lastBackup_) t = lastBackup_ + std::chrono::milliseconds(1);
  std::string name;
  for (int i = 0; i < 1000; ++i, t += std::chrono::milliseconds(1)) {
    lastBackup_ = t;
    base::CivilTime c = base::UTC(t);
    name = base::UTF8FromPath(
        base::PathFromUTF8(dir_) /
        base::PathFromUTF8(fmt::format("{}{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", prefix_, c.year, c.month, c.day,
                                       c.hour, c.minute, c.second, c.nanos / 1000000, ext_)));
    if (!base::Stat(name) && !base::Stat(name + ".gz")) break;
  }
  return name;
}

void RotatingFile::requestMill() {
  {
    std::lock_guard lock(millMu_);
    millPending_ = true;
  }
  millCv_.notify_one();
}

void RotatingFile::millLoop(const std::stop_token& stop) {
  std::unique_lock lock(millMu_);
  while (true) {
    millCv_.wait(lock, stop, [this] { return millPending_; });
    if (!millPending_) return;  // stopped with nothing left to do
    millPending_ = false;
    lock.unlock();
    // Nothing thrown may end the process from here (a failed allocation,
    // say): the work is only tidying, and the next rotation tries again.
    try {
      millRunOnce();
    } catch (...) {
    }
    lock.lock();
  }
}

std::vector<RotatingFile::Backup> RotatingFile::backups() const {
  std::vector<Backup> files;
  auto names = base::ReadDirNames(dir_.empty() ? "." : dir_);
  if (!names) return files;
  for (std::string_view name : *names) {
    if (!name.starts_with(prefix_)) continue;
    std::string_view rest = name.substr(prefix_.size());
    if (rest.ends_with(".gz")) rest.remove_suffix(3);
    if (!rest.ends_with(ext_)) continue;
    rest.remove_suffix(ext_.size());
    if (auto t = parseBackupTime(rest)) files.push_back({std::string(name), *t});
  }
  std::stable_sort(files.begin(), files.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });
  return files;
}

// Removes rotated files beyond the count and age limits and compresses the
// rest. Errors are ignored: the next rotation tries again.
void RotatingFile::millRunOnce() {
  std::vector<Backup> files = backups();
  base::Time ownAfter;
  {
    std::lock_guard lock(millMu_);
    ownAfter = ownAfter_;
  }
  std::vector<Backup> keep, remove;
  std::set<std::string> preserved;  // a file and its .gz count once
  base::Time cutoff = base::Now() - limits_.maxAge;
  for (Backup& f : files) {
    std::string base = f.name.ends_with(".gz") ? f.name.substr(0, f.name.size() - 3) : f.name;
    preserved.insert(base);
    bool tooMany = limits_.maxBackups > 0 && preserved.size() > static_cast<size_t>(limits_.maxBackups);
    bool tooOld = limits_.maxAge.count() > 0 && f.time < cutoff && f.time <= ownAfter;
    (tooMany || tooOld ? remove : keep).push_back(std::move(f));
  }
  auto full = [this](const std::string& name) {
    return base::UTF8FromPath(base::PathFromUTF8(dir_) / base::PathFromUTF8(name));
  };
  for (const Backup& f : remove) (void)base::Remove(full(f.name));
  if (!limits_.compress) return;
  for (const Backup& f : keep) {
    if (!f.name.ends_with(".gz")) (void)compressFile(full(f.name), full(f.name) + ".gz");
  }
}

}  // namespace logging
