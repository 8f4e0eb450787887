// The pure rules of the software video decoder: which NAL units survive a
// skip level, how a picture is cropped into a tight buffer, how the absolute
// (wall-clock) time of a picture moves on by one frame, and how the decode
// flag word of a stream maps onto a decode mode.
#ifndef QV_PLAYER_DECODE_FRAME_SELECT_H_
#define QV_PLAYER_DECODE_FRAME_SELECT_H_

#include <stdint.h>

#include "mp_types.h"

namespace qv_decode {

// Codec codes of the video streams.
constexpr uint32_t kCodecLegacyH264 = 1;
constexpr uint32_t kCodecMpeg2 = 2;
constexpr uint32_t kCodecMpeg4 = 3;
constexpr uint32_t kCodecMjpeg = 4;
constexpr uint32_t kCodecH265 = 5;
constexpr uint32_t kCodecSvac = 6;
constexpr uint32_t kCodecHwH264 = 7;
constexpr uint32_t kCodecHwH265 = 8;
constexpr uint32_t kCodecH264 = 0x100;

// Applies _MP_DECODE_TYPE_ `type` to a stream's flag word; false (word
// unchanged) for a value outside 0..18.
bool ApplyDecodeType(uint32_t type, uint32_t* word);

// Drops the NAL units of `data` whose priority is not above `level` (0..3),
// moving the kept units to the front. Returns the length to decode: the
// whole length when the frame is left as it is (no start code, level above
// 3), 0 when nothing of it is to be decoded.
uint32_t DropNalUnits(uint8_t* data, uint32_t length, int level, uint32_t codec, bool layered);

// Moves a system time on by `ms` milliseconds (carrying into seconds,
// minutes, hours, days, months and years by the calendar).
void AdvanceSystemTime(_ZQ_SYSTEMTIME* t, uint32_t ms);
// The milliseconds one frame lasts: 1000 / rate, 40 for a rate near 0.
uint32_t FrameAdvanceMs(float rate);
bool IsLastDayOfMonth(const _ZQ_SYSTEMTIME& t);

// Copies the (W - L - R) x (H - T - B) window of a planar 4:2:0 picture of
// width W and height H into `dst` (three tight planes in the source's plane
// order). Returns false when the window is empty or the crop is odd-sized
// beyond the picture. `block_copy` reports whether each plane went as one
// block (only the bottom cropped).
bool CropPlanar(const uint8_t* src, uint32_t w, uint32_t h, uint32_t left, uint32_t right,
                uint32_t top, uint32_t bottom, uint8_t* dst, bool* block_copy);

// Splits an NV12 picture into YV12 (Y, then V, then U); nothing for null
// pointers or a non-positive size.
void NV12ToYV12(const uint8_t* src, uint8_t* dst, int width, int height);

}  // namespace qv_decode

// The exported name of the NV12 splitter.
extern "C" void vek_czqv_NV12ToYV12(const uint8_t* src, uint8_t* dst, int width, int height);

#endif  // QV_PLAYER_DECODE_FRAME_SELECT_H_
