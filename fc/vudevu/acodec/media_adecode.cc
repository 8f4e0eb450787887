// The audio decode front over the audio codec libraries.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "audio_codec_api.h"
#include "g711_codec.h"
#include "g7221_codec.h"
#include "g726_codec.h"
#include "mpaudio_decoder.h"
#include "vek_aac.h"
#include "vudevu_adecode.h"
#include "vudevu_result.h"

namespace VudevU {
namespace {

constexpr uint32_t kBufferBytes = 16384;
// Cap on the PCM returned by one call, half the size of each buffer.
constexpr uint32_t kMaxOutput = 8192;
constexpr uint32_t kMaxPacket = 4096;

enum : uint32_t {
  kAdpcm = 0x1000,
  kMpeg = 0x2000,
  kAac = 0x2001,
  kAacLd = 0x2002,
  kOpus = 0x3002,
  kPcm = 0x7001,
  kUlaw = 0x7110,
  kAlaw = 0x7111,
  kG7221 = 0x7221,
  kG726 = 0x7262,
  kMpeg2 = 0x8001,
};

// First gate for a packet's codec. Passing it does not mean a decoder exists: ADPCM, AAC-LD and
// Opus are known here, but Build answers them with MX_E_SUPPORT.
bool KnownCodec(uint32_t c) {
  switch (c) {
    case kAdpcm:
    case kMpeg:
    case kAac:
    case kAacLd:
    case kOpus:
    case kPcm:
    case kUlaw:
    case kAlaw:
    case kG7221:
    case kG726:
    case kMpeg2:
      return true;
    default:
      return false;
  }
}

// Used when decoding itself fails, so that the record does not keep pointing at PCM from an
// earlier call. Errors found before decoding starts leave the record as the caller passed it.
void ClearOutput(_DECODEDDATA_INFO_* out) {
  out->nDataType = 0;
  out->pData = nullptr;
  out->nDataLen = 0;
  out->nWidth = 0;
  out->nHeight = 0;
}

// The libraries other than G.711 are set up through these shared signatures, which lets Build
// choose a pair of functions and then follow a single creation path.
typedef int32_t (*GetMemSizeFn)(const _AUDIODEC_PARAM_*, _MEM_TAB*);
typedef int32_t (*CreateFn)(const _AUDIODEC_PARAM_*, const _MEM_TAB*, void**);
typedef int32_t (*DecodeFn)(void*, _AUDIODEC_PROCESS_PARAM_*);

}  // namespace

// Keeps one decoder at a time, built on the first packet and rebuilt when the codec changes.
// Output records point into pcm_, so their data lasts only until the next decode call or until the
// object is deleted.
class CMediaADecode {
 public:
  ~CMediaADecode() { Release(); }

  // Decodes a whole packet, which may hold several frames: each pass gives the library the bytes
  // still left, takes PCM in work_ and appends it to pcm_. An error in a later pass discards the
  // frames already decoded from this packet.
  int DecodeFrame(_PACKET_INFO_* p, _DECODEDDATA_INFO_* out) {
    int r = Prepare(p, out);
    if (r != MX_OK) return r;
    if (p->pData == nullptr || p->nDataLen == 0 || p->nDataLen > kMaxPacket) return MX_E_PARAMETER;
    _AUDIODEC_PROCESS_PARAM_ proc{};
    uint32_t consumed = 0, fill = 0;
    while (consumed < p->nDataLen) {
      proc.in_buf = p->pData + consumed;
      proc.in_data_size = p->nDataLen - consumed;
      proc.out_buf = work_;
      proc.proc_data_size = 0;
      proc.out_data_size = 0;
      uint32_t produced = 0;
      // PCM needs no library call and is copied in one pass. The packet limit of 4096 bytes is
      // below the output cap, so it fits.
      if (codec_ == kPcm) {
        produced = proc.in_data_size;
        if (fill + produced > kMaxOutput) {
          ClearOutput(out);
          return MX_E_OVERFLOW;
        }
        memcpy(pcm_ + fill, proc.in_buf, produced);
        fill += produced;
        consumed += produced;
        continue;
      }
      r = CallLibrary(&proc);
      if (r != MX_OK) {
        ClearOutput(out);
        return r;
      }
      // For example, two passes of 4000 bytes bring fill to 8000, and a third of 4000 would make
      // 12000, over 8192, so the packet fails. Testing produced by itself first keeps a huge value
      // from wrapping the 32-bit sum.
      produced = proc.out_data_size;
      // The output is checked before it is appended, so a long packet can
      // never write past the buffer; a call that takes no input would loop.
      if (produced > kBufferBytes || fill + produced > kMaxOutput) {
        ClearOutput(out);
        return MX_E_OVERFLOW;
      }
      // A count larger than the input offered would move consumed past the end of the packet.
      if (proc.proc_data_size == 0 || proc.proc_data_size > proc.in_data_size) {
        ClearOutput(out);
        return MX_E_INPUT;
      }
      memcpy(pcm_ + fill, work_, produced);
      fill += produced;
      consumed += proc.proc_data_size;
    }
    Fill(p, proc, fill, out);
    return MX_OK;
  }

  // Makes a single library call and reports through consumed how many input bytes it took, so the
  // caller can step through a stream itself. The count is optional, and the packet limit of
  // DecodeFrame does not apply here.
  int DecodeFrameRaw(_PACKET_INFO_* p, _DECODEDDATA_INFO_* out, uint32_t* consumed) {
    int r = Prepare(p, out);
    if (r != MX_OK) return r;
    if (p->pData == nullptr || p->nDataLen == 0) return MX_E_PARAMETER;
    // PCM, u-law and A-law are refused here although DecodeFrame takes them. Prepare has already
    // set up their state by this point, so a following DecodeFrame can use it.
    if (codec_ != kMpeg && codec_ != kMpeg2 && codec_ != kAac && codec_ != kG7221 &&
        codec_ != kG726)
      return MX_E_SUPPORT;
    _AUDIODEC_PROCESS_PARAM_ proc{};
    proc.in_buf = p->pData;
    proc.in_data_size = p->nDataLen;
    proc.out_buf = work_;
    r = CallLibrary(&proc);
    if (r != MX_OK) {
      ClearOutput(out);
      return r;
    }
    if (proc.out_data_size > kMaxOutput) {
      ClearOutput(out);
      return MX_E_OVERFLOW;
    }
    memcpy(pcm_, work_, proc.out_data_size);
    if (consumed != nullptr) *consumed = proc.proc_data_size;
    Fill(p, proc, proc.out_data_size, out);
    return MX_OK;
  }

 private:
  // Runs before each decode. An unknown codec is refused before any member changes, so the current
  // decoder survives it. When Build fails, recreate_ stays set and the next packet tries again,
  // even with the same codec.
  int Prepare(_PACKET_INFO_* p, _DECODEDDATA_INFO_* out) {
    if (p == nullptr || out == nullptr) return MX_E_PARAMETER;
    if (!KnownCodec(p->nCodec)) return MX_E_SUPPORT;
    if (p->nCodec != codec_) recreate_ = 1;
    codec_ = p->nCodec;
    sample_rate_ = p->stAudio.nSampleRate;
    channels_ = p->stAudio.nChannels;
    bitrate_ = p->stAudio.nBitRate;
    if (!recreate_) return MX_OK;
    const int r = Build();
    if (r == MX_OK) recreate_ = 0;
    return r;
  }

  // Also clears the pointers, so a second call is harmless: free accepts null. The G.726 reset
  // flag is raised again because the next decoder starts without history.
  void Release() {
    free(memory_);
    free(pcm_);
    free(work_);
    memory_ = nullptr;
    pcm_ = work_ = nullptr;
    handle_ = nullptr;
    g726_reset_ = 1;
  }

  // Releases the old decoder first, so after a failure neither the old nor the new one can be
  // used. Whatever was allocated before the failure is freed by the next Build or by the
  // destructor.
  int Build() {
    Release();
    _AUDIODEC_PARAM_ param{};
    GetMemSizeFn get = nullptr;
    CreateFn create = nullptr;
    switch (codec_) {
      case kMpeg:
      case kMpeg2:
        get = VEK_MPAUDDEC_GetMemSize;
        create = VEK_MPAUDDEC_Create;
        break;
      case kAac:
        get = VEK_AACDEC_GetMemSize;
        create = VEK_AACDEC_Create;
        break;
      case kUlaw:
      case kAlaw: {
        param.param[0] = 64000;
        _MEM_TAB mem{};
        // G.711 is created here without a memory block, so get stays null and the shared path
        // below is skipped.
        if (VEK_G711DEC_GetMemSize(&param, &mem) != AUDIOCODEC_S_OK ||
            VEK_G711DEC_Create(&param, &mem, &handle_) != AUDIOCODEC_S_OK)
          return MX_E_MEMORY;
        break;
      }
      case kG7221:
        param.param[0] = 16000;
        get = VEK_G722DEC_GetMemSize;
        create = VEK_G722DEC_Create;
        break;
      case kG726:
        // A packet that gives no bit rate is decoded as 16000 bit/s.
        param.param[0] = bitrate_ != 0 ? bitrate_ : 16000;
        get = VEK_G726DEC_GetMemSize;
        create = VEK_G726DEC_Create;
        break;
      case kPcm:
        break;
      default:
        return MX_E_SUPPORT;
    }
    if (get != nullptr) {
      _MEM_TAB mem{};
      if (get(&param, &mem) != AUDIOCODEC_S_OK) return MX_E_MEMORY;
      // posix_memalign needs an alignment of at least the pointer size. On a 64-bit system a
      // requested 4 becomes 8, while 64 is kept.
      const size_t align = mem.alignment < sizeof(void*) ? sizeof(void*) : mem.alignment;
      if (mem.size == 0 || posix_memalign(&memory_, align, mem.size) != 0) {
        // The pointer is not dependable after a failed posix_memalign, and Release would pass it
        // to free.
        memory_ = nullptr;
        return MX_E_MEMORY;
      }
      mem.base = memory_;
      handle_ = nullptr;
      if (create(&param, &mem, &handle_) != AUDIOCODEC_S_OK || handle_ == nullptr)
        return MX_E_MEMORY;
    }
    if (posix_memalign(reinterpret_cast<void**>(&pcm_), 64, kBufferBytes) != 0) pcm_ = nullptr;
    if (posix_memalign(reinterpret_cast<void**>(&work_), 64, kBufferBytes) != 0) work_ = nullptr;
    if (pcm_ == nullptr || work_ == nullptr) return MX_E_MEMORY;
    memset(pcm_, 0, kBufferBytes);
    memset(work_, 0, kBufferBytes);
    return MX_OK;
  }

  int CallLibrary(_AUDIODEC_PROCESS_PARAM_* proc) {
    int32_t r;
    switch (codec_) {
      case kMpeg:
      case kMpeg2:
        r = VEK_MPAUDDEC_Decode(handle_, proc);
        break;
      case kAac:
        r = VEK_AACDEC_Decode(handle_, proc);
        break;
      case kUlaw:
      case kAlaw:
        proc->g711_type = codec_ == kUlaw ? 0 : 1;
        r = VEK_G711DEC_Decode(handle_, proc);
        break;
      case kG7221:
        r = VEK_G722DEC_Decode(handle_, proc);
        break;
      case kG726:
        // The reset flag goes with the first call after Build and is then dropped, so the adaptive
        // state carries over from one packet to the next.
        proc->g726dec_reset = g726_reset_;
        r = VEK_G726DEC_Decode(handle_, proc);
        g726_reset_ = 0;
        break;
      default:
        return MX_E_SUPPORT;
    }
    // The caller sees one error for all library failures; the library's own code is not passed on.
    return r == AUDIOCODEC_S_OK ? MX_OK : MX_E_INPUT;
  }

  // Describes the PCM in pcm_, using the picture fields for audio: nWidth carries the channel
  // count and nHeight the sample rate. For AAC the decoder's own values take precedence and the
  // packet's fill in for zeros.
  void Fill(const _PACKET_INFO_* p, const _AUDIODEC_PROCESS_PARAM_& proc, uint32_t length,
            _DECODEDDATA_INFO_* out) {
    out->nDataType = 101;
    out->pData = pcm_;
    out->nDataLen = length;
    uint32_t ch = 0, rate = 0;
    switch (codec_) {
      case kAac:
        ch = proc.channels != 0 ? proc.channels : p->stAudio.nChannels;
        rate = proc.sample_rate != 0 ? proc.sample_rate : p->stAudio.nSampleRate;
        break;
      case kMpeg:
      case kMpeg2: {
        // The format is read from the header at the start of the packet. If that fails or gives a
        // zero, the values from the last library call are used.
        MPAUDDEC_STREAM_INFO info{};
        if (MPAUDDEC_GetParam(&info, p->pData, p->nDataLen) == 1 && info.sample_rate != 0 &&
            info.channels != 0) {
          ch = info.channels;
          rate = info.sample_rate;
        } else {
          ch = proc.channels;
          rate = proc.sample_rate;
        }
        break;
      }
      case kUlaw:
      case kAlaw:
      case kG726:
        ch = 1;
        // A G.711 or G.726 packet with no sample rate is reported as 8000 Hz mono.
        rate = p->stAudio.nSampleRate != 0 ? p->stAudio.nSampleRate : 8000;
        break;
      case kG7221:
        ch = 1;
        rate = 16000;
        break;
      default:
        ch = p->stAudio.nChannels;
        rate = p->stAudio.nSampleRate;
        break;
    }
    out->nWidth = ch;
    out->nHeight = rate;
  }

  // Stays 1 until a Build succeeds, so no library is called with a half-made decoder.
  uint32_t recreate_ = 1;
  uint32_t codec_ = 0;
  uint32_t bitrate_ = 0, channels_ = 0, sample_rate_ = 0;
  int32_t g726_reset_ = 1;
  void* handle_ = nullptr;
  void* memory_ = nullptr;
  uint8_t* pcm_ = nullptr;
  uint8_t* work_ = nullptr;
};

}  // namespace VudevU

using VudevU::CMediaADecode;

extern "C" {

// Returns null when memory runs out. No codec is chosen yet; the first packet does that.
void* MediaADecode_New() { return new (std::nothrow) CMediaADecode; }

int MediaADecode_Delete(void* decoder) {
  delete static_cast<CMediaADecode*>(decoder);
  return 0;
}

int MediaADecode_DecodeFrame(void* decoder, VudevU::_PACKET_INFO_* packet,
                             VudevU::_DECODEDDATA_INFO_* output) {
  if (decoder == nullptr) return VudevU::MX_E_PARAMETER;
  return static_cast<CMediaADecode*>(decoder)->DecodeFrame(packet, output);
}

int MediaADecode_DecodeFrameRaw(void* decoder, VudevU::_PACKET_INFO_* packet,
                                VudevU::_DECODEDDATA_INFO_* output, uint32_t* consumed) {
  if (decoder == nullptr) return VudevU::MX_E_PARAMETER;
  return static_cast<CMediaADecode*>(decoder)->DecodeFrameRaw(packet, output, consumed);
}

int MediaADecode_GetVersion(void* any) {
  // No version is available: a non-null argument gets MX_E_SUPPORT.
  return any == nullptr ? VudevU::MX_E_PARAMETER : VudevU::MX_E_SUPPORT;
}

}  // extern "C"
