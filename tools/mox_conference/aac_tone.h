// A sine tone as AAC-LC at 16 kHz mono through the project's AAC encoder:
// ADTS frames of 1024 samples (64 ms), as the session client takes AAC.
#ifndef TOOLS_MOX_CONFERENCE_AAC_TONE_H_
#define TOOLS_MOX_CONFERENCE_AAC_TONE_H_

#include <stdint.h>

#include <memory>
#include <vector>

namespace qv::tools {

class AacTone {
 public:
  static constexpr int kRate = 16000;
  static constexpr int kFrameSamples = 1024;
  static constexpr int kFrameMs = kFrameSamples * 1000 / kRate;  // 64
  static constexpr int kBitrate = 32000;

  explicit AacTone(double hz);
  ~AacTone();
  AacTone(const AacTone&) = delete;
  AacTone& operator=(const AacTone&) = delete;

  bool ok() const { return handle_ != nullptr; }
  // The next frame, ADTS header included; empty when the encoder failed.
  const std::vector<uint8_t>& Next();

 private:
  struct FreeBlock {
    void operator()(void* p) const;
  };
  double hz_;
  uint64_t sample_ = 0;
  std::unique_ptr<void, FreeBlock> block_;
  void* handle_ = nullptr;
  std::vector<int16_t> pcm_;
  std::vector<uint8_t> frame_;
};

}  // namespace qv::tools

#endif  // TOOLS_MOX_CONFERENCE_AAC_TONE_H_
