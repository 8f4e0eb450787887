// The intelligent-video bit reader beside GStreamer's GstBitReader on the
// same bytes (fixed-width fields, and exp-Golomb codes built on
// gst_bit_reader_get_bits_uint32 as GStreamer's own parsers build them),
// and whole metadata lists: a 160-blob list and a 64-rule list, per record.
#include <benchmark/benchmark.h>
#include <gst/base/gstbitreader.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ivs_sys_parse.h"

namespace {

// Ten widths add up to 80 bits, so 8000 fields fill exactly 8000 bytes. Most fields start in the
// middle of a byte. The writer and both readers index this table with i % 10 and must stay in
// step.
constexpr uint32_t kWidths[] = {3, 7, 16, 1, 12, 5, 8, 11, 2, 15};
constexpr size_t kFieldsPerPass = 8000;

// Bytes a writer of these widths (or ue codes) fills, most significant first.
class Writer {
 public:
  // Writes the low n bits of v, highest first, and ignores the bits above them. A zero byte is
  // appended whenever the last one is full, so just the one bits need setting: Put(5, 3) on an
  // empty writer leaves 0xA0. With n of 0 nothing is written, which Ue(0) relies on.
  void Put(uint32_t v, uint32_t n) {
    for (int i = static_cast<int>(n) - 1; i >= 0; --i) {
      if (bits_ % 8 == 0) out_.push_back(0);
      if ((v >> i) & 1) out_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
      ++bits_;
    }
  }
  // Exp-Golomb: n zeros, then v + 1 in n + 1 bits, where n is the position of its top bit. For v =
  // 4, k is 5 and n is 2, giving 00 101. The sum is 64 bits wide so that the largest v does not
  // wrap to 0.
  void Ue(uint32_t v) {
    const uint64_t k = static_cast<uint64_t>(v) + 1;
    uint32_t n = 0;
    while ((k >> n) > 1) ++n;
    Put(0, n);
    Put(static_cast<uint32_t>(k), n + 1);
  }
  void Align() {
    while (bits_ % 8 != 0) Put(0, 1);
  }
  std::vector<uint8_t> Take() {
    Align();
    return out_;
  }

 private:
  std::vector<uint8_t> out_;
  // Bits written so far; out_ holds this count divided by 8, rounded up.
  size_t bits_ = 0;
};

// Built once and shared by both fixed-width benchmarks. The fixed seed gives the same bytes on
// every run.
const std::vector<uint8_t>& FixedBytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::mt19937 rng(1);
    Writer w;
    for (size_t i = 0; i < kFieldsPerPass; ++i) {
      const uint32_t n = kWidths[i % 10];
      // The mask keeps the value within its field: a width of 3 gives 7. Widths stay at 16 or
      // less, well inside the range of the shift.
      w.Put(rng() & ((1u << n) - 1), n);
    }
    return w.Take();
  }();
  return bytes;
}

// Every fourth value may reach 3999, a 23-bit code; the others stop at 63, which takes 13 bits.
const std::vector<uint8_t>& GolombBytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::mt19937 rng(2);
    Writer w;
    // Mostly small values, as coordinates over a divisor and counts are.
    for (size_t i = 0; i < kFieldsPerPass; ++i) w.Ue(rng() % (i % 4 == 0 ? 4000 : 64));
    return w.Take();
  }();
  return bytes;
}

void BM_FixedWidth_Ours(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = FixedBytes();
  for (auto _ : state) {
    ZQI_IVS_BITSTREAM r;
    // Set up again in each pass, so that reading restarts at the first byte.
    IVS_SYS_InitBitstream(&r, bytes.data(), static_cast<uint32_t>(bytes.size()),
                          static_cast<uint32_t>(bytes.size()));
    uint32_t sum = 0;
    for (size_t i = 0; i < kFieldsPerPass; ++i) sum += IVS_SYS_GetVLCN(&r, kWidths[i % 10]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kFieldsPerPass);
}

void BM_FixedWidth_GstBitReader(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = FixedBytes();
  for (auto _ : state) {
    GstBitReader r;
    gst_bit_reader_init(&r, bytes.data(), static_cast<guint>(bytes.size()));
    uint32_t sum = 0;
    for (size_t i = 0; i < kFieldsPerPass; ++i) {
      guint32 v = 0;
      // The result needs no check here, since the bytes hold exactly the fields that are read.
      gst_bit_reader_get_bits_uint32(&r, &v, kWidths[i % 10]);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kFieldsPerPass);
}

void BM_ExpGolomb_Ours(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = GolombBytes();
  for (auto _ : state) {
    ZQI_IVS_BITSTREAM r;
    IVS_SYS_InitBitstream(&r, bytes.data(), static_cast<uint32_t>(bytes.size()),
                          static_cast<uint32_t>(bytes.size()));
    uint32_t sum = 0;
    for (size_t i = 0; i < kFieldsPerPass; ++i) sum += IVS_SYS_read_linfo(&r);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kFieldsPerPass);
}

// ue(v) as GStreamer's parsers read it: zeros one bit at a time, then the
// info bits.
bool GstUe(GstBitReader* r, uint32_t* value) {
  uint32_t zeros = 0;
  guint32 bit = 0;
  for (;;) {
    if (!gst_bit_reader_get_bits_uint32(r, &bit, 1)) return false;
    if (bit) break;
    // At most 31 zeros are accepted, which keeps the shift below within 32 bits.
    if (++zeros > 31) return false;
  }
  guint32 info = 0;
  // With no zeros there are no info bits and the value is 0. For 00101, zeros is 2 and info is 1,
  // so the value is 4 - 1 + 1 = 4.
  if (zeros > 0 && !gst_bit_reader_get_bits_uint32(r, &info, zeros)) return false;
  *value = (1u << zeros) - 1 + info;
  return true;
}

void BM_ExpGolomb_GstBitReader(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = GolombBytes();
  for (auto _ : state) {
    GstBitReader r;
    gst_bit_reader_init(&r, bytes.data(), static_cast<guint>(bytes.size()));
    uint32_t sum = 0;
    for (size_t i = 0; i < kFieldsPerPass; ++i) {
      uint32_t v = 0;
      GstUe(&r, &v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kFieldsPerPass);
}

// The multi-list head: marker, version word, counts, F, skip, W, H.
void Head(Writer& w, uint32_t marker, uint32_t count, bool second_count) {
  // The head is a whole number of bytes, 19 without the second count and 22 with it, so the first
  // record starts on a byte boundary.
  w.Put(0xFFFF, 16);
  w.Put(marker, 16);
  w.Put(0x00010000 | marker, 32);
  w.Put(count, 24);
  w.Put(0, 24);
  w.Put(0, 8);
  if (second_count) w.Put(count, 24);
  w.Put(1920, 16);
  w.Put(1080, 16);
}

// The 160 here must match the count given to Head and the one BM_BlobList160 checks.
std::vector<uint8_t> BlobList() {
  Writer w;
  Head(w, 0x3101, 160, false);
  std::mt19937 rng(3);
  for (uint32_t i = 0; i < 160; ++i) {
    w.Put(i & 0xFF, 8);
    w.Put(i, 15);
    for (int b = 0; b < 4; ++b) w.Put(rng() & 0xFF, 8);
    w.Put(rng() & 0xFFFF, 16);
    if (i % 4 == 0) {  // a point list every fourth blob, boxes otherwise
      w.Put(1, 4);
      w.Put(6, 6);
      for (int p = 0; p < 12; ++p) {
        w.Put(0, 1);
        w.Put(rng() & 0x7FFF, 16);
      }
    } else {
      w.Put(3, 4);
      for (int k = 0; k < 4; ++k) {
        w.Put(0, 1);
        w.Ue(rng() % 1920);
      }
    }
    // The ue codes vary in length, so a record can end at any bit; padding puts the private
    // information on a byte boundary. A point-list record has 285 bits before this and 288 after.
    w.Align();
    w.Put(1, 8);  // private information: type 1, four bytes
    w.Put(4, 8);
    for (int b = 0; b < 4; ++b) w.Put(b, 8);
  }
  return w.Take();
}

// Every field fills whole bytes, so the records need no padding. Each takes 41 bytes, and the list
// 22 + 64 * 41 = 2646.
std::vector<uint8_t> RuleList() {
  Writer w;
  Head(w, 0x3000, 64, true);
  std::mt19937 rng(4);
  for (uint32_t i = 0; i < 64; ++i) {
    w.Put(i % 2 ? 8 : 10, 8);  // type bits 0x80 and 0x200
    // The point count sits above the low three bits, which hold the parameter count: 6 << 3 | 4 is
    // 0x34.
    w.Put(6 << 3 | 4, 8);      // six points, four parameters
    for (int p = 0; p < 4; ++p) w.Put(rng() & 0x7FFF, 16);
    w.Put(i, 8);
    for (int p = 0; p < 12; ++p) w.Put(rng() & 0x7FFF, 16);
    w.Put(6, 8);  // private information: type 6, four bytes
    w.Put(4, 8);
    for (int b = 0; b < 4; ++b) w.Put(b, 8);
  }
  return w.Take();
}

void BM_BlobList160(benchmark::State& state) {
  const std::vector<uint8_t> bytes = BlobList();
  std::vector<ZQI_IVS_BLOB> blobs(IVS_MAX_MULT_TARGETS);
  ZQI_IVS_SYS_PROC_PARAM in{0, 0, bytes.data(), static_cast<uint32_t>(bytes.size()),
                            static_cast<uint32_t>(bytes.size())};
  for (auto _ : state) {
    // Made anew for each parse with its numbers at zero, so a count of 160 must come from this
    // pass. The result code is checked as well, and a list that was cut short is not timed as a
    // success.
    ZQI_IVS_MULT_HEADER header{0, 0, 0, blobs.data()};
    if (IVS_META_BLOB_DATA_sys_parse(&header, &in) != IVS_OK || header.count != 160) {
      state.SkipWithError("blob list refused");
      break;
    }
    benchmark::DoNotOptimize(blobs.data());
  }
  // Counts records rather than lists, so the reported rate is blobs a second.
  state.SetItemsProcessed(state.iterations() * 160);
}

void BM_RuleList64(benchmark::State& state) {
  const std::vector<uint8_t> bytes = RuleList();
  std::vector<ZQI_IVS_MULT_RULE> rules(IVS_MAX_MULT_RULES);
  ZQI_IVS_SYS_PROC_PARAM in{0, 0, bytes.data(), static_cast<uint32_t>(bytes.size()),
                            static_cast<uint32_t>(bytes.size())};
  for (auto _ : state) {
    ZQI_IVS_MULT_HEADER header{0, 0, 0, rules.data()};
    if (IVS_MULT_RULE_DATA_sys_parse(&header, &in) != IVS_OK || header.count != 64) {
      state.SkipWithError("rule list refused");
      break;
    }
    benchmark::DoNotOptimize(rules.data());
  }
  state.SetItemsProcessed(state.iterations() * 64);
}

}  // namespace

BENCHMARK(BM_FixedWidth_Ours);
BENCHMARK(BM_FixedWidth_GstBitReader);
BENCHMARK(BM_ExpGolomb_Ours);
BENCHMARK(BM_ExpGolomb_GstBitReader);
BENCHMARK(BM_BlobList160);
BENCHMARK(BM_RuleList64);

BENCHMARK_MAIN();
