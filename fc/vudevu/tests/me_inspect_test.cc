// Inspection of media headers, SDP and RTMP metadata.
#include "me_inspect.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "vudevu_result.h"

namespace {

using namespace VudevU;

// Builds a 40-byte header with little-endian fields. Bytes that are not set stay zero, which the
// wider fields rely on: 48000 is 0xBB80, stored as 80 BB with two zero bytes above it.
std::vector<unsigned char> Header(const char* magic, uint16_t version, uint16_t sys, uint16_t video,
                                  uint16_t audio, uint8_t encryption = 0, uint8_t marks = 0) {
  std::vector<unsigned char> h(40, 0);
  memcpy(h.data(), magic, 4);
  auto put16 = [&](size_t at, uint16_t v) { h[at] = v & 0xFF, h[at + 1] = v >> 8; };
  put16(4, version);
  put16(8, sys);
  put16(10, video);
  put16(12, audio);
  h[14] = 2;
  h[15] = 16;
  h[16] = 0x80, h[17] = 0xBB;                // 48000
  h[20] = 0x00, h[21] = 0xF4, h[22] = 0x01;  // 128000
  h[24] = encryption;
  h[25] = marks;
  return h;
}

// Bits of the encryption byte turn into flags only from certain versions on. 0x01 gives flag bit 2
// from 0x0102, while 0x02 and 0x04 give bits 4 and 5 in the 0x0103 cases. So 0x85 yields bits 2
// and 5 under 0x0103, but 0x84 yields nothing under 0x0102. The marks byte 0x81 adds bit 3 under
// 0x0102, making 0x0C, and is ignored under 0x0101.
TEST(MediaHeader, FlagsFollowTheVersion) {
  struct Case {
    uint16_t version;
    uint8_t encryption, marks;
    uint32_t flags;
  };
  const Case cases[] = {
      {0x0101, 0x81, 0, 0},       {0x0102, 0x81, 0, 1u << 2},
      {0x0102, 0x85, 0x81, 0x0C}, {0x0103, 0x85, 0, (1u << 2) | (1u << 5)},
      {0x0103, 0x82, 0, 1u << 4}, {0x0103, 0x83, 0, (1u << 2) | (1u << 4)},
      {0x0102, 0x84, 0, 0},       {0x0101, 0x00, 0x81, 0},
  };
  CMEInspect inspect;
  for (const Case& c : cases) {
    auto h = Header("IMQZ", c.version, 3, 0x100, 0x2001, c.encryption, c.marks);
    _MEDIA_INFO_ info;
    ASSERT_EQ(inspect.MediaHeaderToMediaInfo(h.data(), 40, &info), 0);
    // The unary plus promotes the byte to int, so a failure prints a number and not a character.
    EXPECT_EQ(info.stVideoInfo[0].nFlags, c.flags) << std::hex << c.version << " " << +c.encryption;
    EXPECT_EQ(info.enSysFormat, 3u);
    EXPECT_EQ(info.nVideoNum, 1u);
    EXPECT_EQ(info.stAudioInfo[0].nSampleRate, 48000u);
    EXPECT_EQ(info.stAudioInfo[0].nBitRate, 128000u);
    EXPECT_EQ(info.stAudioInfo[0].nChannels, 2u);
  }
}

TEST(MediaHeader, AudioOnlyLegacyAndRefusals) {
  CMEInspect inspect;
  _MEDIA_INFO_ info;
  // A video codec of 0 means no video track, so only audio is counted, and its codec 0x7260 is
  // stored as 0x7262.
  auto audio_only = Header("IMQZ", 0x0101, 2, 0, 0x7260);
  ASSERT_EQ(inspect.MediaHeaderToMediaInfo(audio_only.data(), 40, &info), 0);
  EXPECT_EQ(info.nVideoNum, 0u);
  EXPECT_EQ(info.nAudioNum, 1u);
  EXPECT_EQ(info.stAudioInfo[0].enCodec, 0x7262u);

  // In the legacy layout the magic alone selects the video codec, and the audio codec is read from
  // offset 32. Two audio values are renumbered, 0x1014 to 0x2000 and 0x1012 to 0x7221; the other
  // two are stored as they are.
  struct Legacy {
    const char* magic;
    uint32_t audio, video, stored;
  };
  const Legacy legacy[] = {{"4HQZ", 0x1014, 1, 0x2000},
                           {"2MXV", 0x1012, 2, 0x7221},
                           {"4MXV", 0x7111, 3, 0x7111},
                           {"4MQZ", 0x7221, 3, 0x7221}};
  for (const Legacy& l : legacy) {
    std::vector<unsigned char> h(40, 0);
    memcpy(h.data(), l.magic, 4);
    // The two bytes read as 0x1001. The expected channel count of 1 shows that the high part has
    // to be masked off.
    h[20] = 1, h[21] = 0x10;  // one channel, plus 0x1000
    h[22] = 16;
    h[24] = 0x40, h[25] = 0x1F;  // 8000
    memcpy(h.data() + 32, &l.audio, 4);
    ASSERT_EQ(inspect.MediaHeaderToMediaInfo(h.data(), 40, &info), 0) << l.magic;
    EXPECT_EQ(info.enSysFormat, 1u);
    EXPECT_EQ(info.stVideoInfo[0].enCodec, l.video);
    EXPECT_EQ(info.stAudioInfo[0].enCodec, l.stored);
    EXPECT_EQ(info.stAudioInfo[0].nChannels, 1u);
    EXPECT_EQ(info.stAudioInfo[0].nSampleRate, 8000u);
  }
  std::vector<unsigned char> bad_audio(40, 0);
  memcpy(bad_audio.data(), "4HQZ", 4);
  // The magic is valid here, so it is the unknown audio codec 0x99 that causes the refusal.
  bad_audio[32] = 0x99;
  EXPECT_EQ(inspect.MediaHeaderToMediaInfo(bad_audio.data(), 40, &info), MX_E_PARAMETER);
  auto h = Header("IMQZ", 0x0101, 3, 0x100, 0);
  // One byte short of the 40-byte header is already refused, although magic and fields are intact.
  EXPECT_EQ(inspect.MediaHeaderToMediaInfo(h.data(), 39, &info), MX_E_PARAMETER);
  EXPECT_EQ(inspect.MediaHeaderToMediaInfo(nullptr, 40, &info), MX_E_PARAMETER);
  auto other = Header("XXXX", 0x0101, 3, 0x100, 0);
  EXPECT_EQ(inspect.MediaHeaderToMediaInfo(other.data(), 40, &info), MX_E_PARAMETER);
}

// The text without a terminator, as in-band SDP arrives.
int Inspect(const std::string& sdp, _MEDIA_INFO_* info) {
  // The heap block is exactly as long as the text, so a parser that reads one byte too far leaves
  // the allocation, where a memory checker can notice it.
  auto copy = std::make_unique<char[]>(sdp.size());
  memcpy(copy.get(), sdp.data(), sdp.size());
  return CMEInspect().SDPInspect(copy.get(), static_cast<uint32_t>(sdp.size()), info);
}

// Walks a description with four media lines, of which three become tracks. The last line has no
// line break, so the parser must finish camera_mark at the given length; it shows up as flag bit 3
// on the video track.
TEST(Sdp, TracksRtpmapAndMarks) {
  _MEDIA_INFO_ info;
  ASSERT_EQ(Inspect("v=0\r\n"
                    "m=video 0 RTP/AVP 96\r\n"
                    "a=rtpmap:96 H264/90000\r\n"
                    "m=audio 0 RTP/AVP 97\r\n"
                    "a=rtpmap:97 mpeg4-generic/16000/2\r\n"
                    "m=audio 0 RTP/AVP 98\r\n"
                    "a=rtpmap:98 G726-16/8000\r\n"
                    "m=audio 0 RTP/AVP 0\r\n"
                    "a=ssrc:1A2B3C4D\r\n"
                    "a=camera_mark:int 5",
                    &info),
            0);
  EXPECT_EQ(info.enSysFormat, 4u);
  EXPECT_EQ(info.nVideoNum, 1u);
  EXPECT_EQ(info.nAudioNum, 2u);  // the fourth media line is past the three tracks
  EXPECT_EQ(info.stVideoInfo[0].enCodec, 0x100u);
  EXPECT_EQ(info.stVideoInfo[0].nFlags, 1u << 3);
  EXPECT_EQ(info.stAudioInfo[0].enCodec, 0x2001u);
  EXPECT_EQ(info.stAudioInfo[0].nSampleRate, 16000u);
  EXPECT_EQ(info.stAudioInfo[0].nChannels, 2u);
  EXPECT_EQ(info.stAudioInfo[0].nBitsPerSample, 16u);
  // The ssrc line follows the fourth media line, which gets no track, and its hexadecimal value is
  // expected on the first audio entry.
  EXPECT_EQ(info.stAudioInfo[0].nSSRC, 0x1A2B3C4Du);
  EXPECT_EQ(info.stAudioInfo[1].enCodec, 0x7262u);
  EXPECT_EQ(info.stAudioInfo[1].nChannels, 1u);  // no channel field

  // Neither track has an rtpmap line, so codec and sample rate must follow from the static payload
  // types 8 and 26. The lines also end in a bare line feed, unlike the CRLF text above.
  ASSERT_EQ(Inspect("m=audio 0 RTP/AVP 8\nm=video 0 RTP/AVP 26\n", &info), 0);
  EXPECT_EQ(info.stAudioInfo[0].enCodec, 0x7111u);
  EXPECT_EQ(info.stAudioInfo[0].nSampleRate, 8000u);
  EXPECT_EQ(info.stVideoInfo[0].enCodec, 4u);

  // Text without media lines is a success with zero tracks, whereas a zero length or a null
  // pointer is a parameter error.
  ASSERT_EQ(Inspect("s=no media", &info), 0);
  EXPECT_EQ(info.nVideoNum + info.nAudioNum, 0u);
  EXPECT_EQ(CMEInspect().SDPInspect("m=video", 0, &info), MX_E_PARAMETER);
  EXPECT_EQ(CMEInspect().SDPInspect(nullptr, 5, &info), MX_E_PARAMETER);
}

// Covers the two attributes that need reshaping. The v_ssrc list has its bytes reversed, so
// 44332211 becomes 0x11223344, and its second entry creates a second track although there is just
// one media line.
TEST(Sdp, VideoSsrcListAndFormatParameters) {
  _ME_RTP_SESSIONINFO_ session;
  std::string text =
      "m=video 0 RTP/AVP 96\n"
      "a=rtpmap:96 MP4V-ES/90000\n"
      "a=fmtp:96 profile-level-id=1;config=000001B0 01;sprop-parameter-sets=Z0IAKpY=,aM4G4g==\n"
      "a=v_ssrc:string 1 : 44332211 2 : 88776655\n";
  ME_ParseSDP(text.data(), static_cast<uint32_t>(text.size()), &session);
  EXPECT_EQ(session.nTrackNum, 2u);
  EXPECT_EQ(session.stTrackInfo[0].nCodec, 3u);
  EXPECT_EQ(session.stTrackInfo[0].nSSRC, 0x11223344u);
  EXPECT_EQ(session.stTrackInfo[1].nSSRC, 0x55667788u);
  EXPECT_EQ(session.stTrackInfo[1].nKind, 1u);
  // The hexadecimal config comes first with its space skipped, then each parameter set behind a 00
  // 00 00 01 start code: 5 + 4 + 5 + 4 + 4 = 22 bytes.
  const std::vector<uint8_t> config = {0x00, 0x00, 0x01, 0xB0, 0x01, 0, 0, 0,    1,    0x67, 0x42,
                                       0x00, 0x2A, 0x96, 0,    0,    0, 1, 0x68, 0xCE, 0x06, 0xE2};
  // The length is asserted first, so the byte comparison below runs only when exactly this many
  // bytes were stored.
  ASSERT_EQ(session.stTrackInfo[0].nConfigLen, config.size());
  EXPECT_EQ(std::vector<uint8_t>(session.stTrackInfo[0].byConfig,
                                 session.stTrackInfo[0].byConfig + config.size()),
            config);
}

// The record is 64 bytes: 32-bit integers at the front, then doubles from offset 16. Values are
// copied in with memcpy in the machine's own byte order.
TEST(Rtmp, MetadataRecord) {
  unsigned char record[64] = {};
  auto put32 = [&](size_t at, uint32_t v) { memcpy(record + at, &v, 4); };
  auto putd = [&](size_t at, double v) { memcpy(record + at, &v, 8); };
  put32(0, 4096);
  put32(4, 0x2001);
  put32(8, 0x100);
  putd(16, 29.97);
  putd(24, 44100.0);
  putd(32, 2.0);
  putd(40, 1280.0);
  putd(48, 720.0);
  _MEDIA_INFO_ info;
  CMEInspect inspect;
  ASSERT_EQ(inspect.RTMPInspect(record, 64, &info), 0);
  EXPECT_EQ(info.enSysFormat, 13u);
  EXPECT_EQ(info.nChunkSize, 4096u);
  // The fraction is cut off, not rounded: 29.97 becomes 29.
  EXPECT_EQ(info.stVideoInfo[0].fFrameRate, 29.0f);
  EXPECT_EQ(info.stVideoInfo[0].nWidth, 1280u);
  EXPECT_EQ(info.stVideoInfo[0].nHeight, 720u);
  EXPECT_EQ(info.stAudioInfo[0].nSampleRate, 44100u);
  EXPECT_EQ(info.stAudioInfo[0].nChannels, 2u);
  // Hostile doubles become 0, not undefined conversions.
  putd(40, -5.0);
  putd(24, 1e300);
  ASSERT_EQ(inspect.RTMPInspect(record, 64, &info), 0);
  EXPECT_EQ(info.stVideoInfo[0].nWidth, 0u);
  EXPECT_EQ(info.stAudioInfo[0].nSampleRate, 0u);
  // The record has a fixed size, so 63 bytes are refused even though the last double written ends
  // at byte 56.
  EXPECT_EQ(inspect.RTMPInspect(record, 63, &info), MX_E_PARAMETER);
}

TEST(MediaInfo, Validity) {
  _MEDIA_INFO_ info{};
  info.enSysFormat = 3;
  info.nVideoNum = 1;
  info.stVideoInfo[0].enCodec = 0x100;
  // The accepted starting point; the checks below change this same record step by step, so earlier
  // changes stay in force.
  EXPECT_EQ(CMEInspect::IsValidMediaInfo(&info), 1);
  for (uint32_t sys : {0u, 8u, 10u, 12u}) {
    info.enSysFormat = sys;
    EXPECT_EQ(CMEInspect::IsValidMediaInfo(&info), 0) << sys;
  }
  for (uint32_t sys : {13u, 0x104u, 0x8001u}) {
    info.enSysFormat = sys;
    EXPECT_EQ(CMEInspect::IsValidMediaInfo(&info), 1) << sys;
  }
  // The loop above leaves the system format at 0x8001, which was just accepted, so this refusal
  // comes from codec 7.
  info.stVideoInfo[0].enCodec = 7;
  EXPECT_EQ(CMEInspect::IsValidMediaInfo(&info), 0);
  info.stVideoInfo[0].enCodec = 5;
  info.nAudioNum = 9;  // counts index the fixed arrays
  EXPECT_EQ(CMEInspect::IsValidMediaInfo(&info), 0);
}

}  // namespace
