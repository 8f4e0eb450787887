/*
 * Fits the VEK_AACDEC functions to the decoder interface. InitDecoder builds the codec instance in
 * codec_, and DecodeOneFrame then runs the shared packet loop on it, gathering the PCM in
 * buffers_.
 */
#include "psdk_aac_decoder.h"

#include "vek_aac.h"

int PSDK_CAACDecoder::InitDecoder(int /*value*/) {
  return qv::adec::InitCodec({[](const _AUDIODEC_PARAM_* p, _MEM_TAB* m) {
                                // The codec gets a writable copy because the record arrives const;
                                // whatever it writes there is lost with the copy.
                                _AUDIODEC_PARAM_ copy = *p;
                                return VEK_AACDEC_GetMemSize(&copy, m);
                              },
                              [](const _AUDIODEC_PARAM_* p, _MEM_TAB* m, void** h) {
                                _AUDIODEC_PARAM_ copy = *p;
                                return VEK_AACDEC_Create(&copy, m, h);
                              }},
                             {}, &codec_);
}

int PSDK_CAACDecoder::DecodeOneFrame(_ZQ_ADEC_DECODE_INPUT_INFO_STR_* input,
                                     _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_* output) {
  if (input == nullptr || output == nullptr) return ZQ_ADEC_E_PARAM;
  if (!buffers_.Ensure()) return ZQ_ADEC_E_NO_MEMORY;
  const qv::adec::LoopResult r = qv::adec::DecodeLoop(
      *input, &buffers_,
      [this](_AUDIODEC_PROCESS_PARAM_* p) { return VEK_AACDEC_Decode(codec_.handle, p); });
  // On failure output is left untouched, even if earlier frames of the packet decoded.
  if (r.code != ZQ_ADEC_OK) return r.code;
  output->pcm = buffers_.output();
  output->pcm_len = r.produced;
  // Both values come from the last successful codec call, so one pair stands for the whole packet.
  output->sample_rate = r.last.sample_rate;
  output->channels = r.last.channels;
  return ZQ_ADEC_OK;
}
