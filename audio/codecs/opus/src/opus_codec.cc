// The Opus wrapper. The caller's block holds a small record of our own
// (channels, rate), the libopus state, and the PCM buffer that keeps
// libopus away from unaligned or undersized caller memory; the block's size
// stays the libopus state plus the documented working room.
#include <opus.h>

#include <cstddef>
#include <cstring>

#include "audio_codec_util.h"
#include "vek_opus.h"

namespace qv::opus {
namespace {

// libopus' private request that pins the coding mode.
constexpr int kSetForceModeRequest = 11002;
// The wrapper picks one of these two by sample rate, so the hybrid mode between them is not used.
constexpr int kModeSilkOnly = 1000;
constexpr int kModeCeltOnly = 1002;

constexpr int kMaxEncodeSamples = 5760;  // 120 ms at 48 kHz, per channel

// Block layout: Head, then the libopus state, then the PCM buffer.
struct alignas(16) Head {
  int32_t channels;
  int32_t sample_rate;
  int32_t state_size;
};

// Sized for the worst case, two channels of 5760 samples at 2 bytes each: 23040 bytes.
constexpr size_t kEncoderPcmBytes = 2 * kMaxEncodeSamples * sizeof(int16_t);
// The extra 16 bytes cover the rounding of the state size in PcmOf, which adds at most 15.
static_assert(sizeof(Head) + 16 + kEncoderPcmBytes <= OPUSENC_WORK_BYTES, "encoder room");
static_assert(sizeof(Head) + 16 + OPUSDEC_MAX_OUTPUT_BYTES <= OPUSDEC_WORK_BYTES, "decoder room");

// Rounds up to a multiple of 16: 16 stays 16 and 17 becomes 32.
inline size_t RoundUp16(size_t n) { return (n + 15) & ~size_t{15}; }

inline Head* HeadOf(void* handle) { return static_cast<Head*>(handle); }

// Head is 16 bytes because of its alignas, so the state is 16-byte aligned whenever the block is;
// both Create functions check that.
inline void* StateOf(void* handle) { return static_cast<uint8_t*>(handle) + sizeof(Head); }

// Depends on state_size in the Head, so it gives the right address only after Create has filled
// the Head in.
inline int16_t* PcmOf(void* handle) {
  return reinterpret_cast<int16_t*>(static_cast<uint8_t*>(handle) + sizeof(Head) +
                                    RoundUp16(static_cast<size_t>(HeadOf(handle)->state_size)));
}

// Narrower than libopus, which also encodes at 12000 and 24000 Hz.
bool EncoderRateOk(uint32_t rate) { return rate == 8000 || rate == 16000 || rate == 48000; }

// Only the listed values pass, not the ranges between them: 24000 bit/s is refused at each rate.
// The rate must have been checked first, since anything but 48000 uses the narrow table.
bool EncoderBitrateOk(uint32_t rate, uint32_t bitrate) {
  static constexpr uint32_t kNarrow[] = {6000, 8000, 16000, 32000, 64000};
  static constexpr uint32_t kFull[] = {16000, 32000, 64000, 128000, 160000, 192000};
  if (rate == 48000) {
    for (uint32_t b : kFull) {
      if (b == bitrate) return true;
    }
    return false;
  }
  for (uint32_t b : kNarrow) {
    if (b == bitrate) return true;
  }
  return false;
}

bool DecoderRateOk(uint32_t rate) {
  return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

}  // namespace
}  // namespace qv::opus

using namespace qv::opus;

extern "C" {

int32_t VEK_OPUSENC_GetInfoParam(_AUDIOENCInfo* info) {
  if (info == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  const uint32_t rate = static_cast<uint32_t>(info->reserved[0]);
  const uint32_t ms = static_cast<uint32_t>(info->reserved[1]);
  if (!EncoderRateOk(rate)) return AUDIOCODEC_E_SAMPLE_RATE;
  if (ms != 10 && ms != 20 && ms != 40) return OPUSENC_E_FRAME_DURATION;
  // Two bytes per sample of one channel: 16000 Hz x 20 ms x 2 / 1000 = 640 bytes. Stereo callers
  // double it.
  info->in_frame_size = rate * ms * 2 / 1000;
  return AUDIOCODEC_S_OK;
}

int32_t VEK_OPUSENC_GetMemSize(const _AUDIOENC_PARAM_* param, _MEM_TAB* mem) {
  if (param == nullptr || mem == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  if (param->num_channels != 1 && param->num_channels != 2) return AUDIOCODEC_E_CHANNELS;
  if (!EncoderRateOk(param->sample_rate)) return AUDIOCODEC_E_SAMPLE_RATE;
  if (!EncoderBitrateOk(param->sample_rate, param->bitrate)) return AUDIOCODEC_E_BITRATE;
  mem->base = nullptr;
  mem->alignment = OPUS_MEM_ALIGNMENT;
  // The size depends on the channel count, and Create accepts only this exact size, so both calls
  // need the same num_channels.
  mem->size = static_cast<uint32_t>(opus_encoder_get_size(static_cast<int>(param->num_channels))) +
              OPUSENC_WORK_BYTES;
  return AUDIOCODEC_S_OK;
}

int32_t VEK_OPUSENC_Create(const _AUDIOENC_PARAM_* param, const _MEM_TAB* mem, void** handle) {
  if (mem == nullptr || param == nullptr || handle == nullptr || mem->base == nullptr) {
    return AUDIOCODEC_E_NULL_POINTER;
  }
  // Must come before the size check, because the expected state size is computed from the channel
  // count.
  if (param->num_channels != 1 && param->num_channels != 2) return AUDIOCODEC_E_CHANNELS;
  const int channels = static_cast<int>(param->num_channels);
  const int state_size = opus_encoder_get_size(channels);
  if (mem->size != static_cast<uint32_t>(state_size) + OPUSENC_WORK_BYTES ||
      !qv::acodec::IsAligned(mem->base, mem->alignment) || !qv::acodec::IsAligned(mem->base, 16)) {
    return AUDIOCODEC_E_MEM_TAB;
  }
  if (!EncoderRateOk(param->sample_rate)) return AUDIOCODEC_E_SAMPLE_RATE;
  if (!EncoderBitrateOk(param->sample_rate, param->bitrate)) return AUDIOCODEC_E_BITRATE;
  // Everything has been checked by now, so a refused call leaves the block untouched. The exact
  // size match keeps the clearing inside the block.
  std::memset(mem->base, 0, mem->size);
  Head* head = HeadOf(mem->base);
  head->channels = channels;
  head->sample_rate = static_cast<int32_t>(param->sample_rate);
  head->state_size = state_size;
  OpusEncoder* st = static_cast<OpusEncoder*>(StateOf(mem->base));
  const int rate = static_cast<int>(param->sample_rate);
  const int r = opus_encoder_init(st, rate, channels, OPUS_APPLICATION_VOIP);
  // The libopus code is passed on and the handle is not written; the caller's handle variable
  // changes only on success.
  if (r != OPUS_OK) return r;
  opus_encoder_ctl(st, OPUS_SET_VBR(1));
  opus_encoder_ctl(st, OPUS_SET_COMPLEXITY(1));
  opus_encoder_ctl(st, OPUS_SET_BITRATE(static_cast<opus_int32>(param->bitrate)));
  // 8000 and 16000 Hz get SILK, 48000 Hz gets CELT.
  opus_encoder_ctl(st, kSetForceModeRequest, rate <= 16000 ? kModeSilkOnly : kModeCeltOnly);
  *handle = mem->base;
  return AUDIOCODEC_S_OK;
}

int32_t VEK_OPUSENC_Encode(void* handle, _AUDIOENC_PROCESS_PARAM_* proc) {
  if (handle == nullptr) return AUDIOCODEC_E_NULL_HANDLE;
  if (proc == nullptr || proc->in_buf == nullptr || proc->out_buf == nullptr) {
    return AUDIOCODEC_E_NULL_POINTER;
  }
  OpusEncoder* st = static_cast<OpusEncoder*>(StateOf(handle));
  const int channels = HeadOf(handle)->channels;
  // Catches a block that is zeroed or was never set up, before the channel count is used to size a
  // copy.
  if (channels != 1 && channels != 2) return OPUS_INVALID_STATE;
  int16_t* pcm = PcmOf(handle);
  // Samples per channel, not in total: 960 for 20 ms at 48 kHz, whether mono or stereo.
  const int32_t samples = proc->reserved[AUDIOENC_RESERVED_G711_SAMPLES];
  // libopus takes at most 120 ms; anything else is its own bad argument,
  // refused before the input is read.
  if (samples <= 0 || samples > kMaxEncodeSamples) return OPUS_BAD_ARG;
  // The bound above keeps this within the PCM buffer: 960 stereo samples copy 3840 bytes, and the
  // maximum of 5760 fills all 23040.
  std::memcpy(pcm, proc->in_buf, static_cast<size_t>(samples) * channels * 2);
  // Counts that pass the bound but are no Opus frame duration, such as 1000 at 48 kHz, are refused
  // by libopus and returned as its negative code.
  const opus_int32 n = opus_encode(st, pcm, samples, proc->out_buf, OPUSENC_MAX_PACKET_BYTES);
  if (n < 0) return n;
  proc->out_frame_size = static_cast<uint32_t>(n);
  return AUDIOCODEC_S_OK;
}

int32_t VEK_OPUSDEC_GetMemSize(const _AUDIODEC_PARAM_* param, _MEM_TAB* mem) {
  if (param == nullptr || mem == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  const uint32_t rate = param->param[1], channels = param->param[2];
  if (channels != 1 && channels != 2) return AUDIOCODEC_E_CHANNELS;
  if (!DecoderRateOk(rate)) return AUDIOCODEC_E_SAMPLE_RATE;
  mem->base = nullptr;
  mem->alignment = OPUS_MEM_ALIGNMENT;
  mem->size =
      static_cast<uint32_t>(opus_decoder_get_size(static_cast<int>(channels))) + OPUSDEC_WORK_BYTES;
  return AUDIOCODEC_S_OK;
}

int32_t VEK_OPUSDEC_Create(const _AUDIODEC_PARAM_* param, const _MEM_TAB* mem, void** handle) {
  if (mem == nullptr || param == nullptr || handle == nullptr || mem->base == nullptr) {
    return AUDIOCODEC_E_NULL_POINTER;
  }
  // The caller's stated alignment is checked, and 16 separately, because mem->alignment may be
  // smaller than what Head needs.
  if (!qv::acodec::IsAligned(mem->base, mem->alignment) || !qv::acodec::IsAligned(mem->base, 16)) {
    return AUDIOCODEC_E_MEM_TAB;
  }
  const uint32_t rate = param->param[1], channels = param->param[2];
  if (!DecoderRateOk(rate)) return AUDIOCODEC_E_SAMPLE_RATE;
  if (channels != 1 && channels != 2) return AUDIOCODEC_E_CHANNELS;
  const int state_size = opus_decoder_get_size(static_cast<int>(channels));
  // Comes after the channel check, since the state size is only meaningful for 1 or 2 channels.
  if (mem->size != static_cast<uint32_t>(state_size) + OPUSDEC_WORK_BYTES) {
    return AUDIOCODEC_E_MEM_TAB;
  }
  std::memset(mem->base, 0, mem->size);
  Head* head = HeadOf(mem->base);
  head->channels = static_cast<int32_t>(channels);
  head->sample_rate = static_cast<int32_t>(rate);
  head->state_size = state_size;
  OpusDecoder* st = static_cast<OpusDecoder*>(StateOf(mem->base));
  if (opus_decoder_init(st, static_cast<opus_int32>(rate), static_cast<int>(channels)) != OPUS_OK) {
    return 0;
  }
  *handle = mem->base;
  return AUDIOCODEC_S_OK;
}

int32_t VEK_OPUSDEC_Decode(void* handle, _AUDIODEC_PROCESS_PARAM_* proc) {
  if (handle == nullptr) return AUDIOCODEC_E_NULL_HANDLE;
  if (proc == nullptr || proc->out_buf == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  // Applies even when in_buf is null, so a caller reporting a lost packet should pass a small or
  // zero size.
  if (proc->in_data_size > OPUSDEC_MAX_INPUT_BYTES) return AUDIOCODEC_E_LENGTH;
  OpusDecoder* st = static_cast<OpusDecoder*>(StateOf(handle));
  const Head* head = HeadOf(handle);
  const int channels = head->channels;
  if (channels != 1 && channels != 2) return OPUS_INVALID_STATE;
  int16_t* pcm = PcmOf(handle);
  // The true room of the output, in whole 2.5 ms steps as libopus wants
  // for concealment: no packet can make it write more.
  const int step = head->sample_rate / 400;
  // Samples per channel, rounded down to whole steps. At 48 kHz stereo, 4096 / 2 = 2048 and the
  // step is 120, giving 17 x 120 = 2040. A packet that decodes to more makes libopus return an
  // error instead of writing past this.
  const int capacity = static_cast<int>(OPUSDEC_MAX_OUTPUT_BYTES / 2) / channels / step * step;
  const bool lost = proc->in_buf == nullptr || proc->in_data_size == 0;
  int frame = capacity;
  if (lost) {
    // Conceal one packet's worth, not the whole buffer.
    opus_int32 last = 0;
    opus_decoder_ctl(st, OPUS_GET_LAST_PACKET_DURATION(&last));
    // Before the first packet there is no last duration, so 20 ms is assumed: 960 samples at 48
    // kHz.
    frame = last > 0 ? last : head->sample_rate / 50;
    // A 60 ms packet at 48 kHz stereo lasts 2880 samples and is cut to 2040, so a long loss is
    // concealed only in part.
    if (frame > capacity) frame = capacity;
    frame = frame / step * step;
  }
  // Null data with length 0 asks libopus to conceal. The final 0 turns off in-band error
  // correction, so a packet is decoded only for its own audio.
  const int n = opus_decode(st, lost ? nullptr : proc->in_buf,
                            lost ? 0 : static_cast<opus_int32>(proc->in_data_size), pcm, frame, 0);
  if (n < 0) return n;
  // n is per channel and at most capacity, so the copy stays within OPUSDEC_MAX_OUTPUT_BYTES.
  std::memcpy(proc->out_buf, pcm, static_cast<size_t>(n) * channels * 2);
  // Leaves out the channel count: 960 stereo samples report 1920 although 3840 bytes were written.
  // Callers multiply by the channels to get the byte length.
  proc->out_data_size = static_cast<uint32_t>(n) * 2;
  return AUDIOCODEC_S_OK;
}

uint32_t VEK_OPUSCODEC_GetVersion(void) { return 0x04032898u; }

}  // extern "C"
