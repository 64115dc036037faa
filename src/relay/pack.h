// Tally's answer on its way to the server: compressed while it arrives, as
// one gzip stream at the default level whose blocks are compressed on every
// core, and written in base64 straight into the text of the result record
// that carries it (base::GzipB64Writer). The raw answer is never held whole,
// and the record is written once and posted as it is on every delivery
// attempt.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/gzip.h"
#include "net/http.h"
#include "quillmere/api.h"

namespace relay {

class Packer final : public net::BodySink {
 public:
  Packer() = default;
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  // The answer begins (again, after a redirect: what came before is
  // dropped). A declared length sizes the text up front.
  void Begin(int status, const net::Headers& headers, int64_t length) override;
  // The next bytes of the answer. Never fails and never throws: when memory
  // runs out the packer notes it, frees what it holds and from then on only
  // counts what it is given.
  void Write(std::string_view bytes) override { gzip_.Write(bytes); }

  // Bytes of the answer taken so far, those counted after a failure included.
  int64_t Size() const { return gzip_.Size(); }

  // Ends the stream. The base64 text of the whole gzip stream (RFC 1952: no
  // name, no comment, no time), valid while the packer lives; or why the
  // answer could not be packed.
  base::Result<std::string_view> Finish() { return gzip_.Finish(); }
  // After a successful Finish: the result record with that text as its
  // body_gzip_b64 (r's own is ignored), written around the text in place.
  base::Result<std::string_view> Record(const quillmere::Result& r);

 private:
  base::GzipB64Writer gzip_;
};

}  // namespace relay
