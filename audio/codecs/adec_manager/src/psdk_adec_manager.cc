/*
 * Turns a codec code into a decoder object and passes the later calls on to it. CreateHandle has
 * to succeed first: without a decoder, InitDecoder and DecodeOneFrame return ZQ_ADEC_E_NO_DECODER.
 * Results of the decoder go back to the caller unchanged.
 */
#include "psdk_adec_manager.h"

#include <new>

#include "psdk_aac_decoder.h"
#include "psdk_aacld_decoder.h"
#include "psdk_g711_decoder.h"
#include "psdk_g722_decoder.h"
#include "psdk_g726_decoder.h"
#include "psdk_mp2l2_decoder.h"
#include "psdk_opus_decoder.h"

namespace {

std::unique_ptr<PSDK_IABaseDecoder> MakeDecoder(int code) {
  switch (code) {
    case ZQ_ADEC_CODEC_MPEG_AUDIO:
      return std::make_unique<PSDK_CMP2L2Decoder>();
    case ZQ_ADEC_CODEC_AAC_LC:
      return std::make_unique<PSDK_CAACDecoder>();
    case ZQ_ADEC_CODEC_AAC_LD:
      return std::make_unique<PSDK_CAACLDDecoder>();
    case ZQ_ADEC_CODEC_OPUS:
      return std::make_unique<PSDK_COPUSDecoder>();
    case ZQ_ADEC_CODEC_G711_ULAW:
    case ZQ_ADEC_CODEC_G711_ALAW:
      // Both codes share one class, so the code goes along to let it choose the law.
      return std::make_unique<PSDK_CG711Decoder>(code);
    case ZQ_ADEC_CODEC_G722_1:
      return std::make_unique<PSDK_CG722Decoder>();
    case ZQ_ADEC_CODEC_G726:
    case ZQ_ADEC_CODEC_G726_16K:
      return std::make_unique<PSDK_CG726Decoder>(code);
    default:
      // CreateHandle reports this null as ZQ_ADEC_E_PARAM.
      return nullptr;
  }
}

}  // namespace

int PSDK_CADecManager::CreateHandle(int code) {
  code_ = code;
  // The old decoder is destroyed before the new one is built, so the two never hold their memory
  // together.
  decoder_.reset();
  decoder_ = MakeDecoder(code);
  return decoder_ ? ZQ_ADEC_OK : ZQ_ADEC_E_PARAM;
}

int PSDK_CADecManager::InitDecoder(int value) {
  return decoder_ ? decoder_->InitDecoder(value) : ZQ_ADEC_E_NO_DECODER;
}

int PSDK_CADecManager::DecodeOneFrame(_ZQ_ADEC_DECODE_INPUT_INFO_STR_* input,
                                      _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_* output) {
  return decoder_ ? decoder_->DecodeOneFrame(input, output) : ZQ_ADEC_E_NO_DECODER;
}
