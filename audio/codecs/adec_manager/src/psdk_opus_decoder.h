// Opus, mono at the sample rate given at initialisation (codec code 0x3002).
#ifndef QV_AUDIO_CODECS_ADEC_PSDK_OPUS_DECODER_H_
#define QV_AUDIO_CODECS_ADEC_PSDK_OPUS_DECODER_H_

#include "psdk_base_decoder.h"

class PSDK_COPUSDecoder : public PSDK_IABaseDecoder {
 public:
  int InitDecoder(int value) override;
  int DecodeOneFrame(_ZQ_ADEC_DECODE_INPUT_INFO_STR_* input,
                     _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_* output) override;

 private:
  qv::adec::CodecInstance codec_;
  qv::adec::OutputBuffers buffers_;
};

#endif  // QV_AUDIO_CODECS_ADEC_PSDK_OPUS_DECODER_H_
