// Response repair and XML reading over synthetic Tally voucher exports of
// 8, 16 and 32 MiB. The throughput per size shows that both stay linear;
// the goals on the development machine are 300 MB/s for Sanitize and
// 100 MB/s for Parse.
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tally/encoding.h"
#include "tally/node.h"
#include "tally/sanitize.h"

namespace {

// One voucher as Tally exports it, with every fault the repair knows about
// (control characters, references to forbidden characters, bare "&") and
// every leniency the reader allows (unquoted and valueless attributes,
// namespace prefixes, an element left open, CDATA, comments, undefined
// entities) sprinkled in.
void appendVoucher(std::string& out, int n) {
  // Parity picks the variant: odd n gives a Sales voucher with a raw 0x04 byte, the reference &#4;
  // and a Devanagari party name of multi-byte UTF-8, even n a Receipt with 0x1F in both forms and
  // an ASCII name with a proper &amp;.
  const bool odd = n % 2 == 1;
  // Month and day stay within 1-12 and 1-28, so the date exists in any month: n = 13 gives
  // 20240214.
  fmt::format_to(std::back_inserter(out),
                 "   <VOUCHER REMOTEID=\"4f1c2a9e-{0:08d}\" VCHKEY=\"4f1c2a9e-0000:{0:08x}\" VCHTYPE=\"{1}\" "
                 "ACTION=Create OBJVIEW=\"Invoice Voucher View\" ISOPTIONAL>\n"
                 "    <DATE TYPE=\"Date\">2024{2:02d}{3:02d}</DATE>\n"
                 "    <GUID TYPE=\"String\">4f1c2a9e-{0:08d}</GUID>\n"
                 "    <NARRATION TYPE=\"String\">Being goods sold to R&D Traders{4} vide bill {0} &nbsp; "
                 "as per order dated 01-04-2024</NARRATION>\n"
                 "    <VOUCHERTYPENAME>{1}</VOUCHERTYPENAME>\n"
                 "    <VOUCHERNUMBER>{0}</VOUCHERNUMBER>\n"
                 "    <PARTYLEDGERNAME>{5}</PARTYLEDGERNAME>\n"
                 "    <UDF:VATDEALERNATURE.LIST DESC=\"`VATDealerNature`\" ISLIST=YES TYPE=\"String\" INDEX=10010>\n"
                 "     <UDF:VATDEALERNATURE DESC=\"`VATDealerNature`\">Regular</UDF:VATDEALERNATURE>\n"
                 "    </UDF:VATDEALERNATURE.LIST>\n",
                 n, odd ? "Sales" : "Receipt", n % 12 + 1, n % 28 + 1, odd ? "\x04 &#4;" : " &#x1F;\x1F",
                 odd ? "\xE0\xA4\xB6\xE0\xA5\x8D\xE0\xA4\xB0\xE0\xA5\x80 \xE2\x82\xB9 Traders (Mumbai)"
                     : "Acme &amp; Sons Pvt. Ltd.");
  // Entry 0 is the negative one and has the bare "&" in its ledger name; the other three are
  // positive. The amount is written twice, in the entry and in its bill allocation: n = 9001 gives
  // -1001.01 in entry 0.
  for (int e = 0; e < 4; ++e) {
    fmt::format_to(std::back_inserter(out),
                   "    <ALLLEDGERENTRIES.LIST>\n"
                   "     <LEDGERNAME>{0}</LEDGERNAME>\n"
                   "     <ISDEEMEDPOSITIVE>{1}</ISDEEMEDPOSITIVE>\n"
                   "     <AMOUNT>{2}{3}.{4:02d}</AMOUNT>\n"
                   "     <BILLALLOCATIONS.LIST>\n"
                   "      <NAME>INV/{5}/{6}</NAME>\n"
                   "      <BILLTYPE>New Ref</BILLTYPE>\n"
                   "      <AMOUNT>{2}{3}.{4:02d}</AMOUNT>\n"
                   "     </BILLALLOCATIONS.LIST>\n"
                   "    </ALLLEDGERENTRIES.LIST>\n",
                   e == 0 ? "Sales & Services @ 18%" : "Output CGST 9%", e == 0 ? "Yes" : "No", e == 0 ? "-" : "",
                   1000 + n % 9000, n % 100, n, e);
  }
  out +=
      "    <NOTE><![CDATA[raw <text> & more]]></NOTE>\n"
      "    <!-- exported by the gateway -->\n"
      "    <ISCANCELLED>No\n"  // left open: the voucher's end tag closes it
      "   </VOUCHER>\n";
}

// The size is a minimum: the loop stops after the voucher that reaches it, then the closing tags
// follow. The extra 4096 bytes leave room for both, so the string need not be reallocated near its
// end.
std::string syntheticExport(size_t bytes) {
  std::string out;
  out.reserve(bytes + 4096);
  // The declaration names UTF-16 although the bytes are UTF-8 with a byte order mark.
  out +=
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<ENVELOPE>\n <HEADER>\n  <VERSION>1</VERSION>\n  <STATUS>1</STATUS>\n </HEADER>\n"
      " <BODY>\n  <DESC/>\n  <DATA>\n   <COLLECTION>\n";
  for (int n = 1; out.size() < bytes; ++n) appendVoucher(out, n);
  out += "   </COLLECTION>\n  </DATA>\n </BODY>\n</ENVELOPE>\n";
  return out;
}

// Builds each size once, since the library may call a benchmark function several times to settle
// its iteration count. The returned reference stays valid as sizes are added, because a map does
// not move its elements. There is no lock, so calls must come from one thread.
const std::string& rawExport(int mib) {
  static std::map<int, std::string> cache;
  auto [it, added] = cache.try_emplace(mib);
  if (added) it->second = syntheticExport(static_cast<size_t>(mib) << 20);
  return it->second;
}

// Keeps the repaired text in the same way, so Parse and Decode are timed without the cost of
// Sanitize.
const std::string& repairedExport(int mib) {
  static std::map<int, std::string> cache;
  auto [it, added] = cache.try_emplace(mib);
  if (added) it->second = tally::Sanitize(rawExport(mib)).text;
  return it->second;
}

void BM_Sanitize(benchmark::State& state) {
  const std::string& raw = rawExport(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The result is destroyed within the iteration, so freeing it is timed too.
    tally::Sanitized out = tally::Sanitize(raw);
    benchmark::DoNotOptimize(out.text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(raw.size()));
}

void BM_Parse(benchmark::State& state) {
  const std::string& xml = repairedExport(static_cast<int>(state.range(0)));
  // One untimed parse first, so that a rejected input is reported as an error and not timed as a
  // fast run.
  if (auto check = tally::Parse(xml); !check) {
    state.SkipWithError(check.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto root = tally::Parse(xml);  // built and torn down each time
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(xml.size()));
}

void BM_DecodeUTF16(benchmark::State& state) {
  // Encoded before the timed loop. The rate counts UTF-16 bytes, two for an ASCII character, so it
  // is not directly comparable with the rates over UTF-8.
  const std::string wire = tally::kUTF16LE.Encode(repairedExport(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto text = tally::kUTF16LE.Decode(wire);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(wire.size()));
}

// Arguments are in MiB. Any of the three can run alone under a filter, as the inputs are made on
// first use.
BENCHMARK(BM_Sanitize)->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse)->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeUTF16)->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace
