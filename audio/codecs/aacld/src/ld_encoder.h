// The low-delay encoder core: MDCT of 480 or 512 lines with the low-delay
// windows, quantisation and Huffman coding of the AAC-LC encoder, one
// ER AAC-LD raw data block per frame, framed as LATM AudioMuxElements.
#ifndef QV_AUDIO_CODECS_AACLD_LD_ENCODER_H_
#define QV_AUDIO_CODECS_AACLD_LD_ENCODER_H_

#include <cstddef>
#include <cstdint>

#include "aac_quantizer.h"
#include "latm.h"
#include "ld_transform.h"

namespace qv::aacld {

// Largest AudioMuxElement an encode call writes.
inline constexpr size_t kMaxElementBytes = 2048;
// Raw data blocks that wait for the other sub-frames of their element.
inline constexpr size_t kMaxBlockBytes = 768 * 2;
// Smallest AudioMuxElement written: decoders of this system refuse packets
// below 20 bytes, so short elements (silence) are padded behind their raw
// data blocks, which every decoder skips.
inline constexpr size_t kMinElementBytes = 20;
// Sub-frames per element the encoder can gather.
inline constexpr int kMaxEncoderSubFrames = 4;
// Elements between two that carry the StreamMuxConfig (the first does).
inline constexpr int kConfigPeriod = 10;

struct LdEncoderSettings {
  int sample_rate = 0;
  int channels = 0;
  int bitrate = 0;
  int frame_length = 480;
  int sub_frames = 1;
  WindowShape window_shape = kSineWindow;
};

struct LdEncoder {
  LdEncoderSettings settings;
  LdConfig config;
  int quality;
  int64_t bit_balance;  // bits spent beyond the budget so far
  uint32_t elements;    // AudioMuxElements written
  int blocks_waiting;
  size_t block_bytes[kMaxEncoderSubFrames];
  LdAnalysisState analysis[2];
  int32_t input[kMaxFrameLength];
  int32_t coef[2][kMaxFrameLength];
  aac::QuantizedChannel coded[2];
  uint8_t blocks[kMaxEncoderSubFrames][kMaxBlockBytes];
};

// Supported: 1 or 2 channels, the standard rates from 8000 to 48000 Hz,
// 480 or 512 lines, 1 to kMaxEncoderSubFrames sub-frames, a bit rate the
// frames can carry. Results: aac::kOk, or the API's code for the setting
// that is refused (sample rate, bit rate, frame length, channels).
int32_t InitEncoder(LdEncoder* e, const LdEncoderSettings& settings);

// One frame of frame_length x channels interleaved 16-bit samples; *bytes
// is 0 while the element still waits for sub-frames. out holds
// kMaxElementBytes.
int32_t EncodeFrame(LdEncoder* e, const uint8_t* pcm, uint8_t* out, size_t* bytes);

}  // namespace qv::aacld

#endif  // QV_AUDIO_CODECS_AACLD_LD_ENCODER_H_
