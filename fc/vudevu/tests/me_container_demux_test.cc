// The demultiplexer front and the demux-library wrappers: routing, output
// modes, the flush, the frame record's translation and the NAL scan.
#include "me_container_demux.h"

#include <gtest/gtest.h>
#include <qv_testing/shell.h>

#include "diza_api.h"
#include "vudevu_result.h"

namespace {

using namespace VudevU;

// Builds zeroed parameters with the stream flag set, so a test names just the fields it varies.
_ME_DEMUXPARA_ Params(uint32_t format, uint32_t video = 0x100, uint32_t mode = 0) {
  _ME_DEMUXPARA_ p{};
  p.nOutputMode = mode;
  p.enSysFormat = format;
  p.enVideoCodec = video;
  p.bStreamSource = 1;
  return p;
}

// Checks which system formats CreateDemux accepts. Format 0 depends on the video codec: it is
// refused with codec 0 and accepted with 0x100. The unlisted value 0x7777 is refused with the same
// MX_E_SUPPORT as 8, 10 and 12.
TEST(ContainerDemux, RoutingBySystemFormat) {
  const struct {
    uint32_t format, video;
    int result;
  } cases[] = {{10, 0x100, MX_E_SUPPORT},
               {8, 0x100, MX_E_SUPPORT},
               {12, 0x100, MX_E_SUPPORT},
               {0, 0, MX_E_SUPPORT},
               {0, 0x100, 0},
               {2, 0x100, 0},
               {3, 0x100, 0},
               {4, 0x100, 0},
               {13, 0x100, 0},
               {0x8001, 0x100, 0},
               {0x7777, 0x100, MX_E_SUPPORT}};
  for (const auto& c : cases) {
    CMEDemux front;
    _ME_DEMUXPARA_ p = Params(c.format, c.video);
    p.nFormatWord = 4096;  // the RTMP chunk size
    EXPECT_EQ(front.CreateDemux(&p), c.result) << std::hex << c.format;
  }
  // A fresh front whose only CreateDemux call fails holds no demultiplexer, so both the flush and
  // the destroy must answer MX_E_OUTPUT.
  CMEDemux front;
  EXPECT_EQ(front.CreateDemux(nullptr), MX_E_PARAMETER);
  uint32_t used = 0;
  EXPECT_EQ(front.InputData(0, nullptr, kMeFlushLength, &used), MX_E_OUTPUT);
  EXPECT_EQ(front.DestroyDemux(), MX_E_OUTPUT);
}

// Create takes modes 0 to 5, but SetOutputMode takes just 1, 3 and 4. Modes 0, 2 and 5 can
// therefore be chosen at creation and not afterwards.
TEST(ContainerDemux, OutputModes) {
  for (uint32_t mode = 0; mode <= 6; ++mode) {
    CMEStreamDemux demux;
    _ME_DEMUXPARA_ p = Params(3, 0x100, mode);
    EXPECT_EQ(demux.Create(&p), mode <= 5 ? 0 : MX_E_PARAMETER) << mode;
    // Mode 6 was refused by Create, so there is no set-up demultiplexer on which to try
    // SetOutputMode.
    if (mode > 5) continue;
    const bool settable = mode == 1 || mode == 3 || mode == 4;
    EXPECT_EQ(demux.SetOutputMode(mode), settable ? 0 : MX_E_PARAMETER) << mode;
  }
}

TEST(ContainerDemux, FlushUsesNothingAndBadInputIsRefused) {
  CMEStreamDemux demux;
  _ME_DEMUXPARA_ p = Params(3);
  ASSERT_EQ(demux.Create(&p), 0);
  // Starting from 77 proves that the flush writes 0 itself rather than leaving the variable alone.
  uint32_t used = 77;
  demux.InputData(0, nullptr, kMeFlushLength, &used);
  EXPECT_EQ(used, 0u);
  const unsigned char byte = 0x47;
  EXPECT_EQ(demux.InputData(0, nullptr, 5, &used), MX_E_PARAMETER);
  EXPECT_EQ(demux.InputData(0, &byte, 0, &used), MX_E_PARAMETER);
  EXPECT_EQ(demux.InputData(0, &byte, 1, nullptr), MX_E_PARAMETER);
  // A single byte is valid input but too little to finish anything, so the answer is MX_E_NEEDMORE
  // and not a parameter error.
  EXPECT_EQ(demux.InputData(0, &byte, 1, &used), MX_E_NEEDMORE);
  // A filled-in key gets MX_E_SUPPORT while a null one gets MX_E_PARAMETER, so the pointer check
  // is visible separately from the lack of support.
  _SECRET_KEY_ key{const_cast<unsigned char*>(&byte), 128, 1, 2};
  EXPECT_EQ(demux.SetDecryptKey(&key), MX_E_SUPPORT);
  EXPECT_EQ(demux.SetDecryptKey(nullptr), MX_E_PARAMETER);
  // Nothing to hand out: the packet is left alone.
  _PACKET_INFO_ packet{};
  EXPECT_EQ(demux.OutputData(&packet), 0);
  EXPECT_EQ(packet.pData, nullptr);
}

TEST(ContainerDemux, Mp4GivenAsABufferIsRefusedOnInput) {
  qv_testing::ScratchDir dir;
  CCommonFileDemux demux;
  _ME_DEMUXPARA_ p = Params(5);
  const int created = demux.Create(&p);
  // Create may succeed or report MX_E_SUPPORT; both pass, and the input check runs only after
  // success.
  ASSERT_TRUE(created == 0 || created == MX_E_SUPPORT);
  if (created == 0) {
    // One complete MP4 box: a big-endian size of 8, which counts the header itself, then the type
    // ftyp. The refusal is therefore not caused by a malformed box.
    const unsigned char bytes[8] = {0, 0, 0, 8, 'f', 't', 'y', 'p'};
    uint32_t used = 0;
    EXPECT_EQ(demux.InputData(0, bytes, sizeof(bytes), &used), MX_E_INPUT);
  }
  _ME_DEMUXPARA_ ts = Params(3);
  EXPECT_EQ(demux.Create(&ts), MX_E_SUPPORT);
  unsigned char buffer[4];
  uint32_t length = 4;
  EXPECT_EQ(demux.GetRemainData(buffer, &length), MX_E_SUPPORT);
}

// Calls ME_TranslateFrame on one record while changing single fields. The third argument replaces
// the stream mark when it is 130, and 0 keeps the record's own 0xE0. The last argument selects the
// file wrapper's behaviour.
TEST(ContainerDemux, TranslationOfTheFrameRecord) {
  _DIZA_FRMAE_INFO f{};
  unsigned char lean_p[] = {0, 0, 0, 1, 0x41, 0x9a, 0, 0};
  f.data = lean_p;
  f.length = sizeof(lean_p);
  f.media_type = 0x100;
  // The shift binds before the or, giving 0x43212. The parameters come from the nibbles above the
  // lowest one, low to high, so index 0 is 1 and index 3 is 4.
  f.encryption_kind = 0x4321 << 4 | 2;
  f.block_header = 9;
  f.video.frame_type = 0x1023;
  f.video.flags = 4;
  f.video.width = 320;
  f.video.stream_id = 0xE0;
  _PACKET_INFO_ packet{};
  ASSERT_EQ(ME_TranslateFrame(f, &packet, 0, false), 0);
  EXPECT_EQ(packet.nEncrypt, 1);
  EXPECT_EQ(packet.nEncryptRound, 10);
  EXPECT_EQ(packet.nEncryptParam[0], 1);
  EXPECT_EQ(packet.nEncryptParam[3], 4);
  EXPECT_EQ(packet.nSysWord3, 9u);
  EXPECT_EQ(packet.nStreamMark, 0xE0u);
  // The kind 3 agrees with the NAL scan, which also gives 3 for a start code followed by 0x41.
  EXPECT_EQ(packet.stVideo.nFrameKind, 3u);
  EXPECT_EQ(packet.stVideo.nFrameType, 0x1003u);  // the stream wrapper's P
  EXPECT_EQ(packet.stVideo.nVideoMark, 1);
  EXPECT_EQ(ME_TranslateFrame(f, &packet, 130, true), 0);
  EXPECT_EQ(packet.stVideo.nFrameType, 0x1023u);  // the file wrapper leaves it
  EXPECT_EQ(packet.nStreamMark, 130u);
  // The bytes are unchanged, yet type 0x1001 gives kind 1, so the type takes part in the choice as
  // well as the payload.
  f.video.frame_type = 0x1001;
  ME_TranslateFrame(f, &packet, 0, false);
  EXPECT_EQ(packet.stVideo.nFrameKind, 1u);
  // With the flags cleared the kind is 0, even though the same bytes gave 3 with flags 4.
  f.video.flags = 0;
  f.video.frame_type = 0x1003;
  ME_TranslateFrame(f, &packet, 0, false);
  EXPECT_EQ(packet.stVideo.nFrameKind, 0u);

  _DIZA_FRMAE_INFO a{};
  a.media_type = 0x7260;
  a.audio.time_stamp = 500;
  a.audio.relative_time_stamp = 40;
  ASSERT_EQ(ME_TranslateFrame(a, &packet, 0, false), 0);
  EXPECT_EQ(packet.nCodec, 0x7262u);
  EXPECT_EQ(packet.stAudio.nTimeStamp, 500u);
  // The file wrapper takes the relative time stamp, 40, where the stream wrapper took 500.
  ME_TranslateFrame(a, &packet, 0, true);
  EXPECT_EQ(packet.stAudio.nTimeStamp, 40u);
  // Some codecs are renumbered on the way out: 0x7260 becomes 0x7262 and 0x1012 becomes 0x7221. An
  // unknown 0x4444 is refused, but 0xFFFF is let through.
  a.media_type = 0x1012;
  ME_TranslateFrame(a, &packet, 0, false);
  EXPECT_EQ(packet.nCodec, 0x7221u);
  a.media_type = 0x4444;
  EXPECT_EQ(ME_TranslateFrame(a, &packet, 0, false), MX_E_SUPPORT);
  a.media_type = 0xFFFF;
  EXPECT_EQ(ME_TranslateFrame(a, &packet, 0, false), 0);
}

// The scan skips leading bytes until a four-byte start code and judges what follows; the
// three-byte form yields 0. After 0x02 the next byte decides: 0x03 gives 2 and 0x02 gives 3. Six
// bytes ending in 0x41, 1 yield 0, while one more byte yields 3.
TEST(ContainerDemux, LeanFrameScan) {
  const struct {
    std::vector<unsigned char> bytes;
    uint32_t kind;
  } cases[] = {
      {{0, 0, 0, 1, 0x41, 1, 2}, 3},       {{0, 0, 0, 1, 0x21, 1, 2}, 2},
      {{0, 0, 0, 1, 0x01, 1, 2}, 2},       {{0, 0, 0, 1, 0x02, 0x03, 2}, 2},
      {{0, 0, 0, 1, 0x02, 0x02, 2}, 3},    {{0, 0, 0, 1, 0x41, 1}, 0},  // too close to the end
      {{9, 9, 0, 0, 0, 1, 0x41, 5, 5}, 3}, {{0, 0, 1, 0x41, 1, 2, 3}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckLeanFrameType(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.kind);
  }
}

}  // namespace
