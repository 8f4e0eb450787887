#include "psdk_mp2l2_decoder.h"

#include "mpaudio_decoder.h"

using qv::adec::LoopResult;

PSDK_CMP2L2Decoder::PSDK_CMP2L2Decoder() { codec_.release = VEK_MPAUDDEC_Release; }

int PSDK_CMP2L2Decoder::InitDecoder(int /*value*/) {
  return qv::adec::InitCodec({VEK_MPAUDDEC_GetMemSize, VEK_MPAUDDEC_Create}, {}, &codec_);
}

int PSDK_CMP2L2Decoder::DecodeOneFrame(_ZQ_ADEC_DECODE_INPUT_INFO_STR_* input,
                                       _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_* output) {
  if (input == nullptr || output == nullptr) return ZQ_ADEC_E_PARAM;
  if (!buffers_.Ensure()) return ZQ_ADEC_E_NO_MEMORY;
  if (codec_.handle == nullptr) return ZQ_ADEC_E_CODEC;
  MPAUDDEC_STREAM_INFO info{};
  const bool have_header =
      input->data != nullptr && MPAUDDEC_GetParam(&info, input->data, input->data_len) == 1;
  const LoopResult r = qv::adec::DecodeLoop(*input, &buffers_, [this](_AUDIODEC_PROCESS_PARAM_* p) {
    return VEK_MPAUDDEC_Decode(codec_.handle, p);
  });
  if (r.code != ZQ_ADEC_OK) return r.code;
  output->pcm = buffers_.output();
  output->pcm_len = r.produced;
  output->sample_rate =
      have_header && info.sample_rate != 0 ? info.sample_rate : r.last.sample_rate;
  output->channels = r.last.channels;
  return ZQ_ADEC_OK;
}
