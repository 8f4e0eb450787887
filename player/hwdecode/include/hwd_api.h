// The hardware decode library: one handle per video stream over the
// platform's asynchronous decoder, with a pool of NV12 picture slots. Every
// function returns 0 or one of the HWD_* codes below.
#ifndef QV_PLAYER_HWDECODE_HWD_API_H_
#define QV_PLAYER_HWDECODE_HWD_API_H_

#include <stdint.h>

#include <memory>

enum HWDVideoCodecFormat : uint32_t { HWD_CODEC_H264 = 0, HWD_CODEC_H265 = 1 };
enum HWDVideoRawDataType : uint32_t { HWD_RAW_PIXEL_BUFFER = 0, HWD_RAW_NV12 = 1 };

constexpr uint32_t HWD_OK = 0;
constexpr uint32_t HWD_ERR_DECODE = 0x80000001;       // the platform decoder refused the frame
constexpr uint32_t HWD_ERR_IN_DECODE = 0x80000002;    // nothing decoded yet, frames in flight
constexpr uint32_t HWD_ERR_NO_SLOT = 0x80000003;      // no free slot
constexpr uint32_t HWD_ERR_CREATE = 0x80000004;       // allocation or platform creation failed
constexpr uint32_t HWD_ERR_NOT_INIT = 0x80000005;     // no platform decoder or containers
constexpr uint32_t HWD_ERR_PARAM = 0x80000006;        // bad argument
constexpr uint32_t HWD_ERR_UNSUPPORTED = 0x80000007;  // not supported by the platform decoder
constexpr uint32_t HWD_ERR_HELD = 0x8000000E;         // slots held by the caller: give some back
constexpr uint32_t HWD_ERR_EMPTY = 0x8000000F;        // nothing decoded, nothing in flight

struct HWDVideoDecodeSettings {
  uint32_t codec_format;  // HWDVideoCodecFormat
  uint32_t output_kind;   // HWDVideoRawDataType
  uint32_t width;
  uint32_t height;
  uint32_t capacity;  // picture slots; 1 and 2 are raised to 4
  uint32_t texture_id;
};

struct HWDEncodedVideoFrame {
  uint8_t* data;  // one access unit, Annex-B
  uint32_t length;
  uint32_t width;
  uint32_t height;
  uint64_t tag;
  void* user;
  uint32_t frame_type;  // 0x1001 key frame
};

struct HWDDecodedVideoFrame {
  uint32_t output_kind;
  uint8_t* data;    // luma plane, then the interleaved chroma plane
  uint32_t length;  // width x height / 2 x 3
  uint32_t width;
  uint32_t height;
  uint64_t tag;
  void* user;
};

struct HWDDecodeErrorInfo {
  uint32_t code;  // HWD_ERR_DECODE: a frame was dropped; HWD_ERR_NO_SLOT: no room for a picture
  uint64_t tag;
  void* user;
};

typedef void (*HWDDecodeErrorCallback)(HWDDecodeErrorInfo* info, void* user);

extern "C" {
uint32_t HWD_CreateHandle(void** handle, int32_t port);
uint32_t HWD_DestroyHandle(void* handle);
uint32_t HWD_RegisterDecodeErrorCallback(void* handle, HWDDecodeErrorCallback callback, void* user);
uint32_t HWD_InitDecoder(void* handle, const HWDVideoDecodeSettings* settings);
uint32_t HWD_ResetDecoder(void* handle);
uint32_t HWD_ReturnAllFrame(void* handle);
uint32_t HWD_DecodeFrame(void* handle, const HWDEncodedVideoFrame* frame);
uint32_t HWD_JudgeWhetherCacheIsEmpty(void* handle, uint8_t* empty);
uint32_t HWD_ReturnYUVDecodedFrame(void* handle, uint8_t* buffer);
}

// The shared-pointer forms (C++ callers only).
uint32_t HWD_FetchDecodedFrame(void* handle, std::shared_ptr<HWDDecodedVideoFrame>* picture);
uint32_t HWD_ReturnDecodedFrame(void* handle, const std::shared_ptr<HWDDecodedVideoFrame>& picture,
                                int flag = 0);

// The platform decoder's small result codes to HWD codes.
uint32_t HWD_MapResult(uint32_t result);

#endif  // QV_PLAYER_HWDECODE_HWD_API_H_
