// The audio-process manager's C interface under random call sequences on
// both ends: formats, switches, parameters (also out of range), data of any
// length, callbacks, pulls and returns, the speed stage, debug switching.
#include <cstdint>
#include <cstring>
#include <vector>

#include "apa_fuzz_input.h"
#include "zq_audio_process.h"

namespace {

void Sink(const unsigned char* data, int length, int, int, const void*) {
  volatile unsigned char x = 0;
  for (int i = 0; i < length; i += 97) x = x ^ data[i];  // touch what is delivered
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  void* h = nullptr;
  if (AUDIOPROCESS_CreateHandle(&h) != APM_OK) return 0;
  static const int32_t kRates[] = {8000, 16000, 22050, 32000, 44100, 48000, 11025, 352000};
  const std::vector<int16_t> pcm = in.Samples(4096);
  const auto* bytes = reinterpret_cast<const unsigned char*>(pcm.data());
  const int calls = 1 + in.Byte() % 64;
  for (int c = 0; c < calls; ++c) {
    // 0 is a refused end; values past 3 are no END_TYPE at all, which C++
    // cannot even hold.
    const auto end = static_cast<END_TYPE>(in.Byte() % 4);
    switch (in.Byte() % 12) {
      case 0: {
        const AUDIO_FORMAT a{kRates[in.Byte() % 8], 1 + (in.Byte() % 8 == 0)};
        const AUDIO_FORMAT b{kRates[in.Byte() % 8], 1};
        AUDIOPROCESS_Init(h, end, &a, in.Byte() % 3 ? nullptr : &b, in.Byte() % 4 == 0);
        break;
      }
      case 1: {
        const uint64_t word = static_cast<uint64_t>(static_cast<uint32_t>(in.Int32())) << 8 |
                              static_cast<uint64_t>(in.Byte()) << 40;
        MODULE_SWITCH s;
        std::memcpy(&s, &word, sizeof(s));
        AUDIOPROCESS_SetModuleSwitch(h, end, s);
        break;
      }
      case 2: {
        _MODULE_PARAM p{};
        for (int i = 0; i < 3; ++i) p.data[i] = static_cast<int8_t>(in.Byte()) % 100;
        AUDIOPROCESS_SetParam(h, end, static_cast<MODULE_TYPE>(in.Byte() % 8), &p);
        break;
      }
      case 3: {
        _MODULE_PARAM p{};
        AUDIOPROCESS_GetParam(h, end, static_cast<MODULE_TYPE>(in.Byte() % 8), &p);
        MODULE_SWITCH s{};
        AUDIOPROCESS_IsOpen(h, end, &s);
        break;
      }
      case 4:
      case 5: {
        const int len = (in.Byte() << 4 | in.Byte() % 16) % 8192;
        if (in.Byte() % 2) {
          AUDIOPROCESS_ProcessRecordEndData(h, bytes, len);
        } else {
          AUDIOPROCESS_ProcessPlayEndData(h, bytes, len);
        }
        break;
      }
      case 6: {
        const int len = in.Byte() % 4 == 0 ? 0 : static_cast<int>(in.Byte()) * 48;
        if (in.Byte() % 2) {
          AUDIOPROCESS_RegisterRecordEndDataCB(h, Sink, nullptr, len);
        } else {
          AUDIOPROCESS_RegisterPlayEndDataCB(h, Sink, nullptr, len);
        }
        break;
      }
      case 7:
      case 8: {
        unsigned char* out = nullptr;
        int len = 0;
        const bool rec = in.Byte() % 2;
        if (rec ? AUDIOPROCESS_GetRecordEndProcessedData(h, &out, &len) == APM_OK
                : AUDIOPROCESS_GetPlayEndProcessedData(h, &out, &len) == APM_OK) {
          volatile unsigned char x = out[len - 1];  // the whole range is readable
          (void)x;
        }
        const int back = in.Byte() % 2 ? len : static_cast<int>(in.Byte()) * 8 - 64;
        if (rec) {
          AUDIOPROCESS_ReturnRecordEndDataBuf(h, back);
        } else {
          AUDIOPROCESS_ReturnPlayEndDataBuf(h, back);
        }
        break;
      }
      case 9: {
        unsigned char* out = nullptr;
        int len = 0;
        if (AUDIOPROCESS_GetPlayEndSonicProcessedData(h, &out, &len) == APM_OK && len > 0) {
          volatile unsigned char x = out[len - 1];
          (void)x;
        }
        break;
      }
      case 10: {
        _MODULE_PARAM p{};
        p.data[0] = 1;
        p.data[1] = 16000;
        p.data[2] = static_cast<int>(in.Byte() % 11) - 5;
        AUDIOPROCESS_SetParam(h, end, AUDIOSPEED_CONFIG, &p);
        break;
      }
      default:
        AUDIOPROCESS_SetDebugSwitch(h, 0, in.Byte() % 2 ? "/nonexistent/" : nullptr);
        break;
    }
  }
  AUDIOPROCESS_ReleaseHandle(h);
  return 0;
}
