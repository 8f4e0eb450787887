/*
 * Decodes one Opus packet per call into a scratch buffer, then copies the PCM into the output
 * buffer that the caller's record is pointed at.
 */
#include "psdk_opus_decoder.h"

#include <cstring>

#include "vek_opus.h"

int PSDK_COPUSDecoder::InitDecoder(int value) {
  _AUDIODEC_PARAM_ param{};
  param.param[1] = static_cast<uint32_t>(value);  // sample rate
  param.param[2] = 1;                             // mono
  return qv::adec::InitCodec({VEK_OPUSDEC_GetMemSize, VEK_OPUSDEC_Create}, param, &codec_);
}

// One packet is one codec call: no loop over frames.
int PSDK_COPUSDecoder::DecodeOneFrame(_ZQ_ADEC_DECODE_INPUT_INFO_STR_* input,
                                      _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_* output) {
  if (input == nullptr || output == nullptr) return ZQ_ADEC_E_PARAM;
  if (!buffers_.Ensure()) return ZQ_ADEC_E_NO_MEMORY;
  std::memset(buffers_.scratch(), 0, ZQ_ADEC_OUTPUT_BYTES);
  _AUDIODEC_PROCESS_PARAM_ proc{};
  proc.in_buf = input->data;
  proc.in_data_size = input->data_len;
  proc.out_buf = buffers_.scratch();
  // Every other result, a request for more data included, becomes this one error and leaves the
  // caller's record untouched.
  if (VEK_OPUSDEC_Decode(codec_.handle, &proc) != AUDIOCODEC_S_OK) return ZQ_ADEC_E_CODEC;
  uint32_t produced = 0;
  // PCM larger than the output buffer is not copied: the call succeeds with pcm_len 0.
  if (proc.out_data_size <= ZQ_ADEC_OUTPUT_BYTES) {
    std::memcpy(buffers_.output(), buffers_.scratch(), proc.out_data_size);
    produced = proc.out_data_size;
  }
  // The PCM stays in this decoder's buffer, so the next decode overwrites it.
  output->pcm = buffers_.output();
  output->pcm_len = produced;
  // The codec reports neither: these stay 0.
  output->sample_rate = proc.sample_rate;
  output->channels = proc.channels;
  return ZQ_ADEC_OK;
}
