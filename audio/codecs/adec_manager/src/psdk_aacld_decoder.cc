#include "psdk_aacld_decoder.h"

#include "aacld_codec.h"

int PSDK_CAACLDDecoder::InitDecoder(int /*value*/) {
  return qv::adec::InitCodec({VEK_AACLDDEC_GetMemSize, VEK_AACLDDEC_Create}, {}, &codec_);
}

int PSDK_CAACLDDecoder::DecodeOneFrame(_ZQ_ADEC_DECODE_INPUT_INFO_STR_* input,
                                       _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_* output) {
  if (input == nullptr || output == nullptr) return ZQ_ADEC_E_PARAM;
  if (!buffers_.Ensure()) return ZQ_ADEC_E_NO_MEMORY;
  // Every sub-frame of an element comes out of the same packet: the codec
  // reports 0 bytes consumed until the last.
  const qv::adec::LoopResult r = qv::adec::DecodeLoop(
      *input, &buffers_,
      [this](_AUDIODEC_PROCESS_PARAM_* p) { return VEK_AACLDDEC_Decode(codec_.handle, p); });
  if (r.code != ZQ_ADEC_OK) return r.code;
  output->pcm = buffers_.output();
  output->pcm_len = r.produced;
  // The codec reports neither: these stay 0.
  output->sample_rate = r.last.sample_rate;
  output->channels = r.last.channels;
  return ZQ_ADEC_OK;
}
