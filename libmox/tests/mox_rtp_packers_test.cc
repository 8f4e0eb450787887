// RTP packers of the local frames: boundaries of single and fragmented NAL
// units, extensions, padding, audio time stamps and sequences, and the
// refusals of frames that would not fit a packet.
#include "libmox/src/mox_rtp_packers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libmox/src/mox_sys_tsm.h"
#include "libmox/tests/mox_log_capture.h"
#include "libmox/tests/mox_test_util.h"

namespace mox_test {
namespace {

using Bytes = std::vector<uint8_t>;

// Drives CMoxSysTsm with local frames and checks the RTP packets it emits, down to single bytes. A
// small wrapper binds a packer to a collector, whose callback copies each packet in the order of
// sending; helpers build Annex B input and read the RTP header fields back. Sequence numbers, time
// stamps and collected packets carry on from call to call within one wrapper, so the tests build a
// new one wherever they need the starting state. The cases run from video fragmentation and
// markers through the audio codecs to size limits, set-up and routing.
struct Packet {
  Bytes bytes;
  int type;
  unsigned client, role, transfer;
};

// The packets a CMoxSysTsm hands to its manager.
class Collector {
 public:
  // `user` is the manager pointer that the packer was constructed with. The bytes are copied, so a
  // test can look at them after the packer has reused its buffer.
  static void Callback(unsigned char* data, unsigned length, int type, unsigned client,
                       unsigned role, unsigned transfer, void* user) {
    static_cast<Collector*>(user)->packets.push_back(
        {Bytes(data, data + length), type, client, role, transfer});
  }
  std::vector<Packet> packets;
};

// Everything but the audio codec is zero. The codec is little-endian at bytes 12 and 13: 0x7110 is
// stored as 10 71.
Bytes MediaHeader(uint16_t audio_codec) {
  Bytes h(kMoxMediaHeaderSize, 0);
  h[12] = static_cast<uint8_t>(audio_codec);
  h[13] = static_cast<uint8_t>(audio_codec >> 8);
  return h;
}

// A packer whose packets land in `c`.
struct Tsm {
  // In mode 2 the codec in the media header decides the audio format. Init runs here, so a test
  // can feed frames at once.
  explicit Tsm(uint16_t audio_codec = 0x2001, uint8_t mode = 2) : tsm(&c) {
    const Bytes h = MediaHeader(audio_codec);
    // The role and the transfer value 9 come back with each packet, where the tests check them.
    tsm.Init(h.data(), static_cast<unsigned>(h.size()), mode, &Collector::Callback,
             kMoxStreamRoleShare, 9);
  }
  int Video(const Bytes& frame, uint32_t ms, int rotation = 0) {
    // Value-initialized, so fields not set here are zero.
    SMoxInputVideoData v{};
    v.m_eStreamType = MOX_CLIENT_STREAM_VIDEO;
    v.m_pData = const_cast<uint8_t*>(frame.data());
    v.m_uLength = static_cast<uint32_t>(frame.size());
    v.m_uTimeStamp = ms;
    v.m_iRotation = rotation;
    return tsm.InputVideoData(v);
  }
  // A level of 0 produces no level extension. `type` also allows ready-made RTP to be sent along
  // this path.
  int Audio(const Bytes& frame, uint32_t ms, uint32_t level = 0,
            uint32_t type = MOX_CLIENT_STREAM_AUDIO) {
    SMoxInputAudioData a{};
    a.m_eStreamType = type;
    a.m_pData = const_cast<uint8_t*>(frame.data());
    a.m_uLength = static_cast<uint32_t>(frame.size());
    a.m_uTimeStamp = ms;
    a.m_uAudioLevel = level;
    return tsm.InputData(a);
  }
  // Declared before `tsm`, which holds its address: it is built first and destroyed last.
  Collector c;
  CMoxSysTsm tsm;
};

// A NAL unit of `length` bytes with the given header byte.
Bytes Nal(uint8_t header, size_t length) {
  // `length` must be at least 1, as the header byte is written without a check.
  Bytes nal(length);
  nal[0] = header;
  // The pattern reaches zero only once in 256 bytes, first at i = 73 (73 x 7 + 1 = 512), so two
  // zeros never meet and the body cannot look like a start code.
  for (size_t i = 1; i < length; ++i) nal[i] = static_cast<uint8_t>(i * 7 + 1);  // no 00 00 0x
  return nal;
}

// 4 gives 00 00 00 01 before each unit; any other value gives the short form 00 00 01.
Bytes AnnexB(const std::vector<Bytes>& nals, size_t start_code = 4) {
  Bytes out;
  for (const Bytes& n : nals) {
    if (start_code == 4) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// RTP header fields are big-endian: 16 bits of sequence at byte 2, then 32 bits of time stamp at
// byte 4 and of SSRC at byte 8.
uint16_t Seq(const Bytes& p) { return static_cast<uint16_t>(p[2] << 8 | p[3]); }
uint32_t Ts(const Bytes& p) {
  return static_cast<uint32_t>(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]);
}
uint32_t Ssrc(const Bytes& p) {
  return static_cast<uint32_t>(p[8] << 24 | p[9] << 16 | p[10] << 8 | p[11]);
}
// The top bit of byte 1; the payload type takes the other seven.
bool Marker(const Bytes& p) { return (p[1] & 0x80) != 0; }
int PayloadType(const Bytes& p) { return p[1] & 0x7F; }
bool Extension(const Bytes& p) { return (p[0] & 0x10) != 0; }
bool Padded(const Bytes& p) { return (p[0] & 0x20) != 0; }

TEST(MoxRtpPack, SingleAndFragmentedBoundaries) {
  struct Case {
    size_t nal;
    int rotation;
    std::vector<size_t> sizes;  // packet lengths
  };
  // A packet may have 1116 bytes. At rotation 270 the header is 20 bytes long, so a unit of 1097
  // is split: its 1096 bytes after the unit header become 1094 in the first packet (20 + 2 + 1094
  // = 1116) and 2 in the next (20 + 2 + 2 = 24). The last row divides evenly and must not yield an
  // empty fourth fragment.
  const Case cases[] = {
      {1104, 0, {1116}},                      // 12 + 1104: whole
      {1105, 0, {1116, 16}},                  // FU-A: 1102 bytes of body, then 2 (+2 padding)
      {1096, 270, {1116}},                    // 20 + 1096
      {1097, 270, {1116, 24}},                // 1094 bytes of body per fragment
      {1 + 1102 * 3, 0, {1116, 1116, 1116}},  // the last fragment full
  };
  for (const Case& c : cases) {
    Tsm t;
    ASSERT_EQ(0, t.Video(AnnexB({Nal(0x65, c.nal)}), 1, c.rotation));
    std::vector<size_t> sizes;
    for (const Packet& p : t.c.packets) sizes.push_back(p.bytes.size());
    EXPECT_EQ(c.sizes, sizes) << c.nal << " rotation " << c.rotation;
    // Reassembled FU-A bodies give back the unit.
    if (c.sizes.size() > 1) {
      // The rotation extension adds 8 bytes to the fixed 12.
      const size_t header = c.rotation ? 20 : 12;
      // The unit header is not sent as such. Its upper three bits come from the FU indicator and
      // its type from the FU header: 0x7C and 0x85 give 0x60 | 0x05 = 0x65.
      Bytes nal = {static_cast<uint8_t>((t.c.packets[0].bytes[header] & 0xE0) |
                                        (t.c.packets[0].bytes[header + 1] & 0x1F))};
      for (const Packet& p : t.c.packets) {
        // The last byte of a padded packet tells how many bytes to drop, itself included.
        const size_t pad = Padded(p.bytes) ? p.bytes.back() : 0;
        nal.insert(nal.end(), p.bytes.begin() + header + 2, p.bytes.end() - pad);
      }
      EXPECT_EQ(Nal(0x65, c.nal), nal);
      EXPECT_EQ(0x80 | 5, t.c.packets.front().bytes[header + 1]);        // S
      EXPECT_EQ(0x40 | 5, t.c.packets.back().bytes[header + 1]);         // E
      EXPECT_EQ((0x65 & 0xE0) | 28, t.c.packets.front().bytes[header]);  // FU indicator
      // A decoder takes the marker as the end of the frame, so earlier fragments must not carry
      // it.
      for (size_t i = 0; i + 1 < t.c.packets.size(); ++i) {
        EXPECT_FALSE(Marker(t.c.packets[i].bytes));
      }
      EXPECT_TRUE(Marker(t.c.packets.back().bytes));
    }
  }
}

TEST(MoxRtpPack, RotationExtension) {
  Tsm t;
  ASSERT_EQ(0, t.Video(AnnexB({Nal(0x65, 100)}), 10, 270));
  ASSERT_EQ(0, t.Video(AnnexB({Nal(0x41, 100)}), 20, 0));
  const Bytes& rotated = t.c.packets[0].bytes;
  EXPECT_TRUE(Extension(rotated));
  // BE DE and a length of one 32-bit word, then 0x40 for id 4 with one data byte. That byte is 3
  // for 270 degrees, and two zeros fill the word.
  EXPECT_EQ(B({0xBE, 0xDE, 0x00, 0x01, 0x40, 0x03, 0x00, 0x00}),
            std::string(rotated.begin() + 12, rotated.begin() + 20));
  EXPECT_EQ(0x65, rotated[20]);
  // The extension belongs to a frame, not to the packer: a frame without rotation has none, even
  // after a rotated one.
  EXPECT_FALSE(Extension(t.c.packets[1].bytes));
  EXPECT_EQ(0x41, t.c.packets[1].bytes[12]);
}

TEST(MoxRtpPack, StartCodesMarkersPaddingAndSequence) {
  Tsm t;
  // Lengths chosen for the padding: 12 + 10 grows to 24, 12 + 4 stays at 16, and both 12 + 1 and
  // 12 + 3 grow to 16.
  const std::vector<Bytes> nals = {Nal(0x67, 10), Nal(0x68, 4), Nal(0x65, 1), Nal(0x41, 3)};
  ASSERT_EQ(0, t.Video(AnnexB(nals, 4), 2));
  ASSERT_EQ(0, t.Video(AnnexB(nals, 3), 3));
  ASSERT_EQ(8u, t.c.packets.size());
  for (size_t i = 0; i < 8; ++i) {
    const Bytes& p = t.c.packets[i].bytes;
    // The first four packets come from the first call, the next four from the second.
    const Bytes& nal = nals[i % 4];
    // A 3-byte start code splits exactly as a 4-byte one.
    EXPECT_EQ(nal, Bytes(p.begin() + 12, p.begin() + 12 + nal.size())) << i;
    EXPECT_EQ(i % 4 == 3, Marker(p)) << i;  // the access unit's last slice only
    EXPECT_EQ(0u, p.size() % 4);
    EXPECT_EQ(96, PayloadType(p));
    EXPECT_EQ(kMoxVideoSsrc, Ssrc(p));
    // Video numbering starts at 65500, close enough to the wrap to cross it below.
    EXPECT_EQ(static_cast<uint16_t>(65500 + i), Seq(p));
    // Milliseconds times 90, the RTP video clock: 2 ms give 180, 3 ms give 270.
    EXPECT_EQ(i < 4 ? 180u : 270u, Ts(p));
    EXPECT_EQ(0, t.c.packets[i].type);
    EXPECT_EQ(kMoxStreamRoleShare, t.c.packets[i].role);
    EXPECT_EQ(9u, t.c.packets[i].transfer);
  }
  // A 13-byte packet: three bytes of padding, 00 00 03, and the P bit.
  const Bytes& idr = t.c.packets[2].bytes;
  ASSERT_EQ(16u, idr.size());
  EXPECT_TRUE(Padded(idr));
  EXPECT_EQ(B({0x00, 0x00, 0x03}), std::string(idr.begin() + 13, idr.end()));
  EXPECT_FALSE(Padded(t.c.packets[1].bytes));  // 12 + 4
  // The sequence runs on across the 16-bit wrap.
  for (int i = 0; i < 30; ++i) t.Video(AnnexB({Nal(0x41, 20)}), 4);
  // 8 + 30 packets were sent, so the last one has index 37: 65537 wraps to 1.
  EXPECT_EQ(65500 + 37 - 65536, Seq(t.c.packets.back().bytes));
}

// The marker closes the access unit: it goes on the last packet of its last
// slice, whether that slice is whole or fragmented, and on no other packet.
TEST(MoxRtpPack, OnlyTheAccessUnitsLastSliceCarriesTheMarker) {
  struct Case {
    const char* what;
    std::vector<Bytes> nals;
    std::vector<bool> markers;  // per packet
  };
  // Types 1 and 5 (0x41, 0x65) are slices; 0x67, 0x68 and 0x06 are not, so they never carry the
  // marker, even at the end. Each 1500-byte slice takes two packets, and the marker waits for the
  // fourth.
  const Case cases[] = {
      {"four whole slices",
       {Nal(0x67, 10), Nal(0x68, 4), Nal(0x65, 50), Nal(0x65, 50), Nal(0x65, 50), Nal(0x65, 50)},
       {false, false, false, false, false, true}},
      {"fragmented slices", {Nal(0x41, 1500), Nal(0x41, 1500)}, {false, false, false, true}},
      {"a unit after the last slice",
       {Nal(0x41, 30), Nal(0x41, 30), Nal(0x06, 8)},
       {false, true, false}},
      {"no slice", {Nal(0x67, 10), Nal(0x68, 4)}, {false, false}},
  };
  for (const Case& c : cases) {
    Tsm t;
    ASSERT_EQ(0, t.Video(AnnexB(c.nals), 40));
    std::vector<bool> markers;
    for (const Packet& p : t.c.packets) markers.push_back(Marker(p.bytes));
    EXPECT_EQ(c.markers, markers) << c.what;
  }
  // Slices handed in one by one each close their own input.
  Tsm t;
  // Both calls have the same time stamp, yet each counts as an access unit of its own.
  ASSERT_EQ(0, t.Video(AnnexB({Nal(0x41, 30)}), 40));
  ASSERT_EQ(0, t.Video(AnnexB({Nal(0x41, 30)}), 40));
  ASSERT_EQ(2u, t.c.packets.size());
  EXPECT_TRUE(Marker(t.c.packets[0].bytes));
  EXPECT_TRUE(Marker(t.c.packets[1].bytes));
}

TEST(MoxRtpPack, DataWithoutStartCode) {
  MoxLogCapture log(MOX_LOG_LEVEL_ERROR);
  Tsm t;
  Bytes frame = AnnexB({Nal(0x67, 8)});
  frame.insert(frame.end(), {0x00, 0x00, 0x00, 0x00});  // trailing zeros join the unit
  EXPECT_EQ(0, t.Video(frame, 0));
  ASSERT_EQ(1u, t.c.packets.size());
  // The 8-byte unit and the four zeros make 12 bytes of payload, which needs no padding.
  EXPECT_EQ(12u + 12u, t.c.packets[0].bytes.size());
  t.c.packets.clear();
  // The input has to begin with a start code; one that comes later does not rescue it, and nothing
  // is sent.
  EXPECT_EQ(1, t.Video(Bytes{0x65, 0x00, 0x00, 0x01, 0x65}, 0));
  EXPECT_TRUE(t.c.packets.empty());
  EXPECT_EQ(1u, log.Count("Client InputData is invalid"));
  // Units packed before the fault have been sent.
  EXPECT_EQ(0, t.Video(Bytes{0x00, 0x00, 0x01, 0x00, 0x00, 0x01}, 0));  // two empty units
  EXPECT_TRUE(t.c.packets.empty());
  // An empty frame is no error, and gives no packet either.
  EXPECT_EQ(0, t.Video(Bytes{}, 0));
}

TEST(MoxRtpPack, G711) {
  // 0x7110 is mu-law with the static payload type 0, 0x7111 is A-law with type 8.
  for (const auto& [codec, pt] : {std::pair{0x7110, 0}, std::pair{0x7111, 8}}) {
    Tsm t(static_cast<uint16_t>(codec));
    const Bytes block(160, 0x55);
    ASSERT_EQ(0, t.tsm.InputData(block.data(), 160, 777, MOX_CLIENT_STREAM_AUDIO));
    // Sent as shared audio to show that both streams use one sequence and one time line; its own
    // time stamp of 999 has no effect.
    ASSERT_EQ(0, t.tsm.InputData(block.data(), 160, 999, MOX_CLIENT_STREAM_SHARE_AUDIO));
    ASSERT_EQ(2u, t.c.packets.size());
    for (int i = 0; i < 2; ++i) {
      const Bytes& p = t.c.packets[i].bytes;
      EXPECT_EQ(172u, p.size());
      EXPECT_EQ(pt, PayloadType(p));
      EXPECT_FALSE(Marker(p));
      // Version 2 alone: no padding, no extension.
      EXPECT_EQ(0x80, p[0]);
      EXPECT_EQ(i, Seq(p));
      EXPECT_EQ(kMoxVideoSsrc, Ssrc(p));
      EXPECT_EQ(2, t.c.packets[i].type);
    }
    // The first time stamp as given, then one step per block.
    EXPECT_EQ(777u, Ts(t.c.packets[0].bytes));
    EXPECT_EQ(777u + 160, Ts(t.c.packets[1].bytes));
  }
}

TEST(MoxRtpPack, OpusLevelAndTimeStamps) {
  Tsm t(0x3002);
  ASSERT_EQ(0, t.Audio(Bytes(60, 1), 100, 40));
  // 61 bytes on purpose: audio packets keep an odd length, whereas video packets are padded to a
  // multiple of four.
  ASSERT_EQ(0, t.Audio(Bytes(61, 2), 120, 0));
  const Bytes& loud = t.c.packets[0].bytes;
  const Bytes& quiet = t.c.packets[1].bytes;
  EXPECT_EQ(105, PayloadType(loud));
  EXPECT_TRUE(Marker(loud));
  EXPECT_TRUE(Extension(loud));
  // The same one-word extension as for rotation, but with id 2 (0x20) and the level 40 as its data
  // byte.
  EXPECT_EQ(B({0xBE, 0xDE, 0x00, 0x01, 0x20, 40, 0x00, 0x00}),
            std::string(loud.begin() + 12, loud.begin() + 20));
  EXPECT_EQ(20u + 60, loud.size());
  EXPECT_FALSE(Extension(quiet));
  EXPECT_EQ(12u + 61, quiet.size());
  EXPECT_EQ(2, quiet[12]);
  EXPECT_EQ(4800u, Ts(loud));  // 100 ms x 48
  // One step of 960, which is 20 ms at 48 kHz.
  EXPECT_EQ(4800u + 960, Ts(quiet));
  EXPECT_EQ(1, Seq(quiet));
}

TEST(MoxRtpPack, Aac) {
  Tsm t(0x2001);
  Bytes adts(7, 0xFF);  // a header and no body
  ASSERT_EQ(0, t.Audio(adts, 250));
  const Bytes& empty = t.c.packets[0].bytes;
  // 0xE8 is the marker plus payload type 104, and 0F A0 is 4000. After the SSRC, 00 10 announces
  // 16 bits of AU headers, and the final 00 00 is an AU of size 0.
  EXPECT_EQ(B({0x80, 0xE8, 0, 0, 0, 0, 0x0F, 0xA0, 0x22, 0x33, 0x44, 0x55, 0x00, 0x10, 0x00, 0x00}),
            std::string(empty.begin(), empty.end()));  // 250 ms x 16 = 4000
  // The largest frame accepted. Its first 7 bytes are the ADTS header, which is not sent, leaving
  // 1387.
  Bytes largest(1394);
  for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(0, t.Audio(largest, 260, 30));
  const Bytes& big = t.c.packets[1].bytes;
  ASSERT_EQ(12u + 8 + 4 + 1387, big.size());
  EXPECT_EQ(0x90, big[0]);
  EXPECT_EQ(B({0xBE, 0xDE, 0x00, 0x01, 0x20, 30, 0x00, 0x00}),
            std::string(big.begin() + 12, big.begin() + 20));
  // The AU header is 13 bits of size and 3 bits of index: 1387 is split into 43 and 11, and 43 x
  // 32 + 11 gives it back.
  EXPECT_EQ(1387u, static_cast<unsigned>(big[22] << 5 | big[23] >> 3));  // AU size
  EXPECT_EQ(0, big[23] & 7);                                             // AU index
  EXPECT_EQ(Bytes(largest.begin() + 7, largest.end()), Bytes(big.begin() + 24, big.end()));
  // A fixed step of 1024 samples per frame; the 10 ms between the two inputs would only be 160.
  EXPECT_EQ(4000u + 1024, Ts(big));
  EXPECT_EQ(1, Seq(big));
  MoxLogCapture quiet(0);
  // One byte above the largest frame, and in the next line one byte less than an ADTS header.
  EXPECT_EQ(-1, t.Audio(Bytes(1395), 270));
  EXPECT_EQ(-1, t.Audio(Bytes(6), 270));
  EXPECT_EQ(2u, t.c.packets.size());
  ASSERT_EQ(0, t.Audio(adts, 280));
  EXPECT_EQ(4000u + 2048, Ts(t.c.packets[2].bytes));  // refusals take no step
  EXPECT_EQ(2, Seq(t.c.packets[2].bytes));
}

// Frames the packers' buffers or the runtime cannot take are refused whole.
TEST(MoxRtpPack, OversizedFramesAreRefused) {
  MoxLogCapture quiet(0);
  struct Case {
    uint16_t codec;
    uint32_t type;
    // `fits` is the largest accepted length. `refused` is one byte more, or far more in the A-law
    // row.
    size_t fits, refused;
  };
  // Packed audio has room for 1440 bytes including the 12-byte header, while ready-made RTP may be
  // 1500 bytes long as it stands.
  const Case cases[] = {
      {0x7110, MOX_CLIENT_STREAM_AUDIO, 1440 - 12, 1440 - 11},
      {0x7111, MOX_CLIENT_STREAM_AUDIO, 1440 - 12, 100000},
      {0x3002, MOX_CLIENT_STREAM_AUDIO, 1440 - 12, 1440 - 11},
      {0x2001, MOX_CLIENT_STREAM_AUDIO_RTP, 1500, 1501},
      {0x2001, MOX_CLIENT_STREAM_SHARE_AUDIO_RTP, 1500, 1501},
  };
  for (const Case& c : cases) {
    Tsm t(c.codec);
    EXPECT_EQ(0, t.Audio(Bytes(c.fits, 0x11), 0, 0, c.type)) << c.codec;
    EXPECT_EQ(-1, t.Audio(Bytes(c.refused, 0x11), 20, 0, c.type)) << c.codec;
    // Only the accepted frame arrived; the refused one left no partial packet behind.
    ASSERT_EQ(1u, t.c.packets.size());
    EXPECT_LE(t.c.packets[0].bytes.size(), 1500u);
  }
  // Opus with its level extension has 8 bytes less room.
  Tsm opus(0x3002);
  // 12 + 8 + 1421 is one byte over 1440; the 1420 bytes of the next call fit exactly.
  EXPECT_EQ(-1, opus.Audio(Bytes(1440 - 19, 1), 0, 40));
  EXPECT_EQ(0, opus.Audio(Bytes(1440 - 20, 1), 0, 40));
  // Pre-packed video RTP of every video stream.
  for (uint32_t type : {MOX_CLIENT_STREAM_VIDEO_RTP, MOX_CLIENT_STREAM_SHARE_VIDEO_RTP,
                        MOX_CLIENT_STREAM_SMALL_VIDEO_RTP}) {
    Tsm t;
    SMoxInputVideoData v{};
    v.m_eStreamType = type;
    // One buffer serves both calls; only the length given changes from 1501 to 1500.
    Bytes rtp(1501, 0x80);
    v.m_pData = rtp.data();
    v.m_uLength = 1501;
    EXPECT_EQ(-1, t.tsm.InputVideoData(v));
    v.m_uLength = 1500;
    EXPECT_EQ(0, t.tsm.InputVideoData(v));
    ASSERT_EQ(1u, t.c.packets.size());
    EXPECT_EQ(1500u, t.c.packets[0].bytes.size());
    EXPECT_EQ(0, t.c.packets[0].type);
  }
}

TEST(MoxRtpPack, InitAudioInfoAndRouting) {
  MoxLogCapture log(MOX_LOG_LEVEL_INFO);
  Tsm t(0x7111);
  EXPECT_EQ(kMoxAudioG711A, t.tsm.AudioFormat());
  EXPECT_EQ(1u, log.Count("CMoxSysTsm::Init header_audio_format:7111, audioFormat:2"));
  // Only the first Init counts.
  const Bytes other = MediaHeader(0x3002);
  // Returns 1 and changes nothing, so the A-law format from the first header stays.
  EXPECT_EQ(1, t.tsm.Init(other.data(), 40, 1, &Collector::Callback, 1, 0));
  EXPECT_EQ(kMoxAudioG711A, t.tsm.AudioFormat());

  // Mode 1: the audio description decides; a format of 0 is refused.
  Tsm talk(0x2001, 1);
  auto info = std::make_shared<Audio_Info>();
  info->sAudioFormat = 0;
  // The refusal leaves the earlier format in place, as the check below shows.
  talk.tsm.SetAudioInfo(info);
  EXPECT_EQ(1u, log.Count("audio_format is invalid audio_format:0"));
  EXPECT_EQ(kMoxAudioAac, talk.tsm.AudioFormat());
  info->sAudioFormat = kMoxAudioG711U;
  info->uAudioSamplesrate = 8000;
  info->uAFrameInterval = 40;
  talk.tsm.SetAudioInfo(info);
  EXPECT_EQ(kMoxAudioG711U, talk.tsm.AudioFormat());
  // The interval is given in milliseconds but returned in samples: 40 x 8000 / 1000 = 320.
  EXPECT_EQ(320u, talk.tsm.AudioFrameInterval());
  ASSERT_EQ(0, talk.Audio(Bytes(320, 1), 0));
  ASSERT_EQ(0, talk.Audio(Bytes(320, 1), 40));
  // The packer steps by the interval from the description, not by a built-in 20 ms.
  EXPECT_EQ(320u, Ts(talk.c.packets[1].bytes));
  // Other modes map the header again, whatever the description says.
  Tsm conference(0x3002, 2);
  // `info` still names mu-law here, but in mode 2 the header codec 0x3002 wins.
  conference.tsm.SetAudioInfo(info);
  EXPECT_EQ(kMoxAudioOpus, conference.tsm.AudioFormat());
  Tsm unknown(0x1234, 2);
  EXPECT_EQ(kMoxAudioAac, unknown.tsm.AudioFormat());  // unchanged default

  // Routing by stream type: header, ready audio RTP, ignored kinds.
  Tsm r;
  // Set before the first input, so that the packets carry this id.
  r.tsm.SetClientId(42);
  const Bytes bytes(40, 7);
  EXPECT_EQ(0, r.tsm.InputData(bytes.data(), 40, 0, MOX_CLIENT_STREAM_HEADER));
  EXPECT_EQ(0, r.tsm.InputData(bytes.data(), 40, 0, MOX_CLIENT_STREAM_AUDIO_RTP));
  EXPECT_EQ(0, r.tsm.InputData(bytes.data(), 40, 0, static_cast<MOX_CLIENT_STREAM_TYPE>(3)));
  EXPECT_EQ(0, r.tsm.InputData(bytes.data(), 40, 0, static_cast<MOX_CLIENT_STREAM_TYPE>(4)));
  // Four inputs, two packets: kinds 3 and 4 are accepted with 0 but dropped, so a return of 0 does
  // not prove that something was sent.
  ASSERT_EQ(2u, r.c.packets.size());
  // The media header is passed on under type -1, apart from video (0) and audio (2).
  EXPECT_EQ(-1, r.c.packets[0].type);
  EXPECT_EQ(2, r.c.packets[1].type);
  EXPECT_EQ(42u, r.c.packets[1].client);
  EXPECT_EQ(bytes, r.c.packets[1].bytes);

  // No manager, or no callback: nothing is handed on.
  CMoxSysTsm orphan(nullptr);
  Collector c;
  orphan.Init(bytes.data(), 40, 2, &Collector::Callback, 1, 0);
  EXPECT_EQ(0, orphan.InputData(bytes.data(), 40, 0, MOX_CLIENT_STREAM_AUDIO_RTP));
  // Has a manager but was never given to Init, so there is no callback; the input still returns 0.
  CMoxSysTsm silent(&c);
  EXPECT_EQ(0, silent.InputData(bytes.data(), 40, 0, MOX_CLIENT_STREAM_AUDIO_RTP));
  EXPECT_TRUE(c.packets.empty());
}

}  // namespace
}  // namespace mox_test
