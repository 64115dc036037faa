// The packer: Tally's answer as it arrives goes into a base::GzipB64Writer,
// and the result record is written around the finished text.
#include "relay/pack.h"

#include <new>

#include "relay/internal.h"

namespace relay {

void Packer::Begin(int, const net::Headers&, int64_t length) {
  // Tally's client follows no redirects: a second answer is not expected.
  if (gzip_.Started()) return gzip_.Fail(base::New("a second answer began"));
  gzip_.Start(length);
}

base::Result<std::string_view> Packer::Record(const quillmere::Result& r) {
  if (gzip_.Err()) return std::unexpected(gzip_.Err());
  if (!gzip_.Finished()) return std::unexpected(base::New("the answer is not packed yet"));
  try {
    quillmere::ResultFrame frame = quillmere::FrameResult(r);
    return gzip_.Frame(frame.head, frame.tail);
  } catch (...) {
    gzip_.Fail(base::CurrentException());
    return std::unexpected(gzip_.Err());
  }
}

std::string gzipB64(std::string_view body) {
  Packer p;
  p.Write(body);
  auto text = p.Finish();
  if (!text) throw std::bad_alloc();
  return std::string(*text);
}

}  // namespace relay
