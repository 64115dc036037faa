#include "logging/writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <zlib.h>

#include "base/file.h"

namespace logging {

namespace {

class FDWriter final : public Writer {
 public:
  explicit FDWriter(int fd) : fd_(fd) {}
  base::Error Write(std::string_view data) override { return base::WriteAll(fd_, data); }

 private:
  int fd_;
};

constexpr std::string_view kTimeLayout = "YYYY-MM-DDTHH-MM-SS.mmm";

// The time in a rotated file's name (UTC), or nothing when the text is not
// one.
std::optional<base::Time> parseBackupTime(std::string_view s) {
  if (s.size() != kTimeLayout.size()) return std::nullopt;
  int f[7] = {};
  const int starts[7] = {0, 5, 8, 11, 14, 17, 20};
  const int widths[7] = {4, 2, 2, 2, 2, 2, 3};
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; j < widths[i]; ++j) {
      char c = s[static_cast<size_t>(starts[i] + j)];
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

// Compresses src into dst (gzip, same mode) and removes src. On failure the
// partial dst is removed and src stays.
base::Error compressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::FromErrno(errno);
  struct stat st {};
  mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 0777) : 0600;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return base::FromErrno(e);
  }
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return base::New("gzip: cannot start");
  }
  base::Error err;
  char buf[64 * 1024];
  while (!err) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::FromErrno(errno);
    } else if (n == 0) {
      break;
    } else if (gzwrite(gz, buf, static_cast<unsigned>(n)) != n) {
      err = base::New("gzip: write failed");
    }
  }
  if (gzclose(gz) != Z_OK && !err) err = base::New("gzip: close failed");
  ::close(in);
  if (err) {
    ::unlink(dst.c_str());
    return err;
  }
  ::unlink(src.c_str());
  return {};
}

}  // namespace

std::shared_ptr<Writer> StderrWriter() {
  static const std::shared_ptr<Writer> w = std::make_shared<FDWriter>(2);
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
      dir_(std::filesystem::path(path_).parent_path().string()),
      prefix_(std::filesystem::path(path_).stem().string() + "-"),
      ext_(std::filesystem::path(path_).extension().string()),
      limits_(limits) {}

RotatingFile::~RotatingFile() { (void)Close(); }

base::Error RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (base::Error err = openExistingOrNew(data.size())) return err;
  }
  // A line longer than the limit still goes in whole, alone in its file.
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > limits_.maxBytes) {
    if (base::Error err = rotate()) return err;
  }
  base::Error err = base::WriteAll(fd_, data);
  if (!err) size_ += static_cast<int64_t>(data.size());
  return err;
}

base::Error RotatingFile::Close() {
  // The background thread never takes mu_, so it is joined under it; a
  // write waiting meanwhile then starts a fresh thread, never a second one.
  std::lock_guard lock(mu_);
  base::Error err;
  if (fd_ >= 0 && ::close(fd_) != 0) err = base::FromErrno(errno);
  fd_ = -1;
  if (mill_.joinable()) {
    mill_.request_stop();
    mill_.join();
  }
  return err;
}

base::Error RotatingFile::openExistingOrNew(size_t writeLen) {
  if (!mill_.joinable()) mill_ = std::jthread([this](std::stop_token stop) { millLoop(stop); });
  requestMill();
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return base::Wrap(base::FromErrno(errno), "error getting log file info");
  }
  if (st.st_size > 0 && st.st_size + static_cast<int64_t>(writeLen) > limits_.maxBytes) return rotate();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return openNew();  // unusable: move it aside and start a new one
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

base::Error RotatingFile::openNew() {
  if (!dir_.empty()) {
    if (base::Error err = base::MkdirAll(dir_, 0755)) return err;
  }
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    if (base::Error err = base::Rename(path_, backupName(base::Now()))) return err;
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) {
    int code = errno;
    return base::Error::Plain(fmt::format("open {}: {}", path_, std::strerror(code)), base::FromErrno(code));
  }
  fd_ = fd;
  size_ = 0;
  return {};
}

base::Error RotatingFile::rotate() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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
    name =
        (std::filesystem::path(dir_) / fmt::format("{}{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", prefix_, c.year,
                                                   c.month, c.day, c.hour, c.minute, c.second, c.nanos / 1000000, ext_))
            .string();
    if (::access(name.c_str(), F_OK) != 0 && ::access((name + ".gz").c_str(), F_OK) != 0) break;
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

void RotatingFile::millLoop(std::stop_token stop) {
  std::unique_lock lock(millMu_);
  while (true) {
    millCv_.wait(lock, stop, [this] { return millPending_; });
    if (!millPending_) return;  // stopped with nothing left to do
    millPending_ = false;
    lock.unlock();
    millRunOnce();
    lock.lock();
  }
}

// Removes rotated files beyond the count and age limits and compresses the
// rest. Errors are ignored: the next rotation tries again.
void RotatingFile::millRunOnce() {
  struct Backup {
    std::string name;
    base::Time time;
  };
  std::vector<Backup> files;
  DIR* d = ::opendir(dir_.empty() ? "." : dir_.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix_)) continue;
    std::string_view rest = name.substr(prefix_.size());
    if (rest.ends_with(".gz")) rest.remove_suffix(3);
    if (!rest.ends_with(ext_)) continue;
    rest.remove_suffix(ext_.size());
    if (auto t = parseBackupTime(rest)) files.push_back({std::string(name), *t});
  }
  ::closedir(d);
  std::stable_sort(files.begin(), files.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<Backup> keep, remove;
  std::set<std::string> preserved;  // a file and its .gz count once
  base::Time cutoff = base::Now() - limits_.maxAge;
  for (Backup& f : files) {
    std::string base = f.name.ends_with(".gz") ? f.name.substr(0, f.name.size() - 3) : f.name;
    preserved.insert(base);
    bool tooMany = limits_.maxBackups > 0 && preserved.size() > static_cast<size_t>(limits_.maxBackups);
    bool tooOld = limits_.maxAge.count() > 0 && f.time < cutoff;
    (tooMany || tooOld ? remove : keep).push_back(std::move(f));
  }
  auto full = [this](const std::string& name) { return (std::filesystem::path(dir_) / name).string(); };
  for (const Backup& f : remove) ::unlink(full(f.name).c_str());
  if (!limits_.compress) return;
  for (const Backup& f : keep) {
    if (!f.name.ends_with(".gz")) (void)compressFile(full(f.name), full(f.name) + ".gz");
  }
}

}  // namespace logging
