/*
 * Feeds hand-built streams to the frame parser and pins down its result codes, frame bounds,
 * picture types, sizes and unit lists. Outside MJPEG, CODECParse_InputData looks for a frame's end
 * in a growing buffer and answers kNeedData until it finds one; CODECParse_OutputData then
 * describes the frame from the same buffer, and CODECParse_OutputLastData gives what is left at
 * the stream's end. The handle keeps a half-done search and the last known size between calls.
 * Tests of whole streams leave the calls to ParseStream, while tests of single results make them
 * by hand.
 */
#include "codec_parse.h"

#include <gtest/gtest.h>

#include "codec_parse_driver.h"
#include "stream_builder.h"

namespace {

namespace raw = _RAW_DATA_DEMUX_NAMESPACE_;
using namespace qv::demux::testing;

// Not a failure: it asks for the same buffer again with more bytes behind it. The cast gives the
// negative int32_t that the parser returns.
constexpr int32_t kNeedData = static_cast<int32_t>(0x80000006);
constexpr int32_t kUnsupported = static_cast<int32_t>(0x80000004);

// The 12-bit sizes lie across three bytes: 02 00 30 splits into 0x020 = 32 wide and 0x030 = 48
// high, which the Mpeg2 test expects.
Bytes Seq() { return {0, 0, 1, 0xB3, 0x02, 0x00, 0x30, 0x13, 0xFF, 0xFF, 0xE0, 0x18}; }
Bytes Gop() { return {0, 0, 1, 0xB8, 0, 8, 0, 0}; }
// The coding type sits in bits 3 to 5 of the second byte after the start code: 1, 2 and 3 (I, P,
// B) give 0x08, 0x10 and 0x18.
Bytes Picture(uint32_t type) {
  return {0, 0, 1, 0, 0x00, static_cast<uint8_t>(type << 3), 0xFF, 0xF8};
}
// structure fills the low two bits of its byte: 1 is a top field, 2 a bottom field and 3 a whole
// frame. Two fields have to pair up before a frame is complete.
Bytes PictureExt(uint32_t structure) {
  return {0, 0, 1, 0xB5, 0x8F, 0xFF, static_cast<uint8_t>(0xC0 | structure), 0x80};
}
Bytes SeqExt() { return {0, 0, 1, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00}; }
// n is the last byte of the start code and also the slice's row, counted from 1; 0 would turn it
// into a picture start code.
Bytes Slice(uint8_t n) { return {0, 0, 1, n, 0x13, 0xF8, 0x7D, 0x29, 0x48, 0x88}; }
Bytes Vol() { return Mpeg4Vol(25, 1); }
Bytes Vop(uint32_t coding_type) { return Mpeg4Vop(coding_type); }

TEST(CodecParse, CreateAndArguments) {
  void* h = nullptr;
  EXPECT_EQ(raw::CODECParse_Create(0x100, nullptr), static_cast<int32_t>(0x80000008));
  for (uint32_t codec : {0u, 1u, 0x101u}) {
    EXPECT_EQ(raw::CODECParse_Create(codec, &h), kUnsupported);
    EXPECT_EQ(h, nullptr);
  }
  ASSERT_EQ(raw::CODECParse_Create(0x100, &h), 0);
  uint32_t rem = 0;
  const uint8_t d[4] = {0, 0, 0, 1};
  raw::FRAME_INFO frame;
  raw::VIDEO_INTRA_CODEC_INFO info;
  EXPECT_EQ(raw::CODECParse_InputData(nullptr, d, 4, &rem), static_cast<int32_t>(0x80000001));
  EXPECT_EQ(raw::CODECParse_InputData(h, nullptr, 4, &rem), static_cast<int32_t>(0x80000008));
  EXPECT_EQ(raw::CODECParse_InputData(h, d, 4, nullptr), static_cast<int32_t>(0x80000008));
  EXPECT_EQ(raw::CODECParse_OutputData(h, 0, d, 4, &frame, &info),
            static_cast<int32_t>(0x80000008));
  EXPECT_EQ(raw::CODECParse_OutputData(h, 1, d, 4, nullptr, &info),
            static_cast<int32_t>(0x80000008));
  EXPECT_EQ(raw::CODECParse_OutputData(nullptr, 1, d, 4, &frame, &info),
            static_cast<int32_t>(0x80000001));
  EXPECT_EQ(raw::CODECParse_Reset(nullptr), static_cast<int32_t>(0x80000001));
  EXPECT_EQ(raw::CODECParse_Reset(h), 0);
  raw::CODECParse_Destory(h);
  raw::CODECParse_Destory(nullptr);
}

TEST(CodecParse, H264FirstFrameEndsAtTheNextPicture) {
  H264Sps sps;
  const Bytes s = H264SpsNal(sps);
  const Bytes p = H264PpsNal();
  const Bytes idr = H264SliceNal(5, 0, 7);
  // The arguments are NAL type, first macroblock and slice type, where 5, 6 and 7 stand for P, B
  // and I. Starting at macroblock 0 again is what marks a new picture and ends the first frame.
  const Bytes next = H264SliceNal(1, 0, 5);
  const Bytes stream = Cat({s, p, idr, next});
  // Only the first frame has a picture behind it to end it; the second comes from
  // CODECParse_OutputLastData, which is why its last flag is set.
  const std::vector<ParsedFrame> frames = ParseStream(0x100, stream);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].offset, 0u);
  EXPECT_EQ(frames[0].length, s.size() + p.size() + idr.size());
  EXPECT_EQ(frames[0].unit_types, (std::vector<uint32_t>{7, 8, 5}));
  EXPECT_EQ(frames[0].unit_lengths,
            (std::vector<uint32_t>{uint32_t(s.size()), uint32_t(p.size()), uint32_t(idr.size())}));
  EXPECT_EQ(frames[0].type, 0x1001);
  EXPECT_EQ(frames[0].width, 64);
  EXPECT_EQ(frames[0].param_set_length, s.size() + p.size());
  // The last frame has no SPS of its own and still reports the last size.
  EXPECT_EQ(frames[1].type, 0x1003);
  EXPECT_EQ(frames[1].width, 64);
  EXPECT_EQ(frames[1].height, 48);
  EXPECT_EQ(frames[1].param_set_length, 0u);
  EXPECT_TRUE(frames[1].last);
}

TEST(CodecParse, H264FieldsAndSlices) {
  H264Sps isps;
  isps.frame_mbs_only = false;
  const Bytes pps = H264PpsNal();
  // Two field pairs (I/P, then P/P) make two frames; then three slices.
  const Bytes fields =
      Cat({H264SpsNal(isps), pps, H264SliceNal(5, 0, 7, 4, 1), H264SliceNal(1, 0, 5, 4, 1),
           H264SliceNal(1, 0, 5, 4, 1), H264SliceNal(1, 0, 5, 3, 1), H264SliceNal(1, 0, 6, 4, 1)});
  std::vector<ParsedFrame> frames = ParseStream(0x100, fields);
  ASSERT_EQ(frames.size(), 3u);
  // The second field is P, yet the frame counts as I: the first field sets the type. Both fields
  // are listed as units, 5 and 1.
  EXPECT_EQ(frames[0].type, 0x1001);
  EXPECT_EQ(frames[0].field_picture, 1);
  EXPECT_EQ(frames[0].unit_types, (std::vector<uint32_t>{7, 8, 5, 1}));
  EXPECT_EQ(frames[1].type, 0x1003);
  EXPECT_EQ(frames[1].unit_count, 2u);
  EXPECT_EQ(frames[2].type, 0x1008);

  const Bytes picture = Cat({H264SpsNal(H264Sps{}), pps, H264SliceNal(5, 0, 7),
                             H264SliceNal(5, 4, 7), H264SliceNal(5, 8, 7)});
  frames = ParseStream(0x100, Cat({picture, H264SliceNal(1, 0, 5), H264SliceNal(1, 6, 5)}));
  ASSERT_EQ(frames.size(), 2u);
  // Just the picture's first slice gets a unit, while the frame's length still spans all three
  // slices.
  EXPECT_EQ(frames[0].unit_types, (std::vector<uint32_t>{7, 8, 5}));
  EXPECT_EQ(frames[0].length, picture.size());
  EXPECT_EQ(frames[1].unit_types, (std::vector<uint32_t>{1}));
}

TEST(CodecParse, H264DelimiterEndsTheFrameBeforeIt) {
  const Bytes first = Cat({H264Aud(), H264SpsNal(H264Sps{}), H264PpsNal(), H264SliceNal(5, 0, 7)});
  const Bytes second = Cat({H264Aud(3), H264SliceNal(1, 0, 5)});
  const std::vector<ParsedFrame> frames = ParseStream(0x100, Cat({first, second}));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].length, first.size());
  EXPECT_EQ(frames[0].unit_types, (std::vector<uint32_t>{9, 7, 8, 5}));
  EXPECT_EQ(frames[1].unit_types, (std::vector<uint32_t>{9, 1}));
}

TEST(CodecParse, H264TooManyUnits) {
  Bytes stream;
  // 0x0C is NAL type 12, filler data. With 33 of these before the first slice there are more units
  // than the parser takes, and InputData reports an error instead of dropping some.
  for (int i = 0; i < 33; ++i) Append(&stream, Nal({0x0C}, {0xFF, 0x80}));
  Append(&stream, Cat({H264SliceNal(5, 0, 7), H264SliceNal(1, 0, 5)}));
  void* h = nullptr;
  ASSERT_EQ(raw::CODECParse_Create(0x100, &h), 0);
  uint32_t rem = 0;
  EXPECT_EQ(raw::CODECParse_InputData(h, stream.data(), stream.size(), &rem),
            static_cast<int32_t>(0x80000009));
  raw::CODECParse_Destory(h);
}

TEST(CodecParse, H265EndsOneByteBeforeTheStartCode) {
  const Bytes first =
      Cat({H265VpsNal(), H265SpsNal(416, 240), H265PpsNal(false), H265SliceNal(19, true, 2)});
  Bytes next = H265SliceNal(1, true, 1);
  next.erase(next.begin());  // a three-byte start code
  const Bytes third = H265SliceNal(1, true, 0);
  const std::vector<ParsedFrame> frames = ParseStream(5, Cat({first, next, third}));
  ASSERT_EQ(frames.size(), 3u);
  // The cut is made one byte before 00 00 01, as if a fourth start code byte were there. next has
  // none, so the last byte of first goes over to the second frame. third has one, so the second
  // frame ends right in front of it and is next.size() + 1 bytes long.
  EXPECT_EQ(frames[0].length, first.size() - 1);
  EXPECT_EQ(frames[0].type, 0x1001);
  EXPECT_EQ(frames[0].width, 416);
  EXPECT_EQ(frames[0].unit_types, (std::vector<uint32_t>{32, 33, 34, 19}));
  EXPECT_EQ(frames[1].offset, first.size() - 1);
  EXPECT_EQ(frames[1].length, next.size() + 1);
  EXPECT_EQ(frames[1].type, 0x1003);
  EXPECT_EQ(frames[2].type, 0x1008);
  EXPECT_EQ(frames[2].width, 416);
}

TEST(CodecParse, Mpeg2) {
  const Bytes i_frame =
      Cat({Seq(), SeqExt(), Gop(), Picture(1), PictureExt(3), Slice(1), Slice(2)});
  const Bytes p_frame = Cat({Picture(2), PictureExt(3), Slice(1)});
  // Two field pictures form one frame.
  const Bytes b_fields =
      Cat({Picture(3), PictureExt(1), Slice(1), Picture(3), PictureExt(2), Slice(1)});
  const Bytes end = {0, 0, 1, 0xB7};
  const Bytes tail = Cat({Seq(), Picture(1), Slice(1)});
  const Bytes stream = Cat({i_frame, p_frame, b_fields, end, tail});
  const std::vector<ParsedFrame> frames = ParseStream(2, stream);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].length, i_frame.size());
  EXPECT_EQ(frames[0].type, 0x1001);
  EXPECT_EQ(frames[0].width, 32);
  EXPECT_EQ(frames[0].height, 48);
  // ParseStream passed the whole stream in one buffer, so the remainder is everything behind the
  // first frame.
  EXPECT_EQ(frames[0].remainder, stream.size() - i_frame.size());
  EXPECT_EQ(frames[1].length, p_frame.size());
  EXPECT_EQ(frames[1].type, 0x1003);
  // The sequence end code stays with the frame it ends.
  EXPECT_EQ(frames[2].length, b_fields.size() + end.size());
  EXPECT_EQ(frames[2].type, 0x1008);
  EXPECT_EQ(frames[3].length, tail.size());
  EXPECT_EQ(frames[3].unit_count, 0u);
}

TEST(CodecParse, Mpeg4) {
  const Bytes header = {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 0x09};
  const Bytes first = Cat({header, Vol(), Vop(0)});
  const Bytes stream = Cat({first, Vop(1), Vop(3), Vop(2), header, Vop(0)});
  const std::vector<ParsedFrame> frames = ParseStream(3, stream);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].length, first.size());
  EXPECT_EQ(frames[0].type, 0x1001);
  EXPECT_EQ(frames[0].width, 352);
  EXPECT_EQ(frames[0].height, 288);
  EXPECT_EQ(frames[0].unit_types, (std::vector<uint32_t>{0, 0, 32, 0}));
  // A sprite VOP neither starts a frame nor ends one.
  EXPECT_EQ(frames[1].length, Vop(1).size() + Vop(3).size());
  EXPECT_EQ(frames[1].type, 0x1003);
  EXPECT_EQ(frames[2].length, Vop(2).size());
  EXPECT_EQ(frames[2].type, 0x1008);
  // The header before the last VOP belongs to the frame it opens, so the B frame ends at the
  // header and not at the VOP.
  EXPECT_EQ(frames[2].remainder, header.size() + Vop(0).size());
  EXPECT_EQ(frames[3].length, header.size() + Vop(0).size());
  // A frame whose first VOP is a sprite VOP is refused.
  void* h = nullptr;
  ASSERT_EQ(raw::CODECParse_Create(3, &h), 0);
  const Bytes sprite_first = Cat({Vop(3), Vop(0), Vop(1)});
  uint32_t rem = 0;
  EXPECT_EQ(raw::CODECParse_InputData(h, sprite_first.data(), sprite_first.size(), &rem),
            kUnsupported);
  raw::CODECParse_Destory(h);
}

TEST(CodecParse, MjpegEveryBufferIsAFrame) {
  // FF C0 opens the frame header; after its length and the precision come the height (0, 48) and
  // then the width (0, 64).
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0, 48, 0, 64, 1, 1, 0x11, 0, 0xFF, 0xD9};
  void* h = nullptr;
  ASSERT_EQ(raw::CODECParse_Create(4, &h), 0);
  // Five bytes stop short of the size fields, so the second pass shows that even a broken-off
  // picture counts as a frame.
  for (size_t n : {jpeg.size(), size_t{5}}) {
    uint32_t rem = 7;
    ASSERT_EQ(raw::CODECParse_InputData(h, jpeg.data(), n, &rem), 0);
    EXPECT_EQ(rem, 0u);
    raw::FRAME_INFO frame;
    raw::VIDEO_INTRA_CODEC_INFO info{};
    ASSERT_EQ(raw::CODECParse_OutputData(h, 0, jpeg.data(), n, &frame, &info), 0);
    // The frame points into the caller's buffer, so that buffer has to stay alive as long as the
    // frame is used.
    EXPECT_EQ(frame.frame, jpeg.data());
    EXPECT_EQ(frame.length, n);
    EXPECT_EQ(frame.unit_count, 0u);
    EXPECT_EQ(info.width, 64);  // the short buffer keeps the last size
    EXPECT_EQ(info.height, 48);
  }
  raw::CODECParse_Destory(h);
}

// However the input is cut, the same frames come out.
TEST(CodecParse, EverySplitGivesTheSameFrames) {
  H264Sps sps;
  sps.vui = sps.timing = true;
  const std::pair<uint32_t, Bytes> streams[] = {
      {0x100, Cat({H264Aud(), H264SpsNal(sps), H264PpsNal(), H264SliceNal(5, 0, 7),
                   H264SliceNal(5, 1, 7, 3), H264Aud(), H264SliceNal(1, 0, 5),
                   H264SliceNal(1, 0, 6, 3), H264SliceNal(1, 300, 6)})},
      {5, Cat({H265VpsNal(), H265SpsNal(416, 240), H265PpsNal(false), H265SliceNal(19, true, 2),
               H265SliceNal(1, true, 1), H265SliceNal(1, false, 1), H265SliceNal(1, true, 0)})},
      {2, Cat({Seq(), SeqExt(), Picture(1), PictureExt(3), Slice(1), Picture(2), PictureExt(3),
               Slice(1), Slice(2), Picture(3), PictureExt(1), Slice(1), Picture(3), PictureExt(2),
               Slice(1), Seq(), Picture(1), Slice(1)})},
      {3, Cat({{0, 0, 1, 0xB0, 1}, Vol(), Vop(0), Vop(1), Vop(2), {0, 0, 1, 0xB0, 1}, Vop(0)})}};
  for (const auto& [codec, stream] : streams) {
    SCOPED_TRACE(codec);
    const std::vector<ParsedFrame> whole = ParseStream(codec, stream);
    // Guards the comparisons below: ParseStream returns an empty list when it can't create a
    // parser, and two empty lists would be equal.
    ASSERT_GE(whole.size(), 3u);
    // One cut at each inner byte splits every start code and header field at some point, with a
    // fresh handle for each run.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
      EXPECT_EQ(ParseStream(codec, stream, {cut}), whole) << "cut at " << cut;
    }
    // Byte by byte.
    std::vector<size_t> all;
    for (size_t i = 1; i < stream.size(); ++i) all.push_back(i);
    EXPECT_EQ(ParseStream(codec, stream, all), whole);
  }
}

TEST(CodecParse, ShortenedBufferClearsTheSearch) {
  const Bytes picture = Cat({H264SpsNal(H264Sps{}), H264PpsNal(), H264SliceNal(5, 0, 7)});
  const Bytes stream = Cat({picture, H264SliceNal(1, 0, 5), H264SliceNal(1, 0, 5)});
  void* h = nullptr;
  ASSERT_EQ(raw::CODECParse_Create(0x100, &h), 0);
  uint32_t rem = 0;
  // Two bytes past the picture are only part of the next start code, so no end can be found yet.
  ASSERT_EQ(raw::CODECParse_InputData(h, stream.data(), picture.size() + 2, &rem), kNeedData);
  // The caller starts again with fewer bytes: the parser starts over too.
  ASSERT_EQ(raw::CODECParse_InputData(h, stream.data(), 10, &rem), kNeedData);
  ASSERT_EQ(raw::CODECParse_InputData(h, stream.data(), stream.size(), &rem), 0);
  raw::FRAME_INFO frame;
  raw::VIDEO_INTRA_CODEC_INFO info{};
  ASSERT_EQ(raw::CODECParse_OutputData(h, 0, stream.data(), stream.size(), &frame, &info), 0);
  // SPS, PPS and slice count once each, though the parser was given their bytes in several calls;
  // units kept from the longer buffer would show up here.
  EXPECT_EQ(frame.unit_count, 3u);
  EXPECT_EQ(frame.length, ParseStream(0x100, stream)[0].length);
  // Reset forgets a half-done search.
  ASSERT_EQ(raw::CODECParse_InputData(h, stream.data() + frame.length, 10, &rem), kNeedData);
  ASSERT_EQ(raw::CODECParse_Reset(h), 0);
  // Two P slices are left and the second one ends the first, even though this buffer holds no SPS
  // or PPS.
  ASSERT_EQ(raw::CODECParse_InputData(h, stream.data() + frame.length, stream.size() - frame.length,
                                      &rem),
            0);
  raw::CODECParse_Destory(h);
}

TEST(CodecParse, LastDataWithoutASliceIsRefused) {
  void* h = nullptr;
  ASSERT_EQ(raw::CODECParse_Create(0x100, &h), 0);
  const Bytes params = Cat({H264SpsNal(H264Sps{}), H264PpsNal()});
  uint32_t rem = 0;
  // Parameter sets alone make no picture, so the parser asks for more bytes; at the end of the
  // stream the same bytes are refused.
  ASSERT_EQ(raw::CODECParse_InputData(h, params.data(), params.size(), &rem), kNeedData);
  raw::FRAME_INFO frame;
  raw::VIDEO_INTRA_CODEC_INFO info{};
  EXPECT_EQ(raw::CODECParse_OutputLastData(h, &frame, &info), kUnsupported);
  raw::CODECParse_Destory(h);
}

}  // namespace
