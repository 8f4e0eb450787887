#include "psdk_g722_decoder.h"

#include "g7221_codec.h"

int PSDK_CG722Decoder::InitDecoder(int /*value*/) {
  _AUDIODEC_PARAM_ param{};
  param.param[0] = 16000;
  // The 20 ms switch is set only for Create, after the size is known.
  return qv::adec::InitCodec({VEK_G722DEC_GetMemSize, VEK_G722DEC_Create}, param, &codec_,
                             [](_AUDIODEC_PARAM_* p) { p->param[2] = 1; });
}

int PSDK_CG722Decoder::DecodeOneFrame(_ZQ_ADEC_DECODE_INPUT_INFO_STR_* input,
                                      _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_* output) {
  if (input == nullptr || output == nullptr) return ZQ_ADEC_E_PARAM;
  if (!buffers_.Ensure()) return ZQ_ADEC_E_NO_MEMORY;
  const qv::adec::LoopResult r = qv::adec::DecodeLoop(
      *input, &buffers_,
      [this](_AUDIODEC_PROCESS_PARAM_* p) { return VEK_G722DEC_Decode(codec_.handle, p); });
  // G.722.1 hands its own result on (2 for a packet shorter than a frame).
  if (r.code == ZQ_ADEC_E_CODEC) return r.codec_result;
  if (r.code != ZQ_ADEC_OK) return r.code;
  output->pcm = buffers_.output();
  output->pcm_len = r.produced;
  return ZQ_ADEC_OK;
}
