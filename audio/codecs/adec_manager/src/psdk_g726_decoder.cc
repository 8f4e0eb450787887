/*
 * Runs G.726 packets through the shared decode loop, with a reset flag that InitDecoder arms and
 * the first successful decode clears.
 */
#include "psdk_g726_decoder.h"

#include "g726_codec.h"

int PSDK_CG726Decoder::InitDecoder(int value) {
  _AUDIODEC_PARAM_ param{};
  // A value of 0 falls back to 16000 bit/s; the 16K code ignores the value, so 40000 still gives
  // 16000.
  param.param[0] =
      (value == 0 || code_ == ZQ_ADEC_CODEC_G726_16K) ? 16000u : static_cast<uint32_t>(value);
  const int r = qv::adec::InitCodec({VEK_G726DEC_GetMemSize, VEK_G726DEC_Create}, param, &codec_);
  if (r == ZQ_ADEC_OK) reset_ = 1;
  return r;
}

int PSDK_CG726Decoder::DecodeOneFrame(_ZQ_ADEC_DECODE_INPUT_INFO_STR_* input,
                                      _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_* output) {
  if (input == nullptr || output == nullptr) return ZQ_ADEC_E_PARAM;
  if (!buffers_.Ensure()) return ZQ_ADEC_E_NO_MEMORY;
  const qv::adec::LoopResult r = qv::adec::DecodeLoop(
      *input, &buffers_,
      [this](_AUDIODEC_PROCESS_PARAM_* p) {
        const int32_t result = VEK_G726DEC_Decode(codec_.handle, p);
        // Cleared only on success: a failed first call leaves the reset pending for the next one.
        if (result == AUDIOCODEC_S_OK) reset_ = 0;
        return result;
      },
      [this](_AUDIODEC_PROCESS_PARAM_* p) { p->g726dec_reset = reset_; });
  if (r.code != ZQ_ADEC_OK) return r.code;
  output->pcm = buffers_.output();
  output->pcm_len = r.produced;
  return ZQ_ADEC_OK;
}
