// Stateless helpers that the demux handle and the container demuxers share:
// start codes and NAL units, the JPEG scan start, layered P-frame typing,
// frame kinds, the ADTS header, the audio RTP clock and the date arithmetic
// that moves absolute times by time-stamp steps. Every search reads only
// the bytes it is given.
#ifndef QV_DEMUX_SRC_DIZA_STREAM_HELPERS_H_
#define QV_DEMUX_SRC_DIZA_STREAM_HELPERS_H_

#include <stdint.h>

#include "diza_api.h"
#include "diza_base_demux.h"

#define DIZA_MAX_NALU 128

// One NAL unit of a frame: its start code, its size up to the next start
// code, and where its encrypted bytes begin.
typedef struct _DIZA_FRAME_NALU_ {
  uint8_t* data;
  uint32_t size;
  uint32_t offset;
} _DIZA_FRAME_NALU_;

typedef struct _DIZA_FRAME_NALU_LIST_ {
  uint32_t count;
  _DIZA_FRAME_NALU_ units[DIZA_MAX_NALU];
} _DIZA_FRAME_NALU_LIST_;

// Index of the first 00 00 01 or 00 00 00 01 (its first zero) at positions
// 0 to len - 5; -1 when none or len < 4.
int32_t DIZASearchStartCode(const uint8_t* data, uint32_t len);
// The bytes to step over when the elementary-stream parser refuses the
// unit at the start of `data`: past its own start code to the next one;
// without a further start code all but the last 4 bytes (one may be
// arriving); at least 1 when len > 0.
uint32_t DIZADamagedUnitLength(const uint8_t* data, uint32_t len);
// data opens with a start code (else 0x80000006; len < 5: 0x80000001);
// *start_len receives 3 or 4; returns the unit's size up to the next start
// code, or len.
int32_t DIZASplitterNalu(const uint8_t* data, uint32_t len, uint32_t* start_len);
int32_t DIZAGetNaluInfo(uint8_t* data, uint32_t len, uint32_t codec, _DIZA_FRAME_NALU_LIST_* list);
// MJPEG: the first byte after the start-of-scan segment; -1 when none.
int32_t DIZASearchDataHeader(const uint8_t* data, uint32_t len);
// The NAL header byte of the first slice (codecs 5 and 0x100); -1 when none.
int32_t DIZAOffsetToSlice(const uint8_t* data, uint32_t len, uint32_t codec);
uint32_t DIZAUInt4ByteChange(uint32_t v);
// The variable-length field of the length-prefixed encrypted layout: the
// first byte's top two bits count the further bytes; the value is the low
// six bits followed by them, big-endian. Returns the field's size (1 to 4),
// or -1 when it does not fit in `available` bytes.
int32_t DIZAReadExtLen(const uint8_t* data, uint32_t available, uint32_t* value);
// Container frame kinds 1, 2, 3 to frame types.
uint32_t GetVideoTypeFormSys(uint32_t codec, uint32_t kind);
int32_t DIZACheckLeanFrameType(const uint8_t* data, uint32_t len, uint32_t* type);
// nal_ref_idc of the first NAL unit (frames over 4 bytes), else 0.
uint32_t DIZAGetSvcFrameType(const uint8_t* data, uint32_t len);
// A 7-byte ADTS header (MPEG-2 AAC LC, no CRC) for frame_len bytes
// including the header.
void DIZAAddADTSHeader(uint8_t* buf, uint32_t frame_len, uint32_t sample_rate, uint32_t channels);
uint32_t DIZAGetAudioClockRate(uint32_t codec, uint32_t sample_rate);
// The encryption kind of the frame records: 1 for types 1 and 17, 2 for 2
// and 18, 4 for 3 and 19, else 0.
uint32_t DIZAEncryptionKind(uint32_t encryption_type);
// A private frame is a 4-byte head (its type, then a count of 32-bit words)
// and exactly those words. Returns false for any other length.
bool DIZAPrivateFrameType(const uint8_t* data, uint32_t len, uint32_t* type);

// Moves `time` by the step from prev_ts to ts (milliseconds); a time stamp
// that fell by more than the format's wrap window has wrapped.
void DIZAMakeGlobalTime(uint32_t ts, uint32_t prev_ts, uint32_t system_format,
                        _DIZA_SYSTEMTIME& time);
int32_t DIZAGetDaysFromLastMonth(const _DIZA_SYSTEMTIME* time);
bool DIZAIsLastDayOfMonth(const _DIZA_SYSTEMTIME& time);

// A description's date and time.
inline _DIZA_SYSTEMTIME DIZATimeFromBasic(const DIZA_BASIC_DESC& b) {
  _DIZA_SYSTEMTIME t{};
  t.wYear = static_cast<uint16_t>(b.year);
  t.wMonth = static_cast<uint16_t>(b.month);
  t.wDay = static_cast<uint16_t>(b.day);
  t.wHour = static_cast<uint16_t>(b.hour);
  t.wMinute = static_cast<uint16_t>(b.minute);
  t.wSecond = static_cast<uint16_t>(b.second);
  t.wMilliseconds = static_cast<uint16_t>(b.millisecond);
  return t;
}

// The absolute time a stream's probes keep: a described key frame's date
// and time, moved on by the time stamps of the frames after it.
struct DIZAProbeClock {
  bool valid = false;
  _DIZA_SYSTEMTIME time{};
  uint32_t last_ms = 0;

  // `described_key`: the packet begins a key frame and `basic` carries its
  // date and time.
  void Step(bool described_key, const DIZA_BASIC_DESC& basic, uint32_t ts_ms,
            uint32_t system_format) {
    if (described_key) {
      time = DIZATimeFromBasic(basic);
      valid = true;
    } else if (valid) {
      DIZAMakeGlobalTime(ts_ms, last_ms, system_format, time);
    }
    last_ms = ts_ms;
  }
};

// The video fields of a probe's record: the description's picture size,
// else the one the codec probe found.
inline void DIZAProbeVideo(uint32_t codec, uint32_t frame_type, const DIZA_VIDEO_DESC& d,
                           uint32_t probed_width, uint32_t probed_height,
                           _DIZA_OUTPUT_INFO_* info) {
  info->codec = codec;
  info->frame_type = frame_type;
  info->width = static_cast<uint16_t>(d.width != 0 ? d.width : probed_width);
  info->height = static_cast<uint16_t>(d.height != 0 ? d.height : probed_height);
  info->frame_number = d.frame_number;
}

#endif  // QV_DEMUX_SRC_DIZA_STREAM_HELPERS_H_
