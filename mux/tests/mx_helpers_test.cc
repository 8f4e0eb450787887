// The helpers: validation per target, the media header (read back by the
// demux library and by python's struct), NAL and multi-unit splits, and
// private units.
#include "mx_helpers.h"

#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>

#include <string>

#include "media_header.h"
#include "mux_test_util.h"

namespace {

using namespace qv::mux::testing;

// MxCheckCapa rewrites the codecs in the descriptor it is given, so the after columns are compared
// on refused rows too. They also pin the order of the checks: a refused video codec leaves audio
// alone (target 7, codec 2 keeps 0x2001), while target 6 with pack size 65537 has its audio
// already cleared to 0 when the size is refused.
TEST(MxCheckCapa, CodecListsAndBoundsPerTarget) {
  struct Case {
    uint32_t target, video, audio, pack;
    uint32_t status, video_after, audio_after;
  };
  const Case cases[] = {
      // Target 1 keeps codec 1 and any audio.
      {1, 1, 0x7231, 0, IMUX_OK, 1, 0x7231},
      {1, 5, 0, 0, IMUX_E_UNSUPPORTED, 5, 0},
      // Every other target turns 1 into 0x100.
      {7, 1, 0x2001, 0, IMUX_OK, 0x100, 0x2001},
      {2, 1, 0, 1024, IMUX_OK, 0x100, 0},
      // Unknown audio is dropped, the frame still accepted.
      {7, 5, 0x7231, 0, IMUX_OK, 5, 0},
      {5, 0x100, 0x2000, 0, IMUX_OK, 0x100, 0},
      {10, 5, 0x7111, 0, IMUX_OK, 5, 0},
      {7, 2, 0x2001, 0, IMUX_E_UNSUPPORTED, 2, 0x2001},
      {12, 3, 0, 0, IMUX_E_UNSUPPORTED, 3, 0},
      // Pack-size bounds, inclusive.
      {2, 0x100, 0, 1023, IMUX_E_ARGUMENT, 0x100, 0},
      {3, 0x100, 0, 8192, IMUX_OK, 0x100, 0},
      {8, 0x100, 0, 8193, IMUX_E_ARGUMENT, 0x100, 0},
      {9, 0x100, 0, 1, IMUX_OK, 0x100, 0},
      {4, 0x100, 0, 512, IMUX_OK, 0x100, 0},
      {4, 0x100, 0, 511, IMUX_E_ARGUMENT, 0x100, 0},
      {6, 4, 0x7221, 128, IMUX_OK, 4, 0x7221},
      {6, 4, 0x2001, 65537, IMUX_E_ARGUMENT, 4, 0},
      {14, 0x100, 0, 2047, IMUX_E_ARGUMENT, 0x100, 0},
      {14, 0x100, 0, 16777216, IMUX_OK, 0x100, 0},
      {2, 0, 0x7290, 4096, IMUX_OK, 0, 0x7290},
      {0, 0x100, 0, 0, IMUX_E_UNSUPPORTED, 0x100, 0},
      {15, 0x100, 0, 0, IMUX_E_UNSUPPORTED, 0x100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "target " << c.target << " video " << c.video);
    // A fresh descriptor per row is needed because the call writes into it; a reused one would
    // carry a replaced codec into the next row.
    MX_INPUT_PARAM p = Desc(c.target);
    p.video_codec = c.video;
    p.audio_codec = c.audio;
    p.pack_size = c.pack;
    EXPECT_EQ(MxCheckCapa(&p), c.status);
    EXPECT_EQ(p.video_codec, c.video_after);
    EXPECT_EQ(p.audio_codec, c.audio_after);
  }
  EXPECT_EQ(MxCheckCapa(nullptr), IMUX_E_ARGUMENT);
}

// Target 13 accepts an aggregate of 5 but not 6, and chunk stream id 4 but not 8.
TEST(MxCheckCapa, RtmpChunkStreamAndAggregate) {
  MX_INPUT_PARAM p = Desc(13);
  p.pack_size = 128;
  p.rtmp_chunk_stream_id = 4;
  p.rtmp_aggregate = 5;
  EXPECT_EQ(MxCheckCapa(&p), IMUX_OK);
  p.rtmp_aggregate = 6;
  EXPECT_EQ(MxCheckCapa(&p), IMUX_E_ARGUMENT);
  // The aggregate goes back to an accepted value first, so that the refusal below can come from
  // the chunk stream id alone.
  p.rtmp_aggregate = 0;
  p.rtmp_chunk_stream_id = 8;
  EXPECT_EQ(MxCheckCapa(&p), IMUX_E_ARGUMENT);
}

// The flags are a sum of independent parts. Lean coding gives 0x01, variant 1 gives 0x02, variant
// 2 gives 0x04, and 0x80 joins whenever one of these is set. Layout 130 adds 0x8100 on its own.
// Lean 1, variant 2, layout 130 is therefore 0x8100 + 0x80 + 0x01 + 0x04 = 0x8185. The version is
// 0x0103 with variant 1 or 2, 0x0102 with lean coding alone, and 0 with neither. Variant 3 counts
// as no variant, and layout 131 sets no flag.
TEST(MxBuildMediaHdr, VersionAndFlagsReadBackByTheDemuxLibrary) {
  struct Case {
    uint32_t lean, variant, layout;
    uint16_t version;
    uint32_t flags;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0},         {0, 0, 130, 0, 0x8100},  {0, 1, 0, 0x0103, 0x82},
      {0, 2, 0, 0x0103, 0x84}, {1, 1, 0, 0x0103, 0x83}, {1, 2, 130, 0x0103, 0x8185},
      {1, 0, 0, 0x0102, 0x81}, {1, 3, 0, 0x0102, 0x81}, {0, 3, 131, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lean << " " << c.variant << " " << c.layout);
    MX_INPUT_PARAM p = Desc(2);
    p.audio_codec = 0x7111;
    p.channels = 1;
    p.bits_per_sample = 8;
    p.sample_rate = 8000;
    p.bit_rate = 64000;
    p.lean_coding = c.lean;
    p.coding_variant = c.variant;
    p.stream_layout = c.layout;
    uint8_t h[40] = {};
    ASSERT_EQ(MxBuildMediaHdr(&p, h), IMUX_OK);
    VEK_MEDIAINFO m;
    // The reader returns 1 on success, unlike the Mx helpers, whose success value is IMUX_OK.
    ASSERT_EQ(VEKReadMediaHeader(h, sizeof(h), &m), 1);
    EXPECT_EQ(m.media_version, c.version);
    EXPECT_EQ(m.flags, c.flags);
    EXPECT_EQ(m.system_format, 2);
    EXPECT_EQ(m.video_format, 0x100);
    EXPECT_EQ(m.audio_format, 0x7111);
    EXPECT_EQ(m.audio_channels, 1);
    EXPECT_EQ(m.audio_bits_per_sample, 8);
    EXPECT_EQ(m.audio_samplesrate, 8000u);
    EXPECT_EQ(m.audio_bitrate, 64000u);
    EXPECT_EQ(m.device_id, 0);
    for (uint8_t b : m.reserved) EXPECT_EQ(b, 0);
  }
  uint8_t h[40];
  EXPECT_EQ(MxBuildMediaHdr(nullptr, h), IMUX_E_ARGUMENT);
  // Codec 1 reaches the header of every target but 1 as 0x100: the
  // validation runs first.
  for (uint32_t target : {1u, 2u}) {
    MX_INPUT_PARAM p = Desc(target);
    p.video_codec = 1;
    // 1024 is the smallest pack size that target 2 accepts, so the validation passes and the codec
    // replacement is what gets tested.
    p.pack_size = 1024;
    ASSERT_EQ(MxCheckCapa(&p), IMUX_OK);
    uint8_t header[40] = {};
    ASSERT_EQ(MxBuildMediaHdr(&p, header), IMUX_OK);
    VEK_MEDIAINFO m;
    ASSERT_EQ(VEKReadMediaHeader(header, sizeof(header), &m), 1);
    EXPECT_EQ(m.video_format, target == 1 ? 1 : 0x100);
    EXPECT_EQ(m.system_format, target);
  }
}

// Reading the bytes with struct checks offsets and byte order without relying on the C++ layout of
// VEK_MEDIAINFO. The "<" format means little-endian without padding: 4 + 5 x 2 + 2 + 2 x 4 + 2 +
// 14 = 40 bytes.
TEST(MxBuildMediaHdr, FieldsByPythonStruct) {
  QV_REQUIRE_PROGRAM("python3");
  MX_INPUT_PARAM p = Desc(1);
  p.video_codec = 0x100;
  p.audio_codec = 0x2001;
  p.channels = 2;
  p.bits_per_sample = 16;
  p.sample_rate = 48000;
  p.bit_rate = 128000;
  p.lean_coding = 1;
  p.coding_variant = 2;
  p.stream_layout = 130;
  uint8_t h[40] = {};
  ASSERT_EQ(MxBuildMediaHdr(&p, h), IMUX_OK);
  qv_testing::ScratchDir dir;
  ASSERT_TRUE(qv_testing::WriteFile(dir.File("h"), std::string(h, h + 40)));
  const auto r = qv_testing::RunShell(
      "python3 -c \"import struct,sys; d=open(sys.argv[1],'rb').read(); "
      "assert len(d)==40; f=struct.unpack('<4sHHHHHBBIIBB14s', d); "
      "print(f[0].decode(), *[hex(x) for x in f[1:12]], f[12]==bytes(14))\" " +
      dir.File("h"));
  EXPECT_EQ(r.status, 0);
  // 0xbb80 is 48000 and 0x1f400 is 128000. The two flag bytes come out low byte first, so 0x85
  // 0x81 is the 0x8185 of the previous test. The final True says that the 14 reserved bytes are
  // zero.
  EXPECT_EQ(r.out, "IMQZ 0x103 0x0 0x1 0x100 0x2001 0x2 0x10 0xbb80 0x1f400 0x85 0x81 True\n");
}

// An unknown codec converts to 0, but an unknown frame type converts to 0xFFFFFFFF, because 0 is
// already a real frame kind (0x1004, 0x1005 and 0x1008). Callers therefore need a different
// failure check for each function.
TEST(MxConvert, StreamAndFrameTypes) {
  const std::pair<uint32_t, uint32_t> streams[] = {
      {1, 0xB0},      {2, 0x02},      {3, 0x10},      {4, 0xB1},      {5, 0x24},
      {6, 0x80},      {0x100, 0x1B},  {0x2000, 0x03}, {0x2001, 0x0F}, {0x2002, 0xA6},
      {0x3000, 0x9A}, {0x3002, 0xA5}, {0x7000, 0x9D}, {0x7001, 0x9C}, {0x7110, 0x91},
      {0x7111, 0x90}, {0x7221, 0x92}, {0x7231, 0x93}, {0x7260, 0x96}, {0x7261, 0x96},
      {0x7262, 0x98}, {0x7290, 0x99}, {0xBDBF, 0xBD}, {0x7, 0},       {0x110, 0}};
  for (const auto& [codec, type] : streams) EXPECT_EQ(MxConvertStreamType(codec), type) << codec;
  const std::pair<uint32_t, uint32_t> frames[] = {
      {0x1001, 3}, {0x1002, 3}, {0x1003, 1}, {0x1004, 0},         {0x1005, 0},
      {0x1008, 0}, {0x1006, 4}, {0x1007, 4}, {0x2001, 5},         {0x3001, 5},
      {0x4001, 5}, {0x5001, 5}, {0x6001, 5}, {0x1009, 0xFFFFFFFF}};
  for (const auto& [type, kind] : frames) EXPECT_EQ(MxConvertFrameType(type), kind) << type;
  EXPECT_EQ(MxGetNeedInfoHdrLen(8), 0u);
  EXPECT_EQ(MxGetNeedInfoHdrLen(13), 0u);
  // The length is in 4-byte words: 2 stands for the 8-byte info header that GroupPrivtFrame writes
  // after the 4-byte unit head.
  EXPECT_EQ(MxGetNeedInfoHdrLen(1), 2u);
}

// Holds lengths rather than pointers, since the pieces point into a frame that is gone once Split
// returns.
struct Pieces {
  uint32_t status;
  std::vector<size_t> lengths;
};

// Runs MxGetNaluInfo directly, without MxSplitFrame, so the piece count is zeroed here. The frame
// and the descriptor are taken by value, which gives each call its own copy to work on.
Pieces Split(Bytes frame, uint32_t stream_type = 0x1B, MX_INPUT_PARAM p = Desc(2)) {
  auto info = std::make_unique<MX_FRAME_INFO>();
  info->count = 0;
  Pieces out;
  out.status =
      MxGetNaluInfo(&p, stream_type, info.get(), frame.data(), static_cast<uint32_t>(frame.size()));
  for (uint32_t i = 0; i < info->count; ++i) {
    // Pieces are views into the frame, not copies, so both ends of each one have to lie inside it.
    EXPECT_GE(info->pieces[i].data, frame.data());
    EXPECT_LE(info->pieces[i].data + info->pieces[i].length, frame.data() + frame.size());
    out.lengths.push_back(info->pieces[i].length);
  }
  return out;
}

TEST(MxGetNaluInfo, SplitsAtStartCodes) {
  // The low five bits of the byte after the start code are the H.264 NAL type: 0x67 is 7 (SPS),
  // 0x68 is 8 (PPS) and 0x65 is 5 (IDR). Each piece keeps its start code, which is why the
  // expected lengths are the full unit sizes.
  const Bytes sps = Nal(0x67, 10), pps = Nal(0x68, 3), idr = Nal(0x65, 200);
  Pieces p = Split(Cat({sps, pps, idr}));
  EXPECT_EQ(p.status, IMUX_OK);
  EXPECT_EQ(p.lengths, (std::vector<size_t>{sps.size(), pps.size(), idr.size()}));
  // Three-byte start codes too, and H.265 takes any NAL type.
  p = Split(Cat({Nal(0x40, 20, 3), Nal(0x42, 20, 3), Nal(0x26, 50, 4)}), 0x24);
  EXPECT_EQ(p.lengths, (std::vector<size_t>{24, 24, 55}));
  // A start code in the last 5 bytes is not looked for.
  Bytes tail = Nal(0x41, 20);
  // The first unit is 25 bytes long, so the second start code sits at offset 25 of 30, with 5
  // bytes left, and stays part of the first piece. One more byte leaves 6, and the frame then
  // splits into 25 and 6.
  tail.insert(tail.end(), {0, 0, 1, 0x41, 0x22});
  p = Split(tail);
  EXPECT_EQ(p.lengths, (std::vector<size_t>{tail.size()}));
  tail.push_back(0x23);
  p = Split(tail);
  EXPECT_EQ(p.lengths, (std::vector<size_t>{25, 5 + 1}));
}

TEST(MxGetNaluInfo, NalTypeZeroDropsTheRest) {
  const Bytes a = Nal(0x41, 30);
  // The third unit has a valid type and is lost all the same, because the split ends at type 0
  // instead of skipping that unit. The status is still IMUX_OK, so a caller cannot tell from it
  // that data was dropped.
  Pieces p = Split(Cat({a, Nal(0x00, 30), Nal(0x41, 30)}));
  EXPECT_EQ(p.status, IMUX_OK);
  EXPECT_EQ(p.lengths, (std::vector<size_t>{a.size()}));
  // Bytes that do not start with a start code give no piece at all.
  p = Split(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(p.status, IMUX_OK);
  EXPECT_TRUE(p.lengths.empty());
  // Without the type check, type 0 and 14 units are pieces as well.
  MX_INPUT_PARAM loose = Desc(2);
  loose.split_without_type_check = 1;
  p = Split(Cat({a, Nal(0x00, 30), Nal(0x0E, 30)}), 0x1B, loose);
  EXPECT_EQ(p.lengths.size(), 3u);
}

// 128 pieces is the limit for one frame. The 129th unit makes the call fail instead of cutting the
// list short without notice.
TEST(MxGetNaluInfo, MoreThan128UnitsAreRefused) {
  Bytes frame;
  for (int i = 0; i < 128; ++i) frame = Cat({frame, Nal(0x41, 8)});
  EXPECT_EQ(Split(frame).lengths.size(), 128u);
  frame = Cat({frame, Nal(0x41, 8)});
  EXPECT_EQ(Split(frame).status, IMUX_E_UNSUPPORTED);
}

TEST(MxGetNaluInfo, OtherStreamTypes) {
  // The filler holds no start code, yet these stream types return the full 100 bytes as one piece,
  // where stream type 0x1B gives no piece for such data.
  const Bytes frame(100, 0x55);
  EXPECT_EQ(Split(frame, 0x0F).lengths, (std::vector<size_t>{100}));
  EXPECT_EQ(Split(frame, 0xBD).lengths, (std::vector<size_t>{100}));
  EXPECT_EQ(Split(frame, 0x9F).lengths, (std::vector<size_t>{100}));
  EXPECT_EQ(Split(frame, 0x97).status, IMUX_E_UNSUPPORTED);
  // PS private type 259: units of 4 + 4 x words; one running past the end
  // is refused without a read beyond the frame.
  MX_INPUT_PARAM p = Desc(2);
  p.private_type = 259;
  // The second 16-bit field is the word count: the first unit has 1 word, so 4 + 4 = 8 bytes, and
  // the second has none, so it is just its 4-byte head.
  const Bytes units = {0, 1, 0, 1, 9, 9, 9, 9, 0, 2, 0, 0};
  EXPECT_EQ(Split(units, 0xBD, p).lengths, (std::vector<size_t>{8, 4}));
  // Two words claim 4 + 8 = 12 bytes where the frame has 8. In the next case a complete 4-byte
  // unit is followed by 2 bytes, too few for another head.
  EXPECT_EQ(Split(Bytes{0, 1, 0, 2, 9, 9, 9, 9}, 0xBD, p).status, IMUX_E_DATA);
  EXPECT_EQ(Split(Bytes{0, 1, 0, 0, 9, 9}, 0xBD, p).status, IMUX_E_DATA);
}

// Builds a unit with a 12-byte head: index in byte 2, highest index in byte 3, and the body length
// big-endian in bytes 4 to 7. A claim of 0 or more replaces the true length, which lets a test
// announce a body longer than the one supplied.
Bytes Unit(uint8_t index, uint8_t highest, const Bytes& body, int32_t claim = -1) {
  const uint32_t n = claim < 0 ? static_cast<uint32_t>(body.size()) : claim;
  Bytes b = {0,
             0,
             index,
             highest,
             static_cast<uint8_t>(n >> 24),
             static_cast<uint8_t>(n >> 16),
             static_cast<uint8_t>(n >> 8),
             static_cast<uint8_t>(n),
             0,
             0,
             0,
             0};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

TEST(MxGetMFIInfo, UnitsAndTheirPieces) {
  struct Case {
    const char* name;
    Bytes frame;
    uint32_t status;
    uint32_t units;
  };
  const Bytes two = Cat({Nal(0x67, 10), Nal(0x65, 40)});
  // The units column shows how far parsing got. A bad first head leaves 0 units, while 11 stray
  // bytes after a good unit leave 1. A frame too short for even one head is an argument error, not
  // a data error.
  const Case cases[] = {
      {"two units", Cat({Unit(0, 1, two), Unit(1, 1, Nal(0x41, 30))}), IMUX_OK, 2},
      {"body past the end", Unit(0, 0, Nal(0x41, 30), 100), IMUX_E_DATA, 0},
      {"highest below index", Unit(2, 1, Nal(0x41, 30)), IMUX_E_DATA, 0},
      {"rest shorter than a head", Cat({Unit(0, 1, Nal(0x41, 30)), Bytes(11, 0)}), IMUX_E_DATA, 1},
      {"shorter than one head", Bytes(11, 0), IMUX_E_ARGUMENT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MX_INPUT_PARAM p = Desc(2);
    auto info = std::make_unique<MX_FRAME_INFO>();
    auto mfi = std::make_unique<MX_MFI_INFO>();
    info->count = 0;
    mfi->count = 0;
    Bytes frame = c.frame;
    EXPECT_EQ(MxGetMFIInfo(&p, 0x1B, info.get(), mfi.get(), frame.data(),
                           static_cast<uint32_t>(frame.size())),
              c.status);
    EXPECT_EQ(mfi->count, c.units);
    if (c.status == IMUX_OK) {
      // The mfi pieces run parallel to the info pieces, while mfi->count counts units. Unit 0
      // holds two NAL units and unit 1 holds one, so there are 3 pieces for 2 units. First and
      // last are marked per unit, and a lone piece carries both marks.
      ASSERT_EQ(info->count, 3u);
      EXPECT_EQ(mfi->pieces[0].unit_index, 0u);
      EXPECT_EQ(mfi->pieces[0].first, 1u);
      EXPECT_EQ(mfi->pieces[0].last, 0u);
      EXPECT_EQ(mfi->pieces[1].last, 1u);
      EXPECT_EQ(mfi->pieces[2].unit_index, 1u);
      EXPECT_EQ(mfi->pieces[2].first, 1u);
      EXPECT_EQ(mfi->pieces[2].last, 1u);
    }
  }
}

// The comparison with mfi_count comes after the split, so a refused frame still leaves its 3
// pieces in info. Callers have to go by the status and not by the piece count. A count of 0
// selects the plain NAL split, without unit heads.
TEST(MxSplitFrame, UnitCountMustBeMfiCount) {
  const Bytes two =
      Cat({Unit(0, 1, Cat({Nal(0x67, 10), Nal(0x65, 40)})), Unit(1, 1, Nal(0x41, 30))});
  struct Case {
    uint32_t mfi_count;
    Bytes frame;
    uint32_t status, pieces;
  };
  const Case cases[] = {
      {2, two, IMUX_OK, 3},
      {3, two, IMUX_E_DATA, 3},
      {1, two, IMUX_E_DATA, 3},
      {2, Cat({two, Bytes(5, 0)}), IMUX_E_DATA, 3},  // a truncated head after the units
      {0, Nal(0x41, 30), IMUX_OK, 1},                // a plain frame
  };
  auto info = std::make_unique<MX_FRAME_INFO>();
  auto mfi = std::make_unique<MX_MFI_INFO>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mfi_count);
    MX_INPUT_PARAM p = Desc(2);
    p.mfi_count = c.mfi_count;
    Bytes frame = c.frame;
    info->count = 77;  // cleared by the split
    EXPECT_EQ(MxSplitFrame(&p, 0x1B, info.get(), mfi.get(), frame.data(),
                           static_cast<uint32_t>(frame.size())),
              c.status);
    EXPECT_EQ(info->count, c.pieces);
  }
}

// GroupPrivtFrame takes data and length as in-out arguments and points data at the grouped unit.
// That memory may belong to the local buffer, so the bytes are copied out before returning.
Bytes Group(Bytes payload, uint32_t type, bool split, uint32_t sub = 0x1234, uint32_t encrypt = 0) {
  MX_INPUT_PARAM p = Desc(7, IMUX_FRAME_PRIVATE);
  p.private_type = type;
  p.private_sub_type = sub;
  p.encrypt_type = encrypt;
  std::vector<uint8_t> buffer;
  uint8_t* data = payload.data();
  uint32_t length = static_cast<uint32_t>(payload.size());
  EXPECT_EQ(GroupPrivtFrame(&p, &buffer, &data, &length, split), IMUX_OK);
  return Bytes(data, data + length);
}

TEST(GroupPrivtFrame, UnitLayout) {
  const Bytes five = {1, 2, 3, 4, 5};
  // The info header (8), payload (5) and padding (3) make 16 bytes, hence the word count of 4; the
  // 4-byte head itself is not counted. Padding is 0xFF bytes with the pad length as the last byte,
  // so 3 bytes of padding are FF FF 03 and a single one is just 01.
  EXPECT_EQ(Group(five, 1, false),
            (Bytes{0, 1, 0, 4, 0x12, 0x34, 0x80, 0, 0, 0xFF, 0, 0, 1, 2, 3, 4, 5, 0xFF, 0xFF, 3}));
  // Type 8 has no info header: the length counts payload words only.
  EXPECT_EQ(Group(Bytes{1, 2, 3, 4, 5, 6}, 8, false),
            (Bytes{0, 8, 0, 2, 1, 2, 3, 4, 5, 6, 0xFF, 2}));
  EXPECT_EQ(Group(Bytes{1, 2, 3, 4}, 13, false), (Bytes{0, 13, 0, 1, 1, 2, 3, 4}));
  EXPECT_EQ(Group(Bytes{1, 2, 3}, 13, false), (Bytes{0, 13, 0, 1, 1, 2, 3, 1}));
  // Type 7 in clear writes sub type 0.
  EXPECT_EQ(Be16At(Group(five, 7, false), 4), 0u);
  EXPECT_EQ(Be16At(Group(five, 7, false, 0x1234, 2), 4), 0x1234u);
}

TEST(GroupPrivtFrame, LongUnitsAreCutIntoChunks) {
  Bytes payload(300000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  const Bytes unit = Group(payload, 1, true);
  ASSERT_EQ(unit.size(), 4 + 8 + 300000 + 4u);
  EXPECT_EQ(Be16At(unit, 0), 1u);
  EXPECT_EQ(Be16At(unit, 2), 65535u);
  // A 16-bit word count reaches 65535 words, or 262140 bytes, so the second head lies at 262144.
  // The rest is 8 + 300000 - 262140 = 37868 bytes, which gives a count of 9467.
  const size_t second = 4 + 262140;
  EXPECT_EQ(Be16At(unit, second), 1u);
  EXPECT_EQ(Be16At(unit, second + 2), (8 + 300000 - 262140) / 4u);
  // The payload reads back whole once the chunk heads are taken out.
  Bytes back(unit.begin() + 12, unit.begin() + second);
  back.insert(back.end(), unit.begin() + second + 4, unit.end());
  EXPECT_EQ(back, payload);
  // Without the split the 16-bit count keeps its low bits.
  const Bytes whole = Group(payload, 1, false);
  EXPECT_EQ(whole.size(), 4 + 8 + 300000u);
  // 75000 payload words and 2 info header words make 75002, which is stored as 75002 - 65536 =
  // 9466.
  EXPECT_EQ(Be16At(whole, 2), (75000 + 2) & 0xFFFFu);
}

// With 8 filler bytes behind each later chunk head (the TS layout), a
// reader that drops 12 bytes of every later chunk whose bytes 4-7 differ
// from the unit's gets the padded payload back, at and around the chunk
// boundaries.
TEST(GroupPrivtFrame, ChunkFillerIsDroppedWithTheHead) {
  // A full chunk of 262140 bytes has room for 262132 payload bytes after its 8 bytes of info
  // header or filler. So 262132 fills one chunk and 524264 fills two, while 262133 (padded to
  // 262136) and 524268 each spill 4 bytes into another. The last size is the largest frame
  // accepted.
  const uint32_t sizes[] = {262132, 262133, 524264, 524268, 2 * 1024 * 1024};
  for (const uint32_t n : sizes) {
    SCOPED_TRACE(n);
    Bytes payload(n);
    // i * 13 alone repeats after 256 bytes. The i / 509 term breaks that period, so that data
    // shifted by a multiple of 256 is noticed as well.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13 + i / 509);
    MX_INPUT_PARAM p = Desc(7, IMUX_FRAME_PRIVATE);
    p.private_type = 3;
    std::vector<uint8_t> buffer;
    uint8_t* data = payload.data();
    uint32_t length = n;
    ASSERT_EQ(GroupPrivtFrame(&p, &buffer, &data, &length, true, 8), IMUX_OK);
    const Bytes unit(data, data + length);
    Bytes back;
    size_t at = 0;
    for (int block = 0; at < unit.size(); ++block) {
      ASSERT_LE(at + 4, unit.size());
      EXPECT_EQ(Be16At(unit, at), 3u);
      const size_t words = Be16At(unit, at + 2);
      const size_t size = block == 0 && words == 0xFFFF ? 262140 : 4 * words;
      ASSERT_LE(at + 4 + size, unit.size());
      if (block == 0) {
        back.assign(unit.begin() + 12, unit.begin() + 4 + size);
      } else {
        ASSERT_GE(size, 8u);
        // A reader recognises the filler by these four bytes, so they must not equal the start of
        // the unit's info header. If they did, the filler would be taken for payload.
        EXPECT_NE(Bytes(unit.begin() + at + 4, unit.begin() + at + 8),
                  Bytes(unit.begin() + 4, unit.begin() + 8));
        back.insert(back.end(), unit.begin() + at + 12, unit.begin() + at + 4 + size);
      }
      at += 4 + size;
    }
    // The outer modulo turns a pad of 4 into 0 for aligned sizes. For 262133 the remainder is 1,
    // so the pad is 3: two 0xFF bytes, then the value 3.
    const size_t pad = (4 - n % 4) % 4;
    Bytes expected = payload;
    for (size_t k = 1; k < pad; ++k) expected.push_back(0xFF);
    if (pad != 0) expected.push_back(static_cast<uint8_t>(pad));
    EXPECT_TRUE(back == expected);
  }
}

TEST(GroupPrivtFrame, RefusesEmptyAndOversizedFrames) {
  MX_INPUT_PARAM p = Desc(7, IMUX_FRAME_PRIVATE);
  std::vector<uint8_t> buffer;
  Bytes big(2 * 1024 * 1024 + 1);
  uint8_t* data = big.data();
  uint32_t length = static_cast<uint32_t>(big.size());
  EXPECT_EQ(GroupPrivtFrame(&p, &buffer, &data, &length, true), IMUX_E_ARGUMENT);
  // A refusal leaves the caller's data pointer where it was, so the following calls still work on
  // the original frame.
  EXPECT_EQ(data, big.data());
  length = 0;
  EXPECT_EQ(GroupPrivtFrame(&p, &buffer, &data, &length, true), IMUX_E_ARGUMENT);
  length = 2 * 1024 * 1024;
  EXPECT_EQ(GroupPrivtFrame(&p, &buffer, &data, &length, true), IMUX_OK);
  EXPECT_EQ(GroupPrivtFrame(nullptr, &buffer, &data, &length, true), IMUX_E_ARGUMENT);
}

}  // namespace
