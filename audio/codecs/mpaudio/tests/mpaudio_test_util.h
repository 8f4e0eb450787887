// Fixtures for the MPEG audio tests: a test signal, outside encoders, and a
// whole-file decode through our decoder.
#ifndef QV_AUDIO_CODECS_MPAUDIO_TESTS_MPAUDIO_TEST_UTIL_H_
#define QV_AUDIO_CODECS_MPAUDIO_TESTS_MPAUDIO_TEST_UTIL_H_

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "audio_codec_testing.h"
#include "mpaudio_decoder.h"
#include "zq_osal.h"

namespace qv::acodec::mpaudio_test {

// Two tones and a slow sweep per channel, different on left and right, at
// half of full scale: rich enough to exercise every sub-band.
inline std::vector<int16_t> MakeMusic(int rate, int channels, double seconds) {
  const size_t frames = static_cast<size_t>(rate * seconds);
  std::vector<int16_t> pcm(frames * channels);
  uint32_t noise = 12345;
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    for (int ch = 0; ch < channels; ++ch) {
      const double f0 = ch == 0 ? 440.0 : 554.37;
      const double sweep = 200.0 + 3000.0 * t / seconds;
      noise = noise * 1664525u + 1013904223u;
      const double v = 0.3 * std::sin(2 * M_PI * f0 * t) +
                       0.15 * std::sin(2 * M_PI * sweep * t * (ch + 1) * 0.5) +
                       0.02 * (static_cast<int32_t>(noise) / 2147483648.0);
      pcm[i * channels + ch] = static_cast<int16_t>(std::lround(v * 32767.0));
    }
  }
  return pcm;
}

// An instance of our decoder in a heap block of the size it asks for.
class Decoder {
 public:
  Decoder() {
    _AUDIODEC_PARAM_ param{};
    _MEM_TAB mem{};
    VEK_MPAUDDEC_GetMemSize(&param, &mem);
    block_.reset(static_cast<uint8_t*>(ZQ_Aligned_Malloc(mem.size, mem.alignment)));
    mem.base = block_.get();
    ok_ = VEK_MPAUDDEC_Create(&param, &mem, &handle_) == AUDIOCODEC_S_OK;
  }
  ~Decoder() { VEK_MPAUDDEC_Release(handle_); }
  bool ok() const { return ok_; }
  void* handle() const { return handle_; }

  // One call; out receives out_data_size bytes.
  int32_t Decode(const uint8_t* data, size_t size, std::vector<int16_t>* out,
                 _AUDIODEC_PROCESS_PARAM_* proc) {
    pcm_.resize(1152 * 2);
    *proc = {};
    proc->in_buf = const_cast<uint8_t*>(data);
    proc->in_data_size = static_cast<uint32_t>(size);
    proc->out_buf = reinterpret_cast<uint8_t*>(pcm_.data());
    const int32_t r = VEK_MPAUDDEC_Decode(handle_, proc);
    if (r == AUDIOCODEC_S_OK && out != nullptr) {
      out->insert(out->end(), pcm_.begin(), pcm_.begin() + proc->out_data_size / 2);
    }
    return r;
  }

  // Every frame of a file; stops at the first result other than 1.
  std::vector<int16_t> DecodeAll(const std::vector<uint8_t>& file, int* frames = nullptr,
                                 int32_t* last = nullptr) {
    std::vector<int16_t> out;
    size_t pos = 0;
    int n = 0;
    int32_t r = AUDIOCODEC_S_OK;
    while (pos < file.size()) {
      _AUDIODEC_PROCESS_PARAM_ proc;
      r = Decode(file.data() + pos, file.size() - pos, &out, &proc);
      if (r != AUDIOCODEC_S_OK) break;
      pos += proc.proc_data_size;
      ++n;
    }
    if (frames) *frames = n;
    if (last) *last = r;
    return out;
  }

 private:
  struct Free {
    void operator()(uint8_t* p) const { ZQ_Aligned_Free(p); }
  };
  std::unique_ptr<uint8_t, Free> block_;
  void* handle_ = nullptr;
  bool ok_ = false;
  std::vector<int16_t> pcm_;
};

// Byte length of the MPEG audio frame whose header starts at p (no free
// format), or 0.
inline size_t FrameLength(const uint8_t* p) {
  MPAUDDEC_STREAM_INFO info;
  if (MPAUDDEC_GetParam(&info, p, 4) != 1 || info.bitrate_kbps == 0) return 0;
  const bool mpeg1 = (p[1] >> 3) & 1;
  const unsigned layer = 4 - ((p[1] >> 1) & 3);
  const unsigned pad = (p[2] >> 1) & 1;
  const uint32_t bps = info.bitrate_kbps * 1000;
  if (layer == 1) return (12 * bps / info.sample_rate + pad) * 4;
  const unsigned slots = (layer == 3 && !mpeg1) ? 72 : 144;
  return slots * bps / info.sample_rate + pad;
}

// Offsets of the frames of a file that holds nothing but frames.
inline std::vector<size_t> FrameOffsets(const std::vector<uint8_t>& file) {
  std::vector<size_t> offsets;
  size_t pos = 0;
  while (pos + 4 <= file.size()) {
    const size_t len = FrameLength(file.data() + pos);
    if (len == 0 || pos + len > file.size()) break;
    offsets.push_back(pos);
    pos += len;
  }
  return offsets;
}

}  // namespace qv::acodec::mpaudio_test

#endif  // QV_AUDIO_CODECS_MPAUDIO_TESTS_MPAUDIO_TEST_UTIL_H_
