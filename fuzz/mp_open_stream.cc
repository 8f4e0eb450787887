// A player handle fed hostile input: the first byte chooses a session
// description (the rest, exactly sized, through MP_OpenStreamAdvanced) or a
// stream opened without a header whose data (the rest, in blocks whose
// sizes the second byte sets) are collected and inspected through
// MP_InputData. Every call answers with one of the player's codes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "mp_api.h"

namespace {

void Check(int r) {
  const uint32_t u = static_cast<uint32_t>(r);
  if (r != 0 && (u < 0x80000001u || u > 0x80000019u)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 0x200000) return 0;
  void* h = nullptr;
  if (MP_CreateHandle(&h, 1, 0) != 0) abort();
  _MP_STREAM_PARA_ para{1, data[0] & 1u};
  Check(MP_SetStreamMode(h, &para));
  const std::vector<uint8_t> rest(data + 2, data + size);
  if ((data[0] & 2) == 0) {
    std::vector<char> text(rest.begin(), rest.end());
    _PLAYQ7_SESSION_INFO_ info{1, static_cast<int32_t>(text.size()), text.data()};
    Check(MP_OpenStreamAdvanced(h, 1, &info));
  } else {
    _MP_STREAM_DATA_ none{0, 0, nullptr};
    Check(MP_OpenStream(h, &none));
    const size_t block = 1 + data[1] * 16u;
    for (size_t at = 0; at < rest.size(); at += block) {
      const size_t n = rest.size() - at < block ? rest.size() - at : block;
      std::vector<uint8_t> piece(rest.begin() + at, rest.begin() + at + n);
      _MP_STREAM_DATA_ d{0, static_cast<uint32_t>(n), piece.data()};
      Check(MP_InputData(h, &d, 0));
    }
    _MP_STREAM_DATA_ end{0, 0, nullptr};
    Check(MP_InputData(h, &end, 0));
  }
  uint32_t value = 0;
  Check(MP_GetBufferValue(h, 1, &value, 0));
  Check(MP_Stop(h));
  Check(MP_Close(h));
  if (MP_DestroyHandle(h) != 0) abort();
  return 0;
}
