// Any byte string as an AAC stream: the decoder walks it call by call as
// its users do (advance by the bytes consumed; drop a byte after an error)
// and must neither read outside the input nor write outside its output.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vek_aac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  _AUDIODEC_PARAM_ param{};
  _MEM_TAB mem{};
  if (VEK_AACDEC_GetMemSize(&param, &mem) != AUDIOCODEC_S_OK) abort();
  void* block = std::aligned_alloc(mem.alignment,
                                   (mem.size + mem.alignment - 1) / mem.alignment * mem.alignment);
  mem.base = block;
  void* handle = nullptr;
  if (VEK_AACDEC_Create(&param, &mem, &handle) != AUDIOCODEC_S_OK) abort();
  // Exactly the documented output room, so a write past it is caught.
  std::vector<uint8_t> in(data, data + size);
  std::vector<int16_t> out(2 * 1024);
  size_t pos = 0;
  for (int calls = 0; pos < in.size() && calls < 32; ++calls) {
    _AUDIODEC_PROCESS_PARAM_ proc{};
    proc.in_buf = in.data() + pos;
    proc.in_data_size = static_cast<uint32_t>(in.size() - pos);
    proc.out_buf = reinterpret_cast<uint8_t*>(out.data());
    const int32_t r = VEK_AACDEC_Decode(handle, &proc);
    if (r == AUDIOCODEC_S_OK) {
      if (proc.out_data_size > out.size() * 2 || proc.proc_data_size > in.size() - pos) abort();
      pos += proc.proc_data_size > 0 ? proc.proc_data_size : 1;
    } else {
      if (proc.proc_data_size != 0 || proc.out_data_size != 0) abort();
      pos += 1;
    }
  }
  std::free(block);
  return 0;
}
