// One gzip stream at the default level, compressed while its bytes arrive,
// its blocks on every core, and written in base64 straight into a text that
// keeps room around it for a frame (the relay's result record). The raw bytes
// are never held whole.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace base {

class GzipB64Writer {
 public:
  GzipB64Writer();
  ~GzipB64Writer();
  GzipB64Writer(const GzipB64Writer&) = delete;
  GzipB64Writer& operator=(const GzipB64Writer&) = delete;

  // The stream begins. A declared length (above 0) sizes the text up front.
  void Start(int64_t length);
  // Start was called (or Write began the stream), and the stream has not failed.
  bool Started() const { return text_ != nullptr; }
  // The next bytes. Never fails and never throws: when memory runs out the
  // writer notes it, frees what it holds and from then on only counts what
  // it is given.
  void Write(std::string_view bytes);

  // Bytes taken so far, those counted after a failure included.
  int64_t Size() const { return size_; }

  // Ends the stream. The base64 text of the whole gzip stream (RFC 1952: no
  // name, no comment, no time), valid while the writer lives; or why the
  // bytes could not be packed.
  Result<std::string_view> Finish();
  bool Finished() const { return finished_; }
  // After a successful Finish: head, the text and tail as one text, written
  // around the text in place.
  Result<std::string_view> Frame(std::string_view head, std::string_view tail);

  // Fails the stream with err unless it failed already, and frees what it holds.
  void Fail(Error err);
  // Why the stream failed; no error while it has not.
  const Error& Err() const { return err_; }

 private:
  struct Block;
  class Deflater;
  // A growing text that can take bytes in front of what it holds.
  class Text;

  // The text, with the gzip header in it; length is the declared one.
  void start(int64_t length);
  void submit(std::unique_ptr<Block> block);
  void startWorkers();
  void work(const std::stop_token& stop);
  // Takes the finished blocks off the front, in order, into the text;
  // waits for the front one while more than `keep` are in flight.
  void collect(size_t keep);
  void emit(std::string_view compressed);
  std::unique_ptr<Block> newBlock(const Block* previous);

  int64_t size_ = 0;
  Error err_;
  bool finished_ = false;
  std::unique_ptr<Text> text_;
  unsigned char carry_[2] = {};  // compressed bytes waiting for a third to make base64
  size_t carried_ = 0;
  uint32_t crc_ = 0;
  std::unique_ptr<Block> current_;
  bool triedWorkers_ = false;

  std::mutex mu_;
  std::condition_variable_any work_;             // a job for the workers
  std::condition_variable done_;                 // a block is done
  std::deque<std::unique_ptr<Block>> inFlight_;  // submitted, in stream order; guarded by mu_ with the jobs
  std::deque<Block*> jobs_;                      // not yet taken by a worker
  std::vector<std::jthread> workers_;            // last: joined before the blocks go
};

}  // namespace base
