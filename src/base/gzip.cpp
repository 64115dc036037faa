// The bytes are cut into blocks of fixed size. Each block is compressed on
// its own (zlib, raw deflate at the default level), primed with the 32 KiB
// before it so that matches still reach across the border, and ends with a
// sync flush, which leaves it on a byte boundary; only the last block ends
// the stream. Laid end to end behind one gzip header and followed by the
// combined CRC-32 and the length, the blocks are one gzip stream, the same
// whatever thread compressed which block. Blocks go to worker threads, one
// per core, once the stream is longer than one block; a smaller one is
// compressed on the caller's thread.
#include "base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "base/text.h"

namespace base {

namespace {

// The default compression level, as zlib numbers it.
constexpr int kLevel = 6;
// Raw deflate with zlib's largest window: the gzip frame is written here.
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 8;
// The stream's bytes per block.
constexpr size_t kBlockSize = 256 << 10;
// How much of the previous block primes the next: deflate's whole window.
constexpr size_t kDictionarySize = 32 << 10;
// Blocks in flight beyond one per worker before Write waits for the oldest.
constexpr size_t kInFlightSpare = 1;
// How much of a block's start a quick trial compresses to tell whether the
// block compresses at all, and what share of it the trial must save.
constexpr size_t kTrialSize = 16 << 10;
constexpr double kTrialMaxRatio = 0.97;
constexpr size_t kMaxWorkers = 8;
// Room kept in front of the text and behind it for a frame around it (the
// relay's result record), so that Frame rarely moves anything.
constexpr size_t kHeadRoom = 512;
constexpr size_t kTailRoom = 256;
// gzip: magic, deflate, no flags, no time, no extra flags, unknown system.
constexpr unsigned char kGzipHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};

// An upper bound on the gzip stream of n bytes cut into blocks: deflate's
// stored-block worst case plus a sync flush per block, and the frame.
size_t gzipBound(size_t n) { return n + n / 1000 + (n / kBlockSize + 1) * 16 + 64; }

}  // namespace

// One block of the stream and what becomes of it.
struct GzipB64Writer::Block {
  std::string in;    // the stream's bytes
  std::string dict;  // the bytes before them that prime the compressor
  bool last = false;
  std::string out;  // raw deflate; byte-aligned (a sync flush) unless last
  uint32_t crc = 0;
  bool done = false;
  base::Error err;
};

class GzipB64Writer::Deflater {
 public:
  Deflater() { init(); }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses b.in into b.out and sums it; never throws. Marking the
  // block done is the caller's, under the packer's lock.
  void Compress(Block& b) {
    try {
      b.err = compress(b);
    } catch (...) {
      b.err = base::CurrentException();
    }
  }

 private:
  // False when zlib could not have its memory; a later call tries again.
  bool init() {
    if (!ok_) ok_ = deflateInit2(&z_, kLevel, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
    return ok_;
  }

  base::Error compress(Block& b) {
    if (!init()) return base::ErrOutOfMemory();
    // Deflate at the default level stores a block that does not compress;
    // such a block is stored at once instead of being searched for matches
    // first, which would take several times as long as the answer takes to
    // arrive.
    const int level = compresses(b.in) ? kLevel : Z_NO_COMPRESSION;
    if (deflateReset(&z_) != Z_OK || deflateParams(&z_, level, Z_DEFAULT_STRATEGY) != Z_OK) {
      return base::New("deflate: reset failed");
    }
    if (!b.dict.empty() && deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(b.dict.data()),
                                                static_cast<uInt>(b.dict.size())) != Z_OK) {
      return base::New("deflate: dictionary refused");
    }
    b.out.resize(deflateBound(&z_, static_cast<uLong>(b.in.size())) + 64);
    z_.next_in = reinterpret_cast<Bytef*>(b.in.data());
    z_.avail_in = static_cast<uInt>(b.in.size());
    size_t written = 0;
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(b.out.data() + written);
      z_.avail_out = static_cast<uInt>(b.out.size() - written);
      const int rc = deflate(&z_, b.last ? Z_FINISH : Z_SYNC_FLUSH);
      written = b.out.size() - z_.avail_out;
      if (rc == Z_STREAM_ERROR) return base::New("deflate: stream error");
      const bool complete = b.last ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out > 0);
      if (complete) break;
      b.out.resize(b.out.size() + (64 << 10));  // a flush that needed more than the bound
    }
    b.out.resize(written);
    b.crc =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(b.in.data()), static_cast<uInt>(b.in.size())));
    return {};
  }

  // Whether the start of in compresses at the fastest level.
  bool compresses(std::string_view in) {
    const std::string_view sample = in.substr(0, kTrialSize);
    if (sample.size() < 64) return true;
    if (deflateReset(&z_) != Z_OK || deflateParams(&z_, 1, Z_DEFAULT_STRATEGY) != Z_OK) return true;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(sample.data()));
    z_.avail_in = static_cast<uInt>(sample.size());
    z_.next_out = trial_;
    z_.avail_out = sizeof trial_;
    const int rc = deflate(&z_, Z_FINISH);
    return rc != Z_STREAM_END ||
           static_cast<double>(sizeof trial_ - z_.avail_out) < kTrialMaxRatio * static_cast<double>(sample.size());
  }

  z_stream z_{};
  bool ok_ = false;
  Bytef trial_[kTrialSize + (kTrialSize >> 3) + 64];  // more than deflate's bound for the sample
};

// Bytes in [begin_, end_) of a buffer from malloc, grown with realloc: large
// buffers then grow by remapping pages, not by copying them.
class GzipB64Writer::Text {
 public:
  Text() = default;
  ~Text() { std::free(data_); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;

  // Room for n more bytes at the end; false when memory ran out. The first
  // allocation keeps room in front for a frame's head.
  bool Reserve(size_t n) {
    if (!data_) begin_ = end_ = kHeadRoom;
    if (data_ && cap_ - end_ >= n) return true;
    const size_t need = end_ + n;
    if (need < end_) return false;
    size_t want = std::max({need, cap_ + cap_ / 2, size_t{64} << 10});
    char* p = static_cast<char*>(std::realloc(data_, want));
    if (!p && want > need) p = static_cast<char*>(std::realloc(data_, want = need));
    if (!p) return false;
    data_ = p;
    cap_ = want;
    return true;
  }
  // Sizes the buffer for a text of about n bytes with room in front, before
  // anything is written; only a hint.
  void Expect(size_t n) {
    if (!data_ && n < std::numeric_limits<size_t>::max() / 2) (void)Reserve(n + kTailRoom);
  }
  char* End() { return data_ + end_; }
  void Grew(size_t n) { end_ += n; }
  bool Append(std::string_view s) {
    if (!Reserve(s.size())) return false;
    std::memcpy(data_ + end_, s.data(), s.size());
    end_ += s.size();
    return true;
  }
  // Puts s in front of the text, moving the text when the room there is short.
  bool Prepend(std::string_view s) {
    if (s.size() > begin_) {
      const size_t shift = s.size() - begin_;
      if (!Reserve(shift)) return false;
      std::memmove(data_ + begin_ + shift, data_ + begin_, end_ - begin_);
      begin_ += shift;
      end_ += shift;
    }
    begin_ -= s.size();
    std::memcpy(data_ + begin_, s.data(), s.size());
    return true;
  }
  std::string_view View() const { return {data_ + begin_, end_ - begin_}; }
  // Gives back the capacity beyond the end.
  void Shrink() {
    if (char* p = static_cast<char*>(std::realloc(data_, std::max<size_t>(end_, 1)))) {
      data_ = p;
      cap_ = std::max<size_t>(end_, 1);
    }
  }

 private:
  char* data_ = nullptr;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

GzipB64Writer::GzipB64Writer() = default;

GzipB64Writer::~GzipB64Writer() {
  // The workers first: they may still be compressing blocks that go with us.
  for (auto& w : workers_) w.request_stop();
  work_.notify_all();
  workers_.clear();
}

void GzipB64Writer::Fail(base::Error err) {
  if (err_) return;
  err_ = std::move(err);
  // What is held goes at once; blocks a worker still holds go when it is done.
  text_.reset();
  current_.reset();
  std::lock_guard lock(mu_);
  jobs_.clear();
  std::erase_if(inFlight_, [](const std::unique_ptr<Block>& b) { return b->done; });
}

void GzipB64Writer::Start(int64_t length) {
  if (err_) return;
  try {
    start(length);
  } catch (...) {
    Fail(base::CurrentException());
  }
}

void GzipB64Writer::start(int64_t length) {
  text_ = std::make_unique<Text>();
  if (length > 0) text_->Expect(base::Base64EncodedLen(gzipBound(static_cast<size_t>(length))));
  emit(std::string_view(reinterpret_cast<const char*>(kGzipHeader), sizeof kGzipHeader));
}

std::unique_ptr<GzipB64Writer::Block> GzipB64Writer::newBlock(const Block* previous) {
  auto b = std::make_unique<Block>();
  b->in.reserve(kBlockSize);
  if (previous) {
    const size_t n = std::min(kDictionarySize, previous->in.size());
    b->dict.assign(previous->in, previous->in.size() - n, n);
  }
  return b;
}

void GzipB64Writer::Write(std::string_view bytes) {
  size_ += static_cast<int64_t>(bytes.size());
  if (err_ || finished_) return;
  try {
    if (!text_) start(-1);
    if (!current_) current_ = newBlock(nullptr);
    while (!err_ && !bytes.empty()) {
      const size_t take = std::min(bytes.size(), kBlockSize - current_->in.size());
      current_->in.append(bytes.data(), take);
      bytes.remove_prefix(take);
      if (current_->in.size() == kBlockSize) {
        auto next = newBlock(current_.get());
        submit(std::move(current_));
        if (err_) return;
        current_ = std::move(next);
      }
    }
  } catch (...) {
    Fail(base::CurrentException());
  }
}

void GzipB64Writer::submit(std::unique_ptr<Block> block) {
  if (!block->last && !triedWorkers_) startWorkers();
  if (workers_.empty()) {
    // The caller's thread keeps its deflater from one answer to the next:
    // a new one takes some 270 KiB that the C library gives back to the
    // system between answers, and taking that memory afresh (and zlib
    // clearing it) was most of what packing a small answer cost.
    thread_local std::unique_ptr<Deflater> own;
    if (!own) own = std::make_unique<Deflater>();
    own->Compress(*block);
    std::lock_guard lock(mu_);
    block->done = true;
    inFlight_.push_back(std::move(block));
  } else {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(block.get());
      inFlight_.push_back(std::move(block));
    }
    work_.notify_one();
  }
  collect(std::max<size_t>(workers_.size(), 1) + kInFlightSpare);
}

void GzipB64Writer::startWorkers() {
  triedWorkers_ = true;
  const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxWorkers);
  try {
    for (size_t i = 0; i < n; ++i) workers_.emplace_back([this](const std::stop_token& stop) { work(stop); });
  } catch (...) {
    // Fewer threads (none at all, even) only means slower: the caller's
    // thread compresses what no worker takes.
  }
}

void GzipB64Writer::work(const std::stop_token& stop) {
  Deflater deflater;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!work_.wait(lock, stop, [this] { return !jobs_.empty(); })) return;
    Block* b = jobs_.front();
    jobs_.pop_front();
    lock.unlock();
    deflater.Compress(*b);
    lock.lock();
    b->done = true;
    done_.notify_all();
  }
}

void GzipB64Writer::collect(size_t keep) {
  while (!err_) {
    std::unique_ptr<Block> b;
    {
      std::unique_lock lock(mu_);
      if (inFlight_.empty()) return;
      if (!inFlight_.front()->done) {
        if (inFlight_.size() <= keep) return;
        if (workers_.empty()) return;  // cannot happen: without workers every block is done
        done_.wait(lock, [this] { return inFlight_.front()->done; });
      }
      b = std::move(inFlight_.front());
      inFlight_.pop_front();
    }
    if (b->err) return Fail(b->err);
    crc_ = static_cast<uint32_t>(crc32_combine(crc_, b->crc, static_cast<z_off_t>(b->in.size())));
    emit(b->out);
  }
}

void GzipB64Writer::emit(std::string_view z) {
  if (!text_->Reserve(base::Base64EncodedLen(carried_ + z.size()))) return Fail(base::ErrOutOfMemory());
  if (carried_ > 0) {
    const size_t take = std::min(3 - carried_, z.size());
    std::memcpy(carry_ + carried_, z.data(), take);
    carried_ += take;
    z.remove_prefix(take);
    if (carried_ < 3) return;
    text_->Grew(base::Base64EncodeTo(text_->End(), std::string_view(reinterpret_cast<char*>(carry_), 3)));
    carried_ = 0;
  }
  const size_t whole = z.size() - z.size() % 3;
  text_->Grew(base::Base64EncodeTo(text_->End(), z.substr(0, whole)));
  carried_ = z.size() - whole;
  std::memcpy(carry_, z.data() + whole, carried_);
}

base::Result<std::string_view> GzipB64Writer::Finish() {
  if (err_) return std::unexpected(err_);
  if (finished_) return text_->View();
  try {
    if (!text_) start(-1);
    auto last = current_ ? std::move(current_) : newBlock(nullptr);
    last->last = true;
    if (err_) return std::unexpected(err_);
    submit(std::move(last));
    collect(0);
    if (err_) return std::unexpected(err_);
    unsigned char trailer[8];
    const uint32_t isize = static_cast<uint32_t>(size_);  // the length modulo 2^32
    for (int i = 0; i < 4; ++i) {
      trailer[i] = static_cast<unsigned char>(crc_ >> (8 * i));
      trailer[4 + i] = static_cast<unsigned char>(isize >> (8 * i));
    }
    emit(std::string_view(reinterpret_cast<const char*>(trailer), sizeof trailer));
    if (err_) return std::unexpected(err_);
    if (carried_ > 0) {
      if (!text_->Reserve(4)) {
        Fail(base::ErrOutOfMemory());
        return std::unexpected(err_);
      }
      text_->Grew(base::Base64EncodeTo(text_->End(), std::string_view(reinterpret_cast<char*>(carry_), carried_)));
      carried_ = 0;
    }
  } catch (...) {
    Fail(base::CurrentException());
    return std::unexpected(err_);
  }
  finished_ = true;
  return text_->View();
}

base::Result<std::string_view> GzipB64Writer::Frame(std::string_view head, std::string_view tail) {
  if (err_) return std::unexpected(err_);
  if (!finished_) return std::unexpected(base::New("the gzip stream is not finished"));
  if (!text_->Prepend(head) || !text_->Append(tail)) {
    Fail(base::ErrOutOfMemory());
    return std::unexpected(err_);
  }
  text_->Shrink();
  return text_->View();
}

}  // namespace base
