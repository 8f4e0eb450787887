// The memory-table API around the low-delay encoder and decoder cores.
#include "aacld_codec.h"

#include <cstring>
#include <new>

#include "audio_codec_util.h"
#include "ld_decoder.h"
#include "ld_encoder.h"

namespace {

using qv::aacld::LdDecoder;
using qv::aacld::LdEncoder;

// What the encoder tells about its frames once opened.
struct EncoderInfo {
  uint32_t frame_samples;  // per channel
  uint32_t input_bytes;    // of one encode call
  uint32_t max_output_bytes;
};

// Lives at the start of the caller's block, and its address is the handle. The two buffer pointers
// refer to the caller's memory and are set anew by each Encode call.
struct EncoderInstance {
  LdEncoder core;
  EncoderInfo info;
  // The buffers of the current encode call.
  const uint8_t* in_buf;
  uint8_t* out_buf;
};
// Callers allocate by these published sizes, so state added to either core must still fit in them
// or the build stops here.
static_assert(sizeof(EncoderInstance) <= AACLDENC_MEM_SIZE);
static_assert(sizeof(LdDecoder) <= AACLDDEC_MEM_SIZE);

constexpr uint32_t kMinRate = 8000, kMaxRate = 48000;
constexpr uint32_t kMinBitrate = 16000, kMaxBitrate = 256000;
constexpr uint32_t kMinPacket = 20;

// Run by both GetMemSize and Create, so parameters changed between the two calls are checked
// again. The limits are inclusive; with several bad fields the error names the first in the order
// channels, rate, bitrate.
int32_t CheckEncoderParams(const _AUDIOENC_PARAM_* p) {
  if (p->num_channels != 1 && p->num_channels != 2) return AUDIOCODEC_E_CHANNELS;
  if (p->sample_rate < kMinRate || p->sample_rate > kMaxRate) return AUDIOCODEC_E_SAMPLE_RATE;
  if (p->bitrate < kMinBitrate || p->bitrate > kMaxBitrate) return AUDIOCODEC_E_BITRATE;
  return AUDIOCODEC_S_OK;
}

}  // namespace

extern "C" int32_t VEK_AACLDENC_GetInfoParam(_AUDIOENCInfo* info) {
  if (info == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  info->in_frame_size = 960;
  return AUDIOCODEC_S_OK;
}

extern "C" int32_t VEK_AACLDENC_GetMemSize(const _AUDIOENC_PARAM_* param, _MEM_TAB* mem_tab) {
  if (param == nullptr || mem_tab == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  const int32_t r = CheckEncoderParams(param);
  if (r != AUDIOCODEC_S_OK) return r;
  mem_tab->size = AACLDENC_MEM_SIZE;
  mem_tab->alignment = AACLD_MEM_ALIGNMENT;
  return AUDIOCODEC_S_OK;
}

extern "C" int32_t VEK_AACLDENC_Create(_AUDIOENC_PARAM_* param, const _MEM_TAB* mem_tab,
                                       void** handle) {
  if (param == nullptr || mem_tab == nullptr || handle == nullptr || mem_tab->base == nullptr) {
    return AUDIOCODEC_E_NULL_POINTER;
  }
  const int32_t r = CheckEncoderParams(param);
  if (r != AUDIOCODEC_S_OK) return r;
  if (mem_tab->size != AACLDENC_MEM_SIZE ||
      !qv::acodec::IsAligned(mem_tab->base, mem_tab->alignment)) {
    return AUDIOCODEC_E_MEM_TAB;
  }
  *handle = mem_tab->base;
  // Clears the whole block, including the part past the instance. The object is then built in
  // place, so the block must stay put and alive for as long as the handle is used.
  std::memset(mem_tab->base, 0, AACLDENC_MEM_SIZE);
  auto* inst = new (mem_tab->base) EncoderInstance{};

  qv::aacld::LdEncoderSettings s;
  s.sample_rate = static_cast<int>(param->sample_rate);
  s.channels = static_cast<int>(param->num_channels);
  s.bitrate = static_cast<int>(param->bitrate);
  // Any value but 1024 selects 480, including the 960 that an earlier Create wrote back, so
  // reusing the same parameters gives the same frame length.
  s.frame_length = param->reserved[0] == AACLDENC_SELECT_512 ? 512 : 480;
  const int32_t init = qv::aacld::InitEncoder(&inst->core, s);
  if (init != qv::aac::kOk) return init;
  if (s.frame_length == 480) param->reserved[0] = AACLDENC_CHOSE_480;
  inst->info.frame_samples = static_cast<uint32_t>(s.frame_length);
  // Two bytes per 16-bit sample: 480 mono gives 960, 512 stereo gives 2048.
  inst->info.input_bytes = static_cast<uint32_t>(s.frame_length * s.channels * 2);
  inst->info.max_output_bytes = AACLDENC_MAX_OUTPUT_BYTES;
  return AUDIOCODEC_S_OK;
}

extern "C" int32_t VEK_AACLDENC_Encode(void* handle, _AUDIOENC_PROCESS_PARAM_* proc) {
  if (handle == nullptr || proc == nullptr || proc->in_buf == nullptr || proc->out_buf == nullptr) {
    return AUDIOCODEC_E_NULL_POINTER;
  }
  auto* inst = static_cast<EncoderInstance*>(handle);
  inst->in_buf = proc->in_buf;
  inst->out_buf = proc->out_buf;
  size_t bytes = 0;
  // No output capacity is passed down, so out_buf needs its full room on every call.
  // out_frame_size is written only on success.
  const int32_t r = qv::aacld::EncodeFrame(&inst->core, inst->in_buf, inst->out_buf, &bytes);
  if (r != qv::aac::kOk) return r;
  proc->out_frame_size = static_cast<uint32_t>(bytes);
  return AUDIOCODEC_S_OK;
}

// Only the param pointer is checked: channels, rate and frame length come from the stream itself.
extern "C" int32_t VEK_AACLDDEC_GetMemSize(const _AUDIODEC_PARAM_* param, _MEM_TAB* mem_tab) {
  if (param == nullptr || mem_tab == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  mem_tab->size = AACLDDEC_MEM_SIZE;
  mem_tab->alignment = AACLD_MEM_ALIGNMENT;
  return AUDIOCODEC_S_OK;
}

extern "C" int32_t VEK_AACLDDEC_Create(const _AUDIODEC_PARAM_* param, const _MEM_TAB* mem_tab,
                                       void** handle) {
  if (param == nullptr || mem_tab == nullptr || handle == nullptr || mem_tab->base == nullptr) {
    return AUDIOCODEC_E_NULL_POINTER;
  }
  if (mem_tab->size != AACLDDEC_MEM_SIZE ||
      !qv::acodec::IsAligned(mem_tab->base, mem_tab->alignment)) {
    return AUDIOCODEC_E_MEM_TAB;
  }
  *handle = mem_tab->base;
  std::memset(mem_tab->base, 0, AACLDDEC_MEM_SIZE);
  // All-zero state means no configuration and no pending sub-frame. A packet that relies on an
  // earlier configuration is therefore refused with kErrNoConfig until a StreamMuxConfig has been
  // read.
  qv::aacld::InitDecoder(new (mem_tab->base) LdDecoder);
  return AUDIOCODEC_S_OK;
}

extern "C" int32_t VEK_AACLDDEC_Decode(void* handle, _AUDIODEC_PROCESS_PARAM_* proc) {
  if (handle == nullptr || proc == nullptr || proc->in_buf == nullptr || proc->out_buf == nullptr) {
    return AUDIOCODEC_E_NULL_POINTER;
  }
  auto* d = static_cast<LdDecoder*>(handle);
  // With nothing pending, DecodeSubFrame copies in_data_size bytes into the decoder's packet store
  // without a check of its own, so the upper limit must be enforced here. With sub-frames pending
  // it reads that stored copy instead.
  if (d->pending == 0 &&
      (proc->in_data_size < kMinPacket || proc->in_data_size > qv::aacld::kMaxPacketBytes)) {
    return AUDIOCODEC_E_LENGTH;
  }
  qv::aacld::SubFrameResult result{};
  const int32_t r =
      qv::aacld::DecodeSubFrame(d, proc->in_buf, proc->in_data_size, proc->out_buf, &result);
  if (r != qv::aac::kOk) return r;
  proc->proc_data_size = result.consumed_bytes;
  // samples counts one channel, so a 480-sample stereo frame gives 480 * 2 * 2 = 1920 bytes.
  proc->out_data_size = result.samples * static_cast<uint32_t>(result.channels) * 2;
  return AUDIOCODEC_S_OK;
}

extern "C" uint32_t VEK_CODECAACLD_GetVersion(void) {
  return AUDIOCODEC_VERSION_WORD(1, 2, 0, 2017, 8, 15);
}
