// Access units and audio frames in a program stream from our PS mux engine,
// laid out as a recorder writes one: a pack header before every frame, a
// program stream map before each key frame, each audio frame before the
// first picture it precedes, the end code last.
#ifndef QV_DEMUX_TESTS_PROGRAM_STREAM_BUILDER_H_
#define QV_DEMUX_TESTS_PROGRAM_STREAM_BUILDER_H_

#include <stdint.h>

#include <vector>

#include "diza_builders.h"
#include "psmux.h"

namespace qv::demux::testing {

// Time stamps run from 45000 in the mux engine's 45 kHz units: `video_ticks`
// a picture and `audio_ticks` an audio frame. Empty when the engine refuses
// the description.
inline Bytes ProgramStreamOf(const std::vector<Bytes>& video, const std::vector<Bytes>& audio,
                             uint8_t audio_stream_type, uint32_t video_ticks,
                             uint32_t audio_ticks) {
  PSMUX_STREAM_INFO info{};
  info.stream_flags = PSMUX_STREAM_VIDEO | PSMUX_STREAM_AUDIO;
  info.mux_rate = 1000000;
  info.max_packet_size = PSMUX_MAX_PACKET;
  info.video_stream_type = 0x1B;
  info.audio_stream_type = audio_stream_type;
  info.video_count = 1;
  info.audio_count = 1;
  alignas(8) uint8_t memory[PSMUX_STATE_SIZE];
  PSMUX_PARAM param{};
  param.memory_size = sizeof(memory);
  param.memory = memory;
  param.stream_info = info;
  void* mux = nullptr;
  if (PSMUX_Create(&param, &mux) != PSMUX_OK) return {};
  Bytes ps, out;
  auto pack = [&](uint32_t type, const Bytes& frame, uint32_t pts, bool key) {
    PSMUX_PROCESS_PARAM f{};
    f.frame_type = type;
    f.frame_start = 1;
    f.with_pack_header = 1;
    f.with_map = key ? 1 : 0;
    f.end_mark = 1;
    f.scr = pts - 4500;
    f.pts = pts;
    f.frame = frame.data();
    f.frame_length = static_cast<uint32_t>(frame.size());
    out.resize(frame.size() * 2 + 65536);
    f.output = out.data();
    f.output_size = static_cast<uint32_t>(out.size());
    if (PSMUX_Process(mux, &f) == PSMUX_OK)
      ps.insert(ps.end(), out.begin(), out.begin() + f.written);
  };
  auto audio_pts = [&](size_t i) { return 45000 + static_cast<uint32_t>(i * audio_ticks); };
  size_t next_audio = 0;
  for (size_t i = 0; i < video.size(); ++i) {
    const uint32_t pts = 45000 + static_cast<uint32_t>(i * video_ticks);
    for (; next_audio < audio.size() && audio_pts(next_audio) < pts; ++next_audio) {
      pack(PSMUX_FRAME_AUDIO, audio[next_audio], audio_pts(next_audio), false);
    }
    const bool key = IsKeyAccessUnit(video[i], false);
    pack(key ? PSMUX_FRAME_I : PSMUX_FRAME_P, video[i], pts, key);
  }
  for (; next_audio < audio.size(); ++next_audio) {
    pack(PSMUX_FRAME_AUDIO, audio[next_audio], audio_pts(next_audio), false);
  }
  ps.insert(ps.end(), {0, 0, 1, 0xB9});
  return ps;
}

}  // namespace qv::demux::testing

#endif  // QV_DEMUX_TESTS_PROGRAM_STREAM_BUILDER_H_
