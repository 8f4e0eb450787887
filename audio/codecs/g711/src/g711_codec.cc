/*
 * Converts between 16-bit PCM and one-byte G.711 codes by table lookup, one sample at a time.
 * Since no state is kept between calls, the memory query asks for nothing, Create at most checks
 * parameters, and Encode and Decode ignore their handle. The array functions at the end use the
 * same tables but carry each code in a short.
 */
#include "g711_codec.h"

#include <cstddef>
#include <cstdint>

#include "audio_codec_util.h"
#include "g711_law.h"

namespace {

using qv::acodec::LoadSample;
using qv::acodec::StoreSample;
namespace law = qv::acodec::g711;

constexpr uint32_t kFrameSamples = 320;
// Largest count taken as given; 8192 already falls back to 320 samples.
constexpr int32_t kMaxSamples = 8191;

int32_t ZeroMemTab(_MEM_TAB* mem_tab) {
  if (mem_tab == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  mem_tab->base = nullptr;
  mem_tab->size = 0;
  mem_tab->alignment = 0;
  return AUDIOCODEC_S_OK;
}

}  // namespace

extern "C" {

int32_t VEK_G711ENC_GetInfoParam(_AUDIOENCInfo* info) {
  if (info == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  info->in_frame_size = kFrameSamples * 2;
  return AUDIOCODEC_S_OK;
}

// The parameters are not looked at here, so a wrong rate or channel count shows up only in Create.
int32_t VEK_G711ENC_GetMemSize(const _AUDIOENC_PARAM_*, _MEM_TAB* mem_tab) {
  return ZeroMemTab(mem_tab);
}

int32_t VEK_G711DEC_GetMemSize(const _AUDIODEC_PARAM_*, _MEM_TAB* mem_tab) {
  return ZeroMemTab(mem_tab);
}

// Channels are checked before the rate, so stereo at 16000 Hz reports the channel error. The
// handle is never written, so the caller's variable keeps its earlier value.
int32_t VEK_G711ENC_Create(const _AUDIOENC_PARAM_* param, const _MEM_TAB*, void**) {
  if (param == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  if (param->num_channels != 1) return AUDIOCODEC_E_CHANNELS;
  if (param->sample_rate != 8000) return AUDIOCODEC_E_SAMPLE_RATE;
  return AUDIOCODEC_S_OK;
}

int32_t VEK_G711DEC_Create(const _AUDIODEC_PARAM_*, const _MEM_TAB*, void**) {
  return AUDIOCODEC_S_OK;
}

int32_t VEK_G711ENC_Encode(void*, _AUDIOENC_PROCESS_PARAM_* proc) {
  if (proc == nullptr || proc->in_buf == nullptr || proc->out_buf == nullptr) {
    return AUDIOCODEC_E_NULL_POINTER;
  }
  // An out-of-range count is no error: it means the default frame.
  const int32_t requested = proc->reserved[AUDIOENC_RESERVED_G711_SAMPLES];
  // The range test is done on the signed value, so a negative count also becomes 320. The record
  // has no input length: in_buf must hold 2 * n bytes and out_buf n, that is 640 and 320 for the
  // default.
  const uint32_t n = (requested >= 1 && requested <= kMaxSamples) ? static_cast<uint32_t>(requested)
                                                                  : kFrameSamples;
  const uint8_t* in = proc->in_buf;
  uint8_t* out = proc->out_buf;
  if (proc->g711_type != 0) {
    for (uint32_t i = 0; i < n; ++i) out[i] = law::LinearToAlaw(LoadSample(in, i));
  } else {
    // The table index stays in range for every sample: -32768 gives -8192 + 8192 = 0, and 32767
    // gives 8191 + 8192 = 16383.
    for (uint32_t i = 0; i < n; ++i) out[i] = law::LinearToUlaw(LoadSample(in, i));
  }
  proc->out_frame_size = n;
  return AUDIOCODEC_S_OK;
}

int32_t VEK_G711DEC_Decode(void*, _AUDIODEC_PROCESS_PARAM_* proc) {
  if (proc == nullptr || proc->in_buf == nullptr || proc->out_buf == nullptr) {
    return AUDIOCODEC_E_NULL_POINTER;
  }
  // Tested after the pointers, so a null buffer with length 0 reports the null pointer. On either
  // error the output fields are left untouched.
  if (proc->in_data_size == 0) return AUDIOCODEC_E_DATA;
  const uint32_t n = proc->in_data_size;
  const uint8_t* in = proc->in_buf;
  uint8_t* out = proc->out_buf;
  const auto& table = proc->g711_type != 0 ? law::kLinearFromAlaw : law::kLinearFromUlaw;
  // Output grows twice as fast as input is read, so the buffers must not share a start: storing
  // sample 0 would overwrite code 1 before it is read.
  for (uint32_t i = 0; i < n; ++i) StoreSample(out, i, table[in[i]]);
  proc->proc_data_size = n;
  proc->out_data_size = 2 * n;
  return AUDIOCODEC_S_OK;
}

uint32_t VEK_G711CODEC_GetVersion(void) { return AUDIOCODEC_VERSION_WORD(12, 2, 0, 2011, 10, 15); }

// Codes are stored as 0 to 255, with the high byte zero; a count of zero or less writes nothing.
void alaw_compress(long count, const short* samples, short* codes) {
  for (long i = 0; i < count; ++i) codes[i] = law::LinearToAlaw(samples[i]);
}

void ulaw_compress(long count, const short* samples, short* codes) {
  for (long i = 0; i < count; ++i) codes[i] = law::LinearToUlaw(samples[i]);
}

// Only the low byte of each code counts, as in the reference.
void alaw_expand(long count, const short* codes, short* samples) {
  for (long i = 0; i < count; ++i) samples[i] = law::AlawToLinear(static_cast<uint8_t>(codes[i]));
}

// A code that arrives sign-extended, such as 0xFFD5, is looked up as 0xD5.
void ulaw_expand(long count, const short* codes, short* samples) {
  for (long i = 0; i < count; ++i) samples[i] = law::UlawToLinear(static_cast<uint8_t>(codes[i]));
}

}  // extern "C"
