// The decoder interface behind the manager, and what the decoder classes
// share: owned aligned blocks, codec instance set-up and the packet loop.
#ifndef QV_AUDIO_CODECS_ADEC_PSDK_BASE_DECODER_H_
#define QV_AUDIO_CODECS_ADEC_PSDK_BASE_DECODER_H_

#include <cstdint>
#include <functional>

#include "audio_codec_api.h"
#include "zq_adec.h"

class PSDK_IABaseDecoder {
 public:
  virtual ~PSDK_IABaseDecoder() = default;
  virtual int InitDecoder(int value) = 0;
  virtual int DecodeOneFrame(_ZQ_ADEC_DECODE_INPUT_INFO_STR_* input,
                             _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_* output) = 0;
};

namespace qv::adec {

// A block from ZQ_Aligned_Malloc, freed with ZQ_Aligned_Free.
class AlignedBlock {
 public:
  AlignedBlock() = default;
  ~AlignedBlock() { Reset(); }
  AlignedBlock(const AlignedBlock&) = delete;
  AlignedBlock& operator=(const AlignedBlock&) = delete;

  bool Allocate(uint64_t size, uint64_t alignment);
  void Reset();
  uint8_t* get() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
};

// A codec instance in its block. The handle points into the block, so it is
// dropped (and the core's own heap state released) before the block goes.
struct CodecInstance {
  using Release = void (*)(void* handle);

  ~CodecInstance() { Drop(); }
  void Drop();

  AlignedBlock block;
  void* handle = nullptr;
  Release release = nullptr;  // for cores that allocate outside the block
};

struct CodecApi {
  std::function<int32_t(const _AUDIODEC_PARAM_*, _MEM_TAB*)> get_mem_size;
  std::function<int32_t(const _AUDIODEC_PARAM_*, _MEM_TAB*, void**)> create;
};

// GetMemSize, a new block, Create. `param` is filled by the caller; `between`
// may change it after GetMemSize. Manager codes: 0, ZQ_ADEC_E_CODEC,
// ZQ_ADEC_E_NO_MEMORY.
int InitCodec(const CodecApi& api, _AUDIODEC_PARAM_ param, CodecInstance* instance,
              const std::function<void(_AUDIODEC_PARAM_*)>& between = nullptr);

// The 16,384-byte output buffer and a scratch buffer of the same size.
class OutputBuffers {
 public:
  bool Ensure();  // allocates on first use
  uint8_t* output() const { return block_.get(); }
  uint8_t* scratch() const { return block_.get() + ZQ_ADEC_OUTPUT_BYTES; }

 private:
  AlignedBlock block_;
};

struct LoopResult {
  int code = ZQ_ADEC_OK;  // manager code
  int32_t codec_result = AUDIOCODEC_S_OK;
  uint32_t produced = 0;
  _AUDIODEC_PROCESS_PARAM_ last{};  // the last successful call's record
};

// Decodes a packet frame by frame into buffers->output(): each call writes
// to the zeroed scratch first, so a frame that would overflow the output is
// dropped whole. `prepare` sets codec-specific inputs of each call, `decode`
// calls the codec.
LoopResult DecodeLoop(const _ZQ_ADEC_DECODE_INPUT_INFO_STR_& input, OutputBuffers* buffers,
                      const std::function<int32_t(_AUDIODEC_PROCESS_PARAM_*)>& decode,
                      const std::function<void(_AUDIODEC_PROCESS_PARAM_*)>& prepare = nullptr);

}  // namespace qv::adec

#endif  // QV_AUDIO_CODECS_ADEC_PSDK_BASE_DECODER_H_
