/*
 * Checks the H.264 and H.265 header readers directly, without a demux handle, by building units
 * from known field values and comparing what is read back. The H.264 readers mostly take the whole
 * unit with a start code length or offset, while the H.265 readers are handed the bytes behind the
 * four-byte start code. Units with emulation-prevention bytes get their own tests, which also
 * check that the caller's bytes stay unchanged. Removing and restoring those bytes works in place,
 * and the count returned by the removal is what the restoring step needs.
 */
#include <gtest/gtest.h>
#include <string.h>

#include "avc_header_reader.h"
#include "hevc_header_reader.h"
#include "stream_builder.h"

namespace {

namespace avc = _RAW_DATA_AVC_PARSE_DEMUX_NAMESPACE_;
namespace raw = _RAW_DATA_DEMUX_NAMESPACE_;
using namespace qv::demux::testing;

// Looks for 00 00 03. Tests about escaped units use it to prove that their input really contains
// an escape, since they would otherwise pass without testing anything.
bool HasEscape(const Bytes& b) {
  for (size_t i = 2; i < b.size(); ++i) {
    if (b[i - 2] == 0 && b[i - 1] == 0 && b[i] == 3) return true;
  }
  return false;
}

// The 4 is the length of the start code before the unit, and a result of 1 means the SPS was
// accepted.
bool ReadSps(const Bytes& nal, avc::_VIDEO_ES_INFO_* info) {
  return avc::seek_video_info_avc_copy(nal.data(), nal.size(), info, 4) == 1;
}

TEST(H264Headers, SearchStartCode) {
  // The position is that of the first zero of the start code, and -1 means none was found. A
  // four-byte code wins over the three-byte code inside it: in 5 0 0 0 0 1 the answer is 2, not 3.
  struct Case {
    Bytes data;
    int32_t at;
  } cases[] = {{{0, 0, 1, 0x65}, 0},       {{0, 0, 0, 1, 0x65}, 0}, {{5, 0, 0, 0, 0, 1}, 2},
               {{5, 0, 7, 0, 0, 1, 9}, 3}, {{0, 0, 2, 0, 0}, -1},   {{0, 0}, -1},
               {{1, 2, 3, 0, 0, 1}, 3},    {{0, 1, 0, 0, 0, 1}, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(avc::H264_SearchStartCode(c.data.data(), static_cast<int32_t>(c.data.size())), c.at);
  }
}

TEST(H264Headers, ExpGolombCodes) {
  BitWriter w;
  // The values sit around changes of code length: 254 takes 15 bits and 255 takes 17. A wrong
  // length in one code would shift all the codes behind it.
  const uint32_t values[] = {0, 1, 2, 3, 7, 8, 254, 255, 65534};
  for (uint32_t v : values) w.Ue(v);
  // Signed values map onto unsigned codes, positive ones to odd numbers and negative ones to even:
  // -5 is written as code 10 and 6 as code 11.
  w.Se(-5);
  w.Se(6);
  w.Bits(0, 17);  // 17 leading zeros: too long a code
  w.Bits(1, 1);
  avc::_AVC_BITSTREAM_ bs;
  avc::H264_InitBitstream(&bs, w.bytes().data(), w.bytes().size());
  for (uint32_t v : values) EXPECT_EQ(avc::H264_read_linfo_x(&bs), v);
  EXPECT_EQ(avc::H264_read_linfo_signed_x(&bs), -5);
  EXPECT_EQ(avc::H264_read_linfo_signed_x(&bs), 6);
  // An overlong code is reported as all ones. It is read last because the reader's position after
  // it is not checked.
  EXPECT_EQ(avc::H264_read_linfo_x(&bs), 0xFFFFFFFFu);
}

TEST(H264Headers, ReadsPastTheEndAsZerosAndSaysSo) {
  const uint8_t one = 0xA5;
  avc::_AVC_BITSTREAM_ bs;
  avc::H264_InitBitstream(&bs, &one, 1);
  EXPECT_EQ(avc::H264_GetVLCN_x(&bs, 4), 0xAu);
  EXPECT_FALSE(avc::H264_Overrun(&bs));
  // Bits are taken from the high end, so 0xA5 gives 0xA and then 0x5. Using up the last bit
  // exactly is not yet an overrun.
  EXPECT_EQ(avc::H264_GetVLCN_x(&bs, 4), 0x5u);
  EXPECT_FALSE(avc::H264_Overrun(&bs));
  EXPECT_EQ(avc::H264_GetVLCN_x(&bs, 32), 0u);
  // A zero read past the end looks like a coded zero; only this check tells them apart.
  EXPECT_TRUE(avc::H264_Overrun(&bs));
}

TEST(H264Headers, SpsTable) {
  struct Case {
    const char* name;
    H264Sps sps;
    bool ok;
    uint32_t width, height, interlaced;
    float rate;
  };
  H264Sps base;
  H264Sps frame_num13 = base;
  // 12 is the largest value the standard allows, so 13 must be refused and 12 accepted.
  frame_num13.log2_max_frame_num_minus4 = 13;
  H264Sps frame_num12 = base;
  frame_num12.log2_max_frame_num_minus4 = 12;
  H264Sps poc3 = base;
  poc3.poc_type = 3;
  H264Sps poc1 = base;
  poc1.poc_type = 1;
  H264Sps poc2 = base;
  poc2.poc_type = 2;
  H264Sps no_timing = base;
  no_timing.vui = true;
  H264Sps ntsc = base;
  ntsc.vui = ntsc.timing = true;
  // The rate is time_scale / (2 * num_units_in_tick), here 60000 / 2002 or about 29.97.
  ntsc.num_units_in_tick = 1001;
  ntsc.time_scale = 60000;
  H264Sps zero_tick = ntsc;
  // A zero tick would divide by zero; the reader reports 25 instead. Without timing fields the
  // rate stays 0.
  zero_tick.num_units_in_tick = 0;
  H264Sps interlaced = base;
  // Map units then count for two macroblock rows: 30 * 16 * 2 = 960 lines.
  interlaced.frame_mbs_only = false;
  interlaced.height_units = 30;
  H264Sps high = ntsc;
  high.profile_idc = 100;
  // The scaling lists come before the size fields, so an error in stepping over them would show up
  // as a wrong width or height. Profile 244 has twelve lists instead of eight.
  high.scaling_lists = true;
  high.width_mbs = 120;
  high.height_units = 68;
  H264Sps high444 = high;
  high444.profile_idc = 244;
  const Case cases[] = {
      {"baseline", base, true, 64, 48, 0, 0.0f},
      {"log2_max_frame_num_minus4 13", frame_num13, false, 0, 0, 0, 0.0f},
      {"log2_max_frame_num_minus4 12", frame_num12, true, 64, 48, 0, 0.0f},
      {"pic_order_cnt_type 3", poc3, false, 0, 0, 0, 0.0f},
      {"pic_order_cnt_type 1", poc1, true, 64, 48, 0, 0.0f},
      {"pic_order_cnt_type 2", poc2, true, 64, 48, 0, 0.0f},
      {"VUI without timing", no_timing, true, 64, 48, 0, 0.0f},
      {"1001/60000", ntsc, true, 64, 48, 0, 60000.0f / 2002.0f},
      {"num_units_in_tick 0", zero_tick, true, 64, 48, 0, 25.0f},
      {"interlaced, 30 map units", interlaced, true, 64, 960, 1, 0.0f},
      {"high with scaling lists", high, true, 1920, 1088, 0, 60000.0f / 2002.0f},
      {"high 4:4:4 with twelve lists", high444, true, 1920, 1088, 0, 60000.0f / 2002.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    avc::_VIDEO_ES_INFO_ info;
    ASSERT_EQ(ReadSps(H264SpsNal(c.sps), &info), c.ok);
    // After a refusal the contents of info are not looked at.
    if (!c.ok) continue;
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.interlaced, c.interlaced);
    EXPECT_EQ(info.one, 1u);
    EXPECT_FLOAT_EQ(info.frame_rate, c.rate);
    EXPECT_EQ(info.log2_max_frame_num, c.sps.log2_max_frame_num_minus4 + 4);
    EXPECT_EQ(info.num_ref_frames, c.sps.num_ref_frames);
  }
}

TEST(H264Headers, CroppingAsCoded) {
  H264Sps s;
  s.crop = true;
  // Four different values, so that swapped sides would be noticed. They come back as coded, not
  // converted to pixels, and the width stays uncropped.
  s.crop_offsets[0] = 1;
  s.crop_offsets[1] = 2;
  s.crop_offsets[2] = 3;
  s.crop_offsets[3] = 4;
  avc::_VIDEO_ES_INFO_ info;
  ASSERT_TRUE(ReadSps(H264SpsNal(s), &info));
  EXPECT_EQ(info.frame_cropping_flag, 1u);
  EXPECT_EQ(info.crop_left, 1);
  EXPECT_EQ(info.crop_right, 2);
  EXPECT_EQ(info.crop_top, 3);
  EXPECT_EQ(info.crop_bottom, 4);
  EXPECT_EQ(info.width, 64u);
}

// x264 writes num_units_in_tick 1 as 00 00 00 01, which gets an
// emulation-prevention byte: read in place, 25 fps becomes 174763 fps.
TEST(H264Headers, SpsWithEscapedTimingReadsFromACopy) {
  H264Sps s;
  s.vui = s.timing = true;
  s.num_units_in_tick = 1;
  s.time_scale = 50;
  const Bytes nal = H264SpsNal(s);
  ASSERT_TRUE(HasEscape(nal));
  avc::_VIDEO_ES_INFO_ info;
  ASSERT_TRUE(ReadSps(nal, &info));
  EXPECT_FLOAT_EQ(info.frame_rate, 25.0f);
  // The copy leaves the caller's bytes as they were.
  const Bytes before = nal;
  ReadSps(nal, &info);
  EXPECT_EQ(nal, before);
}

TEST(H264Headers, EscapeRemoval) {
  // Each 3 after two zeros is removed and the zero count starts again, so in 0 0 3 3 only the
  // first 3 goes. The rest moves up in place and the count is returned; the caller has to shorten
  // the buffer, here from 12 to 9.
  Bytes d = {0, 0, 3, 1, 0, 0, 3, 0, 0, 3, 3, 7};
  EXPECT_EQ(avc::H264_ebsp_to_rbsp(d.data(), d.size()), 3u);
  d.resize(9);
  EXPECT_EQ(d, (Bytes{0, 0, 1, 0, 0, 0, 0, 3, 7}));
}

TEST(H264Headers, RecoveryPointSei) {
  // A user-data message, then a recovery point with recovery_frame_cnt 5.
  BitWriter w;
  // The first message has type 5 and size 3. The reader has to step over it by its size to reach
  // the message of type 6.
  w.Bits(5, 8);
  w.Bits(3, 8);
  w.Bits(0xAABBCC, 24);
  w.Bits(6, 8);
  w.Bits(1, 8);
  w.Ue(5);
  w.Bit(0);
  w.Bit(0);
  w.Bits(0, 2);
  w.Trailing();
  const Bytes nal = Nal({0x06}, w.bytes());
  avc::_VIDEO_SEI_INFO_ sei{};
  EXPECT_EQ(avc::seek_video_info_sei(nal.data(), nal.size(), &sei, 4), 1);
  EXPECT_EQ(sei.recovery, 5u);
  // A zero type byte ends the search.
  const Bytes buffering = Nal({0x06}, {0x00, 0x01, 0x80, 0x80});
  EXPECT_EQ(avc::seek_video_info_sei(buffering.data(), buffering.size(), &sei, 4), 0);
  // Three bytes are fewer than the start code length of 4, so there is nothing to read.
  EXPECT_EQ(avc::seek_video_info_sei(nal.data(), 3, &sei, 4), 0);
}

TEST(H264Headers, SliceHeaders) {
  const Bytes p = H264SliceNal(1, 7, 5, 3);
  EXPECT_EQ(avc::get_h264_slice_type(p.data(), p.size(), 3), 5u);
  EXPECT_EQ(avc::get_h264_slice_type(p.data(), p.size(), 5), 1u);
  const Bytes field = H264SliceNal(1, 0, 1, 4, 1, 6);
  avc::SPS_PARAM sps{0, 1, 6, 0};
  raw::_CURRENT_FRAME_INFO_ cur{};
  EXPECT_EQ(avc::parse_h264_slice_header(field.data(), field.size(), 4, &sps, &cur), 1u);
  EXPECT_EQ(sps.field_flag, 1u);
  EXPECT_EQ(cur.field_count, 1u);
  // The same slice bytes are read again with other SPS values. The field count turns from 1 to 3,
  // so the result depends on the SPS as well as on the slice.
  avc::SPS_PARAM progressive{0, 0, 6, 1};
  avc::parse_h264_slice_header(field.data(), field.size(), 4, &progressive, &cur);
  EXPECT_EQ(cur.field_count, 3u);
  EXPECT_EQ(avc::parse_h264_slice_header(field.data(), field.size(), 2, &sps, &cur), 1u);
}

TEST(H264Headers, FrameHeadClasses) {
  // The class comes from the byte behind a four-byte start code. 0x41 and 0x01 have the same unit
  // type but differ in the reference bits, giving 2 and 1. A three-byte code or a missing unit
  // byte gives 0.
  struct Case {
    Bytes d;
    int32_t want;
  } cases[] = {{{0, 0, 0, 1, 0x41}, 2}, {{0, 0, 0, 1, 0x01}, 1}, {{0, 0, 0, 1, 0x65}, 3},
               {{0, 0, 0, 1, 0x67}, 5}, {{0, 0, 0, 1, 0x09}, 6}, {{0, 0, 0, 1, 0x06}, 4},
               {{0, 0, 1, 0x65, 0}, 0}, {{0, 0, 0, 1}, 0}};
  for (const Case& c : cases) EXPECT_EQ(avc::check_frame_head_avc(c.d.data(), c.d.size()), c.want);
  const uint8_t d[] = {4, 5, 0, 1};
  // Here 2 is the index of the zero byte. In the next call no zero lies within the size, and 2 is
  // the size itself.
  EXPECT_EQ(avc::startcode_find_candidate(d, 4), 2u);
  EXPECT_EQ(avc::startcode_find_candidate(d, 2), 2u);
}

TEST(H265Headers, SpsSizeWithSubLayersAndWindow) {
  // The window offsets count chroma units of two pixels, so 1, 2, 3 and 4 are expected back as 2,
  // 4, 6 and 8. Width and height are still the full coded size.
  const uint32_t offsets[4] = {1, 2, 3, 4};
  // Sub-layer data comes before the picture size and grows with the count, so each value moves the
  // size fields to another place. 6 is the largest count.
  for (uint32_t sub_layers : {0u, 2u, 6u}) {
    const Bytes nal = H265SpsNal(1920, 1080, sub_layers, true, offsets);
    int32_t w = 0;
    int32_t h = 0;
    raw::_HEVC_CROP_INFO_ crop{};
    ASSERT_EQ(raw::OPENHEVC_GetPicSizeFromSPS(nal.data() + 4, nal.size() - 4, &w, &h, &crop), 0)
        << sub_layers;
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    EXPECT_EQ(crop.conformance_window_flag, 1u);
    EXPECT_EQ(crop.left, 2);
    EXPECT_EQ(crop.right, 4);
    EXPECT_EQ(crop.top, 6);
    EXPECT_EQ(crop.bottom, 8);
  }
  int32_t w = 0;
  int32_t h = 0;
  EXPECT_EQ(raw::OPENHEVC_GetPicSizeFromSPS(nullptr, 10, &w, &h), -1);
  const Bytes nal = H265SpsNal(352, 288);
  EXPECT_EQ(raw::OPENHEVC_GetPicSizeFromSPS(nal.data() + 4, 12, &w, &h), -1);  // cut short
}

TEST(H265Headers, SliceTypes) {
  // The result is the slice type: 0 for B, 1 for P, 2 for I. A slice that is not the first of its
  // picture, a type of 3 and unit type 35, which is no slice, all give -2; a null pointer gives
  // -1.
  struct Case {
    Bytes nal;
    int32_t want;
  } cases[] = {{H265SliceNal(19, true, 2), 2},    {H265SliceNal(1, true, 0), 0},
               {H265SliceNal(1, true, 1), 1},     {H265SliceNal(1, false, 1), -2},
               {H265SliceNal(1, true, 2, 1), -2}, {H265SliceNal(21, true, 2), 2},
               {H265SliceNal(1, true, 3), -2},    {H265SliceNal(35, true, 2), -2}};
  for (const Case& c : cases) {
    EXPECT_EQ(raw::OPENHEVC_GetFrameTypeFromSlice(c.nal.data() + 4, c.nal.size() - 4), c.want);
  }
  EXPECT_EQ(raw::OPENHEVC_GetFrameTypeFromSlice(nullptr, 4), -1);
}

TEST(H265Headers, TilesFlag) {
  for (bool tiles : {false, true}) {
    for (bool qp : {false, true}) {
      const Bytes nal = H265PpsNal(tiles, qp);
      // Starts at -1 so that a reader returning success without writing the flag would fail.
      int32_t flag = -1;
      ASSERT_EQ(raw::OPENHEVC_GetTitleFromPPS(nal.data() + 4, nal.size() - 4, &flag), 0);
      EXPECT_EQ(flag, tiles ? 1 : 0);
    }
  }
}

TEST(H265Headers, ReadersLeaveEscapedUnitsAlone) {
  // Zero-heavy fields give 00 00 03 sequences in every unit.
  const Bytes sps = H265SpsNal(0, 0);
  const Bytes slice = H265SliceNal(1, true, 0, 0, 0);
  const Bytes pps = H265PpsNal(false, false);
  // Every unit goes through all three readers, including those meant for other unit types. The
  // results are ignored; only the unchanged bytes count.
  for (const Bytes* nal : {&sps, &slice, &pps}) {
    const Bytes before = *nal;
    int32_t a = 0;
    int32_t b = 0;
    raw::OPENHEVC_GetPicSizeFromSPS(nal->data() + 4, nal->size() - 4, &a, &b);
    raw::OPENHEVC_GetFrameTypeFromSlice(nal->data() + 4, nal->size() - 4);
    raw::OPENHEVC_GetTitleFromPPS(nal->data() + 4, nal->size() - 4, &a);
    EXPECT_EQ(*nal, before);
  }
  EXPECT_TRUE(HasEscape(sps));
}

TEST(H265Headers, EscapesGoBackIn) {
  const Bytes escaped = {0x42, 0, 0, 3, 1, 0, 0, 3, 0, 7, 0, 0, 3, 3};
  Bytes d = escaped;
  const uint32_t removed = avc::H264_ebsp_to_rbsp(d.data(), d.size());
  EXPECT_EQ(removed, 3u);
  // The content is now 11 bytes and the 3 freed bytes behind it are the room for the escapes. The
  // last argument limits how many may be put in, so the buffer must have at least that much space
  // behind the content.
  EXPECT_EQ(raw::OPENHEVC_rbsp_to_ebsp(d.data(), d.size() - removed, removed), 3);
  EXPECT_EQ(d, escaped);
  // The six bytes need two escapes but only one is allowed: a 3 goes in before the 1, the rest
  // moves back by one, and 0 0 2 stays without an escape. The last 9 is not touched.
  Bytes limited = {0, 0, 1, 0, 0, 2, 9, 9};
  EXPECT_EQ(raw::OPENHEVC_rbsp_to_ebsp(limited.data(), 6, 1), 1);
  EXPECT_EQ(limited, (Bytes{0, 0, 3, 1, 0, 0, 2, 9}));
}

}  // namespace
