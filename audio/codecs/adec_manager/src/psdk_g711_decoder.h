// G.711 mu-law (0x7110) and A-law (0x7111).
#ifndef QV_AUDIO_CODECS_ADEC_PSDK_G711_DECODER_H_
#define QV_AUDIO_CODECS_ADEC_PSDK_G711_DECODER_H_

#include "psdk_base_decoder.h"

class PSDK_CG711Decoder : public PSDK_IABaseDecoder {
 public:
  explicit PSDK_CG711Decoder(int code) : code_(code) {}
  int InitDecoder(int value) override;
  int DecodeOneFrame(_ZQ_ADEC_DECODE_INPUT_INFO_STR_* input,
                     _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_* output) override;

 private:
  int code_;
  void* handle_ = nullptr;  // G.711 keeps no state: the codec gives none
  bool ready_ = false;
  qv::adec::OutputBuffers buffers_;
};

#endif  // QV_AUDIO_CODECS_ADEC_PSDK_G711_DECODER_H_
