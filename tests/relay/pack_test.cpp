// The packer: one gzip stream in base64, the same however the answer is
// sized and cut into pieces, and the result record written around it.
#include <gmock/gmock.h>

#include <array>

#include "base/sys.h"
#include "base/text.h"
#include "fixture.h"

namespace relay {
namespace {

// Packs body handed over in pieces of at most piece bytes.
std::string pack(std::string_view body, size_t piece, int64_t declared) {
  Packer p;
  p.Begin(200, {}, declared);
  for (size_t at = 0; at < body.size(); at += piece) p.Write(body.substr(at, piece));
  EXPECT_EQ(p.Size(), static_cast<int64_t>(body.size()));
  auto text = p.Finish();
  EXPECT_TRUE(text) << text.error().Message();
  return text ? std::string(*text) : std::string();
}

TEST(Packer, OneGzipStreamWhateverTheSizeAndThePieces) {
  const std::string random = base::RandomBytes(3 << 20).value();
  std::string xml;
  for (int i = 0; xml.size() < (3 << 20); ++i) xml += "<LEDGER><NAME>L" + std::to_string(i) + "</NAME></LEDGER>\r\n";
  // Blocks that are stored (they do not compress) between blocks that are not.
  const std::string mixed = xml.substr(0, 300 << 10) + random.substr(0, 600 << 10) + xml.substr(0, 2 << 20);
  // Around the borders of the 256 KiB blocks, and many blocks.
  const size_t sizes[] = {0, 1, 3, (256 << 10) - 1, 256 << 10, (256 << 10) + 1, 512 << 10, 3 << 20};
  for (size_t size : sizes) {
    for (const std::string* source : std::array<const std::string*, 3>{&random, &xml, &mixed}) {
      const std::string body = source->substr(0, size);
      SCOPED_TRACE(testing::Message() << size << (source == &random ? " random" : source == &xml ? " xml" : " mixed"));
      const std::string whole = pack(body, std::max<size_t>(body.size(), 1), static_cast<int64_t>(body.size()));
      const std::string packed = base::Base64Decode(whole).value();
      ASSERT_GE(packed.size(), 18u);
      EXPECT_EQ(packed.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));  // gzip, deflate, no name or comment
      EXPECT_EQ(packed.substr(4, 4), std::string(4, '\0'));                // no modification time
      EXPECT_EQ(Gunzip(packed), body);
      // The pieces and the declared length change nothing.
      EXPECT_EQ(pack(body, 4093, -1), whole);
      if (size <= (1 << 20)) {
        EXPECT_EQ(pack(body, 7, 0), whole);
      }
    }
  }
  EXPECT_LT(base::Base64Decode(pack(xml, 65536, -1)).value().size(), xml.size() / 5);
}

TEST(Packer, TheRecordIsWrittenAroundTheText) {
  const std::string body(700000, 'x');
  for (const std::string& contentType : {std::string("text/xml; charset=\"utf-16\" <&>"), std::string(3000, 't')}) {
    SCOPED_TRACE(contentType.size());
    Packer p;
    p.Begin(200, {}, static_cast<int64_t>(body.size()));
    p.Write(body);
    auto text = p.Finish();
    ASSERT_TRUE(text);
    quillmere::Result r{.Outcome = "answered", .Status = 200, .ContentType = contentType, .ElapsedMS = 12};
    r.BodyGzipB64 = std::string(*text);
    auto record = p.Record(r);
    ASSERT_TRUE(record) << record.error().Message();
    EXPECT_EQ(*record, base::json::Encode(r));
    EXPECT_EQ(Gunzip(base::Base64Decode(r.BodyGzipB64).value()), body);
  }
}

TEST(Packer, ARecordNeedsAFinishedStream) {
  Packer p;
  p.Write("abc");
  EXPECT_FALSE(p.Record(quillmere::Result{.Outcome = "answered"}));
  ASSERT_TRUE(p.Finish());
  EXPECT_TRUE(p.Record(quillmere::Result{.Outcome = "answered"}));
}

}  // namespace
}  // namespace relay
