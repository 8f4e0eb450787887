/*
 * Feeds short synthetic streams to three video probes and checks what they report. The general and
 * fast probes fill a VIDEO_CODEC_INFO, the intra probe a VIDEO_INTRA_CODEC_INFO; each takes a
 * codec number, a pointer and a size and returns 0 or an error code. Codec 0x100 is H.264, 5
 * H.265, 3 MPEG-4, 2 MPEG-2, 6 SVAC and 4 JPEG; frame types 0x1001, 0x1003 and 0x1008 are I, P and
 * B. Records start zeroed or with a marker value, which shows whether a probe wrote a field, and a
 * reused record can still hold what earlier calls left.
 */
#include <gtest/gtest.h>

#include "stream_builder.h"
#include "video_codec_info.h"

namespace {

namespace raw = _RAW_DATA_DEMUX_NAMESPACE_;
using namespace qv::demux::testing;
using raw::VIDEO_CODEC_INFO;
using raw::VIDEO_INTRA_CODEC_INFO;

// Expected for a null pointer or too little data, and also for an MPEG-4 picture size that is too
// small. The cast keeps comparisons signed.
constexpr int32_t kArgument = static_cast<int32_t>(0x80000008);
// Expected for an unknown codec number, a refused picture type or data in which a needed picture
// is not found.
constexpr int32_t kUnsupported = static_cast<int32_t>(0x80000004);

// 80 x 45 macroblocks give 1280x720, and 50 / (2 * 1) gives 25 frames a second, since H.264 counts
// two ticks per frame.
H264Sps Sps720() {
  H264Sps s;
  s.profile_idc = 100;
  s.width_mbs = 80;
  s.height_units = 45;
  s.vui = s.timing = true;
  s.num_units_in_tick = 1;
  s.time_scale = 50;
  s.num_ref_frames = 3;
  return s;
}

// The type sits from bit 2 up: type 7 gives 0x5C, type 1 gives 0x44. Unlike Nal, the payload goes
// in without escaping.
Bytes SvacUnit(uint32_t type, const Bytes& payload) {
  Bytes out = {0, 0, 0, 1, static_cast<uint8_t>(0x40 | (type << 2))};
  Append(&out, payload);
  return out;
}

// Sizes are written in units of 16 less one: 21 gives (21 + 1) * 16 = 352. The rate is 30000 /
// 1000 = 30, without the halving of H.264.
Bytes SvacSequence(bool hrd, bool timing = true) {
  BitWriter w;
  w.Bits(0xABCD, 16);
  w.Ue(3);
  w.Bits(0, 2);
  w.Ue(0);   // luma bit depth 8
  w.Ue(1);   // chroma bit depth 9: both are read past
  w.Ue(21);  // width 352
  w.Ue(17);  // height 288
  w.Bit(0);  // interlaced
  w.Bit(1);
  w.Bit(0);
  w.Bit(1);  // timing follows
  w.Bit(timing);
  if (timing) {
    w.Bits(1000, 32);
    w.Bits(30000, 32);
    w.Bit(1);
  }
  // Only the flag is written, with no HRD fields behind it; the set flag alone makes the probe
  // leave the size out.
  w.Bit(hrd);
  w.Ue(2);
  w.Trailing();
  return SvacUnit(7, w.bytes());
}

Bytes SvacSlice(uint32_t type, uint32_t slice_type) {
  BitWriter w;
  w.Ue(0);
  w.Bits(0x5A, 8);
  w.Ue(1);
  w.Ue(slice_type);
  w.Trailing();
  Bytes p = w.bytes();
  for (int i = 0; i < 10; ++i) p.push_back(0x77);
  return SvacUnit(type, p);
}

TEST(VideoProbe, CommonRefusals) {
  const uint8_t d[8] = {0, 0, 0, 1, 0x67, 0, 0, 0};
  VIDEO_CODEC_INFO info{};
  VIDEO_INTRA_CODEC_INFO intra{};
  EXPECT_EQ(raw::GetVideoCodecInfo(0x100, nullptr, 8, &info), kArgument);
  EXPECT_EQ(raw::GetVideoCodecInfo(0x100, d, 0, &info), kArgument);
  EXPECT_EQ(raw::GetVideoCodecInfoIntra(0x100, d, 8, nullptr), kArgument);
  // Four bytes are too few for H.264 and H.265; at five the H.264 answer changes to kUnsupported,
  // as H264SliceTypes shows.
  for (uint32_t codec : {5u, 0x100u}) {
    EXPECT_EQ(raw::GetVideoCodecInfo(codec, d, 4, &info), kArgument);
    EXPECT_EQ(raw::GetVideoCodecInfoFast(codec, d, 4, &info), kArgument);
    EXPECT_EQ(raw::GetVideoCodecInfoIntra(codec, d, 4, &intra), kArgument);
  }
  for (uint32_t codec : {0u, 7u, 0x101u}) {
    EXPECT_EQ(raw::GetVideoCodecInfo(codec, d, 8, &info), kUnsupported);
    EXPECT_EQ(raw::GetVideoCodecInfoIntra(codec, d, 8, &intra), kUnsupported);
  }
}

TEST(VideoProbe, H264SpsAndIdr) {
  const Bytes frame = Cat({H264Aud(), H264SpsNal(Sps720()), H264PpsNal(), H264SliceNal(5, 0, 7)});
  VIDEO_CODEC_INFO info{};
  ASSERT_EQ(raw::GetVideoCodecInfo(0x100, frame.data(), frame.size(), &info), 0);
  EXPECT_EQ(info.width, 1280);
  EXPECT_EQ(info.height, 720);
  EXPECT_EQ(info.frame_type, 0x1001);
  EXPECT_EQ(info.interlaced, 0);
  EXPECT_EQ(info.ref_frames, 3u);
  EXPECT_FLOAT_EQ(info.frame_rate, 25.0f);
  // The fast probe stops at the SPS.
  const Bytes sps_only = Cat({H264SpsNal(Sps720()), H264PpsNal()});
  VIDEO_CODEC_INFO fast{};
  ASSERT_EQ(raw::GetVideoCodecInfoFast(0x100, sps_only.data(), sps_only.size(), &fast), 0);
  EXPECT_EQ(fast.width, 1280);
  EXPECT_EQ(fast.frame_type, 0x1001);
  VIDEO_CODEC_INFO general{};
  EXPECT_EQ(raw::GetVideoCodecInfo(0x100, sps_only.data(), sps_only.size(), &general),
            kUnsupported);
  EXPECT_EQ(general.width, 1280);  // partly filled before the refusal
  // A P slice alone: its type, the size untouched.
  const Bytes p = H264SliceNal(1, 0, 5);
  VIDEO_CODEC_INFO pinfo{};
  // A marker value: it must survive, as a slice tells nothing about the size.
  pinfo.width = 99;
  ASSERT_EQ(raw::GetVideoCodecInfo(0x100, p.data(), p.size(), &pinfo), 0);
  EXPECT_EQ(pinfo.frame_type, 0x1003);
  EXPECT_EQ(pinfo.width, 99);
  ASSERT_EQ(raw::GetVideoCodecInfoFast(0x100, p.data(), p.size(), &pinfo), 0);
  EXPECT_EQ(pinfo.frame_type, 0x1003);
}

TEST(VideoProbe, H264SliceTypes) {
  // Types 3 and 4, SP and SI, are refused, and so is 9, the repeat of 4. A refusal leaves
  // frame_type at 0.
  const struct {
    uint32_t slice_type;
    int32_t result;
    uint16_t type;
  } cases[] = {{0, 0, 0x1003},       {5, 0, 0x1003},       {1, 0, 0x1008},
               {6, 0, 0x1008},       {2, 0, 0x1001},       {7, 0, 0x1001},
               {3, kUnsupported, 0}, {4, kUnsupported, 0}, {9, kUnsupported, 0}};
  for (const auto& c : cases) {
    const Bytes s = H264SliceNal(1, 0, c.slice_type);
    VIDEO_CODEC_INFO info{};
    EXPECT_EQ(raw::GetVideoCodecInfo(0x100, s.data(), s.size(), &info), c.result);
    EXPECT_EQ(info.frame_type, c.type) << c.slice_type;
  }
  // Nothing behind the start code, or nothing behind the NAL header.
  VIDEO_CODEC_INFO info{};
  // Six bytes pass the size check, so the refusal comes from the missing start code.
  const Bytes none = {0x65, 0x88, 0x84, 0x00, 0x10, 0x20};
  EXPECT_EQ(raw::GetVideoCodecInfo(0x100, none.data(), none.size(), &info), kUnsupported);
  const Bytes header_only = {0, 0, 0, 1, 0x41};
  EXPECT_EQ(raw::GetVideoCodecInfo(0x100, header_only.data(), header_only.size(), &info),
            kUnsupported);
  // A skipped P picture as x264 writes it: five bytes behind the start code.
  const Bytes skipped = {0, 0, 0, 1, 0x41, 0x9A, 0x21, 0x6C, 0x47};
  // 0x9A is 1 00110 10 in bits: first_mb 0, then 6 - 1 = 5, a P slice. One byte behind the NAL
  // header is enough to find the type.
  ASSERT_EQ(raw::GetVideoCodecInfo(0x100, skipped.data(), skipped.size(), &info), 0);
  EXPECT_EQ(info.frame_type, 0x1003);
  // Cleared, or the type left by the general probe would pass for the fast one's.
  info = {};
  ASSERT_EQ(raw::GetVideoCodecInfoFast(0x100, skipped.data(), skipped.size(), &info), 0);
  EXPECT_EQ(info.frame_type, 0x1003);
}

TEST(VideoProbe, H264IntraRecord) {
  H264Sps s = Sps720();
  s.crop = true;
  // Reported as crop_bottom 4, unscaled, while height stays at the uncropped 720.
  s.crop_offsets[3] = 4;
  // A recovery point message, type 6, whose count of 3 must come back as intra.recovery.
  BitWriter sei;
  sei.Bits(6, 8);
  sei.Bits(1, 8);
  sei.Ue(3);
  sei.Bits(0, 4);
  sei.Trailing();
  const Bytes sps = H264SpsNal(s);
  const Bytes pps = H264PpsNal();
  // The picture has 80 * 45 = 3600 macroblocks, so slices starting at 0, 1800 and 3000 all fit in
  // one picture, which makes multi_slice 1.
  const Bytes frame = Cat({H264Aud(), sps, pps, Nal({0x06}, sei.bytes()), H264SliceNal(5, 0, 7),
                           H264SliceNal(5, 1800, 7), H264SliceNal(5, 3000, 7)});
  VIDEO_INTRA_CODEC_INFO intra{};
  ASSERT_EQ(raw::GetVideoCodecInfoIntra(0x100, frame.data(), frame.size(), &intra), 0);
  EXPECT_EQ(intra.width, 1280);
  EXPECT_EQ(intra.height, 720);
  EXPECT_EQ(intra.frame_type, 0x1001);
  EXPECT_EQ(intra.multi_slice, 1);
  EXPECT_EQ(intra.field_picture, 0);
  EXPECT_EQ(intra.ref_frames, 3);
  EXPECT_EQ(intra.recovery, 3);
  EXPECT_EQ(intra.crop_present, 1);
  EXPECT_EQ(intra.crop_bottom, 4);
  EXPECT_EQ(intra.log2_max_frame_num, 4u);
  // Start codes count towards the length; the access unit delimiter and the SEI do not.
  EXPECT_EQ(intra.param_set_length, sps.size() + pps.size());
  EXPECT_FLOAT_EQ(intra.frame_rate, 25.0f);

  // A field picture of an interlaced sequence.
  H264Sps field_sps = Sps720();
  field_sps.frame_mbs_only = false;
  field_sps.height_units = 23;
  // The last argument writes the field flag behind the 4-bit frame number; the SPS must allow
  // fields, or a reader would not look for it.
  const Bytes field = Cat({H264SpsNal(field_sps), pps, H264SliceNal(1, 0, 5, 4, 1)});
  VIDEO_INTRA_CODEC_INFO f{};
  ASSERT_EQ(raw::GetVideoCodecInfoIntra(0x100, field.data(), field.size(), &f), 0);
  EXPECT_EQ(f.field_picture, 1);
  EXPECT_EQ(f.height, 736);
  EXPECT_EQ(f.frame_type, 0x1003);
  // No slice; an unreadable SPS.
  const Bytes no_slice = Cat({sps, pps});
  VIDEO_INTRA_CODEC_INFO n{};
  EXPECT_EQ(raw::GetVideoCodecInfoIntra(0x100, no_slice.data(), no_slice.size(), &n), kUnsupported);
  H264Sps bad = Sps720();
  // H.264 defines types 0 to 2 only, so the SPS cannot be read, which has its own code,
  // 0x80000002.
  bad.poc_type = 3;
  const Bytes bad_frame = Cat({H264SpsNal(bad), pps, H264SliceNal(5, 0, 7)});
  EXPECT_EQ(raw::GetVideoCodecInfoIntra(0x100, bad_frame.data(), bad_frame.size(), &n),
            static_cast<int32_t>(0x80000002));
}

TEST(VideoProbe, H265Probes) {
  // The fourth value is the bottom offset: 4 units of two rows are the 8 checked below, and the
  // reported height stays at the uncropped 1088.
  const uint32_t offsets[4] = {0, 0, 0, 4};
  const Bytes vps = H265VpsNal();
  const Bytes sps = H265SpsNal(1920, 1088, 0, true, offsets);
  const Bytes pps = H265PpsNal(true);
  const Bytes frame = Cat({vps, sps, pps, H265SliceNal(19, true, 2)});
  VIDEO_INTRA_CODEC_INFO intra{};
  ASSERT_EQ(raw::GetVideoCodecInfoIntra(5, frame.data(), frame.size(), &intra), 0);
  EXPECT_EQ(intra.width, 1920);
  EXPECT_EQ(intra.height, 1088);
  EXPECT_EQ(intra.tiles, 1);
  EXPECT_EQ(intra.frame_type, 0x1001);
  EXPECT_EQ(intra.param_set_length, vps.size() + sps.size() + pps.size());
  EXPECT_EQ(intra.crop_present, 1);
  EXPECT_EQ(intra.crop_bottom, 8);
  EXPECT_EQ(intra.multi_slice, 0);
  // A second slice segment sets multi-slice.
  const Bytes two = Cat({frame, H265SliceNal(19, false, 2)});
  VIDEO_INTRA_CODEC_INFO two_info{};
  ASSERT_EQ(raw::GetVideoCodecInfoIntra(5, two.data(), two.size(), &two_info), 0);
  EXPECT_EQ(two_info.multi_slice, 1);

  VIDEO_CODEC_INFO info{};
  ASSERT_EQ(raw::GetVideoCodecInfo(5, frame.data(), frame.size(), &info), 0);
  EXPECT_EQ(info.width, 1920);
  EXPECT_EQ(info.frame_type, 0x1001);
  VIDEO_CODEC_INFO fast{};
  ASSERT_EQ(raw::GetVideoCodecInfoFast(5, frame.data(), frame.size(), &fast), 0);
  EXPECT_EQ(fast.width, 1920);
  EXPECT_EQ(fast.frame_type, 0x1001);
  const Bytes b = H265SliceNal(1, true, 0);
  VIDEO_CODEC_INFO binfo{};
  ASSERT_EQ(raw::GetVideoCodecInfo(5, b.data(), b.size(), &binfo), 0);
  EXPECT_EQ(binfo.frame_type, 0x1008);
  const Bytes not_first = H265SliceNal(1, false, 0);
  EXPECT_EQ(raw::GetVideoCodecInfo(5, not_first.data(), not_first.size(), &binfo), kUnsupported);
  // Parameter sets without a slice: nothing more to find is not a failure.
  const Bytes params = Cat({vps, sps, pps});
  // H.264 data without a slice gets kUnsupported from this probe instead.
  EXPECT_EQ(raw::GetVideoCodecInfo(5, params.data(), params.size(), &binfo), 0);
}

TEST(VideoProbe, Mpeg4VolFrameRates) {
  // 30000 / 1001 is about 29.97, yet the probe must report a whole 30. The resolutions also vary
  // the width of the increment field: 5, 15 and 1 bits.
  const struct {
    uint32_t resolution, increment;
    float rate;
  } cases[] = {{25, 1, 25.0f}, {30000, 1001, 30.0f}, {1, 1, 1.0f}};
  for (const auto& c : cases) {
    const Bytes frame =
        Cat({{0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5}, Mpeg4Vol(c.resolution, c.increment), Mpeg4Vop(1)});
    VIDEO_CODEC_INFO info{};
    ASSERT_EQ(raw::GetVideoCodecInfo(3, frame.data(), frame.size(), &info), 0);
    EXPECT_EQ(info.width, 352);
    EXPECT_EQ(info.height, 288);
    EXPECT_FLOAT_EQ(info.frame_rate, c.rate) << c.resolution;
    EXPECT_EQ(info.frame_type, 0x1003);
  }
  // Fast: a VOL alone reports I; a sprite VOP is refused; a VOL too small fails.
  const Bytes vol = Mpeg4Vol(25, 1);
  VIDEO_CODEC_INFO fast{};
  // The call fails for want of a VOP, but the type has been set by then.
  EXPECT_EQ(raw::GetVideoCodecInfoFast(3, vol.data(), vol.size(), &fast), kUnsupported);
  EXPECT_EQ(fast.frame_type, 0x1001);
  const Bytes sprite = Mpeg4Vop(3);
  EXPECT_EQ(raw::GetVideoCodecInfo(3, sprite.data(), sprite.size(), &fast), kUnsupported);
  const Bytes small = Mpeg4Vol(25, 1, 16, 16);
  EXPECT_EQ(raw::GetVideoCodecInfo(3, small.data(), small.size(), &fast), kArgument);
  const Bytes b = Mpeg4Vop(2);
  EXPECT_EQ(raw::GetVideoCodecInfo(3, b.data(), b.size(), &fast), 0);
  EXPECT_EQ(fast.frame_type, 0x1008);
  EXPECT_EQ(raw::GetVideoCodecInfo(3, b.data(), 3, &fast), kArgument);
}

TEST(VideoProbe, Mpeg2) {
  // Width and height are 12 bits each: 2C 01 20 splits into 0x2C0 = 704 and 0x120 = 288.
  const Bytes seq = {0, 0, 1, 0xB3, 0x2C, 0x01, 0x20, 0x13, 0xFF, 0xFF, 0xE0, 0x18};
  const Bytes frame = Cat({seq,
                           {0, 0, 1, 0xB8, 0, 8, 0, 0},
                           {0, 0, 1, 0, 0, 0x0F, 0xFF, 0xF8},
                           {0, 0, 1, 1, 0x12, 0x34}});
  VIDEO_CODEC_INFO info{};
  ASSERT_EQ(raw::GetVideoCodecInfo(2, frame.data(), frame.size(), &info), 0);
  EXPECT_EQ(info.frame_type, 0x1001);
  EXPECT_EQ(info.width, 704);
  EXPECT_EQ(info.height, 288);
  // The picture type is bits 5 to 3 of byte5: 0x10 gives 2 for P, 0x18 gives 3 for B. The values 0
  // and 4 (from 0x20) are refused.
  const struct {
    uint8_t byte5;
    int32_t result;
    uint16_t type;
  } cases[] = {
      {0x10, 0, 0x1003}, {0x18, 0, 0x1008}, {0x00, kUnsupported, 0}, {0x20, kUnsupported, 0}};
  for (const auto& c : cases) {
    const Bytes pic = {0, 0, 1, 0, 0x00, c.byte5, 0xFF, 0xF8};
    VIDEO_CODEC_INFO p{};
    EXPECT_EQ(raw::GetVideoCodecInfo(2, pic.data(), pic.size(), &p), c.result);
    EXPECT_EQ(p.frame_type, c.type);
    EXPECT_EQ(p.width, 0);
  }
  // An I picture without a sequence header in front keeps the size untouched.
  const Bytes bare = {0, 0, 1, 0, 0x00, 0x08, 0xFF, 0xF8};
  VIDEO_CODEC_INFO p{};
  ASSERT_EQ(raw::GetVideoCodecInfo(2, bare.data(), bare.size(), &p), 0);
  EXPECT_EQ(p.width, 0);
}

TEST(VideoProbe, Svac) {
  const Bytes frame = Cat({SvacSequence(false), SvacSlice(1, 1)});
  VIDEO_CODEC_INFO info{};
  ASSERT_EQ(raw::GetVideoCodecInfo(6, frame.data(), frame.size(), &info), 0);
  EXPECT_EQ(info.width, 352);
  EXPECT_EQ(info.height, 288);
  EXPECT_EQ(info.interlaced, 1);
  EXPECT_FLOAT_EQ(info.frame_rate, 30.0f);
  EXPECT_EQ(info.frame_type, 0x1008);
  const struct {
    uint32_t unit, slice_type;
    uint16_t type;
  } cases[] = {{1, 0, 0x1003}, {1, 3, 0x1003}, {1, 4, 0x1008}, {1, 5, 0x1001},
               {1, 9, 0x1008}, {2, 0, 0x1001}, {3, 0, 0x1001}, {4, 0, 0x1001}};
  for (const auto& c : cases) {
    const Bytes s = SvacSlice(c.unit, c.slice_type);
    VIDEO_CODEC_INFO i{};
    ASSERT_EQ(raw::GetVideoCodecInfo(6, s.data(), s.size(), &i), 0);
    EXPECT_EQ(i.frame_type, c.type) << c.unit << " " << c.slice_type;
  }
  // HRD parameters: the type is still found, the size is not.
  const Bytes hrd = Cat({SvacSequence(true), SvacSlice(2, 0)});
  VIDEO_CODEC_INFO h{};
  // The probe prints a message on meeting the HRD flag; capture must start before the call and end
  // before the comparison, which wants the exact text.
  testing::internal::CaptureStdout();
  ASSERT_EQ(raw::GetVideoCodecInfo(6, hrd.data(), hrd.size(), &h), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unsupported hrd_parameters_present_flag.\n");
  EXPECT_EQ(h.frame_type, 0x1001);
  EXPECT_EQ(h.width, 0);
  // No start code at the front; no picture unit.
  const Bytes bad = {1, 0, 0, 1, 0x44, 0};
  EXPECT_EQ(raw::GetVideoCodecInfo(6, bad.data(), bad.size(), &h), kArgument);
  const Bytes seq_only = SvacSequence(false);
  EXPECT_EQ(raw::GetVideoCodecInfo(6, seq_only.data(), seq_only.size(), &h), kUnsupported);
}

TEST(VideoProbe, JpegAndLegacy) {
  // An APP0 segment of length 4 has to be stepped over first. The frame header behind it holds
  // height 48 before width 64.
  const Bytes baseline = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4,  1, 2, 0xFF, 0xC0, 0,
                          11,   8,    0,    48,   0, 64, 1, 1, 0x11, 0};
  VIDEO_CODEC_INFO info{};
  ASSERT_EQ(raw::GetVideoCodecInfo(4, baseline.data(), baseline.size(), &info), 0);
  EXPECT_EQ(info.width, 64);
  EXPECT_EQ(info.height, 48);
  EXPECT_EQ(info.frame_type, 0x1001);
  Bytes lossless = baseline;
  // Index 9 is the second byte of the frame marker; 0xC3 turns the baseline frame into a lossless
  // one.
  lossless[9] = 0xC3;
  EXPECT_EQ(raw::GetVideoCodecInfo(4, lossless.data(), lossless.size(), &info), kUnsupported);
  // A frame header that does not fit.
  EXPECT_EQ(raw::GetVideoCodecInfo(4, baseline.data(), 15, &info), kUnsupported);

  const struct {
    uint16_t word;
    int32_t result;
    uint16_t type;
  } cases[] = {
      {0x1003, 0, 0x1001}, {0x1004, 0, 0x1003}, {0x1005, 0, 0x1008}, {0x1001, kUnsupported, 0}};
  for (const auto& c : cases) {
    uint8_t d[4];
    // Copied in the machine's byte order, so the probe is expected to read it that way too.
    memcpy(d, &c.word, 2);
    VIDEO_CODEC_INFO l{};
    EXPECT_EQ(raw::GetVideoCodecInfo(1, d, 4, &l), c.result);
    EXPECT_EQ(l.frame_type, c.type);
    VIDEO_INTRA_CODEC_INFO li{};
    // A successful call must overwrite the 5 with 0, as the check below shows.
    li.width = 5;
    EXPECT_EQ(raw::GetVideoCodecInfoIntra(1, d, 4, &li), c.result);
    if (c.result == 0) {
      EXPECT_EQ(li.width, 0);
    }
  }
  const uint8_t one = 3;
  EXPECT_EQ(raw::GetVideoCodecInfo(1, &one, 1, &info), kArgument);
}

// Every probe on every prefix of real-looking frames: ASan and UBSan judge
// that nothing is read past the given bytes.
TEST(VideoProbe, EveryPrefixStaysInside) {
  const uint32_t offsets[4] = {1, 1, 1, 1};
  const std::pair<uint32_t, Bytes> frames[] = {
      {0x100, Cat({H264Aud(), H264SpsNal(Sps720()), H264PpsNal(), H264SliceNal(5, 0, 7)})},
      {5, Cat({H265VpsNal(), H265SpsNal(640, 360, 2, true, offsets), H265PpsNal(true),
               H265SliceNal(19, true, 2)})},
      {3, Cat({Mpeg4Vol(30000, 1001), Mpeg4Vop(0)})},
      {6, Cat({SvacSequence(false), SvacSlice(1, 0)})},
      {2, Bytes{0, 0, 1, 0xB3, 0x2C, 0x01, 0x20, 0x13, 0, 0, 1, 0, 0, 0x0F, 0xFF}},
      {4, Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0, 48, 0, 64, 1, 1, 0x11, 0}}};
  for (const auto& [codec, frame] : frames) {
    for (size_t n = 1; n <= frame.size(); ++n) {
      // A heap copy of exactly n bytes, so that ASan sees any overread.
      std::vector<uint8_t> cut(frame.begin(), frame.begin() + n);
      VIDEO_CODEC_INFO info{};
      VIDEO_INTRA_CODEC_INFO intra{};
      // The results are ignored, as a cut may rightly succeed or fail; only a sanitizer report or
      // a crash fails this test.
      raw::GetVideoCodecInfo(codec, cut.data(), n, &info);
      raw::GetVideoCodecInfoFast(codec, cut.data(), n, &info);
      raw::GetVideoCodecInfoIntra(codec, cut.data(), n, &intra);
    }
  }
}

}  // namespace
