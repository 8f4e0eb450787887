// Encoder and decoder instances for the AAC-LD tests, in blocks from the heap.
#ifndef QV_AUDIO_CODECS_AACLD_TESTS_AACLD_TEST_UTIL_H_
#define QV_AUDIO_CODECS_AACLD_TESTS_AACLD_TEST_UTIL_H_

#include <cmath>
#include <cstdint>
#include <vector>

#include "aacld_codec.h"
#include "zq_osal.h"

namespace qv::aacld::testing {

// Tones, a sweep and a little noise per channel at about -10 dBFS.
inline std::vector<int16_t> MakeMusic(int rate, int channels, size_t frames) {
  std::vector<int16_t> pcm(frames * channels);
  // The fixed seed makes equal arguments give equal samples on each call.
  uint32_t noise = 4711;
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    for (int ch = 0; ch < channels; ++ch) {
      // Unsigned arithmetic wraps modulo 2^32 here by definition. The state advances once per
      // channel, so the channels get different noise.
      noise = noise * 1664525u + 1013904223u;
      // The sweep's phase grows with t squared, so its pitch is 700 + 3000 * t Hz, 3700 Hz after
      // one second. The three weights add up to 0.335, which keeps samples within about 10977 and
      // the 16-bit cast in range.
      const double v = 0.25 * std::sin(2 * M_PI * (330.0 + 110 * ch) * t) +
                       0.08 * std::sin(2 * M_PI * (700.0 + 1500 * t) * t) +
                       0.005 * (static_cast<int32_t>(noise) / 2147483648.0);
      pcm[i * channels + ch] = static_cast<int16_t>(std::lround(v * 32767));
    }
  }
  return pcm;
}

// Ties the codec's memory to the object that holds it: Encoder and Decoder each keep one as a
// member.
class Block {
 public:
  Block(uint32_t size, uint32_t alignment) : base_(ZQ_Aligned_Malloc(size, alignment)) {}
  ~Block() { ZQ_Aligned_Free(base_); }
  void* get() const { return base_; }

 private:
  void* base_;
};

class Encoder {
 public:
  // A failed Create does not throw; it only shows in result(), which a test has to look at before
  // it encodes.
  Encoder(uint32_t rate, uint32_t channels, uint32_t bitrate, int32_t reserved0 = 0)
      : block_(AACLDENC_MEM_SIZE, AACLD_MEM_ALIGNMENT), channels_(channels) {
    param_.sample_rate = rate;
    param_.num_channels = channels;
    param_.bitrate = bitrate;
    param_.reserved[0] = reserved0;
    _MEM_TAB mem{block_.get(), AACLDENC_MEM_SIZE, AACLD_MEM_ALIGNMENT, 0, 0};
    result_ = VEK_AACLDENC_Create(&param_, &mem, &handle_);
    // Read back from param_ after Create, so the frame length follows the value the record holds
    // then.
    frame_ = param_.reserved[0] == AACLDENC_SELECT_512 ? 512 : 480;
  }
  int32_t result() const { return result_; }
  int32_t reserved0() const { return param_.reserved[0]; }
  int frame_length() const { return frame_; }

  // Encodes whole frames; one element per frame.
  std::vector<std::vector<uint8_t>> EncodeAll(const std::vector<int16_t>& pcm) {
    std::vector<std::vector<uint8_t>> out;
    const size_t step = static_cast<size_t>(frame_) * channels_;
    uint8_t buf[AACLDENC_MAX_OUTPUT_BYTES];
    // Samples short of a whole frame at the end are left out: with 480-sample stereo frames step
    // is 960, so 2000 samples give two elements and 80 go unused.
    for (size_t i = 0; i + step <= pcm.size(); i += step) {
      _AUDIOENC_PROCESS_PARAM_ proc{};
      proc.in_buf = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(pcm.data() + i));
      proc.out_buf = buf;
      // One failed frame discards the elements before it too, so an empty result can mean failure.
      if (VEK_AACLDENC_Encode(handle_, &proc) != AUDIOCODEC_S_OK) return {};
      out.emplace_back(buf, buf + proc.out_frame_size);
    }
    return out;
  }

 private:
  Block block_;
  uint32_t channels_;
  _AUDIOENC_PARAM_ param_{};
  void* handle_ = nullptr;
  int32_t result_ = 0;
  int frame_ = 480;
};

class Decoder {
 public:
  Decoder() : block_(AACLDDEC_MEM_SIZE, AACLD_MEM_ALIGNMENT) {
    _AUDIODEC_PARAM_ param{};
    _MEM_TAB mem{block_.get(), AACLDDEC_MEM_SIZE, AACLD_MEM_ALIGNMENT, 0, 0};
    result_ = VEK_AACLDDEC_Create(&param, &mem, &handle_);
  }
  int32_t result() const { return result_; }
  void* handle() const { return handle_; }

  int32_t Decode(const std::vector<uint8_t>& element, std::vector<int16_t>* pcm,
                 uint32_t* consumed) {
    int16_t out[512 * 2];
    _AUDIODEC_PROCESS_PARAM_ proc{};
    proc.in_buf = const_cast<uint8_t*>(element.data());
    proc.in_data_size = static_cast<uint32_t>(element.size());
    proc.out_buf = reinterpret_cast<uint8_t*>(out);
    const int32_t r = VEK_AACLDDEC_Decode(handle_, &proc);
    // out_data_size counts bytes, so 1920 bytes append 960 samples. On failure pcm stays as it
    // was, while consumed is still written.
    if (r == AUDIOCODEC_S_OK) pcm->insert(pcm->end(), out, out + proc.out_data_size / 2);
    if (consumed != nullptr) *consumed = proc.proc_data_size;
    return r;
  }

  // Every frame of every element.
  std::vector<int16_t> DecodeAll(const std::vector<std::vector<uint8_t>>& elements) {
    std::vector<int16_t> pcm;
    for (const auto& e : elements) {
      uint32_t consumed = 0;
      // Zero consumed means the element holds more frames, so the same bytes are passed again.
      // With three frames, two calls report 0 and the third ends the loop.
      while (consumed == 0) {
        if (Decode(e, &pcm, &consumed) != AUDIOCODEC_S_OK) return pcm;
      }
    }
    return pcm;
  }

 private:
  Block block_;
  void* handle_ = nullptr;
  int32_t result_ = 0;
};

}  // namespace qv::aacld::testing

#endif  // QV_AUDIO_CODECS_AACLD_TESTS_AACLD_TEST_UTIL_H_
