// Helpers of the tests that let outside programs (ffmpeg, ffprobe, faad)
// make fixtures and judge our output.
#ifndef QV_AUDIO_CODECS_AAC_TESTS_ORACLE_UTIL_H_
#define QV_AUDIO_CODECS_AAC_TESTS_ORACLE_UTIL_H_

#include <qv_testing/judge.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio_codec_testing.h"

namespace qv::aac::testing {

using ::qv_testing::HaveProgram;

using acodec::testing::ReadPcm;
using acodec::testing::TempDir;
using acodec::testing::WritePcm;
inline std::vector<uint8_t> ReadFile(const std::string& path) {
  return acodec::testing::ReadBytes(path);
}
inline void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  acodec::testing::WriteBytes(path, data);
}
// Outside programs speak only of errors.
inline int RunQuiet(const std::string& cmd) {
  return acodec::testing::RunCommand(cmd + " 2>/dev/null");
}

inline std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A block for a codec instance with room to spare; free with std::free.
inline void* AllocBlock(uint32_t size, uint32_t alignment) {
  const size_t rounded = (size + 2 * static_cast<size_t>(alignment) - 1) / alignment * alignment;
  return std::aligned_alloc(alignment, rounded);
}

// MSB-first bit writer for hand-built streams.
struct BitWriter {
  std::vector<uint8_t> bytes;
  size_t bits = 0;
  void Put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (bits % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> (bits % 8));
      ++bits;
    }
  }
  void Align() {
    while (bits % 8) Put(0, 1);
  }
};

// The ADTS frames of a stream, each with its header.
inline std::vector<std::vector<uint8_t>> SplitAdts(const std::vector<uint8_t>& s) {
  std::vector<std::vector<uint8_t>> frames;
  size_t pos = 0;
  while (pos + 7 <= s.size()) {
    const size_t len = (s[pos + 3] & 3u) << 11 | s[pos + 4] << 3 | s[pos + 5] >> 5;
    if (len < 7 || pos + len > s.size()) break;
    frames.emplace_back(s.begin() + pos, s.begin() + pos + len);
    pos += len;
  }
  return frames;
}

using Comparison = acodec::testing::PcmDistance;

// Compares test[offset + i] with ref[i] over the common length.
inline Comparison Compare(const std::vector<int16_t>& ref, const std::vector<int16_t>& test,
                          size_t test_offset = 0) {
  return acodec::testing::Distance(ref, test, test_offset);
}

}  // namespace qv::aac::testing

#endif  // QV_AUDIO_CODECS_AAC_TESTS_ORACLE_UTIL_H_
