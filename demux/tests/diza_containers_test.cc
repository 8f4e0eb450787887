// The raw, FLV, DHAV and legacy demuxers behind the demux handle, on small
// streams written from their layouts; every stream goes through the shared
// harness at every block schedule.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "dhav_demux.h"
#include "diza_builders.h"
#include "diza_harness.h"
#include "flv_demux.h"
#include "stream_builder.h"
#include "svac_writer.h"
#include "vek_demux.h"

namespace {

using namespace qv::demux::testing;

Bytes NoStart(const Bytes& nal) { return Bytes(nal.begin() + (nal[2] == 1 ? 3 : 4), nal.end()); }

H264Sps Sps(float fps) {
  H264Sps s;
  s.vui = fps > 0;
  s.timing = fps > 0;
  s.num_units_in_tick = 1000;
  s.time_scale = static_cast<uint32_t>(fps * 2000);
  return s;
}

Bytes Idr(float fps = 0) {
  return Cat({H264SpsNal(Sps(fps)), H264PpsNal(), H264SliceNal(5, 0, 7)});
}
Bytes P(uint32_t mb = 0, size_t bytes = 12) { return H264SliceNal(1, mb, 5, 4, -1, 4, bytes); }

Bytes Sc(const std::vector<Bytes>& units) {
  Bytes out;
  for (const Bytes& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

Bytes Adts(uint32_t length, uint32_t rate_index, uint32_t channels) {
  return {0xFF,
          0xF9,
          static_cast<uint8_t>(0x40 | rate_index << 2 | (channels >> 2)),
          static_cast<uint8_t>((channels & 3) << 6 | length >> 11),
          static_cast<uint8_t>(length >> 3),
          static_cast<uint8_t>((length & 7) << 5 | 0x1F),
          0xFC};
}

// ---- raw elementary streams ----

TEST(DizaRaw, FramesTimeStampsAndTheFlush) {
  const Bytes stream = Cat({Idr(25), P(), P(), Idr(25), P()});
  DemuxRun run =
      RunEverySchedule(Param(DIZA_SYSTEM_RAW, DIZA_OUT_ENCAPSULATED, DIZA_CODEC_H264), stream);
  ASSERT_EQ(run.frames.size(), 5u);
  EXPECT_TRUE(run.errors.empty());
  Bytes joined;
  for (size_t i = 0; i < run.frames.size(); ++i) {
    const DemuxedFrame& f = run.frames[i];
    EXPECT_EQ(f.media_type, 0x100u);
    EXPECT_EQ(f.video.time_stamp, 40u * i);
    EXPECT_EQ(f.video.frame_number, i);
    EXPECT_EQ(f.video.frame_type, i % 3 == 0 ? 0x1001u : 0x1003u);
    EXPECT_EQ(f.video.stream_id, 0xE0u);
    EXPECT_EQ(f.video.width, 64);
    joined.insert(joined.end(), f.data.begin(), f.data.end());
  }
  EXPECT_EQ(joined, stream);  // the last frame came with the flush
}

TEST(DizaRaw, ThirtyFramesASecondAndTheSecondPictureWaits) {
  const Bytes two = Cat({Idr(30), P()});
  DIZA_PARAM p = Param(DIZA_SYSTEM_RAW, 0, DIZA_CODEC_H264);
  void* h = nullptr;
  ASSERT_EQ(DIZA_CreateHandle(&p, &h), 0);
  _DIZA_INPUT_DATA_ in{two.data(), static_cast<uint32_t>(two.size()), 0};
  ASSERT_EQ(DIZA_InputData(h, &in), 0);
  _DIZA_FRMAE_INFO f{};
  ASSERT_EQ(DIZA_OutputData(h, &f), 0);
  EXPECT_EQ(in.remain, P().size());
  in = {two.data() + two.size() - in.remain, in.remain, 0};
  EXPECT_EQ(DIZA_InputData(h, &in), DIZA_E_NEED_DATA);  // no start code behind it yet
  EXPECT_EQ(in.remain, P().size());
  in = {nullptr, DIZA_FLUSH_LENGTH, 0};
  ASSERT_EQ(DIZA_InputData(h, &in), 0);
  ASSERT_EQ(DIZA_OutputData(h, &f), 0);
  EXPECT_EQ(f.video.time_stamp, 33u);
  EXPECT_EQ(DIZA_InputData(h, &in), DIZA_E_NEED_DATA);
  DIZA_DestoryHandle(h);

  const Bytes stream = Cat({Idr(30), P(), P(), P()});
  DemuxRun run = RunEverySchedule(p, stream);
  ASSERT_EQ(run.frames.size(), 4u);
  const uint32_t expect[] = {0, 33, 66, 99};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(run.frames[i].video.time_stamp, expect[i]);
  EXPECT_FLOAT_EQ(run.frames[0].video.frame_rate, 30);
}

TEST(DizaRaw, MediaHeadersAndCodecs) {
  // The header names the codec; one in mid-stream switches the code
  // reported while the parser made for the first stays.
  const Bytes stream = Cat({MediaHeader(0, 0x100, 0), Idr(), P()});
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_RAW), stream);
  ASSERT_EQ(run.frames.size(), 2u);
  EXPECT_EQ(run.frames[0].data, Idr());

  DIZA_PARAM p = Param(DIZA_SYSTEM_RAW);
  void* h = nullptr;
  ASSERT_EQ(DIZA_CreateHandle(&p, &h), 0);
  const Bytes first = Cat({MediaHeader(0, 0x100, 0), Idr(), P()});
  _DIZA_INPUT_DATA_ in{first.data(), static_cast<uint32_t>(first.size()), 0};
  ASSERT_EQ(DIZA_InputData(h, &in), 0);
  _DIZA_FRMAE_INFO f{};
  ASSERT_EQ(DIZA_OutputData(h, &f), 0);
  EXPECT_EQ(f.media_type, 0x100u);
  in = {first.data() + first.size() - in.remain, in.remain, 0};
  ASSERT_EQ(DIZA_InputData(h, &in), DIZA_E_NEED_DATA);
  in = {nullptr, DIZA_FLUSH_LENGTH, 0};
  ASSERT_EQ(DIZA_InputData(h, &in), 0);
  ASSERT_EQ(DIZA_OutputData(h, &f), 0);
  EXPECT_EQ(f.media_type, 0x100u);
  const Bytes second = Cat({MediaHeader(0, 0x110, 0), Idr(), P()});
  in = {second.data(), static_cast<uint32_t>(second.size()), 0};
  ASSERT_EQ(DIZA_InputData(h, &in), 0);
  ASSERT_EQ(DIZA_OutputData(h, &f), 0);
  EXPECT_EQ(f.media_type, 0x110u);
  EXPECT_EQ(f.video.frame_type, 0x1001u);
  DIZA_DestoryHandle(h);

  // Without any codec the stream is refused.
  EXPECT_EQ(RunHandle(Param(DIZA_SYSTEM_RAW), Idr(), {0, 0}).errors,
            std::vector<int32_t>{DIZA_E_NO_FRAME});
}

TEST(DizaRaw, MjpegFramesPassWithoutAnalysis) {
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xDA, 0, 4, 1, 2, 3, 4, 0xFF, 0xD9};
  DemuxRun run = RunHandle(Param(DIZA_SYSTEM_RAW, 0, DIZA_CODEC_MJPEG), jpeg, {0, 0});
  ASSERT_EQ(run.frames.size(), 1u);
  EXPECT_EQ(run.frames[0].data, jpeg);
  EXPECT_EQ(run.frames[0].video.frame_type, 0x1001u);
}

// SVAC pictures as an elementary stream: a picture ends where the next
// one's parameter sets or extension begin, or at a base-layer slice from
// macroblock 0 that is not a second field; its later slices (an
// authenticated one, an encrypted one, enhancement slices) stay with it.
TEST(DizaRaw, SvacPicturesAreCutAtTheirFirstSlices) {
  using svac_test::Unit;
  auto slice = [](bool idr, int slice_type, int first_mb, int fields, int second) {
    svac_test::SliceHeader h;
    h.idr = idr;
    h.slice_type = slice_type;
    h.first_mb = first_mb;
    h.frame_mbs_only = fields ? 0 : 1;
    h.field = fields;
    h.second_field = second;
    Bytes payload = svac_test::SlicePayload(h);
    payload.insert(payload.end(), 8, 0x55);  // as long as a slice's type needs
    return payload;
  };
  svac_test::Sequence frames, fields;
  frames.width_mbs = 8;
  frames.height_mbs = 6;
  fields = frames;
  fields.frame_mbs_only = 0;
  svac_test::BitWriter ext;
  svac_test::EndItem(&ext);
  const std::vector<Bytes> pictures = {
      Cat({Unit(7, svac_test::SequencePayload(frames)), Unit(8, svac_test::PpsPayload({})),
           Unit(2, slice(true, 2, 0, 0, 0)), Unit(2, slice(true, 2, 24, 0, 0))}),
      Cat({Unit(1, slice(false, 0, 0, 0, 0)), Unit(1, slice(false, 0, 20, 0, 0), false, 3),
           Unit(1, slice(false, 0, 0, 0, 0), true)}),
      Cat({Unit(5, ext.Finish()), Unit(1, slice(false, 0, 0, 0, 0)),
           Unit(3, slice(false, 0, 0, 0, 0))}),
      Cat({Unit(7, svac_test::SequencePayload(fields)), Unit(8, svac_test::PpsPayload({})),
           Unit(2, slice(true, 2, 0, 1, 0)), Unit(1, slice(false, 0, 0, 1, 1))}),
      Cat({Unit(1, slice(false, 0, 0, 1, 0)), Unit(1, slice(false, 0, 0, 1, 1))}),
      Cat({Unit(1, slice(false, 0, 0, 1, 0))}),
  };
  Bytes stream;
  for (const Bytes& p : pictures) stream.insert(stream.end(), p.begin(), p.end());
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_RAW, 0, DIZA_CODEC_SVAC), stream);
  EXPECT_TRUE(run.errors.empty());
  ASSERT_EQ(run.frames.size(), pictures.size());
  for (size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_EQ(run.frames[i].data, pictures[i]) << i;
    EXPECT_EQ(run.frames[i].video.frame_type, i == 0 || i == 3 ? 0x1001u : 0x1003u) << i;
    EXPECT_EQ(run.frames[i].media_type, uint32_t{DIZA_CODEC_SVAC});
  }
  EXPECT_EQ(run.frames[0].video.width, 128u);
  EXPECT_EQ(run.frames[0].video.height, 96u);
}

TEST(DizaRaw, ADamagedUnitIsLeftAndTheNextKeyFrameComesOut) {
  // An unreadable SPS and a slice of an unknown type: each is reported once
  // and stepped over (the frame parser would fail on them for ever).
  const Bytes bad =
      Cat({Nal({0x67}, {0x42, 0, 0x1E, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), H264SliceNal(1, 0, 20)});
  const Bytes stream = Cat({Idr(), bad, P(), Idr(), P()});
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_RAW, 0, DIZA_CODEC_H264), stream);
  EXPECT_EQ(run.errors, (std::vector<int32_t>{DIZA_E_DATA, DIZA_E_DATA}));
  ASSERT_EQ(run.frames.size(), 4u);
  EXPECT_EQ(run.frames[2].data, Idr());
  EXPECT_EQ(run.frames[3].data, P());
}

// ---- FLV ----

Bytes Metadata(double frame_rate) {
  Bytes props;
  AmfString(&props, "encoder", "Lavf59.27.100");  // outside the table, first
  AmfNumber(&props, std::string(40, 'k'), 7);     // a key over 32 bytes
  AmfNumber(&props, "width", 64);
  AmfNumber(&props, "height", 48);
  AmfNumber(&props, "framerate", frame_rate);
  AmfNumber(&props, "audiosamplerate", 44100);
  props.push_back(0);  // a key of one byte with a boolean: "stereo"-like
  props.push_back(1);
  props.push_back('s');
  props.push_back(1);
  props.push_back(1);
  return OnMetaData(props);
}

TEST(DizaFlv, PicturesParameterSetsAndAudio) {
  const Bytes sps = NoStart(H264SpsNal(Sps(0)));
  const Bytes pps = NoStart(H264PpsNal());
  const Bytes sei = {0x06, 0x05, 0x01, 0x42, 0x80};
  const Bytes idr = NoStart(H264SliceNal(5, 0, 7));
  const Bytes p1 = NoStart(H264SliceNal(1, 0, 5));
  const Bytes p2 = NoStart(H264SliceNal(1, 6, 5));
  const Bytes aac1(60, 0x21), aac2(70, 0x22);
  FlvWriter w;
  w.Tag(18, 0, Metadata(12.5));
  w.Sequence(7, {sps, pps});
  w.AacConfig(0x12, 0x10);
  w.Picture(7, true, 0, {sei, idr});  // x264's first picture opens with an SEI
  w.AacFrame(0, aac1);
  w.AacFrame(23, aac2);
  w.Picture(7, false, 40, {p1, p2});  // two slices: both get start codes
  w.Sequence(7, {sps, pps}, 0);       // time stamp 0: the P picture goes on
  w.Picture(7, true, 80, {idr});
  w.Tag(8, 90, {0x2F, 1, 2, 3});            // MP3: nothing
  w.Tag(9, 100, {0x22, 1, 0, 0, 0, 1, 2});  // another codec: refused once
  w.Sequence(7, {sps, pps}, 110);           // completes the key picture
  w.Picture(7, false, 120, {p1});
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_FLV), w.bytes());
  EXPECT_EQ(run.errors, std::vector<int32_t>{DIZA_E_UNSUPPORTED_CONTENT});
  ASSERT_EQ(run.frames.size(), 6u);
  const DemuxedFrame& key = run.frames[0];
  EXPECT_EQ(key.data, Sc({sps, pps, sei, idr}));
  EXPECT_EQ(key.video.frame_type, 0x1001u);
  EXPECT_EQ(key.video.frame_rate, 12.5f);  // metadata read past the unknown keys
  EXPECT_EQ(key.video.width, 64);
  for (int i : {1, 2}) {
    const DemuxedFrame& a = run.frames[i];
    const Bytes& raw = i == 1 ? aac1 : aac2;
    EXPECT_EQ(a.media_type, 0x2001u);
    EXPECT_EQ(a.audio.time_stamp, i == 1 ? 0u : 23u);
    EXPECT_EQ(a.audio.sample_rate, 44100u);
    EXPECT_EQ(a.audio.channels, 2);
    Bytes expect = Adts(static_cast<uint32_t>(raw.size() + 7), 4, 2);
    Append(&expect, raw);
    EXPECT_EQ(a.data, expect);
  }
  EXPECT_EQ(run.frames[3].data, Sc({p1, p2}));
  EXPECT_EQ(run.frames[3].video.time_stamp, 40u);
  EXPECT_EQ(run.frames[4].data, Sc({sps, pps, idr}));  // the parameter sets again
  EXPECT_EQ(run.frames[4].video.time_stamp, 80u);
  EXPECT_EQ(run.frames[5].data, Sc({p1}));
}

TEST(DizaFlv, AudioConfigurations) {
  const struct {
    uint8_t b0, b1;
    uint32_t rate, channels;
  } kCases[] = {{0x12, 0x10, 44100, 2}, {0x11, 0x90, 48000, 2}, {0x14, 0x08, 16000, 1}};
  for (const auto& c : kCases) {
    FlvWriter w(false, true);
    w.AacConfig(c.b0, c.b1);
    w.AacFrame(0, Bytes(10, 1));
    w.AacFrame(21, Bytes(11, 2));
    DemuxRun run = RunHandle(Param(DIZA_SYSTEM_FLV, DIZA_OUT_NO_KEY_WAIT), w.bytes(), {0, 0});
    ASSERT_EQ(run.frames.size(), 2u);
    EXPECT_EQ(run.frames[1].audio.sample_rate, c.rate);
    EXPECT_EQ(run.frames[1].audio.channels, c.channels);
  }
  // Sampling-frequency index 13 has no rate: the tag is refused once and
  // stepped over, and the default (or the media header's) rate stays.
  FlvWriter w(false, true);
  w.AacConfig(0x16, 0x88);
  w.AacFrame(0, Bytes(10, 1));
  w.AacFrame(21, Bytes(11, 2));
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_FLV, DIZA_OUT_NO_KEY_WAIT), w.bytes());
  EXPECT_EQ(run.errors, std::vector<int32_t>{DIZA_E_UNSUPPORTED_CONTENT});
  ASSERT_EQ(run.frames.size(), 2u);
  EXPECT_EQ(run.frames[0].audio.sample_rate, 16000u);
  // With a media header, its rate and channels are the defaults.
  Bytes with_header = MediaHeader(10, 0, 0x2001, 2, 16, 32000);
  FlvWriter plain(false, true);
  plain.AacFrame(0, Bytes(10, 1));
  Append(&with_header, plain.bytes());
  run = RunEverySchedule(Param(DIZA_SYSTEM_FLV, DIZA_OUT_NO_KEY_WAIT), with_header);
  ASSERT_EQ(run.frames.size(), 1u);
  EXPECT_EQ(run.frames[0].audio.sample_rate, 32000u);
  EXPECT_EQ(run.frames[0].audio.bits_per_sample, 16);
}

TEST(DizaFlv, NotFlvAndUnknownAmfValues) {
  const Bytes junk(100, 0x47);
  DemuxRun run = RunHandle(Param(DIZA_SYSTEM_FLV), junk, {0, 0});
  EXPECT_EQ(run.errors, std::vector<int32_t>{FLV_DEMUX_E_NOT_FLV});
  // An AMF value of an unknown type ends that script tag only.
  FlvWriter w(true, false);
  w.Tag(18, 0, {0x0D, 0, 0, 0, 0});
  w.Sequence(7, {NoStart(H264SpsNal(Sps(0))), NoStart(H264PpsNal())});
  w.Picture(7, true, 0, {NoStart(H264SliceNal(5, 0, 7))});
  run = RunEverySchedule(Param(DIZA_SYSTEM_FLV), w.bytes());
  EXPECT_EQ(run.errors, std::vector<int32_t>{DIZA_E_UNSUPPORTED_CONTENT});
  EXPECT_EQ(run.frames.size(), 1u);
}

// ---- DHAV ----

Bytes VideoTags(uint32_t w, uint32_t h, uint8_t codec, uint8_t rate) {
  return {0x80, 0, static_cast<uint8_t>(w / 8), static_cast<uint8_t>(h / 8), 0x81, 0, codec, rate};
}

TEST(DizaDhav, FramesTagsAndDamage) {
  const uint32_t date = PackTime(2024, 5, 6, 7, 8, 9);
  const Bytes idr = Idr(), p = P();
  const Bytes audio(160, 0xD5);
  Bytes hostile = DhavFrame(0xFD, 99, date, 0, {}, Bytes(40, 0));
  hostile[12] = 0xFF;  // total length 0x7F..: far past anything real
  hostile[13] = 0xFF;
  hostile[14] = 0xFF;
  hostile[15] = 0x7F;
  Bytes short_total = DhavFrame(0xFC, 98, date, 0, Bytes(16, 0x84), {});
  short_total[12] = 40;  // 24 + 16 extension bytes: no room for the trailer
  const Bytes stream = Concat({
      MediaHeader(0x8001, 0x100, 0x7111),
      DhavFrame(0xFC, 1, date, 0, {}, p),  // no tags yet: codec 0, refused
      DhavFrame(0xFD, 2, date, 40, VideoTags(64, 48, 2, 25), idr),
      {'g', 'a', 'r', 'b', 'a', 'g', 'e'},
      DhavFrame(0xF1, 3, date, 50, {}, Bytes(30, 0xEE)),  // stepped over
      DhavFrame(0xF0, 4, date, 60, {0x83, 1, 14, 13}, audio),
      DhavFrame(0xFC, 5, 0, 80, {}, p),  // date 0: left
      hostile,
      short_total,
      DhavFrame(0xFC, 6, date, 80, {}, p),
      DhavFrame(0xF0, 7, date, 90, {0x8C, 0, 1, 14, 0, 0, 0, 0}, audio),  // codec byte 14
      DhavFrame(0xF0, 8, date, 100, {0x83, 1, 31, 0}, audio),             // 0x3001
      MediaHeader(0x8001, 0x100, 0x7111),  // only the first is a header
      DhavFrame(0xFD, 9, date, 120, {0x82, 0, 0, 0, 80, 0, 60, 0, 0x81, 0, 2, 25}, idr),
  });
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_DHAV), stream);
  EXPECT_EQ(run.errors,
            (std::vector<int32_t>{DIZA_E_UNSUPPORTED, DIZA_E_DATA, DIZA_E_DATA, DIZA_E_DATA,
                                  DIZA_E_UNSUPPORTED, DIZA_E_UNSUPPORTED}));
  ASSERT_EQ(run.frames.size(), 4u);
  const DemuxedFrame& key = run.frames[0];
  EXPECT_EQ(key.data, idr);
  EXPECT_EQ(key.video.frame_number, 2u);
  EXPECT_EQ(key.video.time_stamp, 40u);
  EXPECT_EQ(key.video.frame_rate, 25.0f);
  EXPECT_EQ(key.absolute_time.wYear, 2024);
  EXPECT_EQ(key.absolute_time.wSecond, 9);
  EXPECT_EQ(run.frames[1].media_type, 0x7111u);
  EXPECT_EQ(run.frames[1].audio.sample_rate, 8000u);  // rate index 13
  EXPECT_EQ(run.frames[1].audio.channels, 1);
  EXPECT_EQ(run.frames[2].data, p);
  EXPECT_EQ(run.frames[2].video.frame_number, 6u);
  EXPECT_EQ(run.frames[3].video.width, 64);  // the probe's size comes first
  EXPECT_EQ(run.frames[3].video.height, 48);
}

TEST(DizaDhav, CoreTakesOneFrameAndKeepsTheRest) {
  DHAV_DEMUX_PARAM p{};
  ASSERT_EQ(DHAVDemux_GetMemSize(&p), 0);
  EXPECT_EQ(p.memory_size, 136u);
  EXPECT_EQ(DHAVDemux_GetVersion(), 0x684A1012u);
  std::vector<uint64_t> memory(17);
  p.memory = memory.data();
  void* h = nullptr;
  ASSERT_EQ(DHAVDemux_Create(&p, &h), 0);
  const uint32_t date = PackTime(2024, 1, 2, 3, 4, 5);
  const Bytes two = Concat({DhavFrame(0xFD, 1, date, 7, VideoTags(64, 48, 12, 30), {1, 2, 3}),
                            DhavFrame(0xFC, 2, date, 8, {}, {4, 5})});
  DHAV_DEMUX_PROCESS io{two.data(), static_cast<uint32_t>(two.size()), 0, nullptr};
  ASSERT_EQ(DHAVDemux_Process(h, &io), 0);
  ASSERT_NE(io.output, nullptr);
  EXPECT_EQ(io.output->video_codec, 5u);
  EXPECT_EQ(io.output->width, 64u);
  EXPECT_EQ(io.output->year, 2024u);
  EXPECT_EQ(io.output->second, 5u);
  EXPECT_EQ(io.output->frame_rate, 30u);
  EXPECT_EQ(io.output->payload_length, 3u);
  EXPECT_EQ(io.remaining, two.size() - (24 + 8 + 3 + 8));
  io = {two.data(), 30, 0, nullptr};
  EXPECT_EQ(DHAVDemux_Process(h, &io), DHAV_DEMUX_NEED_DATA);
  EXPECT_EQ(io.remaining, 30u);
  const Bytes junk(100, 0x11);
  io = {junk.data(), static_cast<uint32_t>(junk.size()), 0, nullptr};
  EXPECT_EQ(DHAVDemux_Process(h, &io), DHAV_DEMUX_NEED_DATA);
  EXPECT_EQ(io.remaining, 4u);  // garbage goes, a possible magic stays
  EXPECT_EQ(DHAVDemux_Destroy(h), 0);
  EXPECT_EQ(DHAVDemux_Destroy(nullptr), DHAV_DEMUX_E_HANDLE);
}

// ---- legacy group/block format ----

TEST(DizaLegacy, ResolutionsOfTheFileHeader) {
  const struct {
    uint16_t standard;
    uint32_t version;
    uint16_t width, height;
    uint32_t flags;
  } kCases[] = {
      {0x1001, 0x20040309, 704, 576, 1}, {0, 0x20040309, 704, 480, 1}, {0x1001, 0, 704, 576, 0}};
  for (const auto& c : kCases) {
    const Bytes stream = Concat(
        {LegacyFileHeader("4MXV", c.version, c.standard, 0x1003, 0x7111, 1, 8, 8000),
         GroupHeader(0, 64, 0x1000, 1, 0x1003, 0x1001, 25, PackTime(2024, 3, 4, 5, 6, 7)),
         Block(0x1003, 0, Cat({Mpeg4Vol(1, 25), Mpeg4Vop(0)})),
         GroupHeader(1, 66, 0x1000, 1, 0x1003, 0x1003, 25, 0), Block(0x1003, 0, Mpeg4Vop(1))});
    DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_VEK), stream);
    ASSERT_GE(run.frames.size(), 1u) << ::testing::PrintToString(run.errors);
    const DemuxedFrame& f = run.frames[0];
    EXPECT_EQ(f.media_type, 3u);
    EXPECT_EQ(f.described, 1u);
    EXPECT_EQ(f.video.time_stamp, 1000u);  // 64/64 s
    EXPECT_EQ(f.video.second_flags, c.flags);
    EXPECT_EQ(f.absolute_time.wYear, 2024);
    EXPECT_EQ(f.absolute_time.wMinute, 6);
  }
}

Bytes LegacyBlock(uint16_t type, const Bytes& payload) { return Block(type, 0, payload); }

TEST(DizaLegacy, MultiBlockFramesAudioAndResynchronisation) {
  // Legacy H.264 frames keep their block headers: the probe reads the type.
  const Bytes a(30, 0xA1), b(30, 0xB2), c(30, 0xC3), k(40, 0x4B);
  const uint32_t t = PackTime(2024, 1, 1, 0, 0, 0);
  const Bytes stream = Concat({
      LegacyFileHeader("4HQZ", 0, 0x1001, 0x1001, 0x7111, 1, 8, 8000),
      GroupHeader(0, 0, 0x1000, 1, 0, 0x1001, 25, t), LegacyBlock(0x1003, k),
      GroupHeader(1, 64, 0x1000, 3, 0, 0x1004, 25, t), LegacyBlock(0x1004, a),
      LegacyBlock(0x1005, b), LegacyBlock(0x1005, c),
      GroupHeader(0, 64, 0x1001, 2, 0, 0x1006, 25, t), LegacyBlock(0x1001, Bytes(160, 0xD5)),
      LegacyBlock(0x1001, Bytes(160, 0xD4)),
      GroupHeader(0, 64, 0x1000, 7, 0, 0x1003, 25, t),  // seven blocks: refused
      LegacyBlock(0x1003, k), GroupHeader(4, 128, 0x1000, 1, 0, 0x1001, 25, t),
      LegacyBlock(0x1003, k),
      // A payload opening with 00 00 00 01 makes the stream H.264 (0x100).
      GroupHeader(5, 130, 0x1000, 2, 0, 0x1001, 25, t), LegacyBlock(0x1003, Idr()),
      LegacyBlock(0x1003, P(0, 40)),  // 48 bytes or more must be left to read a block
  });
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_VEK), stream);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  ASSERT_EQ(run.frames.size(), 7u);
  EXPECT_EQ(run.frames[0].video.frame_type, 0x1001u);
  EXPECT_EQ(run.frames[0].video.width, 352);
  EXPECT_EQ(run.frames[0].video.height, 288);
  const DemuxedFrame& three = run.frames[1];
  EXPECT_EQ(three.data,
            Concat({LegacyBlock(0x1004, a), LegacyBlock(0x1005, b), LegacyBlock(0x1005, c)}));
  EXPECT_EQ(three.video.time_stamp, 1000u);    // the first block's
  EXPECT_EQ(three.video.frame_type, 0x1005u);  // a P frame of sub-kind 2
  EXPECT_EQ(three.video.frame_number, 3u);     // the last block's
  EXPECT_EQ(run.frames[2].media_type, 0x7111u);
  EXPECT_EQ(run.frames[2].audio.time_stamp, 1000u);
  EXPECT_EQ(run.frames[3].audio.time_stamp, (66u * 1000) >> 6);
  EXPECT_EQ(run.frames[3].data, Bytes(160, 0xD4));
  EXPECT_EQ(run.frames[4].video.time_stamp, 2000u);
  EXPECT_EQ(run.frames[5].media_type, 0x100u);
  EXPECT_EQ(run.frames[5].data, Idr());
  EXPECT_EQ(run.frames[6].media_type, 0x100u);
  EXPECT_EQ(run.frames[6].data, P(0, 40));
  EXPECT_EQ(run.frames[6].video.frame_type, 0x1003u);
}

TEST(DizaLegacy, StreamHeadersAndDefaults) {
  const Bytes body = Concat({GroupHeader(0, 0, 0x1000, 1, 0x1001, 0x1001, 25, 0),
                             LegacyBlock(0x1003, Cat({Mpeg4Vol(1, 25), Mpeg4Vop(0)}))});
  // Neither a header nor a default codec: refused on every call.
  DemuxRun run = RunHandle(Param(DIZA_SYSTEM_VEK), body, {0, 0});
  EXPECT_EQ(run.errors, std::vector<int32_t>{DIZA_E_STREAM_HEADER});
  // A default codec makes a media header up; nothing is skipped.
  run = RunEverySchedule(Param(DIZA_SYSTEM_VEK, 0, 3, 0x7111), body);
  EXPECT_EQ(run.frames.size(), 1u);
  // "4MQZ" is taken as a header but refused by the core.
  run = RunHandle(Param(DIZA_SYSTEM_VEK),
                  Concat({LegacyFileHeader("4MQZ", 0, 0, 0, 0, 0, 0, 0), body}), {0, 0});
  EXPECT_EQ(run.errors, std::vector<int32_t>{DIZA_E_CORE});
  // A media header of another system format is refused by the core too.
  run = RunHandle(Param(DIZA_SYSTEM_VEK), Concat({MediaHeader(2, 3, 0), body}), {0, 0});
  EXPECT_EQ(run.errors, std::vector<int32_t>{DIZA_E_CORE});
}

TEST(DizaLegacy, LimitsInSixtyFourBits) {
  // 256 bits x 16777216 Hz / 80: 2^32 in 32 bits would leave a limit of 0.
  const Bytes stream = Concat({
      LegacyFileHeader("4MXV", 0, 0x1001, 0x1001, 0x7111, 1, 256, 16777216),
      GroupHeader(0, 0, 0x1000, 1, 0x1001, 0x1001, 25, 0),
      LegacyBlock(0x1003, Cat({Mpeg4Vol(1, 25), Mpeg4Vop(0)})),
      GroupHeader(0, 0, 0x1001, 1, 0, 0x1006, 25, 0),
      LegacyBlock(0x1001, Bytes(100, 0xD5)),
  });
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_VEK), stream);
  ASSERT_EQ(run.frames.size(), 2u);
  EXPECT_EQ(run.frames[1].data, Bytes(100, 0xD5));
}

TEST(DizaLegacy, CoreBlocksAndPrivateTimeBase) {
  const Bytes header = MediaHeader(1, 3, 0x7111, 1, 8, 8000);
  VEK_DEMUX_PARAM p{};
  ASSERT_EQ(VEKDemux_GetMemSize(&p), 0);
  EXPECT_EQ(p.memory_size, 380u);
  std::vector<uint64_t> memory(48);
  p.memory = memory.data();
  p.header = header.data();
  void* h = nullptr;
  ASSERT_EQ(VEKDemux_Create(&p, &h), 0);
  const Bytes stream = Concat(
      {GroupHeader(0, 1234, 0x1001, 1, 0, 0x2001, 25, 0), LegacyBlock(0x2001, Bytes(8, 0x77))});
  // 48 + 28 bytes: the block is whole, but fewer than 48 bytes are left
  // when it comes to be read.
  VEK_DEMUX_PROCESS io{stream.data(), static_cast<uint32_t>(stream.size()), 0, 0, nullptr};
  ASSERT_EQ(VEKDemux_Process(&io, h), 0);
  EXPECT_EQ(io.output, nullptr);
  EXPECT_EQ(io.remaining, 28u);
  Bytes longer = stream;
  longer.resize(longer.size() + 20, 0);
  io = {longer.data() + 48, static_cast<uint32_t>(longer.size() - 48), 0, 0, nullptr};
  ASSERT_EQ(VEKDemux_Process(&io, h), 0);
  ASSERT_NE(io.output, nullptr);
  EXPECT_EQ(io.output->kind, static_cast<uint32_t>(VEK_KIND_PRIVATE));
  EXPECT_EQ(io.output->timestamp, 1234u);     // the raw time base
  EXPECT_EQ(io.output->payload_length, 28u);  // with its block header
  EXPECT_EQ(vek_search_start_code(longer.data(), 48), 0u);
  Bytes unknown = header;
  memcpy(unknown.data(), "XXXX", 4);
  p.header = unknown.data();
  EXPECT_EQ(VEKDemux_Create(&p, &h), VEK_DEMUX_E_ARGUMENT);
}

}  // namespace
