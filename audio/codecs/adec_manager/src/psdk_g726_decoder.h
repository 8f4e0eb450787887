// G.726 at the bit rate given at initialisation (0x7260) or at 16000 bit/s
// (0x7261).
#ifndef QV_AUDIO_CODECS_ADEC_PSDK_G726_DECODER_H_
#define QV_AUDIO_CODECS_ADEC_PSDK_G726_DECODER_H_

#include "psdk_base_decoder.h"

class PSDK_CG726Decoder : public PSDK_IABaseDecoder {
 public:
  explicit PSDK_CG726Decoder(int code) : code_(code) {}
  int InitDecoder(int value) override;
  int DecodeOneFrame(_ZQ_ADEC_DECODE_INPUT_INFO_STR_* input,
                     _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_* output) override;

 private:
  int code_;
  qv::adec::CodecInstance codec_;
  int reset_ = 0;  // the first decode after each initialisation resets the codec
  qv::adec::OutputBuffers buffers_;
};

#endif  // QV_AUDIO_CODECS_ADEC_PSDK_G726_DECODER_H_
