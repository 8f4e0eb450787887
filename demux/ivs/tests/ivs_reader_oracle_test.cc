// The bit reader against ffmpeg's trace_headers: every field of the
// parameter sets and slice headers of x264 and x265 streams, read from the
// position ffmpeg names, must have the value ffmpeg prints.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <sstream>
#include <string>
#include <vector>

#include "demux_oracle_util.h"
#include "its_sys_parse.h"
#include "ivs_sys_parse.h"

namespace qv::ivs::testing {
namespace {

using qv::demux::testing::Capture;
using qv::demux::testing::Fixture;
using qv::demux::testing::FixturePath;
using qv::demux::testing::NalUnits;

struct Field {
  uint64_t position;
  std::string name;
  std::string bits;
  int64_t value;
};

struct Unit {
  std::string title;
  std::vector<Field> fields;
};

// The parameter sets and slice headers that trace_headers prints for the
// stream's packets (the extradata repeat them and are left out).
std::vector<Unit> TracedUnits(const std::string& path) {
  static const char* kKept[] = {"Video Parameter Set", "Sequence Parameter Set",
                                "Picture Parameter Set", "Slice Header", "Slice Segment Header"};
  std::istringstream lines(Capture("ffmpeg -nostdin -hide_banner -loglevel info -i " + path +
                                   " -c copy -bsf:v trace_headers -f null - 2>&1"));
  std::vector<Unit> units;
  bool in_packets = false;
  bool keep = false;
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tag = line.find("[trace_headers @ ");
    if (tag == std::string::npos) continue;
    const std::string text = line.substr(line.find("] ", tag) + 2);
    if (text.rfind("Packet:", 0) == 0) {
      in_packets = true;
      keep = false;
      continue;
    }
    if (!in_packets) continue;
    if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) {
      keep = false;
      for (const char* title : kKept) keep = keep || text == title;
      if (keep) units.push_back(Unit{text, {}});
      continue;
    }
    if (!keep) continue;
    std::istringstream words(text);
    Field f;
    std::string equals;
    if (words >> f.position >> f.name >> f.bits >> equals >> f.value && equals == "=") {
      units.back().fields.push_back(f);
    }
  }
  return units;
}

// The payload of a NAL unit without its emulation-prevention bytes.
std::vector<uint8_t> Unescape(const std::vector<uint8_t>& nal) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (uint8_t b : nal) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

// Which reading the printed bits and value are: an exp-Golomb code decodes
// to value + 1 - 1 (ue) or to the signed mapping (se); a fixed-width field's
// value is its bits (never the same number).
enum class Coding { kFixed, kUnsigned, kSigned };

Coding CodingOf(const Field& f) {
  const size_t zeros = f.bits.find('1');
  if (zeros == std::string::npos || f.bits.size() != 2 * zeros + 1 || zeros > 16) {
    return Coding::kFixed;
  }
  const uint64_t code = std::stoull(f.bits, nullptr, 2);
  if (static_cast<int64_t>(code - 1) == f.value) return Coding::kUnsigned;
  const int64_t half = static_cast<int64_t>(code >> 1);
  if ((code & 1 ? -half : half) == f.value) return Coding::kSigned;
  return Coding::kFixed;
}

uint64_t Position(const ZQI_IVS_BITSTREAM& r) { return 8ull * r.taken - r.bits_cached; }

struct Tally {
  int fixed = 0;
  int unsigned_codes = 0;
  int signed_codes = 0;
};

void CheckStream(const std::string& name, const std::string& encode, int nal_type_bits) {
  const std::vector<uint8_t>& stream = Fixture(name, encode);
  ASSERT_FALSE(stream.empty()) << encode;
  const std::vector<Unit> units = TracedUnits(FixturePath(name));
  ASSERT_GE(units.size(), 4u);
  // Our NAL units of the same kinds, in stream order.
  std::vector<std::vector<uint8_t>> nals;
  for (const auto& nal : NalUnits(stream)) {
    const int type = nal_type_bits == 5 ? (nal[0] & 0x1F) : ((nal[0] >> 1) & 0x3F);
    const bool keep = nal_type_bits == 5 ? (type == 1 || type == 5 || type == 7 || type == 8)
                                         : (type <= 21 || (type >= 32 && type <= 34));
    if (keep) nals.push_back(Unescape(nal));
  }
  ASSERT_EQ(nals.size(), units.size());
  Tally tally;
  for (size_t u = 0; u < units.size(); ++u) {
    SCOPED_TRACE(units[u].title + " #" + std::to_string(u));
    const std::vector<uint8_t>& rbsp = nals[u];
    ZQI_IVS_BITSTREAM r;
    IVS_SYS_InitBitstream(&r, rbsp.data(), static_cast<uint32_t>(rbsp.size()),
                          static_cast<uint32_t>(rbsp.size()));
    for (const Field& f : units[u].fields) {
      SCOPED_TRACE(f.name);
      ASSERT_LE(f.bits.size(), 32u);
      ASSERT_LE(Position(r), f.position);
      for (uint64_t gap = f.position - Position(r); gap > 0;) {
        const uint32_t n = gap > 16 ? 16 : static_cast<uint32_t>(gap);
        IVS_SYS_GetVLCN(&r, n);
        gap -= n;
      }
      int64_t ours = 0;
      switch (CodingOf(f)) {
        case Coding::kFixed:
          ours = IVS_SYS_GetVLCN(&r, static_cast<uint32_t>(f.bits.size()));
          ++tally.fixed;
          break;
        case Coding::kUnsigned:
          ours = IVS_SYS_read_linfo(&r);
          ++tally.unsigned_codes;
          break;
        case Coding::kSigned:
          ours = IVS_SYS_read_linfo_signed(&r);
          ++tally.signed_codes;
          break;
      }
      EXPECT_EQ(ours, f.value);
      EXPECT_EQ(Position(r), f.position + f.bits.size());
      ASSERT_EQ(r.error, 0u);
    }
  }
  // The streams exercise all three readings.
  EXPECT_GT(tally.fixed, 50);
  EXPECT_GT(tally.unsigned_codes, 20);
  EXPECT_GT(tally.signed_codes, 3);
  // The traffic reader shares the readings: the first parameter set again.
  ZQI_ITS_BITSTREAM t;
  ITS_SYS_InitBitstream(&t, nals[0].data(), static_cast<uint32_t>(nals[0].size()));
  uint64_t at = 0;
  for (const Field& f : units[0].fields) {
    for (; at < f.position; ++at) ITS_SYS_GetVLCN(&t, 1);
    const Coding c = CodingOf(f);
    const int64_t ours = c == Coding::kFixed      ? ITS_SYS_GetVLCN(&t, f.bits.size())
                         : c == Coding::kUnsigned ? ITS_SYS_read_linfo(&t)
                                                  : ITS_SYS_read_linfo_signed(&t);
    EXPECT_EQ(ours, f.value) << f.name;
    at = f.position + f.bits.size();
  }
}

TEST(IvsReaderOracle, X264ParameterSetsAndSliceHeaders) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  CheckStream("x264.h264",
              "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=96x64:rate=10 -frames:v 4 "
              "-pix_fmt yuv420p -c:v libx264 -bf 2 -x264-params weightp=2 -y OUT",
              5);
}

TEST(IvsReaderOracle, X265ParameterSetsAndSliceHeaders) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  CheckStream("x265.h265",
              "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=96x64:rate=10 -frames:v 4 "
              "-pix_fmt yuv420p -c:v libx265 -x265-params log-level=none:bframes=2 -y OUT",
              6);
}

}  // namespace
}  // namespace qv::ivs::testing
