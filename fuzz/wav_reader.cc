// Any byte string as a WAV file for the microphone stand-in: it is refused with a message or
// read to its end, and every frame read lies inside the input's data chunk.
#include "platform/wav_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#define CHECK(cond)                                                               \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "wav_reader: %s failed (line %d)\n", #cond, __LINE__); \
      std::abort();                                                               \
    }                                                                             \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A heap block of exactly the input's length, so a read past it shows.
  std::vector<uint8_t> copy(data, data + size);
  platform::WavReader reader;
  std::string error;
  if (!reader.OpenMemory(copy.data(), copy.size(), &error)) {
    CHECK(!error.empty());
    return 0;
  }
  const platform::WavFormat& f = reader.format();
  CHECK(f.bits_per_sample == 16 && f.channels >= 1 && f.channels <= 8);
  CHECK(f.data_bytes <= size);
  CHECK(f.data_bytes % (2u * f.channels) == 0);
  std::vector<int16_t> frames(256u * f.channels);
  uint64_t total = 0;
  for (;;) {
    const size_t n = reader.Read(frames.data(), 256);
    CHECK(n <= 256);
    if (n == 0) break;
    total += n;
  }
  CHECK(total * 2u * f.channels == f.data_bytes);
  return 0;
}
