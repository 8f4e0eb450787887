/*
 * Puts the G.722.1 frame coder behind a C interface that works in memory supplied by the caller.
 * The caller asks for the block size, provides the block, and Create builds the instance in it;
 * the handle is that block's address, so the block must outlive the handle. Encode takes each
 * frame from samples through the transform to packed words, and Decode runs the opposite way. Both
 * keep transform history and work buffers in the instance, so frames must be passed in stream
 * order and one handle must not serve two calls at once.
 */
#include "g7221_codec.h"

#include <cstring>
#include <new>

#include "audio_codec_util.h"
#include "g7221_decoder.h"
#include "g7221_encoder.h"
#include "g7221_mlt.h"

namespace {

using namespace qv::acodec::g7221;
using qv::acodec::IsAligned;
using qv::acodec::LoadSample;
using qv::acodec::StoreSample;

// Words in a 20 ms frame at the highest rate: 32000 / 800 = 40, which is 640 bits.
constexpr int kMaxWords = 32000 / 800;

// Only history has to last from one frame to the next; samples and words are refilled for each
// frame.
struct EncoderInstance {
  uint32_t bitrate;
  int16_t history[kFrameSize];
  int16_t samples[kFrameSize];
  uint16_t words[kMaxWords];
  EncoderFrame frame;
};
// Callers allocate by the public constant, so growing the instance beyond it must fail the build.
static_assert(sizeof(EncoderInstance) <= G7221_ENC_MEM_SIZE);

struct DecoderInstance {
  uint32_t bitrate;
  uint32_t call_bytes;
  uint32_t one_frame;  // the 20 ms switch
  DecoderHistory history;
  uint16_t words[kMaxWords];
  int32_t coefs[kFrameSize];
  int16_t samples[kFrameSize];
};
static_assert(sizeof(DecoderInstance) <= G7221_DEC_MEM_SIZE);

bool ValidRate(uint32_t bitrate) {
  // Each of these rates fills whole words: 320, 480 or 640 bits a frame, so 20, 30 or 40 words.
  return bitrate == 16000 || bitrate == 24000 || bitrate == 32000;
}

// Bytes of one 20 ms frame.
uint32_t FrameBytes(uint32_t bitrate) { return bitrate / 400; }

int32_t FillMemTab(_MEM_TAB* mem_tab, uint32_t size) {
  if (mem_tab == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  // Only the size and alignment are answers; the caller sets base to its own block before Create.
  mem_tab->base = nullptr;
  mem_tab->size = size;
  mem_tab->alignment = G7221_MEM_ALIGNMENT;
  return AUDIOCODEC_S_OK;
}

// The instance is built in the block, so the block must hold it and be
// aligned for it.
template <class Instance>
bool Holds(const _MEM_TAB& mem) {
  // Tests the type's own size and alignment, not the 128-byte alignment that FillMemTab reports.
  return mem.size >= sizeof(Instance) && IsAligned(mem.base, alignof(Instance));
}

}  // namespace

extern "C" {

int32_t VEK_G722ENC_GetInfoParam(_AUDIOENCInfo* info) {
  if (info == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  info->in_frame_size = 2 * 2 * kFrameSize;
  return AUDIOCODEC_S_OK;
}

int32_t VEK_G722ENC_GetMemSize(const _AUDIOENC_PARAM_*, _MEM_TAB* mem_tab) {
  return FillMemTab(mem_tab, G7221_ENC_MEM_SIZE);
}

int32_t VEK_G722DEC_GetMemSize(const _AUDIODEC_PARAM_*, _MEM_TAB* mem_tab) {
  return FillMemTab(mem_tab, G7221_DEC_MEM_SIZE);
}

int32_t VEK_G722ENC_Create(const _AUDIOENC_PARAM_* param, const _MEM_TAB* mem_tab, void** handle) {
  if (param == nullptr || mem_tab == nullptr || mem_tab->base == nullptr || handle == nullptr) {
    return AUDIOCODEC_E_NULL_POINTER;
  }
  // The order of the checks decides which error is returned when several fields are wrong.
  if (!ValidRate(param->bitrate)) return AUDIOCODEC_E_BITRATE;
  if (param->num_channels != 1) return AUDIOCODEC_E_CHANNELS;
  if (param->sample_rate != 16000) return AUDIOCODEC_E_SAMPLE_RATE;
  if (!Holds<EncoderInstance>(*mem_tab)) return AUDIOCODEC_E_MEM_TAB;
  // The empty braces zero the whole instance, so the first frame starts from a silent history. The
  // memory stays the caller's.
  auto* inst = new (mem_tab->base) EncoderInstance{};
  inst->bitrate = param->bitrate;
  *handle = inst;
  return AUDIOCODEC_S_OK;
}

int32_t VEK_G722ENC_Encode(void* handle, _AUDIOENC_PROCESS_PARAM_* proc) {
  if (handle == nullptr || proc == nullptr || proc->in_buf == nullptr || proc->out_buf == nullptr) {
    return AUDIOCODEC_E_NULL_POINTER;
  }
  auto* inst = static_cast<EncoderInstance*>(handle);
  // Read on every call, so an encoder may change frame count between calls, while the decoder's is
  // fixed at Create.
  const int frames = proc->reserved[AUDIOENC_RESERVED_G7221_20MS] == 1 ? 1 : 2;
  const int bits = static_cast<int>(inst->bitrate / 50);
  const int words = bits / 16;
  uint8_t* out = proc->out_buf;
  for (int f = 0; f < frames; ++f) {
    for (int i = 0; i < kFrameSize; ++i) {
      inst->samples[i] = LoadSample(proc->in_buf, f * kFrameSize + i);
    }
    const int mag_shift =
        samples_to_rmlt_coefs(inst->samples, inst->history, inst->frame.mlt_coefs);
    encoder(bits, mag_shift, &inst->frame, inst->words);
    for (int w = 0; w < words; ++w) {
      *out++ = static_cast<uint8_t>(inst->words[w] & 0xFF);
      *out++ = static_cast<uint8_t>(inst->words[w] >> 8);
    }
  }
  // At 32000 bit/s, two frames give 2 * 40 * 2 = 160 bytes.
  proc->out_frame_size = static_cast<uint32_t>(frames * words * 2);
  return AUDIOCODEC_S_OK;
}

int32_t VEK_G722DEC_Create(const _AUDIODEC_PARAM_* param, const _MEM_TAB* mem_tab, void** handle) {
  if (param == nullptr || mem_tab == nullptr || handle == nullptr) {
    return AUDIOCODEC_E_NULL_POINTER;
  }
  // Size comes before the bit rate and the base pointer, so a short block reports
  // AUDIOCODEC_E_MEM_TAB even when its base is null.
  if (mem_tab->size < G7221_DEC_MEM_SIZE) return AUDIOCODEC_E_MEM_TAB;
  const uint32_t bitrate = param->param[0];
  if (!ValidRate(bitrate)) return AUDIOCODEC_E_BITRATE;
  if (mem_tab->base == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  // The size is already known to suffice here, so this can fail only on alignment.
  if (!Holds<DecoderInstance>(*mem_tab)) return AUDIOCODEC_E_MEM_TAB;
  auto* inst = new (mem_tab->base) DecoderInstance{};
  inst->bitrate = bitrate;
  inst->one_frame = param->param[2] == 1;
  // At 24000 bit/s a frame is 60 bytes, so a call takes 120, or 60 with the 20 ms switch.
  inst->call_bytes = FrameBytes(bitrate) * (inst->one_frame ? 1 : 2);
  for (auto& seed : inst->history.rand.seed) seed = 1;
  *handle = inst;
  return AUDIOCODEC_S_OK;
}

int32_t VEK_G722DEC_Decode(void* handle, _AUDIODEC_PROCESS_PARAM_* proc) {
  if (handle == nullptr || proc == nullptr || proc->in_buf == nullptr || proc->out_buf == nullptr) {
    return AUDIOCODEC_E_NULL_POINTER;
  }
  auto* inst = static_cast<DecoderInstance*>(handle);
  // Returns before the history is touched, so the caller can repeat the call once it has more
  // data.
  if (proc->in_data_size < inst->call_bytes) return AUDIOCODEC_S_NEED_MORE_DATA;
  const int frames = inst->one_frame ? 1 : 2;
  const int bits = static_cast<int>(inst->bitrate / 50);
  const int words = bits / 16;
  const uint8_t* in = proc->in_buf;
  for (int f = 0; f < frames; ++f) {
    for (int w = 0; w < words; ++w, in += 2) {
      inst->words[w] = static_cast<uint16_t>(in[0] | (in[1] << 8));
    }
    // Set by decoder and handed on with the coefficients, which the synthesis needs to scale them.
    int shift = 0;
    decoder(inst->words, bits, &inst->history, inst->coefs, &shift);
    rmlt_coefs_to_samples(inst->coefs, shift, inst->history.synthesis, inst->samples);
    for (int i = 0; i < kFrameSize; ++i) {
      // out_buf must have room for 1280 bytes, or 640 with the 20 ms switch.
      StoreSample(proc->out_buf, f * kFrameSize + i, inst->samples[i]);
    }
  }
  proc->out_data_size = static_cast<uint32_t>(frames * kFrameSize * 2);
  // Input beyond call_bytes is left unread; the caller advances by this amount.
  proc->proc_data_size = inst->call_bytes;
  return AUDIOCODEC_S_OK;
}

uint32_t G722CODEC_GetVersion(void) { return AUDIOCODEC_VERSION_WORD(8, 2, 1, 2014, 3, 3); }

}  // extern "C"
