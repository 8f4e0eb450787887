// The decoder's interfaces and the stream layer: result codes of AVC_* and
// ZQAH264D_*, NAL units and emulation prevention, the bit readers, parameter
// sets with their refusals and stores, scaling-list fall-back, and damaged
// input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bitstream.h"
#include "h264_stream_builder.h"
#include "h264_test_util.h"
#include "h264d_tables.h"
#include "h264d_types.h"
#include "param_sets.h"
#include "residual.h"
#include "slice_header.h"
#include "zqah264d.h"

namespace qv::h264test {
namespace {

// Builds small H.264 streams, feeds them to the decoder at several depths and compares the result
// codes and samples. The core and API tests call the exported functions directly, the stream and
// parameter-set tests drive single parsers, and the robustness tests send damaged access units
// through a whole decoder. Two results must be kept apart: the code a decode call returns, and the
// code the callback records for the picture. A broken picture usually shows as 1 from the call and
// an error in the last entry of pictures(). Parsers that read a built unit directly start 5 bytes
// in, past the start code and the NAL header.
constexpr int32_t kNull = static_cast<int32_t>(0x80000001);
constexpr int32_t kMem = static_cast<int32_t>(0x80000002);
constexpr int32_t kParam = static_cast<int32_t>(0x80000003);
constexpr int32_t kStream = static_cast<int32_t>(0x80000004);
constexpr int32_t kDamaged = static_cast<int32_t>(0x80000005);
constexpr int32_t kUnsupported = static_cast<int32_t>(0x80000006);

// The defaults form an ability the core accepts, so a test that changes one argument knows which
// field caused a refusal.
H264D_ABILITY Ability(int w = 64, int h = 64, uint32_t refs = 2, int threads = 1,
                      uint32_t in_place = 1, uint32_t conceal = 0) {
  return H264D_ABILITY{w, h, refs, threads, in_place, conceal};
}

// Two 128-aligned blocks for the core interface.
struct Blocks {
  H264D_MEM_TAB tab[2];
  void* mem[2] = {nullptr, nullptr};
  // GetMemSize must run first, since it fills the table whose sizes drive the allocations. The
  // bases are then stored in the same table, which makes it ready to pass to ZQAH264D_Create.
  explicit Blocks(const H264D_ABILITY& a) {
    ZQAH264D_GetMemSize(&a, tab);
    for (int i = 0; i < 2; ++i) {
      // aligned_alloc wants a size that is a multiple of the alignment. Adding 256, twice 128,
      // keeps a size that is already such a multiple valid and leaves slack behind the block.
      mem[i] = std::aligned_alloc(128, tab[i].size + 256);
      tab[i].base = mem[i];
    }
  }
  // The decoder lives inside these blocks, so a handle has to be destroyed before its Blocks
  // object leaves scope.
  ~Blocks() {
    std::free(mem[0]);
    std::free(mem[1]);
  }
};

TEST(H264DecCore, AbilityOutOfRangeIsRefusedByBothCalls) {
  // Each entry strays from the accepted default in one field. Width 1000 is 62.5 macroblocks and
  // height 72 is 4.5, while width 48 is a whole 3 macroblocks and is still refused. The others
  // step just past a limit: 17 references, 0 or 9 threads, in_place 2, concealment mode 5.
  const H264D_ABILITY bad[] = {Ability(1000), Ability(64, 64, 17), Ability(64, 64, 2, 0),
                               Ability(64, 64, 2, 9), Ability(64, 64, 2, 1, 2),
                               Ability(64, 64, 2, 1, 1, 5), Ability(48, 64), Ability(64, 72)};
  for (const H264D_ABILITY& a : bad) {
    H264D_MEM_TAB tab[2];
    EXPECT_EQ(ZQAH264D_GetMemSize(&a, tab), kParam);
    // The memory comes from a valid ability, so the kParam from Create can only stem from the
    // ability under test.
    Blocks b(Ability());
    void* handle = nullptr;
    EXPECT_EQ(ZQAH264D_Create(&a, b.tab, &handle), kParam);
  }
  H264D_MEM_TAB tab[2];
  EXPECT_EQ(ZQAH264D_GetMemSize(nullptr, tab), kNull);
}

TEST(H264DecCore, MemoryTablesAreChecked) {
  const H264D_ABILITY a = Ability();
  Blocks b(a);
  void* handle = nullptr;
  // Works on a copy of the table. Each defect is planted alone and undone before the next one, so
  // every code belongs to a single cause.
  H264D_MEM_TAB tab[2] = {b.tab[0], b.tab[1]};
  tab[0].base = static_cast<uint8_t*>(b.mem[0]) + 64;  // 64- but not 128-aligned
  EXPECT_EQ(ZQAH264D_Create(&a, tab, &handle), kParam);
  tab[0] = b.tab[0];
  // An absent block counts as a memory error, whereas the misaligned one above counts as a
  // parameter error.
  tab[1].base = nullptr;
  EXPECT_EQ(ZQAH264D_Create(&a, tab, &handle), kMem);
  tab[1] = b.tab[1];
  // Since 129 bytes less is one byte too few, the reported size carries 128 bytes beyond what the
  // layout takes up.
  tab[0].size -= 129;  // one byte short of what the layout needs
  EXPECT_EQ(ZQAH264D_Create(&a, tab, &handle), kMem);
  EXPECT_EQ(b.tab[0].alignment, 128u);
  EXPECT_EQ(b.tab[0].size % 128, 0u);
  // The untouched table succeeds with the same ability and blocks, which shows that the refusals
  // above came from the planted defects.
  EXPECT_EQ(ZQAH264D_Create(&a, b.tab, &handle), 1);
  EXPECT_EQ(ZQAH264D_Destroy(handle), 1);
}

TEST(H264DecCore, ConcealmentModeMapsToFlags) {
  const uint32_t modes[] = {0, 1, 2, 3, 4};
  // Modes 1 to 3 add bits: 1 is 0001, 5 is 0101, 13 is 1101. Mode 4 gives 14, or 1110, which sets
  // bit 1 but clears bit 0, so it isn't a superset of mode 3 and the flags can't be derived by
  // accumulating.
  const int32_t flags[] = {0, 1, 5, 13, 14};
  for (int i = 0; i < 5; ++i) {
    const H264D_ABILITY a = Ability(64, 64, 2, 1, 1, modes[i]);
    Blocks b(a);
    void* handle = nullptr;
    ASSERT_EQ(ZQAH264D_Create(&a, b.tab, &handle), 1);
    // The opaque handle points at the H264D_DECODER itself, so the test can read the flags through
    // a cast.
    EXPECT_EQ(static_cast<H264D_DECODER*>(handle)->conceal_flags, flags[i]);
    ZQAH264D_Destroy(handle);
  }
}

TEST(H264DecCore, ConfigurationCodes) {
  const H264D_ABILITY a = Ability();
  Blocks b(a);
  void* handle = nullptr;
  ASSERT_EQ(ZQAH264D_Create(&a, b.tab, &handle), 1);
  int32_t v = 0;
  // Key 3 yields the same number as AVC_GetVersion. The size must match exactly: 4 bytes pass, and
  // 8 are refused although the value would fit.
  EXPECT_EQ(ZQAH264D_GetConfig(handle, 3, &v, 4), 1);
  EXPECT_EQ(v, 0x20732A28);
  EXPECT_EQ(ZQAH264D_GetConfig(handle, 3, &v, 8), kParam);
  EXPECT_EQ(ZQAH264D_GetConfig(nullptr, 3, &v, 4), kNull);
  H264D_CONFIG_KEY_VALUE kv{4, 1};
  EXPECT_EQ(ZQAH264D_SetConfig(handle, 1, &kv, 8), kParam);
  EXPECT_EQ(ZQAH264D_SetConfig(handle, 2, &kv, 8), kParam);
  EXPECT_EQ(ZQAH264D_Wait(nullptr), kNull);
  // Waiting on a decoder that was given no work succeeds instead of blocking.
  EXPECT_EQ(ZQAH264D_Wait(handle), 1);
  ZQAH264D_Destroy(handle);
}

TEST(H264DecApi, SettersAndCallbackCodes) {
  TestDecoder dec(64, 64, 1, true);
  ASSERT_EQ(dec.create_result(), 1);
  using Setter = int32_t (*)(void*, int32_t);
  // The three setters share one signature and one contract: 0 and 1 are accepted, 2 and -1 are
  // refused, and a null handle is reported as null.
  for (Setter set : {AVC_SetDecoderBDeblock, AVC_SetDecWatermark, AVC_SetDecoderSvcFlag}) {
    EXPECT_EQ(set(dec.handle(), 2), kParam);
    EXPECT_EQ(set(dec.handle(), -1), kParam);
    EXPECT_EQ(set(nullptr, 1), kNull);
    EXPECT_EQ(set(dec.handle(), 1), 1);
    EXPECT_EQ(set(dec.handle(), 0), 1);
  }
  // The lambda captures nothing, so it converts to the plain function pointer the interface takes.
  auto cb = [](int32_t, AVC_DECODE_FRAME_PARAM*, void*, int32_t, void*) {};
  int user = 0;
  // Each of the three calls leaves one argument null. The user pointer is mandatory too, so a
  // caller without context still has to pass some address.
  EXPECT_EQ(AVC_SetPostDecodeCallBack(dec.handle(), nullptr, &user), kNull);
  EXPECT_EQ(AVC_SetPostDecodeCallBack(dec.handle(), cb, nullptr), kNull);
  EXPECT_EQ(AVC_SetPostDecodeCallBack(nullptr, cb, &user), kNull);
  EXPECT_EQ(AVC_GetVersion(), 0x20732A28);
  uint8_t ps[4] = {0, 0, 1, 0x67};
  EXPECT_EQ(AVC_DecodeParamSet(nullptr, ps, 4), kNull);
  EXPECT_EQ(AVC_GetDecoderMemSize(nullptr), kNull);
  // The record's own address is valid here but its contents are all zero, and both calls still
  // answer with the null code.
  AVC_DECODER_PARAM p{};
  EXPECT_EQ(AVC_GetDecoderMemSize(&p), kNull);
  void* h = nullptr;
  EXPECT_EQ(AVC_CreateDecoder(&p, &h), kNull);
}

// Returns a complete access unit. The order matters: a PPS is refused when its SPS isn't stored
// yet, and the slice needs both. With default arguments the result is an intra picture that
// decodes on a fresh 64x64 decoder, which makes it the recovery picture of the robustness tests.
std::vector<uint8_t> PcmPicture(const SliceFields& slice = SliceFields(),
                                const SpsFields& sps = SpsFields()) {
  std::vector<uint8_t> au = BuildSps(sps);
  Append(&au, BuildPps(PpsFields()));
  Append(&au, BuildPcmSlice(slice));
  return au;
}

TEST(H264DecApi, ProcessRecordIsCheckedBeforeDecoding) {
  TestDecoder dec(64, 64, 1, true);
  ASSERT_EQ(dec.create_result(), 1);
  std::vector<uint8_t> au = PcmPicture();
  AVC_DECODE_STATUS status{};
  AVC_RELEASED_BUFFERS released{};
  // A 64x64 picture in 4:2:0 takes 4096 luma and twice 1024 chroma bytes, 6144 in all. The extra
  // 64 bytes cover the at most 63 lost to rounding the start up.
  std::vector<uint8_t> buf(64 * 64 * 3 / 2 + 64);
  // Rounds up to a multiple of 64: an address ending in 0x05 becomes 0x44 after adding 63, and
  // clearing the low six bits gives 0x40.
  uint8_t* base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(buf.data()) + 63) & ~uintptr_t{63});
  AVC_DECODE_FRAME_PARAM rec{};
  rec.luma = base + 1;  // not 16-byte aligned
  rec.cb = base + 4096;
  rec.cr = base + 5120;
  rec.stream = au.data();
  rec.stream_length = static_cast<int32_t>(au.size());
  rec.status = &status;
  rec.released = &released;
  EXPECT_EQ(AVC_DecodeOneFrame(dec.handle(), &rec), kParam);
  // From here on each fault is repaired before the next is set, so that no check hides behind an
  // earlier one.
  rec.luma = base;
  rec.stream_length = 0;
  EXPECT_EQ(AVC_DecodeOneFrame(dec.handle(), &rec), kParam);
  rec.stream_length = static_cast<int32_t>(au.size());
  rec.status = nullptr;
  EXPECT_EQ(AVC_DecodeOneFrame(dec.handle(), &rec), kNull);
  rec.status = &status;
  rec.stream = nullptr;
  EXPECT_EQ(AVC_DecodeOneFrame(dec.handle(), &rec), kNull);
  // A refused record never reaches the callback, so no picture has been noted.
  EXPECT_TRUE(dec.pictures().empty());

  // With concealment the map is required.
  TestDecoder conceal(64, 64, 1, true, 1);
  ASSERT_EQ(conceal.create_result(), 1);
  // The stream pointer is restored so that the absent map is the only fault left in the record.
  rec.stream = au.data();
  rec.conceal_map = nullptr;
  EXPECT_EQ(AVC_DecodeOneFrame(conceal.handle(), &rec), kNull);
  // A map shorter than a byte per macroblock (64x64: 16) is refused before
  // the decoder writes into it; a negative length counts as none.
  const struct {
    // 64x64 holds 4 by 4 macroblocks, so 15 is one byte short and 16 the smallest length accepted.
    // A longer map such as 1040 is fine.
    int64_t length;
    int32_t want;
  } cases[] = {{0, kParam}, {15, kParam}, {-1, kParam}, {16, 1}, {1040, 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.length);
    // A fresh decoder per case makes the picture count below start at zero.
    TestDecoder d(64, 64, 1, true, 1);
    ASSERT_EQ(d.create_result(), 1);
    d.claim_map_length(k.length);
    EXPECT_EQ(d.Decode(au), k.want);
    // An accepted call delivers exactly one picture and a refused one none.
    EXPECT_EQ(d.pictures().size(), k.want == 1 ? 1u : 0u);
  }
}

TEST(H264DecApi, PcmPictureDecodesAndStreamErrorsGoToTheCallback) {
  TestDecoder dec(64, 64, 1, true);
  SliceFields s;
  s.sample = 77;
  EXPECT_EQ(dec.Decode(PcmPicture(s)), 1);
  // Parameter sets alone make no picture: the call succeeds, the callback fails.
  std::vector<uint8_t> sets = BuildSps(SpsFields());
  Append(&sets, BuildPps(PpsFields()));
  EXPECT_EQ(dec.Decode(sets), 1);
  // The second call delivers an entry as well, although it carried no slice, so a caller gets a
  // callback for it too.
  ASSERT_EQ(dec.pictures().size(), 2u);
  EXPECT_EQ(dec.pictures()[0].result, 1);
  EXPECT_EQ(dec.pictures()[0].yuv[0], 77);
  // Offset 4096 + 10 lies in the first chroma plane, so this shows that the sample value reached
  // chroma as well as luma.
  EXPECT_EQ(dec.pictures()[0].yuv[64 * 64 + 10], 77);
  EXPECT_EQ(dec.pictures()[1].result, kStream);
}

TEST(H264DecApi, GetFrameTypeCodes) {
  int32_t type = -1;
  std::vector<uint8_t> sets = BuildSps(SpsFields());
  Append(&sets, BuildPps(PpsFields()));
  EXPECT_EQ(AVC_GetFrameType(sets.data(), static_cast<int32_t>(sets.size()), &type), kStream);
  // A null stream is reported as kMem, while a null output pointer is kNull. Likewise a negative
  // length is a parameter error, but a length of zero is a stream without a slice.
  EXPECT_EQ(AVC_GetFrameType(nullptr, 4, &type), kMem);
  EXPECT_EQ(AVC_GetFrameType(sets.data(), 4, nullptr), kNull);
  EXPECT_EQ(AVC_GetFrameType(sets.data(), -1, &type), kParam);
  EXPECT_EQ(AVC_GetFrameType(sets.data(), 0, &type), kStream);
  struct Case {
    int slice_type;
    int expected_type;
    int32_t result;
  };
  for (const Case& c : {Case{7, 0, 1}, Case{5, 1, 1}, Case{6, 2, 1}, Case{3, -1, kUnsupported},
                        Case{4, -1, kUnsupported}, Case{0, 1, 1}}) {
    BitWriter w;
    // Only first_mb_in_slice and slice_type are written, so the type has to be found without
    // reading further into the header.
    w.Ue(0);
    w.Ue(c.slice_type);
    w.Trailing();
    std::vector<uint8_t> au = sets;
    Append(&au, Nal(2, 1, w.bytes));
    // Reset so that a value left by the previous case can't satisfy the comparison.
    type = -1;
    EXPECT_EQ(AVC_GetFrameType(au.data(), static_cast<int32_t>(au.size()), &type), c.result);
    if (c.result == 1) {
      EXPECT_EQ(type, c.expected_type);
    }
  }
  std::vector<uint8_t> idr = PcmPicture();
  EXPECT_EQ(AVC_GetFrameType(idr.data(), static_cast<int32_t>(idr.size()), &type), 1);
  EXPECT_EQ(type, 0);
}

TEST(H264DecApi, InterpretSpsFieldWordAndCodes) {
  AVC_SPS_PARAMS p{};
  // A value the parser would not produce, used to detect whether the word was written.
  p.field_coded = 42;
  // Width and height come back in the info record itself and the remaining fields through its
  // pointer, so p must outlive the calls.
  AVC_SPS_INFO info{0, 0, &p};
  SpsFields f;
  f.profile_idc = 77;
  f.level_idc = 31;
  f.width_mbs = 5;
  f.height_map_units = 3;
  f.frame_mbs_only = false;
  f.crop = true;
  f.crop_left = 1;
  f.crop_right = 2;
  f.crop_top = 1;
  f.crop_bottom = 3;
  f.max_num_ref_frames = 3;
  f.log2_max_frame_num_minus4 = 2;
  std::vector<uint8_t> sps = BuildSps(f);
  ASSERT_EQ(AVC_InterpretSPS(sps.data(), static_cast<int32_t>(sps.size()), &info), 1);
  EXPECT_EQ(p.field_coded, 42);  // no slice: untouched
  // 5 macroblocks times 16. The height below is 3 map units of 2 macroblocks each, because
  // frame_mbs_only is off: 3 * 2 * 16 = 96.
  EXPECT_EQ(info.width, 80);
  EXPECT_EQ(info.height, 96);
  EXPECT_EQ(p.profile_idc, 77);
  EXPECT_EQ(p.level_idc, 31);
  // log2_max_frame_num_minus4 is 2, and 2 + 4 = 6 bits.
  EXPECT_EQ(p.frame_num_bits, 6);
  EXPECT_EQ(p.max_num_ref_frames, 3);
  // Horizontal crop is coded in units of 2 luma samples for 4:2:0, so 1 and 2 become 2 and 4.
  EXPECT_EQ(p.crop_left, 2);
  EXPECT_EQ(p.crop_right, 4);
  EXPECT_EQ(p.crop_top, 4);  // field-capable streams crop in units of 4 lines
  EXPECT_EQ(p.crop_bottom, 12);
  // A field slice sets the field-coded word.
  std::vector<uint8_t> au = sps;
  Append(&au, BuildPps(PpsFields()));
  BitWriter w;
  w.Ue(0);
  w.Ue(7);
  w.Ue(0);
  // frame_num must be exactly the 6 bits announced by the SPS. Any other width would shift
  // field_pic_flag to a different bit.
  w.Put(0, 6);
  w.Put(1, 1);  // field_pic_flag
  w.Put(0, 1);
  // idr_pic_id, present because the unit below has type 5.
  w.Ue(0);
  w.Trailing();
  Append(&au, Nal(3, 5, w.bytes));
  EXPECT_EQ(AVC_InterpretSPS(au.data(), static_cast<int32_t>(au.size()), &info), 1);
  EXPECT_EQ(p.field_coded, 1);
  EXPECT_EQ(AVC_InterpretSPS(nullptr, 4, &info), kMem);
  EXPECT_EQ(AVC_InterpretSPS(sps.data(), 0, &info), kStream);
  // Without a place for the parameters the call fails with kMem, the same code as for a null
  // stream.
  AVC_SPS_INFO no_params{0, 0, nullptr};
  EXPECT_EQ(AVC_InterpretSPS(sps.data(), 4, &no_params), kMem);
}

// --------------------------------------------------------------------------
// NAL units and emulation prevention.

std::vector<std::vector<uint8_t>> SplitAll(const std::vector<uint8_t>& buf) {
  std::vector<std::vector<uint8_t>> out;
  int32_t pos = 0;
  const int32_t len = static_cast<int32_t>(buf.size());
  while (pos < len) {
    int32_t start, size, sc;
    if (H264D_get_nalu(buf.data() + pos, len - pos, &start, &size, &sc) != 1) break;
    if (size > 0) out.emplace_back(buf.begin() + pos + start, buf.begin() + pos + start + size);
    pos += start + size;
  }
  return out;
}

TEST(H264DecStream, NalSplitting) {
  const std::vector<uint8_t> three = {0, 0, 1, 0x65, 1, 2, 0, 0, 1, 0x41, 3, 4};
  const std::vector<uint8_t> four = {0, 0, 0, 1, 0x65, 1, 2, 0, 0, 0, 1, 0x41, 3, 4};
  EXPECT_EQ(SplitAll(three), SplitAll(four));
  ASSERT_EQ(SplitAll(three).size(), 2u);
  EXPECT_EQ(SplitAll(three)[0], (std::vector<uint8_t>{0x65, 1, 2}));
  // Trailing zero bytes of a unit are cut at the next start code; 00 00 02
  // and 00 00 03 do not end a unit.
  const std::vector<uint8_t> trailing = {0, 0, 1, 0x65, 7, 0, 0, 0, 0, 0, 1, 0x41, 0, 0, 2, 0, 0, 3, 9};
  const auto units = SplitAll(trailing);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0], (std::vector<uint8_t>{0x65, 7}));
  EXPECT_EQ(units[1], (std::vector<uint8_t>{0x41, 0, 0, 2, 0, 0, 3, 9}));
  int32_t s, n, c;
  const uint8_t none[] = {1, 2, 3, 4, 5};
  // Neither a buffer without a start code nor one too short to hold one yields a unit.
  EXPECT_EQ(H264D_get_nalu(none, 5, &s, &n, &c), kStream);
  EXPECT_EQ(H264D_get_nalu(none, 2, &s, &n, &c), kStream);
}

TEST(H264DecStream, EmulationPreventionRemoval) {
  struct Case {
    std::vector<uint8_t> in;
    // As long as the input: the conversion works in place and the bytes freed at the end read as
    // zero.
    std::vector<uint8_t> out;
    // Number of bits before the stop bit, the last 1 in the data. For 12 30 the last byte is 0011
    // 0000, whose final 1 sits after 3 bits, so 8 + 3 = 11. Data without any 1 has no stop bit,
    // and all of its bits count, as in the 32 of the first case.
    int32_t bits;
  };
  const Case cases[] = {
      // 00 00 03 00 00 03 -> 00 00 00 00, the freed bytes zero.
      {{0, 0, 3, 0, 0, 3}, {0, 0, 0, 0, 0, 0}, 32},
      // A final 03 after two zeros is dropped too.
      {{0x80, 0, 0, 3}, {0x80, 0, 0, 0}, 0},
      {{0x12, 0x34, 0x80}, {0x12, 0x34, 0x80}, 16},
      {{0x12, 0x30}, {0x12, 0x30}, 11},
      {{0, 0, 3, 1, 0x40}, {0, 0, 1, 0x40, 0}, 25},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = c.in;
    int32_t kept, bits;
    H264D_convert_ebsp_to_rbsp(b.data(), static_cast<int32_t>(b.size()), &kept, &bits);
    EXPECT_EQ(b, c.out);
    EXPECT_EQ(bits, c.bits);
  }
  // Recording and reinserting the removed bytes round-trips.
  std::vector<uint8_t> b = {9, 0, 0, 3, 1, 0, 0, 3, 0, 7};
  const std::vector<uint8_t> orig = b;
  // The list of positions is closed by -1, so it needs one entry more than the bytes removed.
  int32_t positions[128];
  H264D_BITSTREAM r;
  ASSERT_EQ(H264D_convert_ebsp_to_rbsp_pos(b.data(), 10, &r, positions), 1);
  // Positions count in the data before removal: the second 03 is at 7 there, although it would be
  // at 6 once the first one is gone.
  EXPECT_EQ(positions[0], 3);
  EXPECT_EQ(positions[1], 7);
  EXPECT_EQ(positions[2], -1);
  // Takes the full length of 10 from before the removal, not the shortened one.
  H264D_convert_rbsp_to_ebsp_pos(b.data(), 10, positions);
  EXPECT_EQ(b, orig);
}

TEST(H264DecStream, ReadersStayInsideTheirData) {
  // Exp-Golomb codes and reads past the end (zeros), on both readers.
  BitWriter w;
  // The values stretch the code length. 0 takes 1 bit, 65534 takes 31, and 1 << 20 takes 20 zeros
  // plus 21 bits, 41 in all, more than one 32-bit word can hold.
  for (uint32_t v : {0u, 1u, 7u, 255u, 65534u, 1u << 20}) w.Ue(v);
  w.Se(-5);
  w.Se(12);
  w.Trailing();
  std::vector<uint8_t> data = w.bytes;
  H264D_BITSTREAM bs;
  H264D_UVLC_InitBitstream(&bs, data.data(), static_cast<int32_t>(data.size()),
                           static_cast<int32_t>(data.size() * 8));
  H264D_EBSP_BITSTREAM eb;
  H264D_IP_BITSTREAM_Init(&eb, data.data(), static_cast<int32_t>(data.size()));
  // Both readers walk the same codes in the order written, so one misread length would spoil every
  // value after it.
  for (uint32_t v : {0u, 1u, 7u, 255u, 65534u, 1u << 20}) {
    EXPECT_EQ(H264D_UVLC_ReadUeGolombLong(&bs), v);
    EXPECT_EQ(H264D_IP_BITSTREAM_ReadUeGolomb(&eb), v);
  }
  EXPECT_EQ(H264D_UVLC_ReadSeGolomb(&bs), -5);
  EXPECT_EQ(H264D_IP_BITSTREAM_ReadSeGolomb(&eb), -5);
  EXPECT_EQ(H264D_UVLC_ReadSeGolomb(&bs), 12);
  EXPECT_EQ(H264D_IP_BITSTREAM_ReadSeGolomb(&eb), 12);
  // Past the stop bit and the end: zeros; the RBSP reader's all-zero code is refused.
  EXPECT_EQ(H264D_UVLC_ReadBits(&bs, 1), 1u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(H264D_UVLC_ReadBits(&bs, 25), 0u);
  // The RBSP reader signals an invalid code with all bits set, while the other reader below
  // returns the stream error cast to unsigned. Callers have to test for the value that belongs to
  // their reader.
  EXPECT_EQ(H264D_UVLC_ReadUeGolombLong(&bs), 0xFFFFFFFFu);
  EXPECT_EQ(H264D_IP_BITSTREAM_ReadUeGolomb(&eb), 0u);  // the stop bit
  EXPECT_EQ(H264D_IP_BITSTREAM_ReadUeGolomb(&eb), static_cast<uint32_t>(kStream));
  // more_rbsp_data: 1 before the stop bit, 0 at it, an error past it.
  const std::vector<uint8_t> tail = {0xA0};  // 1 0 | stop bit | zeros
  // The last argument, 2, is the number of bits before the stop bit, and MoreRBSPData compares the
  // read position with it.
  H264D_UVLC_InitBitstream(&bs, tail.data(), 1, 2);
  EXPECT_EQ(H264D_UVLC_MoreRBSPData(&bs), 1);
  H264D_UVLC_SkipBits(&bs, 2);
  EXPECT_EQ(H264D_UVLC_MoreRBSPData(&bs), 0);
  H264D_UVLC_SkipBits(&bs, 1);
  EXPECT_EQ(H264D_UVLC_MoreRBSPData(&bs), kStream);
}

// --------------------------------------------------------------------------
// Parameter sets.

int32_t ParseSps(const std::vector<uint8_t>& nal, H264D_SPS* sps) {
  H264D_BS_OPS ops;
  H264D_PARAMSETS_InitEBSP(&ops);
  H264D_EBSP_BITSTREAM bs;
  H264D_IP_BITSTREAM_Init(&bs, nal.data() + 5, static_cast<int32_t>(nal.size() - 5));
  return H264D_parse_sps(&bs, &ops, sps);
}

TEST(H264DecParamSets, SpsRefusals) {
  struct Case {
    const char* what;
    SpsFields f;
    int32_t result;
  };
  // Starts from the accepted defaults and applies one change, so a case shows just what makes it
  // fail.
  auto with = [](auto change) {
    SpsFields f;
    change(f);
    return f;
  };
  // The code tells the kinds of refusal apart, so the expected values aren't interchangeable. Some
  // cases sit at a limit: id 16 passes and 17 doesn't, 13 + 4 = 17 frame_num bits is one above the
  // maximum of 16, and cropping 16 + 16 units of 2 samples removes all 64 columns.
  const Case cases[] = {
      {"baseline", SpsFields(), 1},
      {"multiview", with([](SpsFields& f) { f.profile_idc = 118; }), kUnsupported},
      {"10-bit", with([](SpsFields& f) { f.profile_idc = 110; f.bit_depth_luma_minus8 = 2; }), kUnsupported},
      {"monochrome", with([](SpsFields& f) { f.profile_idc = 100; f.chroma_format_idc = 0; }), kUnsupported},
      {"poc type 3", with([](SpsFields& f) { f.poc_type = 3; }), kDamaged},
      {"sps id 17", with([](SpsFields& f) { f.sps_id = 17; }), kUnsupported},
      {"sps id 16", with([](SpsFields& f) { f.sps_id = 16; }), 1},
      {"frame_num bits", with([](SpsFields& f) { f.log2_max_frame_num_minus4 = 13; }), kStream},
      {"17 references", with([](SpsFields& f) { f.max_num_ref_frames = 17; }), kUnsupported},
      {"crop leaves nothing", with([](SpsFields& f) { f.crop = true; f.crop_left = 16; f.crop_right = 16; }), kStream},
      {"huge width", with([](SpsFields& f) { f.width_mbs = 0x7FFFFFF; }), kStream},
  };
  for (const Case& c : cases) {
    H264D_SPS sps;
    EXPECT_EQ(ParseSps(BuildSps(c.f), &sps), c.result) << c.what;
  }
  H264D_SPS sps;
  ASSERT_EQ(ParseSps(BuildSps(SpsFields()), &sps), 1);
  EXPECT_EQ(sps.chroma_format_idc, 1);
  // An SPS without a scaling matrix yields flat lists of 16, not zeros.
  for (int l = 0; l < 6; ++l)
    for (int i = 0; i < 16; ++i) EXPECT_EQ(sps.scaling4x4[l][i], 16);
}

TEST(H264DecParamSets, StoresHoldSixteenAndRefuseTheSeventeenth) {
  H264D_PARAM_SETS* store = new H264D_PARAM_SETS();
  H264D_BS_OPS ops;
  H264D_PARAMSETS_InitEBSP(&ops);
  auto store_sps = [&](int id) {
    SpsFields f;
    f.sps_id = id;
    const std::vector<uint8_t> nal = BuildSps(f);
    H264D_EBSP_BITSTREAM bs;
    H264D_IP_BITSTREAM_Init(&bs, nal.data() + 5, static_cast<int32_t>(nal.size() - 5));
    return H264D_IP_ParseSPSNalu(&bs, &ops, store);
  };
  for (int id = 0; id < 16; ++id) EXPECT_EQ(store_sps(id), 1);
  // Id 16 is within the range the parser accepts, so this refusal comes from the full store.
  EXPECT_EQ(store_sps(16), kStream);
  EXPECT_EQ(store->sps_count, 16);
  // Replacing takes no new place, so it must work even with all 16 in use.
  EXPECT_EQ(store_sps(3), 1);  // a stored id is replaced
  auto store_pps = [&](const PpsFields& f) {
    const std::vector<uint8_t> nal = BuildPps(f);
    H264D_EBSP_BITSTREAM bs;
    H264D_IP_BITSTREAM_Init(&bs, nal.data() + 5, static_cast<int32_t>(nal.size() - 5));
    return H264D_process_pps_nalu(&bs, &ops, store);
  };
  for (int id = 0; id < 16; ++id) {
    PpsFields f;
    // Ids run up to 15000 for 16 places, so entries have to be found by their id and can't be
    // indexed by it.
    f.pps_id = id * 1000;
    EXPECT_EQ(store_pps(f), 1);
  }
  PpsFields extra;
  // 99 is not among the stored multiples of 1000, so it would need a seventeenth place.
  extra.pps_id = 99;
  EXPECT_EQ(store_pps(extra), kStream);
  EXPECT_EQ(store->pps_count, 16);
  delete store;
}

TEST(H264DecParamSets, PpsRefusalsAndDefaults) {
  H264D_PARAM_SETS* store = new H264D_PARAM_SETS();
  H264D_BS_OPS ops;
  H264D_PARAMSETS_InitEBSP(&ops);
  {
    const std::vector<uint8_t> nal = BuildSps(SpsFields());
    H264D_EBSP_BITSTREAM bs;
    H264D_IP_BITSTREAM_Init(&bs, nal.data() + 5, static_cast<int32_t>(nal.size() - 5));
    // The SPS has to be stored first, or each PPS below would be refused for lacking it and the
    // other checks would not be reached.
    ASSERT_EQ(H264D_IP_ParseSPSNalu(&bs, &ops, store), 1);
  }
  auto parse = [&](const PpsFields& f) {
    const std::vector<uint8_t> nal = BuildPps(f);
    H264D_EBSP_BITSTREAM bs;
    H264D_IP_BITSTREAM_Init(&bs, nal.data() + 5, static_cast<int32_t>(nal.size() - 5));
    return H264D_process_pps_nalu(&bs, &ops, store);
  };
  PpsFields f;
  f.slice_groups_minus1 = 1;
  EXPECT_EQ(parse(f), kStream);
  // Back to the defaults before each case, so that the previous fault doesn't cause the next
  // refusal.
  f = PpsFields();
  f.redundant_pic_cnt = true;
  EXPECT_EQ(parse(f), kStream);
  f = PpsFields();
  f.sps_id = 5;  // no such SPS
  EXPECT_EQ(parse(f), kStream);
  f = PpsFields();
  // 26 + 26 gives an initial QP of 52, one above the maximum of 51.
  f.init_qp_minus26 = 26;
  EXPECT_EQ(parse(f), kStream);
  f = PpsFields();
  f.chroma_qp_index_offset = -20;
  EXPECT_EQ(parse(f), 1);
  // The entry added last. With no extension in the PPS, the second chroma offset takes the value
  // of the first and the 8x8 transform stays off.
  const H264D_PPS& pps = store->pps[store->pps_count - 1];
  EXPECT_EQ(pps.chroma_qp_index_offset, -20);
  EXPECT_EQ(pps.second_chroma_qp_index_offset, -20);
  EXPECT_EQ(pps.transform_8x8_mode_flag, 0);
  f.extension = true;
  f.transform_8x8 = true;
  f.second_chroma_qp_index_offset = 3;
  f.pps_id = 1;
  EXPECT_EQ(parse(f), 1);
  // Index 1 is right only because the four refused sets above took no place in the store.
  EXPECT_EQ(store->pps[1].transform_8x8_mode_flag, 1);
  EXPECT_EQ(store->pps[1].second_chroma_qp_index_offset, 3);
  // The second offset is range-checked on its own. The first is still the -20 accepted before.
  f.second_chroma_qp_index_offset = 52;
  EXPECT_EQ(parse(f), kStream);
  delete store;
}

// Fall-back rule A in an SPS: absent lists take the defaults or the
// previous list; a first delta that makes nextScale 0 takes the default.
TEST(H264DecParamSets, ScalingListFallBackRuleA) {
  SpsFields f;
  f.profile_idc = 100;
  // In the deltas below, -1000 marks a list as absent. Any other number is the first delta, added
  // to a starting scale of 8.
  f.scaling_matrix = true;
  // List 0 flat 20 (8 + 12), list 1 absent (takes list 0), list 2 default
  // by a first delta of -8, list 3 absent (Default_4x4_Inter), lists 6, 7 absent.
  f.scaling_first_deltas = {12, -1000, -8, -1000, -1000, 4, -1000, -1000};
  H264D_SPS sps;
  ASSERT_EQ(ParseSps(BuildSps(f), &sps), 1);
  // Lists 0 and 1 are 8 + 12 = 20 throughout, and list 5 is 8 + 4 = 12. The single delta fills all
  // 16 positions.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(sps.scaling4x4[0][i], 20);
    EXPECT_EQ(sps.scaling4x4[1][i], 20);
    EXPECT_EQ(sps.scaling4x4[5][i], 12);
  }
  // Default_4x4_Intra and Default_4x4_Inter, column-major positions.
  EXPECT_EQ(sps.scaling4x4[2][0], 6);
  EXPECT_EQ(sps.scaling4x4[2][15], 42);
  // The table turns a scan index into a position in the transposed block, so this is the second
  // value in zigzag order.
  EXPECT_EQ(sps.scaling4x4[2][kZigzag4x4T[1]], 13);
  EXPECT_EQ(sps.scaling4x4[3][0], 10);
  // List 4 is absent and copies list 3, which itself fell back to the default, so the fall-back
  // chains.
  EXPECT_EQ(sps.scaling4x4[4][15], 34);
  // Both 8x8 lists are absent and take their own defaults: 6 is the first intra value and 35 the
  // last inter value.
  EXPECT_EQ(sps.scaling8x8[0][0], 6);
  EXPECT_EQ(sps.scaling8x8[1][63], 35);
}

// --------------------------------------------------------------------------
// Damaged and hostile access units.

TEST(H264DecRobustness, TruncatedAndHostileUnitsThenTheNextIdrDecodes) {
  TestDecoder dec(64, 64, 1, true);
  const std::vector<uint8_t> good = PcmPicture();
  std::vector<std::vector<uint8_t>> bad;
  // 6 bytes leave just the start of the SPS. The longest cut drops 200 bytes, less than the 384
  // samples of one PCM macroblock, so the slice breaks off inside its last macroblock.
  for (size_t cut : {size_t{6}, good.size() / 3, good.size() / 2, good.size() - 200}) {
    bad.emplace_back(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut));
  }
  std::vector<uint8_t> flipped = good;
  for (size_t i = 40; i < flipped.size(); i += 97) flipped[i] ^= 0x5A;
  bad.push_back(flipped);
  bad.push_back(std::vector<uint8_t>(300, 0xFF));
  bad.push_back({0, 0, 1});
  std::vector<uint8_t> zeros(1000, 0);
  bad.push_back(zeros);
  for (const auto& au : bad) {
    EXPECT_EQ(dec.Decode(au), 1);
    const int32_t r = dec.pictures().back().result;
    // Success is allowed because a changed PCM sample is still a valid sample. What matters is
    // that no other code appears and that the good picture after it decodes.
    EXPECT_TRUE(r == kStream || r == kDamaged || r == 1) << std::hex << r;
    EXPECT_EQ(dec.Decode(good), 1);
    EXPECT_EQ(dec.pictures().back().result, 1);
  }
  // Buffers of failed pictures come back: only the current reference is held.
  EXPECT_LE(dec.buffers_in_use(), 1u);
  // A macroblock that failed after its residual was parsed left no levels.
  const H264D_QT_CTX* qt = static_cast<H264D_DECODER*>(dec.handle())->frame_ctx[0]->mb->qt;
  // The coefficient buffers must be all zero between pictures, also when parsing stopped halfway.
  for (int16_t v : qt->coef_luma) EXPECT_EQ(v, 0);
  for (int16_t v : qt->coef_chroma) EXPECT_EQ(v, 0);
}

// Damaged slices fail inside macroblocks, often after some residual was
// parsed; the next picture still decodes exactly.
TEST(H264DecRobustness, DamagedMacroblocksLeaveNoLevelsBehind) {
  SpsFields sps;
  // Main profile, since half of the pictures below use CABAC.
  sps.profile_idc = 77;
  const std::vector<uint8_t> good = PcmPicture();
  TestDecoder dec(64, 64, 1, true);
  const H264D_QT_CTX* qt = static_cast<H264D_DECODER*>(dec.handle())->frame_ctx[0]->mb->qt;
  // A fixed seed makes every run produce the same 200 streams, so a failing index can be
  // reproduced.
  std::mt19937 rng(3);
  int damaged = 0;
  for (int i = 0; i < 200; ++i) {
    PpsFields pps;
    // Odd pictures use CABAC and even ones CAVLC, 100 each, so both residual parsers are covered.
    pps.cabac = i % 2;
    std::vector<uint8_t> au = BuildSps(sps);
    Append(&au, BuildPps(pps));
    BitWriter w;
    w.Ue(0);
    w.Ue(7);
    w.Ue(0);
    // frame_num in 4 bits, then idr_pic_id, the two IDR marking flags, a QP delta of 0 and
    // deblocking off. The header is valid throughout, so damage begins with the macroblock data.
    w.Put(0, 4);
    w.Ue(0);
    w.Put(0, 2);
    w.Se(0);
    w.Ue(1);
    if (pps.cabac) {
      while (w.bits % 8) w.Put(1, 1);  // cabac_alignment_one_bit
    }
    for (int k = 0; k < 150; ++k) w.Put(rng() & 0xFF, 8);
    Append(&au, Nal(3, 5, w.bytes));
    EXPECT_EQ(dec.Decode(au), 1);
    // The comparison adds 0 or 1.
    damaged += dec.pictures().back().result == kDamaged;
    for (int16_t v : qt->coef_luma) ASSERT_EQ(v, 0) << i;
    for (int16_t v : qt->coef_chroma) ASSERT_EQ(v, 0) << i;
    for (int16_t v : qt->dc_luma) ASSERT_EQ(v, 0) << i;
    EXPECT_EQ(dec.Decode(good), 1);
    EXPECT_EQ(dec.pictures().back().result, 1);
  }
  // Guards the test itself: if most streams failed before or outside the macroblocks, the zero
  // checks would prove little.
  EXPECT_GT(damaged, 100);
  // Deterministic: an I_NxN macroblock whose first 4x4 block parses (one
  // level) and whose second block has an impossible coeff_token.
  std::vector<uint8_t> au = BuildSps(sps);
  Append(&au, BuildPps(PpsFields()));
  BitWriter w;
  w.Ue(0);
  w.Ue(7);
  w.Ue(0);
  w.Put(0, 4);
  w.Ue(0);
  w.Put(0, 2);
  w.Se(0);
  w.Ue(1);
  w.Ue(0);                                // mb_type I_NxN
  for (int b = 0; b < 16; ++b) w.Put(1, 1);  // every mode predicted
  w.Ue(0);                                // intra_chroma_pred_mode DC
  // Code 2 maps to pattern 15 for intra macroblocks, so all four luma quarters carry residual and
  // chroma none.
  w.Ue(2);                                // coded_block_pattern 15 (luma only)
  w.Se(0);                                // mb_qp_delta
  // The first block has no neighbours, so its context is 0 and code 01 means one coefficient that
  // is a trailing one. The second block sees one coefficient to its left, which selects the same
  // table.
  w.Put(1, 2);                            // coeff_token 01: one trailing one
  w.Put(0, 1);                            // its sign
  w.Put(1, 1);                            // total_zeros 0
  w.Put(0, 16);                           // no coeff_token has 16 leading zeros
  w.Put(1, 1);
  w.Trailing();
  Append(&au, Nal(3, 5, w.bytes));
  EXPECT_EQ(dec.Decode(au), 1);
  EXPECT_EQ(dec.pictures().back().result, kDamaged);
  // The level parsed from the first block must have been cleared on the error path.
  for (int16_t v : qt->coef_luma) EXPECT_EQ(v, 0);
}

// A picture that fails after it took its frame gives the frame back: with
// one reference and one thread the store has two frames, so a kept frame
// would starve the following pictures.
TEST(H264DecRobustness, FailedPictureGivesItsFrameBack) {
  TestDecoder dec(64, 64, 1, true);
  SliceFields half;
  // Half of the 16 macroblocks, so the picture is still open and holds its frame when the refused
  // PPS arrives.
  half.mb_count = 8;
  PpsFields broken;
  broken.slice_groups_minus1 = 1;
  // Four rounds are more than the two frames of the store, so one lost per round would run it dry.
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> au = PcmPicture(half);
    Append(&au, BuildPps(broken));  // refused after the slice started the picture
    EXPECT_EQ(dec.Decode(au), 1);
    EXPECT_EQ(dec.pictures().back().result, kStream);
    EXPECT_EQ(dec.Decode(PcmPicture()), 1);
    EXPECT_EQ(dec.pictures().back().result, 1) << i;
  }
}

// A field slice may announce 32 references and carry a modification command
// for each, plus the closing one.
TEST(H264DecStream, ThirtyThreeListModificationCommands) {
  H264D_PARAM_SETS* store = new H264D_PARAM_SETS();
  H264D_BS_OPS ops;
  H264D_PARAMSETS_InitEBSP(&ops);
  SpsFields f;
  f.frame_mbs_only = false;
  // 2 map units of 2 macroblocks each give the same 64 lines as the default stream.
  f.height_map_units = 2;
  // 16 reference frames are 32 fields, which is what lets a field slice announce 32 references.
  f.max_num_ref_frames = 16;
  for (const auto& nal : {BuildSps(f), BuildPps(PpsFields())}) {
    H264D_EBSP_BITSTREAM bs;
    H264D_IP_BITSTREAM_Init(&bs, nal.data() + 5, static_cast<int32_t>(nal.size() - 5));
    // Byte 4 is the NAL header after the 4-byte start code, and its low five bits are the unit
    // type, 7 for an SPS. The SPS comes first in the list because the PPS depends on it.
    ASSERT_EQ((nal[4] & 31) == 7 ? H264D_IP_ParseSPSNalu(&bs, &ops, store)
                                 : H264D_process_pps_nalu(&bs, &ops, store),
              1);
  }
  for (int commands : {32, 33}) {
    BitWriter w;
    w.Ue(0);
    w.Ue(5);  // P
    w.Ue(0);
    w.Put(1, 4);
    w.Put(1, 1);  // field_pic_flag
    w.Put(0, 1);
    w.Put(1, 1);  // num_ref_idx_active_override_flag
    w.Ue(31);     // 32 active references
    w.Put(1, 1);  // ref_pic_list_modification_flag_l0
    for (int i = 0; i < commands; ++i) {
      // Command 0 subtracts from the picture number, and the second code is the difference minus
      // one, so each pair steps back by 1.
      w.Ue(0);
      w.Ue(0);
    }
    // Command 3 closes the list and has no operand.
    w.Ue(3);
    w.Put(0, 1);  // adaptive_ref_pic_marking_mode_flag
    w.Se(0);
    w.Ue(1);
    w.Trailing();
    std::vector<uint8_t> rbsp = w.bytes;
    H264D_BITSTREAM bs;
    H264D_UVLC_InitBitstream(&bs, rbsp.data(), static_cast<int32_t>(rbsp.size()),
                             static_cast<int32_t>(rbsp.size() * 8));
    // Reference idc 2 and type 1, a non-IDR reference slice. The marking flag is therefore in the
    // header, while idr_pic_id is not.
    H264D_NAL_HEADER nal{0, 2, 1};
    auto* h = new H264D_SLICE_HEADER();
    const int32_t r = H264D_ParseSliceHeaderRbsp(&bs, nal, store->sps, store->sps_count, store->pps,
                                                 store->pps_count, h, false);
    if (commands == 32) {
      EXPECT_EQ(r, 1);
      // 32 commands plus the closing one are kept, the latter at index 32, so the array needs 33
      // entries per list.
      EXPECT_EQ(h->list_mod_count[0], 33);
      EXPECT_EQ(h->list_mod_cmd[0][32], 3);
    } else {
      EXPECT_EQ(r, kStream);  // a command at index num_ref_idx_active
    }
    delete h;
  }
  delete store;
}

TEST(H264DecRobustness, SpsOfAnotherSizeIsRefusedAndTheSizeKept) {
  TestDecoder dec(64, 64, 1, true);
  EXPECT_EQ(dec.Decode(PcmPicture()), 1);
  SpsFields big;
  big.width_mbs = 5;
  SliceFields s;
  // 5 by 4 macroblocks, so the slice is complete for its own SPS and only the size differs from
  // the decoder's.
  s.mb_count = 20;
  EXPECT_EQ(dec.Decode(PcmPicture(s, big)), 1);
  EXPECT_EQ(dec.pictures().back().result, kStream);
  // The same through AVC_DecodeParamSet: stored, then refused by the slice.
  std::vector<uint8_t> sets = BuildSps(big);
  Append(&sets, BuildPps(PpsFields()));
  // Storing a set does not compare its size with the decoder's. That happens once a slice uses it.
  EXPECT_EQ(AVC_DecodeParamSet(dec.handle(), sets.data(), static_cast<int32_t>(sets.size())), 1);
  std::vector<uint8_t> slice_only = BuildPcmSlice(s);
  EXPECT_EQ(dec.Decode(slice_only), 1);
  EXPECT_EQ(dec.pictures().back().result, kStream);
  // This picture brings its own 64x64 sets, which replace the stored ones with the same ids, so
  // the decoder recovers without being created again.
  EXPECT_EQ(dec.Decode(PcmPicture()), 1);
  EXPECT_EQ(dec.pictures().back().result, 1);
}

TEST(H264DecRobustness, ParamSetFailuresKeepTheirCodes) {
  TestDecoder dec(64, 64, 1, true);
  SpsFields f;
  f.profile_idc = 110;
  f.bit_depth_luma_minus8 = 2;
  std::vector<uint8_t> sps = BuildSps(f);
  // This function returns the parser's code directly, whereas the decode call reports stream
  // errors through the callback.
  EXPECT_EQ(AVC_DecodeParamSet(dec.handle(), sps.data(), static_cast<int32_t>(sps.size())),
            kUnsupported);
  // The only SPS sent so far was refused, so none is stored and the PPS has nothing to refer to.
  std::vector<uint8_t> pps = BuildPps(PpsFields{7, 9});
  EXPECT_EQ(AVC_DecodeParamSet(dec.handle(), pps.data(), static_cast<int32_t>(pps.size())), kStream);
}

}  // namespace
}  // namespace qv::h264test
