// Tally's answer on its way to the server: compressed while it arrives, as
// one gzip stream at the default level whose blocks are compressed on every
// core, and written in base64 straight into the text of the result record
// that carries it. The raw answer is never held whole, and the record is
// written once and posted as it is on every delivery attempt.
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
#include "net/http.h"
#include "quillmere/api.h"

namespace relay {

class Packer final : public net::BodySink {
 public:
  Packer();
  ~Packer() override;
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  // The answer begins (again, after a redirect: what came before is
  // dropped). A declared length sizes the text up front.
  void Begin(int status, const net::Headers& headers, int64_t length) override;
  // The next bytes of the answer. Never fails and never throws: when memory
  // runs out the packer notes it, frees what it holds and from then on only
  // counts what it is given.
  void Write(std::string_view bytes) override;

  // Bytes of the answer taken so far, those counted after a failure included.
  int64_t Size() const { return size_; }

  // Ends the stream. The base64 text of the whole gzip stream (RFC 1952: no
  // name, no comment, no time), valid while the packer lives; or why the
  // answer could not be packed.
  base::Result<std::string_view> Finish();
  // After a successful Finish: the result record with that text as its
  // body_gzip_b64 (r's own is ignored), written around the text in place.
  base::Result<std::string_view> Record(const quillmere::Result& r);

 private:
  struct Block;
  class Deflater;
  // A growing text that can take bytes in front of what it holds.
  class Text;

  void fail(base::Error err);
  // The text, with the gzip header in it; length is the answer's declared one.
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
  base::Error err_;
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

}  // namespace relay
