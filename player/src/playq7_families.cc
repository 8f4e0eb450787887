// The rest of the port API: thin wrappers of handle calls, each run under
// its port's lock, with its own argument checks and the handle's code kept
// for PlayQ7_GetLastError.
#include <stdint.h>

#include <initializer_list>

#include "mp_api.h"
#include "mp_manager.h"
#include "playq7_api.h"
#include "playq7_log.h"
#include "prerecord.h"

namespace {

// The high bit is set in both codes, so as an int each is negative and cannot be taken for the 1
// of a success.
constexpr int kParameter = static_cast<int>(0x80000008);
constexpr int kSupport = static_cast<int>(0x80000004);

template <typename... Parts>
void Log(int port, const Parts&... parts) {
  PLAYQ7_LOG::Notify(port, 2, 5, 0, parts...);
}

// The cast turns a negative port into a huge number, so one comparison refuses both ends: -1
// becomes 4294967295, which is not below PLAYQ7_MAX_PORTS.
bool BadPort(int32_t port) { return static_cast<uint32_t>(port) >= PLAYQ7_MAX_PORTS; }

// Refuses with a code kept on the port: 0.
int Refuse(int32_t port, int code) {
  // Callers rule out a bad port before they come here, since the code is stored under the port's
  // number. The 0 lets them return the refusal directly.
  PlayQ7StoreError(port, code);
  return 0;
}

// A handle call whose code is judged: 1 for 0, else the code kept and 0.
template <typename F>
int Judged(int32_t port, F call) {
  // The handle call and the judging of its code run inside the same PlayQ7WithHandle call, so the
  // code is kept before that call ends. The 0 passed beside the port is the result when the lambda
  // does not run.
  return PlayQ7WithHandle(port, 0, [&](void* h) { return JudgeReturnValue(port, call(h)); });
}

// A value getter: the value, or -1 with the code kept.
template <typename F>
int32_t Value(int32_t port, F call) {
  // A getter may fill its output before its code is looked at, because on failure the value is
  // dropped here and -1 returned. A real value of 0xFFFFFFFF also comes out as -1, so only the
  // kept code tells the two apart.
  return PlayQ7WithHandle(port, -1, [&](void* h) {
    int32_t value = -1;
    const int r = call(h, &value);
    if (r != MP_NOERROR) {
      JudgeReturnValue(port, r);
      return -1;
    }
    return value;
  });
}

// Both ends are allowed: 16 and 4096 pass, 15 and 4097 do not.
bool FixPixel(int v) { return v >= 16 && v <= 4096; }

// Shared by the two key frame calls, which differ only in `next`. The caller's record is written
// only on success, so after a refusal or a failure it still holds what it held before.
int KeyPos(int32_t port, uint32_t value, uint32_t type, PLAYQ7_FRAME_POS* pos, bool next) {
  if (BadPort(port)) return 0;
  if ((type != 1 && type != 2) || pos == nullptr) return Refuse(port, kParameter);
  // The API and the handle number the two kinds the other way round: type 1 is asked for as kind
  // 2, and type 2 as kind 1. The check above has left no other type.
  const uint32_t kind = type == 1 ? 2 : 1;
  return Judged(port, [&](void* h) {
    MP_FRAME_POS k{};
    const int r =
        next ? MP_GetNextKeyFramePos(h, kind, value, &k) : MP_GetKeyFramePos(h, kind, value, &k);
    if (r == MP_NOERROR) *pos = {k.nFileOffset, k.nFrameNum, k.nTimeStamp};
    return r;
  });
}

// For calls that exist in the API but do nothing: the code goes through the handle path like a
// real failure, and the result is 0 whatever that path gives.
int NotOffered(int32_t port) {
  if (BadPort(port)) return 0;
  PlayQ7WithHandle(port, 0, [&](void*) { return JudgeReturnValue(port, kSupport); });
  return 0;
}

}  // namespace

// Packs a time into 32 bits, from the top: year 6 bits, month 4, day 5, hour 5, minute 6, second
// 6. Each remainder keeps a field from spilling into its neighbour.
uint32_t PlayQ7PackTime(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                        uint32_t second) {
  const uint32_t packed = (year % 64) << 26 | (month % 16) << 22 | (day % 32) << 17 |
                          (hour % 32) << 12 | (minute % 64) << 6 | (second % 64);
  // 2000 % 64 is 16, and 16 << 26 is 1 << 30, so the subtraction makes the year count from 2000:
  // 2024 gives 40 - 16 = 24. Unsigned wrap keeps this right past 2047: 2048 gives 0 - 16, which is
  // 48 in six bits.
  return packed - (1u << 30);
}

// Length in whole seconds, rounded to the nearest. An end below the start is taken as a counter
// that wrapped: start 4294967000 and end 1000 give -4294966000 + 4294967295 = 1295 ms, so 1
// second.
int32_t PlayQ7FileSeconds(int64_t start_ms, int64_t end_ms) {
  int64_t d = end_ms - start_ms;
  if (d < 0) d += 4294967295LL;
  // Adding a full second before the truncating division rounds up: 1500 becomes 2500 and gives 2,
  // while 1499 stays and gives 1.
  if (d % 1000 >= 500) d += 1000;
  return static_cast<int32_t>(static_cast<uint32_t>(d) / 1000);
}

extern "C" {

int PlayQ7_SetDecodeFrameType(int32_t port, int frame_type) {
  // Indexed by the caller's frame type, so the range check must come before any lookup: type 1 is
  // sent as 6, type 6 as 15. A new type needs both a table entry and a wider check.
  static const uint32_t kCodes[7] = {0, 6, 1, 16, 17, 18, 15};
  if (BadPort(port)) return 0;
  if (frame_type < 0 || frame_type > 6) {
    Log(port, "Zozorudiv PlayQ7_SetDecodeFrameType nFrameType:", frame_type, ",ret = ", kParameter);
    return Refuse(port, kParameter);
  }
  return Judged(port, [&](void* h) {
    const int r = MP_SetDecodeType(h, kCodes[frame_type], 0);
    Log(port, "Zozorudiv PlayQ7_SetDecodeFrameType nFrameType:", frame_type, ",ret = ", r);
    return r;
  });
}

// Goes through the same MP_SetDecodeType as PlayQ7_SetDecodeFrameType, with codes that table does
// not use: a count of 0, 1 or 2 is sent as 2, 7 or 8.
int PlayQ7_ThrowBFrameNum(int32_t port, int count) {
  static const uint32_t kCodes[3] = {2, 7, 8};
  if (BadPort(port)) return 0;
  if (count < 0 || count > 2) return Refuse(port, kParameter);
  return Judged(port, [&](void* h) { return MP_SetDecodeType(h, kCodes[count], 0); });
}

// Two tables turn the type into the handle's kind and stream: type 4 asks for kind 4 of stream 1,
// type 5 for kind 3 of stream 0. Entry 0 only fills the place of a type that is refused.
int PlayQ7_GetBufferValue(int32_t port, int type) {
  static const int kKind[7] = {0, 0, 0, 2, 4, 3, 5};
  static const int kStream[7] = {0, 0, 0, 0, 1, 0, 1};
  if (BadPort(port)) return -1;
  if (type < 1 || type > 6) {
    // Refuse gives 0, which here would read as a real buffer value, so -1 is returned separately.
    Refuse(port, kParameter);
    return -1;
  }
  return Value(port, [&](void* h, int32_t* out) {
    uint32_t v = 0;
    const int r = MP_GetBufferValue(h, kKind[type], &v, kStream[type]);
    *out = static_cast<int32_t>(v);
    return r;
  });
}

// All four are made, whatever one of them gives; the first failure is kept.
static int FirstFailure(std::initializer_list<int> results) {
  // The order of the list decides which code is reported when several calls fail.
  for (int r : results) {
    if (r != MP_NOERROR) return r;
  }
  return MP_NOERROR;
}

int PlayQ7_SetColor(int32_t port, int region, int brightness, int contrast, int saturation,
                    int hue) {
  // The handle's effect numbers do not follow the parameter order: contrast is 2 and saturation 1.
  // Nothing is rolled back, so after a 0 some of the four may already have changed.
  return Judged(port, [&](void* h) {
    const int b = MP_SetVideoEffect(h, 0, brightness, region, 0);
    const int c = MP_SetVideoEffect(h, 2, contrast, region, 0);
    const int s = MP_SetVideoEffect(h, 1, saturation, region, 0);
    const int u = MP_SetVideoEffect(h, 3, hue, region, 0);
    return FirstFailure({b, c, s, u});
  });
}

int PlayQ7_GetColor(int32_t port, int region, int* brightness, int* contrast, int* saturation,
                    int* hue) {
  // Uses the same effect numbers as PlayQ7_SetColor, and the two must stay in step.
  return Judged(port, [&](void* h) {
    const int b = MP_GetVideoEffect(h, 0, brightness, region, 0);
    const int c = MP_GetVideoEffect(h, 2, contrast, region, 0);
    const int s = MP_GetVideoEffect(h, 1, saturation, region, 0);
    const int u = MP_GetVideoEffect(h, 3, hue, region, 0);
    return FirstFailure({b, c, s, u});
  });
}

int PlayQ7_GetBMPFixPixelEx(int32_t port, uint8_t* buffer, uint32_t size, uint32_t* out, int width,
                            int height) {
  if (BadPort(port)) return 0;
  // Checked before the lock, and kept also for a port without handle.
  if (!FixPixel(width) || !FixPixel(height)) return Refuse(port, kParameter);
  if (out == nullptr) return Refuse(port, kParameter);
  return Judged(port, [&](void* h) {
    // Carries the buffer's size in and the handle's length out. It is copied to the caller even
    // when the call fails, but not when an argument was refused earlier.
    uint32_t n = size;
    const int r = MP_GetPictureData(h, 2, 24, buffer, &n, width, height, 0, 0);
    *out = n;
    return r;
  });
}

int PlayQ7_GetBMP(int32_t port, uint8_t* buffer, uint32_t size, uint32_t* length) {
  if (BadPort(port)) return 0;
  // A null buffer is refused here, whereas PlayQ7_GetBMPEx passes it on to the handle. The two
  // also ask MP_GetPictureData for a different kind, 0 here and 2 there.
  if (buffer == nullptr || length == nullptr) return Refuse(port, kParameter);
  return Judged(port, [&](void* h) {
    uint32_t n = size;
    const int r = MP_GetPictureData(h, 0, 24, buffer, &n, 0, 0, 0, 0);
    *length = n;
    return r;
  });
}

int PlayQ7_GetBMPEx(int32_t port, uint8_t* buffer, uint32_t size, uint32_t* length) {
  if (BadPort(port)) return 0;
  if (length == nullptr) return Refuse(port, kParameter);
  return Judged(port, [&](void* h) {
    uint32_t n = size;
    const int r = MP_GetPictureData(h, 2, 24, buffer, &n, 0, 0, 0, 0);
    *length = n;
    return r;
  });
}

int PlayQ7_GetCropBMP(int32_t port, MP_CROP_PIC_INFO* crop) {
  // The result is compared with 0 directly and not given to JudgeReturnValue, so this wrapper does
  // not itself keep a failure's code. The JPEG call below does the same.
  return PlayQ7WithHandle(port, 0,
                          [&](void* h) { return MP_GetCropPictureData(h, 0, 24, crop) == 0; });
}

int PlayQ7_GetCropJPEG(int32_t port, MP_CROP_PIC_INFO* crop) {
  // Read before the handle call and passed in the place where the BMP call has 24.
  const int quality = PlayQ7JpegQuality(port);
  return PlayQ7WithHandle(port, 0,
                          [&](void* h) { return MP_GetCropPictureData(h, 1, quality, crop) == 0; });
}

int PlayQ7_SetPlayPos(int32_t port, float position) {
  // The second argument of MP_SetPlayPosition selects the unit and the member that carries it: 0
  // goes with fRelative, 1 (milliseconds) and 2 (frame number) with nValue. The getters use the
  // same pairs.
  return Judged(port, [&](void* h) {
    _MP_POS_INFO_ v;
    v.fRelative = position;
    const int r = MP_SetPlayPosition(h, 0, v);
    Log(port, "Zozorudiv PlayQ7_SetPlayPos :", position, ",ret = ", r);
    return r;
  });
}

int PlayQ7_SetPlayedTimeEx(int32_t port, uint32_t ms) {
  return Judged(port, [&](void* h) {
    _MP_POS_INFO_ v;
    v.nValue = ms;
    const int r = MP_SetPlayPosition(h, 1, v);
    Log(port, "Zozorudiv PlayQ7_SetPlayedTimeEx nTime:", ms, ",ret = ", r);
    return r;
  });
}

int PlayQ7_SetCurrentFrameNum(int32_t port, uint32_t frame) {
  return Judged(port, [&](void* h) {
    _MP_POS_INFO_ v;
    v.nValue = frame;
    const int r = MP_SetPlayPosition(h, 2, v);
    Log(port, "Zozorudiv PlayQ7_SetCurrentFrameNum nFrameNum:", frame, ",ret = ", r);
    return r;
  });
}

float PlayQ7_GetPlayPos(int32_t port) {
  // The position leaves the lambda through this variable because PlayQ7WithHandle carries an int
  // here. A failure leaves 0.0, the same as a position at the very start.
  float position = 0.0f;
  PlayQ7WithHandle(port, 0, [&](void* h) {
    _MP_POS_INFO_ v{};
    const int r = MP_GetPlayPosition(h, 0, &v);
    if (r != MP_NOERROR) return JudgeReturnValue(port, r);
    position = v.fRelative;
    return 1;
  });
  return position;
}

int32_t PlayQ7_GetPlayedTimeEx(int32_t port) {
  return Value(port, [&](void* h, int32_t* out) {
    _MP_POS_INFO_ v{};
    const int r = MP_GetPlayPosition(h, 1, &v);
    *out = static_cast<int32_t>(v.nValue);
    return r;
  });
}

int32_t PlayQ7_GetPlayedTime(int32_t port) {
  const int32_t ms = PlayQ7_GetPlayedTimeEx(port);
  if (ms == -1) return -1;
  // Back to unsigned, since a time beyond 2147483647 ms arrives as a negative int and would divide
  // wrongly. Rounding is to the nearest second: 1499 gives 1, 1500 gives 2.
  const uint32_t u = static_cast<uint32_t>(ms);
  return static_cast<int32_t>(u % 1000 >= 500 ? (u + 1000) / 1000 : u / 1000);
}

int32_t PlayQ7_GetCurrentFrameNum(int32_t port) {
  return Value(port, [&](void* h, int32_t* out) {
    _MP_POS_INFO_ v{};
    const int r = MP_GetPlayPosition(h, 2, &v);
    *out = static_cast<int32_t>(v.nValue);
    return r;
  });
}

// The current frame's time in the layout of PlayQ7PackTime. From 2032 on the year sets the top
// bit, so a valid result can be negative; callers should compare with -1, not test the sign.
int32_t PlayQ7_GetSpecialData(int32_t port) {
  return Value(port, [&](void* h, int32_t* out) {
    _MP_FRAME_INFO_ f{};
    const int r = MP_GetCurrentFrameInfo(h, &f, 0);
    const _ZQ_SYSTEMTIME& t = f.stSysTime;
    *out = static_cast<int32_t>(
        PlayQ7PackTime(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond));
    return r;
  });
}

int32_t PlayQ7_GetFileTime(int32_t port) {
  return Value(port, [&](void* h, int32_t* out) {
    _MP_MEDIA_INFO_ m{};
    const int r = MP_GetMediaInfo(h, &m);
    if (r != MP_NOERROR) return r;
    // Must come before nWords is read through pVideo. The code returned here is kept by Value like
    // one from the handle, and the caller gets -1.
    if (m.pVideo == nullptr || m.nVideoCount == 0) return static_cast<int>(0x8000000d);
    const uint32_t* w = m.pVideo->nWords;
    // Each time is two words, high half first: w[4] = 1 and w[5] = 0 make 4294967296 ms. Widening
    // before the shift keeps the high half from being lost.
    const int64_t start = static_cast<int64_t>(static_cast<uint64_t>(w[4]) << 32 | w[5]);
    const int64_t end = static_cast<int64_t>(static_cast<uint64_t>(w[6]) << 32 | w[7]);
    *out = PlayQ7FileSeconds(start, end);
    return MP_NOERROR;
  });
}

int32_t PlayQ7_GetFileTotalFrames(int32_t port) {
  return Value(port, [&](void* h, int32_t* out) {
    uint32_t frames = 0;
    const int r = MP_GetTotalFrameNum(h, &frames);
    *out = static_cast<int32_t>(frames);
    return r;
  });
}

int PlayQ7_GetKeyFramePos(int32_t port, uint32_t value, uint32_t type, PLAYQ7_FRAME_POS* pos) {
  return KeyPos(port, value, type, pos, false);
}

int PlayQ7_GetNextKeyFramePos(int32_t port, uint32_t value, uint32_t type, PLAYQ7_FRAME_POS* pos) {
  return KeyPos(port, value, type, pos, true);
}

int PlayQ7_GetRefValue(int32_t port, uint8_t* buffer, uint32_t* length) {
  return Judged(port, [&](void* h) { return MP_GetRefValue(h, buffer, length); });
}

int PlayQ7_GetRefValueEx(int64_t port, uint8_t* buffer, uint64_t* length) {
  // Checked at full width before narrowing; otherwise 4294967296 would be cut to 0 and reach port
  // 0.
  if (port < 0 || port >= PLAYQ7_MAX_PORTS) return 0;
  const int32_t p = static_cast<int32_t>(port);
  return Judged(p, [&](void* h) {
    // A null length is left for the handle to judge, as there is nothing to read or write back.
    if (length == nullptr) return MP_GetRefValueEx(h, buffer, nullptr);
    uint32_t n = static_cast<uint32_t>(*length);
    const int r = MP_GetRefValueEx(h, buffer, &n);
    *length = n;
    return r;
  });
}

int PlayQ7_SetRefValue(int32_t port, uint8_t* buffer, uint32_t length) {
  return Judged(port, [&](void* h) { return MP_SetRefValue(h, buffer, static_cast<int>(length)); });
}

int PlayQ7_SetFileRefCallBack(int32_t port, PLAYQ7_FILEREF_CB callback, void* user) {
  return Judged(port, [&](void* h) { return MP_RegisterFileIndexCB(h, callback, user); });
}

int PlayQ7_SetPreRecordFlag(int32_t port, int on) {
  // A switch-off waits for the muxing thread once the port lock is
  // released: the record callback may call into this port.
  CPreRecordJoinScope join;
  // The lock is taken and released within this expression, and `join` is destroyed after it. Its
  // declaration must therefore stay outside the lambda, or the wait would happen with the lock
  // held.
  return Judged(port, [&](void* h) {
    const int r = MP_SetPreRecordFlag(h, on);
    Log(port, "Zozorudiv PlayQ7_SetPreRecordFlag bFlag:", on, ",ret = ", r);
    return r;
  });
}

int PlayQ7_SetPreRecordCallBack(int32_t port, PLAYQ7_PRERECORD_CB callback, void* user) {
  return Judged(port, [&](void* h) {
    // The cast hides any difference between the two callback types from the compiler, so a change
    // to the signature of one must be made in the other.
    return MP_RegisterPreRecordCB(h, reinterpret_cast<MP_PRERECORD_CB>(callback), user, 0);
  });
}

int PLAYQ7_GetMpOffset(int32_t port, uint32_t ms, int* offset) {
  return Judged(port, [&](void* h) { return MP_GetMpOffset(h, ms, offset); });
}

int PlayQ7_InputVideoData(int32_t port, const uint8_t*, uint32_t) { return NotOffered(port); }
int PlayQ7_InputAudioData(int32_t port, const uint8_t*, uint32_t) { return NotOffered(port); }
int PlayQ7_SetPlayMode(int32_t port, int) { return NotOffered(port); }
// With no port to keep a code on, these two return the code itself, so a failure here is not 0.
int PlayQ7_RegisterDecodeErrCallback(void) { return kSupport; }
int PlayQ7_RegisterHDErrCallback(void) { return kSupport; }

}  // extern "C"
