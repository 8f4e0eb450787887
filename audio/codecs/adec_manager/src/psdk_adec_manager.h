// One manager per handle: the codec code and the decoder built for it.
#ifndef QV_AUDIO_CODECS_ADEC_PSDK_ADEC_MANAGER_H_
#define QV_AUDIO_CODECS_ADEC_PSDK_ADEC_MANAGER_H_

#include <memory>

#include "psdk_base_decoder.h"

class PSDK_CADecManager {
 public:
  PSDK_CADecManager() = default;
  ~PSDK_CADecManager() = default;

  // 0, or ZQ_ADEC_E_PARAM for a code without decoder (none is kept then).
  int CreateHandle(int code);
  int InitDecoder(int value);
  int DecodeOneFrame(_ZQ_ADEC_DECODE_INPUT_INFO_STR_* input,
                     _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_* output);

 private:
  int code_ = 0;
  std::unique_ptr<PSDK_IABaseDecoder> decoder_;
};

#endif  // QV_AUDIO_CODECS_ADEC_PSDK_ADEC_MANAGER_H_
