// The decode handle's codec side: the interface every codec wrapper offers,
// the records the handle and a wrapper exchange for one frame, and the holder
// that makes the wrapper for a codec code.
#ifndef QV_CODECS_SWD_SRC_VDECODE_MANAGER_H_
#define QV_CODECS_SWD_SRC_VDECODE_MANAGER_H_

#include <stdint.h>

#include "swd_api.h"

namespace qv::swd {

// One frame as the handle gives it to a wrapper.
struct _ZQ_VDEC_DECODE_PROC_INFO_STR_ {
  int32_t frame_type;
  int32_t b_decode;  // legacy H.264 only
  uint8_t* stream;
  uint8_t* picture;      // the pool buffer for the picture
  uint8_t* pictures[3];  // legacy H.264: up to three pictures of a frame packet
  uint32_t stream_length;
  uint32_t picture_length;
};

inline constexpr int kMaxReleased = 25;

// Filled by a wrapper, read by the handle.
struct _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_ {
  uint8_t* watermark;
  uint32_t watermark_length;
  uint8_t* picture;  // asynchronous wrappers: the pool buffer reported
  int32_t released_count;
  uint8_t* released[kMaxReleased];  // buffers the library no longer references
  int32_t kind;                     // kOutput*
  uint8_t* answer;                  // written by the handle for a buffer request
  uint8_t* block_map;
  uint32_t block_map_length;
  int32_t damaged_blocks;
};

enum : int32_t { kOutputPicture = 0, kOutputBufferRequest = 1, kOutputReleaseOnly = 2 };

enum _ZQ_VDEC_THREADS_OPERATE_ENU_ : int32_t { kThreadsWaitIdle = 0, kThreadsDestroy = 1 };

// The handle's output callback; returns 0.
using SWDOutputCallback = int32_t (*)(int32_t status, _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out,
                                      void* user);

// Handle statuses of a picture report.
// kStatusSkipped: the decoder left the picture out on purpose (an H.265 RASL
// picture after the CRA decoding began at): its buffer goes back, no error.
enum : int32_t {
  kStatusOk = 0,
  kStatusFailed = 2,
  kStatusLibraryFailed = 3,
  kStatusConcealed = 5,
  kStatusSkipped = 7
};

class IVBaseDecoder {
 public:
  virtual ~IVBaseDecoder() = default;
  // 0 probed, 1 probed and the decoder must be re-created, or an SWD_E_* code.
  virtual int32_t CheckSpecData(tagSWDDecodeParam* frame, tagSWDVideoInfor* info) = 0;
  virtual int32_t InitDecoder(tagSWDInitParam* param, SWDOutputCallback callback, void* user) = 0;
  virtual int32_t DecodeOneFrame(_ZQ_VDEC_DECODE_PROC_INFO_STR_* in,
                                 _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out, int32_t* pictures) = 0;
  virtual int32_t OperateDecodeThreads(int32_t operation) = 0;
  virtual int32_t DecodeParamSet(uint8_t* /*data*/, uint32_t /*length*/) { return 0; }
  virtual int32_t ReturnPixelBuffer(uint8_t* /*buffer*/) { return 0; }
  virtual int32_t ChangeYUVCount(int32_t /*count*/) { return 0; }
  virtual int32_t ReleasePixelBuffer() { return 0; }
  virtual int32_t GetMacHDWCropInfoHW(int32_t* /*w*/, int32_t* /*h*/) { return 0; }
  virtual int32_t SetSVCFlag(int32_t /*flag*/) { return 0; }
  virtual int32_t SetCheckMultiSliceFlag(bool /*flag*/) { return SWD_E_UNSUPPORTED; }
  // The last probed stream may show pictures in another order than it codes
  // them, so that the pool must hold reference pictures back from its first
  // picture on, not only from its first B-frame.
  virtual bool MayReorder() const { return false; }
  // How many pictures may precede one in decoding order and follow it in display order, as the
  // stream tells; -1 when it does not.
  virtual int32_t ReorderDepth() const { return -1; }
};

// Tests put doubles behind the handle: a factory consulted before the codec
// table (null: the table alone). Returns null to fall through.
using DecoderFactory = IVBaseDecoder* (*)(int32_t code);
void SetDecoderFactoryForTest(DecoderFactory factory);

// Codes 7 and 8 (the platform decoder); null for any other code.
IVBaseDecoder* MakeHardwareDecoder(int32_t code);

// The wrapper of a codec code, or null for an unknown code.
IVBaseDecoder* MakeDecoder(int32_t code);

class CVDecodeManager {
 public:
  explicit CVDecodeManager(int32_t port) : port_(port) {}
  ~CVDecodeManager() { DestroyDecodeManage(); }
  CVDecodeManager(const CVDecodeManager&) = delete;
  CVDecodeManager& operator=(const CVDecodeManager&) = delete;

  int32_t CreateDecodeManage(int32_t code);
  int32_t DestroyDecodeManage();
  int32_t InitDecodeManage(tagSWDInitParam* param, SWDOutputCallback callback, void* user);
  int32_t CheckSpecData(tagSWDDecodeParam* frame, tagSWDVideoInfor* info);
  int32_t DecodeParamSet(uint8_t* data, uint32_t length);
  int32_t DecodeOneFrame(_ZQ_VDEC_DECODE_PROC_INFO_STR_* in, _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out,
                         int32_t* pictures);
  int32_t OperateDecodeThreads(int32_t operation);
  int32_t SetSVCFlag(int32_t flag);
  int32_t SetCheckMultiSliceFlag(bool flag);
  bool MayReorder() const { return decoder_ != nullptr && decoder_->MayReorder(); }
  int32_t ReorderDepth() const { return decoder_ != nullptr ? decoder_->ReorderDepth() : -1; }
  bool has_decoder() const { return decoder_ != nullptr; }
  int32_t port() const { return port_; }

 private:
  int32_t EnsureDecoder();
  int32_t code_ = 0;
  IVBaseDecoder* decoder_ = nullptr;
  int32_t port_;
};

// The checks every wrapper makes of a frame before decoding it into
// `picture`.
inline bool BadFrame(const _ZQ_VDEC_DECODE_PROC_INFO_STR_* in,
                     const _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out, const int32_t* pictures,
                     const uint8_t* picture) {
  return in == nullptr || out == nullptr || pictures == nullptr || in->stream == nullptr ||
         in->stream_length == 0 || picture == nullptr || in->picture_length == 0 ||
         in->stream_length > INT32_MAX;
}

// Y, Cb and Cr of a pool picture of length L (planes Y, V, U).
inline uint8_t* PlaneCb(uint8_t* p, uint32_t length) { return p + uint64_t{length} * 5 / 6; }
inline uint8_t* PlaneCr(uint8_t* p, uint32_t length) { return p + uint64_t{length} * 2 / 3; }

}  // namespace qv::swd

#endif  // QV_CODECS_SWD_SRC_VDECODE_MANAGER_H_
