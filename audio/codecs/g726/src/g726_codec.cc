/*
 * Wraps the G.726 ADPCM core in C entry points that check the caller's arguments, convert between
 * 16-bit PCM and mu-law, and keep an instance in memory the caller provides. The order is
 * GetMemSize, then a block set as base, then Create, then one Encode or Decode per frame. Encoding
 * compresses the samples into the instance's mu-law buffer and has the core pack code words from
 * it; decoding fills the same buffer from the code words and expands it. The predictor state
 * carries over between frames, so frames must be passed in stream order.
 */
#include "g726_codec.h"

#include <cstring>
#include <new>

#include "audio_codec_util.h"
#include "g711_law.h"
#include "g726_core.h"

namespace {

using qv::acodec::IsAligned;
using qv::acodec::LoadSample;
using qv::acodec::StoreSample;
using qv::acodec::g726::BitsForRate;
using qv::acodec::g726::FrameBytes;
using qv::acodec::g726::G726Call;
using qv::acodec::g726::G726State;
namespace law = qv::acodec::g711;

constexpr int32_t kDefaultSamples = 320;

// The instance, in the caller's block: the frame's mu-law samples first.
struct Instance {
  // One byte per sample, which is why frames stop at 4096 samples; a longer one would run into the
  // fields below.
  uint8_t ulaw[G726_MAX_FRAME_SAMPLES];
  // Stays 0 in an encoder, which takes the size from call.frame_bytes after each frame.
  int32_t frame_bytes;  // decoder: bytes of one frame
  // Keeps the bits per code word from Create on; the buffer pointers are set anew for each frame.
  G726Call call;
  G726State state;
};
// Callers reserve G726_MEM_SIZE bytes, so growth of the core's types beyond that has to stop the
// build.
static_assert(sizeof(Instance) <= G726_MEM_SIZE);
static_assert(alignof(Instance) <= G726_MEM_ALIGNMENT);

// The size must match exactly, so a larger block is refused too.
bool BlockFits(const _MEM_TAB& mem) {
  return mem.size == G726_MEM_SIZE && IsAligned(mem.base, mem.alignment);
}

// Leaves base null for the caller to fill in; Create refuses a null base.
int32_t FillMemTab(_MEM_TAB* mem_tab) {
  mem_tab->base = nullptr;
  mem_tab->size = G726_MEM_SIZE;
  mem_tab->alignment = G726_MEM_ALIGNMENT;
  return AUDIOCODEC_S_OK;
}

// A zero-filled block holding a fresh instance. The state stays zero until a
// frame asks for the reset.
Instance* Build(const _MEM_TAB& mem, int32_t bits) {
  // Clears the bytes behind the instance too, and has to come before the construction and the bit
  // count, which it would otherwise wipe.
  std::memset(mem.base, 0, G726_MEM_SIZE);
  auto* inst = new (mem.base) Instance{};
  inst->call.bits = bits;
  return inst;
}

}  // namespace

extern "C" {

int32_t VEK_G726ENC_GetInfoParam(_AUDIOENCInfo* info) {
  if (info == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  // In bytes: 320 samples of 2 bytes make 640.
  info->in_frame_size = kDefaultSamples * 2;
  return AUDIOCODEC_S_OK;
}

int32_t VEK_G726ENC_GetMemSize(const _AUDIOENC_PARAM_* param, _MEM_TAB* mem_tab) {
  if (param == nullptr || mem_tab == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  if (param->num_channels != 1) return AUDIOCODEC_E_CHANNELS;
  if (param->sample_rate != 8000) return AUDIOCODEC_E_SAMPLE_RATE;
  if (BitsForRate(param->bitrate) == 0) return AUDIOCODEC_E_BITRATE;
  return FillMemTab(mem_tab);
}

// Does not look at the frame length in param[1]; one above 4096 passes here and is refused by
// Create.
int32_t VEK_G726DEC_GetMemSize(const _AUDIODEC_PARAM_* param, _MEM_TAB* mem_tab) {
  if (param == nullptr || mem_tab == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  if (BitsForRate(param->param[0]) == 0) return AUDIOCODEC_E_BITRATE;
  return FillMemTab(mem_tab);
}

int32_t VEK_G726ENC_Create(const _AUDIOENC_PARAM_* param, const _MEM_TAB* mem_tab, void** handle) {
  if (param == nullptr || mem_tab == nullptr || handle == nullptr || mem_tab->base == nullptr) {
    return AUDIOCODEC_E_NULL_POINTER;
  }
  if (param->num_channels != 1) return AUDIOCODEC_E_CHANNELS;
  if (param->sample_rate != 8000) return AUDIOCODEC_E_SAMPLE_RATE;
  // Comes before the bit rate check, so a call with both wrong reports the block.
  if (!BlockFits(*mem_tab)) return AUDIOCODEC_E_MEM_TAB;
  const int32_t bits = BitsForRate(param->bitrate);
  if (bits == 0) return AUDIOCODEC_E_BITRATE;
  *handle = Build(*mem_tab, bits);
  return AUDIOCODEC_S_OK;
}

int32_t VEK_G726DEC_Create(const _AUDIODEC_PARAM_* param, const _MEM_TAB* mem_tab, void** handle) {
  if (param == nullptr || mem_tab == nullptr || handle == nullptr || mem_tab->base == nullptr) {
    return AUDIOCODEC_E_NULL_POINTER;
  }
  if (!BlockFits(*mem_tab)) return AUDIOCODEC_E_MEM_TAB;
  const int32_t bits = BitsForRate(param->param[0]);
  if (bits == 0) return AUDIOCODEC_E_BITRATE;
  // Checked before anything is written, so a refused Create leaves the
  // block and the handle as they were.
  const uint32_t samples = param->param[1] > 0 ? param->param[1] : kDefaultSamples;
  if (samples > G726_MAX_FRAME_SAMPLES) return AUDIOCODEC_E_LENGTH;
  Instance* inst = Build(*mem_tab, bits);
  // Fixed for the life of the instance, while the encoder may change its count per frame; a stream
  // for this decoder needs frames of this one length.
  inst->call.samples = static_cast<int32_t>(samples);
  // At 32 kbit/s, 320 samples of 4 bits take 160 bytes.
  inst->frame_bytes = FrameBytes(inst->call.samples, bits);
  *handle = inst;
  return AUDIOCODEC_S_OK;
}

int32_t VEK_G726ENC_Encode(void* handle, _AUDIOENC_PROCESS_PARAM_* proc) {
  if (handle == nullptr || proc == nullptr || proc->in_buf == nullptr || proc->out_buf == nullptr) {
    return AUDIOCODEC_E_NULL_POINTER;
  }
  const int32_t requested = proc->reserved[AUDIOENC_RESERVED_G726_SAMPLES];
  if (requested > G726_MAX_FRAME_SAMPLES) return AUDIOCODEC_E_LENGTH;
  const int32_t n = requested >= 1 ? requested : kDefaultSamples;
  auto* inst = static_cast<Instance*>(handle);
  // All input is read before any code word is written, so in_buf and out_buf may be the same
  // memory.
  for (int32_t i = 0; i < n; ++i) inst->ulaw[i] = law::LinearToUlaw(LoadSample(proc->in_buf, i));
  G726Call& call = inst->call;
  call.codes = proc->out_buf;
  call.ulaw = inst->ulaw;
  call.samples = n;
  // The state after Create is all zero, not the reset state, which has for example yu = 544. A
  // stream should therefore set the flag on its first frame. The core clears it once done, and it
  // is set again from proc here each time.
  call.reset = proc->g726enc_reset != 0;
  const int32_t result = G726_Encode(&call, &inst->state);
  if (result != AUDIOCODEC_S_OK) return result;
  proc->out_frame_size = static_cast<uint32_t>(call.frame_bytes);
  return AUDIOCODEC_S_OK;
}

int32_t VEK_G726DEC_Decode(void* handle, _AUDIODEC_PROCESS_PARAM_* proc) {
  if (handle == nullptr || proc == nullptr || proc->in_buf == nullptr || proc->out_buf == nullptr) {
    return AUDIOCODEC_E_NULL_POINTER;
  }
  auto* inst = static_cast<Instance*>(handle);
  // Returns before the state is touched, so the caller can repeat the call once more bytes have
  // arrived.
  if (proc->in_data_size < static_cast<uint32_t>(inst->frame_bytes)) {
    return AUDIOCODEC_S_NEED_MORE_DATA;
  }
  G726Call& call = inst->call;
  call.codes = proc->in_buf;
  call.ulaw = inst->ulaw;
  // G726_Decode compares this with the size it derives from samples and bits, and refuses the
  // frame if they differ.
  call.frame_bytes = inst->frame_bytes;
  call.reset = proc->g726dec_reset != 0;
  const int32_t result = G726_Decode(&call, &inst->state);
  if (result != AUDIOCODEC_S_OK) return result;
  for (int32_t i = 0; i < call.samples; ++i) {
    StoreSample(proc->out_buf, i, law::UlawToLinear(inst->ulaw[i]));
  }
  proc->out_data_size = static_cast<uint32_t>(2 * call.samples);
  // Surplus input is left alone; the caller advances by this many bytes to reach the next frame.
  proc->proc_data_size = static_cast<uint32_t>(inst->frame_bytes);
  return AUDIOCODEC_S_OK;
}

uint32_t G726CODEC_GetVersion(void) { return AUDIOCODEC_VERSION_WORD(4, 4, 0, 2016, 11, 15); }

void G726Codec_ulaw_compress(long count, const short* samples, short* codes) {
  for (long i = 0; i < count; ++i) codes[i] = law::LinearToUlaw(samples[i]);
}

// The cast keeps the low 8 bits of each code, so 0x1FF is read as 0xFF.
void G726Codec_ulaw_expand(long count, const short* codes, short* samples) {
  for (long i = 0; i < count; ++i) samples[i] = law::UlawToLinear(static_cast<uint8_t>(codes[i]));
}

}  // extern "C"
