// The legacy format, DHAV, the bit vector and the SPS analysis.
#include "vek_inspect.h"

#include <gtest/gtest.h>
#include <string.h>

#include "inspect_builders.h"
#include "media_inspect.h"
#include "stream_builder.h"
#include "vek_bit_vector.h"

namespace qv::inspect::testing {
namespace {

using qv::demux::testing::BitWriter;
using qv::demux::testing::H264Sps;
using qv::demux::testing::H264SpsNal;

// The probes return int, so the unsigned code is converted once here to its negative value for the
// comparisons.
constexpr int kParam = static_cast<int>(0x80000001);

// What one probe call returned and wrote. The helpers zero it first, so a field that reads 0 was
// either left alone or set to 0.
struct Probed {
  int result;
  MULTIMEDIA_INFO info;
  MULTIMEDIA_INFO_V10 ext;
};

// Runs the stream probe over the whole buffer. With extended false the probe gets a null extended
// record, which also turns off the size check of file headers.
Probed Legacy(const Bytes& b, bool extended = true) {
  Probed p{};
  p.result = ParseStreamAsVEKSystem(b.data(), static_cast<uint32_t>(b.size()), &p.info,
                                    extended ? &p.ext : nullptr);
  return p;
}

// One video group with a single block of type 0x1003. The probe judges the codec by the payload
// and the picture size by the group header.
Bytes VideoGroup(const Bytes& payload, uint16_t width = 352, uint16_t height = 288) {
  return LegacyGroup(0x1000, {{0x1003, payload}}, width, height);
}
// One audio group with a single zero-filled block. The length alone picks the codec; the default
// 320 stands for 0x7111.
Bytes AudioGroup(size_t length = 320) { return LegacyGroup(0x1001, {{0x1001, Bytes(length, 0)}}); }

TEST(LegacyInspect, AMediaHeaderAloneKeepsItsValues) {
  const Bytes header = MediaHeader({.system_format = 2,
                                    .video_codec = 0x100,
                                    .audio_codec = 0x7111,
                                    .channels = 1,
                                    .bits = 16,
                                    .sample_rate = 8000,
                                    .bit_rate = 64000});
  const Probed p = Legacy(header);
  // A media header with nothing behind it is enough for success. The same kind of header followed
  // by unusable bytes gives 1 instead, as the next test shows.
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.info.system_format, 2);
  EXPECT_EQ(p.info.video_codec, 0x100);
  EXPECT_EQ(p.info.audio_codec, 0x7111);
  EXPECT_EQ(p.info.sample_rate, 8000u);
  EXPECT_EQ(p.info.bit_rate, 64000u);
}

TEST(LegacyInspect, BlocksBehindAMediaHeaderGiveTheVideoCodec) {
  const Bytes header = MediaHeader({.system_format = 2,
                                    .video_codec = 3,
                                    .audio_codec = 0x7111,
                                    .channels = 1,
                                    .bits = 16,
                                    .sample_rate = 8000,
                                    .bit_rate = 64000});
  // Header and blocks disagree on purpose. The header names video codec 3 while the payload is
  // H.264, and 640 audio bytes alone would mean 0x7110, not the header's 0x7111. Video follows the
  // blocks, audio follows the header.
  const Probed p = Legacy(Cat({header, VideoGroup(H264Payload()), AudioGroup(640)}));
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.info.system_format, INSPECT_SYSTEM_LEGACY);
  EXPECT_EQ(p.ext.system_format, INSPECT_SYSTEM_LEGACY);
  EXPECT_EQ(p.info.video_codec, 0x100);
  EXPECT_EQ(p.info.audio_codec, 0x7111);  // the header's audio stays
  EXPECT_EQ(p.info.sample_rate, 8000u);
  // Audio-only blocks clear the header's video codec.
  const Probed audio = Legacy(Cat({header, AudioGroup()}));
  ASSERT_EQ(audio.result, 0);
  // Recognised by its audio, yet the header's 3 is replaced by 0. A file header behaves
  // differently: its video codec survives audio-only blocks.
  EXPECT_EQ(audio.info.video_codec, 0);
  // Nothing usable behind the header: not recognised, the header's values
  // stay for the later probes.
  const Probed junk = Legacy(Cat({header, Bytes(100, 0x77)}));
  EXPECT_EQ(junk.result, 1);
  EXPECT_EQ(junk.info.video_codec, 3);
}

TEST(LegacyInspect, VideoPayloadsTellTheCodec) {
  struct Case {
    Bytes start;
    uint16_t codec;
  } cases[] = {{{0, 0, 1, 0xB0}, 3},         {{0, 0, 1, 0xB6}, 3},          {{0, 0, 1, 0xB8}, 2},
               {{0, 0, 1, 0x00}, 2},         {{0xFF, 0xD8, 0xFF, 0xFE}, 4}, {{0, 0, 0, 1}, 0x100},
               {{0x12, 0x34, 0x56, 0x78}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    Bytes payload = c.start;
    // Growing the payload keeps the leading bytes, so those four decide the codec. The last case
    // matches none of the other starts and falls back to codec 1.
    payload.resize(100, 0x33);
    const Probed p = Legacy(Cat({VideoGroup(payload), AudioGroup()}));
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.info.video_codec, c.codec);
  }
}

// The payloads are all zeros, so codec, sample rate and bit rate can only come from the block
// length. Channels and sample size are the same for the three known lengths.
TEST(LegacyInspect, AudioPayloadLengthsTellTheCodec) {
  struct Case {
    size_t length;
    uint16_t codec;
    uint32_t rate;
    uint32_t bit_rate;
  } cases[] = {{80, 0x7221, 16000, 16000}, {320, 0x7111, 8000, 64000}, {640, 0x7110, 8000, 16000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const Probed p = Legacy(Cat({VideoGroup(H264Payload()), AudioGroup(c.length)}));
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.info.audio_codec, c.codec);
    EXPECT_EQ(p.info.sample_rate, c.rate);
    EXPECT_EQ(p.info.bit_rate, c.bit_rate);
    EXPECT_EQ(p.info.audio_channels, 1);
    EXPECT_EQ(p.info.bits_per_sample, 16);
  }
  // A length of 100 bytes matches no codec. The stream is still recognised through its video
  // group, and the audio codec stays 0. The audio group also comes first here, unlike above.
  const Probed other = Legacy(Cat({AudioGroup(100), VideoGroup(H264Payload())}));
  ASSERT_EQ(other.result, 0);
  EXPECT_EQ(other.info.audio_codec, 0);
}

TEST(LegacyInspect, InvalidGroupsAreSkipped) {
  // A video group 4097 pixels wide is invalid; the walk resynchronises on the
  // next start code.
  const Probed p = Legacy(Cat({VideoGroup(Bytes{0, 0, 1, 0xB0, 9, 9}, 4097, 288),
                               VideoGroup(H264Payload(), 640, 480), AudioGroup()}));
  ASSERT_EQ(p.result, 0);
  // The oversized group's payload would have given codec 3, so 0x100 and the 640x480 size prove
  // that only the second group was used.
  EXPECT_EQ(p.info.video_codec, 0x100);
  EXPECT_EQ(p.ext.video[0].width, 640u);
  EXPECT_EQ(p.ext.video[0].height, 480u);
  EXPECT_EQ(p.ext.video[0].frame_rate, 25u);
  // Block checks: a type outside the list, a video payload larger than the
  // picture, an audio payload over 1024 bytes.
  struct Case {
    // Each group breaks one rule and stands alone, so the probe has nothing else to accept. The
    // video payload has 97 * 48 * 3 / 2 + 1 = 6985 bytes, while a 96x48 picture in 4:2:0 takes
    // 6912. The audio payloads lie one byte above 1024 and at only 3 bytes, and the last group has
    // seven blocks.
    const char* name;
    Bytes group;
  } bad[] = {
      {"block type", LegacyGroup(0x1000, {{0x7001, Bytes(10, 0)}})},
      {"video payload", LegacyGroup(0x1000, {{0x1003, Bytes(97 * 48 * 3 / 2 + 1, 0)}}, 96, 48)},
      {"audio payload", LegacyGroup(0x1001, {{0x1001, Bytes(1025, 0)}})},
      {"short payload", LegacyGroup(0x1001, {{0x1001, Bytes(3, 0)}})},
      {"frame kind", LegacyGroup(0x1000, {{0x1003, H264Payload()}}, 352, 288, 0x1008)},
      {"audio block count",
       LegacyGroup(0x1001, std::vector<LegacyBlock>(7, {0x1001, Bytes(320, 0)}))}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Legacy(c.group).result, 1);
  }
}

TEST(LegacyInspect, FileHeadersGiveCodecsSizesAndAudio) {
  const Probed p = Legacy(LegacyFileHeader({.magic = "4MXV",
                                            .standard = 0x1002,
                                            .channels = 2,
                                            .bits = 16,
                                            .sample_rate = 16000,
                                            .size = 0x1003,
                                            .audio_format = 0x1012}));
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.info.system_format, INSPECT_SYSTEM_LEGACY);
  // The magic alone gives this codec, since no blocks follow the header.
  EXPECT_EQ(p.info.video_codec, 3);
  EXPECT_EQ(p.ext.video[0].width, 704u);
  // Size code 0x1003 means 704 wide under either standard; standard 0x1002 picks 480 lines where
  // 0x1001 would give 576.
  EXPECT_EQ(p.ext.video[0].height, 480u);
  EXPECT_EQ(p.info.audio_codec, 0x7221);
  EXPECT_EQ(p.info.audio_channels, 2);
  EXPECT_EQ(p.info.sample_rate, 16000u);
  struct Magic {
    const char* magic;
    uint16_t codec;
  } magics[] = {{"4HQZ", 1}, {"4MXV", 3}, {"2MXV", 2}, {"4MQZ", 0}};
  // The last magic is not a known one and leaves the codec at 0.
  for (const Magic& m : magics) {
    EXPECT_EQ(Legacy(LegacyFileHeader({.magic = m.magic})).info.video_codec, m.codec) << m.magic;
  }
  struct Audio {
    uint32_t format;
    uint16_t codec;
  } audios[] = {{0x1011, 0x7221}, {0x1013, 0x7221}, {0x7221, 0x7221}, {0x1014, 0x2000},
                {0x7110, 0x7110}, {0x7111, 0x7111}, {0x2001, 0}};
  // The codes from 0x1011 to 0x1014 are translated, 0x7110, 0x7111 and 0x7221 pass through
  // unchanged, and 0x2001 is not accepted and leaves 0.
  for (const Audio& a : audios) {
    EXPECT_EQ(Legacy(LegacyFileHeader({.audio_format = a.format})).info.audio_codec, a.codec)
        << a.format;
  }
  // Blocks behind the header replace its video codec when they name one.
  const Probed blocks =
      Legacy(Cat({LegacyFileHeader({.magic = "4HQZ"}), VideoGroup(H264Payload()), AudioGroup()}));
  EXPECT_EQ(blocks.info.video_codec, 0x100);
  const Probed audio_only = Legacy(Cat({LegacyFileHeader({.magic = "4HQZ"}), AudioGroup()}));
  // With no video block to name a codec, the header's own value stays.
  EXPECT_EQ(audio_only.info.video_codec, 1);
}

TEST(LegacyInspect, EverySizeCodeUnderEveryVideoStandard) {
  // One row per size code. The width does not depend on the standard, but the height does, and two
  // codes exist only in the 525-line column.
  struct Case {
    uint32_t code;
    uint32_t width;
    uint32_t height_625;  // 0: refused
    uint32_t height_525;
  } cases[] = {{0x1001, 352, 288, 240}, {0x1002, 176, 144, 128}, {0x1003, 704, 576, 480},
               {0x1004, 704, 288, 240}, {0x1005, 96, 80, 64},    {0x1006, 320, 0, 240},
               {0x1007, 160, 0, 128},   {0x1008, 528, 384, 320}};
  for (const Case& c : cases) {
    // The third standard has no column, so it is refused for every size code.
    for (uint16_t standard : {0x1001, 0x1002, 0x1003}) {
      SCOPED_TRACE(::testing::Message() << std::hex << c.code << " " << standard);
      const Bytes header = LegacyFileHeader({.standard = standard, .size = c.code});
      const uint32_t height = standard == 0x1001   ? c.height_625
                              : standard == 0x1002 ? c.height_525
                                                   : 0;
      const Probed p = Legacy(header);
      if (height == 0) {
        // A refused size fails the whole probe, even though the rest of the header is valid.
        EXPECT_EQ(p.result, kParam);
        // Without an extended record the size is not checked.
        EXPECT_EQ(Legacy(header, false).result, 0);
        continue;
      }
      ASSERT_EQ(p.result, 0);
      EXPECT_EQ(p.ext.video[0].width, c.width);
      EXPECT_EQ(p.ext.video[0].height, height);
    }
  }
  // A size given directly: width 96 to 4096, height 48 to 4096.
  struct Direct {
    // Width takes the low 16 bits and height the high 16, so 1920x1080 is 0x04380780. The rows sit
    // on the limits and one step outside them.
    uint32_t width;
    uint32_t height;
    bool valid;
  } direct[] = {{1920, 1080, true}, {96, 48, true},   {95, 48, false},
                {4097, 480, false}, {640, 47, false}, {4096, 4096, true}};
  for (const Direct& d : direct) {
    SCOPED_TRACE(d.width);
    const Probed p = Legacy(LegacyFileHeader({.size = d.width | (d.height << 16)}));
    EXPECT_EQ(p.result, d.valid ? 0 : kParam);
  }
  uint8_t fixed[48] = {};
  // The check takes the same packed form: 352x288 passes, and 4097 lines is one over the limit.
  EXPECT_TRUE(is_valid_resolution(352 | (288u << 16)));
  EXPECT_FALSE(is_valid_resolution(352 | (4097u << 16)));
  // With a group header the size comes from it, unless the file header's
  // version says its own size holds.
  MULTIMEDIA_INFO info{};
  MULTIMEDIA_INFO_V10 ext{};
  const Bytes group = VideoGroup(H264Payload(), 640, 360);
  Bytes header = LegacyFileHeader({.size = 0x1001});
  // The two sources disagree so the winner shows: the file header's code means 352 wide, the group
  // header says 640.
  ASSERT_EQ(get_video_resolution(header.data(), &info, group.data(), &ext), 0);
  EXPECT_EQ(ext.video[0].width, 640u);
  header = LegacyFileHeader({.version = kHeaderVersionFixedSize, .size = 0x1001});
  ASSERT_EQ(get_video_resolution(header.data(), &info, group.data(), &ext), 0);
  EXPECT_EQ(ext.video[0].width, 352u);
  // Offset 20 of a group header holds the packed size. Copying just those four bytes into a zeroed
  // header shows that no other field is needed, and that the file header may be null. The expected
  // 360 cannot be left over from the call before, whose size code gives 288 or 240.
  memcpy(fixed + 20, group.data() + 20, 4);
  ASSERT_EQ(get_video_resolution(nullptr, &info, fixed, &ext), 0);
  EXPECT_EQ(ext.video[0].height, 360u);
}

TEST(LegacyInspect, TheFileProbeNeedsTwoKilobytes) {
  Bytes stream;
  for (int i = 0; i < 10; ++i) Append(&stream, Cat({VideoGroup(H264Payload(100)), AudioGroup()}));
  // Writes the bytes to a temporary file and probes it with a work buffer of the given size. The
  // information record belongs to the caller, so what a failed probe leaves in it can be checked
  // afterwards.
  auto probe = [](const Bytes& bytes, uint32_t size, MULTIMEDIA_INFO* info) {
    TempFile file(bytes);
    void* f = ZQ_OpenFile(file.path(), ZQ_IO_READ);
    std::vector<uint8_t> work(size);
    MULTIMEDIA_INFO_V10 ext{};
    const int r = ParseFileAsVEKSystem(f, info, work.data(), size, &ext);
    ZQ_CloseFile(f);
    return std::make_pair(r, ext.origin_mark);
  };
  MULTIMEDIA_INFO info{};
  EXPECT_EQ(probe(stream, 0x100000, &info), std::make_pair(0, 1u));
  // The work buffer has to be at least 1 MiB; one byte less is refused with -2 although the file
  // itself is good.
  EXPECT_EQ(probe(stream, 0xFFFFF, &info).first, -2);
  // 2000 bytes is below the 2048 the probe needs, so it fails with its own code although the
  // groups in it are valid.
  EXPECT_EQ(probe(Bytes(stream.begin(), stream.begin() + 2000), 0x100000, &info).first,
            static_cast<int>(0x80000002));
  // A failure leaves no system format behind.
  Bytes junk = MediaHeader({.system_format = 3, .video_codec = 0x100});
  // The media header is followed by filler up to 4096 bytes, which is long enough to pass the size
  // check but holds no usable group.
  junk.resize(4096, 0x77);
  EXPECT_EQ(probe(junk, 0x100000, &info).first, 1);
  // The header says 3, but a failed probe resets the format to 0. The codec below keeps the
  // header's value, as in the stream probe.
  EXPECT_EQ(info.system_format, 0);
  EXPECT_EQ(info.video_codec, 0x100);
}

// --- DHAV ---

Probed Dhav(const Bytes& b) {
  Probed p{};
  p.result = ParseStreamAsDHAVSystem(b.data(), static_cast<uint32_t>(b.size()), &p.info, nullptr);
  return p;
}

TEST(DhavInspect, AKeyFrameFollowedByAnotherKeyFrameIsRecognised) {
  const Bytes key = DhavFrame(0xFD, Cat({DhavVideoItems(), DhavAudioItems()}), 300);
  // The seven zero bytes make the probe search for the first frame, and the 0xFC frame between the
  // key frames has to be stepped over by its length.
  const Probed p = Dhav(Cat({Bytes(7, 0), key, DhavFrame(0xFC, {}, 200), key}));
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.info.system_format, INSPECT_SYSTEM_DHAV);
  EXPECT_EQ(p.info.video_codec, 0x100);
  EXPECT_EQ(p.info.audio_codec, 0x7111);
  EXPECT_EQ(p.info.audio_channels, 1);
  EXPECT_EQ(p.info.sample_rate, 8000u);
  // Only the next key frame's header needs to be there.
  EXPECT_EQ(Dhav(Cat({key, Bytes(key.begin(), key.begin() + 40)})).result, 0);
  // A stream that ends inside the P frame after the key frame is not.
  const Bytes p_frame = DhavFrame(0xFC, {}, 200);
  EXPECT_EQ(Dhav(Cat({key, Bytes(p_frame.begin(), p_frame.begin() + 100)})).result, 1);
  // Nor one without a key or audio frame.
  EXPECT_EQ(Dhav(Cat({p_frame, p_frame})).result, 1);
}

TEST(DhavInspect, ExtensionItems) {
  // Expected values are 0 where no item sets them. A rate index past the table falls back to 8000.
  // In the row with skipped items, a 4-byte and an 8-byte item must be stepped over by their exact
  // sizes to reach the 0x81 item; in the last row the unknown tag hides that same item.
  struct Case {
    const char* name;
    Bytes items;
    uint32_t video;
    uint32_t audio;
    uint32_t channels;
    uint32_t rate;
  } cases[] = {{"0x81 MPEG-4", {0x81, 0, 1, 25}, 3, 0, 0, 0},
               {"0x81 H.265", {0x81, 0, 12, 25}, 5, 0, 0, 0},
               {"0x81 MJPEG", {0x81, 0, 3, 25}, 4, 0, 0, 0},
               {"0x83 AAC 16 kHz", {0x83, 2, 26, 4}, 0, 0x2001, 2, 16000},
               {"0x83 u-law", {0x83, 1, 22, 0}, 0, 0x7110, 1, 8000},
               {"0x83 index past the table", {0x83, 1, 7, 40}, 0, 0x7000, 1, 8000},
               {"0x8C", {0x8C, 0, 2, 0x55, 9, 0, 0, 0}, 0, 0x55, 2, 48000},
               {"skipped items first",
                {0x84, 0, 0, 0, 0x88, 0, 0, 0, 0, 0, 0, 0, 0x81, 0, 8, 30},
                0x100,
                0,
                0,
                0},
               {"an unknown tag ends the walk", {0x99, 0, 0, 0, 0x81, 0, 8, 30}, 0, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two 0xF0 frames in a row are accepted as well, even when their items name no codec, as the
    // last case shows.
    const Bytes key = DhavFrame(0xF0, c.items, 100);
    const Probed p = Dhav(Cat({key, key}));
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.info.video_codec, c.video);
    EXPECT_EQ(p.info.audio_codec, c.audio);
    EXPECT_EQ(p.info.audio_channels, c.channels);
    EXPECT_EQ(p.info.sample_rate, c.rate);
  }
  DHAV_FRAME_INFO f{};
  // This item stores the size in units of eight pixels: 90 * 8 = 720 and 72 * 8 = 576.
  const Bytes sizes = DhavFrame(0xFD, {0x80, 0, 90, 72}, 60);
  EXPECT_EQ(ParseDHAVHeader(sizes.data(), static_cast<uint32_t>(sizes.size()), &f), 1);
  EXPECT_EQ(f.width, 720u);
  EXPECT_EQ(f.height, 576u);
  // Fifteen bytes are too few for a frame header, which gives -2, a different answer from that for
  // a bad header.
  EXPECT_EQ(ParseDHAVHeader(sizes.data(), 15, &f), -2);
  Bytes unknown = sizes;
  // Byte 4 is the frame type, right behind the four-byte magic. An unknown type has its own error
  // code.
  unknown[4] = 0x42;
  EXPECT_EQ(ParseDHAVHeader(unknown.data(), static_cast<uint32_t>(unknown.size()), &f),
            static_cast<int>(0x80000004));
}

// Items that run past the frame's stated length end the header: the frame is
// skipped and its items may still have been read up to there.
TEST(DhavInspect, ExtensionItemsRunningPastTheFrame) {
  DHAV_FRAME_INFO f{};
  // A 28-byte frame whose 8-byte item would end at 32.
  const Bytes frame = Cat({DhavFrame(0xFD, {0x82, 0, 0, 0, 0x80, 0x02, 0xE0, 0x01}, 28, 40)});
  EXPECT_EQ(ParseDHAVHeader(frame.data(), static_cast<uint32_t>(frame.size()), &f), 1);
  EXPECT_EQ(f.width, 0u);
  // The call above still returns 1, so a caller has to look at found, not at the result, to learn
  // whether the frame counts.
  EXPECT_EQ(f.found, 0u);
  // The walk never passes the bytes available either.
  const Bytes cut = DhavFrame(0xFD, {0x82, 0, 0, 0, 0x80, 0x02, 0xE0, 0x01}, 64);
  // Cleared so that the values checked below come from the second call alone.
  f = DHAV_FRAME_INFO{};
  EXPECT_EQ(ParseDHAVHeader(cut.data(), 28, &f), 1);
  EXPECT_EQ(f.width, 0u);
  // Here the stated length of 64 has room for the item and only the buffer ends too early. The
  // frame counts as found, but its item is left unread, so the width stays 0.
  EXPECT_EQ(f.found, 1u);
}

// A frame length below the magic's length still moves the walk on.
TEST(DhavInspect, ZeroFrameLengthsDoNotStallTheWalk) {
  const Bytes empty = DhavFrame(0xFC, {}, 0, 24);
  // A walk that trusted the stated length of 0 would stay on the first frame for ever; returning
  // at all is half of what is checked.
  EXPECT_EQ(Dhav(Cat({empty, empty, empty})).result, 1);
  const Bytes key = DhavFrame(0xFD, DhavVideoItems(), 100);
  EXPECT_EQ(Dhav(Cat({empty, key, key})).result, 0);
}

TEST(DhavInspect, TheFileProbeWalksThroughItsBuffer) {
  // The frame is larger than the smaller frames around it and nearly fills the 3001-byte buffer
  // below, so it fits there only when a refill starts exactly at its first byte.
  const Bytes key = DhavFrame(0xFD, Cat({DhavVideoItems(), DhavAudioItems()}), 3000);
  Bytes stream = Bytes(5, 0);
  for (int i = 0; i < 3; ++i) Append(&stream, DhavFrame(0xFC, {}, 2000));
  Append(&stream, key);
  for (int i = 0; i < 3; ++i) Append(&stream, DhavFrame(0xFC, {}, 2000));
  Append(&stream, key);
  // Probes a temporary file with a work buffer of the given size, which limits how much of the
  // stream is in memory at once. Returns the result and the video codec.
  auto probe = [](const Bytes& bytes, uint32_t size) {
    TempFile file(bytes);
    void* f = ZQ_OpenFile(file.path(), ZQ_IO_READ);
    std::vector<uint8_t> work(size);
    MULTIMEDIA_INFO info{};
    const int r = ParseFileAsDHAVSystem(f, &info, work.data(), size, nullptr);
    ZQ_CloseFile(f);
    return std::make_pair(r, info.video_codec);
  };
  // Buffers that end inside frames and headers are refilled from the frame.
  for (uint32_t size : {4096u, 3001u, 5000u, 0x100000u}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(probe(stream, size), std::make_pair(0, static_cast<uint16_t>(0x100)));
  }
  // A frame larger than the buffer stops the walk; the key frame before it
  // counts.
  EXPECT_EQ(probe(Cat({key, DhavFrame(0xFC, {}, 9000)}), 4096).first, 0);
  // The same oversized frame placed first stops the walk before any key frame is seen.
  EXPECT_EQ(probe(Cat({DhavFrame(0xFC, {}, 9000), key}), 4096).first, 1);
  // Three bytes cannot hold even the four-byte magic.
  EXPECT_EQ(probe(Bytes(3, 'D'), 4096).first, 1);
  // The walk ends once 2 MiB were consumed.
  EXPECT_EQ(probe(Cat({Bytes(0x1F0000, 0), key, key}), 4096).first, 0);
  EXPECT_EQ(probe(Cat({Bytes(0x204000, 0), key, key}), 4096).first, 1);
}

// --- Bit vector ---

TEST(VekBitVector, ReadsAtAndPastTheEnd) {
  const uint8_t data[] = {0xA5, 0x0F, 0x80};
  // The arguments are the start bit and the number of bits. Positions count from the start bit, so
  // the end is index 12 although that is bit 16 of the data.
  VekBitVector bits(data, 4, 12);  // 0101 0000 1111
  EXPECT_EQ(bits.GetBits(3), 2u);
  EXPECT_EQ(bits.Get1Bit(), 1u);
  EXPECT_EQ(bits.GetBits(6), 3u);  // 000011
  EXPECT_EQ(bits.remaining(), 2u);
  EXPECT_EQ(bits.GetBits(4), 12u);  // 11 then two missing low bits
  EXPECT_EQ(bits.index(), 12u);
  EXPECT_EQ(bits.Get1Bit(), 0u);
  EXPECT_EQ(bits.GetBits(32), 0u);
  // Skipping past the end stops at the end, so later reads keep returning 0 and the index stays in
  // range.
  bits.SkipBits(100);
  EXPECT_EQ(bits.index(), 12u);

  const uint8_t golomb[] = {0x28, 0x00};  // 00101 000...: 4, then a code cut by the end
  VekBitVector g(golomb, 0, 16);
  EXPECT_EQ(g.GetExpGolomb(), 4u);
  // Eleven leading zeros stand for 2^11 - 1 = 2047 plus a suffix, and the suffix bits missing past
  // the end read as 0.
  EXPECT_EQ(g.GetExpGolomb(), 2047u);  // eleven zeros to the end
  EXPECT_EQ(g.index(), 16u);
  const uint8_t wide[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x12};
  VekBitVector w(wide, 0, 40);
  EXPECT_EQ(w.GetBits(40), 0xFFFFFFFFu);  // at most 32 bits
  // The position moves by the 32 bits delivered, not by the 40 asked for.
  EXPECT_EQ(w.index(), 32u);
  VekBitVector none(static_cast<const uint8_t*>(nullptr), 0, 100);
  // A null buffer reads as zeros whatever length is claimed for it.
  EXPECT_EQ(none.GetBits(8), 0u);
}

TEST(VekBitVector, WritesStopAtTheEnd) {
  uint8_t out[3] = {0xFF, 0xFF, 0xFF};
  // The writable range is bits 3 to 12, so the bits around it must keep their ones.
  VekBitVector bits(out, 3, 10);
  bits.PutBits(0, 4);
  bits.PutBits(0x3F, 6);
  bits.Put1Bit(0);  // past the end: dropped
  // Three old ones, four zeros and the first of the six ones make 1110 0001. The other five ones
  // fall into the next byte, and a stray zero at bit 13 would have shown there.
  EXPECT_EQ(out[0], 0xE1);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(out[2], 0xFF);
  // A vector over const data is for reading only: the write below has to leave the array as it is.
  const uint8_t read_only[2] = {0};
  VekBitVector r(read_only, 0, 16);
  r.PutBits(0xFFFF, 16);
  EXPECT_EQ(read_only[0], 0);
  uint8_t dst[3] = {0, 0, 0};
  const uint8_t src[2] = {0xB4, 0xC3};
  Vek_ShiftBits(dst, 5, src, 2, 12);  // 110100110000
  // The twelve bits land at bit 5: 110 ends the first byte as 0x06, 10011000 fills the second as
  // 0x98, and the last 0 opens the third.
  EXPECT_EQ(dst[0], 0x06);
  EXPECT_EQ(dst[1], 0x98);
  EXPECT_EQ(dst[2], 0x00);
}

// --- SPS analysis ---

uint32_t Analyze(const Bytes& nal_with_start, uint32_t codec, VIDEO_INFO_V10* video,
                 uint32_t* tick = nullptr, uint32_t* scale = nullptr) {
  // Neither 0 nor a value used by the tests, so a 0 seen by the caller was written by the
  // analysis.
  uint32_t num_units_in_tick = 99;
  uint32_t time_scale = 99;
  const int r = vek_analyze_seq_parameter_set_data(nal_with_start.data() + 4,
                                                   static_cast<uint32_t>(nal_with_start.size() - 4),
                                                   num_units_in_tick, time_scale, video, codec);
  if (tick != nullptr) *tick = num_units_in_tick;
  if (scale != nullptr) *scale = time_scale;
  // Unsigned, so that tests can compare with codes such as 0x80000001u directly.
  return static_cast<uint32_t>(r);
}

TEST(SpsAnalysis, H264SizeInMacroblocksAndTiming) {
  struct Case {
    const char* name;
    uint32_t profile;
    bool lists;
    uint32_t poc_type;
    bool crop;
  } cases[] = {{"baseline", 66, false, 0, true},
               {"main, poc type 1", 77, false, 1, false},
               {"high with lists", 100, true, 0, true},
               {"high 4:4:4 with lists", 244, true, 2, true},
               {"high 10", 110, true, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H264Sps sps;
    // Profiles 66 and 77 have no chroma or scaling fields; 100, 110 and 244 do. Together with the
    // three order count types this changes how many bits lie ahead of the size and the timing.
    sps.profile_idc = c.profile;
    sps.scaling_lists = c.lists;
    sps.poc_type = c.poc_type;
    sps.width_mbs = 120;
    sps.height_units = 68;  // 1920 x 1088, cropped to 1080
    sps.crop = c.crop;
    sps.crop_offsets[3] = 4;
    sps.vui = true;
    sps.timing = true;
    sps.num_units_in_tick = 1001;
    sps.time_scale = 60000;
    VIDEO_INFO_V10 video{};
    uint32_t tick = 0;
    uint32_t scale = 0;
    EXPECT_EQ(Analyze(H264SpsNal(sps), 264, &video, &tick, &scale), 0u);
    EXPECT_EQ(video.width, 1920u);
    // The height is 68 * 16 with cropping ignored, so the cases with and without a crop window
    // expect the same number.
    EXPECT_EQ(video.height, 1088u);
    EXPECT_EQ(tick, 1001u);
    EXPECT_EQ(scale, 60000u);
  }
  // Without timing both stay 0; without a record nothing is written.
  H264Sps plain;
  uint32_t tick = 5;
  EXPECT_EQ(Analyze(H264SpsNal(plain), 264, nullptr, &tick), 0u);
  EXPECT_EQ(tick, 0u);
  VIDEO_INFO_V10 video{};
  // The SPS is valid; only the codec number is refused.
  EXPECT_EQ(Analyze(H264SpsNal(plain), 263, &video), 0x80000001u);
  const uint8_t one = 0x67;
  uint32_t a;
  uint32_t b;
  // A length of 0 is refused even though the pointer is valid.
  EXPECT_EQ(vek_analyze_seq_parameter_set_data(&one, 0, a, b, &video, 264),
            static_cast<int>(0x80000001));
}

TEST(SpsAnalysis, HostileCountsStopTheAnalysis) {
  BitWriter w;
  // Profile 77 goes straight from the set id to the frame number length, without chroma or scaling
  // fields. The 16 zero bits before the id are the constraint flags and the level.
  w.Bits(77, 8);
  w.Bits(0, 16);
  w.Ue(0);
  w.Ue(0);
  w.Ue(1);  // poc type 1
  w.Bit(0);
  w.Se(0);
  w.Se(0);
  // The standard allows at most 255 entries here. None of the announced offsets follows, so a
  // reader that believed the count would run far past the data.
  w.Ue(100000);  // cycle far above 255
  w.Trailing();
  // The NAL unit is put together by hand: start code and header byte 0x67, type 7.
  Bytes nal = {0, 0, 0, 1, 0x67};
  Append(&nal, w.bytes());
  VIDEO_INFO_V10 video{};
  EXPECT_EQ(Analyze(nal, 264, &video), 0x80000001u);
  // The analysis stops before it reaches the size, so the zeroed record stays untouched.
  EXPECT_EQ(video.width, 0u);
}

}  // namespace
}  // namespace qv::inspect::testing
