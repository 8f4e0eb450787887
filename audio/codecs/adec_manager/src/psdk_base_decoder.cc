/*
 * Sets up codec instances in aligned memory and decodes packets for the decoder classes. InitCodec
 * fills a CodecInstance, whose handle the caller's decode function then uses inside DecodeLoop.
 * The loop needs OutputBuffers::Ensure to have succeeded, as it writes to both halves of that
 * block.
 */
#include "psdk_base_decoder.h"

#include <cstring>

#include "zq_osal.h"

namespace qv::adec {

bool AlignedBlock::Allocate(uint64_t size, uint64_t alignment) {
  Reset();
  data_ = static_cast<uint8_t*>(ZQ_Aligned_Malloc(size, alignment));
  return data_ != nullptr;
}

void AlignedBlock::Reset() {
  if (data_ != nullptr) ZQ_Aligned_Free(data_);
  data_ = nullptr;
}

void CodecInstance::Drop() {
  // release stays set after the drop, so it also serves the next instance.
  if (handle != nullptr && release != nullptr) release(handle);
  handle = nullptr;
  block.Reset();
}

int InitCodec(const CodecApi& api, _AUDIODEC_PARAM_ param, CodecInstance* instance,
              const std::function<void(_AUDIODEC_PARAM_*)>& between) {
  _MEM_TAB mem{};
  if (api.get_mem_size(&param, &mem) != AUDIOCODEC_S_OK) return ZQ_ADEC_E_CODEC;
  if (between) between(&param);
  // Dropped only after the size query succeeded: a failed query leaves the old instance working,
  // while a later failure leaves no handle.
  instance->Drop();
  if (!instance->block.Allocate(mem.size, mem.alignment)) return ZQ_ADEC_E_NO_MEMORY;
  mem.base = instance->block.get();
  void* handle = nullptr;
  if (api.create(&param, &mem, &handle) != AUDIOCODEC_S_OK) return ZQ_ADEC_E_CODEC;
  instance->handle = handle;
  return ZQ_ADEC_OK;
}

bool OutputBuffers::Ensure() {
  // One block of 32768 bytes holds both buffers, output first and scratch 16384 bytes in.
  return block_.get() != nullptr || block_.Allocate(2 * ZQ_ADEC_OUTPUT_BYTES, 64);
}

LoopResult DecodeLoop(const _ZQ_ADEC_DECODE_INPUT_INFO_STR_& input, OutputBuffers* buffers,
                      const std::function<int32_t(_AUDIODEC_PROCESS_PARAM_*)>& decode,
                      const std::function<void(_AUDIODEC_PROCESS_PARAM_*)>& prepare) {
  LoopResult result;
  uint32_t consumed = 0;
  // The body runs at least once, so an empty packet still reaches the codec.
  do {
    std::memset(buffers->scratch(), 0, ZQ_ADEC_OUTPUT_BYTES);
    _AUDIODEC_PROCESS_PARAM_ proc{};
    proc.in_buf = input.data + consumed;
    proc.out_buf = buffers->scratch();
    proc.in_data_size = input.data_len - consumed;
    if (prepare) prepare(&proc);
    result.codec_result = decode(&proc);
    if (result.codec_result != AUDIOCODEC_S_OK) {
      result.code = ZQ_ADEC_E_CODEC;
      return result;
    }
    result.last = proc;
    // With 12288 bytes produced, 4096 are left and a frame of 8192 ends the loop. The code stays
    // ZQ_ADEC_OK, and last already describes the dropped frame.
    if (proc.out_data_size > ZQ_ADEC_OUTPUT_BYTES - result.produced) break;
    std::memcpy(buffers->output() + result.produced, buffers->scratch(), proc.out_data_size);
    consumed += proc.proc_data_size;
    result.produced += proc.out_data_size;
    // A call that neither consumed nor produced would repeat forever.
    if (proc.proc_data_size == 0 && proc.out_data_size == 0) break;
  } while (static_cast<int32_t>(consumed) < static_cast<int32_t>(input.data_len));
  return result;
}

}  // namespace qv::adec
