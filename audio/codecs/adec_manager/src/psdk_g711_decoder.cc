#include "psdk_g711_decoder.h"

#include "g711_codec.h"

int PSDK_CG711Decoder::InitDecoder(int /*value*/) {
  _AUDIODEC_PARAM_ param{};
  param.param[0] = 64000;
  _MEM_TAB mem{};
  ready_ = VEK_G711DEC_GetMemSize(&param, &mem) == AUDIOCODEC_S_OK &&
           VEK_G711DEC_Create(&param, &mem, &handle_) == AUDIOCODEC_S_OK;
  return ready_ ? ZQ_ADEC_OK : ZQ_ADEC_E_CODEC;
}

int PSDK_CG711Decoder::DecodeOneFrame(_ZQ_ADEC_DECODE_INPUT_INFO_STR_* input,
                                      _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_* output) {
  if (input == nullptr || output == nullptr) return ZQ_ADEC_E_PARAM;
  if (!buffers_.Ensure()) return ZQ_ADEC_E_NO_MEMORY;
  // One code byte gives two bytes of PCM, all in one codec call: a packet
  // whose PCM would not fit the scratch buffer is refused.
  if (input->data_len > ZQ_ADEC_OUTPUT_BYTES / 2) return ZQ_ADEC_E_CODEC;
  const int law = code_ == ZQ_ADEC_CODEC_G711_ALAW ? 1 : 0;
  const qv::adec::LoopResult r = qv::adec::DecodeLoop(
      *input, &buffers_,
      [this](_AUDIODEC_PROCESS_PARAM_* p) { return VEK_G711DEC_Decode(handle_, p); },
      [law](_AUDIODEC_PROCESS_PARAM_* p) { p->g711_type = law; });
  if (r.code != ZQ_ADEC_OK) return r.code;
  output->pcm = buffers_.output();
  output->pcm_len = r.produced;
  return ZQ_ADEC_OK;
}
