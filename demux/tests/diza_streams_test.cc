// The RTMP, JT/T 1078 and ASF demuxers behind the demux handle, on small
// streams written from their layouts; every stream goes through the shared
// harness at every block schedule.
#include <gtest/gtest.h>

#include <vector>

#include "asf_builder.h"
#include "diza_builders.h"
#include "diza_harness.h"
#include "diza_rtmp_demux.h"
#include "diza_rtpjt_demux.h"
#include "jt1078_builder.h"
#include "rtmp_builder.h"
#include "stream_builder.h"

namespace {

using namespace qv::demux::testing;

// Joins the units with a four-byte start code before each one. The tests use it both to build
// payloads and to state the expected frame data, so a frame that keeps length fields or gets
// three-byte start codes fails the comparison.
Bytes Sc(const std::vector<Bytes>& units) {
  Bytes out;
  for (const Bytes& u : units) Append(&out, Cat({{0, 0, 0, 1}, u}));
  return out;
}
// Drops the first four bytes without looking at them, so the unit passed in must begin with a
// four-byte start code.
Bytes NoStart(const Bytes& nal) { return Bytes(nal.begin() + 4, nal.end()); }

// Built once and returned by reference. Configurations, streams and expected frames then hold the
// same parameter set bytes.
const Bytes& Sps() {
  static const Bytes sps = NoStart(H264SpsNal(H264Sps{}));
  return sps;
}
const Bytes& Pps() {
  static const Bytes pps = NoStart(H264PpsNal());
  return pps;
}
Bytes IdrSlice() { return NoStart(H264SliceNal(5, 0, 7)); }
// A nonzero mb makes a further slice of the same picture instead of the start of a new one.
Bytes PSlice(uint32_t mb = 0) { return NoStart(H264SliceNal(1, mb, 5, 4, -1, 4, 12)); }

// The chunk size travels in the count field. The default of 128 matches the size the streams here
// are cut with, and the two must agree or the chunk headers are looked for in the wrong places.
DIZA_PARAM RtmpParam(uint32_t chunk_size = 128, uint32_t output_type = 0) {
  DIZA_PARAM p = Param(DIZA_SYSTEM_RTMP, output_type);
  p.count = chunk_size;
  return p;
}

// ---- RTMP ----

Bytes AvcConfig() {
  // An AVC sequence header: 0x17 is a key frame in AVC, the 0 after it marks a configuration
  // instead of pictures, and 0xE1 announces one SPS. Each parameter set follows behind a two-byte
  // big-endian length.
  Bytes b = {0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1};
  PutBe(&b, Sps().size(), 2);
  Append(&b, Sps());
  b.push_back(1);
  PutBe(&b, Pps().size(), 2);
  Append(&b, Pps());
  return b;
}

// With id_format 1 the time is a difference from the previous message on the same chunk stream, so
// a format 0 message must have gone before on chunk stream 4.
Bytes AacMessage(uint32_t id_format, uint32_t time, const Bytes& raw) {
  return RtmpChunks(id_format, 4, time, 8, Cat({{0xAF, 1}, raw}), 128);
}

TEST(DizaRtmp, ParameterSetsWaitForThePictureAndAudioStaysApart) {
  // ffmpeg's order: both configurations, then audio before the first picture.
  const Bytes raw0(60, 0x11), raw1(70, 0x22);
  // The configuration yields no frame of its own. Its SPS and PPS are held back and put before the
  // IDR slice, which is why two video frames are expected and not three.
  Bytes stream = RtmpChunks(0, 6, 0, 9, AvcConfig(), 128);
  Append(&stream, RtmpChunks(0, 4, 0, 8, {0xAF, 0, 0x12, 0x10}, 128));  // 44.1 kHz stereo
  Append(&stream, AacMessage(1, 0, raw0));
  Append(&stream, RtmpChunks(1, 6, 0, 9, RtmpH264Nals({IdrSlice()}, true), 128));
  Append(&stream, AacMessage(1, 23, raw1));
  // Two slices in one message must come out as one frame. The time is a difference of 40 from the
  // picture at 0.
  Append(&stream, RtmpChunks(1, 6, 40, 9, RtmpH264Nals({PSlice(), PSlice(1)}, false), 128));
  DemuxRun run = RunEverySchedule(RtmpParam(), stream);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  const auto video = run.Of(DIZA_CODEC_H264);
  ASSERT_EQ(video.size(), 2u);
  EXPECT_EQ(video[0]->data, Sc({Sps(), Pps(), IdrSlice()}));
  EXPECT_EQ(video[0]->video.frame_type, DIZA_FRAME_I);
  EXPECT_EQ(video[1]->data, Sc({PSlice(), PSlice(1)}));
  EXPECT_EQ(video[1]->video.time_stamp, 40u);
  const auto audio = run.Of(DIZA_CODEC_AAC);
  // Only a lower bound, because the test leaves open whether the audio sent before the first
  // picture comes out. The last frame follows the IDR picture and is the one checked in full.
  ASSERT_GE(audio.size(), 1u);
  const DemuxedFrame& last = *audio.back();
  ASSERT_EQ(last.data.size(), 77u);  // the ADTS header and the raw frame, nothing else
  EXPECT_EQ(Bytes(last.data.begin() + 7, last.data.end()), raw1);
  EXPECT_EQ(last.audio.sample_rate, 44100u);
  EXPECT_EQ(last.audio.channels, 2);
  // Each frame is a 7-byte ADTS header with one raw frame, 60 + 7 = 67 or 70 + 7 = 77. Another
  // size would mean that messages were merged or mixed with video.
  for (const DemuxedFrame* f : audio)
    EXPECT_EQ(f->data.size() == 67u || f->data.size() == 77u, true);
}

TEST(DizaRtmp, CommandsAreSteppedOverAndPrivateBlocksAreFrames) {
  // Message type 20 is a command, here an AMF string of length 7. It must yield neither a frame
  // nor an error.
  Bytes stream = RtmpChunks(0, 3, 0, 20, {0x02, 0, 7, 'c', 'o', 'n', 'n', 'e', 'c', 't'}, 128);
  // The block begins with 00 03, and private type 3 is expected back.
  const Bytes block = {0x00, 0x03, 0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 8};
  Append(&stream, RtmpChunks(0, 7, 90, 0xBD, block, 128));
  Append(&stream, RtmpChunks(0, 6, 100, 9, AvcConfig(), 128));
  Append(&stream, RtmpChunks(1, 6, 0, 9, RtmpH264Nals({IdrSlice()}, true), 128));
  DemuxRun run = RunEverySchedule(RtmpParam(128, DIZA_OUT_NO_KEY_WAIT), stream);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  const auto priv = run.Of(DIZA_CODEC_PRIVATE);
  ASSERT_EQ(priv.size(), 1u);
  EXPECT_EQ(priv[0]->priv.private_type, 3u);
  EXPECT_EQ(run.Of(DIZA_CODEC_H264).size(), 1u);
  EXPECT_EQ(DIZARTMPDemux::MediaTypeToCodecType(7), 0x100u);
  EXPECT_EQ(DIZARTMPDemux::MediaTypeToCodecType(8), 5u);
  EXPECT_EQ(DIZARTMPDemux::MediaTypeToCodecType(10), 0x2001u);
  // A media type with no codec assigned maps to 0.
  EXPECT_EQ(DIZARTMPDemux::MediaTypeToCodecType(2), 0u);
}

TEST(DizaRtmp, AudioOnlyAndChunkSizes) {
  // In bits, 0x14 0x08 reads 00010 1000 0001: object type 2, rate index 8 for 16000 Hz, one
  // channel.
  Bytes stream = RtmpChunks(0, 4, 0, 8, {0xAF, 0, 0x14, 0x08}, 128);  // 16 kHz mono
  Append(&stream, AacMessage(1, 0, Bytes(30, 1)));
  Append(&stream, AacMessage(1, 64, Bytes(31, 2)));
  DemuxRun run = RunEverySchedule(RtmpParam(128, DIZA_OUT_NO_KEY_WAIT), stream);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  ASSERT_EQ(run.frames.size(), 2u);
  EXPECT_EQ(run.frames[1].audio.sample_rate, 16000u);
  EXPECT_EQ(run.frames[1].audio.channels, 1);
  EXPECT_EQ(run.frames[1].data.size(), 38u);
  EXPECT_EQ(run.frames[1].audio.time_stamp, 64u);
  // Chunk sizes under 128 and output bit 0 are refused.
  for (const DIZA_PARAM& p : {RtmpParam(127), RtmpParam(4096, DIZA_OUT_ENCAPSULATED)}) {
    // Each entry breaks one rule only: 127 is just under the limit, and 4096 is a valid size, so
    // there the output bit alone causes the refusal. The copy is needed because the loop variable
    // is const.
    DIZA_PARAM q = p;
    void* h = nullptr;
    EXPECT_EQ(DIZA_CreateHandle(&q, &h), DIZA_E_ARGUMENT);
  }
}

// ---- JT/T 1078 ----

Bytes JtStream(const std::vector<JtPacket>& packets, uint16_t video = 0x100,
               uint16_t audio = 0x7111) {
  std::vector<Bytes> raw;
  for (const JtPacket& p : packets) raw.push_back(JtPacketBytes(p, false));
  // Four bytes come before the media header, which names the expected codec types and the audio
  // format. Callers pass 0 as the audio type for a stream with video only.
  return Cat({{0, 0, 0, 0},
              MediaHeader(DIZA_SYSTEM_RTPJT, video, audio, 1, 8, 8000, 64000),
              LengthPrefixed(raw)});
}

TEST(DizaJt1078, SubPacketsMakeFramesAndAudioTakesTheHeader) {
  const Bytes idr = Sc({Sps(), Pps(), IdrSlice()});
  // The cut is at a fixed byte offset and ignores unit boundaries, so the demuxer has to join the
  // pieces by their sub-packet marks: 1 for the first, 2 for the last, 0 for a whole frame. Video
  // and audio count their sequence numbers separately.
  const Bytes first(idr.begin(), idr.begin() + 10), rest(idr.begin() + 10, idr.end());
  const Bytes g711(160, 0xD5);
  std::vector<JtPacket> packets = {
      {98, false, 1, 0, 1, 0, first}, {98, true, 2, 0, 2, 0, rest},
      {6, true, 1, 3, 0, 10, g711},   {98, true, 3, 1, 0, 40, Sc({PSlice()})},
      {8, true, 2, 3, 0, 50, g711},  // G.726 is not among the expected types
  };
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_RTPJT), JtStream(packets));
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  const auto video = run.Of(DIZA_CODEC_H264);
  ASSERT_EQ(video.size(), 2u);
  EXPECT_EQ(video[0]->data, idr);
  EXPECT_EQ(video[1]->video.time_stamp, 40u);
  const auto audio = run.Of(DIZA_CODEC_G711A);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0]->data, g711);
  // The packets carry no sample rate or channel count; both values come from the media header.
  EXPECT_EQ(audio[0]->audio.sample_rate, 8000u);
  EXPECT_EQ(audio[0]->audio.channels, 1);
  // The two mappings are not inverses: 0x7262 goes to payload type 8, but 8 comes back as 0x7261.
  EXPECT_EQ(DIZARTPJTDemux::CodecTypeToPayloadType(0x7262), 8u);
  EXPECT_EQ(DIZARTPJTDemux::CodecTypeToMediaType(8), 0x7261u);
  EXPECT_EQ(DIZARTPJTDemux::CodecTypeToPayloadType(0x7111), 6u);
}

TEST(DizaJt1078, HeaderRulesAndTypesNobodyAskedFor) {
  // The media header at offset 0 (the 4 leading bytes missing).
  const Bytes bare = Cat({MediaHeader(DIZA_SYSTEM_RTPJT, 0x100, 0), Bytes(8, 0)});
  EXPECT_EQ(RunHandle(Param(DIZA_SYSTEM_RTPJT), bare, {0, 0}).errors,
            std::vector<int32_t>{DIZA_E_STREAM_HEADER});
  // Payload type 100 is not among the types the header asks for: stepped
  // over by the core.
  const std::vector<JtPacket> packets = {{100, true, 1, 0, 0, 0, {1, 2, 3}},
                                         {98, true, 1, 0, 0, 40, Sc({Sps(), Pps(), IdrSlice()})}};
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_RTPJT), JtStream(packets, 0x100, 0));
  EXPECT_TRUE(run.errors.empty());
  ASSERT_EQ(run.frames.size(), 1u);
  EXPECT_EQ(run.frames[0].video.time_stamp, 40u);
}

TEST(DizaJt1078, ALostPacketDropsItsFrameAndMarksTheNext) {
  const Bytes idr = Sc({Sps(), Pps(), IdrSlice()});
  // The two pieces together are exactly idr. If the gap in the sequence numbers were ignored, they
  // would join into a complete-looking frame at time 40, and the count of two frames below would
  // catch it.
  const Bytes a(idr.begin(), idr.begin() + 12), b(idr.begin() + 12, idr.end());
  std::vector<JtPacket> packets = {
      {98, true, 1, 0, 0, 0, idr},
      {98, false, 2, 0, 1, 40, a},
      // sequence 3 lost
      {98, true, 4, 0, 2, 40, b},
      {98, true, 5, 0, 0, 80, idr},
  };
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_RTPJT), JtStream(packets, 0x100, 0));
  ASSERT_EQ(run.frames.size(), 2u);
  EXPECT_EQ(run.frames[0].video.time_stamp, 0u);
  EXPECT_EQ(run.frames[1].video.time_stamp, 80u);
  EXPECT_EQ(run.frames[1].data, idr);
}

// ---- ASF ----

Bytes AsfStream(const std::vector<std::vector<AsfPayload>>& packets) {
  // Each inner list becomes one data packet. An empty outer list gives the header alone.
  Bytes s = AsfHeader(true);
  for (const auto& p : packets) Append(&s, AsfPacket(p));
  return s;
}

TEST(DizaAsf, ObjectsOverSeveralPayloadsAndPackets) {
  const Bytes idr = Sc({Sps(), Pps(), IdrSlice()});
  const uint32_t n = static_cast<uint32_t>(idr.size());
  // The division rounds down, so the last fragment runs to the end and takes the remainder: 50
  // bytes would split into 16, 16 and 18.
  const uint32_t third = n / 3;
  const Bytes alaw(40, 0xD5);
  AsfPayload v1{0x81, n, 100, Bytes(idr.begin(), idr.begin() + third)};
  AsfPayload v2{0x81, n, 100, Bytes(idr.begin() + third, idr.begin() + 2 * third)};
  // Every fragment repeats the size n of the whole object, and its offset tells where its bytes
  // belong.
  v2.offset = third;
  AsfPayload v3{0x81, n, 100, Bytes(idr.begin() + 2 * third, idr.end())};
  v3.offset = 2 * third;
  AsfPayload a1{0x02, 40, 120, alaw};
  // The first two fragments share a packet and the third is in the next, so the object has to
  // survive a packet boundary.
  const Bytes stream = AsfStream({{v1, v2}, {v3}, {a1}});
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_ASF), stream);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  const auto video = run.Of(DIZA_CODEC_H264);
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0]->data, idr);
  EXPECT_EQ(video[0]->video.time_stamp, 100u);
  const auto audio = run.Of(DIZA_CODEC_G711A);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0]->data, alaw);
  EXPECT_EQ(audio[0]->audio.sample_rate, 8000u);
}

TEST(DizaAsf, ALostFragmentEndsItsObjectAndTheNextComesOut) {
  const Bytes idr = Sc({Sps(), Pps(), IdrSlice()});
  const uint32_t n = static_cast<uint32_t>(idr.size());
  const uint32_t half = n / 2;
  AsfPayload first{0x81, n, 100, Bytes(idr.begin(), idr.begin() + half)};
  // its second half lost; the next object whole
  AsfPayload next{0x81, n, 140, idr};
  AsfPayload tail{0x81, n, 180, Bytes(idr.begin() + half, idr.end())};  // a middle without start
  // By size and offset this fragment would complete the first object. It must not be joined to
  // those older bytes, nor come out alone.
  tail.offset = half;
  AsfPayload last{0x81, n, 220, idr};
  DemuxRun run =
      RunEverySchedule(Param(DIZA_SYSTEM_ASF), AsfStream({{first}, {next}, {tail}, {last}}));
  const auto video = run.Of(DIZA_CODEC_H264);
  ASSERT_EQ(video.size(), 2u);
  EXPECT_EQ(video[0]->video.time_stamp, 140u);
  EXPECT_EQ(video[0]->data, idr);
  EXPECT_EQ(video[1]->video.time_stamp, 220u);
}

TEST(DizaAsf, ShortFirstInputWaitsAndAudioAloneIsNoStream) {
  const Bytes stream = AsfStream({});
  DIZA_PARAM p = Param(DIZA_SYSTEM_ASF);
  void* h = nullptr;
  ASSERT_EQ(DIZA_CreateHandle(&p, &h), 0);
  // The remain field starts at 0, so the 23 expected below must have been written by the call.
  _DIZA_INPUT_DATA_ in{stream.data(), 23, 0};
  EXPECT_EQ(DIZA_InputData(h, &in), DIZA_E_NEED_DATA);
  EXPECT_EQ(in.remain, 23u);  // nothing consumed
  DIZA_DestoryHandle(h);
  // The core reads no header without a video stream: nothing comes out.
  const Bytes alaw(40, 0xD5);
  // The audio payload has the same form as the one that gives a frame in the first ASF test; the
  // header without a video stream makes the difference.
  DemuxRun run = RunHandle(Param(DIZA_SYSTEM_ASF, DIZA_OUT_NO_KEY_WAIT),
                           Cat({AsfHeader(false), AsfPacket({{0x02, 40, 0, alaw}})}), {0, 0});
  EXPECT_TRUE(run.frames.empty());
}

}  // namespace
