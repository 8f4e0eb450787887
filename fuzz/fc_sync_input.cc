// The synchronous conversion fed random data types, record lengths and
// payloads after a valid set-up: the first 40 bytes are the source's media
// header (its magic forced half the time; byte 38 picks the target), then
// records of a type byte, a record-length byte (odd: the length given, else
// the record's; bit 1 marks a key frame), a 2-byte payload length and the
// payload, each one FC_InputSourceDataEx. Frame and PCM records point
// at their payload; every output goes to a callback that only counts it.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fc_api.h"
#include "fc_fuzz_setup.h"

namespace {

void Count(unsigned, unsigned, unsigned char* data, unsigned length, void* user) {
  if (data != nullptr) *static_cast<size_t*>(user) += length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 40) return 0;
  std::vector<uint8_t> header = fc_fuzz::Header(data);
  void* h = FC_CreateHandle();
  if (h == nullptr) return 0;
  static const uint32_t kTargets[4] = {5, 2, 3, 10};
  size_t delivered = 0;
  if (fc_fuzz::SetUp(h, header, kTargets[header[38] & 3], (header[38] >> 2) & 1) &&
      FC_RegisterTargetDataCallback(h, Count, &delivered) == 0) {
    for (size_t at = 40; at + 4 <= size;) {
      const uint32_t type = data[at] % 12;
      const uint8_t record_length = data[at + 1];
      const size_t n = data[at + 2] | data[at + 3] << 8;
      at += 4;
      if (n > size - at) break;
      std::vector<uint8_t> payload(data + at, data + at + n);
      at += n;
      unsigned char* bytes = payload.empty() ? nullptr : payload.data();
      FC_RAWFRAME_DATA frame{};
      FC_DECODED_DATA decoded{};
      const unsigned char* input = bytes;
      unsigned length = static_cast<unsigned>(payload.size());
      if (type == 7 || type == 8) {
        frame.pData = bytes;
        frame.nDataLen = length;
        frame.nFrameNum = static_cast<uint32_t>(at);
        frame.nTimeStamp = static_cast<uint32_t>(at) * 8;
        frame.nInfo[0] = type == 7 ? 64 : 1;
        frame.nInfo[1] = type == 7 ? 64 : 48000;
        frame.nInfo[2] = type == 7 ? (record_length & 2 ? 0x1001 : 0x1003) : 16;
        input = reinterpret_cast<const unsigned char*>(&frame);
        length = record_length & 1 ? record_length : sizeof frame;
      } else if (type == 9 || type == 10) {
        decoded.pData = bytes;
        decoded.nDataLen = length;
        decoded.nTimeStamp = static_cast<uint32_t>(at) * 8;
        input = reinterpret_cast<const unsigned char*>(&decoded);
        length = record_length & 1 ? record_length : sizeof decoded;
      }
      // A record length the record does not have is refused before it is
      // read; give the call no more than the record holds.
      if ((type >= 7 && type <= 10) && length > sizeof frame) length = sizeof frame;
      if (type >= 9 && type <= 10 && length > sizeof decoded) length = sizeof decoded;
      FC_InputSourceDataEx(h, type, input, length);
    }
    FC_Stop(h);
  }
  FC_DestroyHandle(h);
  return 0;
}
