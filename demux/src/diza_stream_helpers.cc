/*
 * Parses frames already in memory and moves calendar times, keeping no state between calls. The
 * start-code functions share one search: DIZASplitterNalu steps over a unit's own start code and
 * looks for the next, and DIZAGetNaluInfo repeats that split to list a frame's units.
 * DIZAMakeGlobalTime turns two time stamps into a signed step, and MoveTime carries it from
 * milliseconds up to days, months and years. Callers therefore hold the previous time stamp
 * themselves.
 */
#include "diza_stream_helpers.h"

#include <string.h>

#include "byte_order.h"

namespace {

// These codes have the top bit set, so as int32_t they are negative, and one return value can
// carry either a size or an error.
constexpr int32_t kArgument = DIZA_E_ARGUMENT;
constexpr int32_t kData = DIZA_E_DATA;

bool IsLeapYear(uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

uint32_t DaysInMonth(uint32_t year, uint32_t month) {
  static const uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A month outside 1 to 12 counts as 31 days, which also keeps the table index in range.
  if (month < 1 || month > 12) return 31;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Rounds down, not towards zero: -1 / 1000 gives -1. With plain division the carry would be 0 and
// Carry would store a negative remainder in an unsigned field.
int64_t FloorDiv(int64_t v, int64_t d) { return v >= 0 ? v / d : -((-v + d - 1) / d); }

// Normalises v into [0, range) and returns the carry (negative when
// borrowing).
int64_t Carry(int64_t v, int64_t range, uint16_t* field) {
  // Example: 200 ms moved by -500 is -300; the carry is -1 and the field becomes -300 + 1000 =
  // 700.
  const int64_t carry = FloorDiv(v, range);
  *field = static_cast<uint16_t>(v - carry * range);
  return carry;
}

void MoveTime(_DIZA_SYSTEMTIME& t, int64_t step_ms) {
  int64_t carry = Carry(static_cast<int64_t>(t.wMilliseconds) + step_ms, 1000, &t.wMilliseconds);
  carry = Carry(static_cast<int64_t>(t.wSecond) + carry, 60, &t.wSecond);
  carry = Carry(static_cast<int64_t>(t.wMinute) + carry, 60, &t.wMinute);
  carry = Carry(static_cast<int64_t>(t.wHour) + carry, 24, &t.wHour);
  for (; carry > 0; --carry) {
    ++t.wDay;
    // The day is raised first and tested afterwards, because the test is true only for a day past
    // the month's end: 31 January becomes 32, then 1 February.
    if (DIZAIsLastDayOfMonth(t)) {
      t.wDay = 1;
      if (++t.wMonth > 12) {
        t.wMonth = 1;
        ++t.wYear;
      }
    }
  }
  for (; carry < 0; ++carry) {
    if (t.wDay <= 1) {
      // The length of the previous month must be read before wMonth and wYear change. From 1 March
      // 2024 this gives 29, then the month drops to 2.
      t.wDay = static_cast<uint16_t>(DIZAGetDaysFromLastMonth(&t));
      if (t.wMonth <= 1) {
        t.wMonth = 12;
        --t.wYear;
      } else {
        --t.wMonth;
      }
    } else {
      --t.wDay;
    }
  }
}

}  // namespace

int32_t DIZASearchStartCode(const uint8_t* data, uint32_t len) {
  if (data == nullptr || len < 4) return -1;
  // Positions 0 .. len - 5: a zero at i with 00 01 or 00 00 01 behind it.
  const uint32_t last = len - 4;  // exclusive bound of i
  uint32_t i = 0;
  while (i < last) {
    const void* z = memchr(data + i, 0, last - i);
    if (z == nullptr) return -1;
    i = static_cast<uint32_t>(static_cast<const uint8_t*>(z) - data);
    if (data[i + 1] == 0) {
      if (data[i + 2] == 1) return static_cast<int32_t>(i);
      if (data[i + 2] == 0 && data[i + 3] == 1) return static_cast<int32_t>(i);
    }
    ++i;
  }
  return -1;
}

uint32_t DIZADamagedUnitLength(const uint8_t* p, uint32_t n) {
  uint32_t skip = 1;
  if (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) skip = 3;
  if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) skip = 4;
  // The unit's own start code is skipped first, or the search would find it again at 0. With a
  // 4-byte code and the next one at byte 10, the search returns 6 and drop is 4 + 6 = 10.
  const int32_t next = n > skip ? DIZASearchStartCode(p + skip, n - skip) : -1;
  uint32_t drop = next >= 0 ? skip + static_cast<uint32_t>(next) : (n > 4 ? n - 4 : 0);
  if (drop == 0 && n > 0) drop = 1;
  return drop;
}

int32_t DIZASplitterNalu(const uint8_t* data, uint32_t len, uint32_t* start_len) {
  if (data == nullptr || start_len == nullptr || len < 5) return kArgument;
  uint32_t sc;
  if (data[0] == 0 && data[1] == 0 && data[2] == 1) {
    sc = 3;
  } else if (data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
    sc = 4;
  } else {
    return kData;
  }
  *start_len = sc;
  const int32_t next = DIZASearchStartCode(data + sc, len - sc);
  return next < 0 ? static_cast<int32_t>(len) : static_cast<int32_t>(sc) + next;
}

int32_t DIZASearchDataHeader(const uint8_t* data, uint32_t len) {
  if (data == nullptr || len < 4) return -1;
  for (uint32_t i = 0; i + 4 <= len; ++i) {
    if (data[i] == 0xFF && data[i + 1] == 0xDA) {
      // The segment length counts its own two bytes but not the marker: a marker at 100 with
      // length 12 gives 100 + 2 + 12 = 114.
      return static_cast<int32_t>(i + 2 + qv::demux::Get16(data + i + 2));
    }
  }
  return -1;
}

int32_t DIZAGetNaluInfo(uint8_t* data, uint32_t len, uint32_t codec, _DIZA_FRAME_NALU_LIST_* list) {
  if (data == nullptr || list == nullptr) return kArgument;
  list->count = 0;
  auto one = [&](uint32_t offset) {
    list->units[0] = _DIZA_FRAME_NALU_{data, len, offset};
    list->count = 1;
    return 0;
  };
  switch (codec) {
    case DIZA_CODEC_LEGACY_H264:
      return len < 20 ? kData : one(20);
    case DIZA_CODEC_MPEG4:
      return one(3);
    case DIZA_CODEC_MJPEG: {
      const int32_t at = DIZASearchDataHeader(data, len);
      return at < 0 ? kData : one(static_cast<uint32_t>(at));
    }
    case DIZA_CODEC_H265:
    case DIZA_CODEC_SVAC:
    case DIZA_CODEC_H264: {
      uint32_t at = 0;
      while (at < len && list->count < DIZA_MAX_NALU) {
        uint32_t sc = 0;
        // A split ends at a start code with at least 5 bytes left, so later passes meet the
        // splitter's conditions and only the first can fail. Such a frame returns 0 with an empty
        // list. Units beyond DIZA_MAX_NALU are not listed.
        const int32_t size = DIZASplitterNalu(data + at, len - at, &sc);
        if (size <= 0) break;
        const uint32_t offset = codec == DIZA_CODEC_H265 ? 6 : sc;
        list->units[list->count++] =
            _DIZA_FRAME_NALU_{data + at, static_cast<uint32_t>(size), offset};
        at += static_cast<uint32_t>(size);
      }
      return 0;
    }
    case DIZA_CODEC_AAC:
      return len < 7 ? kData : one(7);
    default:
      return one(0);
  }
}

int32_t DIZAOffsetToSlice(const uint8_t* data, uint32_t len, uint32_t codec) {
  if (data == nullptr || len <= 4) return -1;
  if (codec != DIZA_CODEC_H265 && codec != DIZA_CODEC_H264) return -1;
  for (uint32_t i = 0; i + 5 <= len; ++i) {
    if (data[i] != 0 || data[i + 1] != 0) continue;
    uint32_t header;
    if (data[i + 2] == 1) {
      header = i + 3;
    } else if (data[i + 2] == 0 && data[i + 3] == 1) {
      header = i + 4;
    } else {
      continue;
    }
    if (header >= len) continue;
    const uint8_t b = data[header];
    if (codec == DIZA_CODEC_H264) {
      // The mask ignores bit 2, so NAL types 1 and 5 both match: 0x65 & 0x1B is 1, while 0x67
      // (type 7) gives 3.
      if ((b & 0x1B) == 1) return static_cast<int32_t>(header);
    } else {
      const uint32_t type = (b >> 1) & 0x3F;
      if (type <= 9 || (type >= 16 && type <= 21)) return static_cast<int32_t>(header);
    }
  }
  return -1;
}

uint32_t DIZAUInt4ByteChange(uint32_t v) { return __builtin_bswap32(v); }

int32_t DIZAReadExtLen(const uint8_t* data, uint32_t available, uint32_t* value) {
  if (data == nullptr || value == nullptr || available < 1) return -1;
  const uint32_t more = data[0] >> 6;
  if (available < 1 + more) return -1;
  // Example: 81 02 03 has two further bytes; the value grows from 1 to 0x102 to 0x10203, and 3 is
  // returned.
  uint32_t v = data[0] & 0x3F;
  for (uint32_t i = 1; i <= more; ++i) v = (v << 8) | data[i];
  *value = v;
  return static_cast<int32_t>(1 + more);
}

uint32_t GetVideoTypeFormSys(uint32_t codec, uint32_t kind) {
  switch (kind) {
    case 1:
      return DIZA_FRAME_I;
    case 2:
      return DIZA_FRAME_P;
    case 3:
      return DIZA_FRAME_B;
    default:
      return codec == DIZA_CODEC_MJPEG ? DIZA_FRAME_I : DIZA_FRAME_P;
  }
}

int32_t DIZACheckLeanFrameType(const uint8_t* data, uint32_t len, uint32_t* type) {
  if (data == nullptr || type == nullptr || len < 6) return kArgument;
  *type = DIZA_FRAME_LEAN_P;
  if (len == 6) return 0;
  for (uint32_t i = 0; i + 7 <= len; ++i) {
    if (data[i] != 0 || data[i + 1] != 0) continue;
    // Behind the two zeros: "00 01 h" or "01 h", h one or two header bytes.
    const uint8_t* h;
    if (data[i + 2] == 0 && data[i + 3] == 1) {
      h = data + i + 4;
    } else if (data[i + 2] == 1) {
      h = data + i + 3;
    } else {
      continue;
    }
    // The H.264 values are type 1 slices that differ in nal_ref_idc; 0x41 (value 2) is the low
    // layer. 0x02 is an H.265 type 1 slice, whose second byte holds the temporal layer. Other
    // units, such as parameter sets, are passed over.
    switch (h[0]) {
      case 0x21:
      case 0x01:
      case 0x61:
        *type = DIZA_FRAME_LEAN_P;
        return 0;
      case 0x41:
        *type = DIZA_FRAME_LEAN_P_LOW;
        return 0;
      case 0x02:
        if (h[1] == 0x02) {
          *type = DIZA_FRAME_LEAN_P_LOW;
          return 0;
        }
        if (h[1] >= 0x03 && h[1] <= 0x05) {
          *type = DIZA_FRAME_LEAN_P;
          return 0;
        }
        break;
      default:
        break;
    }
  }
  return 0;
}

uint32_t DIZAGetSvcFrameType(const uint8_t* data, uint32_t len) {
  if (data == nullptr || len <= 4) return 0;
  for (uint32_t i = 0; i + 5 <= len; ++i) {
    if (data[i + 1] == 0 && data[i + 2] == 1) return (data[i + 3] >> 5) & 3;
    if (data[i + 2] == 0 && data[i + 3] == 1) return (data[i + 4] >> 5) & 3;
  }
  return 0;
}

void DIZAAddADTSHeader(uint8_t* buf, uint32_t frame_len, uint32_t sample_rate, uint32_t channels) {
  static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
  // An unlisted sample rate is written as index 8, 16000 Hz.
  uint32_t index = 8;
  for (uint32_t i = 0; i < 13; ++i) {
    if (kRates[i] == sample_rate) index = i;
  }
  buf[0] = 0xFF;
  buf[1] = 0xF9;
  // The channel configuration's top bit sits in this byte (4 or more
  // channels).
  buf[2] = static_cast<uint8_t>(0x40 | (index << 2) | ((channels >> 2) & 1));
  // The 13-bit frame length is split over three bytes as 2, 8 and 3 bits. For 200 bytes these are
  // 0, 25 and 0; a length above 8191 would lose its top bits.
  buf[3] = static_cast<uint8_t>(((channels & 3) << 6) | ((frame_len >> 11) & 3));
  buf[4] = static_cast<uint8_t>(frame_len >> 3);
  buf[5] = static_cast<uint8_t>((frame_len << 5) | 0x1F);
  buf[6] = 0xFC;
}

bool DIZAPrivateFrameType(const uint8_t* data, uint32_t len, uint32_t* type) {
  if (len < 4 || len != 4 + 4 * static_cast<uint32_t>(qv::demux::Get16(data + 2))) return false;
  *type = qv::demux::Get16(data);
  return true;
}

uint32_t DIZAGetAudioClockRate(uint32_t codec, uint32_t sample_rate) {
  switch (codec) {
    case DIZA_CODEC_MPA:
      return 90;
    case DIZA_CODEC_AAC:
    case DIZA_CODEC_AAC_LD:
    case DIZA_CODEC_OPUS:
    case DIZA_CODEC_PCM:
    case DIZA_CODEC_PCM_RTP:
    case DIZA_CODEC_G726:
    case DIZA_CODEC_G726_1:
    case DIZA_CODEC_G726_2:
      // Ticks per millisecond, rounded down: 44100 gives 44.
      return sample_rate != 0 ? sample_rate / 1000 : 8;
    case DIZA_CODEC_G7221:
      return 16;
    default:
      return 8;
  }
}

uint32_t DIZAEncryptionKind(uint32_t encryption_type) {
  switch (encryption_type) {
    case 1:
    case 17:
      return 1;
    case 2:
    case 18:
      return 2;
    case 3:
    case 19:
      return 4;
    default:
      return 0;
  }
}

void DIZAMakeGlobalTime(uint32_t ts, uint32_t prev_ts, uint32_t system_format,
                        _DIZA_SYSTEMTIME& time) {
  uint32_t divisor = 90;
  if (system_format == DIZA_SYSTEM_PS || system_format == DIZA_SYSTEM_TS) divisor = 45;
  if (system_format == DIZA_SYSTEM_RTP) divisor = 1;
  const int32_t step = static_cast<int32_t>(ts - prev_ts);
  // A small fall is a step back, a large one a wrap. With divisor 90 the window is 23860929 ms and
  // the range 47721858 ms. From 47721800 to 100 the fall exceeds the window, so the step is 100 -
  // 47721800 + 47721858 = 158 ms. The 64-bit sum in the window test cannot overflow.
  if (ts >= prev_ts) {
    MoveTime(time, step);
  } else if (static_cast<uint64_t>(ts) + 0x7FFFFFFFu / divisor >= prev_ts) {
    if (step < 0) MoveTime(time, step);
  } else {
    // Wrapped: the distance to the wrap point and on from zero.
    MoveTime(time,
             static_cast<int64_t>(ts) - static_cast<int64_t>(prev_ts) + 0xFFFFFFFFu / divisor);
  }
}

int32_t DIZAGetDaysFromLastMonth(const _DIZA_SYSTEMTIME* time) {
  if (time == nullptr) return 0;
  if (time->wMonth <= 1) return 31;
  return static_cast<int32_t>(DaysInMonth(time->wYear, time->wMonth - 1u));
}

bool DIZAIsLastDayOfMonth(const _DIZA_SYSTEMTIME& time) {
  if (time.wMonth > 12) return false;
  // True for the day after the last one: 31 April gives true, 30 April false. MoveTime relies on
  // this.
  return time.wDay > DaysInMonth(time.wYear, time.wMonth);
}
