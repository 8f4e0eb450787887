/*
 * Checks the private descriptor writers against their readers: helpers build descriptors with the
 * PSDSC_fill functions, tests join or alter them, and the MPEG-2 and RTP readers parse them into
 * DSC_SYSTEM_INFO and DSC_STREAM_INFO. Readers are called singly, on one descriptor, or through an
 * area walk that returns how many bytes it took. Order inside an area matters, because the company
 * mark decides how a later video descriptor is treated.
 */
#include "private_descriptors.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The fields all have different values, so two swapped fields would show in the round trip.
constexpr PSDSC_TIME kTime = {2024, 11, 20, 13, 47, 59, 999};

Bytes Basic(uint32_t version = 0x0102, uint32_t system_type = 0x84,
            uint32_t mark = PSDSC_COMPANY_MARK) {
  Bytes b(16);
  EXPECT_EQ(PSDSC_fill_basic_descriptor(b.data(), &kTime, 1, mark, system_type, version), 16u);
  return b;
}

Bytes Device() {
  Bytes b(20);
  const uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(PSDSC_fill_device_descriptor(b.data(), id), 20u);
  return b;
}

PSMUX_VIDEO_INFO VideoInfo() {
  PSMUX_VIDEO_INFO v{};
  v.producer_code = 0x4D58;
  v.year = 2023;
  v.month = 12;
  v.day = 31;
  v.width = 1920;
  v.height = 1080;
  v.attr_a = 1;
  v.attr_b = 2;
  v.attr_c = 0;
  v.attr_d = 1;
  v.attr_e = 2;
  v.attr_k = 1;
  v.frame_interval = 3600;
  v.attr_f = 5;
  v.attr_i = 1;
  v.attr_j = 1;
  v.clip_x = 8;
  v.clip_y = 6;
  v.clip_width = 1904;
  v.clip_height = 1072;
  return v;
}

Bytes Video(const PSMUX_VIDEO_INFO& v) {
  Bytes b(16);
  EXPECT_EQ(PSDSC_fill_video_descriptor(b.data(), &v), 16u);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PrivateDescriptors, BasicDescriptorRoundTrip) {
  const Bytes b = Basic();
  EXPECT_EQ(b[0], 0x40);
  // The length byte leaves out the tag and itself: 16 - 2 = 14.
  EXPECT_EQ(b[1], 14);
  EXPECT_EQ(b[2], 'Z');
  EXPECT_EQ(b[3], 'Q');
  EXPECT_EQ(b[6], 24);  // year - 2000
  EXPECT_EQ(b[11] & 7, 1);
  EXPECT_EQ(b[13], 0xFF);
  DSC_SYSTEM_INFO s{};
  EXPECT_EQ(mpeg2_parse_descriptor_area(b.data(), 16, &s, nullptr, nullptr), 16u);
  // Bytes 2 and 3 read high byte first: 'Z' is 0x5A and 'Q' is 0x51.
  EXPECT_EQ(s.company_mark, 0x5A51);
  EXPECT_EQ(s.version, 0x0102);
  EXPECT_EQ(s.valid_flags, 1);
  EXPECT_EQ(s.system_type, 0x84);
  EXPECT_EQ(s.system_type_84, 1);
  EXPECT_EQ(s.time_zone, -(15 * 60 + 7 * 15));
  const int32_t got[7] = {s.year, s.month, s.day, s.hour, s.minute, s.second, s.millisecond};
  const int32_t want[7] = {2024, 11, 20, 13, 47, 59, 999};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(got[i], want[i]) << i;
}

TEST(PrivateDescriptors, SystemType84FollowsTheVersion) {
  // The result has three states: at version 0x0102 it is 1 for type 0x84 and 0 for 0x80, while the
  // two lower versions give -1 even for 0x84.
  struct Case {
    uint32_t version, system_type;
    int32_t want;
  } cases[] = {{0x0102, 0x84, 1}, {0x0102, 0x80, 0}, {0x0101, 0x84, -1}, {0x0100, 0x84, -1}};
  for (const Case& c : cases) {
    DSC_SYSTEM_INFO s{};
    const Bytes b = Basic(c.version, c.system_type);
    mpeg2_parse_descriptor_area(b.data(), 16, &s, nullptr, nullptr);
    EXPECT_EQ(s.system_type_84, c.want) << std::hex << c.version << " " << c.system_type;
  }
}

TEST(PrivateDescriptors, ShortBasicDescriptorIsSkippedWhole) {
  Bytes b = Basic();
  // The buffer shrinks along with the length byte, 2 + 13 = 15, so the descriptor is too short but
  // does not run past its end.
  b[1] = 13;
  b.resize(15);
  DSC_SYSTEM_INFO s{};
  // A preset year, to show that the reader leaves the field alone.
  s.year = 1999;
  EXPECT_EQ(mpeg2_parse_vek_basic_descriptor(b.data(), 15, &s, nullptr, nullptr), 15);
  EXPECT_EQ(s.year, 1999);
  EXPECT_EQ(s.valid_flags, 0);
  EXPECT_EQ(s.version, 0);
  // The RTP reader keeps the version and the bytes 2-3.
  DSC_SYSTEM_INFO r{};
  EXPECT_EQ(rtp_parse_vek_basic_descriptor(b.data(), 15, &r, nullptr, nullptr), 15);
  EXPECT_EQ(r.version, 0x0102);
  EXPECT_EQ(r.system_type, 0x5A51);
  EXPECT_EQ(r.valid_flags, 0);
}

TEST(PrivateDescriptors, FrameIntervalTable) {
  // Intervals are 90 kHz ticks, so 1800 gives 50 frames per second. 1350 and 1530000 are still
  // converted, while one step outside either limit falls back to 25, as does 0. The two values at
  // the top of the 23-bit range are converted again.
  struct Case {
    uint32_t interval;
    float rate;
  } cases[] = {{0x7FFFFE, 90000.0f / 0x7FFFFF},
               {0x7FFFFF, 90000.0f / 0x7FFFFF},
               {1349, 25.0f},
               {1350, 90000.0f / 1350},
               {1530000, 90000.0f / 1530000},
               {1530001, 25.0f},
               {3600, 25.0f},
               {1800, 50.0f},
               {0, 25.0f}};
  for (const Case& c : cases) {
    PSMUX_VIDEO_INFO v = VideoInfo();
    v.frame_interval = c.interval;
    const Bytes b = Video(v);
    DSC_SYSTEM_INFO s{};
    DSC_STREAM_INFO st{};
    EXPECT_EQ(mpeg2_parse_vek_video_descriptor(b.data(), 16, &s, &st, &st), 16);
    EXPECT_FLOAT_EQ(st.video.frame_rate, c.rate) << c.interval;
    EXPECT_EQ(st.video.marker, -1);
    EXPECT_EQ(st.video.width, 1920u);
    EXPECT_EQ(st.video.height, 1080u);
    EXPECT_EQ(st.video.attr_a, 1u);
    EXPECT_EQ(st.video.attr_b, 2u);
    EXPECT_EQ(st.video.attr_f, 5u);
  }
}

TEST(PrivateDescriptors, VideoFlagsNeedOurMark) {
  const Bytes video = Video(VideoInfo());
  // Marked: attribute C 0 -> bit 0, I 1 -> bit 1, D 1 -> bit 2, J 1 -> bit 3.
  {
    const Bytes area = Cat({Basic(), video});
    DSC_SYSTEM_INFO s{};
    DSC_STREAM_INFO st{};
    EXPECT_EQ(mpeg2_parse_descriptor_area(area.data(), area.size(), &s, &st, &st), area.size());
    EXPECT_EQ(s.video_flags, 1 | 2 | 4 | 8);
  }
  // Another company's mark, or no basic descriptor first: no flags.
  for (const Bytes& area : {Cat({Basic(0x0102, 0x84, 0x4142), video}), video}) {
    // New structures for each area, so that a mark from the one before cannot count here.
    DSC_SYSTEM_INFO s{};
    DSC_STREAM_INFO st{};
    mpeg2_parse_descriptor_area(area.data(), area.size(), &s, &st, &st);
    EXPECT_EQ(s.video_flags, 0);
  }
  // RTP: the mark comes from the device descriptor.
  {
    Bytes area = Cat({Basic(), video});
    DSC_SYSTEM_INFO s{};
    DSC_STREAM_INFO st{};
    rtp_parse_descriptor_area(area.data(), area.size(), &s, &st, &st);
    EXPECT_EQ(s.video_flags, 0);
    area = Cat({Basic(), Device(), video});
    s = {};
    rtp_parse_descriptor_area(area.data(), area.size(), &s, &st, &st);
    EXPECT_EQ(s.company_mark, 0x5A51);
    EXPECT_EQ(s.video_flags, 1 | 2 | 4 | 8);
  }
  // J = 2 sets bit 4 instead of bit 3; a later descriptor replaces the flags.
  {
    PSMUX_VIDEO_INFO v = VideoInfo();
    v.attr_j = 2;
    v.attr_c = 1;
    const Bytes area = Cat({Basic(), video, Video(v)});
    DSC_SYSTEM_INFO s{};
    DSC_STREAM_INFO st{};
    mpeg2_parse_descriptor_area(area.data(), area.size(), &s, &st, &st);
    // The first descriptor alone gives 15. Merging both would give 31; replacing gives 22, because
    // attribute C is now 1 and bit 0 is gone.
    EXPECT_EQ(s.video_flags, 2 | 4 | 16);
  }
}

TEST(PrivateDescriptors, MarkedStreamKeepsTheHigherFrameRate) {
  PSMUX_VIDEO_INFO fast = VideoInfo();
  fast.frame_interval = 1800;  // 50
  PSMUX_VIDEO_INFO slow = VideoInfo();
  slow.frame_interval = 3600;  // 25
  // The faster one comes first, so a reader that simply took the last would give 25.
  const Bytes area = Cat({Basic(), Video(fast), Video(slow)});
  DSC_SYSTEM_INFO s{};
  DSC_STREAM_INFO st{};
  mpeg2_parse_descriptor_area(area.data(), area.size(), &s, &st, &st);
  EXPECT_FLOAT_EQ(st.video.frame_rate, 50.0f);
  // Unmarked: the last one counts.
  DSC_SYSTEM_INFO u{};
  DSC_STREAM_INFO ust{};
  const Bytes plain = Cat({Video(fast), Video(slow)});
  mpeg2_parse_descriptor_area(plain.data(), plain.size(), &u, &ust, &ust);
  EXPECT_FLOAT_EQ(ust.video.frame_rate, 25.0f);
}

TEST(PrivateDescriptors, VideoDescriptorBytes) {
  const Bytes b = Video(VideoInfo());
  // The month is split over two bytes: 12 is 1100 in binary, so its top bit sits below the year, 2
  // * 23 + 1, and its low three bits, 4, above the day 31. Width and height are 0x0780 and 0x0438.
  // The interval comes last, doubled with the low bit set: 2 * 3600 + 1 = 7201 = 0x1C21.
  const Bytes want = {0x42, 14,   0x4D, 0x58, 2 * 23 + 1, (4 << 5) | 31, 0x07, 0x80,
                      0x04, 0x38, 0xCA, 0xA1, 0x7F,       0x00,          0x1C, 0x21};
  EXPECT_EQ(b, want);
}

TEST(PrivateDescriptors, ClipTopReadsBackHalved) {
  Bytes clip(12);
  const PSMUX_VIDEO_INFO v = VideoInfo();
  EXPECT_EQ(PSDSC_fill_video_clip_descriptor(clip.data(), &v), 12u);
  EXPECT_EQ(clip[4], 0x80);
  DSC_STREAM_INFO st{};
  EXPECT_EQ(mpeg2_parse_vek_video_clip_descriptor(clip.data(), 12, nullptr, &st, nullptr), 12);
  EXPECT_EQ(st.video.flags, 4u);
  EXPECT_EQ(st.video.clip_x, 8u);
  // The 6 from VideoInfo comes back as 3, while the left edge and the size come back unchanged.
  EXPECT_EQ(st.video.clip_y, 3u);
  EXPECT_EQ(st.video.clip_width, 1904u);
  EXPECT_EQ(st.video.clip_height, 1072u);
}

TEST(PrivateDescriptors, AudioDescriptor) {
  PSMUX_AUDIO_INFO a{};
  a.channels_minus1 = 1;
  a.sample_rate = 48000;
  a.bit_rate = 128000;
  Bytes b(12);
  EXPECT_EQ(PSDSC_fill_audio_descriptor(b.data(), &a), 12u);
  EXPECT_EQ(b[4], 0xFF);
  DSC_STREAM_INFO st{};
  EXPECT_EQ(mpeg2_parse_vek_audio_descriptor(b.data(), 12, nullptr, nullptr, &st), 12);
  EXPECT_EQ(st.audio.channels, 2u);
  EXPECT_EQ(st.audio.bits_per_sample, 16u);
  EXPECT_EQ(st.audio.sample_rate, 48000u);
  EXPECT_EQ(st.audio.bit_rate, 128000u);
  EXPECT_EQ(st.audio.ext, 0u);
  // The RTP writer's form: bits 7-1 of byte 4 are 0000001 and mode 1 is 01.
  b[4] = 0x02;
  b[10] = static_cast<uint8_t>((b[10] & 0xFC) | 1);
  EXPECT_EQ(rtp_parse_vek_audio_descriptor(b.data(), 12, nullptr, nullptr, &st), 12);
  EXPECT_EQ(st.audio.ext, 1u | (1u << 16));
  // Byte 4 went from 0xFF to 0x02, which also cleared bit 0, and the count drops from 2 to 1 in
  // the reused structure.
  EXPECT_EQ(st.audio.channels, 1u);
}

TEST(PrivateDescriptors, EncryptTypes) {
  // The type follows from bytes 4 and 5 together: after 0x01, 0x21 gives 2 and 0x23 gives 3; after
  // 0x02, 0x13 gives 1 and 0x43 gives 0.
  struct Case {
    Bytes d;
    int32_t type;
  } cases[] = {{{0x80, 6, 0, 1, 0x01, 0x33, 2, 1}, 3}, {{0x80, 6, 0, 1, 0x31, 0x11, 1, 1}, 0x11},
               {{0x80, 6, 0, 1, 0x01, 0x23, 1, 1}, 3}, {{0x80, 6, 0, 1, 0x02, 0x13, 1, 1}, 1},
               {{0x80, 6, 0, 1, 0x02, 0x43, 1, 1}, 0}, {{0x80, 6, 0, 1, 0x01, 0x21, 1, 1}, 2},
               {{0x80, 6, 0, 1, 0x30, 0x51, 1, 1}, 0}};
  for (const Case& c : cases) {
    DSC_SYSTEM_INFO s{};
    // A value no row expects, so the rows wanting 0 prove that the reader writes 0 and does not
    // just skip the field.
    s.encrypt_type = 77;
    EXPECT_EQ(mpeg2_parse_vek_encrypt_descriptor(c.d.data(), 8, &s, nullptr, nullptr), 8);
    EXPECT_EQ(s.encrypt_type, c.type) << std::hex << int(c.d[4]) << " " << int(c.d[5]);
  }
  // The mux library's methods 1, 2 and 4.
  const uint32_t methods[3][4] = {{1, 1, 1, 1}, {2, 2, 1, 1}, {3, 2, 1, 3}};
  for (int m = 0; m < 3; ++m) {
    Bytes d(8);
    EXPECT_EQ(PSDSC_fill_encrypt_descriptor(d.data(), methods[m][0], methods[m][1], methods[m][2],
                                            methods[m][3]),
              8u);
    DSC_SYSTEM_INFO s{};
    rtp_parse_vek_encrypt_descriptor(d.data(), 8, &s, nullptr, nullptr);
    EXPECT_EQ(s.encrypt_type, m + 1);
  }
  // A full basic descriptor clears the type.
  Bytes area = {0x80, 6, 0, 1, 0x01, 0x21, 1, 1};
  // The encrypt descriptor ahead of it gives type 2, as in the table above, so the 0 must come
  // from this one.
  const Bytes basic = Basic();
  area.insert(area.end(), basic.begin(), basic.end());
  DSC_SYSTEM_INFO s{};
  mpeg2_parse_descriptor_area(area.data(), area.size(), &s, nullptr, nullptr);
  EXPECT_EQ(s.encrypt_type, 0);
}

TEST(PrivateDescriptors, TimingAndStreamDescriptors) {
  Bytes t(12);
  // A rate of 0 is written like 25: bytes 6 and 7 hold 45000 / 25 = 1800 = 0x0708, and the 30 used
  // below gives 45000 / 30 = 1500. The last two bytes are the picture size divided by 8, 240 and
  // 135.
  EXPECT_EQ(PSDSC_fill_timing_hrd_descriptor(t.data(), 0, 1920, 1080), 12u);
  const Bytes want = {0x2A, 10, 0x7F, 0xFF, 0, 0, 0x07, 0x08, 0x1F, 0xFE, 240, 135};
  EXPECT_EQ(t, want);
  PSDSC_fill_timing_hrd_descriptor(t.data(), 30, 640, 480);
  EXPECT_EQ(t[6], 0x05);  // 1500
  EXPECT_EQ(t[7], 0xDC);
  Bytes s(12);
  // With the second argument 0 the value is left out and bytes 4 to 7 are zero; with 1 they hold
  // it high byte first.
  EXPECT_EQ(PSDSC_fill_stream_descriptor(s.data(), 0, 7, 0x01020304), 12u);
  EXPECT_EQ(s, (Bytes{0x45, 10, 0, 7, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  PSDSC_fill_stream_descriptor(s.data(), 1, 7, 0x01020304);
  EXPECT_EQ(s[4], 1);
  EXPECT_EQ(s[7], 4);
  // Readers step over both.
  const Bytes area = Cat({t, s, Basic()});
  DSC_SYSTEM_INFO sys{};
  EXPECT_EQ(mpeg2_parse_descriptor_area(area.data(), area.size(), &sys, nullptr, nullptr),
            area.size());
  EXPECT_EQ(sys.valid_flags, 1);
}

TEST(PrivateDescriptors, ProgramLevelWalkStopsAtStreamDescriptors) {
  const Bytes area = Cat({Video(VideoInfo()), Basic()});
  DSC_SYSTEM_INFO s{};
  // Without stream structures the walk stops in front of a video descriptor, so the basic
  // descriptor behind it is not read.
  EXPECT_EQ(mpeg2_parse_descriptor_area(area.data(), area.size(), &s, nullptr, nullptr), 0u);
  EXPECT_EQ(s.valid_flags, 0);
  const Bytes later = Cat({Basic(), Device(), Video(VideoInfo())});
  // 16 + 20 = 36: the count ends just before the video descriptor, which tells the caller where
  // the walk stopped.
  EXPECT_EQ(mpeg2_parse_descriptor_area(later.data(), later.size(), &s, nullptr, nullptr), 36u);
  EXPECT_EQ(s.valid_flags, 1);
}

TEST(PrivateDescriptors, DescriptorPastTheAreaEndsTheWalk) {
  // The second descriptor claims 14 bytes but only 6 remain.
  Bytes area = Basic();
  // Its version differs from the first one's, so reading the cut descriptor would turn 0x0102 into
  // 0x0100.
  const Bytes second = Basic(0x0100, 0x01);
  area.insert(area.end(), second.begin(), second.begin() + 8);
  for (auto walk : {mpeg2_parse_descriptor_area, rtp_parse_descriptor_area}) {
    DSC_SYSTEM_INFO s{};
    EXPECT_EQ(walk(area.data(), area.size(), &s, nullptr, nullptr), 16u);
    EXPECT_EQ(s.version, 0x0102);
  }
  // An unknown tag whose length runs past the end, and a lone tag byte.
  const Bytes odd = {0x0A, 2, 1, 2, 0x0A, 9, 1};
  DSC_SYSTEM_INFO s{};
  // The first descriptor takes 2 + 2 = 4 bytes; the next claims 9 with only one left, so the count
  // stays at 4.
  EXPECT_EQ(mpeg2_parse_descriptor_area(odd.data(), odd.size(), &s, nullptr, nullptr), 4u);
  const Bytes lone = {0x0A, 0, 0x40};
  // An empty descriptor is accepted and takes 2 bytes; the tag after it has no length byte to
  // read, so the walk must stop there.
  EXPECT_EQ(mpeg2_parse_descriptor_area(lone.data(), lone.size(), &s, nullptr, nullptr), 2u);
}

}  // namespace
