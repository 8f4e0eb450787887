#include "psdk_aacld_decoder.h"

#include "aacld_codec.h"

namespace {

// An AudioMuxElement carries at most 64 sub-frames.
constexpr int kMaxSubFramesPerElement = 64;

}  // namespace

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
  // When the output filled up, the loop stopped inside an element whose
  // remaining sub-frames the codec still holds; left there, they would be
  // decoded in place of the next packet. They are decoded and dropped.
  _AUDIODEC_PROCESS_PARAM_ last = r.last;
  for (int i = 0; i < kMaxSubFramesPerElement && last.proc_data_size == 0; ++i) {
    last = _AUDIODEC_PROCESS_PARAM_{};
    last.in_buf = input->data;
    last.in_data_size = input->data_len;
    last.out_buf = buffers_.scratch();
    if (VEK_AACLDDEC_Decode(codec_.handle, &last) != AUDIOCODEC_S_OK) break;
  }
  output->pcm = buffers_.output();
  output->pcm_len = r.produced;
  // The codec reports neither: these stay 0.
  output->sample_rate = r.last.sample_rate;
  output->channels = r.last.channels;
  return ZQ_ADEC_OK;
}
