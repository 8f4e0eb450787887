// The audio encode front over the audio codec libraries.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <new>

#include "audio_codec_api.h"
#include "g711_codec.h"
#include "g7221_codec.h"
#include "g726_codec.h"
#include "mpl2enc.h"
#include "vek_aac.h"
#include "vudevu_aencode.h"
#include "vudevu_log.h"
#include "vudevu_result.h"

namespace VudevU {
namespace {

constexpr uint32_t kBufferBytes = 16384;
// Room Encode requires in the output buffer before it starts another frame.
constexpr uint32_t kMaxFrameBytes = 2048;

enum : uint32_t {
  kMpeg = 0x2000,
  kAac = 0x2001,
  kAacLd = 0x2002,
  kOpus = 0x3002,
  kPcm = 0x7001,
  kUlaw = 0x7110,
  kAlaw = 0x7111,
  kG7221 = 0x7221,
  kG726 = 0x7262,
};

bool In(uint32_t kbps, std::initializer_list<uint32_t> list) {
  for (uint32_t v : list)
    if (v == kbps) return true;
  return false;
}

// The creation tables: 0, -10002 for an unknown codec or -10007.
int CheckDescription(const _AENCODE_INITPARAM_& p) {
  const uint32_t rate = p.nSampleRate, ch = p.nChannels;
  // The tables hold whole kbit/s and the division drops the remainder, so 64500 would pass as 64
  // without this test.
  const bool whole = p.nBitRate % 1000 == 0;
  const uint32_t kbps = p.nBitRate / 1000;
  switch (p.nCodec) {
    case kMpeg:
      if (!whole || (ch != 1 && ch != 2)) return MX_E_PARAMETER;
      if (rate == 16000)
        return In(kbps, {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160})
                   ? MX_OK
                   : MX_E_PARAMETER;
      if (rate != 32000 && rate != 44100 && rate != 48000) return MX_E_PARAMETER;
      if (ch == 1)
        return In(kbps, {32, 40, 48, 56, 64, 80, 112, 128, 160, 192}) ? MX_OK : MX_E_PARAMETER;
      return In(kbps, {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384})
                 ? MX_OK
                 : MX_E_PARAMETER;
    case kAac:
      if (!whole || (ch != 1 && ch != 2)) return MX_E_PARAMETER;
      switch (rate) {
        case 8000:
          // Mono and stereo have separate tables: at 8000 Hz, 8 kbit/s is valid for mono only and
          // 64 for stereo only. The list type is spelled out because a bare braced list cannot be
          // an operand of the conditional operator.
          return In(kbps, ch == 1 ? std::initializer_list<uint32_t>{8, 16, 32}
                                  : std::initializer_list<uint32_t>{16, 32, 64})
                     ? MX_OK
                     : MX_E_PARAMETER;
        case 16000:
          return In(kbps, ch == 1 ? std::initializer_list<uint32_t>{8, 16, 32, 64}
                                  : std::initializer_list<uint32_t>{16, 32, 64, 128})
                     ? MX_OK
                     : MX_E_PARAMETER;
        case 32000:
          return In(kbps, ch == 1 ? std::initializer_list<uint32_t>{8, 16, 32, 64, 128}
                                  : std::initializer_list<uint32_t>{16, 32, 64, 128})
                     ? MX_OK
                     : MX_E_PARAMETER;
        case 44100:
        case 48000:
          return In(kbps, {16, 32, 64, 128}) ? MX_OK : MX_E_PARAMETER;
        default:
          return MX_E_PARAMETER;
      }
    // AAC-LD and Opus descriptions can pass this check, but Build has no library for them, so the
    // refusal comes with the first EncodeFrame.
    case kAacLd:
      if (!whole) return MX_E_PARAMETER;
      if (rate == 8000) return In(kbps, {6, 8, 16, 32, 64, 128}) ? MX_OK : MX_E_PARAMETER;
      if (rate == 16000 || rate == 32000 || rate == 48000)
        return In(kbps, {16, 32, 64, 128, 160, 192, 256}) ? MX_OK : MX_E_PARAMETER;
      return MX_E_PARAMETER;
    case kOpus:
      if (!whole) return MX_E_PARAMETER;
      if (rate == 8000 || rate == 16000)
        return In(kbps, {6, 8, 16, 32, 64}) ? MX_OK : MX_E_PARAMETER;
      if (rate == 48000) return In(kbps, {16, 32, 64, 128, 160, 192}) ? MX_OK : MX_E_PARAMETER;
      return MX_E_PARAMETER;
    case kPcm:
      // Raw PCM has no coded bit rate, so it must be given as 0. The sample rate and channel count
      // are not restricted here, but later input has to match them.
      return p.nBitRate == 0 ? MX_OK : MX_E_PARAMETER;
    case kUlaw:
    case kAlaw:
      return rate == 8000 && ch == 1 && p.nBitRate == 64000 ? MX_OK : MX_E_PARAMETER;
    case kG7221:
      return rate == 16000 && ch == 1 && p.nBitRate == 16000 ? MX_OK : MX_E_PARAMETER;
    case kG726:
      return rate == 8000 && ch == 1 && p.nBitRate == 16000 ? MX_OK : MX_E_PARAMETER;
    default:
      return MX_E_SUPPORT;
  }
}

// The entry points of one encoder library. Build calls info for the frame size, mem for the memory
// needs and create for the handle, in that order; encode is kept for the per-frame calls.
struct Library {
  int32_t (*info)(_AUDIOENCInfo*);
  int32_t (*mem)(const _AUDIOENC_PARAM_*, _MEM_TAB*);
  int32_t (*create)(const _AUDIOENC_PARAM_*, const _MEM_TAB*, void**);
  int32_t (*encode)(void*, _AUDIOENC_PROCESS_PARAM_*);
};

// u-law and A-law share one library and are told apart only by g711_type at encoding time. On
// false, lib is left unset and must not be read.
bool LibraryOf(uint32_t codec, Library* lib) {
  switch (codec) {
    case kMpeg:
      *lib = {VEK_MPL2ENC_GetInfoParam, VEK_MPL2ENC_GetMemSize, VEK_MPL2ENC_Create,
              VEK_MPL2ENC_Encode};
      return true;
    case kAac:
      *lib = {VEK_AACENC_GetInfoParam, VEK_AACENC_GetMemSize, VEK_AACENC_Create, VEK_AACENC_Encode};
      return true;
    case kUlaw:
    case kAlaw:
      *lib = {VEK_G711ENC_GetInfoParam, VEK_G711ENC_GetMemSize, VEK_G711ENC_Create,
              VEK_G711ENC_Encode};
      return true;
    case kG7221:
      *lib = {VEK_G722ENC_GetInfoParam, VEK_G722ENC_GetMemSize, VEK_G722ENC_Create,
              VEK_G722ENC_Encode};
      return true;
    case kG726:
      *lib = {VEK_G726ENC_GetInfoParam, VEK_G726ENC_GetMemSize, VEK_G726ENC_Create,
              VEK_G726ENC_Encode};
      return true;
    default:
      return false;
  }
}

}  // namespace

// Collects PCM in input_ until whole frames are there and codes them into output_. The bytes
// between read_ and write_ are input not yet coded, and they carry over from call to call. Frames
// returned to the caller point into output_, so they last until the next call that writes there or
// until deletion.
class CMediaAEncode {
 public:
  ~CMediaAEncode() { Release(); }

  // Only checks and stores the description. Buffers and the library encoder are made by the first
  // EncodeFrame.
  int Init(const _AENCODE_INITPARAM_* p) {
    if (p == nullptr) return MX_E_PARAMETER;
    const int r = CheckDescription(*p);
    if (r != MX_OK) return r;
    codec_ = p->nCodec;
    channels_ = p->nChannels;
    rate_ = p->nSampleRate;
    bitrate_ = p->nBitRate;
    return MX_OK;
  }

  // MX_E_NEEDMORE is not a failure: the input has been stored and the caller should go on with the
  // next block, without sending this one again.
  int EncodeFrame(_DECODEDDATA_INFO_* pcm, _AENCODE_OUTPUT_INFO_* out) {
    if (pcm == nullptr || out == nullptr || pcm->nDataType != DD_PCM16) return MX_E_PARAMETER;
    // PCM of another format would be coded as if it had the creation format,
    // with samples of the old format still waiting: refuse it.
    if (pcm->nHeight != rate_ || pcm->nWidth != channels_) return MX_E_SUPPORT;
    // The flag is cleared only after success, so a failed build is tried again on the next call.
    if (recreate_) {
      const int r = Build();
      if (r != MX_OK) return r;
      recreate_ = 0;
    }
    out->nFrameCount = 0;
    if (codec_ == kPcm) {
      if (pcm->pData == nullptr && pcm->nDataLen != 0) return MX_E_PARAMETER;
      if (pcm->nDataLen > kBufferBytes) return MX_E_OVERFLOW;
      // PCM passes through as one frame of the same length, with nothing held back. An empty block
      // is accepted and gives a frame of length 0.
      read_ = write_ = 0;
      if (pcm->nDataLen != 0) memcpy(output_, pcm->pData, pcm->nDataLen);
      out->nFrameCount = 1;
      out->pFrame[0] = output_;
      out->nFrameLen[0] = pcm->nDataLen;
      return MX_OK;
    }
    // Input is stored before the frame test, so short blocks add up. With a 2048-byte frame,
    // blocks of 1500 bytes give MX_E_NEEDMORE first, then one frame with 952 bytes left waiting.
    // An empty block is refused, so frames left over go out only with later input.
    int r = RecycleResidual(pcm->pData, pcm->nDataLen);
    if (r != MX_OK) return r;
    if (write_ - read_ < frame_size_) return MX_E_NEEDMORE;
    return Encode(out);
  }

  // Bytes waiting in the input buffer (tests and tools).
  uint32_t waiting() const { return write_ - read_; }

 private:
  void Release() {
    // The layer II encoder has a release call of its own, made while memory_ still exists because
    // the handle was created on that block.
    if (handle_ != nullptr && codec_ == kMpeg) VEK_MPL2ENC_Release(handle_);
    free(memory_);
    free(input_);
    free(output_);
    memory_ = nullptr;
    input_ = output_ = nullptr;
    handle_ = nullptr;
    g726_reset_ = 1;
    frame_size_ = 0;
  }

  // Starts from nothing: old buffers go and waiting input is dropped. For PCM no library is
  // involved, frame_size_ stays 0 and only the two buffers are allocated.
  int Build() {
    Release();
    read_ = write_ = 0;
    if (codec_ == kAacLd || codec_ == kOpus) return MX_E_SUPPORT;
    if (codec_ != kPcm) {
      Library lib;
      if (!LibraryOf(codec_, &lib)) return MX_E_SUPPORT;
      _AUDIOENCInfo info{};
      if (lib.info(&info) != AUDIOCODEC_S_OK) return MX_E_PARAMETER;
      frame_size_ = info.in_frame_size;
      // For these two codecs the reported size is taken as bytes per channel, so a reported 2048
      // becomes 4096 for stereo.
      if (codec_ == kMpeg || codec_ == kAac) frame_size_ *= channels_;
      // A zero size would let Encode loop without using up input, and a size above the buffer
      // could never be collected.
      if (frame_size_ == 0 || frame_size_ > kBufferBytes) return MX_E_PARAMETER;
      _AUDIOENC_PARAM_ param{};
      param.sample_rate = rate_;
      param.num_channels = channels_;
      param.bitrate = bitrate_;
      if (codec_ == kAac) {
        param.bit_ctrl_level = 1;
        VU_LOG(MXLOG_INFO, "init MACEncoder samplerate is %u\n", rate_);
      }
      _MEM_TAB mem{};
      if (lib.mem(&param, &mem) != AUDIOCODEC_S_OK) return MX_E_MEMORY;
      // G.711 gets no memory block and its handle is not kept, so handle_ stays null and encode_
      // is called with that null.
      if (codec_ == kUlaw || codec_ == kAlaw) {
        void* none = nullptr;
        if (lib.create(&param, &mem, &none) != AUDIOCODEC_S_OK) return MX_E_MEMORY;
      } else {
        const size_t align = mem.alignment < sizeof(void*) ? sizeof(void*) : mem.alignment;
        if (mem.size == 0 || posix_memalign(&memory_, align, mem.size) != 0) {
          memory_ = nullptr;
          return MX_E_MEMORY;
        }
        mem.base = memory_;
        if (lib.create(&param, &mem, &handle_) != AUDIOCODEC_S_OK || handle_ == nullptr) {
          // Keeps Release from handing a half-made handle to the layer II release call.
          handle_ = nullptr;
          return MX_E_MEMORY;
        }
      }
      encode_ = lib.encode;
    }
    if (posix_memalign(reinterpret_cast<void**>(&input_), 64, kBufferBytes) != 0) input_ = nullptr;
    if (posix_memalign(reinterpret_cast<void**>(&output_), 64, kBufferBytes) != 0)
      output_ = nullptr;
    if (input_ == nullptr || output_ == nullptr) return MX_E_MEMORY;
    memset(input_, 0, kBufferBytes);
    memset(output_, 0, kBufferBytes);
    return MX_OK;
  }

  // Appends a block behind the waiting input. If it does not fit at the end, the waiting bytes are
  // first moved to the front. On overflow nothing is changed, so the input collected so far is
  // kept.
  int RecycleResidual(const unsigned char* data, uint32_t length) {
    if (data == nullptr || length == 0) return MX_E_PARAMETER;
    // The subtractions below are unsigned and would wrap to huge values if this order did not
    // hold.
    if (write_ < read_ || write_ > kBufferBytes) return MX_E_FAIL;
    const uint32_t waiting = write_ - read_;
    // With read_ 12000 and write_ 15000, only 1384 bytes are free at the end. A block of 2000
    // still fits because just 3000 are waiting: they move to offset 0 and write_ goes to 3000,
    // then to 5000.
    if (length > kBufferBytes - write_) {
      if (length > kBufferBytes - waiting) return MX_E_OVERFLOW;
      // The old and new ranges can overlap, which memmove allows and memcpy does not.
      memmove(input_, input_ + read_, waiting);
      read_ = 0;
      write_ = waiting;
    }
    memcpy(input_ + write_, data, length);
    write_ += length;
    return MX_OK;
  }

  // Codes whole frames one after another into output_. The caller has made sure of at least one,
  // and a partial frame at the end stays for the next call.
  int Encode(_AENCODE_OUTPUT_INFO_* out) {
    _AUDIOENC_PROCESS_PARAM_ proc{};
    proc.in_buf = input_ + read_;
    proc.out_buf = output_;
    uint32_t used = 0;
    int frames = 0;
    // With layer II frames of 1792 bytes, eight use 14336 and leave exactly 2048, so a ninth is
    // coded. Then 256 bytes are left and the loop stops at nine, before the frame limit.
    while (frames < kAEncodeMaxFrames && write_ - read_ >= frame_size_) {
      proc.out_frame_size = 0;
      if (codec_ == kUlaw || codec_ == kAlaw) {
        proc.g711_type = codec_ == kAlaw ? 1 : 0;
        // The library is told the number of samples, and 16-bit PCM has two bytes for each.
        proc.reserved[AUDIOENC_RESERVED_G711_SAMPLES] = static_cast<int32_t>(frame_size_ / 2);
      }
      if (codec_ == kG726) {
        // Only the first frame after Build asks for a reset; later frames depend on the adaptive
        // state of those before them.
        proc.g726enc_reset = static_cast<int32_t>(g726_reset_);
        g726_reset_ = 0;
      }
      // Fourteen frames need not fit the output buffer (layer II frames
      // reach 1792 bytes): the call stops while one more frame of any
      // codec (at most 2048 bytes) still fits, and the rest waits.
      if (kBufferBytes - used < kMaxFrameBytes) break;
      const int32_t r = encode_(handle_, &proc);
      if (r != AUDIOCODEC_S_OK) {
        // Frames coded before the failure stay listed in the output. The failing frame is not
        // taken from the input, since read_ moves only after success.
        out->nFrameCount = static_cast<uint32_t>(frames);
        return MX_E_INPUT;
      }
      out->pFrame[frames] = proc.out_buf;
      out->nFrameLen[frames] = proc.out_frame_size;
      ++frames;
      used += proc.out_frame_size;
      // Frames are packed back to back with no gap, so each one starts where the previous ended.
      proc.out_buf += proc.out_frame_size;
      proc.in_buf += frame_size_;
      // Moves in step with proc.in_buf, so the next RecycleResidual knows which bytes are still
      // waiting.
      read_ += frame_size_;
    }
    out->nFrameCount = static_cast<uint32_t>(frames);
    return MX_OK;
  }

  // Set until Build succeeds, which puts off all allocation to the first frame.
  uint32_t recreate_ = 1;
  uint32_t codec_ = 0;
  uint32_t channels_ = 0;
  uint32_t rate_ = 0;
  uint32_t bitrate_ = 0;
  uint32_t g726_reset_ = 1;
  uint32_t frame_size_ = 0;
  void* handle_ = nullptr;
  void* memory_ = nullptr;
  unsigned char* input_ = nullptr;
  unsigned char* output_ = nullptr;
  uint32_t read_ = 0, write_ = 0;
  int32_t (*encode_)(void*, _AUDIOENC_PROCESS_PARAM_*) = nullptr;
};

}  // namespace VudevU

using VudevU::CMediaAEncode;

extern "C" {

// Returns null for a missing or invalid description as well as for lack of memory, so the caller
// cannot tell these apart.
void* MediaAEncode_New(VudevU::_AENCODE_INITPARAM_* param) {
  auto* e = new (std::nothrow) CMediaAEncode;
  if (e != nullptr && e->Init(param) != VudevU::MX_OK) {
    delete e;
    return nullptr;
  }
  return e;
}

int MediaAEncode_Delete(void* encoder) {
  delete static_cast<CMediaAEncode*>(encoder);
  return 0;
}

int MediaAEncode_EncodeFrame(void* encoder, VudevU::_DECODEDDATA_INFO_* pcm,
                             VudevU::_AENCODE_OUTPUT_INFO_* output) {
  if (encoder == nullptr) return VudevU::MX_E_PARAMETER;
  return static_cast<CMediaAEncode*>(encoder)->EncodeFrame(pcm, output);
}

int MediaAEncode_GetVersion(void* any) {
  // No version is available: a non-null argument gets MX_E_SUPPORT.
  return any == nullptr ? VudevU::MX_E_PARAMETER : VudevU::MX_E_SUPPORT;
}

}  // extern "C"
