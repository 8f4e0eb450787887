// The shared harness of the demux-handle tests: a stream is pushed through
// DIZA_* the way a caller does (the unconsumed `remain` bytes presented
// again ahead of new ones, a flush at the end), in blocks whose sizes come
// from a seeded schedule, and every frame and error is recorded. A stream
// must give the same frames at every block schedule.
#ifndef QV_DEMUX_TESTS_DIZA_HARNESS_H_
#define QV_DEMUX_TESTS_DIZA_HARNESS_H_

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <ostream>
#include <random>
#include <vector>

#include "diza_api.h"

namespace qv::demux::testing {

struct DemuxedFrame {
  uint32_t media_type = 0;
  uint32_t container_time = 0;
  uint32_t described = 0;
  uint32_t encryption_kind = 0;
  uint32_t block_header = 0;
  _DIZA_SYSTEMTIME absolute_time{};
  DIZA_VIDEO_SECTION video{};
  DIZA_AUDIO_SECTION audio{};
  DIZA_PRIVATE_SECTION priv{};  // payload pointer cleared
  std::vector<uint8_t> data;

  bool IsVideo() const { return video.frame_type != 0; }
  uint32_t frame_type() const {
    if (video.frame_type != 0) return video.frame_type;
    if (audio.frame_time != 0) return DIZA_FRAME_AUDIO;
    return priv.private_type != 0 ? DIZA_FRAME_PRIVATE : 0;
  }

  bool operator==(const DemuxedFrame& o) const {
    return media_type == o.media_type && container_time == o.container_time &&
           described == o.described && encryption_kind == o.encryption_kind &&
           block_header == o.block_header &&
           memcmp(&absolute_time, &o.absolute_time, sizeof(absolute_time)) == 0 &&
           memcmp(&video, &o.video, sizeof(video)) == 0 &&
           memcmp(&audio, &o.audio, sizeof(audio)) == 0 &&
           memcmp(&priv, &o.priv, sizeof(priv)) == 0 && data == o.data;
  }
};

inline std::ostream& operator<<(std::ostream& os, const DemuxedFrame& f) {
  return os << "{media 0x" << std::hex << f.media_type << " type 0x" << f.frame_type() << std::dec
            << " ts " << (f.IsVideo() ? f.video.time_stamp : f.audio.time_stamp) << " len "
            << f.data.size() << "}";
}

// A frame as DIZA_OutputData handed it out; only the sections of its kind
// are kept, so that what the handle leaves from earlier frames in the
// caller's record does not count.
inline DemuxedFrame Capture(const _DIZA_FRMAE_INFO& f, uint32_t frame_type) {
  DemuxedFrame d;
  d.media_type = f.media_type;
  d.container_time = f.container_time;
  d.described = f.described;
  d.encryption_kind = f.encryption_kind;
  d.block_header = f.block_header;
  if (f.length > 0 && f.data != nullptr) d.data.assign(f.data, f.data + f.length);
  if (frame_type == DIZA_FRAME_AUDIO) {
    d.audio = f.audio;
    d.absolute_time = f.absolute_time;
  } else if (frame_type == DIZA_FRAME_PRIVATE) {
    d.priv = f.priv;
    d.priv.payload = nullptr;
  } else if (f.length > 0) {
    d.video = f.video;
    d.absolute_time = f.absolute_time;
  }
  return d;
}

struct DemuxRun {
  int32_t create_result = 0;
  std::vector<DemuxedFrame> frames;
  std::vector<int32_t> errors;  // input errors, in order
  int32_t flush_result = 0;     // what ended the flush

  std::vector<const DemuxedFrame*> Of(uint32_t media_type) const {
    std::vector<const DemuxedFrame*> out;
    for (const DemuxedFrame& f : frames) {
      if (f.media_type == media_type) out.push_back(&f);
    }
    return out;
  }
};

// Block sizes: 0 gives the whole stream as one block; otherwise seeded
// random sizes from 1 to max_block.
struct Schedule {
  uint32_t seed;
  uint32_t max_block;
};

inline const std::vector<Schedule>& Schedules() {
  static const std::vector<Schedule> kSchedules = {{0, 0}, {1, 7}, {2, 97}, {3, 4096}, {4, 65536}};
  return kSchedules;
}

using HandleSetup = std::function<void(void* handle)>;

// The frame type of the frame the handle made ready: read back from the
// record's sections (the video section carries it; audio and private
// frames are told apart by their media type).
inline uint32_t FrameTypeOf(const _DIZA_FRMAE_INFO& f) {
  if (f.media_type == DIZA_CODEC_PRIVATE) return DIZA_FRAME_PRIVATE;
  if (DIZAIsAudioCodec(f.media_type)) return DIZA_FRAME_AUDIO;
  return f.video.frame_type;
}

inline DemuxRun RunHandle(const DIZA_PARAM& param, const std::vector<uint8_t>& stream,
                          const Schedule& schedule, const HandleSetup& setup = {}) {
  DemuxRun run;
  DIZA_PARAM p = param;
  void* h = nullptr;
  run.create_result = DIZA_CreateHandle(&p, &h);
  if (run.create_result != 0) return run;
  if (setup) setup(h);
  std::mt19937 rng(schedule.seed);
  std::vector<uint8_t> buf;
  size_t start = 0;
  size_t fed = 0;
  auto output = [&]() {
    _DIZA_FRMAE_INFO f{};
    if (DIZA_OutputData(h, &f) == 0) run.frames.push_back(Capture(f, FrameTypeOf(f)));
  };
  while (fed < stream.size()) {
    size_t n = schedule.max_block == 0 ? stream.size() : 1 + rng() % schedule.max_block;
    if (n > stream.size() - fed) n = stream.size() - fed;
    buf.insert(buf.end(), stream.begin() + fed, stream.begin() + fed + n);
    fed += n;
    for (;;) {
      const uint32_t length = static_cast<uint32_t>(buf.size() - start);
      if (length == 0) break;
      _DIZA_INPUT_DATA_ in{buf.data() + start, length, 0};
      const int32_t r = DIZA_InputData(h, &in);
      EXPECT_LE(in.remain, length);
      if (in.remain > length) break;
      start = buf.size() - in.remain;
      if (r == 0) {
        output();
        if (in.remain == 0) break;
        continue;
      }
      if (r == DIZA_E_NEED_DATA) break;
      run.errors.push_back(r);
      output();                        // a report without data follows some errors
      if (in.remain == length) break;  // nothing consumed: wait for more
    }
    if (start > (1u << 20)) {
      buf.erase(buf.begin(), buf.begin() + start);
      start = 0;
    }
  }
  for (int i = 0; i < 64; ++i) {
    _DIZA_INPUT_DATA_ in{nullptr, DIZA_FLUSH_LENGTH, 0};
    const int32_t r = DIZA_InputData(h, &in);
    if (r != 0) {
      run.flush_result = r;
      break;
    }
    output();
  }
  EXPECT_EQ(DIZA_DestoryHandle(h), 0);
  return run;
}

// The frame types of a run whose frames must all say they are encrypted.
inline std::vector<uint32_t> EncryptedFrameTypes(const DemuxRun& run) {
  std::vector<uint32_t> types;
  for (const DemuxedFrame& f : run.frames) {
    types.push_back(f.video.frame_type);
    EXPECT_NE(f.encryption_kind, 0u);
  }
  return types;
}

// Runs every schedule; each must give what the whole stream in one block
// gives. Returns that run.
inline DemuxRun RunEverySchedule(const DIZA_PARAM& param, const std::vector<uint8_t>& stream,
                                 const HandleSetup& setup = {}) {
  DemuxRun first;
  bool have = false;
  for (const Schedule& s : Schedules()) {
    DemuxRun run = RunHandle(param, stream, s, setup);
    if (!have) {
      first = run;
      have = true;
      continue;
    }
    EXPECT_EQ(run.create_result, first.create_result);
    EXPECT_EQ(run.errors, first.errors) << "blocks up to " << s.max_block << ", seed " << s.seed;
    EXPECT_EQ(run.frames.size(), first.frames.size())
        << "blocks up to " << s.max_block << ", seed " << s.seed;
    for (size_t i = 0; i < run.frames.size() && i < first.frames.size(); ++i) {
      if (!(run.frames[i] == first.frames[i])) {
        ADD_FAILURE() << "frame " << i << " differs at blocks up to " << s.max_block << ", seed "
                      << s.seed << ": " << run.frames[i] << " vs " << first.frames[i];
        break;
      }
    }
  }
  return first;
}

inline DIZA_PARAM Param(uint32_t system_format, uint32_t output_type = 0, uint32_t video_codec = 0,
                        uint32_t audio_codec = 0) {
  DIZA_PARAM p{};
  p.system_format = system_format;
  p.output_type = output_type;
  p.video_codec = video_codec;
  p.audio_codec = audio_codec;
  return p;
}

}  // namespace qv::demux::testing

#endif  // QV_DEMUX_TESTS_DIZA_HARNESS_H_
