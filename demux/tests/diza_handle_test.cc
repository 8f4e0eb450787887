// The demux handle's own work, driven by a scripted demuxer that hands out
// the packets a container would: codes and creation, frame typing and
// probing, waiting for key frames, stream table, frame rates, time stamps,
// absolute time, keys and decryption, private frames.
#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <memory>
#include <vector>

#include "crc32_mpeg2.h"
#include "diza_api.h"
#include "diza_harness.h"
#include "diza_manager.h"
#include "reduced_aes.h"
#include "stream_builder.h"

namespace {

using namespace qv::demux::testing;

// One packet of a script: the fields a container would fill in, and the frame's bytes. The data
// pointers and lengths in info stay unset here, because ScriptedDemux::OutputData fills them from
// bytes.
struct Scripted {
  _DIZA_PACKET_INFO_ info{};
  Bytes bytes;
};

// Every input byte makes the next scripted packet complete.
class ScriptedDemux : public DIZABaesDemux {
 public:
  explicit ScriptedDemux(std::deque<Scripted> packets) : packets_(std::move(packets)) {}
  int32_t CreateHandle(DIZA_PARAM*) override { return 0; }
  // One call uses up one input byte and one packet; the byte's value is not read. With 6 bytes
  // left it reports 5 remaining, so the caller has to come back for the next packet.
  int32_t InputData(const uint8_t* data, uint32_t length, uint32_t* remain) override {
    // A flush has no packet to complete, and remain is left unwritten on this path.
    if (data == nullptr) return DIZA_E_NEED_DATA;
    // An exhausted script takes the whole input and asks for more, so surplus bytes cannot produce
    // a stale packet.
    if (length == 0 || packets_.empty()) {
      *remain = 0;
      return DIZA_E_NEED_DATA;
    }
    // There is room for one packet only: a further InputData before OutputData replaces the packet
    // that was waiting.
    current_ = packets_.front();
    packets_.pop_front();
    ready_ = true;
    *remain = length - 1;
    return 0;
  }
  // The frame goes out in an exact-size heap copy (ASan sees overreads),
  // as both the frame and the elementary frame.
  int32_t OutputData(_DIZA_PACKET_INFO_* p) override {
    // ready_ is set by InputData and cleared below, so each packet comes out once and a second
    // call finds no frame.
    if (!ready_) return DIZA_E_NO_FRAME;
    *p = current_.info;
    // The reset frees the copy of the packet before, so a data pointer handed out earlier is valid
    // only until the next output call. This class keeps the ownership.
    exact_.reset(new uint8_t[current_.bytes.size() + 1]);
    memcpy(exact_.get(), current_.bytes.data(), current_.bytes.size());
    p->data = exact_.get();
    p->length = static_cast<uint32_t>(current_.bytes.size());
    p->elementary = p->data;
    p->elementary_length = p->length;
    ready_ = false;
    return 0;
  }
  int32_t SetOutputType(uint32_t t) override { return t >= 256 ? DIZA_E_ARGUMENT : 0; }
  int32_t DestoryHandle() override { return 0; }
  int32_t Reset(uint32_t) override { return 0; }
  int32_t SetErrorInfoCB(DIZA_ERROR_CALLBACK, uint32_t, void*) override { return 0; }
  int32_t Seek(_DIZA_SEEK_INFO_*) override { return DIZA_E_UNSUPPORTED; }

 private:
  std::deque<Scripted> packets_;
  Scripted current_;
  std::unique_ptr<uint8_t[]> exact_;
  bool ready_ = false;
};

// Puts a real CDIZAManager on top of a ScriptedDemux, so that a test drives the handle through its
// public functions with packets it chose itself. The destructor gives the manager back through
// DIZA_DestoryHandle, which makes this object the owner of h; create holds the result of the
// creation.
struct Handle {
  Handle(uint32_t system_format, uint32_t output_type, std::deque<Scripted> packets) {
    auto* m = new CDIZAManager();
    DIZA_PARAM p = Param(system_format, output_type);
    create = m->CreateWithDemuxer(std::make_unique<ScriptedDemux>(std::move(packets)), &p);
    h = m;
  }
  ~Handle() { DIZA_DestoryHandle(h); }
  // Feeds one byte per packet; records frames and errors.
  DemuxRun Feed(size_t packets) {
    DemuxRun run;
    // The values of the bytes do not matter, only their number: each one releases a packet of the
    // script. The script's position lives in the demuxer, so a later Feed goes on where this one
    // stopped.
    Bytes bytes(packets, 0);
    size_t start = 0;
    while (start < bytes.size()) {
      _DIZA_INPUT_DATA_ in{bytes.data() + start, static_cast<uint32_t>(bytes.size() - start), 0};
      const int32_t r = DIZA_InputData(h, &in);
      // Progress comes from what the handle left over. After the first of 6 bytes remain is 5, so
      // start becomes 1.
      start = bytes.size() - in.remain;
      _DIZA_FRMAE_INFO f{};
      // Needing data is the normal end of input, so it is not recorded as an error.
      if (r != 0 && r != DIZA_E_NEED_DATA) run.errors.push_back(r);
      // Output is asked for even after an error, since a call can fail and still leave a frame, as
      // an encrypted frame without a key does. The frame is captured here, before the next packet
      // replaces its buffer.
      if (r != DIZA_E_NEED_DATA && DIZA_OutputData(h, &f) == 0) {
        run.frames.push_back(Capture(f, FrameTypeOf(f)));
      }
      if (r == DIZA_E_NEED_DATA) break;
    }
    return run;
  }
  void* h = nullptr;
  int32_t create = 0;
};

Bytes IdrFrame(float fps = 30, uint32_t mbs_w = 4, uint32_t mbs_h = 3) {
  H264Sps sps;
  sps.width_mbs = mbs_w;
  sps.height_units = mbs_h;
  sps.vui = fps > 0;
  sps.timing = fps > 0;
  sps.num_units_in_tick = 1;
  sps.time_scale = static_cast<uint32_t>(fps * 2);
  return Cat({H264SpsNal(sps), H264PpsNal(), H264SliceNal(5, 0, 7)});
}

Bytes PFrame(uint8_t nal_header = 0x41) {
  Bytes f = H264SliceNal(1, 0, 5);
  // Index 4 is the NAL header, behind a four-byte start code. Changing it varies nal_ref_idc while
  // the type stays 1: 0x21, 0x41 and 0x61 carry 1, 2 and 3.
  f[4] = nal_header;
  return f;
}

// An H.264 packet by default, with the same time as time stamp and container time. described stays
// 0 unless the test sets it, so the container vouches for no picture parameters.
Scripted Video(const Bytes& bytes, uint32_t ts, uint32_t stream_id = 0xE0, uint32_t codec = 0x100) {
  Scripted s;
  s.bytes = bytes;
  s.info.codec = codec;
  s.info.time_stamp = ts;
  s.info.container_time = ts;
  s.info.stream_id = stream_id;
  return s;
}

Scripted Audio(uint32_t ts, uint32_t stream_id = 0xC0) {
  Scripted s;
  // G.711 has one byte a sample, so 160 bytes at 8000 Hz mono are 20 ms, the step used between
  // audio packets in the audio-only scripts.
  s.bytes.assign(160, 0xD5);
  s.info.codec = DIZA_CODEC_G711A;
  s.info.time_stamp = ts;
  s.info.stream_id = stream_id;
  s.info.stream.audio.channels = 1;
  s.info.stream.audio.sample_rate = 8000;
  return s;
}

TEST(DizaHandle, CreationAndCodes) {
  EXPECT_EQ(DIZA_GetVersion(), 0x6C253100u);
  // MP4 without a path is a stream; AVI needs one.
  {
    DIZA_PARAM p = Param(DIZA_SYSTEM_MP4);
    void* h = nullptr;
    ASSERT_EQ(DIZA_CreateHandle(&p, &h), 0);
    _DIZA_SEEK_INFO_ seek{};
    seek.mode = 2;
    EXPECT_EQ(DIZA_Seek(h, &seek), DIZA_E_NO_FRAME);  // no media data yet
    EXPECT_EQ(DIZA_DestoryHandle(h), 0);
    p = Param(DIZA_SYSTEM_AVI);
    // A marker that is neither null nor a real handle: it shows that a failed creation leaves the
    // caller's pointer as it was.
    h = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(DIZA_CreateHandle(&p, &h), DIZA_E_ARGUMENT);
    EXPECT_EQ(h, reinterpret_cast<void*>(0x1));
  }
  for (uint32_t format : {8u, 0x9999u}) {
    DIZA_PARAM p = Param(format);
    void* h = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(DIZA_CreateHandle(&p, &h), DIZA_E_UNSUPPORTED) << format;
    EXPECT_EQ(h, reinterpret_cast<void*>(0x1));  // no handle left
  }
  for (uint32_t format : {0u, 1u, 2u, 3u, 6u, 10u, 0x104u, 0x8001u}) {
    DIZA_PARAM p = Param(format);
    void* h = nullptr;
    ASSERT_EQ(DIZA_CreateHandle(&p, &h), 0) << format;
    // 0x8001 already refuses 0x20; the other formats are tried with 0x100, the first value that no
    // longer fits in a byte.
    EXPECT_EQ(DIZA_SetOutputType(h, format == 0x8001 ? 0x20 : 0x100), DIZA_E_ARGUMENT);
    // Modes 1 and 2 are accepted, as the reset tests further down show; 3 is not.
    EXPECT_EQ(DIZA_Reset(h, 3), DIZA_E_ARGUMENT);
    _DIZA_SEEK_INFO_ seek{};
    EXPECT_EQ(DIZA_Seek(h, &seek), DIZA_E_UNSUPPORTED);
    _DIZA_INPUT_DATA_ in{};
    _DIZA_OUTPUT_INFO_ out{};
    // Program streams have a probe (which wants a block).
    EXPECT_EQ(DIZA_FastCheck(h, &in, &out),
              format == DIZA_SYSTEM_PS ? DIZA_E_ARGUMENT : DIZA_E_UNSUPPORTED);
    EXPECT_EQ(DIZA_EnableCapacity(h, 1, 2), 0);
    _DIZA_FRMAE_INFO f{};
    EXPECT_EQ(DIZA_OutputData(h, &f), DIZA_E_NO_FRAME);
    EXPECT_EQ(DIZA_DestoryHandle(h), 0);
  }
  DIZA_PARAM p = Param(0);
  EXPECT_EQ(DIZA_CreateHandle(&p, nullptr), DIZA_E_ARGUMENT);
  EXPECT_EQ(DIZA_CreateHandle(nullptr, nullptr), DIZA_E_ARGUMENT);
  _DIZA_INPUT_DATA_ in{};
  // The two calls with a null handle fix the order of the checks: the input pointer is looked at
  // first, so null input gives the argument error and only a valid one gets as far as the missing
  // handle.
  EXPECT_EQ(DIZA_InputData(nullptr, &in), DIZA_E_NO_FRAME);
  EXPECT_EQ(DIZA_InputData(nullptr, nullptr), DIZA_E_ARGUMENT);
  EXPECT_EQ(DIZA_DestoryHandle(nullptr), DIZA_E_NO_FRAME);
  EXPECT_EQ(DIZA_SetGlobalTimebyLocalTime(nullptr), DIZA_E_NO_FRAME);

  EXPECT_TRUE(DIZAIsVideoCodec(0x110) && DIZAIsVideoCodec(0x802) && !DIZAIsVideoCodec(0x7));
  EXPECT_TRUE(DIZAIsAudioCodec(0x7290) && !DIZAIsAudioCodec(0x3000) && !DIZAIsAudioCodec(0x3001));
  uint32_t cls = 9;
  EXPECT_EQ(DIZACodecFromStreamType(0x24, &cls), 5u);
  EXPECT_EQ(cls, static_cast<uint32_t>(DIZA_CLASS_VIDEO));
  EXPECT_EQ(DIZACodecFromStreamType(0xB2, nullptr), 5u);
  // Class and codec are answered separately: stream types 0x01 and 0x81 have no codec here but
  // still count as video and audio, while 0x42 has neither codec nor class. A null class pointer
  // is allowed.
  EXPECT_EQ(DIZACodecFromStreamType(0x01, &cls), 0u);
  EXPECT_EQ(cls, static_cast<uint32_t>(DIZA_CLASS_VIDEO));
  EXPECT_EQ(DIZACodecFromStreamType(0x81, &cls), 0u);
  EXPECT_EQ(cls, static_cast<uint32_t>(DIZA_CLASS_AUDIO));
  EXPECT_EQ(DIZACodecFromStreamType(0x1012, nullptr), 0x7221u);
  EXPECT_EQ(DIZACodecFromStreamType(0x42, &cls), 0u);
  EXPECT_EQ(cls, static_cast<uint32_t>(DIZA_CLASS_NONE));
  // The way back is not a mirror image: stream types 0x24 and 0xB2 both lead to codec 5, and codec
  // 5 leads to 0xB2 only. Codecs without a stream type give 0.
  EXPECT_EQ(DIZAStreamTypeFromCodec(5), 0xB2u);
  EXPECT_EQ(DIZAStreamTypeFromCodec(0xBDBF), 0xBFu);
  EXPECT_EQ(DIZAStreamTypeFromCodec(0x7261), 0u);
  EXPECT_EQ(DIZAStreamTypeFromCodec(0x110), 0u);
  const uint32_t g726 = DIZA_RTP_NAME('G', '7', '2', '6');
  // The second argument is a codec that settles what the name leaves open: 0x7262 is kept, while
  // 0x7261 falls back to 0x7260.
  EXPECT_EQ(DIZACodecFromRtpName(g726, 0x7262), 0x7262u);
  EXPECT_EQ(DIZACodecFromRtpName(g726, 0x7261), 0x7260u);
  EXPECT_EQ(DIZACodecFromRtpName(DIZA_RTP_NAME('H', '2', '6', '4'), 0), 0x100u);
  EXPECT_EQ(DIZACodecFromRtpName(DIZA_RTP_NAME('A', 'A', 'C', 1), 0), 0x2002u);
  EXPECT_EQ(DIZACodecFromRtpName(0xBDBF, 0), 0xBDBFu);
  EXPECT_EQ(DIZACodecFromRtpName(DIZA_RTP_NAME('X', 'Y', 'Z', 'W'), 0), 0u);
  EXPECT_EQ(DIZARtpNameFromCodec(0x2000), DIZA_RTP_NAME('M', 'P', 'A', ' '));
  // For codec 0x1000 the sampling rate picks the payload type, 17 at 22050 Hz and 5 at 44100 Hz.
  // Values from 96 up lie in RTP's dynamic range.
  EXPECT_EQ(DIZARtpPayloadType(0x1000, 44100), 5u);
  EXPECT_EQ(DIZARtpPayloadType(0x1000, 22050), 17u);
  EXPECT_EQ(DIZARtpPayloadType(0x7262, 8000), 102u);
  EXPECT_EQ(DIZARtpPayloadType(0x7231, 8000), 96u);
}

// The script is P 0, audio 10, P 40, IDR 80, audio 90, P 120. The three packets before the IDR are
// dropped, audio included, and relative values count from the IDR: the last picture is 120 - 80 =
// 40 ms and one frame after it.
TEST(DizaHandle, WaitsForTheKeyFrameUnlessTold) {
  auto packets = [] {
    return std::deque<Scripted>{Video(PFrame(), 0),    Audio(10), Video(PFrame(), 40),
                                Video(IdrFrame(), 80), Audio(90), Video(PFrame(), 120)};
  };
  Handle waiting(DIZA_SYSTEM_PS, 0, packets());
  DemuxRun run = waiting.Feed(6);
  ASSERT_EQ(run.frames.size(), 3u);
  EXPECT_EQ(run.frames[0].video.frame_type, 0x1001u);
  EXPECT_EQ(run.frames[0].video.time_stamp, 80u);
  EXPECT_EQ(run.frames[1].media_type, static_cast<uint32_t>(DIZA_CODEC_G711A));
  EXPECT_EQ(run.frames[2].video.frame_type, 0x1003u);
  EXPECT_EQ(run.frames[2].video.relative_time_stamp, 40u);
  EXPECT_EQ(run.frames[2].video.relative_frame_number, 1u);

  Handle eager(DIZA_SYSTEM_PS, DIZA_OUT_NO_KEY_WAIT, packets());
  EXPECT_EQ(eager.Feed(6).frames.size(), 6u);

  // Audio does not end the wait by itself: without a key frame nothing comes out, unless the
  // output type turns the wait off.
  Handle audio_only(DIZA_SYSTEM_PS, 0, {Audio(0), Audio(20), Audio(40)});
  EXPECT_EQ(audio_only.Feed(3).frames.size(), 0u);
  Handle audio_eager(DIZA_SYSTEM_PS, DIZA_OUT_NO_KEY_WAIT, {Audio(0), Audio(20), Audio(40)});
  DemuxRun a = audio_eager.Feed(3);
  ASSERT_EQ(a.frames.size(), 3u);
  EXPECT_EQ(a.frames[2].audio.relative_time_stamp, 40u);
  EXPECT_EQ(a.frames[2].audio.frame_time, 40u);
}

// The stream table holds 16 entries. Identifiers 0xE0 to 0xEF fill it and 0xF0 is refused. Each
// packet is an IDR, so waiting for a key frame cannot be why one is missing.
TEST(DizaHandle, SeventeenthStreamIsRefused) {
  std::deque<Scripted> packets;
  for (uint32_t i = 0; i < 17; ++i) packets.push_back(Video(IdrFrame(), i * 40, 0xE0 + i));
  Handle h(DIZA_SYSTEM_PS, 0, packets);
  DemuxRun run = h.Feed(17);
  EXPECT_EQ(run.frames.size(), 16u);
  EXPECT_EQ(run.errors, std::vector<int32_t>{DIZA_E_DATA});
}

// The container's rate is used if it is plausible, then the probe's, then 25. So 12.5 beats the
// probe's 30, while 500 and 0.05 are out of range and give way to it. When the container is
// preferred, 500 is still refused but the probe's 30 is not taken either, which leaves 25.
TEST(DizaHandle, FrameRateFromContainerOrProbe) {
  const struct {
    float container;
    float probe;
    uint32_t output_type;
    float rate;
  } kCases[] = {
      {500, 30, 0, 30},      {500, 30, DIZA_OUT_PREFER_CONTAINER, 25},
      {12.5f, 30, 0, 12.5f}, {0, 0, 0, 25},
      {0.05f, 15, 0, 15},
  };
  for (const auto& c : kCases) {
    Scripted s = Video(IdrFrame(c.probe), 0);
    s.info.stream.video.frame_rate = c.container;
    Handle h(DIZA_SYSTEM_PS, c.output_type, {s});
    DemuxRun run = h.Feed(1);
    ASSERT_EQ(run.frames.size(), 1u);
    EXPECT_EQ(run.frames[0].video.frame_rate, c.rate) << c.container << " " << c.probe;
    // The duration is cut to whole milliseconds: 30 frames a second give 33, 15 give 66 and 12.5
    // give 80.
    EXPECT_EQ(run.frames[0].video.frame_time, static_cast<uint32_t>(1000 / c.rate));
    EXPECT_EQ(run.frames[0].video.width, 64);
    EXPECT_EQ(run.frames[0].video.height, 48);
  }
}

TEST(DizaHandle, LayeredAndLegacyPFrameTypes) {
  Scripted key = Video(IdrFrame(), 0);
  // Only the key packet is described and carries the flag; the P packets have neither. Their
  // layered types therefore show that the handle keeps the setting for the stream.
  key.info.described = 1;
  key.info.basic.flags = 0x04;  // layered P-frame typing
  Handle lean(DIZA_SYSTEM_PS, 0,
              {key, Video(PFrame(0x41), 40), Video(PFrame(0x61), 80), Video(PFrame(0x21), 120)});
  DemuxRun run = lean.Feed(4);
  ASSERT_EQ(run.frames.size(), 4u);
  // With this flag the NAL header decides the type: nal_ref_idc 2 (0x41) gives 0x1013, while 3
  // (0x61) and 1 (0x21) both give 0x1023.
  EXPECT_EQ(run.frames[1].video.frame_type, 0x1013u);
  EXPECT_EQ(run.frames[2].video.frame_type, 0x1023u);
  EXPECT_EQ(run.frames[3].video.frame_type, 0x1023u);

  // Legacy H.264: the probe reads the block type; the sub-kind refines P.
  auto block = [](uint16_t type, uint32_t sub_kind, uint32_t ts) {
    Scripted s;
    // A block of 40 bytes whose first two hold the type, low byte first: 0x1003 is stored as 03
    // 10. The rest stays zero, as only the type matters here.
    s.bytes.assign(40, 0);
    s.bytes[0] = static_cast<uint8_t>(type);
    s.bytes[1] = static_cast<uint8_t>(type >> 8);
    s.info.codec = 1;
    s.info.time_stamp = ts;
    s.info.described = 1;
    s.info.stream.video.sub_kind = sub_kind;
    s.info.stream.video.frame_number = ts / 40;
    return s;
  };
  Handle legacy(
      DIZA_SYSTEM_VEK, 0,
      {block(0x1003, 0, 0), block(0x1004, 1, 40), block(0x1004, 2, 80), block(0x1005, 0, 120)});
  run = legacy.Feed(4);
  ASSERT_EQ(run.frames.size(), 4u);
  EXPECT_EQ(run.frames[0].video.frame_type, 0x1001u);
  EXPECT_EQ(run.frames[1].video.frame_type, 0x1004u);
  EXPECT_EQ(run.frames[2].video.frame_type, 0x1005u);
  EXPECT_EQ(run.frames[3].video.frame_type, 0x1008u);
  EXPECT_EQ(run.frames[3].video.frame_number, 3u);  // the container's
}

TEST(DizaHandle, ProbeFailureReportsAndPassThrough) {
  // Declared before the handle, so it is destroyed after it and the callback's user pointer stays
  // valid for the handle's whole life.
  struct Reports {
    std::vector<uint32_t> codes;
  } reports;
  Bytes junk(30, 0x77);
  Handle h(DIZA_SYSTEM_PS, 0, {Video(junk, 0), Video(IdrFrame(), 40)});
  DIZA_SetErrorInfoCB(
      h.h,
      [](_DIZA_ANA_ERROR_INFO_* info, void* user) {
        static_cast<Reports*>(user)->codes.push_back(info->code);
      },
      0, &reports);
  DemuxRun run = h.Feed(2);
  // The junk has no start code, so the probe fails: one error, one report and no frame. The IDR
  // behind it still comes out, so the failure does not stop the stream.
  EXPECT_EQ(run.errors, std::vector<int32_t>{DIZA_E_DATA});
  EXPECT_EQ(run.frames.size(), 1u);
  EXPECT_EQ(reports.codes, std::vector<uint32_t>{DIZA_REPORT_PROBE});

  // Encapsulated output that keeps everything passes such a frame on.
  Handle pass(DIZA_SYSTEM_PS, DIZA_OUT_ENCAPSULATED | DIZA_OUT_KEEP_ALL, {Video(junk, 0)});
  run = pass.Feed(1);
  ASSERT_EQ(run.frames.size(), 1u);
  EXPECT_EQ(run.frames[0].media_type, static_cast<uint32_t>(DIZA_CODEC_PASS_THROUGH));
  EXPECT_EQ(run.frames[0].data, junk);
  // Preferring the container, the frame type comes from its frame kind.
  Scripted kind = Video(junk, 0);
  // Frame kind 1 stands for a key frame, which also lets the unreadable packet through the wait
  // for one.
  kind.info.stream.video.frame_kind = 1;
  Handle prefer(DIZA_SYSTEM_PS, DIZA_OUT_PREFER_CONTAINER, {kind});
  run = prefer.Feed(1);
  ASSERT_EQ(run.frames.size(), 1u);
  EXPECT_EQ(run.frames[0].video.frame_type, 0x1001u);
}

// The container claims 64x50 at 25 frames a second, while the SPS says 64x48 at 30. The width
// agrees and is not reported; height and rate are, in that order, with the container's value as
// expected and the stream's as found. The second packet has the same differences and adds no
// report.
TEST(DizaHandle, DecodeParameterReportsOnce) {
  std::vector<_DIZA_ANA_ERROR_INFO_> reports;
  Scripted first = Video(IdrFrame(30), 0);
  first.info.described = 1;
  first.info.stream.video.width = 64;
  first.info.stream.video.height = 50;
  first.info.stream.video.frame_rate = 25;
  Scripted second = first;
  second.info.time_stamp = 40;
  Handle h(DIZA_SYSTEM_TS, 0, {first, second});
  DIZA_SetErrorInfoCB(
      h.h,
      [](_DIZA_ANA_ERROR_INFO_* info, void* user) {
        static_cast<std::vector<_DIZA_ANA_ERROR_INFO_>*>(user)->push_back(*info);
      },
      0, &reports);
  EXPECT_EQ(h.Feed(2).frames.size(), 2u);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].code, static_cast<uint32_t>(DIZA_REPORT_PICTURE_SIZE));
  EXPECT_EQ(reports[0].expected, 50u);
  EXPECT_EQ(reports[0].found, 48u);
  EXPECT_EQ(reports[1].code, static_cast<uint32_t>(DIZA_REPORT_FRAME_RATE));
  EXPECT_EQ(reports[1].expected, 25u);
  EXPECT_EQ(reports[1].found, 30u);
}

TEST(DizaHandle, TimeStampsNumbersAndInterpolation) {
  Scripted key = Video(IdrFrame(25), 1000);
  key.info.described = 1;
  key.info.basic.flags = 0x02;  // interpolated time stamps
  key.info.stream.video.frame_number = 7;
  key.info.stream.video.frame_rate = 25;
  Scripted p1 = Video(PFrame(), 1040);
  p1.info.described = 1;
  p1.info.stream.video.frame_number = 8;
  Handle h(DIZA_SYSTEM_PS, 0, {key, p1});
  DemuxRun run = h.Feed(2);
  ASSERT_EQ(run.frames.size(), 2u);
  // Interpolated time stamps do not start at the packet's 1000 but at -60000, and the next frame
  // adds 40. The field is signed, so it must not be compared as unsigned.
  EXPECT_EQ(run.frames[0].video.interpolated_time_stamp, -60000);
  EXPECT_EQ(run.frames[1].video.interpolated_time_stamp, -60000 + 40);
  EXPECT_EQ(run.frames[1].video.relative_frame_number, 1u);
  EXPECT_EQ(run.frames[1].video.frame_number, 8u);
  EXPECT_EQ(run.frames[1].video.relative_time_stamp, 40u);

  // Reset mode 1 forgets the first time stamps.
  Handle again(DIZA_SYSTEM_PS, 0, {Video(IdrFrame(), 1000), Video(IdrFrame(), 5000)});
  again.Feed(1);
  // The second Feed takes the IDR at 5000. If the first time stamp, 1000, were still known, its
  // relative time would be 4000; after the reset it is the new origin and gives 0.
  EXPECT_EQ(DIZA_Reset(again.h, 1), 0);
  run = again.Feed(1);
  ASSERT_EQ(run.frames.size(), 1u);
  EXPECT_EQ(run.frames[0].video.relative_time_stamp, 0u);
}

// The base time belongs to the first frame, at 1000, so it has to be set before feeding. The frame
// at 1040 adds 40 ms to 23:59:59.980 on 31 December 2024 and carries through every field to
// 00:00:00.020 on 1 January 2025. The last frame goes back to 1000 and must give exactly the base
// again.
TEST(DizaHandle, AbsoluteTimeFromTheBaseTime) {
  Handle h(DIZA_SYSTEM_PS, 0,
           {Video(IdrFrame(), 1000), Audio(1000), Video(PFrame(), 1040), Video(PFrame(), 1000)});
  _DIZA_SYSTEMTIME base{};
  base.wYear = 2024;
  base.wMonth = 12;
  base.wDay = 31;
  base.wHour = 23;
  base.wMinute = 59;
  base.wSecond = 59;
  base.wMilliseconds = 980;
  EXPECT_EQ(DIZA_SetGlobalTime(h.h, nullptr), DIZA_E_ARGUMENT);
  ASSERT_EQ(DIZA_SetGlobalTime(h.h, &base), 0);
  DemuxRun run = h.Feed(4);
  ASSERT_EQ(run.frames.size(), 4u);
  EXPECT_EQ(memcmp(&run.frames[0].absolute_time, &base, sizeof(base)), 0);
  EXPECT_EQ(run.frames[2].absolute_time.wYear, 2025);
  EXPECT_EQ(run.frames[2].absolute_time.wMonth, 1);
  EXPECT_EQ(run.frames[2].absolute_time.wMilliseconds, 20);
  EXPECT_EQ(memcmp(&run.frames[3].absolute_time, &base, sizeof(base)), 0);  // back by 40 ms
}

TEST(DizaHandle, EncryptedWithoutKeyReportsWithoutData) {
  Bytes frame = IdrFrame();
  Scripted s = Video(frame, 0);
  s.info.encryption_type = 2;
  Handle h(DIZA_SYSTEM_PS, 0, {s, s});
  _DIZA_INPUT_DATA_ in{frame.data(), 1, 0};
  // Called directly and not through Feed, because the code and the frame belong together: the
  // input call fails for want of a key, yet one frame without data can be fetched, which tells the
  // caller the codec and the kind of encryption.
  EXPECT_EQ(DIZA_InputData(h.h, &in), DIZA_E_NO_KEY);
  _DIZA_FRMAE_INFO f{};
  ASSERT_EQ(DIZA_OutputData(h.h, &f), 0);
  EXPECT_EQ(f.length, 0u);
  EXPECT_EQ(f.encryption_kind, 2u);
  EXPECT_EQ(f.media_type, 0x100u);
  EXPECT_EQ(DIZA_OutputData(h.h, &f), DIZA_E_NO_FRAME);
}

// The bytes stay encrypted and cannot be probed, so frame kind, width and height come from the
// container; frame kind 1 also satisfies the wait for a key frame. Encryption type 18 is reported
// as kind 2.
TEST(DizaHandle, KeepEncryptedTakesTheContainersFrameKind) {
  Scripted s = Video(Bytes(64, 0x99), 0);
  s.info.encryption_type = 18;
  s.info.stream.video.frame_kind = 1;
  s.info.stream.video.width = 320;
  s.info.stream.video.height = 240;
  Handle h(DIZA_SYSTEM_PS, DIZA_OUT_KEEP_ENCRYPTED, {s});
  DemuxRun run = h.Feed(1);
  ASSERT_EQ(run.frames.size(), 1u);
  EXPECT_EQ(run.frames[0].video.frame_type, 0x1001u);
  EXPECT_EQ(run.frames[0].data, Bytes(64, 0x99));
  EXPECT_EQ(run.frames[0].encryption_kind, 2u);
  EXPECT_EQ(run.frames[0].video.width, 320);
}

// An IDR frame whose units are AES-128 encrypted in place from behind their
// start codes (type 2).
Bytes EncryptInPlace(const Bytes& clear, const uint8_t* key) {
  Bytes enc = clear;
  const std::vector<uint8_t> rk = RoundKeys(key, 16, 10);
  std::vector<size_t> starts;
  // The starts are collected before anything is encrypted, since encrypted bytes could happen to
  // look like a start code. Only the four-byte form 00 00 00 01 is looked for.
  for (size_t i = 0; i + 3 < enc.size(); ++i) {
    if (enc[i] == 0 && enc[i + 1] == 0 && enc[i + 2] == 0 && enc[i + 3] == 1) starts.push_back(i);
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : enc.size();
    // Each unit is encrypted in whole blocks of 16 bytes, each block by itself, and only within
    // its first 4096 bytes. A shorter rest stays clear: of 45 bytes behind a start code, 32 are
    // encrypted and 13 are not.
    for (size_t at = starts[k] + 4; at + 16 <= end && at + 16 <= starts[k] + 4 + 4096; at += 16) {
      EncryptBlock(enc.data() + at, rk, 10);
    }
  }
  return enc;
}

TEST(DizaHandle, RefusedKeyKeepsTheKeyBefore) {
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  Bytes clear = IdrFrame();
  clear.resize(clear.size() + 40, 0x55);  // room for whole blocks
  Scripted s = Video(EncryptInPlace(clear, key), 0);
  s.info.encryption_type = 2;
  Handle h(DIZA_SYSTEM_PS, 0, {s});
  // Four refused calls surround the good one: no key, a length of 64 bits, 128 bits for AES-256,
  // and an unknown type. The frame must still decrypt with the good key, so a refused call may not
  // touch the key in use, not even in part.
  EXPECT_EQ(DIZA_SetDecrptKey(h.h, nullptr, 0, DIZA_KEY_NONE), DIZA_E_ARGUMENT);
  ASSERT_EQ(DIZA_SetDecrptKey(h.h, key, 128, DIZA_KEY_AES128), 0);
  const uint8_t other[32] = {1, 2, 3};
  EXPECT_EQ(DIZA_SetDecrptKey(h.h, other, 64, DIZA_KEY_AES128), DIZA_E_ARGUMENT);
  EXPECT_EQ(DIZA_SetDecrptKey(h.h, other, 128, DIZA_KEY_AES256), DIZA_E_ARGUMENT);
  EXPECT_EQ(DIZA_SetDecrptKey(h.h, other, 128, static_cast<_DIZA_KEY_TYPE_>(7)),
            DIZA_E_UNSUPPORTED);
  DemuxRun run = h.Feed(1);
  ASSERT_EQ(run.frames.size(), 1u) << ::testing::PrintToString(run.errors);
  EXPECT_EQ(run.frames[0].data, clear);
  EXPECT_EQ(run.frames[0].encryption_kind, 2u);
}

// Private frames: a 4-byte prefix, then the payload with its 12-byte
// private header.
Scripted Private(uint32_t type, const Bytes& payload, uint32_t ts) {
  Scripted s;
  // Offsets in the output count from this prefix, so byte n of the payload is byte n + 4 of the
  // packet.
  s.bytes = {0, 0, 0, 0};
  s.bytes.insert(s.bytes.end(), payload.begin(), payload.end());
  s.info.codec = DIZA_CODEC_PRIVATE;
  s.info.time_stamp = ts;
  s.info.stream.priv.private_type = type;
  return s;
}

// A watermark-information payload: version, a header with the block
// length L in bytes 10-11, then the block encrypted with the key made of
// the watermark text and the CRC of the video frame's 64 retained bytes.
Bytes WatermarkPayload(const Bytes& video, uint32_t version, const Bytes& block, uint32_t length) {
  // L = ((byte 10 & 15) << 4) + byte 11.
  Bytes payload = {0,
                   static_cast<uint8_t>(version),
                   0,
                   0x12,
                   0x34,
                   0,
                   1,
                   2,
                   0,
                   0,
                   static_cast<uint8_t>(length >> 4),
                   static_cast<uint8_t>(length & 0x0F)};
  // The 64 retained bytes: 32 from the first slice's NAL header, the last 32.
  size_t slice = 0;
  for (size_t i = 0; i + 4 < video.size(); ++i) {
    // The three-byte pattern also matches the end of a four-byte start code. The mask 0x1B leaves
    // out the bit in which NAL types 1 and 5 differ, so both kinds of slice match: 0x65 & 0x1B is
    // 1, while an SPS (0x67) gives 3 and a PPS (0x68) gives 8.
    if (video[i] == 0 && video[i + 1] == 0 && video[i + 2] == 1 && (video[i + 3] & 0x1B) == 1) {
      slice = i + 3;
      break;
    }
  }
  // The video must have at least 32 bytes from the slice's NAL header on, or this reads past its
  // end; the tests lengthen their frames by 64 bytes for that.
  Bytes retained(video.begin() + slice, video.begin() + slice + 32);
  retained.insert(retained.end(), video.end() - 32, video.end());
  DIZA_PRIVATE_KEYS keys;
  DIZA_GetPrivateFrameKeys(&keys);
  uint8_t key[16];
  memcpy(key, keys.watermark_text, 12);
  const uint32_t crc = qv::demux::Crc32Mpeg2(retained.data(), 64);
  // The CRC fills the last 4 of the 16 key bytes, low byte first: 0x11223344 goes in as 44 33 22
  // 11.
  for (int i = 0; i < 4; ++i) key[12 + i] = static_cast<uint8_t>(crc >> (8 * i));
  Bytes enc = block;
  // The version selects the number of rounds, 3 for version 1 and the full 10 otherwise, so a
  // payload labelled with the wrong version does not decrypt.
  EncryptReduced(enc.data(), enc.size(), key, version == 1 ? 3 : 10);
  payload.insert(payload.end(), enc.begin(), enc.end());
  return payload;
}

Bytes WatermarkBlock(uint32_t length) {
  // Four letters, the number of content bytes and a zero, then the content: a length of 20 means
  // 14 content bytes. The length must be at least 6, or the count would wrap.
  Bytes b = {'Z', 'W', 'M', 'I', static_cast<uint8_t>(length - 6), 0};
  for (uint32_t i = 6; i < length; ++i) b.push_back(static_cast<uint8_t>(i * 3));
  return b;
}

TEST(DizaPrivate, WatermarkInformation) {
  Bytes video = IdrFrame();
  video.resize(video.size() + 64, 0x3C);
  // Running values in place of one repeated byte make the 32 retained bytes at the end depend on
  // their position, so a wrong offset changes the CRC and with it the key.
  for (size_t i = video.size() - 64; i < video.size(); ++i) video[i] = static_cast<uint8_t>(i);
  const Bytes block20 = WatermarkBlock(20);
  const Bytes ok = WatermarkPayload(video, 1, block20, 20);
  Handle h(DIZA_SYSTEM_PS, 0,
           {Private(2, ok, 0), Video(video, 40), Private(2, ok, 0), Private(2, ok, 40),
            Private(2, WatermarkPayload(video, 2, WatermarkBlock(32), 32), 40)});
  DemuxRun run = h.Feed(5);
  // Before the key frame: dropped; a time stamp of another frame: refused.
  EXPECT_EQ(run.errors, std::vector<int32_t>{DIZA_E_DATA});
  ASSERT_EQ(run.frames.size(), 3u);
  const DemuxedFrame& w = run.frames[1];
  EXPECT_EQ(w.priv.private_type, 2u);
  EXPECT_EQ(w.priv.sub_type, 1u);
  // Payload bytes 3 and 4 make up the top half, and 3 is added to the top byte: 0x12340000 +
  // 0x03000000 = 0x15340000.
  EXPECT_EQ(w.priv.info, (0x12u << 24 | 0x34u << 16) + (3u << 24));
  // One whole block decrypted; its last 4 bytes stay as they were sent.
  Bytes expect(block20.begin() + 6, block20.begin() + 16);
  // The block starts behind the 12 header bytes, so its bytes 16 to 19 lie at 28 to 31 of the
  // payload. With the 10 decrypted bytes behind the block's 6-byte head they make the 14 content
  // bytes.
  expect.insert(expect.end(), ok.begin() + 12 + 16, ok.begin() + 12 + 20);
  EXPECT_EQ(w.data, expect);
  const Bytes block32 = WatermarkBlock(32);
  EXPECT_EQ(run.frames[2].data, Bytes(block32.begin() + 6, block32.end()));
}

// A private frame that comes out while the first key frame is still being collected waits for
// it; a reset of the demuxer's frames forgets it.
TEST(DizaPrivate, AResetForgetsAFrameWaitingForTheFirstKeyFrame) {
  const Bytes block = {0x02, 0x00, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0x77};
  Handle h(DIZA_SYSTEM_PS, 0,
           {Private(0x200, block, 80), Video(IdrFrame(), 40), Private(0x200, block, 40)});
  EXPECT_TRUE(h.Feed(1).frames.empty());
  // The private frame at 80 was fed but did not come out, as it waits for a key frame. Mode 2
  // drops it, so the next two packets give just the IDR and the private frame at 40.
  ASSERT_EQ(DIZA_Reset(h.h, 2), 0);
  const DemuxRun run = h.Feed(2);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  ASSERT_EQ(run.frames.size(), 2u);
  EXPECT_EQ(run.frames[0].video.frame_type, static_cast<uint32_t>(DIZA_FRAME_I));
  EXPECT_EQ(run.frames[1].priv.private_type, 0x200u);
  EXPECT_EQ(run.frames[1].priv.time_stamp, 40u);
}

// The video only serves to build the payload and is never fed. With the key wait off, the
// watermark frame gets as far as decryption, where there are no retained bytes to make its key
// from, and it is refused.
TEST(DizaPrivate, WatermarkWithoutAnyRetainedVideo) {
  Bytes video = IdrFrame();
  video.resize(video.size() + 64, 0x3C);
  Handle h(DIZA_SYSTEM_PS, DIZA_OUT_NO_KEY_WAIT,
           {Private(2, WatermarkPayload(video, 1, WatermarkBlock(20), 20), 0)});
  EXPECT_EQ(h.Feed(1).errors, std::vector<int32_t>{DIZA_E_DATA});
}

TEST(DizaPrivate, WatermarkBlocksMustLieInThePayloadAndBeWholeWords) {
  Bytes video = IdrFrame();
  video.resize(video.size() + 64, 0x3C);
  const Bytes ok = WatermarkPayload(video, 1, WatermarkBlock(20), 20);
  Bytes cut = ok;
  cut.resize(12 + 16);  // claims 20 block bytes, holds 16
  // L = 22 (not whole words) right after a good block: refused, not the
  // earlier block handed out again.
  Bytes odd = WatermarkPayload(video, 1, WatermarkBlock(24), 24);
  // Byte 10 keeps its 1, which counts 16, and byte 11 becomes 6, so L is 22. All 24 block bytes
  // are present, so the length alone causes the refusal.
  odd[11] = static_cast<uint8_t>(22 - 16);
  Handle h(DIZA_SYSTEM_PS, 0,
           {Video(video, 40), Private(2, ok, 40), Private(2, cut, 40), Private(2, odd, 40)});
  DemuxRun run = h.Feed(4);
  EXPECT_EQ(run.errors, (std::vector<int32_t>{DIZA_E_DATA, DIZA_E_DATA}));
  EXPECT_EQ(run.frames.size(), 2u);
}

TEST(DizaPrivate, OutputBitsAndPointOfSaleText) {
  Bytes video = IdrFrame();
  video.resize(video.size() + 64, 0x3C);
  const Bytes wm = WatermarkPayload(video, 1, WatermarkBlock(20), 20);
  // Bit 3: the watermark frame goes out undecrypted, 12 bytes skipped.
  Handle keep(DIZA_SYSTEM_PS, DIZA_OUT_KEEP_ENCRYPTED, {Video(video, 40), Private(2, wm, 40)});
  DemuxRun run = keep.Feed(2);
  ASSERT_EQ(run.frames.size(), 2u);
  Bytes sent = {0, 0, 0, 0};
  sent.insert(sent.end(), wm.begin(), wm.end());
  // The 12 skipped bytes count from the packet's start: the 4-byte prefix and the first 8 bytes of
  // the payload.
  EXPECT_EQ(run.frames[1].data, Bytes(sent.begin() + 12, sent.end()));

  // POS text: rounds from the low bits of byte 1 (1: 10 rounds, 2: 3).
  DIZA_PRIVATE_KEYS keys;
  DIZA_GetPrivateFrameKeys(&keys);
  Bytes text(8 + 48);
  text[0] = 0x07;
  // The low bits are 2, so the text is encrypted with 3 rounds below. Encryption starts behind the
  // 8 header bytes and covers 48 bytes, three whole blocks, so nothing is left over in the clear.
  text[1] = 0x02;
  for (size_t i = 8; i < text.size(); ++i) text[i] = static_cast<uint8_t>('a' + i % 26);
  Bytes pos = text;
  EncryptReduced(pos.data() + 8, pos.size() - 8, keys.pos_key, 3);
  Handle as_is(DIZA_SYSTEM_PS, DIZA_OUT_PRIVATE_AS_IS, {Video(video, 40), Private(7, pos, 40)});
  run = as_is.Feed(2);
  ASSERT_EQ(run.frames.size(), 2u);
  EXPECT_EQ(run.frames[1].priv.private_type, 7u);
  // Left as it arrived, the frame is not interpreted: info is all ones, and the data keeps its
  // prefix and header.
  EXPECT_EQ(run.frames[1].priv.info, 0xFFFFFFFFu);
  Bytes arrived = {0, 0, 0, 0};
  arrived.insert(arrived.end(), pos.begin(), pos.end());
  EXPECT_EQ(run.frames[1].data, arrived);
  Handle decrypt(DIZA_SYSTEM_PS, 0, {Video(video, 40), Private(7, pos, 40)});
  run = decrypt.Feed(2);
  ASSERT_EQ(run.frames.size(), 2u);
  Bytes clear = {0, 0, 0, 0};
  clear.insert(clear.end(), text.begin(), text.end());
  EXPECT_EQ(run.frames[1].data, Bytes(clear.begin() + 12, clear.end()));
  // The first two payload bytes, high byte first: 0x07 and 0x02.
  EXPECT_EQ(run.frames[1].priv.sub_type, 0x0702u);

  // Types 10, 19 and unknown ones are refused; generic ones need 8 bytes.
  Handle refuse(DIZA_SYSTEM_PS, DIZA_OUT_NO_KEY_WAIT,
                {Private(10, Bytes(20), 0), Private(0x4242, Bytes(20), 0), Private(3, Bytes(7), 0),
                 Private(8, Bytes(20, 1), 0)});
  run = refuse.Feed(4);
  EXPECT_EQ(run.errors,
            (std::vector<int32_t>{DIZA_E_UNSUPPORTED, DIZA_E_UNSUPPORTED, DIZA_E_ARGUMENT}));
  ASSERT_EQ(run.frames.size(), 1u);
  EXPECT_EQ(run.frames[0].data.size(), 24u - 4);  // type 8 skips 4 bytes
}

}  // namespace
