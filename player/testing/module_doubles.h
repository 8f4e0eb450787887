// Test hooks of the stand-in decoder and renderer modules.
#ifndef QV_PLAYER_TESTING_MODULE_DOUBLES_H_
#define QV_PLAYER_TESTING_MODULE_DOUBLES_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "mp_modules.h"

// One picture the renderer showed: its stamp, frame number and when; and when the manager's
// display clock meant it to appear (0 when shown outside that clock) at what speed factor.
struct MPShownFrame {
  uint32_t stamp;
  uint32_t frame_num;
  int64_t at_us;  // monotonic clock
  int64_t due_us;
  float clock_speed;
};

std::vector<MPShownFrame> MPDoubleShownFrames(CRenderer* renderer);

// Every audio render step answers `code` (not 0) after playing, as the renderer module answers
// 0x80000005; and how many audio blocks were played.
void MPDoubleSetAudioRenderAnswer(CRenderer* renderer, int code);
// Gives the renderer an audio output playing the sound of `heard_stamp` now, holding `queued_ms`
// more, having played `played_ms`.
void MPDoubleSetAudioOutput(CRenderer* renderer, uint32_t heard_stamp, uint32_t queued_ms,
                            uint64_t played_ms);
size_t MPDoubleAudioPlayed(CRenderer* renderer);
// How many times the audio queue's length or head was read.
size_t MPDoubleAudioQueueReads(CRenderer* renderer);

// The last values a stored setting of the stand-in renderer or decoder was
// given, by the operation's name (empty when it was never called).
std::vector<double> MPDoubleSetting(CRenderer* renderer, const std::string& name);
std::vector<double> MPDoubleSetting(CDecoder* decoder, const std::string& name);

// The video display's backup queue that frame doubling copies from, made on
// the first call (the stand-in has none otherwise); the renderer owns it.
class CDataCtrl;
CDataCtrl* MPDoubleBackupList(CRenderer* renderer);

// Process-wide, for the H.264 decode handles made while it is on: frames are
// not decoded. The stream is still probed for its size; each frame's picture
// is the fixed picture (every luma byte kMPPassThroughLuma, every chroma byte
// kMPPassThroughChroma) except its first four bytes, the count (little
// endian) of the frames that handle passed on before it. Pictures keep their
// frame's record (stamp, number) on their way to the renderer.
inline constexpr uint8_t kMPPassThroughLuma = 0x52;
inline constexpr uint8_t kMPPassThroughChroma = 0x80;
void MPDoubleSetPassThrough(bool on);

// The threads (Linux thread ids, 0 before any call) that last handed the
// renderer a video picture and an audio block (the read-data threads) and that
// last asked it to show a video picture (the display thread).
struct MPDoubleThreads {
  int video_input;
  int audio_input;
  int display;
};
MPDoubleThreads MPDoubleThreadIds(CRenderer* renderer);

#endif  // QV_PLAYER_TESTING_MODULE_DOUBLES_H_
