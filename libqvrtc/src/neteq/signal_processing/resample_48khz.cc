// 10 ms block resamplers between 48 kHz and 8 or 16 kHz, built from the by-2
// and fractional stages. Each keeps the last 8 inputs of its fractional stage
// as history, since a block reads a few inputs beyond its own.
#include <cstring>

#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"

namespace {

constexpr size_t kHistoryWords = 8;

inline void RestoreHistory(const int32_t* history, int32_t* to) {
  std::memcpy(to, history, kHistoryWords * sizeof(int32_t));
}

inline void SaveHistory(const int32_t* from, int32_t* history) {
  std::memcpy(history, from, kHistoryWords * sizeof(int32_t));
}

}  // namespace

// Turns 480 samples into 160. tmpmem needs at least 496 words: history at 8 to 15, then the 480
// filtered samples from 16 on.
void qvrtc_WebRtcSpl_Resample48khzTo16khz(const int16_t* in, int16_t* out,
                                          qvrtc_WebRtcSpl_State48khzTo16khz* state,
                                          int32_t* tmpmem) {
  // 48 -> 48 low-pass, 48 -> 32 fractional, 32 -> 16 by 2.
  qvrtc_WebRtcSpl_LPBy2ShortToInt(in, 480, tmpmem + 16, state->S_48_48);
  // The old history must be read before SaveHistory replaces it; swapped, the block would be
  // preceded by its own tail.
  RestoreHistory(state->S_48_32, tmpmem + 8);
  // Words 488 to 495 are the last 8 of the 480 starting at 16.
  SaveHistory(tmpmem + 488, state->S_48_32);
  qvrtc_WebRtcSpl_Resample48khzTo32khz(tmpmem + 8, tmpmem, 160);
  qvrtc_WebRtcSpl_DownBy2IntToShort(tmpmem, 320, out, state->S_32_16);
}

// Clears filter memories and history together, so nothing of an earlier stream reaches the next
// block.
void qvrtc_WebRtcSpl_ResetResample48khzTo16khz(qvrtc_WebRtcSpl_State48khzTo16khz* state) {
  std::memset(state, 0, sizeof(*state));
}

// The 160 samples become 320, then 240, then 480. tmpmem needs at least 336 words, 16 plus the 320
// upsampled ones.
void qvrtc_WebRtcSpl_Resample16khzTo48khz(const int16_t* in, int16_t* out,
                                          qvrtc_WebRtcSpl_State16khzTo48khz* state,
                                          int32_t* tmpmem) {
  // 16 -> 32 by 2, 32 -> 24 fractional, 24 -> 48 by 2.
  qvrtc_WebRtcSpl_UpBy2ShortToInt(in, 160, tmpmem + 16, state->S_16_32);
  RestoreHistory(state->S_32_24, tmpmem + 8);
  // The tail starts at 16 + 320 - 8 = 328.
  SaveHistory(tmpmem + 328, state->S_32_24);
  qvrtc_WebRtcSpl_Resample32khzTo24khz(tmpmem + 8, tmpmem, 80);
  qvrtc_WebRtcSpl_UpBy2IntToShort(tmpmem, 240, out, state->S_24_48);
}

void qvrtc_WebRtcSpl_ResetResample16khzTo48khz(qvrtc_WebRtcSpl_State16khzTo48khz* state) {
  std::memset(state, 0, sizeof(*state));
}

void qvrtc_WebRtcSpl_Resample48khzTo8khz(const int16_t* in, int16_t* out,
                                         qvrtc_WebRtcSpl_State48khzTo8khz* state, int32_t* tmpmem) {
  // 48 -> 24 by 2, 24 -> 24 low-pass, 24 -> 16 fractional, 16 -> 8 by 2.
  qvrtc_WebRtcSpl_DownBy2ShortToInt(in, 480, tmpmem + 256, state->S_48_24);
  // The low-pass goes over its input several times, so it cannot run in place: it reads words 256
  // to 495 and writes 16 to 255.
  qvrtc_WebRtcSpl_LPBy2IntToInt(tmpmem + 256, 240, tmpmem + 16, state->S_24_24);
  RestoreHistory(state->S_24_16, tmpmem + 8);
  SaveHistory(tmpmem + 248, state->S_24_16);
  qvrtc_WebRtcSpl_Resample48khzTo32khz(tmpmem + 8, tmpmem, 80);
  qvrtc_WebRtcSpl_DownBy2IntToShort(tmpmem, 160, out, state->S_16_8);
}

void qvrtc_WebRtcSpl_ResetResample48khzTo8khz(qvrtc_WebRtcSpl_State48khzTo8khz* state) {
  std::memset(state, 0, sizeof(*state));
}

// The 80 samples become 160, 120, 240 and finally 480. tmpmem needs at least 424 words, 264 plus
// the first 160.
void qvrtc_WebRtcSpl_Resample8khzTo48khz(const int16_t* in, int16_t* out,
                                         qvrtc_WebRtcSpl_State8khzTo48khz* state, int32_t* tmpmem) {
  // 8 -> 16 by 2, 16 -> 12 fractional, 12 -> 24 by 2, 24 -> 48 by 2.
  qvrtc_WebRtcSpl_UpBy2ShortToInt(in, 80, tmpmem + 264, state->S_8_16);
  RestoreHistory(state->S_16_12, tmpmem + 256);
  SaveHistory(tmpmem + 416, state->S_16_12);
  // The 120 results take words 240 to 359, replacing the restored history and part of the input.
  qvrtc_WebRtcSpl_Resample32khzTo24khz(tmpmem + 256, tmpmem + 240, 40);
  // Output fills words 0 to 239 and ends just below the input. The stage reads its input twice,
  // once per branch, so an overlap would spoil the second pass.
  qvrtc_WebRtcSpl_UpBy2IntToInt(tmpmem + 240, 120, tmpmem, state->S_12_24);
  qvrtc_WebRtcSpl_UpBy2IntToShort(tmpmem, 240, out, state->S_24_48);
}

void qvrtc_WebRtcSpl_ResetResample8khzTo48khz(qvrtc_WebRtcSpl_State8khzTo48khz* state) {
  std::memset(state, 0, sizeof(*state));
}
