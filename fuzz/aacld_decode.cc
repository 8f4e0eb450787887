// Any bytes as AAC-LD LATM: the input is cut into packets by a leading
// 16-bit length each, and every sub-frame of each packet is decoded.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "aacld_codec.h"
#include "zq_osal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  _AUDIODEC_PARAM_ param{};
  _MEM_TAB mem{};
  VEK_AACLDDEC_GetMemSize(&param, &mem);
  mem.base = ZQ_Aligned_Malloc(mem.size, mem.alignment);
  void* handle = nullptr;
  if (VEK_AACLDDEC_Create(&param, &mem, &handle) == AUDIOCODEC_S_OK) {
    std::vector<uint8_t> pcm(512 * 2 * 2);
    size_t pos = 0;
    while (pos + 2 <= size) {
      size_t len = data[pos] | data[pos + 1] << 8;
      pos += 2;
      if (len > size - pos) len = size - pos;
      std::vector<uint8_t> packet(data + pos, data + pos + len);  // exact size
      pos += len;
      for (int call = 0; call < 70; ++call) {
        _AUDIODEC_PROCESS_PARAM_ proc{};
        proc.in_buf = packet.empty() ? pcm.data() : packet.data();
        proc.in_data_size = static_cast<uint32_t>(packet.size());
        proc.out_buf = pcm.data();
        if (VEK_AACLDDEC_Decode(handle, &proc) != AUDIOCODEC_S_OK) break;
        if (proc.out_data_size > pcm.size()) __builtin_trap();
        if (proc.proc_data_size != 0) break;
      }
    }
  }
  ZQ_Aligned_Free(mem.base);
  return 0;
}
