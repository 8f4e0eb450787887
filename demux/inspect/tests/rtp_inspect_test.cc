// The RTP probe, the session description reader and the time parser.
#include "rtp_inspect.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "inspect_builders.h"
#include "stream_builder.h"

namespace qv::inspect::testing {
namespace {

using qv::demux::testing::H264PpsNal;
using qv::demux::testing::H264Sps;
using qv::demux::testing::H264SpsNal;
using qv::demux::testing::RtpFields;
using qv::demux::testing::RtpPacket;

struct Packet {
  uint32_t pt;
  uint32_t ssrc;
  size_t payload;
};

// Packets of several streams, each numbered on from 100.
Bytes Interleave(const std::vector<Packet>& packets, uint8_t fill = 0x55) {
  Bytes out;
  // Pairs of SSRC and next sequence number, one for each stream met so far.
  std::vector<std::pair<uint32_t, uint32_t>> seq;
  for (const Packet& p : packets) {
    uint32_t* next = nullptr;
    for (auto& s : seq) {
      if (s.first == p.ssrc) next = &s.second;
    }
    if (next == nullptr) {
      seq.push_back({p.ssrc, 100});
      // The pointer is taken after push_back, which may move the elements, and is looked up afresh
      // for each packet, so it does not outlive a later growth of the vector.
      next = &seq.back().second;
    }
    RtpFields f;
    f.payload_type = p.pt;
    f.ssrc = p.ssrc;
    f.seq = (*next)++;
    Append(&out, RtpPacket(f, Bytes(p.payload, fill)));
  }
  return out;
}

// Returns 0 when the bytes are recognised as RTP and 1 when not. The table must be zeroed before
// the walk, since its count says how many places are taken. Callers that want to see the recorded
// streams pass their own zeroed table; the others get a local one.
int Probe(const Bytes& b, MULTIMEDIA_INFO* info, SRTPHdrSaved* table = nullptr) {
  SRTPHdrSaved local;
  memset(&local, 0, sizeof(local));
  *info = MULTIMEDIA_INFO{};
  return ParseStreamAsRTPSystem(b.data(), static_cast<uint32_t>(b.size()), info,
                                table != nullptr ? table : &local);
}

// Twenty consecutive packets of one video stream are not enough by themselves. Adding ten audio
// packets with an SSRC of their own makes the same video count.
TEST(RtpInspect, VideoAloneIsNotRecognisedVideoWithAudioIs) {
  std::vector<Packet> video;
  for (int i = 0; i < 20; ++i) video.push_back({96, 0xAAAA, 300});
  MULTIMEDIA_INFO info;
  EXPECT_EQ(Probe(Interleave(video), &info), 1);

  std::vector<Packet> both;
  for (int i = 0; i < 20; ++i) {
    both.push_back({96, 0xAAAA, 300});
    if (i % 2 == 0) both.push_back({0, 0xBBBB, 160});
  }
  ASSERT_EQ(Probe(Interleave(both), &info), 0);
  EXPECT_EQ(info.system_format, INSPECT_SYSTEM_RTP);
  EXPECT_EQ(info.video_codec, 0x100);
  EXPECT_EQ(info.audio_codec, 0x7110);
}

TEST(RtpInspect, PayloadTypesMapToCodecs) {
  struct Case {
    uint32_t pt;
    bool video;
    uint16_t codec;
  } cases[] = {{0, false, 0x7110},   {8, false, 0x7111},   {14, false, 0x2000},
               {97, false, 0x7001},  {98, false, 0x7221},  {102, false, 0x7262},
               {103, false, 0x7260}, {104, false, 0x2001}, {26, true, 4},
               {35, true, 0x200},    {99, true, 0x200},    {96, true, 0x100},
               {105, true, 0x201}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pt);
    std::vector<Packet> packets;
    for (int i = 0; i < 6; ++i) {
      packets.push_back({c.pt, 0x1000, 100});
      // Video alone is not recognised, so each type is paired with a stream of the other kind:
      // A-law (8) beside video types, 96 beside audio types. The check then looks at the side
      // under test.
      packets.push_back({c.video ? 8u : 96u, 0x2000, 100});
    }
    MULTIMEDIA_INFO info;
    ASSERT_EQ(Probe(Interleave(packets), &info), 0);
    EXPECT_EQ(c.video ? info.video_codec : info.audio_codec, c.codec);
  }
}

// The header alone is enough: its fields are copied into the result and no RTP packet has to
// follow.
TEST(RtpInspect, AMediaHeaderNamingAFormatIsAcceptedAtOnce) {
  const Bytes header = MediaHeader({.system_format = 4, .video_codec = 0x100});
  MULTIMEDIA_INFO info;
  ASSERT_EQ(Probe(header, &info), 0);
  EXPECT_EQ(info.system_format, 4);
  EXPECT_EQ(info.video_codec, 0x100);
  // Without a format the header alone is nothing, and the walk starts at its
  // first byte.
  const Bytes empty = MediaHeader({.video_codec = 0x100});
  EXPECT_EQ(Probe(empty, &info), 1);
  std::vector<Packet> both;
  for (int i = 0; i < 8; ++i) {
    both.push_back({96, 0xAAAA, 200});
    both.push_back({8, 0xBBBB, 160});
  }
  ASSERT_EQ(Probe(Cat({empty, Interleave(both)}), &info), 0);
  EXPECT_EQ(info.audio_codec, 0x7111);
}

TEST(RtpInspect, TenStreamsFillTheTable) {
  std::vector<Packet> packets;
  // Each round the walk confirms about one more stream: it jumps to the next
  // packet of the stream it has just confirmed.
  for (int round = 0; round < 15; ++round) {
    // Eleven streams, one more than the table holds: one of audio and ten of video. At about one
    // confirmation a round, 15 rounds suffice to fill all ten places.
    for (uint32_t s = 0; s < 11; ++s) packets.push_back({s == 0 ? 8u : 96u, 0x100 + s, 100});
  }
  MULTIMEDIA_INFO info;
  SRTPHdrSaved table;
  memset(&table, 0, sizeof(table));
  // With the table full the probe answers 1, although the data holds both audio and video.
  EXPECT_EQ(Probe(Interleave(packets), &info, &table), 1);
  EXPECT_EQ(table.count, 10u);
}

// Payload bytes that look like RTP headers of other streams (version 2, a
// known payload type) are confirmed by no successor and must not take places
// in the table.
TEST(RtpInspect, HeaderLikePayloadBytesAreNotRecorded) {
  // 24 headers, more than the table's ten places, each with its own SSRC. The same block goes into
  // every video packet with unchanged sequence numbers, so a later copy of a header is a repeat
  // and not its successor.
  Bytes fake;
  for (uint32_t k = 0; k < 24; ++k) {
    RtpFields f;
    f.payload_type = 96;
    f.ssrc = 0xF0000000 + k;
    f.seq = k;
    Append(&fake, RtpPacket(f, Bytes(4, 0x33)));
  }
  std::vector<Packet> packets;
  Bytes stream;
  for (int i = 0; i < 10; ++i) {
    RtpFields v;
    v.payload_type = 96;
    v.ssrc = 0xAAAA;
    // The real streams number their packets consecutively, which is what sets them apart from the
    // headers inside the payload.
    v.seq = 500 + i;
    Append(&stream, RtpPacket(v, fake));
    RtpFields a;
    a.payload_type = 8;
    a.ssrc = 0xBBBB;
    a.seq = 900 + i;
    Append(&stream, RtpPacket(a, Bytes(160, 0xD5)));
  }
  MULTIMEDIA_INFO info;
  SRTPHdrSaved table;
  memset(&table, 0, sizeof(table));
  ASSERT_EQ(Probe(stream, &info, &table), 0);
  EXPECT_EQ(info.video_codec, 0x100);
  EXPECT_EQ(info.audio_codec, 0x7111);
  // Just the two real streams are recorded.
  EXPECT_EQ(table.count, 2u);
}

TEST(RtpInspect, TheWalkSeesOnlyTheFirstTwoMegabytes) {
  std::vector<Packet> video;
  // 1600 packets of 12 + 1400 bytes make 2,259,200 bytes, beyond the limit of 2,097,152. The audio
  // appended after them lies outside the walk, so the result is that of video alone.
  for (int i = 0; i < 1600; ++i) video.push_back({96, 0xAAAA, 1400});
  Bytes stream = Interleave(video);
  // Guards the test itself: with a shorter stream the audio would fall inside the limit.
  ASSERT_GT(stream.size(), 0x200000u);
  std::vector<Packet> audio;
  for (int i = 0; i < 8; ++i) audio.push_back({8, 0xBBBB, 160});
  Append(&stream, Interleave(audio));
  MULTIMEDIA_INFO info;
  EXPECT_EQ(Probe(stream, &info), 1);
}

TEST(RtpInspect, ConfirmationMatchesByModeAndFindsTheDistance) {
  const Bytes two = Interleave({{96, 0xAAAA, 50}, {96, 0xAAAA, 50}});
  SRTPHdrSaved table;
  memset(&table, 0, sizeof(table));
  SRTPInfo candidate{};
  // Confirmation takes two steps: the first reads a candidate header from 12 bytes, the second
  // looks for another packet of the same stream behind it. The caller sets the candidate's
  // position in between, because the distance is measured from there.
  ASSERT_EQ(JudgeIfRTPTemporary(two.data(), 12, &candidate.header), 0);
  candidate.position = two.data();
  ASSERT_EQ(JudgeIfRTPDetailed(0, two.data() + 12, static_cast<uint32_t>(two.size() - 12),
                               &candidate, &table),
            0);
  // Header and payload of the first packet, 12 + 50, although the search began 12 bytes in.
  EXPECT_EQ(candidate.distance, 62u);
  // The table notes the candidate's own position, not that of the packet that confirmed it.
  EXPECT_EQ(table.latest.position, two.data());
  // Mode 2 is refused as a bad argument. Ten bytes would also be too few for a header, so the mode
  // is judged before the length.
  EXPECT_EQ(JudgeIfRTPDetailed(2, two.data(), 10, &candidate, &table),
            static_cast<int>(0x80000001));
  EXPECT_EQ(JudgeIfRTPDetailed(0, two.data() + 12, 5, &candidate, &table),
            static_cast<int>(RTP_INSPECT_MORE_DATA));
  EXPECT_EQ(JudgeIfRTPTemporary(two.data(), 11, &candidate.header),
            static_cast<int>(RTP_INSPECT_MORE_DATA));
  Bytes csrc = two;
  // Still version 2, but with a CSRC count of 1, which the header check turns down.
  csrc[0] = 0x81;
  EXPECT_EQ(JudgeIfRTPTemporary(csrc.data(), 12, &candidate.header), 1);

  SRTPHdr a{};
  SRTPHdr b{};
  a.ssrc = b.ssrc = 7;
  a.payload_type = b.payload_type = 96;
  a.sequence = 11;
  b.sequence = 10;
  // The order of the arguments matters: the first header must be numbered one after the second.
  // The comparison by SSRC accepts the same pair either way round in sequence.
  EXPECT_EQ(JudgeIfRTPByAnotherOneExact(&a, &b), 0);
  EXPECT_EQ(JudgeIfRTPByAnotherOneExact(&b, &a), 1);
  EXPECT_EQ(JudgeIfRTPByAnotherOneBySSRC(&b, &a), 0);
  EXPECT_EQ(JudgeIfRTPByAnotherOneExact(nullptr, &a), static_cast<int>(0x80000001));
}

// A stream is known by SSRC and payload type together. A new sequence number updates the entry in
// place, while type 97 under the same SSRC takes a second place.
TEST(RtpInspect, SavingOverwritesAStreamOrAppends) {
  SRTPHdrSaved table;
  memset(&table, 0, sizeof(table));
  SRTPInfo c{};
  c.header.ssrc = 1;
  c.header.payload_type = 96;
  c.header.sequence = 5;
  EXPECT_EQ(SavRTPHdr(&c, &table), 0);
  c.header.sequence = 6;
  EXPECT_EQ(SavRTPHdr(&c, &table), 0);
  EXPECT_EQ(table.count, 1u);
  EXPECT_EQ(table.streams[0].header.sequence, 6u);
  c.header.payload_type = 97;
  EXPECT_EQ(SavRTPHdr(&c, &table), 0);
  EXPECT_EQ(table.count, 2u);
  // The candidate already stands in the table, yet a count of 10 makes the call answer 1: a full
  // table refuses even a stream it holds.
  table.count = 10;
  EXPECT_EQ(SavRTPHdr(&c, &table), 1);
}

TEST(RtpInspect, TheStrictWalkStopsAtTwoConsecutivePackets) {
  const Bytes stream =
      Interleave({{96, 0xAAAA, 80}, {96, 0xAAAA, 80}, {96, 0xAAAA, 80}, {96, 0xAAAA, 80}});
  SRTPHdrSaved table;
  memset(&table, 0, sizeof(table));
  uint32_t remaining = 0;
  EXPECT_EQ(ParseStreamASRTPStreamDetail(stream.data(), static_cast<uint32_t>(stream.size()),
                                         &remaining, &table),
            0);
  // Each packet is 12 + 80 = 92 bytes. The walk ends after the first two, which leaves 184 of the
  // 368 bytes.
  EXPECT_EQ(remaining, stream.size() - 2 * 92);
  // The top two bits of 0x11 are 00, so no position in this block can pass for RTP version 2.
  Bytes noise(200, 0x11);
  memset(&table, 0, sizeof(table));
  EXPECT_NE(ParseStreamASRTPStreamDetail(noise.data(), 200, &remaining, &table), 0);
}

// --- Session descriptions ---

std::string Base64(const Bytes& b) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  size_t i = 0;
  // The bound is written as i + 2 < size, not i < size - 2, which would wrap for fewer than two
  // bytes. Empty input gives an empty string.
  for (; i + 2 < b.size(); i += 3) {
    const uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    for (int k6 = 18; k6 >= 0; k6 -= 6) s += k[(v >> k6) & 63];
  }
  // One byte left over gives two characters and two pads: 0x68 becomes "aA==".
  if (i + 1 == b.size()) {
    const uint32_t v = b[i] << 16;
    s += k[(v >> 18) & 63];
    s += k[(v >> 12) & 63];
    s += "==";
  } else if (i + 2 == b.size()) {
    const uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    s += k[(v >> 18) & 63];
    s += k[(v >> 12) & 63];
    s += k[(v >> 6) & 63];
    s += '=';
  }
  return s;
}

// Session descriptions carry bare NAL units, so the builder's 4-byte start code is cut off. The
// input must have at least four bytes.
Bytes WithoutStartCode(const Bytes& nal) { return Bytes(nal.begin() + 4, nal.end()); }

// The session is zeroed first, so a field that the parser leaves alone reads as 0 in the checks.
RTP_SESSION_INFO Parse(const std::string& text) {
  RTP_SESSION_INFO s;
  memset(&s, 0, sizeof(s));
  sdp_parse(text.data(), static_cast<uint32_t>(text.size()), &s);
  return s;
}

TEST(SdpParse, AnH264TrackTakesItsParameterSetsAndSize) {
  H264Sps sps;
  // Macroblocks are 16 pixels wide and high: 40 x 16 = 640 and 23 x 16 = 368.
  sps.width_mbs = 40;
  sps.height_units = 23;  // 640 x 368
  const Bytes sps_nal = H264SpsNal(sps);
  const Bytes pps_nal = H264PpsNal();
  const std::string sdp =
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nm=video 0 RTP/AVP 96\r\n"
      "a=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=" +
      Base64(WithoutStartCode(sps_nal)) + "," + Base64(WithoutStartCode(pps_nal)) +
      "; profile-level-id=42001e\r\n";
  const RTP_SESSION_INFO s = Parse(sdp);
  ASSERT_EQ(s.track_count, 1u);
  const RTP_TRACK_INFO& t = s.tracks[0];
  EXPECT_EQ(t.media_kind, 1u);
  EXPECT_EQ(t.codec, 0x100u);
  EXPECT_EQ(t.payload_type, 96u);
  EXPECT_EQ(t.clock_rate, 90000u);
  // The parser puts a start code before each decoded set and stores the sets one after the other.
  // The SPS and PPS lengths include those four bytes.
  const Bytes sets = Cat({sps_nal, pps_nal});
  ASSERT_EQ(t.parameter_length, sets.size());
  EXPECT_EQ(Bytes(t.parameter_data, t.parameter_data + t.parameter_length), sets);
  EXPECT_EQ(t.sps_length, sps_nal.size());
  EXPECT_EQ(t.pps_length, pps_nal.size());
  EXPECT_EQ(t.width, 640u);
  EXPECT_EQ(t.height, 368u);
}

// The size comes from the SPS wherever it stands in the list.
TEST(SdpParse, ThePictureSizeComesFromTheSpsEvenAfterThePps) {
  H264Sps sps;
  sps.width_mbs = 20;
  sps.height_units = 15;
  const std::string sdp =
      "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n"
      "a=fmtp:96 sprop-parameter-sets=" +
      Base64(WithoutStartCode(H264PpsNal())) + "," + Base64(WithoutStartCode(H264SpsNal(sps))) +
      "\n";
  const RTP_SESSION_INFO s = Parse(sdp);
  EXPECT_EQ(s.tracks[0].width, 320u);
  EXPECT_EQ(s.tracks[0].height, 240u);
}

// The lower-case name leaves the codec at 0, yet the clock rate of the same line is kept. The
// second track gets codec and rate from static type 8 alone, and the ignored third line's rtpmap
// must not turn its 0x7111 into 0x7110.
TEST(SdpParse, NamesAreCaseSensitiveAndStaticTypesNeedNoMap) {
  const RTP_SESSION_INFO s = Parse(
      "m=video 0 RTP/AVP 96\na=rtpmap:96 h264/90000\n"
      "m=audio 0 RTP/AVP 8\n"
      "m=audio 0 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n");
  ASSERT_EQ(s.track_count, 2u);  // the third media line is ignored
  EXPECT_EQ(s.tracks[0].codec, 0u);
  EXPECT_EQ(s.tracks[0].clock_rate, 90000u);
  EXPECT_EQ(s.tracks[1].media_kind, 0u);
  EXPECT_EQ(s.tracks[1].codec, 0x7111u);
  EXPECT_EQ(s.tracks[1].clock_rate, 8000u);
}

// The media line says audio throughout, so the codec follows the name and not the media kind.
// "H2640" shows that the whole name has to match, and the trailing "/2" must not disturb the clock
// rate.
TEST(SdpParse, DynamicNamesMapToCodecs) {
  struct Case {
    const char* name;
    uint32_t codec;
  } cases[] = {{"H264", 0x100},   {"MP4V-ES", 3},      {"H265", 5},  {"mpeg4-generic", 0x2001},
               {"G7221", 0x7221}, {"G726-16", 0x7262}, {"H2640", 0}, {"opus", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RTP_SESSION_INFO s =
        Parse(std::string("m=audio 0 RTP/AVP 100\na=rtpmap:100 ") + c.name + "/48000/2\n");
    EXPECT_EQ(s.tracks[0].codec, c.codec);
    EXPECT_EQ(s.tracks[0].clock_rate, 48000u);
  }
}

// Spaces between the hex digits are skipped, both letter cases count, and the semicolon ends the
// value, which leaves nine bytes.
TEST(SdpParse, Mpeg4ConfigIsDecodedFromHex) {
  const RTP_SESSION_INFO s = Parse(
      "m=video 0 RTP/AVP 97\na=rtpmap:97 MP4V-ES/90000\n"
      "a=fmtp:97 profile-level-id=1;config=000001B001 00 0001b5;x=1\n");
  const Bytes want = {0x00, 0x00, 0x01, 0xB0, 0x01, 0x00, 0x00, 0x01, 0xB5};
  ASSERT_EQ(s.tracks[0].parameter_length, want.size());
  EXPECT_EQ(Bytes(s.tracks[0].parameter_data, s.tracks[0].parameter_data + want.size()), want);
}

TEST(SdpParse, ParametersThatDoNotFitAreDropped) {
  // Sets adding up past 1024 bytes: the rest of the line is dropped.
  const std::string big = Base64(Bytes(600, 0x68));
  const RTP_SESSION_INFO s = Parse(
      "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n"
      "a=fmtp:96 sprop-parameter-sets=" +
      big + "," + big + "\n");
  // The first set takes 4 + 600 bytes. The second would bring the total to 1208, over the 1024
  // that fit, so the first stays by itself.
  EXPECT_EQ(s.tracks[0].parameter_length, 604u);
  // The digits stand for 1025 bytes, one too many. The config is then dropped whole and not cut to
  // fit.
  const std::string hex(2 * 1025, 'a');
  const RTP_SESSION_INFO m =
      Parse("m=video 0 RTP/AVP 97\na=rtpmap:97 MP4V-ES/90000\na=fmtp:97 config=" + hex + "\n");
  EXPECT_EQ(m.tracks[0].parameter_length, 0u);
}

TEST(SdpParse, ANulEndsTheText) {
  std::string text = "m=video 0 RTP/AVP 96\n";
  text += '\0';
  text += "m=audio 0 RTP/AVP 0\n";
  // The length passed covers the second media line too; the NUL hides it.
  EXPECT_EQ(Parse(text).track_count, 1u);
  // An attribute with no media line before it creates no track, and neither does a media line that
  // is not audio or video.
  EXPECT_EQ(Parse("a=rtpmap:96 H264/90000\n").track_count, 0u);
  EXPECT_EQ(Parse("a=range:npt=0-12.5\nm=image 0 udp t38\n").track_count, 0u);
}

// --- Dates and durations ---

class ParseTime : public ::testing::Test {
 protected:
  // Pins the time zone to central European time with summer time from the last Sunday in March to
  // the last in October, so local dates give the same result on any machine.
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Copied, because the string from getenv may not survive the setenv below.
    if (tz != nullptr) saved_ = tz;
    had_tz_ = tz != nullptr;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  // A variable that was unset is removed again and not left empty, and tzset makes the C library
  // take up the restored zone.
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string saved_;
  bool had_tz_ = false;
};

// A nonzero duration argument reads the text as a length of time, zero as a date. Results are in
// microseconds.
int64_t Time(const char* text, int duration, int* result = nullptr) {
  int64_t t = 0;
  const int r = vek_av_parse_time(&t, text, duration);
  if (result != nullptr) *result = r;
  return t;
}

TEST_F(ParseTime, Durations) {
  // Two fields are minutes and seconds, so "02:03" is 123 s; "1:02:03.5" is 3600 + 120 + 3.5 s.
  // Digits past the sixth decimal are cut off, not rounded: .1234567 gives 123456.
  struct Case {
    const char* text;
    int64_t us;
  } cases[] = {{"1:02:03.5", 3723500000}, {"-90", -90000000}, {"02:03", 123000000},
               {"12.1234567", 12123456},  {"0", 0},           {"99:59:59", 359999000000},
               {"3723.25", 3723250000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int result = -1;
    EXPECT_EQ(Time(c.text, 1, &result), c.us);
    EXPECT_EQ(result, 0);
  }
  // A failed parse stores INT64_MIN as well as returning the error. Hours stop at two digits,
  // seconds at 59, and text left over after the number is refused.
  for (const char* bad : {"", "-", "1:60", "abc", "12x", "1:02:03.5s", "100:00:00"}) {
    SCOPED_TRACE(bad);
    int result = 0;
    EXPECT_EQ(Time(bad, 1, &result), INT64_MIN);
    EXPECT_EQ(result, AV_PARSE_TIME_EINVAL);
  }
}

TEST_F(ParseTime, DatesWithAndWithoutAZone) {
  struct tm utc = {};
  utc.tm_year = 2024 - 1900;
  // Months count from 0, so 6 is July, a month with summer time in the pinned zone.
  utc.tm_mon = 6;
  utc.tm_mday = 15;
  utc.tm_hour = 12;
  utc.tm_min = 30;
  utc.tm_sec = 45;
  const int64_t want_utc = static_cast<int64_t>(timegm(&utc)) * 1000000;
  EXPECT_EQ(vek_av_timegm(&utc), want_utc / 1000000);
  EXPECT_EQ(Time("2024-07-15T12:30:45Z", 0), want_utc);
  EXPECT_EQ(Time("20240715 123045.25z", 0), want_utc + 250000);
  struct tm local = utc;
  // With -1 mktime works out for itself whether summer time applies. A 0 would declare standard
  // time and put the result an hour off.
  local.tm_isdst = -1;
  const int64_t want_local = static_cast<int64_t>(mktime(&local)) * 1000000;
  // 12:30:45 local time is 10:30:45 UTC, so the local reading lies two hours earlier.
  EXPECT_EQ(want_utc - want_local, 2 * 3600 * 1000000LL);  // summer time in the pinned zone
  EXPECT_EQ(Time("2024-07-15 12:30:45", 0), want_local);
  EXPECT_EQ(Time("2024-07-15t123045", 0), want_local);

  // A time without a date is today.
  const time_t now = time(nullptr);
  struct tm today;
  // The text ends in Z, so today's date has to be taken in UTC, not in the pinned zone.
  gmtime_r(&now, &today);
  today.tm_hour = 1;
  today.tm_min = 2;
  today.tm_sec = 3;
  EXPECT_EQ(Time("01:02:03Z", 0), static_cast<int64_t>(timegm(&today)) * 1000000);

  // Cut to whole seconds, so it cannot lie after the microsecond value that the parser returns.
  const int64_t before = static_cast<int64_t>(time(nullptr)) * 1000000;
  const int64_t t = Time("NOW", 0);
  EXPECT_GE(t, before);
  for (const char* bad :
       {"2024-13-01 00:00:00", "2024-07-15", "2024-07-15T25:00:00", "2024-07-15T12:30:45Zx"}) {
    SCOPED_TRACE(bad);
    int result = 0;
    EXPECT_EQ(Time(bad, 0, &result), INT64_MIN);
    EXPECT_EQ(result, AV_PARSE_TIME_EINVAL);
  }
}

// A blank in the format matches the two blanks in the text, and "%%" matches a percent sign. The
// return value points at the first character not consumed, or is null when the text does not match
// or a conversion is unknown.
TEST(SmallStrptime, MatchesTheFormat) {
  struct tm tm = {};
  const char* rest = vek_av_small_strptime("12:34  %x", "%H:%M %%x", &tm);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(*rest, '\0');
  EXPECT_EQ(tm.tm_hour, 12);
  EXPECT_EQ(tm.tm_min, 34);
  EXPECT_EQ(vek_av_small_strptime("1234", "%H%M%S", &tm), nullptr);  // seconds missing
  EXPECT_EQ(vek_av_small_strptime("1", "%q", &tm), nullptr);
  // The year takes four digits and the month at most two, "12", which leaves the "3". The fields
  // are stored as struct tm wants them: 2024 - 1900 = 124, and December as 11.
  EXPECT_STREQ(vek_av_small_strptime("2024123", "%Y%m", &tm), "3");
  EXPECT_EQ(tm.tm_year, 124);
  EXPECT_EQ(tm.tm_mon, 11);
}

TEST(AsciiHelpers, CaseInsensitiveComparison) {
  const char* rest = nullptr;
  EXPECT_EQ(av_stristart("NPT=1-2", "npt=", &rest), 1);
  EXPECT_STREQ(rest, "1-2");
  EXPECT_EQ(av_stristart("np", "npt=", nullptr), 0);
  EXPECT_EQ(av_strcasecmp("Now", "nOW"), 0);
  // In ASCII 'a' (97) comes after 'B' (66), so the negative result shows that both are folded to
  // one case before they are compared.
  EXPECT_LT(av_strcasecmp("a", "B"), 0);
  EXPECT_EQ(av_isdigit('7'), 1);
  EXPECT_EQ(av_isdigit('x'), 0);
  EXPECT_EQ(vek_av_isspace('\v'), 1);
  EXPECT_EQ(vek_av_isspace('x'), 0);
}

}  // namespace
}  // namespace qv::inspect::testing
